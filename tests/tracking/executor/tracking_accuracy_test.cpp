// End-to-end accuracy: a real mesh textured with a real photograph,
// rendered along a known trajectory, analysed by our clip analysis and
// tracked from its first frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/rigged/scene_holder.h"
#include "face/model/face_model.h"
#include "face/model/mw_model.h"
#include "face/solver/solve_face_pnp.h"
#include "tests/face/solver/face_solver_fixture.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tests/tracking/executor/support/tracked_run.h"
#include "tracking/executor/executor.h"

namespace ot::tracking {
namespace {

// Renders, analyses and tracks the clip from its first frame (rigid),
// printing and returning each frame's errors.
test::ErrorSummary trackClip(const test::ClipOptions& options, bool estimateFocal, bool edges,
                             const char* name) {
  const test::RenderedClip clip = test::renderClip(options);
  const std::string path = testing::TempDir() + "/executor_accuracy_" + name + ".zip";
  test::analyseClip(clip, path);
  const test::TrackedRun run = test::trackRigid(clip, path, estimateFocal, edges);
  EXPECT_TRUE(run.completed);
  const test::ErrorSummary errors = test::summarise(clip, run);
  EXPECT_EQ(errors.missing, 0);
  for (std::size_t i = 0; i < errors.rotationDeg.size(); ++i) {
    std::printf("%s frame %zu: rotation %.3f deg, translation %.3f %% of depth, focal %.3f %%\n",
                name, i + 1, errors.rotationDeg[i], 100.0 * errors.depthShare[i],
                100.0 * errors.focalShare[i]);
  }
  return errors;
}

// The duck at the fastest stretch of the 100-frame turn (frames 40 to 51 of
// it, 0.9 degrees per frame), tracked from the true pose of frame 40: the
// goal's bound of 0.5 degrees and 1 % of depth on every frame. Measured:
// at most 0.15 degrees and 0.09 % of depth. Over the whole 100 frames from
// frame 0 the error reaches 0.8 degrees: the analysed flow falls short of
// the turning surface's motion by a few hundredths of a pixel per frame, and
// features born on a pose that this has moved carry its error on (features
// anchored on the true pose instead stay within 0.44 degrees under our
// solves on the same analysed flow). bench/tracking_accuracy_bench.cpp
// measures that run, with and without edge refinement, and that floor.
test::ClipOptions fastestWindow() {
  test::ClipOptions options;
  options.width = 640;
  options.height = 480;
  options.frames = 12;
  options.trajectoryFrames = 100;
  options.trajectoryStart = 40;
  options.totalRotationDeg = 60.0;
  return options;
}

TEST(TrackingAccuracyTest, RigidOnTheFastestStretchOfARenderedTurn) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const test::ErrorSummary e = trackClip(fastestWindow(), false, false, "rigid");
  EXPECT_LT(e.rotationMax, 0.5);
  EXPECT_LT(e.depthMax, 0.01);
}

// The id renderer's AVX2 and AVX-512 code (span fill and visibility scan)
// against its SSE2 code on a whole run: the births, the on-object and
// visibility filters read the id image every frame, so any pixel drawn
// differently would show in the poses or metrics. The runs must agree bit
// for bit.
TEST(TrackingAccuracyTest, RendererSimdLevelsTrackIdentically) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  using cn::render::detail::SimdLevel;
  struct Restore {
    ~Restore() { cn::render::detail::setSimdLimit(SimdLevel::Avx512); }
  } restore;
  cn::render::detail::setSimdLimit(SimdLevel::Avx512);
  const SimdLevel top = cn::render::detail::simdLevel();
  if (top == SimdLevel::Sse2) GTEST_SKIP() << "the processor has no AVX2";
  test::ClipOptions options = fastestWindow();
  options.frames = 6;
  const test::RenderedClip clip = test::renderClip(options);
  const std::string path = testing::TempDir() + "/executor_simd_levels.zip";
  test::analyseClip(clip, path);
  cn::render::detail::setSimdLimit(SimdLevel::Sse2);
  const test::TrackedRun narrow = test::trackRigid(clip, path, false, false);
  ASSERT_TRUE(narrow.completed);
  ASSERT_EQ(narrow.models.size(), 5u);
  for (const SimdLevel level : {SimdLevel::Avx2, SimdLevel::Avx512}) {
    if (static_cast<int>(level) > static_cast<int>(top)) continue;
    SCOPED_TRACE(level == SimdLevel::Avx2 ? "AVX2" : "AVX-512");
    cn::render::detail::setSimdLimit(level);
    const test::TrackedRun wide = test::trackRigid(clip, path, false, false);
    ASSERT_TRUE(wide.completed);
    ASSERT_EQ(wide.models.size(), narrow.models.size());
    for (const auto& [frame, model] : narrow.models) {
      SCOPED_TRACE(frame);
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_EQ(wide.models.at(frame)[c][r], model[c][r]);
      EXPECT_EQ(wide.metrics.at(frame), narrow.metrics.at(frame));
    }
  }
}

