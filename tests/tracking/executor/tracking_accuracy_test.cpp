// End-to-end accuracy: a real mesh textured with a real photograph,
// rendered along a known trajectory, analysed by our clip analysis and
// tracked from its first frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/math/geometry_math.h"
#include "core/render/ids_renderer.h"
#include "core/rigged/scene_holder.h"
#include "face/model/face_model.h"
#include "face/model/mw_model.h"
#include "face/solver/solve_face_pnp.h"
#include "tests/face/solver/face_solver_fixture.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/deforming_clips.h"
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

// The id renderer's AVX2 and AVX-512 code (the span fill)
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

// One executor for several runs (nothing of a run may stay behind in it):
// a long run, a short one, and the long one again give the poses and
// metrics of a fresh executor's run, bit for bit.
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
  test::RiggedClipClient client(rig);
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

  const int frames = 8;
  const test::FaceClip clip = test::renderFaceClip(model, neutral, frames);
  const std::string path = testing::TempDir() + "/executor_accuracy_face.zip";
  test::analyseFaceClip(clip, path);
  ot::precalc::Loader loader(path);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                          rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
  for (const bool withOptions : {false, true}) {
    SCOPED_TRACE(withOptions ? "tracking options" : "no options");
    auto head = std::make_shared<test::HeadModel>(
        model, neutral, withOptions ? &face.emotionsMods().trackingOptions : nullptr);
    test::FaceClipClient client(clip, head);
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
          test::maxDeformationError(model, neutral, r.modelArgs, clip.args[std::size_t(frame)]);
      const double shapeMotion =
          test::maxDeformationError(model, neutral, clip.args[0], clip.args[std::size_t(frame)]);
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

// A client whose camera is unusable (not finite) at one frame: the solve
// of that frame fails, and the frame must come back lost, not as a key.
template <typename Client>
class BrokenViewClient : public Client {
 public:
  template <typename... Args>
  explicit BrokenViewClient(int broken, Args&&... args)
      : Client(std::forward<Args>(args)...), broken_(broken) {}
  glm::mat4 viewMatAt(int frame) override {
    return frame == broken_ ? glm::mat4(std::numeric_limits<float>::quiet_NaN())
                            : Client::viewMatAt(frame);
  }
  void onLostAt(int frame, const ExecutorResult& r) override { lost[frame] = r; }
  std::map<int, ExecutorResult> lost;

 private:
  int broken_;
};

template <typename Client>
void expectOnlyFrameTwoLost(const TrackingResult& r, const BrokenViewClient<Client>& client,
                            int frames) {
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.lostFrames, std::vector<int>{2});
  ASSERT_EQ(client.lost.count(2), 1u);
  EXPECT_EQ(client.lost.at(2).status, FrameStatus::Lost);
  EXPECT_EQ(client.results.count(2), 0u) << "a failed solve keyed as tracked";
  EXPECT_EQ(client.metrics.count(2), 0u);
  for (int frame = 1; frame < frames; ++frame) {
    if (frame != 2) EXPECT_EQ(client.results.count(frame), 1u) << frame;
  }
}

TEST(TrackingAccuracyTest, FailedRiggedAndFaceSolvesAreReportedLost) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const int frames = 5;
  {
    SCOPED_TRACE("rigged");
    test::ClipOptions options;
    options.frames = frames;
    options.width = 320;
    options.height = 240;
    options.totalRotationDeg = 2.0;
    options.depth = 4.5f;
    options.startPitch = 0.25f;
    options.startYaw = 0.0f;
    const test::RiggedClip rig = test::renderRiggedClip(options, 4.0);
    const std::string path = testing::TempDir() + "/executor_lost_rigged.zip";
    test::analyseClip(rig.clip, path);
    ot::precalc::Loader loader(path);
    const Executor executor(loader,
                            math::AABBox<int, false>{0, 0, rig.clip.width, rig.clip.height},
                            rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
    BrokenViewClient<test::RiggedClipClient> client(2, rig);
    expectOnlyFrameTwoLost(executor.doTracking(0, frames, client, false, false), client, frames);
  }
  {
    // The face solver refuses a camera that is not finite outright; its fit
    // fails (no finite solution) when the frame's residual scale overflows.
    SCOPED_TRACE("face");
    struct BrokenScaleHead : test::HeadModel {
      using test::HeadModel::HeadModel;
      double residualsWeightScaleAt(double frame) const override {
        return frame == 2.0 ? 1e300
                            : test::HeadModel::residualsWeightScaleAt(frame);
      }
    };
    const mn::FaceModel& face = mn::test::testFaceModel();
    const mn::model::MWModel& model = face.emotionsMods().model;
    const rg::Geo& neutral = face.geo().geo;
    const test::FaceClip clip = test::renderFaceClip(model, neutral, frames);
    const std::string path = testing::TempDir() + "/executor_lost_face.zip";
    test::analyseFaceClip(clip, path);
    ot::precalc::Loader loader(path);
    const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                            rg::FaceIdSet(), false, false, SmoothingCoeffs(), nullptr);
    auto head = std::make_shared<BrokenScaleHead>(model, neutral, nullptr);
    BrokenViewClient<test::FaceClipClient> client(-1, clip, head);
    expectOnlyFrameTwoLost(executor.doTracking(0, frames, client, false, false), client, frames);
  }
}

}  // namespace
}  // namespace ot::tracking
