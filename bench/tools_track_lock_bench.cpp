// The cost of the lock verdict per pose, against the edge score that every
// row of a track already pays for, on ViSP's real cube sequence (218 frames
// of 640 x 480): both judge one pose on one frame, from the grey frame, the
// mesh and the intrinsics, on one thread.
// - Ours: ot::track::judgeFrame, the production verdict (edge support, and
//   the outline's contrast where the support locks).
// - Peer: ot::track::edgeScore, the mean distance from the drawn edges to
//   the frame's Canny edges.
// Argument: 0, the engine program's edge-refined pose of every frame
// (tests/tools/track/data), which all lock; 1, each of them drawn 30 px to
// the side (moved across the line of sight), which none may lock.
// Check: every verdict right. The peer has no verdict to check; its score
// is printed.
//
// Figures (8 cores, an idle machine, best of 3): refined poses 0.56 ms ours
// against 0.15 ms the edge score (3.7), every verdict right; beside 0.28 ms
// against 0.16 ms (1.8; the outline is looked at only where the edge
// support locks), every verdict right. The edge support alone, before the
// outline test, took about 0.5 ms a pose here.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "bench/support/ratios.h"
#include "tools/track/lock_report.h"
#include "tools/track/truth_clip.h"

namespace {

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";

struct Cube {
  ot::track::PolyMesh mesh;
  ot::track::Intrinsics k;
  std::vector<cv::Mat> frames;
  std::vector<ot::track::Pose> refined;
};

// The clip, its model and the refined poses; empty when the data is missing.
const Cube& cube() {
  static const Cube c = [] {
    Cube out;
    if (!std::filesystem::exists(kMbt + "cube.cao")) return out;
    out.mesh = ot::track::readCao(kMbt + "cube.cao");
    out.k = ot::track::readVispCameraXml(kMbt + "cube.xml");
    for (const auto& [f, pose] : ot::track::readTruth(CORVANTA_TRACK_TEST_DATA "/cube_refined_poses.csv")) {
      char name[64];
      std::snprintf(name, sizeof name, "cube/image%04d.pgm", f);
      out.frames.push_back(cv::imread(kMbt + name, cv::IMREAD_GRAYSCALE));
      out.refined.push_back(pose);
    }
    return out;
  }();
  return c;
}

// The poses of the argument: refined (0) or 30 px to the side (1).
std::vector<ot::track::Pose> posesOf(int beside) {
  std::vector<ot::track::Pose> poses = cube().refined;
  if (beside)
    for (ot::track::Pose& p : poses) p.translation.x += 30.0 * p.translation.z / cube().k.fx;
  return poses;
}

void BM_Verdict(benchmark::State& state) {
  const Cube& c = cube();
  if (c.frames.empty()) {
    state.SkipWithError("visp-images-data missing");
    return;
  }
  const bool beside = state.range(0) == 1;
  const std::vector<ot::track::Pose> poses = posesOf(int(state.range(0)));
  std::size_t i = 0;
  int right = 0, judged = 0;
  for (auto _ : state) {
    const ot::track::FrameVerdict v = ot::track::judgeFrame(c.frames[i], c.mesh, c.k, poses[i]);
    benchmark::DoNotOptimize(v);
    right += v.locked != beside;
    ++judged;
    i = (i + 1) % poses.size();
  }
  state.counters["right_pct"] = 100.0 * right / std::max(1, judged);
  bench::recordCheck("BM_Verdict", bench::argsOf(state, 1), right == judged,
                     std::to_string(right) + " of " + std::to_string(judged) + " verdicts right (" +
                         (beside ? "poses 30 px beside: none locked" : "refined poses: all locked") +
                         "), needs all");
}

void BM_EdgeScore(benchmark::State& state) {
  const Cube& c = cube();
  if (c.frames.empty()) {
    state.SkipWithError("visp-images-data missing");
    return;
  }
  const std::vector<ot::track::Pose> poses = posesOf(int(state.range(0)));
  std::size_t i = 0;
  double sum = 0.0;
  int scored = 0;
  for (auto _ : state) {
    const double s = ot::track::edgeScore(c.frames[i], c.mesh, c.k, poses[i]);
    benchmark::DoNotOptimize(s);
    sum += s;
    ++scored;
    i = (i + 1) % poses.size();
  }
  state.counters["edge_score_mean_px"] = sum / std::max(1, scored);
}

BENCHMARK(BM_Verdict)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);
BENCHMARK(BM_EdgeScore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_Verdict", "BM_EdgeScore");
}
