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
// is printed. The verdict's cost per pose on the refined poses against the
// edge score's at most kVerdictOverEdgeScore times.
//
// The cost against the mesh and the frame: the rendered textured box of
// the truth clip (its eight frames' truth poses, which all lock), its six
// faces cut into n x n squares of two triangles each (12, 1,200, 19,200
// and 99,372 triangles), at 640 x 480 and 1920 x 1080; arguments (n, frame
// height). Checks: every verdict right, and the cost per pose growing no
// faster than the mesh: 19,200 triangles at most 5 times the 12-triangle
// figure, 99,372 at most 6 times the 19,200 figure, and 1920 x 1080 at
// most 7 times 640 x 480 (ours and the peer alike, each at every mesh).
//
// The edge refinement's cost against the mesh, beside the verdict's: the
// same box cut into 64 x 64 and 128 x 128 grids (49,152 and 196,608
// triangles, beyond kViewTableFaces: no per-view tables) at 640 x 480,
// arguments (n, frame height). BM_RefineMesh refines each frame's truth
// pose turned by one degree, as corvanta_track --edge-refine does a
// frame's solved pose (edjustModelGaussNewton on the mesh of
// makeEdgeRefineMesh, boundary edges and occlusion on); its mesh is built
// once, outside the timing. BM_VerdictMesh runs at the same meshes beside
// it. Checks: every refined pose drawn within 0.5 px of the truth (the
// start is 2 to 3 px off); 196,608 triangles cost at most 5 times the
// 49,152 figure per pose (the process's CPU time, all threads); and the refinement's peak memory (a child
// process that builds the mesh and refines the eight frames: how far its
// peak resident set rose above what it held with the clip) at 196,608
// triangles under 1.5 GB.
//
// Verdict against edge score on the refined poses (CPU ms a pose, 8 cores
// shared with other builds, load average 8 to 15, medians of 3 runs): 1.11
// against 0.27, 4.2 times (4.3 before the part scales; 8.0 with them
// labelled by cv::connectedComponentsWithStats on a silhouette drawn apart
// from the outline test's).
// Figures (8 cores, an idle machine, best of 3): refined poses 0.56 ms ours
// against 0.15 ms the edge score (3.7), every verdict right; beside 0.28 ms
// against 0.16 ms (1.8; the outline is looked at only where the edge
// support locks), every verdict right.
// The refinement (8 cores shared with other builds, load average 18 to
// 22): 13.9 and 14.1 CPU ms a pose at 49,152 triangles, 53.2 and 50.4 at
// 196,608 (3.8 and 3.6 times), peaks 26 and 99 MB; the verdict beside 12
// to 16 ms and 37 to 56 ms. Meshes this large go without the per-view
// tables: built with them and every face a candidate occluder of every
// edge, as smaller meshes are (wall time, load about 15), they take 110
// and 1,336 ms (12.1 times), peaks 767 and 3,236 MB, both bounds FAILED.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "adjust/edges/edjust_model.h"
#include "adjust/edges/mesh.h"
#include "bench/support/ratios.h"
#include "core/scene/mvp.h"
#include "tests/tools/track/support/pose_error.h"
#include "tests/tools/track/support/tessellations.h"
#include "tools/track/camera_readers.h"
#include "tools/track/edge_refine_mesh.h"
#include "tools/track/edge_score.h"
#include "tools/track/lock_report.h"
#include "tools/track/mesh_readers.h"
#include "tools/track/pose_geometry.h"
#include "tools/track/truth_clip.h"
#include "tracking/executor/experimental_postprocessing.h"

