// Colour and brightness equalisation of a texture layer against the blend
// (math::equalizeColour, math::equalizeBrightness): normal equations
// accumulated in one pass, against the same normal equations built with
// OpenCV's optimised routines.
//
//   BM_Ours/4096/0: both equalisations at 4096 x 4096; time, and the peak
//     memory the process gained during them (VmHWM), which must stay below
//     64 MiB (a dense 3N x 9 colour system alone would be about 3.6 GB).
//   BM_Ours/1024/t, BM_Peer/1024/t: colour equalisation at 1024 x 1024
//     (t: the threads, below). The peer splits both images into channels
//     (cv::split), weighs the layer's and the reference's RGB by v
//     (cv::multiply, in double: the design P and targets R, a row per
//     channel), forms P P^T (cv::mulTransposed) and P R^T (cv::gemm),
//     solves them (cv::solve, DECOMP_LU, which decides singularity as ours
//     does) and applies the 3 x 3 matrix (cv::transform, alpha kept).
//     Checks: the two results agree to 1e-6. Goal: ours at most the peer's
//     time (ratio <= 1) on all threads and on one.
// Threads: t = 0 runs both sides with OpenCV's default thread count, t = 1
// with cv::setNumThreads(1). Ours sums rows in parallel blocks through
// cv::parallel_for_ (OpenCV's pool is its pool: cv::setNumThreads sets
// both) and applies the matrix on the calling thread; the peer's calls run
// as OpenCV runs them. Each run prints OpenCV's thread count ("threads")
// and the cores its calls kept busy (process CPU time over wall time,
// "coresBusy"). Each call is timed alone (manual time; the layer's fresh
// copy before it is not). Both sides are warmed up by one untimed call;
// the pairs run three times in turn and the fastest run of each counts.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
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
      const float alpha =
          ((x / 64 + y / 64) % 5 == 0) ? 0.0f : 0.3f + 0.7f * float((x ^ y) & 7) / 7.0f;
      image(y, x) =
          transformed ? cv::Vec4f(0.8f * c[1] + 0.1f, 0.6f * c[2] + 0.3f * c[0], 1.2f * c[0], alpha)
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

// The colour fit through OpenCV: the same weights v (a float product) and
// normal equations, in double. The weighted channels are rows of P and R
// (3 x N), so that P P^T and P R^T are dot products of whole rows.
bool peerColour(const Image& reference, Image& layer) {
  const int n = reference.rows * reference.cols;
  cv::Mat layerChannels[4], referenceChannels[4];
  cv::split(layer, layerChannels);
  cv::split(reference, referenceChannels);
  cv::Mat v;
  cv::multiply(layerChannels[3], referenceChannels[3], v);
  const cv::Mat vRow = v.reshape(1, 1);
  cv::Mat p(3, n, CV_64F), r(3, n, CV_64F);
  for (int c = 0; c < 3; ++c) {
    cv::Mat pRow = p.row(c), rRow = r.row(c);  // filled in place
    cv::multiply(layerChannels[c].reshape(1, 1), vRow, pRow, 1.0, CV_64F);
    cv::multiply(referenceChannels[c].reshape(1, 1), vRow, rRow, 1.0, CV_64F);
  }
  cv::Mat ptp, ptr, x;
  cv::mulTransposed(p, ptp, false);
  cv::gemm(p, r, 1.0, cv::noArray(), 0.0, ptr, cv::GEMM_2_T);
  if (!cv::solve(ptp, ptr, x, cv::DECOMP_LU)) return false;
  // Column m of x holds the coefficients of output channel m.
  cv::Matx44f m = cv::Matx44f::eye();
  for (int out = 0; out < 3; ++out)
    for (int in = 0; in < 3; ++in) m(out, in) = static_cast<float>(x.at<double>(in, out));
  cv::transform(layer, layer, m);
  return true;
}

// OpenCV's thread count for a run (0: its default, else that many) while
// alive; the CPU time of the whole process and the wall time since.
class RunThreads {
 public:
  explicit RunThreads(int threads) : before_(cv::getNumThreads()) {
    if (threads > 0) cv::setNumThreads(threads);
  }
  ~RunThreads() { cv::setNumThreads(before_); }