// One executor for several runs (each starts with the id renderer the one
// before left): a long run, a short one, and the long one again give the
// poses and metrics of a fresh executor's run, bit for bit.
TEST(TrackingAccuracyTest, AnExecutorRunsAgainAsNew) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  test::ClipOptions options = fastestWindow();
  options.frames = 6;
  const test::RenderedClip clip = test::renderClip(options);
  const std::string path = testing::TempDir() + "/executor_runs_again.zip";
  test::analyseClip(clip, path);
  const test::TrackedRun fresh = test::trackRigid(clip, path, false, false);
  ASSERT_TRUE(fresh.completed);
  ASSERT_EQ(fresh.models.size(), 5u);

  ot::precalc::Loader loader(path);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                          rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
  const test::TrackedRun first = test::trackRigid(executor, clip);
  const test::TrackedRun shorter = test::trackRigid(executor, clip, 3);
  const test::TrackedRun again = test::trackRigid(executor, clip);
  ASSERT_TRUE(shorter.completed);
  ASSERT_EQ(shorter.models.size(), 2u);
  for (const test::TrackedRun* run : {&first, &again}) {
    ASSERT_TRUE(run->completed);
    ASSERT_EQ(run->models.size(), fresh.models.size());
    for (const auto& [frame, model] : fresh.models) {
      SCOPED_TRACE(frame);
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_EQ(run->models.at(frame)[c][r], model[c][r]);
      EXPECT_EQ(run->metrics.at(frame), fresh.metrics.at(frame));
    }
  }
}

// The focal length grows 0.5 % per frame; the client keeps reporting the
// keyframe's projection (it stores no result), so the executor must measure,
// filter and give birth to features with the focal length it solved, not the
// client's stale one. With the stale lens the median reprojection error read
// 3 to 13 pixels from frame 3 on and the new features pinned wrong surface
// points. The duck fills most of a wide lens (focal 0.4 width, radius 1 at
// depth 1.5): enough perspective to tell focal length from depth. (At
// focal 0.6 width and depth 2.2 the solved focal length and depth slide
// together along their common valley with the flow's drift, 2.1 % and
// 1.8 % by frame 9.) Measured here: focal within 0.95 %, depth within
// 0.8 %, rotation within 0.11 degrees.
TEST(TrackingAccuracyTest, FocalLengthGrowingIsMeasuredWithTheSolvedLens) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  test::ClipOptions options = fastestWindow();
  options.frames = 10;
  options.focal = 0.4f * float(options.width);
  options.depth = 1.5f;
  options.focalGrowth = 0.005;
  const test::ErrorSummary e = trackClip(options, true, false, "focal");
  EXPECT_LT(e.focalMax, 0.02);
  EXPECT_LT(e.rotationMax, 0.5);
  EXPECT_LT(e.depthMax, 0.01);
}

