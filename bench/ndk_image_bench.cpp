// fetchPlane of a 4K RGBA float image through a three-op chain (source ->
// pass-through -> invert) against a plain cv::Mat copy of the same size.
// The two run in turn, three rounds, the fastest of each counting. Goal:
// within 3x of the copy. The plane is checked against 1 - source; a wrong
// plane or a missed goal prints FAILED and sets the exit status.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "ndk/Iop.h"
#include "ndk/testing/TestHost.h"

namespace {

using namespace DD::Image;

class BenchPass : public NoIop {
 public:
  using NoIop::NoIop;
  const char* Class() const override { return "BenchPass"; }
};

class BenchInvert : public Iop {
 public:
  using Iop::Iop;
  const char* Class() const override { return "BenchInvert"; }
  void engine(int y, int x, int r, const ChannelSet& channels, Row& row) override {
    Iop::engine(y, x, r, channels, row);
    for (Channel c : channels) {
      float* p = row.writable(c);
      for (int i = x; i < r; ++i) p[i] = 1.0f - p[i];
    }
  }
};

const Op::Description passDescription("BenchPass", "bench",
                                      [](Node* n) -> Op* { return new BenchPass(n); });
const Op::Description invertDescription("BenchInvert", "bench",
                                        [](Node* n) -> Op* { return new BenchInvert(n); });

constexpr int kWidth = 4096;
constexpr int kHeight = 2160;

const cv::Mat& sourceImage() {
  static const cv::Mat m = [] {
    cv::Mat s(kHeight, kWidth, CV_32FC4);
    cv::RNG rng(7);
    rng.fill(s, cv::RNG::UNIFORM, 0.0f, 1.0f);
    return s;
  }();
  return m;
}

struct Chain {
  ndk::testing::TestHost host;
  Iop* last = nullptr;
  Chain() {
    auto src = host.imageSource([](double) { return sourceImage(); }, Format(kWidth, kHeight));
    auto pass = host.createNode("BenchPass");
    auto inv = host.createNode("BenchInvert");
    host.connect(pass, 0, src);
    host.connect(inv, 0, pass);
    last = dynamic_cast<Iop*>(inv->uiOp());
    last->validate(true);
  }
  void fetch(ImagePlane& plane) {
    last->request(0, 0, kWidth, kHeight, Mask_RGBA, 1);
    last->fetchPlane(plane);
  }
};

// Set when a fetched plane is wrong.
bool gWrong = false;

bool planeIsRight(const ImagePlane& plane) {
  const cv::Mat& s = sourceImage();
  for (int y = 0; y < kHeight; y += 97)
    for (int x = 0; x < kWidth; x += 89)
      for (int c = 0; c < 4; ++c)
        if (plane.at(x, y, c) != 1.0f - s.at<cv::Vec4f>(y, x)[c]) return false;
  return true;
}

void BM_OursFetchPlane4K(benchmark::State& state) {
  Chain chain;
  ImagePlane plane(Box(0, 0, kWidth, kHeight), true, Mask_RGBA);
  chain.fetch(plane);  // warm-up: the source reads its image once per frame
  for (auto _ : state) {
    chain.fetch(plane);
    benchmark::DoNotOptimize(plane.readable());
  }
  const bool ok = planeIsRight(plane);
  state.counters["correct"] = ok ? 1 : 0;
  if (!ok) {
    state.SetLabel("FAILED: wrong pixels");
    gWrong = true;
  }
}

void BM_PeerMatCopy4K(benchmark::State& state) {
  const cv::Mat& s = sourceImage();
  cv::Mat d(s.size(), s.type());
  s.copyTo(d);
  for (auto _ : state) {
    s.copyTo(d);
    benchmark::DoNotOptimize(d.data);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::registerInTurn(
      "BM_OursFetchPlane4K", BM_OursFetchPlane4K, "BM_PeerMatCopy4K", BM_PeerMatCopy4K, 3,
      [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); });
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const bool fast =
      bench::checkRatio("4K RGBA float, 3-op chain: fetchPlane / cv::Mat copy", times,
                        "BM_OursFetchPlane4K/real_time", "BM_PeerMatCopy4K/real_time", 3.0);
  if (gWrong) std::printf("FAILED: wrong pixels\n");
  return bench::exitStatus(fast && !gWrong);
}
