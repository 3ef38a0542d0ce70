// The face texture reader on a 4K (3840 x 2160) binary PPM against the
// peer OpenCV way to the same image: cv::imread, a vertical flip and
// convertTo float scaled by 1 / 255. Both read the file from the page cache
// and make a fresh float image each iteration (the texture loader returns a
// new image per call); one thread on both sides (OpenCV's pool set to 1).
// The sides alternate, three rounds each, and the fastest run of each is
// compared (goal: within 1.2). Checked: our image equals the
// peer's with red and blue swapped (imread gives BGR) to 1e-7.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "facetool/texture_loader.h"

namespace {

namespace fs = std::filesystem;

// A photograph-like 4K picture (smooth gradients and noise), written once.
const std::string& picture() {
  static const std::string path = [] {
    const std::string p = (fs::temp_directory_path() / "corvanta_facetool_bench_4k.ppm").string();
    cv::Mat image(2160, 3840, CV_8UC3);
    cv::randu(image, 0, 256);
    for (int y = 0; y < image.rows; ++y)
      for (int x = 0; x < image.cols; ++x) {
        cv::Vec3b& px = image.at<cv::Vec3b>(y, x);
        px[0] = static_cast<unsigned char>((px[0] / 8 + x / 16) % 256);
        px[1] = static_cast<unsigned char>((px[1] / 8 + y / 9) % 256);
        px[2] = static_cast<unsigned char>((px[2] / 8 + (x + y) / 24) % 256);
      }
    if (!cv::imwrite(p, image)) std::fprintf(stderr, "cannot write %s\n", p.c_str());
    return p;
  }();
  return path;
}

bool accuracyOk = false;
std::string accuracyText = "not checked";

void BM_OursReadPpm(benchmark::State& state) {
  cv::Mat_<cv::Vec3f> image;
  bool read = true;
  for (auto _ : state) {
    // A fresh image per read, as the texture loader makes one per call.
    cv::Mat_<cv::Vec3f> fresh;
    read = mn::sr::readPPM(picture(), fresh) && read;
    benchmark::DoNotOptimize(fresh.data);
    image = fresh;
  }
  // Against the peer's image, channels in our order.
  cv::Mat bgr = cv::imread(picture(), cv::IMREAD_UNCHANGED);
  cv::Mat flipped, expected;
  cv::flip(bgr, flipped, 0);
  flipped.convertTo(expected, CV_32F, 1.0 / 255.0);
  cv::Mat rgb;
  cv::Mat channels[3];
  cv::split(expected, channels);
  std::swap(channels[0], channels[2]);
  cv::merge(channels, 3, rgb);
  const double worst =
      read && image.size() == rgb.size() ? cv::norm(image, rgb, cv::NORM_INF) : 1.0;
  state.counters["maxDiff"] = worst;
  accuracyOk = worst <= 1e-7;
  char what[120];
  std::snprintf(what, sizeof what, "max difference to the peer's image %.3g (bound 1e-7)", worst);
  accuracyText = what;
}

void BM_PeerImreadFlipConvert(benchmark::State& state) {
  for (auto _ : state) {
    const cv::Mat bgr = cv::imread(picture(), cv::IMREAD_UNCHANGED);
    cv::Mat flipped;
    cv::flip(bgr, flipped, 0);
    cv::Mat out;  // fresh, as ours
    flipped.convertTo(out, CV_32F, 1.0 / 255.0);
    benchmark::DoNotOptimize(out.data);
  }
}

// For scale only (not in the ratio): the peer writing into one output
// image kept across iterations, so that its float image costs no fresh
// pages.
void BM_PeerReusedOutput(benchmark::State& state) {
  cv::Mat out;
  for (auto _ : state) {
    const cv::Mat bgr = cv::imread(picture(), cv::IMREAD_UNCHANGED);
    cv::Mat flipped;
    cv::flip(bgr, flipped, 0);
    flipped.convertTo(out, CV_32F, 1.0 / 255.0);
    benchmark::DoNotOptimize(out.data);
  }
}

#define PPM_ROUND()                                         \
  BENCHMARK(BM_OursReadPpm)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_PeerImreadFlipConvert)->Unit(benchmark::kMillisecond)
PPM_ROUND();
PPM_ROUND();
PPM_ROUND();
BENCHMARK(BM_PeerReusedOutput)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  picture();
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const bool ratioOk = bench::checkRatio("readPPM 4K / cv::imread + flip + convertTo", times,
                                         "BM_OursReadPpm", "BM_PeerImreadFlipConvert", 1.2);
  std::printf("accuracy: %s%s\n", accuracyText.c_str(), accuracyOk ? "" : "  FAILED");
  const auto reused = times.lower_bound("BM_PeerReusedOutput");
  if (reused != times.end() && reused->first.rfind("BM_PeerReusedOutput", 0) == 0)
    std::printf("for scale: the peer into a reused output image %.3f us\n", reused->second / 1e3);
  return bench::exitStatus(ratioOk && accuracyOk);
}
