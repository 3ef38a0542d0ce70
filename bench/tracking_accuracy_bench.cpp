// End-to-end tracking accuracy over 100 frames with known truth: the
// Collada duck (assimp-testmodels) textured with opencv-doc's baboon.jpg
// through its texture coordinates, Lambert-lit and anti-aliased, rendered
// along a smooth turn of 60 degrees (yaw 48, pitch 18) with a sideways and
// depth drift, analysed by our clip analysis (on the frames conditioned by
// math::preprocessForBetterPrecalc, as the tracker nodes hand them over),
// and tracked from the true pose of frame 0 alone.
//
// Two frame sizes (last argument, the height): 1920 x 1080, the size at
// which the executor's speed is measured (bench_tracking_executor), where
// the goal is checked, and 640 x 480, where the duck spans about 320
// pixels: the flow's shortfall of a few hundredths of a pixel per frame is
// then three times the angle, and the figures are printed for scale
// against the same goal without checking it.
//
// The flow's own bias along the motion on this clip, and where it comes
// from, is measured by bench_tracking_flow_bias.
//
// Goal: every frame within 0.5 degrees of rotation and 1 % of depth
// (rigid), and the focal length within 2 % when it is estimated. Each run
// prints its median, 95th percentile and maximum; FAILED when the goal is
// missed. A per-frame table follows the ratios.
//
// Runs (time is per tracked frame, each run warmed up on its first ten
// frames):
// - BM_OursRigid/0: ot::tracking::Executor, rigid, no edge refinement.
// - BM_OursRigid/1: the same with edge refinement (the frame's image edges
//   against the mesh's edges; time-bounded per frame by design).
// - BM_OursRigid/2: the plain run with back-face culling, as the tracker
//   nodes hand it to the executor by default (1080p only).
// - BM_PeerRigid/0: OpenCV doing the same job on the same analysed
//   features: each feature anchored on the mesh under the pose of the frame
//   where it first appears (as ours gives birth to features),
//   cv::solvePnPRansac (USAC_DEFAULT, ours's inlier threshold: 2 px at 640 x
//   480, 4.55 px at 1080p) from the
//   previous pose, then cv::solvePnPRefineLM on its inliers.
// - BM_OursFocal/0: ours estimating the focal length on a wide-lens clip
//   (focal 0.4 width growing 0.2 % per frame, the duck at depth 1.5).
// Also printed, after the runs, the floors that split the executor's error
// into the analysed flow's share and the share of features born on solved
// poses. Each tracks the same analysed features without the executor's
// filters and thinning:
// - "truth-born": the OpenCV chain with every feature anchored on the TRUE
//   pose of its first frame: what remains is the flow's own drift;
// - "ours truth-born" / "focal truth-born": the same anchoring, solved by
//   our production solves (the executor's consensus, loss cascade, pose
//   and focal-length prediction and thresholds), rigid and estimating the
//   focal length;
// - "ours self-born" / "focal self-born": our solves with every feature
//   anchored on the pose and focal length solved at its first frame, as
//   the executor gives birth to features.
// On this clip the analysis's flow falls short of the turning surface's
// motion by a few hundredths of a pixel per frame (bench_tracking_flow_bias),
// and features born on a pose that this shortfall has already moved inherit
// its error: the self-born runs drift past the truth-born ones. With focal
// length estimation the drift runs along the valley in which focal length
// and depth explain the image together.
//
// Figures (lead's run, Release, machine shared with builds), over the 99
// tracked frames:
// | size | run | rotation median / p95 / max | depth max | focal max |
// |---|---|---|---|---|
// | 1080p | ours | 0.059 / 0.246 / 0.256 deg | 0.18 % | |
// | 1080p | ours, back-face culling | 0.057 / 0.254 / 0.265 deg | 0.18 % | |
// | 1080p | ours, edge refinement | 0.144 / 0.301 / 0.467 deg | 0.12 % | |
// | 1080p | OpenCV chain | 0.070 / 0.370 / 0.400 deg | 0.24 % | |
// | 1080p | ours, focal estimated | 0.057 / 0.138 / 0.147 deg | 0.72 % | 0.82 % |
// | 480p | ours | 0.476 / 0.784 / 0.794 deg | 0.43 % | |
// | 480p | ours, edge refinement | 0.475 / 1.528 / 2.345 deg | 0.43 % | |
// | 480p | OpenCV chain | 0.486 / 1.255 / 1.291 deg | 0.52 % | |
// | 480p | ours, focal estimated | 0.635 / 0.796 / 0.847 deg | 3.59 % | 5.32 % |
// Ours is below the OpenCV chain on every figure at both sizes. Time per
// frame at 1080p on one core (taskset, load average 2-3): ours 9.6-9.8 ms,
// 8.6-8.9 ms with culling, the chain 10.4-11.4 ms (it anchors each frame's
// new features through one id renderer kept for the run). With a
// 2 px threshold at 1080p (tighter than ours there) the chain's maximum is
// 0.198 degrees. The edge refinement pulls the duck's outline and creases
// towards the baboon texture's strong gradients; on this clip it is
// reported, not a goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/support/opencv_pose.h"
#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/scene/geometer.h"
#include "core/scene/mvp.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/sample_consensus.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tests/tracking/executor/support/tracked_run.h"
#include "tracking/executor/execution_context.h"
#include "tracking/executor/executor_types.h"
#include "tracking/precalc/analysis_file.h"