namespace {

const std::string kMbt = "/usr/share/visp-images-data/ViSP-images/mbt/";
// The verdict per pose on the cube's refined poses at most this many times
// the edge score's (a drawn silhouette and its parts' labels a pose on top
// of the edge support and the outline test; 4.3 measured before the part
// scales, the bound a tenth over that).
constexpr double kVerdictOverEdgeScore = 4.7;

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

// Milliseconds per pose on the cube's refined poses (argument 0), by
// family: the fastest run's.
std::map<std::string, double>& cubeCosts() {
  static std::map<std::string, double> c;
  return c;
}

void keepCubeCost(const std::string& family, const benchmark::State& state, int poses,
                  std::chrono::steady_clock::time_point start) {
  if (state.range(0) != 0 || poses == 0) return;
  const double perPose =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / poses;
  double& kept = cubeCosts()[family];
  kept = kept > 0.0 ? std::min(kept, perPose) : perPose;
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
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const ot::track::FrameVerdict v = ot::track::judgeFrame(c.frames[i], c.mesh, c.k, poses[i]);
    benchmark::DoNotOptimize(v);
    right += v.locked != beside;
    ++judged;
    i = (i + 1) % poses.size();
  }
  state.counters["right_pct"] = 100.0 * right / std::max(1, judged);
  keepCubeCost("BM_Verdict", state, judged, start);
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
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const double s = ot::track::edgeScore(c.frames[i], c.mesh, c.k, poses[i]);
    benchmark::DoNotOptimize(s);
    sum += s;
    ++scored;
    i = (i + 1) % poses.size();
  }
  state.counters["edge_score_mean_px"] = sum / std::max(1, scored);
  keepCubeCost("BM_EdgeScore", state, scored, start);
}

BENCHMARK(BM_Verdict)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);
BENCHMARK(BM_EdgeScore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);


// The rendered box at one frame size: frames and truth poses.
struct BoxClip {
  ot::track::PolyMesh mesh;
  ot::track::Intrinsics k;
  std::vector<cv::Mat> frames;
  std::vector<ot::track::Pose> poses;
};

const BoxClip* boxClip(int height) {
  static std::map<int, BoxClip> clips;
  if (!std::filesystem::exists(ot::track::kTruthMeshPath) ||
      !std::filesystem::exists(ot::track::kTruthTexturePath))
    return nullptr;
  auto it = clips.find(height);
  if (it == clips.end()) {
    ot::track::TruthClipOptions o;
    o.width = height == 1080 ? 1920 : 640;
    o.height = height;
    o.frames = 8;
    const ot::track::TruthClip clip = ot::track::renderTruthClip(o);
    it = clips.emplace(height, BoxClip{clip.mesh, clip.intrinsics, clip.frames, clip.poses}).first;
  }
  return &it->second;
}

// Milliseconds per pose of each run of the mesh benchmarks, by family,
// then (n, height).
std::map<std::string, std::map<std::pair<int, int>, double>>& costs() {
  static std::map<std::string, std::map<std::pair<int, int>, double>> c;
  return c;
}

// `judge(grey, mesh, k, pose)` gives a figure; `right(i, figure, clip)`
// says whether the figure on frame i is right.
template <typename Judge, typename Right>
void meshRun(benchmark::State& state, const char* family, const char* what, Judge judge, Right right) {
  const int n = int(state.range(0)), height = int(state.range(1));
  const BoxClip* clip = boxClip(height);
  if (!clip) {
    state.SkipWithError("assimp-testmodels or opencv-doc missing");
    return;
  }
  const ot::track::PolyMesh mesh = subdivided(clip->mesh, n);
  std::size_t i = 0;
  int rightCount = 0, judged = 0;
  judge(clip->frames[0], mesh, clip->k, clip->poses[0]);  // the mesh's edges worked out
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    rightCount += right(i, judge(clip->frames[i], mesh, clip->k, clip->poses[i]), *clip);
    ++judged;
    i = (i + 1) % clip->poses.size();
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double perPose = ms / std::max(1, judged);
  auto& mine = costs()[family][{n, height}];
  mine = mine > 0.0 ? std::min(mine, perPose) : perPose;
  state.counters["triangles"] = double(mesh.faces.size());
  state.counters["right_pct"] = 100.0 * rightCount / std::max(1, judged);
  bench::recordCheck(family, bench::argsOf(state, 2), rightCount == judged,
                     std::to_string(rightCount) + " of " + std::to_string(judged) + " truth poses " + what);
}

void BM_VerdictMesh(benchmark::State& state) {
  meshRun(
      state, "BM_VerdictMesh", "locked, needs all",
      [](const cv::Mat& grey, const ot::track::PolyMesh& m, const ot::track::Intrinsics& k,
         const ot::track::Pose& p) { return ot::track::judgeFrame(grey, m, k, p).locked ? 1.0 : 0.0; },
      [](std::size_t, double locked, const BoxClip&) { return locked == 1.0; });
}

