// Rigid tracking through an analysed clip, per frame: our executor against
// an OpenCV-only baseline doing the same job on the same analysed features.
//
// Input: assimp-testmodels' Collada duck textured with opencv-doc's
// baboon.jpg through its texture coordinates (Lambert-lit, anti-aliased),
// rendered at 1920 x 1080 along a smooth turn (60 degrees per 100 frames)
// and analysed by our clip analysis (about 6300 features a frame); both
// track frames 1 .. N - 1 from the known pose of frame 0.
// - BM_OursRigid: ot::tracking::Executor::doTracking, rigid, no edge
//   refinement, no smoothing, with back-face culling on as the tracker
//   nodes hand it by default: the analysis lists read and inflated per
//   frame, flow filters, thinning to at most 1000 features, the consensus
//   (500 samples) on the worker pool, the Huber-then-Tukey refinement, the
//   id render and births of new features on the solved pose.
// - BM_OursRigidNoCulling: the same without back-face culling (the
//   command-line job's setting): the id render then also draws the back
//   faces.
// - BM_PeerRigid, the same job: the lists read from the analysis file in
//   the run; frame 0's features anchored on the mesh under its known pose
//   (unprojected through an id image), then per frame the anchored features
//   that the frame's list still holds, cv::solvePnPRansac (USAC_DEFAULT,
//   ours's threshold max(2, sqrt(w h / 1e5)) = 4.55 px) from the previous
//   pose, cv::solvePnPRefineLM on its inliers, and the frame's features not
//   anchored yet anchored under the solved pose (one id renderer for the
//   run, culling back faces). It solves on every anchored feature (several
//   thousand) thinned evenly to at most 1000 pairs, as many as ours keeps
//   after its thinning (kThinningMaxFeatures).
// - BM_PeerRigidFrameZero, a lighter job printed for scale: frame 0's
//   features only, the lists read before the timed run.
// Time is per tracked frame. Accuracy: the worst rotation error (degrees)
// and translation error (% of depth) over the frames, checked against 0.2
// degrees and 0.2 % (ours measures 0.059 degrees and 0.034 %). The
// accuracy over the 100-frame turn, ours against the baseline's chain, is
// bench_tracking_accuracy's.
// Threads: ours runs its consensus on the worker pool; the baseline's
// solvePnPRansac (USAC) and refinement run on the calling thread. The rigid
// pair is timed twice, in three rounds in which the two sides alternate:
// /0 on all threads (ours on the pool, the baseline serial, as each comes)
// and /1 on one core (every thread of the process pinned to one CPU,
// OpenCV set to one thread), the like-for-like figure.
//
// Figures (Release, 8 cores shared with other builds, load average about
// 11; the fastest of three rounds), per tracked frame: ours 8.4 ms on all
// threads and 9.3 ms on one core, the baseline 9.3 ms on either (ratios
// 0.91 and 1.01); ours without culling 10.6 ms on all threads; the lighter
// job 3.1 ms. Worst errors over the clip: ours 0.059 degrees and 0.034 %
// of depth (0.051 degrees and 0.034 % without culling), the baseline 0.081
// degrees and 0.038 % (0.053 and 0.031 % on frame 0's features alone).
// The id image holds 32-bit ids (8 bytes a pixel with the depth), which
// keeps the render short: core_ids_render_bench measures 3.5 ms at 1080p
// and 60 ms for a million triangles at the same load.
//
// Where a one-core frame of ours goes (perf, tracking only, culling on):
// the consensus about 45 % (EPnP 38 %: the 12x12 null space by Householder
// reduction, QL eigenvalues and inverse iteration, paired two samples at a
// time; Gauss-Newton on the betas; the three candidate poses; the inlier
// scan 3.4 %), the analysis lists' inflate about 10 % (libdeflate; the
// level-1 deflate streams of poorly compressible records decode at about
// 400 MB/s: 0.45 ms an entry, two entries a frame), the id render about
// 15 % (rasterising 9 %, clearing the last render's box 5 %), the
// refinement and the consensus's closing local optimisation 8 %, tracking,
// filters and thinning 6 %.
// Measured without gain, and so not done: clearing only each row's drawn
// columns, a division-free inlier pre-test, one thinning grid per thread,
// wmemset or 64-byte stores for the clear, drawing in bands of rows that
// stay in cache, choosing the left edge once per half triangle,
// prefetching depths, a root-free QL iteration, a looser deflation, two QR
// steps chased together, the keyframe features walked on the frame's two
// lists, and ISA-L's inflate in place of libdeflate (0.54 against
// 0.47-0.57 ms an entry). Each run makes its own id renderer: keeping one
// between runs would help only this program (the trackers make one
// executor a run).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/support/one_core.h"
#include "bench/support/opencv_pose.h"
#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/threading/thread_pool.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "face/model/face_model.h"
#include "face/model/mw_model.h"
#include "tests/face/solver/face_solver_fixture.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tracking/executor/executor.h"
#include "tracking/executor/feature_thinning.h"

