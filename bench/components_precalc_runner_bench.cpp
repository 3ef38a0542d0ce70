// The clip-analysis runner of a tracker node against the analysis engine
// fed the same frames directly: ours against ourselves, so the ratio is what
// the runner adds around the engine.
//
// ours: the "_run_analysis" button of a tracker-like node in the test host
//       (PrecalcCalculation: path check, drawing guards, the node moved to
//       each frame, its image input read through the host's op chain,
//       grey, checked and conditioned, progress to the host, the node moved
//       back), frames 1..N of opencv-doc's vtest.avi (768 x 576, float RGB
//       as the host holds them).
// bare engine: ot::precalc::calculate on the same range with a client that
//       makes each analysis image straight from the same float RGB frame
//       in memory (a plain loop to grey with the node's weights,
//       cv::checkRange, the same conditioning) and reports progress
//       nowhere. Both in BM_RunnerInTurn.
// Both analyse forward and backward on the process-wide pool, into a file
// in the temporary directory. Time per run of N frames (N = 12). After one
// untimed run of each, the two run in twelve pairs in turn (ours, bare,
// bare, ours, ...) and the median of each side's real time counts; the
// medians of the process's CPU time (all threads) are printed beside, which
// a loaded machine disturbs less. Goal: ours within 1.05x of the bare
// engine. Accuracy, checked: the features of the two files at the same
// positions (to 1/100 px) in each frame and pass, at least 99.9 % of them.
// A miss of either sets the exit status.
//
// Medians of pairs in turn, not each side's fastest run: a single fastest
// run of 1.6 s on each side is decided by the spread of the pool's runs,
// medians of pairs in turn are not. The runner's own work is not the
// difference: timed per frame on the calling thread (medians over 188
// frames, load 12 to 17), the frame through the host's rows to grey takes
// 0.57 ms against the bare client's 0.74, the conditioning (the same
// function on both sides) 3.4 ms against 3.0, moving the node 0.06 ms and
// the progress 0.04 ms a frame; and the frame after the first two is read
// while the pool tracks the one before. Measured so at load 8 to 14: ratio
// 0.997, process CPU 0.989. On a machine loaded far beyond its cores (load
// 15 to 31, other builds and tests running) the real times part (1.07,
// 1.19) while the CPU times do not (1.024, 1.015): the runner does no more
// work, but its real time suffers more from sharing the cores, which is not
// measured here. The engine runs from the plug-in on the runner's side and
// from this program on the bare side; since functions start on 64-byte
// lines (CMakeLists.txt) the same loops run alike in both: at load 4 to 6,
// ratio 1.029, process CPU 0.999.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/support/analysis_image.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "components/image_input.h"
#include "ndk/Format.h"
#include "ndk/testing/TestHost.h"
#include "tracking/precalc/precalc.h"