void BM_EdgeScoreMesh(benchmark::State& state) {
  // The polygon mesh's scores, which every tessellation should give.
  const BoxClip* clip = boxClip(int(state.range(1)));
  std::vector<double> polygons;
  if (clip)
    for (std::size_t i = 0; i < clip->frames.size(); ++i)
      polygons.push_back(ot::track::edgeScore(clip->frames[i], clip->mesh, clip->k, clip->poses[i]));
  meshRun(
      state, "BM_EdgeScoreMesh", "scored within 0.05 px of the polygon mesh, needs all",
      [](const cv::Mat& grey, const ot::track::PolyMesh& m, const ot::track::Intrinsics& k,
         const ot::track::Pose& p) { return ot::track::edgeScore(grey, m, k, p); },
      [&polygons](std::size_t i, double score, const BoxClip&) {
        return std::fabs(score - polygons[i]) <= 0.05;
      });
}

void meshArgs(benchmark::internal::Benchmark* b) {
  for (const int height : {480, 1080})
    for (const int n : {1, 10, 40, 91}) b->Args({n, height});
  b->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.1);
}
BENCHMARK(BM_VerdictMesh)->Apply(meshArgs);
BENCHMARK(BM_EdgeScoreMesh)->Apply(meshArgs);

// The process's CPU time (ms), every thread's: the refinement may search
// its samples on pool workers. Less moved by other work on the machine
// than the time that passes.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return 1e3 * double(t.tv_sec) + 1e-6 * double(t.tv_nsec);
}

// CPU milliseconds per pose of BM_RefineMesh by (n, height).
std::map<std::pair<int, int>, double>& refineCosts() {
  static std::map<std::pair<int, int>, double> c;
  return c;
}

// The refinement of one frame as the tracking job makes it: the pose in
// the engine's frame, the grey levels in [0, 1] rows bottom up, the edge
// image projection; the refined pose.
ot::track::Pose refineOn(const edges::details::Mesh& mesh, const cv::Mat& frame,
                         const ot::track::Intrinsics& k, const ot::track::Pose& start) {
  cv::Mat flipped, grey;
  cv::flip(frame, flipped, 0);
  flipped.convertTo(grey, CV_32F, 1.0 / 255.0);
  const glm::mat4 projection = ot::track::toEngineProjection(k, frame.rows);
  const cn::scene::Mvp mvp{ot::track::toEngineModel(start), glm::mat4(1.0f), glm::mat4(1.0f),
                           ::tracking::experimental::edgeImageProjection(projection)};
  const edges::EdjustOutcome out = edges::edjustModelGaussNewton(
      mesh, mvp, cv::Mat_<float>(grey), cv::Mat_<unsigned char>(), nullptr, edges::EdgeGaussNewtonOptions());
  return out.refined ? ot::track::fromEngineModel(out.model) : start;
}

// Each frame's truth pose turned by a degree about the box's centre.
std::vector<ot::track::Pose> turnedStarts(const BoxClip& clip) {
  std::vector<ot::track::Pose> out;
  for (const ot::track::Pose& p : clip.poses)
    out.push_back(ot::track::turnedAbout(p, ot::track::boxCentre(clip.mesh), {0.3, 1.0, 0.2}, 1.0));
  return out;
}

// The refinement's peak memory (MB) by n (refineChild).
std::map<int, double>& refinePeakMb() {
  static std::map<int, double> m;
  return m;
}

// A figure of /proc/self/status ("VmRSS:", "VmHWM:") in MB; -1 when absent.
double statusMb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  return -1.0;
}

// The command line that makes this program a child measuring the
// refinement's memory (a fresh process: a fork of one with worker threads
// could not use them). It renders the clip, hands the memory it freed
// back to the system, resets its peak resident set to what it holds then, builds the mesh of `n` and refines every frame,
// and prints how far its peak rose above the clip's: the refinement's own.
constexpr const char* kRefineChildFlag = "--refine-peak-child";