// The rigged clip's client: the pose each frame was tracked with bends the
// geometry that new features are born on; bone 0 (which would only repeat
// the global transform) is held.
class RiggedClipClient : public ExecutorClient {
 public:
  explicit RiggedClipClient(const test::RiggedClip& rig) : rig_(rig), posed_(rig.holder) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int frame) override {
    return rig_.clip.projections[std::size_t(frame)];
  }
  std::vector<bool> fixedDoF() override {
    std::vector<bool> fixed(18, false);
    for (std::size_t i = 6; i < 12; ++i) fixed[i] = true;
    for (std::size_t i = 15; i < 18; ++i) fixed[i] = true;
    return fixed;
  }
  const rg::Geo& transformedGeoAt(int frame) override {
    const auto found = results.find(frame);
    const glm::mat4 bone1 = found != results.end() && found->second.transforms.size() == 3
                                ? math::toMat4(found->second.transforms[2])
                                : rig_.bone1Locals[std::size_t(
                                      std::clamp<int>(frame, 0, int(rig_.bone1Locals.size()) - 1))];
    posed_.setBoneTransformation(1, bone1);
    return posed_.transformedGeo();
  }
  const rg::SceneHolder& sceneHolder() override { return rig_.holder; }
  ExecutorArguments initialArgsAt(int frame) override {
    ExecutorArguments a;
    const std::size_t i = std::size_t(std::clamp<int>(frame, 0, int(rig_.clip.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(rig_.clip.models[i]));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(glm::mat4(1.0f)));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(rig_.bone1Locals[i]));
    a.projectionScale = rig_.clip.projections[i][0][0];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ExecutorResult& r) override { results[frame] = r; }
  void onTrackedMetricAt(int frame, float m) override { metrics[frame] = m; }

  std::map<int, ExecutorResult> results;
  std::map<int, float> metrics;

 private:
  const test::RiggedClip& rig_;
  rg::SceneHolder posed_;
};

// A rigged mesh whose upper half bends by up to 8 degrees while the whole
// turns and drifts, tracked from its first frame through the rigged solve
// (bone 1 free to turn, its translation held as a joint's is).
// Measured: the upper half's pose in the camera (global times bone) follows
// the truth as closely as the rigid clip's pose does (0.05 deg at frame 1,
// 2.1 deg by frame 7); the split between global and bone is less certain:
// the lower half, which alone pins the global transform, carries few
// features, so global and bone drift in opposite senses (4.7 and 4.3 deg by
// frame 7, the same with a bone that never moves) with reprojection errors
// under one pixel. The limits hold those figures.
TEST(TrackingAccuracyTest, RiggedOnARenderedClip) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  test::ClipOptions options;
  options.frames = 8;
  options.width = 640;
  options.height = 480;
  options.totalRotationDeg = 60.0 * 8.0 / 100.0;
  // The Wuson seen from the front, as the limits below were measured.
  options.depth = 4.5f;
  options.startPitch = 0.25f;
  options.startYaw = 0.0f;
  const double maxBoneDeg = 8.0;
  const test::RiggedClip rig = test::renderRiggedClip(options, maxBoneDeg);
  const std::string path = testing::TempDir() + "/executor_accuracy_rigged.zip";
  test::analyseClip(rig.clip, path);
  ot::precalc::Loader loader(path);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, rig.clip.width, rig.clip.height},
                          rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
  RiggedClipClient client(rig);
  ASSERT_TRUE(executor.doTracking(0, options.frames, client, false, false).completed);
  for (int frame = 1; frame < options.frames; ++frame) {
    SCOPED_TRACE(frame);
    const ExecutorResult& r = client.results[frame];
    ASSERT_EQ(r.transforms.size(), 3u);
    const glm::mat4 model = math::toMat4(r.transforms[0]);
    const glm::mat4& truth = rig.clip.models[std::size_t(frame)];
    const double rotErr = ::test::rotationErrorDeg(model, truth);
    const double depthErr = ::test::translationError(model, truth) / std::fabs(truth[3][2]);
    const glm::mat4& boneTruth = rig.bone1Locals[std::size_t(frame)];
    const double boneErr = ::test::rotationErrorDeg(math::toMat4(r.transforms[2]), boneTruth);
    const double boneMotion = ::test::rotationErrorDeg(glm::mat4(1.0f), boneTruth);
    // The upper half's pose in the camera: global times bone 1.
    const double upperErr =
        ::test::rotationErrorDeg(model * math::toMat4(r.transforms[2]), truth * boneTruth);
    std::printf(
        "rigged frame %d: global rotation %.3f deg, translation %.3f %% of depth, "
        "bone %.3f deg off (truth turned %.2f deg), upper half %.3f deg, metric %.2f px\n",
        frame, rotErr, 100.0 * depthErr, boneErr, boneMotion, upperErr, client.metrics[frame]);
    EXPECT_LT(upperErr, 2.5);
    EXPECT_LT(rotErr, frame <= 2 ? 1.0 : 5.5);
    EXPECT_LT(boneErr, frame <= 2 ? 1.0 : 5.0);
    EXPECT_LT(depthErr, 0.03);
  }
}