 private:
  int before_;
};

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Times each call by the clock (the benchmark's manual time) and counts the
// cores the calls kept busy: process CPU time over wall time.
class CallTimer {
 public:
  void start() {
    cpu0_ = seconds(CLOCK_PROCESS_CPUTIME_ID);
    wall0_ = seconds(CLOCK_MONOTONIC);
  }
  // The call's wall time, in seconds.
  double stop() {
    const double wall = seconds(CLOCK_MONOTONIC) - wall0_;
    cpu_ += seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0_;
    wall_ += wall;
    return wall;
  }
  double coresBusy() const { return wall_ > 0.0 ? cpu_ / wall_ : 0.0; }
  double wallSeconds() const { return wall_; }

 private:
  double cpu0_ = 0.0, wall0_ = 0.0, cpu_ = 0.0, wall_ = 0.0;
};

void BM_Ours(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const RunThreads threads(static_cast<int>(state.range(1)));
  const Image reference = texture(size, 1, false);
  const Image original = texture(size, 1, true);
  Image layer = original.clone();
  const long before = peakKib();
  if (size < 4096) math::equalizeColour(reference, layer);  // warm-up
  CallTimer timer;
  for (auto _ : state) {
    original.copyTo(layer);
    timer.start();
    if (size >= 4096) benchmark::DoNotOptimize(math::equalizeBrightness(reference, layer));
    benchmark::DoNotOptimize(math::equalizeColour(reference, layer));
    state.SetIterationTime(timer.stop());
  }
  state.counters["coresBusy"] = timer.coresBusy();
  state.counters["threads"] = cv::getNumThreads();
  const double gainedMib = (peakKib() - before) / 1024.0;
  state.counters["peakGainMiB"] = gainedMib;
  if (size >= 4096) {
    char what[128];
    std::snprintf(what, sizeof what, "peak memory gained %.1f MiB (goal < 64)", gainedMib);
    bench::recordFamilyCheck("memory at 4096 x 4096", gainedMib < 64.0, what);
  } else {
    Image peer = original.clone();
    Image ours = original.clone();
    const bool okPeer = peerColour(reference, peer);
    const bool okOurs = math::equalizeColour(reference, ours);
    const double diff = cv::norm(ours.reshape(1), peer.reshape(1), cv::NORM_INF);
    state.counters["maxDiffToPeer"] = diff;
    char what[128];
    std::snprintf(what, sizeof what, "max difference to the OpenCV fit %.2e (goal <= 1e-6)", diff);
    bench::recordFamilyCheck(
        state.range(1) == 1 ? "agreement, one thread" : "agreement, default threads",
        okPeer && okOurs && diff <= 1e-6, what);
  }
}

void BM_Peer(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const RunThreads threads(static_cast<int>(state.range(1)));
  const Image reference = texture(size, 1, false);
  const Image original = texture(size, 1, true);
  Image layer = original.clone();
  peerColour(reference, layer);  // warm-up
  CallTimer timer;
  for (auto _ : state) {
    original.copyTo(layer);
    timer.start();
    benchmark::DoNotOptimize(peerColour(reference, layer));
    state.SetIterationTime(timer.stop());
  }
  state.counters["coresBusy"] = timer.coresBusy();
  state.counters["threads"] = cv::getNumThreads();
}

// The 4096 run first, so that its peak is not hidden by the peer's arrays.
BENCHMARK(BM_Ours)->Args({4096, 0})->UseManualTime()->Unit(benchmark::kMillisecond);
void registerPairs() {
  for (int round = 0; round < 3; ++round)
    for (const int threads : {0, 1})
      for (const auto& [name, fn] :
           {std::pair{"BM_Ours", &BM_Ours}, std::pair{"BM_Peer", &BM_Peer}})
        benchmark::RegisterBenchmark(name, fn)
            ->Args({1024, threads})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = cv::getNumThreads();
  std::printf(
      "OpenCV's default thread count: %d (ours: cv::parallel_for_ over row blocks; the "
      "peer: OpenCV's calls)\n",
      threads);
  registerPairs();
  const std::map<std::string, double> runs = bench::runAndTakeFastest(argc, argv);
  if (runs.empty()) return bench::exitStatus(false);
  std::printf("\n");
  bool ok =
      bench::checkRatio("colour equalisation at 1024 x 1024, OpenCV's default " +
                            std::to_string(threads) + " threads: ours / OpenCV",
                        runs, "BM_Ours/1024/0/manual_time", "BM_Peer/1024/0/manual_time", 1.0);
  ok = bench::checkRatio("colour equalisation at 1024 x 1024, one thread: ours / OpenCV", runs,
                         "BM_Ours/1024/1/manual_time", "BM_Peer/1024/1/manual_time", 1.0) &&
       ok;
  ok = bench::reportFamilyChecks(3) && ok;
  return bench::exitStatus(ok);
}