int refineChild(int n) {
  const BoxClip* clip = boxClip(480);
  if (!clip) return 1;
  const std::vector<ot::track::Pose> starts = turnedStarts(*clip);
  const ot::track::PolyMesh mesh = subdivided(clip->mesh, n);
  malloc_trim(0);  // what the render freed goes back: new blocks count
  const double before = statusMb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
  {
    const auto edgeMesh = ot::track::makeEdgeRefineMesh(ot::track::toGeo(mesh), mesh.faces.size(), true, true);
    for (std::size_t i = 0; i < starts.size(); ++i)
      benchmark::DoNotOptimize(refineOn(*edgeMesh, clip->frames[i], clip->k, starts[i]));
  }
  std::printf("%.1f\n", statusMb("VmHWM:") - before);
  return 0;
}

// refineChild's figure for `n`; -1 when the child failed.
double childPeakMb(int n) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return -1.0;
  self[length] = 0;
  const std::string command = "'" + std::string(self) + "' " + kRefineChildFlag + " " + std::to_string(n);
  std::fflush(nullptr);
  FILE* child = popen(command.c_str(), "r");
  if (!child) return -1.0;
  double mb = -1.0;
  if (std::fscanf(child, "%lf", &mb) != 1) mb = -1.0;
  return pclose(child) == 0 ? mb : -1.0;
}

void BM_RefineMesh(benchmark::State& state) {
  const int n = int(state.range(0)), height = int(state.range(1));
  const BoxClip* clip = boxClip(height);
  if (!clip) {
    state.SkipWithError("assimp-testmodels or opencv-doc missing");
    return;
  }
  const std::vector<ot::track::Pose> starts = turnedStarts(*clip);
  if (!refinePeakMb().count(n)) refinePeakMb()[n] = childPeakMb(n);
  const ot::track::PolyMesh mesh = subdivided(clip->mesh, n);
  const auto built = std::chrono::steady_clock::now();
  const auto edgeMesh = ot::track::makeEdgeRefineMesh(ot::track::toGeo(mesh), mesh.faces.size(), true, true);
  const double buildS = std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count();
  refineOn(*edgeMesh, clip->frames[0], clip->k, starts[0]);  // warm
  std::size_t i = 0;
  int right = 0, refined = 0;
  double worst = 0.0;
  const double cpuStart = processCpuMs();
  for (auto _ : state) {
    const ot::track::Pose p = refineOn(*edgeMesh, clip->frames[i], clip->k, starts[i]);
    const double apart = ot::track::drawnApartPx(clip->mesh, clip->k, p, clip->poses[i]);
    worst = std::max(worst, apart);
    right += apart <= 0.5;
    ++refined;
    i = (i + 1) % starts.size();
  }
  const double perPose = (processCpuMs() - cpuStart) / std::max(1, refined);
  auto& mine = refineCosts()[{n, height}];
  mine = mine > 0.0 ? std::min(mine, perPose) : perPose;
  state.counters["triangles"] = double(mesh.faces.size());
  state.counters["mesh_build_s"] = buildS;
  state.counters["worst_px"] = worst;
  state.counters["peak_MB"] = refinePeakMb()[n];
  bench::recordCheck("BM_RefineMesh", bench::argsOf(state, 2), right == refined,
                     std::to_string(right) + " of " + std::to_string(refined) +
                         " refined poses within 0.5 px of the truth, needs all");
}

void refineArgs(benchmark::internal::Benchmark* b) {
  for (const int n : {64, 128}) b->Args({n, 480});
  b->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.1);
}
BENCHMARK(BM_RefineMesh)->Apply(refineArgs);
BENCHMARK(BM_VerdictMesh)->Apply(refineArgs);

