// The analysis image of a node's background read at another frame
// (ImageInput::loadBGGrayscaleEqualizedImageAt through the test host:
// validate, request, rows, weighted sum, abnormal-values check, then the
// clip analysis's conditioning) against the same pixels already in a
// cv::Mat: grey with cv::transform, the same [0, 1] test with
// cv::checkRange, then the same conditioning. 1080p and 4K RGB float, made
// from the opencv-doc photograph (without it nothing is measured: FAILED).
// Goal: within 1.2x. The float greys must agree to 1e-6 and the 8-bit
// images on all but 0.01 % of the pixels (see agree); otherwise FAILED. The peak extra resident
// memory of one call (peak RSS over the call minus RSS before it) is
// printed for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/ratios.h"
#include "components/image_input.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Iop.h"
#include "ndk/Node.h"
#include "ndk/OutputContext.h"
#include "ndk/testing/TestHost.h"
#include "tracking/precalc/image_conditioning.h"

namespace {

const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";

// A frame as the host holds it: float RGB in [0, 1]; empty without the
// photograph.
const cv::Mat& sourceImage(int height) {
  static cv::Mat hd, uhd;
  cv::Mat& m = height == 1080 ? hd : uhd;
  if (m.empty()) {
    const cv::Size size(height == 1080 ? 1920 : 3840, height);
    const cv::Mat bgr = cv::imread(kPhoto, cv::IMREAD_COLOR);
    if (!bgr.empty()) {
      cv::Mat rgb, big;
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      cv::resize(rgb, big, size, 0.0, 0.0, cv::INTER_CUBIC);
      big.convertTo(m, CV_32FC3, 1.0 / 255.0);
    }
  }
  return m;
}

// Stops a run whose photograph is missing; true when it can run.
bool photoReady(benchmark::State& state) {
  if (!sourceImage(static_cast<int>(state.range(0))).empty()) return true;
  state.SkipWithError((std::string(kPhoto) + " is missing (opencv-doc)").c_str());
  return false;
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
  bool load(cv::Mat_<uchar>& analysis) {
    return input->loadBGGrayscaleEqualizedImageAt(7.0, analysis, DD::Image::Mask_RGB);
  }
};

// The same steps on a cv::Mat; returns whether a value lies outside [0, 1].
bool peerAnalysis(const cv::Mat& rgb, cv::Mat_<uchar>& analysis) {
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  const float sum = w[0] + w[1] + w[2];
  const cv::Matx13f m(w[0] / sum, w[1] / sum, w[2] / sum);
  cv::Mat grey;
  cv::transform(rgb, grey, m);
  const bool abnormal = !cv::checkRange(grey, true, nullptr, 0.0, 1.0 + 1e-7);
  ::math::preprocessForBetterPrecalc(cv::Mat_<float>(grey), analysis);
  return abnormal;
}

// Whether ours and the peer's agree. The float greys may differ in the
// last bit of a sum; the difference-of-Gaussians boost (x10, then x255)
// turns that into one 8-bit level before CLAHE, whose mapping can step by
// a few levels between neighbouring inputs. So: greys within 1e-6, and the
// 8-bit images equal but on at most 0.01 % of the pixels, there at most 4
// levels apart. Sets the figures as counters.
bool agree(benchmark::State& state, Setup& setup, const cv::Mat_<uchar>& ours,
           const cv::Mat_<uchar>& peer) {
  if (ours.size() != peer.size()) return false;
  cv::Mat_<float> oursGrey;
  if (!setup.input->loadBGGrayscaleImageAt(7.0, oursGrey, DD::Image::Mask_RGB)) return false;
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  const float sum = w[0] + w[1] + w[2];
  cv::Mat peerGrey;
  cv::transform(sourceImage(ours.rows), peerGrey, cv::Matx13f(w[0] / sum, w[1] / sum, w[2] / sum));
  const double greyDiff = cv::norm(oursGrey, peerGrey, cv::NORM_INF);
  const double maxDiff = cv::norm(ours, peer, cv::NORM_INF);
  const double differing = cv::countNonZero(ours != peer) / static_cast<double>(ours.total());
  state.counters["grey_diff"] = greyDiff;
  state.counters["max_diff"] = maxDiff;
  state.counters["differing"] = differing;
  return greyDiff <= 1e-6 && maxDiff <= 4.0 && differing <= 1e-4;
}

void BM_OursAnalysis(benchmark::State& state) {
  if (!photoReady(state)) return;
  const int height = static_cast<int>(state.range(0));
  Setup setup(height);
  cv::Mat_<uchar> analysis;
  setup.load(analysis);  // warm-up
  for (auto _ : state) {
    setup.load(analysis);
    benchmark::DoNotOptimize(analysis.data);
  }
  cv::Mat_<uchar> peer;
  peerAnalysis(sourceImage(height), peer);
  bench::recordCheck("BM_OursAnalysis", bench::argsOf(state, 1),
                     agree(state, setup, analysis, peer),
                     "grey diff <= 1e-6; 8-bit: <= 4 levels on <= 0.01 % of pixels");
}

void BM_PeerAnalysis(benchmark::State& state) {
  if (!photoReady(state)) return;
  const cv::Mat& s = sourceImage(static_cast<int>(state.range(0)));
  cv::Mat_<uchar> analysis;
  peerAnalysis(s, analysis);  // warm-up
  for (auto _ : state) {
    benchmark::DoNotOptimize(peerAnalysis(s, analysis));
    benchmark::DoNotOptimize(analysis.data);
  }
}

BENCHMARK(BM_OursAnalysis)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerAnalysis)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_OursAnalysis", "BM_PeerAnalysis");
  for (int height : {1080, 2160}) {
    if (sourceImage(height).empty()) continue;
    Setup setup(height);
    cv::Mat_<uchar> warm;
    setup.load(warm);
    const cv::Mat& s = sourceImage(height);
    peerAnalysis(s, warm);
    cv::Mat_<uchar> fresh, freshPeer;
    const double oursMem = peakExtraMiB([&] { setup.load(fresh); });
    const double peerMem = peakExtraMiB([&] { peerAnalysis(s, freshPeer); });
    std::printf(
        "%dp analysis image: peak extra memory per call: ours %.1f MiB, peer %.1f MiB (float grey "
        "image %.1f MiB)\n",
        height, oursMem, peerMem, s.total() * sizeof(float) / 1048576.0);
  }
  return rc;
}