namespace {

namespace tt = ot::tracking::test;

constexpr int kFrames = 100;
constexpr int kWarmFrames = 10;
constexpr double kGoalRotationDeg = 0.5;
constexpr double kGoalDepthShare = 0.01;
constexpr double kGoalFocalShare = 0.02;

struct Clip {
  tt::RenderedClip clip;
  std::string path;
  bool ok = false;
};

Clip makeClip(const tt::ClipOptions& o, const std::string& path) {
  Clip out;
  if (!tt::realDataInstalled()) return out;
  out.clip = tt::renderClip(o);
  out.path = path;
  tt::analyseClip(out.clip, out.path);
  out.ok = true;
  return out;
}

// The goal is checked at this height; 480 is printed for scale.
constexpr int kGoalHeight = 1080;

int widthFor(int height) { return height == 1080 ? 1920 : 640; }

const Clip& rigidClip(int height) {
  static std::map<int, Clip> clips;
  auto it = clips.find(height);
  if (it == clips.end()) {
    tt::ClipOptions o;
    o.width = widthFor(height);
    o.height = height;
    o.frames = kFrames;
    o.totalRotationDeg = 60.0;
    it = clips
             .emplace(height, makeClip(o, "/tmp/corvanta_bench_accuracy_rigid_" +
                                              std::to_string(height) + ".zip"))
             .first;
  }
  return it->second;
}

const Clip& focalClip(int height) {
  static std::map<int, Clip> clips;
  auto it = clips.find(height);
  if (it == clips.end()) {
    tt::ClipOptions o;
    o.width = widthFor(height);
    o.height = height;
    o.frames = kFrames;
    o.totalRotationDeg = 60.0;
    o.focal = 0.4f * float(o.width);
    o.depth = 1.5f;
    o.focalGrowth = 0.002;
    it = clips
             .emplace(height, makeClip(o, "/tmp/corvanta_bench_accuracy_focal_" +
                                              std::to_string(height) + ".zip"))
             .first;
  }
  return it->second;
}

// Per-frame errors of every run by frame height, for the tables after the
// ratios.
std::map<int, std::map<std::string, tt::ErrorSummary>>& tables() {
  static std::map<int, std::map<std::string, tt::ErrorSummary>> t;
  return t;
}

void report(benchmark::State& state, const std::string& family, const std::string& name,
            const tt::ErrorSummary& e, bool focal) {
  const int height = int(state.range(1));
  tables()[height][name] = e;
  state.counters["rot_median_deg"] = e.rotationMedian;
  state.counters["rot_p95_deg"] = e.rotationP95;
  state.counters["rot_max_deg"] = e.rotationMax;
  state.counters["depth_max_pct"] = 100.0 * e.depthMax;
  if (focal) state.counters["focal_max_pct"] = 100.0 * e.focalMax;
  char what[400];
  std::snprintf(
      what, sizeof what,
      "rotation median %.3f p95 %.3f max %.3f deg (< %.1f); depth median %.3f p95 "
      "%.3f max %.3f %% (< %.0f)%s",
      e.rotationMedian, e.rotationP95, e.rotationMax, kGoalRotationDeg, 100.0 * e.depthMedian,
      100.0 * e.depthP95, 100.0 * e.depthMax, 100.0 * kGoalDepthShare,
      focal ? (", focal max " + std::to_string(100.0 * e.focalMax) + " % (< 2)").c_str() : "");
  const bool met = e.missing == 0 && e.rotationMax < kGoalRotationDeg &&
                   e.depthMax < kGoalDepthShare && (!focal || e.focalMax < kGoalFocalShare);
  // The goal is the plain rigid (or focal) solve's at 1080p. Below that
  // size, and with the optional edge refinement, a miss is reported, not
  // failed; frames that were not tracked fail every run.
  const bool edges = state.range(0) == 1;
  const bool checked = height == kGoalHeight && !edges;
  std::string note = what;
  if (!checked) {
    note = std::string("for scale, goal ") + (met ? "met" : "missed") + " (checked at 1080p" +
           (edges ? " without edge refinement" : "") + " only): " + note;
  }
  bench::recordCheck(family, bench::argsOf(state, 2), checked ? met : e.missing == 0, note);
}

void BM_OursRigid(benchmark::State& state) {
  const Clip& c = rigidClip(int(state.range(1)));
  if (!c.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  const bool edges = state.range(0) == 1;
  const bool cull = state.range(0) == 2;
  tt::trackRigid(c.clip, c.path, false, edges, kWarmFrames, cull);
  tt::ErrorSummary errors;
  for (auto _ : state)
    errors = tt::summarise(c.clip, tt::trackRigid(c.clip, c.path, false, edges, 0, cull));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  const char* name = edges ? "ours+edges" : cull ? "ours culled" : "ours";
  report(state, "BM_OursRigid", name, errors, false);
}

void BM_OursFocal(benchmark::State& state) {
  const Clip& c = focalClip(int(state.range(1)));
  if (!c.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  tt::trackRigid(c.clip, c.path, true, false, kWarmFrames);
  tt::ErrorSummary errors;
  for (auto _ : state) errors = tt::summarise(c.clip, tt::trackRigid(c.clip, c.path, true, false));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  report(state, "BM_OursFocal", "ours focal", errors, true);
}

using bench::cameraMatrix;
using bench::poseFromCv;
using bench::poseToCv;

// Anchors the features of `list` not yet anchored on the mesh under `model`,
// seen through the frame's projection (with `focal` > 0: that focal length
// at the projection's aspect), through the chain's id renderer (of the
// clip's size, kept for the whole run).
void giveBirth(cn::render::IdsRenderer& renderer, const tt::RenderedClip& clip, int frame,
               const glm::mat4& model, const std::vector<ot::precalc::FeatureInfo>& list,
               std::map<std::uint32_t, glm::vec3>& anchors, float focal = 0.0f) {
  glm::mat4 projection = clip.projections[std::size_t(frame)];
  if (focal > 0.0f) {
    projection[1][1] *= focal / projection[0][0];
    projection[0][0] = focal;
  }
  renderer.render(clip.geo, model, projection, false);
  const cn::scene::Mvp mvp{model, glm::mat4(1.0f), glm::mat4(1.0f), projection};
  const cn::scene::IdsMaskGeometer geometer(clip.geo, mvp, renderer.ids);
  for (const auto& info : list) {
    if (anchors.count(info.id)) continue;
    glm::vec3 p;
    if (geometer.unproject({info.x, info.y}, &p, nullptr) != cn::scene::Geometer::kNoFace) {
      anchors[info.id] = p;
    }
  }
}

// The anchored features of `list`: object points and OpenCV image points.
void pairsOf(const std::vector<ot::precalc::FeatureInfo>& list,
             const std::map<std::uint32_t, glm::vec3>& anchors, double cy,
             std::vector<cv::Point3f>& object, std::vector<cv::Point2f>& image) {
  object.clear();
  image.clear();
  for (const auto& info : list) {
    const auto it = anchors.find(info.id);
    if (it == anchors.end()) continue;
    object.emplace_back(it->second.x, it->second.y, it->second.z);
    image.emplace_back(info.x, float(2.0 * cy) - info.y);
  }
}

// The OpenCV chain over frames 1 .. frames - 1; `truthBorn` anchors new
// features on the true pose instead of the solved one.
std::map<int, glm::mat4> opencvChain(
    const tt::RenderedClip& clip, const std::vector<std::vector<ot::precalc::FeatureInfo>>& lists,
    int frames, bool truthBorn) {
  const cv::Matx33d k = cameraMatrix(clip.projections[0]);
  // The inlier threshold ours uses at this frame size.
  const float threshold =
      ot::tracking::details::ExecutionParams(std::uint64_t(clip.width), std::uint64_t(clip.height))
          .maxPnPErr;
  std::map<std::uint32_t, glm::vec3> anchors;
  std::map<int, glm::mat4> models;
  glm::mat4 pose = clip.models[0];
  cn::render::IdsRenderer renderer(clip.width, clip.height);
  giveBirth(renderer, clip, 0, pose, lists[0], anchors);
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  for (int f = 1; f < frames; ++f) {
    const auto& list = lists[std::size_t(f)];
    pairsOf(list, anchors, k(1, 2), object, image);
    cv::Vec3d r;
    cv::Vec3d t;
    poseToCv(pose, r, t);
    bench::ransacThenRefine(object, image, k, threshold, r, t);
    pose = poseFromCv(r, t);
    models[f] = pose;
    giveBirth(renderer, clip, f, truthBorn ? clip.models[std::size_t(f)] : pose, list, anchors);
  }
  return models;
}

// Our solves (the executor's consensus and loss cascade, its focal
// prediction) on the same anchored features, without the executor's
// filters and thinning: `truthBorn` anchors new features on the true pose
// and focal length of their first frame, else on the solved ones.
tt::TrackedRun oursChain(const tt::RenderedClip& clip,
                         const std::vector<std::vector<ot::precalc::FeatureInfo>>& lists,
                         int frames, bool truthBorn, bool estimateFocal) {
  static const auto losses = cn::pnp::buildHuberAndTukeyBundle();
  const ot::tracking::details::ExecutionParams params(std::uint64_t(clip.width),
                                                      std::uint64_t(clip.height));
  std::map<std::uint32_t, glm::vec3> anchors;
  tt::TrackedRun run;
  std::deque<ot::tracking::ExecutorArguments> history;
  ot::tracking::ExecutorArguments a0;
  a0.transforms.push_back(math::toEulerAnglesAndTranslation(clip.models[0]));
  a0.projectionScale = clip.projections[0][0][0];
  history.push_back(a0);
  cn::render::IdsRenderer renderer(clip.width, clip.height);
  giveBirth(renderer, clip, 0, clip.models[0], lists[0], anchors, a0.projectionScale);
  for (int f = 1; f < frames; ++f) {
    const auto& list = lists[std::size_t(f)];
    std::vector<cn::pnp::PointPair> pairs;
    for (const auto& info : list) {
      const auto it = anchors.find(info.id);
      if (it != anchors.end()) pairs.emplace_back(glm::vec2(info.x, info.y), it->second);
    }
    const glm::mat4 model0 = ot::tracking::details::predictGlobalTransform(history, {});
    glm::mat4 projection = clip.projections[std::size_t(f)];
    if (estimateFocal) {
      float focal = history.back().projectionScale;
      if (history.size() == 2) focal = 2.0f * focal - history.front().projectionScale;
      projection = clip.projections[0];
      projection[1][1] *= focal / projection[0][0];
      projection[0][0] = focal;
    }
    const cn::scene::Mvp mvp{model0, glm::mat4(1.0f), glm::mat4(1.0f), projection};
    std::vector<std::size_t> inliers, helperInliers;
    const cn::pnp::SmoothingConfig smoothing;
    std::vector<cn::pnp::PointPair> solvePairs = pairs;
    if (cn::pnp::runParallelRansac(mvp, pairs, {}, {}, smoothing, params.maxPnPErr,
                                   std::size_t(params.ransacIterations), params.minInliersRatio,
                                   estimateFocal, inliers, helperInliers,
                                   cn::pnp::DEFAULT_CONSENSUS_SEED,
                                   cn::pnp::AdaptiveStop{params.ransacConfidence})) {
      solvePairs.clear();
      for (const std::size_t i : inliers) solvePairs.push_back(pairs[i]);
    }
    glm::mat4 model;
    float focal = projection[0][0];
    if (estimateFocal) {
      const auto solved =
          cn::pnp::solvePnPWithFocalLengthEstimation(solvePairs, mvp, {}, losses, {}, smoothing);
      model = solved.first;
      focal = solved.second;
    } else {
      model = cn::pnp::solvePnP(solvePairs, mvp, {}, losses, {}, smoothing);
    }
    run.models[f] = model;
    run.focals[f] = focal;
    ot::tracking::ExecutorArguments args;
    args.transforms.push_back(math::toEulerAnglesAndTranslation(model));
    args.projectionScale = focal;
    history.push_back(args);
    if (history.size() > 2) history.pop_front();
    if (truthBorn) {
      giveBirth(renderer, clip, f, clip.models[std::size_t(f)], list, anchors);
    } else {
      giveBirth(renderer, clip, f, model, list, anchors, focal);
    }
  }
  return run;
}

tt::ErrorSummary summariseModels(const tt::RenderedClip& clip,
                                 const std::map<int, glm::mat4>& models) {
  tt::TrackedRun run;
  run.models = models;
  for (const auto& [f, m] : models) run.focals[f] = clip.projections[std::size_t(f)][0][0];
  return tt::summarise(clip, run);
}

std::vector<std::vector<ot::precalc::FeatureInfo>> loadLists(const Clip& c) {
  ot::precalc::Loader loader(c.path);
  std::vector<std::vector<ot::precalc::FeatureInfo>> lists;
  for (int f = 0; f < kFrames; ++f) lists.push_back(loader.load(f, true));
  return lists;
}

void BM_PeerRigid(benchmark::State& state) {
  const Clip& c = rigidClip(int(state.range(1)));
  if (!c.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  // Ours reads the analysis file inside its run; so does the peer.
  opencvChain(c.clip, loadLists(c), kWarmFrames, false);
  tt::ErrorSummary errors;
  for (auto _ : state) {
    errors = summariseModels(c.clip, opencvChain(c.clip, loadLists(c), kFrames, false));
  }
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  report(state, "BM_PeerRigid", "opencv", errors, false);
}

// Arguments: the run (0 plain, 1 with edge refinement, 2 plain with
// back-face culling, the tracker nodes' default); the frame height (1080 or
// 480).
BENCHMARK(BM_OursRigid)
    ->Args({0, 1080})
    ->Args({1, 1080})
    ->Args({2, 1080})
    ->Args({0, 480})
    ->Args({1, 480})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PeerRigid)
    ->Args({0, 1080})
    ->Args({0, 480})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OursFocal)
    ->Args({0, 1080})
    ->Args({0, 480})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void printSummary(const char* name, const tt::ErrorSummary& e) {
  std::printf(
      "%-24s rotation median %.3f p95 %.3f max %.3f deg; depth max %.3f %%; focal max %.3f %%\n",
      name, e.rotationMedian, e.rotationP95, e.rotationMax, 100.0 * e.depthMax, 100.0 * e.focalMax);
}

void printTable(int height, std::map<std::string, tt::ErrorSummary>& t) {
  // The floors of the clips whose executor runs were selected.
  const bool rigid = t.count("ours") > 0 && rigidClip(height).ok;
  const bool focal = t.count("ours focal") > 0 && focalClip(height).ok;
  if (rigid) {
    const Clip& c = rigidClip(height);
    const auto lists = loadLists(c);
    t["truth-born"] = summariseModels(c.clip, opencvChain(c.clip, lists, kFrames, true));
    t["ours truth-born"] = tt::summarise(c.clip, oursChain(c.clip, lists, kFrames, true, false));
    t["ours self-born"] = tt::summarise(c.clip, oursChain(c.clip, lists, kFrames, false, false));
  }
  if (focal) {
    const Clip& c = focalClip(height);
    const auto lists = loadLists(c);
    t["focal truth-born"] = tt::summarise(c.clip, oursChain(c.clip, lists, kFrames, true, true));
    t["focal self-born"] = tt::summarise(c.clip, oursChain(c.clip, lists, kFrames, false, true));
  }
  std::printf("\n%d x %d\n", widthFor(height), height);
  std::printf(
      "floors: the same analysed features anchored on the true pose and focal length of their "
      "first frame (truth-born) or on the solved ones (self-born), solved without the executor's "
      "filters and thinning\n");
  if (rigid) {
    printSummary("ours (executor)", t["ours"]);
    if (t.count("ours culled") > 0) printSummary("ours culled (executor)", t["ours culled"]);
    printSummary("ours self-born", t["ours self-born"]);
    printSummary("ours truth-born", t["ours truth-born"]);
    printSummary("opencv truth-born", t["truth-born"]);
  }
  if (focal) {
    printSummary("ours focal (executor)", t["ours focal"]);
    printSummary("focal self-born", t["focal self-born"]);
    printSummary("focal truth-born", t["focal truth-born"]);
  }
  std::printf(
      "\nper-frame errors at %d x %d: rotation deg / translation %% of depth (focal runs: / "
      "signed focal %%)\n",
      widthFor(height), height);
  std::printf("%5s", "frame");
  for (const auto& [name, e] : t) std::printf(" %20s", name.c_str());
  std::printf("\n");
  for (std::size_t i = 0; i + 1 < std::size_t(kFrames); ++i) {
    std::printf("%5zu", i + 1);
    for (const auto& [name, e] : t) {
      if (i >= e.rotationDeg.size()) {
        std::printf(" %20s", "-");
      } else if (name.find("focal") != std::string::npos) {
        std::printf("   %5.2f/%5.2f/%+5.2f", e.rotationDeg[i], 100.0 * e.depthShare[i],
                    100.0 * e.focalBias[i]);
      } else {
        std::printf("        %5.2f / %5.2f", e.rotationDeg[i], 100.0 * e.depthShare[i]);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("threads: ours on the default pool (%u hardware threads + 1), OpenCV %d\n",
              std::thread::hardware_concurrency(), cv::getNumThreads());
  const int code = bench::runAndPrintRatios(argc, argv, "BM_OursRigid", "BM_PeerRigid");
  for (auto& [height, t] : tables()) printTable(height, t);
  return code;
}