namespace {

namespace fs = std::filesystem;

const char* const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kFrames = 12;

// Frames 1..kFrames as float RGB in [0, 1], rows bottom-up (the host's order).
const std::vector<cv::Mat>& clipFrames() {
  static const std::vector<cv::Mat> frames = [] {
    std::vector<cv::Mat> out;
    cv::VideoCapture cap(kClip);
    cv::Mat bgr;
    while (static_cast<int>(out.size()) < kFrames && cap.read(bgr)) {
      cv::Mat rgb, flipped, f;
      cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
      cv::flip(rgb, flipped, 0);
      flipped.convertTo(f, CV_32FC3, 1.0 / 255.0);
      out.push_back(f);
    }
    return out;
  }();
  return frames;
}

const cv::Mat& frameAt(double frame) {
  const auto& frames = clipFrames();
  const int i = std::clamp(static_cast<int>(frame) - 1, 0, static_cast<int>(frames.size()) - 1);
  return frames[static_cast<std::size_t>(i)];
}

fs::path outDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("corvanta_runner_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Features of both files at the same position (to 1/100 px) in the same
// frame and pass, over the larger of the two counts, summed over all.
double sharedFeatureShare(const fs::path& a, const fs::path& b) {
  try {
    const ot::precalc::Loader la(a.string()), lb(b.string());
    std::size_t shared = 0, total = 0;
    for (int frame = 1; frame <= kFrames; ++frame)
      for (bool forward : {true, false}) {
        const auto fa = la.load(frame, forward), fb = lb.load(frame, forward);
        std::set<std::pair<long, long>> keys;
        for (const auto& f : fb) keys.emplace(std::lround(f.x * 100.0f), std::lround(f.y * 100.0f));
        for (const auto& f : fa)
          shared += keys.count({std::lround(f.x * 100.0f), std::lround(f.y * 100.0f)});
        total += std::max(fa.size(), fb.size());
      }
    return total ? double(shared) / double(total) : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

// Set by a failed accuracy check.
bool gWrong = false;

// The analysis image of a float RGB frame, as a direct caller of the engine
// would make it.
class DirectClient : public ot::precalc::CalculationClient {
 public:
  bool onProgress(double, const std::string&) override { return true; }
  bool loadImageAt(int frame, cv::Mat_<unsigned char>& image) override {
    return bench::analysisImageOf(frameAt(frame), grey_, image);
  }

 private:
  cv::Mat_<float> grey_;
};

constexpr int kPairs = 12;
bench::InTurnMedians gMedians;

// Both sides, set up once, then run in turn (see the header).
void BM_RunnerInTurn(benchmark::State& state) {
  if (static_cast<int>(clipFrames().size()) < kFrames) {
    state.SkipWithError("needs vtest.avi (opencv-doc)");
    return;
  }
  ndk::testing::TestHost host;
  host.loadPlugin(BENCH_COMPONENTS_PLUGIN);
  auto node = host.createNode("ComponentsTest", "Tracker1");
  const cv::Mat& first = clipFrames()[0];
  auto source = host.imageSource([](double frame) { return frameAt(frame); },
                                 DD::Image::Format(first.cols, first.rows), {1, kFrames});
  host.connect(node, 0, source);
  host.setFrame(1);
  const fs::path oursFile = outDir() / "ours.precalc";
  host.setText(node, "analysis_file_name", oursFile.string());
  host.setValue(node, "_analysis_first_frame", 1);
  host.setValue(node, "_analysis_last_frame", kFrames);
  const fs::path bareFile = outDir() / "bare.precalc";
  DirectClient client;
  const auto ours = [&] { host.press(node, "_run_analysis"); };
  const auto bare = [&] {
    ot::precalc::calculate(bareFile.string(), static_cast<unsigned long>(first.cols),
                           static_cast<unsigned long>(first.rows), 1, kFrames, client);
  };
  for (auto _ : state) {
    gMedians = bench::medianOfPairsInTurn(kPairs, bench::CpuClock::Process, ours, bare);
    state.SetIterationTime(gMedians.oursRealS);
  }
  state.counters["oursMs"] = gMedians.oursRealS * 1e3;
  state.counters["bareMs"] = gMedians.peerRealS * 1e3;
  state.counters["oursCpuS"] = gMedians.oursCpuS;
  state.counters["bareCpuS"] = gMedians.peerCpuS;
  state.counters["frames"] = kFrames;
  std::size_t errors = 0;
  for (const auto& d : host.dialogs().log()) errors += d.type == '!';
  const double shared = sharedFeatureShare(oursFile, bareFile);
  state.counters["sharedFeatures"] = shared;
  const bool ok = errors == 0 && shared >= 0.999;
  std::printf(
      "%zu error dialogs; %.2f %% of the features shared with the bare engine's file "
      "(bound >= 99.9 %%)%s\n",
      errors, 100.0 * shared, ok ? "" : "  FAILED");
  if (!ok) gWrong = true;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "frames 1..%d of vtest.avi at 768 x 576, forward and backward, process-wide pool "
      "on both sides; goal: the runner <= 1.05 x the bare engine (medians of %d pairs in turn)\n",
      kFrames, kPairs);
  benchmark::RegisterBenchmark("BM_RunnerInTurn", BM_RunnerInTurn)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  std::error_code ec;
  fs::remove_all(outDir(), ec);
  if (times.empty() || gMedians.pairs == 0) return bench::exitStatus(false);
  std::printf("\n");
  const double ratio = gMedians.oursRealS / gMedians.peerRealS;
  const double cpuRatio = gMedians.oursCpuS / gMedians.peerCpuS;
  const bool fast = ratio <= 1.05;
  std::printf("runner / bare engine: %zu pairs, medians: ours %.1f ms, bare engine %.1f ms, ratio "
              "%.3f (bound 1.05); process CPU ours %.1f ms, bare engine %.1f ms, ratio %.3f%s\n",
              gMedians.pairs, gMedians.oursRealS * 1e3, gMedians.peerRealS * 1e3, ratio,
              gMedians.oursCpuS * 1e3, gMedians.peerCpuS * 1e3, cpuRatio, fast ? "" : "  FAILED");
  if (gWrong) std::printf("FAILED: an accuracy check above\n");
  return bench::exitStatus(fast && !gWrong);
}
