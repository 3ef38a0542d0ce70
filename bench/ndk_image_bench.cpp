// fetchPlane of a 4K RGBA float image through a three-op chain (source ->
// pass-through -> invert) against a plain cv::Mat copy of the same size.
// Goal: within 3x of the copy. The plane is checked against 1 - source;
// a wrong plane prints FAILED.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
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
  if (!ok) state.SetLabel("FAILED: wrong pixels");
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

BENCHMARK(BM_OursFetchPlane4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerMatCopy4K)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename F>
double medianMs(F f, int runs = 7) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_OursFetchPlane4K", "BM_PeerMatCopy4K");
  // The goal, measured once more side by side (medians of 7).
  Chain chain;
  ImagePlane plane(Box(0, 0, kWidth, kHeight), true, Mask_RGBA);
  chain.fetch(plane);
  const double ours = medianMs([&] { chain.fetch(plane); });
  const cv::Mat& s = sourceImage();
  cv::Mat d(s.size(), s.type());
  const double peer = medianMs([&] { s.copyTo(d); });
  const bool ok = planeIsRight(plane);
  std::printf(
      "\n4K RGBA float, 3-op chain: fetchPlane %.2f ms, cv::Mat copy %.2f ms, ratio %.2f (goal <= "
      "3): %s%s\n",
      ours, peer, ours / peer, ours / peer <= 3.0 ? "met" : "NOT MET",
      ok ? "" : "  FAILED: wrong pixels");
  return rc;
}
