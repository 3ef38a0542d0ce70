// The grey image of a node's background read at another frame
// (ImageInput::loadBGGrayscaleImageAt through the test host: validate,
// request, rows, weighted sum, abnormal-values check) against the same
// pixels already in a cv::Mat turned grey with cv::transform and checked
// with the same [0, 1] test. 1080p and 4K RGB float. Goal: within 1.2x.
// The grey images must agree to 1e-6; a wrong one prints FAILED. The peak
// extra resident memory of one call (peak RSS over the call minus RSS
// before it) is printed for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
#include "components/image_input.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Iop.h"
#include "ndk/Node.h"
#include "ndk/OutputContext.h"
#include "ndk/testing/TestHost.h"

namespace {

const cv::Mat& sourceImage(int height) {
  static cv::Mat hd, uhd;
  cv::Mat& m = height == 1080 ? hd : uhd;
  if (m.empty()) {
    m.create(height, height == 1080 ? 1920 : 3840, CV_32FC3);
    cv::RNG rng(11);
    rng.fill(m, cv::RNG::UNIFORM, 0.0f, 1.0f);
  }
  return m;
}

class Adapter : public cn::ImageInputI {
 public:
  explicit Adapter(DD::Image::Node* source) : source_(source), warnings_(*source->uiOp()) {}
  DD::Image::Op* imageInput() const override { return source_->uiOp(); }
  DD::Image::Op* imageInputAt(double frame) const override {
    return source_->opAt(DD::Image::OutputContext(frame));
  }
  cn::WarningsManager& warningsManager() override { return warnings_; }

 private:
  DD::Image::Node* source_;
  cn::WarningsManager warnings_;
};

struct Setup {
  ndk::testing::TestHost host;
  boost::shared_ptr<Adapter> adapter;
  std::unique_ptr<cn::ImageInput> input;
  explicit Setup(int height) {
    const cv::Mat& img = sourceImage(height);
    auto src =
        host.imageSource([&img](double) { return img; }, DD::Image::Format(img.cols, img.rows));
    adapter = boost::make_shared<Adapter>(src);
    input = std::make_unique<cn::ImageInput>(adapter);
  }
  bool load(cv::Mat_<float>& grey) {
    return input->loadBGGrayscaleImageAt(7.0, grey, DD::Image::Mask_RGB);
  }
};

bool peerGrey(const cv::Mat& rgb, cv::Mat& grey) {
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  const float sum = w[0] + w[1] + w[2];
  const cv::Matx13f m(w[0] / sum, w[1] / sum, w[2] / sum);
  cv::transform(rgb, grey, m);
  return !cv::checkRange(grey, true, nullptr, 0.0, 1.0 + 1e-7);
}

double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

void BM_OursGrey(benchmark::State& state) {
  const int height = static_cast<int>(state.range(0));
  Setup setup(height);
  cv::Mat_<float> grey;
  setup.load(grey);  // warm-up
  for (auto _ : state) {
    setup.load(grey);
    benchmark::DoNotOptimize(grey.data);
  }
  cv::Mat peer;
  peerGrey(sourceImage(height), peer);
  const double d = maxDiff(grey, peer);
  state.counters["max_diff"] = d;
  bench::recordCheck("BM_OursGrey", bench::argsOf(state, 1), d <= 1e-6,
                     "max |ours - peer| <= 1e-6");
}

void BM_PeerGrey(benchmark::State& state) {
  const cv::Mat& s = sourceImage(static_cast<int>(state.range(0)));
  cv::Mat grey;
  peerGrey(s, grey);
  for (auto _ : state) {
    benchmark::DoNotOptimize(peerGrey(s, grey));
    benchmark::DoNotOptimize(grey.data);
  }
}

BENCHMARK(BM_OursGrey)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerGrey)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Peak RSS over f minus RSS before it, in MiB; -1 where the kernel cannot
// reset the peak.
template <typename F>
double peakExtraMiB(F f) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKb("VmRSS:");
  f();
  const long peak = statusKb("VmHWM:");
  if (before < 0 || peak < 0) return -1.0;
  return (peak - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_OursGrey", "BM_PeerGrey");
  for (int height : {1080, 2160}) {
    Setup setup(height);
    cv::Mat_<float> grey;
    setup.load(grey);
    const cv::Mat& s = sourceImage(height);
    cv::Mat peer;
    peerGrey(s, peer);
    cv::Mat_<float> fresh;
    cv::Mat freshPeer;
    const double oursMem = peakExtraMiB([&] { setup.load(fresh); });
    const double peerMem = peakExtraMiB([&] { peerGrey(s, freshPeer); });
    std::printf(
        "%dp grey: peak extra memory per call: ours %.1f MiB, peer %.1f MiB (grey image %.1f "
        "MiB)\n",
        height, oursMem, peerMem, s.total() * sizeof(float) / 1048576.0);
  }
  return rc;
}
