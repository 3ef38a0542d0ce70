// The engine's cost per frame on a mesh whose faces are smaller than a
// pixel, against the same object with faces of several pixels: features
// on sub-pixel faces are placed through the id-image geometer's small-face
// search (core/scene/geometer.h), whose per-frame work this holds in check.
//
// Input: the truth clip's textured box (tools/track/truth_clip.h, 12
// frames of 640 x 480, the box some 150 px a face), its six faces cut into
// n x n squares of two triangles: n = 160 (307,200 triangles, each about
// half a pixel across) against n = 16 (3,072, each about 10 px). Both
// tracked by ot::track::runTrack, the engine program's production path,
// from the truth of frame 0, on one analysis of the clip made before the
// timing, without edge refinement.
// - Ours: the dense mesh; peer: the coarse one. Figure: the tracking's
//   milliseconds per tracked frame less the rows' scoring and writing
//   (the program's own measures), the fastest of the rounds, which
//   alternate the two.
// Checks: every frame tracked and within 0.5 degree of the truth on both
// sides; the dense mesh's cost per frame at most kDenseOverCoarseBound
// times the coarse one's: 1.15 times the 5.4 measured before features on
// sub-pixel faces were placed (the id render alone draws a hundred times
// the triangles; none of the features born on sub-pixel faces was kept).
//
// Figures (fastest of 4 rounds, 8 cores shared with other builds, load
// average 8 to 15): before sub-pixel faces' features, 21.1 ms against
// 3.9 (5.4 times, worst 0.18 degree off); with them, the small faces
// listed per pixel each frame, 40 to 75 ms against 4.1 to 5.4; listed
// through the face tree, 29.7 ms against 3.4 (8.8 times; medians 31.0
// and 4.3, 7.2 times), worst 0.21 degree off: over the bound. With the
// tree built on the first frame, its fingerprint by XXH3 and boxes tested
// as linear maps' ranges (three runs, load average 8 to 20): 27.7 to 29.8
// ms against 3.4 to 4.5 (6.6 to 8.6 times; the program before sub-pixel
// faces' features 20.7 to 22.1 ms on the same runs): still over the bound.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>

#include "bench/support/ratios.h"
#include "core/utils/process_memory.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/track_run.h"
#include "tools/track/truth_clip.h"

namespace {

constexpr int kFrames = 12;
constexpr double kDenseOverCoarseBound = 6.2;
constexpr double kMaxRotationErrorDeg = 0.5;

// This process's own folder under the temporary one.
std::string scratchDir(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))).string();
}

struct Clip {
  std::string dir;       // frames, truth, the analysis
  std::string analysis;  // made once, reused by every run
  ot::track::TruthClip clip;
};

// The clip, written once; null when assimp-testmodels or opencv-doc is
// missing.
const Clip* clip() {
  static const Clip* c = [] () -> const Clip* {
    if (!std::filesystem::exists(ot::track::kTruthMeshPath) ||
        !std::filesystem::exists(ot::track::kTruthTexturePath))
      return nullptr;
    static Clip out;
    out.dir = scratchDir("corvanta_dense_mesh_bench");
    ot::track::TruthClipOptions o;
    o.frames = kFrames;
    o.rotationDeg = 12.0;
    out.clip = ot::track::renderTruthClip(o);
    ot::track::writeTruthClip(out.clip, out.dir);
    out.analysis = out.dir + "_analysis.zip";
    return &out;
  }();
  return c;
}

// The mesh cut n x n a face, written beside the clip once.
std::string meshFile(int n) {
  const std::string path = clip()->dir + "_box_" + std::to_string(n) + ".obj";
  if (!std::filesystem::exists(path)) ot::track::writeObj(ot::track::subdivided(clip()->clip.mesh, n), path);
  return path;
}

// Fastest milliseconds per tracked frame, by n.
std::map<int, double>& costs() {
  static std::map<int, double> c;
  return c;
}

void runEngine(benchmark::State& state, const char* family) {
  if (!clip()) {
    state.SkipWithError("assimp-testmodels or opencv-doc missing");
    return;
  }
  const int n = int(state.range(0));
  ot::track::TrackOptions o;
  o.frames = clip()->dir + "/frame%04d.png";
  o.intrinsics = clip()->clip.intrinsics;
  o.mesh = meshFile(n);
  o.start = clip()->clip.poses.front();
  o.outDir = scratchDir("corvanta_dense_mesh_bench_out_" + std::to_string(n));
  o.analysisFile = clip()->analysis;
  o.overlayEvery = 0;
  o.printFrames = false;
  double msPerFrame = 0.0, worstDeg = 0.0;
  int tracked = 0;
  for (auto _ : state) {
    std::ostringstream log;
    const ot::track::TrackSummary s = ot::track::runTrack(o, log);
    msPerFrame = 1000.0 * (s.trackingSeconds - s.trackingOutputSeconds) / (kFrames - 1);
    tracked = 0;
    worstDeg = 0.0;
    for (std::size_t i = 1; i < s.rows.size() && i < clip()->clip.poses.size(); ++i) {
      if (s.rows[i].status == ot::track::RowStatus::Lost) continue;
      ++tracked;
      worstDeg = std::max(worstDeg, ot::track::rotationDifferenceDeg(s.rows[i].pose, clip()->clip.poses[i]));
    }
    state.SetIterationTime(msPerFrame / 1000.0);
  }
  double& best = costs()[n];
  best = best > 0.0 ? std::min(best, msPerFrame) : msPerFrame;
  state.counters["triangles"] = 12.0 * n * n;
  state.counters["worst_rot_deg"] = worstDeg;
  const bool ok = tracked == kFrames - 1 && worstDeg <= kMaxRotationErrorDeg;
  char what[160];
  std::snprintf(what, sizeof what, "%d of %d frames tracked, worst %.3f deg off the truth, needs all within %.1f",
                tracked, kFrames - 1, worstDeg, kMaxRotationErrorDeg);
  bench::recordCheck(family, "", ok, what);
}

void BM_EngineSubPixelFaces(benchmark::State& state) { runEngine(state, "BM_EngineSubPixelFaces"); }
void BM_EngineFacesOfSeveralPixels(benchmark::State& state) {
  runEngine(state, "BM_EngineFacesOfSeveralPixels");
}

}  // namespace

int main(int argc, char** argv) {
  utils::keepFreedMemoryInProcess();
  // Four rounds, the two sides in turn; the first run makes the analysis
  // file the others reuse (its analysis is outside the figure).
  for (int round = 0; round < 4; ++round) {
    benchmark::RegisterBenchmark("BM_EngineFacesOfSeveralPixels", BM_EngineFacesOfSeveralPixels)
        ->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EngineSubPixelFaces", BM_EngineSubPixelFaces)
        ->Arg(160)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  // Ratios by argument do not pair 160 with 16: the figure is printed here.
  int status = bench::runAndPrintRatios(argc, argv, "BM_EngineSubPixelFaces", "BM_EngineFacesOfSeveralPixels");
  const auto dense = costs().find(160), coarse = costs().find(16);
  if (dense != costs().end() && coarse != costs().end() && coarse->second > 0.0) {
    const double ratio = dense->second / coarse->second;
    const bool pass = ratio <= kDenseOverCoarseBound;
    std::printf("\nEngine per tracked frame: 307,200 triangles (sub-pixel faces) %.2f ms, 3,072 (faces of "
                "several pixels) %.2f ms: %.2f times, at most %.1f%s\n",
                dense->second, coarse->second, ratio, kDenseOverCoarseBound, pass ? "" : "  FAILED");
    if (!pass) status = 1;
  }
  return status;
}