class HeadModel : public mn::solver::SolverFaceModelI {
 public:
  HeadModel(const mn::model::MWModel& model, const rg::Geo& geo,
            const mn::model::HModelOptions* options)
      : model_(model), geo_(geo), options_(options) {}
  const mn::model::HModelOptions* trackingOptions() const override { return options_; }
  const mn::model::MWModel& mods() const override { return model_; }
  const rg::Geo& modelGeometry() const override { return geo_; }
  double residualsWeightScaleAt(double) const override { return 0.0025; }
  bool blinkingEnabled() const override { return true; }

 private:
  const mn::model::MWModel& model_;
  const rg::Geo& geo_;
  const mn::model::HModelOptions* options_;
};

struct FaceClip {
  std::vector<glm::mat4> models;
  std::vector<std::vector<double>> args;
  std::vector<cv::Mat_<unsigned char>> frames;
  glm::mat4 projection;
  int width = 640;
  int height = 480;
};

// The face client: each frame's geometry is the neutral head deformed by
// the arguments that frame was tracked with (the truth for the keyframe).
class FaceClipClient : public ExecutorClient {
 public:
  FaceClipClient(const FaceClip& clip, std::shared_ptr<HeadModel> face)
      : clip_(clip), face_(std::move(face)) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  glm::mat4 projectionMatAt(int) override { return clip_.projection; }
  std::vector<bool> fixedDoF() override { return std::vector<bool>(6, false); }
  const rg::Geo& transformedGeoAt(int frame) override {
    const auto found = results.find(frame);
    const std::vector<double>& args =
        found != results.end() && !found->second.modelArgs.empty()
            ? found->second.modelArgs
            : clip_.args[std::size_t(std::clamp<int>(frame, 0, int(clip_.args.size()) - 1))];
    rg::Geo& geo = geos_[frame];
    geo = face_->modelGeometry();
    face_->mods().apply(args, geo);
    return geo;
  }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ExecutorArguments initialArgsAt(int frame) override {
    ExecutorArguments a;
    const std::size_t i = std::size_t(std::clamp<int>(frame, 0, int(clip_.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
    a.projectionScale = clip_.projection[0][0];
    a.modelArgs = clip_.args[i];
    return a;
  }
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return face_; }
  std::vector<Helper> loadHelpers(int, int) override { return {}; }
  bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
  bool shouldContinueTracking(int) override { return true; }
  void onTrackedResultAt(int frame, const ExecutorResult& r) override { results[frame] = r; }
  void onTrackedMetricAt(int frame, float m) override { metrics[frame] = m; }

  std::map<int, ExecutorResult> results;
  std::map<int, float> metrics;

 private:
  const FaceClip& clip_;
  std::shared_ptr<HeadModel> face_;
  std::map<int, rg::Geo> geos_;
  rg::SceneHolder holder_;
};

// Largest distance, centimetres, between the head deformed by two argument
// sets.
double maxDeformationError(const mn::model::MWModel& model, const rg::Geo& neutral,
                           const std::vector<double>& a, const std::vector<double>& b) {
  rg::Geo ga = neutral;
  rg::Geo gb = neutral;
  model.apply(a, ga);
  model.apply(b, gb);
  double largest = 0.0;
  for (std::size_t i = 0; i < ga.pointsCount(); ++i) {
    largest = std::max(largest, double(glm::length(ga.point(i) - gb.point(i))));
  }
  return largest;
}

// A generated head 60 cm from the camera turning slowly while four
// expression arguments rise from 0 to 0.6, rendered, analysed and tracked
// from its first frame through the face solve.
// Run with identity options and with the model's tracking options.
// Measured: pose within 0.9 degrees and 0.21 cm by frame 7; the expression
// is found to about two thirds (largest vertex error 0.22 to 0.25 cm of a
// 0.78 cm motion), the error growing with the motion.
TEST(TrackingAccuracyTest, FaceWithAnimatedExpressionOnARenderedClip) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc missing";
  const mn::FaceModel& face = mn::test::testFaceModel();
  const mn::model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& neutral = face.geo().geo;

  float radius = 0.0f;
  for (std::size_t i = 0; i < neutral.pointsCount(); ++i) {
    radius = std::max(radius, glm::length(neutral.point(i)));
  }
  FaceClip clip;
  const int frames = 8;
  clip.projection = ::test::pixelProjection(0.9f * float(clip.width), 0.5f * float(clip.width - 1),
                                            0.5f * float(clip.height - 1), 1.0f, 1000.0f);
  for (int frame = 0; frame < frames; ++frame) {
    const float s = float(frame) / float(frames - 1);
    const glm::vec3 rotation(0.05f + 0.04f * s, -0.1f + 0.08f * s, 0.0f);
    const glm::vec3 translation(1.0f * s, 0.5f * s, -60.0f);
    clip.models.push_back(math::toMat4(rotation, translation));
    std::vector<double> args(model.argsCount(), 0.0);
    for (std::size_t k = 0; k < 4 && k < args.size(); ++k) args[k] = 0.6 * double(s);
    clip.args.push_back(args);
    rg::Geo posed = neutral;
    model.apply(args, posed);
    clip.frames.push_back(test::renderDeformedFrame(neutral, posed, clip.models.back(),
                                                    clip.projection, clip.width, clip.height,
                                                    1.0f / radius));
  }
  test::RenderedClip forAnalysis;
  forAnalysis.frames = clip.frames;
  forAnalysis.width = clip.width;
  forAnalysis.height = clip.height;
  const std::string path = testing::TempDir() + "/executor_accuracy_face.zip";
  test::analyseClip(forAnalysis, path);
  ot::precalc::Loader loader(path);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                          rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
  for (const bool withOptions : {false, true}) {
    SCOPED_TRACE(withOptions ? "tracking options" : "no options");
    auto head = std::make_shared<HeadModel>(
        model, neutral, withOptions ? &face.emotionsMods().trackingOptions : nullptr);
    FaceClipClient client(clip, head);
    ASSERT_TRUE(executor.doTracking(0, frames, client, false, false).completed);
    for (int frame = 1; frame < frames; ++frame) {
      SCOPED_TRACE(frame);
      const ExecutorResult& r = client.results[frame];
      ASSERT_EQ(r.transforms.size(), 1u);
      ASSERT_EQ(r.modelArgs.size(), model.argsCount());
      const glm::mat4 pose = math::toMat4(r.transforms[0]);
      const glm::mat4& truth = clip.models[std::size_t(frame)];
      const double rotErr = ::test::rotationErrorDeg(pose, truth);
      const double transErr = ::test::translationError(pose, truth);
      const double shapeErr =
          maxDeformationError(model, neutral, r.modelArgs, clip.args[std::size_t(frame)]);
      const double shapeMotion =
          maxDeformationError(model, neutral, clip.args[0], clip.args[std::size_t(frame)]);
      std::printf(
          "face (%s) frame %d: rotation %.3f deg, translation %.3f cm, shape %.3f cm off "
          "(expression moved %.3f cm), metric %.2f px\n",
          withOptions ? "options" : "identity", frame, rotErr, transErr, shapeErr, shapeMotion,
          client.metrics[frame]);
      EXPECT_LT(rotErr, 1.2);
      EXPECT_LT(transErr, 0.4);
      // Better than holding the keyframe's expression, and from frame 3 on the
      // larger part of the expression found.
      EXPECT_LT(shapeErr, (frame >= 3 ? 0.4 : 0.7) * shapeMotion);
    }
  }
}

}  // namespace
}  // namespace ot::tracking
