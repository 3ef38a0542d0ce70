// Colour and brightness equalisation of a texture layer against the blend
// (math::equalizeColour, math::equalizeBrightness): normal equations
// accumulated in one pass, against the dense design matrices (3N x 9 and
// N x 2) solved by cv::solve with DECOMP_NORMAL.
//
//   BM_Ours/4096: both equalisations at 4096 x 4096; time, and the peak
//     memory the process gained during them (VmHWM), which must stay below
//     64 MiB (the dense colour system alone would be about 3.6 GB).
//   BM_Ours/1024, BM_Peer/1024: colour equalisation at 1024 x 1024; the
//     peer builds the dense system, solves it and applies the matrix. The
//     two results must agree to 1e-6 and ours must be faster.
// Equal thread counts: OpenCV's default pool on both sides (ours sums rows
// in parallel blocks through cv::parallel_for_, cv::solve runs its own).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/ratios.h"
#include "texture/equalization.h"

namespace {

using Image = cv::Mat_<cv::Vec4f>;

Image texture(int size, std::uint64_t seed, bool transformed) {
  cv::RNG rng(seed);
  Image image(size, size);
  cv::Mat3f smooth(size / 16, size / 16);
  rng.fill(smooth, cv::RNG::UNIFORM, 0.05, 0.95);
  cv::Mat3f big;
  cv::resize(smooth, big, cv::Size(size, size), 0, 0, cv::INTER_LINEAR);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const cv::Vec3f c = big(y, x);
      const float alpha = ((x / 64 + y / 64) % 5 == 0) ? 0.0f : 0.3f + 0.7f * float((x ^ y) & 7) / 7.0f;
      image(y, x) = transformed ? cv::Vec4f(0.8f * c[1] + 0.1f, 0.6f * c[2] + 0.3f * c[0], 1.2f * c[0], alpha)
                                : cv::Vec4f(c[0], c[1], c[2], alpha);
    }
  return image;
}

long peakKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool peerColour(const Image& reference, Image& layer) {
  const int n = reference.rows * reference.cols;
  cv::Mat1d a = cv::Mat1d::zeros(3 * n, 9), b(3 * n, 1);
  for (int t = 0; t < n; ++t) {
    const int r = t / reference.cols, c = t % reference.cols;
    const float v = layer(r, c)[3] * reference(r, c)[3];
    for (int m = 0; m < 3; ++m) {
      for (int k = 0; k < 3; ++k) a(3 * t + m, 3 * m + k) = static_cast<double>(layer(r, c)[k]) * v;
      b(3 * t + m, 0) = static_cast<double>(reference(r, c)[m]) * v;
    }
  }
  cv::Mat1d x;
  if (!cv::solve(a, b, x, cv::DECOMP_NORMAL)) return false;
  for (auto& t : layer) {
    const cv::Vec4f o = t;
    for (int m = 0; m < 3; ++m) t[m] = static_cast<float>(x(3 * m) * o[0] + x(3 * m + 1) * o[1] + x(3 * m + 2) * o[2]);
  }
  return true;
}

void BM_Ours(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const Image reference = texture(size, 1, false);
  const Image original = texture(size, 1, true);
  Image layer = original.clone();
  const long before = peakKib();
  for (auto _ : state) {
    state.PauseTiming();
    original.copyTo(layer);
    state.ResumeTiming();
    if (size >= 4096) benchmark::DoNotOptimize(math::equalizeBrightness(reference, layer));
    benchmark::DoNotOptimize(math::equalizeColour(reference, layer));
  }
  const double gainedMib = (peakKib() - before) / 1024.0;
  state.counters["peakGainMiB"] = gainedMib;
  if (size >= 4096) {
    char what[128];
    std::snprintf(what, sizeof what, "peak memory gained %.1f MiB (goal < 64)", gainedMib);
    bench::recordCheck("BM_Ours", bench::argsOf(state, 1), gainedMib < 64.0, what);
  } else {
    Image peer = original.clone();
    Image ours = original.clone();
    const bool okPeer = peerColour(reference, peer);
    const bool okOurs = math::equalizeColour(reference, ours);
    const double diff = cv::norm(ours.reshape(1), peer.reshape(1), cv::NORM_INF);
    state.counters["maxDiffToPeer"] = diff;
    char what[128];
    std::snprintf(what, sizeof what, "max difference to cv::solve %.2e (goal <= 1e-6)", diff);
    bench::recordCheck("BM_Ours", bench::argsOf(state, 1), okPeer && okOurs && diff <= 1e-6, what);
  }
}

void BM_Peer(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const Image reference = texture(size, 1, false);
  const Image original = texture(size, 1, true);
  Image layer = original.clone();
  for (auto _ : state) {
    state.PauseTiming();
    original.copyTo(layer);
    state.ResumeTiming();
    benchmark::DoNotOptimize(peerColour(reference, layer));
  }
}

// The 4096 run first, so that its peak is not hidden by the dense peer's.
BENCHMARK(BM_Ours)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Peer"); }
