// End-to-end accuracy: a real mesh textured with a real photograph,
// rendered along a known trajectory, analysed by our clip analysis and
// tracked from its first frame.
#include <cmath>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "tests/support/scenes.h"
#include "tests/tracking/executor/support/rendered_clip.h"
#include "tracking/executor/executor.h"

namespace ot::tracking {
namespace {

class ClipClient : public ExecutorClient {
 public:
  explicit ClipClient(const test::RenderedClip& clip) : clip_(clip) {}
  glm::mat4 viewMatAt(int) override { return glm::mat4(1.0f); }
  // The keyframe's projection: a changing focal length is the solve's to find.
  glm::mat4 projectionMatAt(int) override { return clip_.projections[0]; }
  std::vector<bool> fixedDoF() override { return {}; }
  const rg::Geo& transformedGeoAt(int) override { return clip_.geo; }
  const rg::SceneHolder& sceneHolder() override { return holder_; }
  ExecutorArguments initialArgsAt(int frame) override {
    ExecutorArguments a;
    const std::size_t i = std::size_t(std::min<int>(frame, int(clip_.models.size()) - 1));
    a.transforms.push_back(math::toEulerAnglesAndTranslation(clip_.models[i]));
    a.projectionScale = clip_.projections[i][0][0];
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
  const test::RenderedClip& clip_;
  rg::SceneHolder holder_;
};

// The limits are what the pipeline reaches on these clips, not the goal of
// 0.5 degrees: the analysed flow itself drifts from the rendered truth by
// about 0.25 pixels per frame on a rotating object (measured with OpenCV's
// pyramidal Lucas-Kanade as well), and the pose follows its features.
void trackAndCheck(const test::ClipOptions& options, bool estimateFocal, const char* name,
                   double maxRotationDeg, double maxDepthShare) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  const test::RenderedClip clip = test::renderClip(options);
  const std::string path = testing::TempDir() + "/executor_accuracy_" + name + ".zip";
  test::analyseClip(clip, path);
  ot::precalc::Loader loader(path);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                          rg::FaceIdSet(), estimateFocal, false, SmoothingCoeffs(), nullptr);
  ClipClient client(clip);
  ASSERT_TRUE(executor.doTracking(0, options.frames, client, false, false).completed);
  for (int frame = 1; frame < options.frames; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(client.results[frame].transforms.size(), 1u);
    const glm::mat4 model = math::toMat4(client.results[frame].transforms[0]);
    const glm::mat4& truth = clip.models[std::size_t(frame)];
    const double rotErr = ::test::rotationErrorDeg(model, truth);
    const double depthErr = ::test::translationError(model, truth) / std::fabs(truth[3][2]);
    std::printf("%s frame %d: rotation %.3f deg, translation %.3f %% of depth, metric %.2f px\n",
                name, frame, rotErr, 100.0 * depthErr, client.metrics[frame]);
    EXPECT_LT(rotErr, maxRotationDeg);
    EXPECT_LT(depthErr, maxDepthShare);
    if (estimateFocal) {
      const float truthFocal = clip.projections[std::size_t(frame)][0][0];
      EXPECT_NEAR(client.results[frame].projectionScale, truthFocal, 0.02f * truthFocal);
    }
  }
}

TEST(TrackingAccuracyTest, RigidOnARenderedClip) {
  test::ClipOptions options;
  options.frames = 8;
  options.width = 640;
  options.height = 480;
  options.totalRotationDeg = 60.0 * 8.0 / 100.0 * 2.0;  // twice the goal's rate
  trackAndCheck(options, false, "rigid", 2.0, 0.012);
}

// The focal length grows 0.5 % per frame; the client keeps reporting the
// keyframe's projection (it stores no result), so the executor must measure,
// filter and give birth to features with the focal length it solved, not the
// client's stale one. With the stale lens the median reprojection error read
// 3 to 13 pixels from frame 3 on and the new features pinned wrong surface
// points. On this clip (radius 1 at depth 4.5, little perspective) focal
// length and depth are nearly interchangeable: the solved pair still slides
// along that valley with the analysed flow's drift (about 24 % by frame 7,
// with reprojection errors near one pixel), so only the first frames are held
// to the truth here.
TEST(TrackingAccuracyTest, FocalLengthGrowingIsMeasuredWithTheSolvedLens) {
  if (!test::realDataInstalled()) GTEST_SKIP() << "assimp-testmodels or opencv-doc missing";
  test::ClipOptions options;
  options.frames = 8;
  options.width = 640;
  options.height = 480;
  options.totalRotationDeg = 60.0 * 8.0 / 100.0;
  options.focalGrowth = 0.005;
  const test::RenderedClip clip = test::renderClip(options);
  const std::string path = testing::TempDir() + "/executor_accuracy_focal.zip";
  test::analyseClip(clip, path);
  ot::precalc::Loader loader(path);
  const Executor executor(loader, math::AABBox<int, false>{0, 0, clip.width, clip.height},
                          rg::FaceIdSet(), true, false, SmoothingCoeffs(), nullptr);
  ClipClient client(clip);
  ASSERT_TRUE(executor.doTracking(0, options.frames, client, false, false).completed);
  for (int frame = 1; frame < options.frames; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(client.results[frame].transforms.size(), 1u);
    const glm::mat4 model = math::toMat4(client.results[frame].transforms[0]);
    const glm::mat4& truth = clip.models[std::size_t(frame)];
    const double depthErr = ::test::translationError(model, truth) / std::fabs(truth[3][2]);
    const float truthFocal = clip.projections[std::size_t(frame)][0][0];
    const float focal = client.results[frame].projectionScale;
    std::printf("focal frame %d: focal %.1f (truth %.1f), translation %.3f %% of depth, "
                "metric %.2f px\n",
                frame, focal, truthFocal, 100.0 * depthErr, client.metrics[frame]);
    EXPECT_LT(client.metrics[frame], 1.5f);
    EXPECT_LT(::test::rotationErrorDeg(model, truth), 2.5);
    if (frame <= 2) {
      EXPECT_LT(depthErr, 0.05);
      EXPECT_NEAR(focal, truthFocal, 0.05f * truthFocal);
    }
  }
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
                                : rig_.bone1Locals[std::size_t(frame)];
    posed_.setBoneTransformation(1, bone1);
    return posed_.transformedGeo();
  }
  const rg::SceneHolder& sceneHolder() override { return rig_.holder; }
  ExecutorArguments initialArgsAt(int frame) override {
    ExecutorArguments a;
    const std::size_t i = std::size_t(frame);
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
    const double upperErr = ::test::rotationErrorDeg(model * math::toMat4(r.transforms[2]),
                                                     truth * boneTruth);
    std::printf("rigged frame %d: global rotation %.3f deg, translation %.3f %% of depth, "
                "bone %.3f deg off (truth turned %.2f deg), upper half %.3f deg, metric %.2f px\n",
                frame, rotErr, 100.0 * depthErr, boneErr, boneMotion, upperErr,
                client.metrics[frame]);
    EXPECT_LT(upperErr, 2.5);
    EXPECT_LT(rotErr, frame <= 2 ? 1.0 : 5.5);
    EXPECT_LT(boneErr, frame <= 2 ? 1.0 : 5.0);
    EXPECT_LT(depthErr, 0.03);
  }
}

}  // namespace
}  // namespace ot::tracking