namespace {

using ot::tracking::test::RenderedClip;

constexpr int kFrames = 16;
// Bounds of the rigid clip's accuracy check, for both sides.
constexpr double kRigidRotDeg = 0.2;
constexpr double kRigidDepthPct = 0.2;
// The pairs a solve uses: ours keeps at most this many after thinning, and
// the baseline is thinned to as many.
constexpr std::size_t kMaxPairs = ot::tracking::features::kThinningMaxFeatures;

// Every k-th pair, to at most kMaxPairs, spread over the whole list.
template <typename T>
void thinEvenly(std::vector<T>& items) {
  if (items.size() <= kMaxPairs) return;
  std::vector<T> kept;
  kept.reserve(kMaxPairs);
  for (std::size_t i = 0; i < kMaxPairs; ++i) kept.push_back(items[i * items.size() / kMaxPairs]);
  items.swap(kept);
}

struct Setup {
  RenderedClip clip;
  std::string path;
  bool ok = false;
};

const Setup& setup() {
  static Setup s = [] {
    Setup out;
    if (!ot::tracking::test::realDataInstalled()) return out;
    ot::tracking::test::ClipOptions o;
    o.width = 1920;
    o.height = 1080;
    o.frames = kFrames;
    o.totalRotationDeg = 60.0 * kFrames / 100.0;
    out.clip = ot::tracking::test::renderClip(o);
    out.path = "/tmp/corvanta_bench_executor_clip.zip";
    ot::tracking::test::analyseClip(out.clip, out.path);
    out.ok = true;
    return out;
  }();
  return s;
}

class ClipClient : public ot::tracking::ExecutorClient {
 public:
  explicit ClipClient(const RenderedClip& clip) : clip_(clip) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return clip_.projections[0]; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return clip_.geo; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override {
    ot::tracking::ExecutorArguments a;
    const auto i = std::size_t(std::min(frame, int(clip_.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
    a.projectionScale = clip_.projections[i][0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& r) override {
    models[frame] = math::toMat4(r.transforms[0]);
  }
  void onTrackedMetricAt(int, float) override {}
  std::map<int, glm::mat4> models;

 private:
  const RenderedClip& clip_;
  rg::SceneHolder holder_;
};

struct Errors {
  double maxRotDeg = 0.0;
  double maxDepthPct = 0.0;
};

Errors measure(const RenderedClip& clip, const std::map<int, glm::mat4>& models) {
  Errors e;
  for (int f = 1; f < kFrames; ++f) {
    const auto it = models.find(f);
    if (it == models.end()) return {1e9, 1e9};
    const glm::mat4& truth = clip.models[std::size_t(f)];
    e.maxRotDeg = std::max(e.maxRotDeg, test::rotationErrorDeg(it->second, truth));
    e.maxDepthPct = std::max(
        e.maxDepthPct, 100.0 * test::translationError(it->second, truth) / std::fabs(truth[3][2]));
  }
  return e;
}

void report(benchmark::State& state, const std::string& family, const Errors& e, double features) {
  state.counters["max_rot_deg"] = e.maxRotDeg;
  state.counters["max_depth_pct"] = e.maxDepthPct;
  state.counters["features"] = features;
  char what[160];
  std::snprintf(what, sizeof what, "max rotation %.3f deg (< %.1f), max translation %.3f %% (< %.1f)",
                e.maxRotDeg, kRigidRotDeg, e.maxDepthPct, kRigidDepthPct);
  bench::recordCheck(family, bench::argsOf(state, 1),
                    e.maxRotDeg < kRigidRotDeg && e.maxDepthPct < kRigidDepthPct, what);
}

// cullBackFaces: the tracker nodes hand the engine their "back-face
// culling" setting, on by default; the command-line job runs without it.
// state.range(0): 1 = on one core.
void runOursRigid(benchmark::State& state, const char* family, bool cullBackFaces) {
  const Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  std::unique_ptr<bench::OneCore> pin;
  if (state.range(0) == 1) pin = std::make_unique<bench::OneCore>();
  ot::precalc::Loader loader(s.path);
  const ot::tracking::Executor executor(
      loader, math::AABBox<int, false>{0, 0, s.clip.width, s.clip.height}, rg::FaceIdSet(), false,
      cullBackFaces, ot::tracking::SmoothingCoeffs(), nullptr);
  Errors errors;
  {
    ClipClient warm(s.clip);
    executor.doTracking(0, kFrames, warm, false, false);
  }
  for (auto _ : state) {
    ClipClient client(s.clip);
    executor.doTracking(0, kFrames, client, false, false);
    errors = measure(s.clip, client.models);
  }
  state.SetItemsProcessed(state.iterations() * (kFrames - 1));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["threads"] = pin ? 1 : cn::threading::defaultThreadPool().size() + 1;
  report(state, family, errors, double(loader.load(1, true).size()));
}

void BM_OursRigid(benchmark::State& state) { runOursRigid(state, "BM_OursRigid", true); }
void BM_OursRigidNoCulling(benchmark::State& state) {
  runOursRigid(state, "BM_OursRigidNoCulling", false);
}

using bench::cameraMatrix;
using bench::poseFromCv;
using bench::poseToCv;

// The baseline's run over analysed lists 0 .. N - 1: the features of
// frame 0 anchored on `geo0` (the frame's geometry, posed by its true
// `model0`) by unprojection through its id image, then per frame the
// anchored features whose ids the frame's list still holds, solvePnPRansac
// (USAC_DEFAULT, threshold max(2, sqrt(w h / 1e5)) pixels) from the previous
// frame's pose and solvePnPRefineLM on its inliers. Frames 1 .. N - 1 get a
// pose (the previous one where the solve fails); `anchored` gets frame 0's
// anchored count. With `births` (rigid geometry only), as ours does, each
// frame's features that are not anchored yet are anchored on `geo0` under
// the frame's solved pose, through one id renderer kept for the run and
// culling back faces; without, only frame 0's features are tracked and the
// id image keeps back faces.
std::map<int, glm::mat4> trackAnchored(
    const rg::Geo& geo0, const glm::mat4& model0, const glm::mat4& projection, int width,
    int height, const std::vector<std::vector<ot::precalc::FeatureInfo>>& lists,
    std::size_t* anchored = nullptr, bool births = false) {
  const cv::Matx33d k = cameraMatrix(projection);
  const float threshold = std::max(2.0f, std::sqrt(float(width) * float(height) / 100000.0f));
  std::map<int, glm::mat4> models;
  cn::render::IdsRenderer renderer(width, height);
  std::map<std::uint32_t, glm::vec3> anchors;
  auto anchor = [&](const glm::mat4& model, const std::vector<ot::precalc::FeatureInfo>& list) {
    renderer.render(geo0, model, projection, births);
    const cn::scene::Mvp mvp{model, glm::mat4(1.0f), glm::mat4(1.0f), projection};
    const cn::scene::IdsMaskGeometer geometer(geo0, mvp, renderer.ids);
    for (const auto& info : list) {
      if (anchors.count(info.id) > 0) continue;
      glm::vec3 p;
      if (geometer.unproject({info.x, info.y}, &p, nullptr) != cn::scene::Geometer::kNoFace) {
        anchors[info.id] = p;
      }
    }
  };
  anchor(model0, lists[0]);
  if (anchored != nullptr) *anchored = anchors.size();
  cv::Vec3d rvec;
  cv::Vec3d tvec;
  poseToCv(model0, rvec, tvec);
  for (std::size_t f = 1; f < lists.size(); ++f) {
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    bool unanchored = false;
    for (const auto& info : lists[f]) {
      const auto it = anchors.find(info.id);
      if (it == anchors.end()) {
        unanchored = true;
        continue;
      }
      object.emplace_back(it->second.x, it->second.y, it->second.z);
      image.emplace_back(info.x, float(2.0 * k(1, 2)) - info.y);
    }
    thinEvenly(object);
    thinEvenly(image);
    bench::ransacThenRefine(object, image, k, threshold, rvec, tvec);
    models[int(f)] = poseFromCv(rvec, tvec);
    if (births && unanchored) anchor(models[int(f)], lists[f]);
  }
  return models;
}

// readPerRun: the baseline reads its lists from the analysis file inside
// the timed run, as ours does; otherwise they are read once beforehand.
// births: see trackAnchored.
void runPeerRigid(benchmark::State& state, const char* family, bool readPerRun, bool births) {
  const Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  std::unique_ptr<bench::OneCore> pin;
  if (state.range(0) == 1) pin = std::make_unique<bench::OneCore>();
  ot::precalc::Loader loader(s.path);
  std::vector<std::vector<ot::precalc::FeatureInfo>> lists(kFrames);
  auto read = [&] {
    for (int f = 0; f < kFrames; ++f) lists[std::size_t(f)] = loader.load(f, true);
  };
  auto run = [&] {
    if (readPerRun) read();
    return trackAnchored(s.clip.geo, s.clip.models[0], s.clip.projections[0], s.clip.width,
                         s.clip.height, lists, nullptr, births);
  };
  read();
  Errors errors;
  run();
  for (auto _ : state) errors = measure(s.clip, run());
  state.SetItemsProcessed(state.iterations() * (kFrames - 1));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["threads"] = 1;
  report(state, family, errors, double(lists[1].size()));
}

// The same job as ours: lists read in the run, features born on the solved
// poses.
void BM_PeerRigid(benchmark::State& state) { runPeerRigid(state, "BM_PeerRigid", true, true); }
// A lighter job: frame 0's features only, lists read beforehand.
void BM_PeerRigidFrameZero(benchmark::State& state) {
  runPeerRigid(state, "BM_PeerRigidFrameZero", false, false);
}

// The rigid pair: three rounds, the two sides alternating, on all threads
// (/0) and on one core (/1); then the variants once each.
void registerRigid() {
  for (int round = 0; round < 3; ++round) {
    for (int oneCore : {0, 1}) {
      benchmark::RegisterBenchmark("BM_OursRigid", BM_OursRigid)
          ->Arg(oneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark("BM_PeerRigid", BM_PeerRigid)
          ->Arg(oneCore)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("BM_OursRigidNoCulling", BM_OursRigidNoCulling)
      ->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_PeerRigidFrameZero", BM_PeerRigidFrameZero)
      ->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The rigged and face solves through deforming clips at 1920 x 1080, ours
// against the same OpenCV-only baseline (trackAnchored) on the same
// analysed features.
// - Rigged: the Wuson of renderRiggedClip seen from the front at depth 3,
//   turning 0.6 degrees per frame while its upper half bends about the line
//   of sight by up to 8 degrees (bone 1), tracked through the rigged solve
//   (global transform and bone 1's rotation free, bone 0 and bone 1's
//   translation held) with RiggedClipClient. Accuracy: the worst global
//   rotation error (degrees), translation error (% of depth) and bone 1's
//   rotation error (degrees) over the frames.
// - Face: the generated head (tests' face model) 60 cm away, turning and
//   drifting while four expression arguments rise from 0 to 0.6, tracked
//   through the face solve with the model's tracking options
//   (FaceClipClient). Accuracy: the worst head rotation error (degrees),
//   translation error (% of depth) and largest vertex error of the
//   expression (cm) against the expression's largest motion.
// The baseline anchors frame 0's features on frame 0's posed (rigged) or
// deformed (face) mesh and solves one rigid pose per frame: it cannot model
// the bone or the expression, so features on the moving parts are outliers
// to it (or pull its pose); only its global pose is measured.
// Sanity bounds (a broken solve prints FAILED): the accuracy tests' bounds
// at 640 x 480 (rigged: 5.5 degrees, 3 % of depth, bone 5 degrees; face:
// 1.2 degrees, 0.4 cm of 60 = 0.67 %, expression error under half its
// motion), held at this size too; the baseline's global pose against the
// same rotation and depth bounds.
// Each clip has 12 frames (11 tracked, time per tracked frame). Features
// per analysed frame: rigged 1965 (the baseline anchors 1500 of frame 0's
// on the mesh), face 3590 (3488 anchored); ours keeps at most 1000 of them
// after thinning (kThinningMaxFeatures), as for the rigid clip's 6312; the
// baseline solves on the anchored features the frame still holds, thinned
// evenly to as many. (The figures below predate that thinning.)
// Measured (Release, load average 4-6 on 8 cores), the poses the same in
// every run:
// - Rigged: ours 0.344 deg global rotation, 0.039 % of depth, bone 0.291
//   deg (it turns up to 8 deg); the baseline 7.31 deg, 0.183 % (its one
//   pose splits the two halves). All threads, three runs: 5.42-5.78 ms per
//   frame (median 5.55) against 2.73-2.76 ms (ratio 1.97-2.10). One core
//   (taskset -c 6), four runs: 5.83-5.88 ms against 2.74-2.79 ms (ratio
//   2.10-2.15): the rigged solve gains nothing from the pool here.
// - Face: ours 0.118 deg, 0.059 % of depth, expression 0.086 cm off (it
//   moves up to 0.778 cm); the baseline 0.380 deg, 0.374 %. All threads,
//   three runs: 6.28-6.71 ms per frame (median 6.49) against 4.11-5.09 ms
//   (ratio 1.27-1.62). One core, four runs: 6.87-7.65 ms (median 7.05)
//   against 4.11-4.43 ms (ratio 1.67-1.73).
// - The rigid pair in the same runs: all threads 0.92-1.18, one core
//   9.7-12.4 ms against 6.0-6.6 ms per frame (ratio 1.57-1.93).
// Where the one-core frame goes (perf, 20 s of tracking after the clip's
// setup): rigged, the rigged objective of the Levenberg-Marquardt solve
// about 34 % (residuals 16 %, Jacobian 9 %, blending and skinning 6 %) and
// Eigen's dense products 8 %, the id render about 20 % (rasterising 16 %);
// face, the face objective's frame evaluation 21 % and Eigen's dense
// products 16 %, the id render about 11 %.

constexpr int kDeformingFrames = 12;
constexpr double kMaxBoneDeg = 8.0;

struct RiggedSetup {
  ot::tracking::test::RiggedClip rig;
  std::string path;
  bool ok = false;
};

const RiggedSetup& riggedSetup() {
  static RiggedSetup s = [] {
    RiggedSetup out;
    if (!ot::tracking::test::realDataInstalled()) return out;
    ot::tracking::test::ClipOptions o;
    o.width = 1920;
    o.height = 1080;
    o.frames = kDeformingFrames;
    o.totalRotationDeg = 60.0 * kDeformingFrames / 100.0;
    o.depth = 3.0f;
    o.startPitch = 0.25f;
    o.startYaw = 0.0f;
    out.rig = ot::tracking::test::renderRiggedClip(o, kMaxBoneDeg);
    out.path = "/tmp/corvanta_bench_executor_rigged.zip";
    ot::tracking::test::analyseClip(out.rig.clip, out.path);
    out.ok = true;
    return out;
  }();
  return s;
}

struct FaceSetup {
  const mn::model::MWModel* model = nullptr;
  const rg::Geo* neutral = nullptr;
  const mn::model::HModelOptions* options = nullptr;
  ot::tracking::test::FaceClip clip;
  std::string path;
  bool ok = false;
};

const FaceSetup& faceSetup() {
  static FaceSetup s = [] {
    FaceSetup out;
    if (!ot::tracking::test::realDataInstalled()) return out;
    const mn::FaceModel& face = mn::test::testFaceModel();
    out.model = &face.emotionsMods().model;
    out.neutral = &face.geo().geo;
    out.options = &face.emotionsMods().trackingOptions;
    out.clip =
        ot::tracking::test::renderFaceClip(*out.model, *out.neutral, kDeformingFrames, 1920, 1080);
    out.path = "/tmp/corvanta_bench_executor_face.zip";
    ot::tracking::test::analyseFaceClip(out.clip, out.path);
    out.ok = true;
    return out;
  }();
  return s;
}

// Worst errors over frames 1 .. N - 1; `part` is the bone's rotation error
// (degrees) or the expression's largest vertex error (cm), `motion` the
// largest true motion of that part (degrees or cm).
struct DeformingErrors {
  double maxRotDeg = 0.0;
  double maxDepthPct = 0.0;
  double part = 0.0;
  double motion = 0.0;
};

void addGlobal(DeformingErrors& e, const glm::mat4& pose, const glm::mat4& truth) {
  e.maxRotDeg = std::max(e.maxRotDeg, test::rotationErrorDeg(pose, truth));
  e.maxDepthPct =
      std::max(e.maxDepthPct, 100.0 * test::translationError(pose, truth) / std::fabs(truth[3][2]));
}

constexpr DeformingErrors kMissing{1e9, 1e9, 1e9, 0.0};

DeformingErrors globalErrors(const std::vector<glm::mat4>& truth,
                             const std::map<int, glm::mat4>& models) {
  DeformingErrors e;
  for (int f = 1; f < kDeformingFrames; ++f) {
    const auto it = models.find(f);
    if (it == models.end()) return kMissing;
    addGlobal(e, it->second, truth[std::size_t(f)]);
  }
  return e;
}

DeformingErrors riggedErrors(const ot::tracking::test::RiggedClip& rig,
                             const std::map<int, ot::tracking::ExecutorResult>& results) {
  DeformingErrors e;
  for (int f = 1; f < kDeformingFrames; ++f) {
    const auto it = results.find(f);
    if (it == results.end() || it->second.transforms.size() != 3) return kMissing;
    addGlobal(e, math::toMat4(it->second.transforms[0]), rig.clip.models[std::size_t(f)]);
    const glm::mat4& bone = rig.bone1Locals[std::size_t(f)];
    e.part = std::max(e.part, test::rotationErrorDeg(math::toMat4(it->second.transforms[2]), bone));
    e.motion = std::max(e.motion, test::rotationErrorDeg(glm::mat4(1.0f), bone));
  }
  return e;
}

DeformingErrors faceErrors(const FaceSetup& s,
                           const std::map<int, ot::tracking::ExecutorResult>& results) {
  DeformingErrors e;
  for (int f = 1; f < kDeformingFrames; ++f) {
    const auto it = results.find(f);
    if (it == results.end() || it->second.transforms.size() != 1 ||
        it->second.modelArgs.size() != s.model->argsCount()) {
      return kMissing;
    }
    addGlobal(e, math::toMat4(it->second.transforms[0]), s.clip.models[std::size_t(f)]);
    const auto& truth = s.clip.args[std::size_t(f)];
    e.part = std::max(e.part, ot::tracking::test::maxDeformationError(*s.model, *s.neutral,
                                                                      it->second.modelArgs, truth));
    e.motion = std::max(e.motion, ot::tracking::test::maxDeformationError(*s.model, *s.neutral,
                                                                          s.clip.args[0], truth));
  }
  return e;
}

// Bounds of the checks: global rotation (degrees), translation (% of
// depth), and for ours the part's error: bone degrees, or the expression's
// share of its motion.
constexpr double kRiggedRotDeg = 5.5;
constexpr double kRiggedDepthPct = 3.0;
constexpr double kRiggedBoneDeg = 5.0;
constexpr double kFaceRotDeg = 1.2;
constexpr double kFaceDepthPct = 100.0 * 0.4 / 60.0;
constexpr double kFaceShapeShare = 0.5;
// The rigid baseline on the rigged clip: one pose for both halves can sit
// anywhere between the lower half's (the global transform) and the upper
// half's (turned by the bone, up to kMaxBoneDeg), so its bound is the
// bone's whole turn and a half.
constexpr double kPeerRiggedRotDeg = 1.5 * kMaxBoneDeg;

void perFrame(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * (kDeformingFrames - 1));
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations() * (kDeformingFrames - 1)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reportDeforming(benchmark::State& state, const std::string& family, const DeformingErrors& e,
                     double rotBound, double depthPct, const char* part, double partBound,
                     double features, double anchored) {
  state.counters["max_rot_deg"] = e.maxRotDeg;
  state.counters["max_depth_pct"] = e.maxDepthPct;
  state.counters["features"] = features;
  if (anchored > 0.0) state.counters["anchored"] = anchored;
  bool passed = e.maxRotDeg < rotBound && e.maxDepthPct < depthPct;
  char what[256];
  int n = std::snprintf(what, sizeof what,
                        "max rotation %.3f deg (< %.1f), max translation %.3f %% (< %.2f)",
                        e.maxRotDeg, rotBound, e.maxDepthPct, depthPct);
  if (part != nullptr && n > 0 && std::size_t(n) < sizeof what) {
    state.counters[part] = e.part;
    state.counters["part_motion"] = e.motion;
    const bool isBone = std::string(part) == "max_bone_deg";
    const double bound = isBone ? partBound : partBound * e.motion;
    passed = passed && e.part < bound;
    std::snprintf(what + n, sizeof what - std::size_t(n),
                  isBone ? ", bone %.3f deg (< %.1f; it turned up to %.2f)"
                         : ", expression %.3f cm (< %.3f; it moved up to %.3f)",
                  e.part, bound, e.motion);
  }
  bench::recordCheck(family, "/real_time", passed, what);
}

void BM_OursRigged(benchmark::State& state) {
  const RiggedSetup& s = riggedSetup();
  if (!s.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  ot::precalc::Loader loader(s.path);
  const ot::tracking::Executor executor(
      loader, math::AABBox<int, false>{0, 0, s.rig.clip.width, s.rig.clip.height}, rg::FaceIdSet(),
      false, false, ot::tracking::SmoothingCoeffs(), nullptr);
  {
    ot::tracking::test::RiggedClipClient warm(s.rig);
    executor.doTracking(0, kDeformingFrames, warm, false, false);
  }
  DeformingErrors errors = kMissing;
  for (auto _ : state) {
    ot::tracking::test::RiggedClipClient client(s.rig);
    const bool completed = executor.doTracking(0, kDeformingFrames, client, false, false).completed;
    errors = completed ? riggedErrors(s.rig, client.results) : kMissing;
  }
  perFrame(state);
  reportDeforming(state, "BM_OursRigged", errors, kRiggedRotDeg, kRiggedDepthPct, "max_bone_deg",
                  kRiggedBoneDeg, double(loader.load(1, true).size()), 0.0);
}

void BM_PeerRigged(benchmark::State& state) {
  const RiggedSetup& s = riggedSetup();
  if (!s.ok) {
    state.SkipWithError("assimp-testmodels or opencv-doc is not installed");
    return;
  }
  ot::precalc::Loader loader(s.path);
  std::vector<std::vector<ot::precalc::FeatureInfo>> lists;
  for (int f = 0; f < kDeformingFrames; ++f) lists.push_back(loader.load(f, true));
  // Frame 0's posed geometry: bone 1 at its frame-0 truth.
  rg::SceneHolder posed(s.rig.holder);
  posed.setBoneTransformation(1, s.rig.bone1Locals[0]);
  const rg::Geo geo0 = posed.transformedGeo();
  std::size_t anchored = 0;
  auto run = [&] {
    return trackAnchored(geo0, s.rig.clip.models[0], s.rig.clip.projections[0], s.rig.clip.width,
                         s.rig.clip.height, lists, &anchored);
  };
  run();
  DeformingErrors errors = kMissing;
  for (auto _ : state) errors = globalErrors(s.rig.clip.models, run());
  perFrame(state);
  reportDeforming(state, "BM_PeerRigged", errors, kPeerRiggedRotDeg, kRiggedDepthPct, nullptr, 0.0,
                  double(lists[1].size()), double(anchored));
}

void BM_OursFace(benchmark::State& state) {
  const FaceSetup& s = faceSetup();
  if (!s.ok) {
    state.SkipWithError("opencv-doc is not installed");
    return;
  }
  ot::precalc::Loader loader(s.path);
  const ot::tracking::Executor executor(
      loader, math::AABBox<int, false>{0, 0, s.clip.width, s.clip.height}, rg::FaceIdSet(), false,
      false, ot::tracking::SmoothingCoeffs(), nullptr);
  auto head = std::make_shared<ot::tracking::test::HeadModel>(*s.model, *s.neutral, s.options);
  {
    ot::tracking::test::FaceClipClient warm(s.clip, head);
    executor.doTracking(0, kDeformingFrames, warm, false, false);
  }
  DeformingErrors errors = kMissing;
  for (auto _ : state) {
    ot::tracking::test::FaceClipClient client(s.clip, head);
    const bool completed = executor.doTracking(0, kDeformingFrames, client, false, false).completed;
    errors = completed ? faceErrors(s, client.results) : kMissing;
  }
  perFrame(state);
  reportDeforming(state, "BM_OursFace", errors, kFaceRotDeg, kFaceDepthPct, "max_shape_cm",
                  kFaceShapeShare, double(loader.load(1, true).size()), 0.0);
}

void BM_PeerFace(benchmark::State& state) {
  const FaceSetup& s = faceSetup();
  if (!s.ok) {
    state.SkipWithError("opencv-doc is not installed");
    return;
  }
  ot::precalc::Loader loader(s.path);
  std::vector<std::vector<ot::precalc::FeatureInfo>> lists;
  for (int f = 0; f < kDeformingFrames; ++f) lists.push_back(loader.load(f, true));
  // Frame 0's deformed geometry: the neutral head under frame 0's arguments.
  rg::Geo geo0 = *s.neutral;
  s.model->apply(s.clip.args[0], geo0);
  std::size_t anchored = 0;
  auto run = [&] {
    return trackAnchored(geo0, s.clip.models[0], s.clip.projection, s.clip.width, s.clip.height,
                         lists, &anchored);
  };
  run();
  DeformingErrors errors = kMissing;
  for (auto _ : state) errors = globalErrors(s.clip.models, run());
  perFrame(state);
  reportDeforming(state, "BM_PeerFace", errors, kFaceRotDeg, kFaceDepthPct, nullptr, 0.0,
                  double(lists[1].size()), double(anchored));
}

BENCHMARK(BM_OursRigged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerRigged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursFace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerFace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  registerRigid();
  std::printf("threads: ours on the worker pool (%u workers) and the calling thread; the "
              "baseline's solves on the calling thread alone (OpenCV's %d threads unused by "
              "solvePnPRansac); /1 = everything on one core\n",
              cn::threading::defaultThreadPool().size(), cv::getNumThreads());
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_OursRigid", "BM_PeerRigid"},
                                   {"BM_OursRigidNoCulling", "BM_PeerRigid"},
                                   {"BM_OursRigid", "BM_PeerRigidFrameZero"},
                                   {"BM_OursRigidNoCulling", "BM_PeerRigidFrameZero"},
                                   {"BM_OursRigged", "BM_PeerRigged"},
                                   {"BM_OursFace", "BM_PeerFace"}});
}