// The refinement's cost and peak memory against its bounds, beside the
// verdict's cost at the same meshes; false when a bound is missed.
bool checkRefineGrowth() {
  const auto figure = [](const std::map<std::pair<int, int>, double>& cost, int n) {
    const auto it = cost.find({n, 480});
    return it == cost.end() ? -1.0 : it->second;
  };
  const double small = figure(refineCosts(), 64), large = figure(refineCosts(), 128);
  if (small < 0.0 && large < 0.0) return true;
  const auto peak = [](int n) { return refinePeakMb().count(n) ? refinePeakMb()[n] : -1.0; };
  std::printf("\nEdge refinement per pose against the mesh at 640 x 480 (CPU ms; peak MB), the verdict beside (ms):\n");
  std::printf("  BM_RefineMesh     49,152 tris %.3f (peak %.0f MB), 196,608 %.3f (peak %.0f MB)\n", small,
              peak(64), large, peak(128));
  std::printf("  BM_VerdictMesh    49,152 tris %.3f, 196,608 %.3f\n", figure(costs()["BM_VerdictMesh"], 64),
              figure(costs()["BM_VerdictMesh"], 128));
  bool ok = true;
  if (small > 0.0 && large > 0.0) {
    const bool pass = large <= 5.0 * small;
    ok = ok && pass;
    std::printf("  BM_RefineMesh     196,608 against 49,152 triangles: %.2f times, at most 5%s\n",
                large / small, pass ? "" : "  FAILED");
  }
  if (large >= 0.0) {
    const bool pass = peak(128) >= 0.0 && peak(128) < 1536.0;
    ok = ok && pass;
    std::printf("  BM_RefineMesh     peak memory at 196,608 triangles: %.0f MB, under 1536%s\n", peak(128),
                pass ? "" : "  FAILED");
  }
  return ok;
}

// The cost's growth with the mesh and the frame against its bounds;
// false when one is missed. Figures a filter left out are not checked.
bool checkGrowth() {
  bool ok = true;
  std::printf("\nCost per pose against the mesh and the frame (ms):\n");
  for (const auto& [family, cost] : costs()) {
    const auto figure = [&](int n, int height) {
      const auto it = cost.find({n, height});
      return it == cost.end() ? -1.0 : it->second;
    };
    for (const int height : {480, 1080})
      std::printf("  %-17s %4dp: 12 tris %.3f, 1,200 %.3f, 19,200 %.3f, 99,372 %.3f\n", family.c_str(),
                  height, figure(1, height), figure(10, height), figure(40, height), figure(91, height));
    const auto check = [&](const char* what, double num, double den, double bound) {
      if (num < 0.0 || den < 0.0) return;
      const bool pass = num <= bound * den;
      ok = ok && pass;
      std::printf("  %-17s %s: %.2f times, at most %.0f%s\n", family.c_str(), what, num / den, bound,
                  pass ? "" : "  FAILED");
    };
    for (const int height : {480, 1080}) {
      const std::string at = " at " + std::to_string(height) + "p";
      check(("19,200 against 12 triangles" + at).c_str(), figure(40, height), figure(1, height), 5.0);
      check(("99,372 against 19,200 triangles" + at).c_str(), figure(91, height), figure(40, height), 6.0);
    }
    for (const int n : {1, 10, 40, 91})
      check(("1920 x 1080 against 640 x 480, n " + std::to_string(n)).c_str(), figure(n, 1080),
            figure(n, 480), 7.0);
  }
  return ok;
}

}  // namespace

// The verdict's cost per pose against the edge score's on the cube's
// refined poses, against its bound; false when it is missed.
bool checkVerdictAgainstEdgeScore() {
  const auto verdict = cubeCosts().find("BM_Verdict"), score = cubeCosts().find("BM_EdgeScore");
  if (verdict == cubeCosts().end() || score == cubeCosts().end() || !(score->second > 0.0)) return true;
  const double ratio = verdict->second / score->second;
  const bool pass = ratio <= kVerdictOverEdgeScore;
  std::printf("\nVerdict per pose against the edge score on the cube's refined poses: %.3f ms against %.3f ms, "
              "%.2f times, at most %.1f%s\n",
              verdict->second, score->second, ratio, kVerdictOverEdgeScore, pass ? "" : "  FAILED");
  return pass;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kRefineChildFlag) return refineChild(std::atoi(argv[2]));
  const int status = bench::runAndPrintRatios(
      argc, argv, {{"BM_Verdict", "BM_EdgeScore"}, {"BM_VerdictMesh", "BM_EdgeScoreMesh"}});
  const bool verdict = checkVerdictAgainstEdgeScore();
  const bool grew = checkGrowth();
  const bool refined = checkRefineGrowth();
  return verdict && grew && refined ? status : 1;
}
