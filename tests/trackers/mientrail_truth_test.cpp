// A user's session with the face tracker on a clip with known truth: the
// generator's head, textured with a photograph, turning and drifting while
// four expression arguments rise, rendered at 640 x 480 and analysed. The
// face comes from a "Mienmold" node, the first frame is keyed at its pose,
// "track_to_end" tracks the rest. The keyed poses and expressions are
// judged against the truth and against the tracking engine run alone on
// the same analysis file with the node's camera, settings and keyframe.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include "core/geo/face_id_set.h"
#include "core/math/geometry_math.h"
#include "face/model/face_model.h"
#include "host/framework/undo.h"
#include "ndk/Format.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "tests/facetool/support/mienmold_scene.h"
#include "tests/support/scenes.h"
#include "tests/trackers/support/mientrail_scene.h"
#include "tests/tracking/executor/support/deforming_clips.h"
#include "trackers/mientrail_node.h"
#include "trackers/mientrail_node_adapters.h"
#include "tracking/executor/executor.h"
#include "tracking/precalc/analysis_file.h"

namespace {

namespace fs = std::filesystem;
using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using trackers::MientrailNode;
namespace test = ot::tracking::test;

constexpr int kFrames = 20;

class MientrailTruth : public ::testing::Test {
 protected:
  MientrailTruth() {
    facetest::useMienmoldFaceData();
    host.loadPlugin(CORVANTA_PLUGIN);
  }
  void SetUp() override {
    if (!test::realDataInstalled()) GTEST_SKIP() << "opencv-doc is not installed";
    dir = fs::temp_directory_path() / ("corvanta_mientrail_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TestHost host;
  fs::path dir;
};

TEST_F(MientrailTruth, TracksPoseAndExpressionAsTheEngineDoes) {
  const mn::FaceModel model =
      mn::FaceModel::instance(mn::LATEST_FACE_VERSION, mn::defaultModifiersPath());
  const mn::model::MWModel& expression = model.emotionsMods().model;
  const rg::Geo& neutral = model.geo().geo;
  const test::FaceClip clip = test::renderFaceClip(expression, neutral, kFrames, 640, 480);
  const std::string file = (dir / "face.zip").string();
  test::analyseFaceClip(clip, file);

  // The scene as a user connects it, with a fixed rigidity.
  const trackers::test::FaceClipScene scene = trackers::test::makeFaceClipScene(host, clip, file);
  MientrailNode& op = trackers::test::mientrailOp(scene.node);
  const NodeRef node = scene.node;

  // The first frame keyed at its pose, with its (neutral) expression.
  ASSERT_EQ(op.faceInput().inputFaceGeometry().pointsCount(), neutral.pointsCount());
  op.transformRiggedGeo().setGlobalTransformationMatAt(0, clip.models[0]);
  host.metaKey(node, TestHost::MetaKey::Add, 0);
  host.dialogs().clear();
  host.press(node, "track_to_end");
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << d.type << " " << d.text;

  // The engine alone on the same file, with the node's camera, settings
  // and keyframe.
  const trackers::test::EngineRun alone =
      trackers::test::trackWithTheEngineAlone(op, clip, file, 0, kFrames);
  ASSERT_TRUE(alone.completed);
  trackers::MNFormtrailAdapter<MientrailNode> tracker(op);

  for (int frame = 1; frame < kFrames; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(op.transformRiggedGeo().isGlobalTransformationKeyAt(frame));
    ASSERT_TRUE(op.faceGeo().isModelArgsKeyAt(frame));
    const glm::mat4 pose = op.transformRiggedGeo().globalTransformationMatAt(frame);
    const std::vector<double> args = op.faceGeo().modelArgsAt(frame);
    const glm::mat4& truth = clip.models[std::size_t(frame)];
    const double rotErr = ::test::rotationErrorDeg(pose, truth);
    const double transErr = ::test::translationError(pose, truth);
    const double shapeErr =
        test::maxDeformationError(expression, neutral, args, clip.args[std::size_t(frame)]);
    const double shapeMotion =
        test::maxDeformationError(expression, neutral, clip.args[0], clip.args[std::size_t(frame)]);

    ASSERT_EQ(alone.results.count(frame), 1u);
    const ot::tracking::ExecutorResult& engine = alone.results.at(frame);
    ASSERT_EQ(engine.transforms.size(), 1u);
    std::printf(
        "frame %2d: rotation %.3f deg, translation %.3f cm, shape %.3f cm off (expression moved "
        "%.3f cm)\n",
        frame, rotErr, transErr, shapeErr, shapeMotion);
    EXPECT_LT(rotErr, 1.2);
    EXPECT_LT(transErr, 0.4);
    EXPECT_LT(shapeErr, (frame >= 3 ? 0.4 : 0.7) * shapeMotion);
    // The node keys exactly what the engine finds (the rotation knob's
    // round trip through degrees may move the last bit).
    const std::pair<glm::vec3, glm::vec3> keyed = tracker.globalTransformationAt(frame);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(keyed.first[c], engine.transforms[0].first[c], 1e-6f) << "rotation " << c;
    EXPECT_EQ(keyed.second, engine.transforms[0].second);
    EXPECT_EQ(args, engine.modelArgs);
  }
}

// "refine" between keyframes at the clip's first and last frames, each at
// its true pose and expression, keys every frame between them with the
// merged pose and expression of its two passes.
TEST_F(MientrailTruth, RefinementKeysTheMergedPoseAndExpressionOfEveryFrameBetween) {
  constexpr int kLast = 11;
  const mn::FaceModel model =
      mn::FaceModel::instance(mn::LATEST_FACE_VERSION, mn::defaultModifiersPath());
  const mn::model::MWModel& expression = model.emotionsMods().model;
  const rg::Geo& neutral = model.geo().geo;
  const test::FaceClip clip = test::renderFaceClip(expression, neutral, kLast + 1, 640, 480);
  const std::string file = (dir / "face.zip").string();
  test::analyseFaceClip(clip, file);
  const trackers::test::FaceClipScene scene = trackers::test::makeFaceClipScene(host, clip, file);
  MientrailNode& op = trackers::test::mientrailOp(scene.node);
  for (const int key : {0, kLast}) {
    op.transformRiggedGeo().setGlobalTransformationMatAt(key, clip.models[std::size_t(key)]);
    {
      cn::Undo undo;
      op.faceGeo().setModelArgsAt(key, clip.args[std::size_t(key)], undo);
    }
    host.metaKey(scene.node, TestHost::MetaKey::Add, key);
  }
  host.dialogs().clear();
  host.setFrame(5);
  host.press(scene.node, "refine");
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << d.type << " " << d.text;

  for (int frame = 1; frame < kLast; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(op.transformRiggedGeo().isGlobalTransformationKeyAt(frame));
    ASSERT_TRUE(op.faceGeo().isModelArgsKeyAt(frame));
    const glm::mat4 pose = op.transformRiggedGeo().globalTransformationMatAt(frame);
    const glm::mat4& truth = clip.models[std::size_t(frame)];
    const double shapeErr = test::maxDeformationError(
        expression, neutral, op.faceGeo().modelArgsAt(frame), clip.args[std::size_t(frame)]);
    const double shapeMotion =
        test::maxDeformationError(expression, neutral, clip.args[0], clip.args[std::size_t(frame)]);
    const double rotErr = ::test::rotationErrorDeg(pose, truth);
    const double transErr = ::test::translationError(pose, truth);
    std::printf(
        "refined frame %2d: rotation %.3f deg, translation %.3f cm, shape %.3f cm off "
        "(expression moved %.3f cm)\n",
        frame, rotErr, transErr, shapeErr, shapeMotion);
    // Measured: at most 0.22 degrees, 0.04 cm and 16 % of the expression's
    // motion (frame 2).
    EXPECT_LT(rotErr, 0.5);
    EXPECT_LT(transErr, 0.1);
    EXPECT_LT(shapeErr, 0.3 * shapeMotion);
  }
}

}  // namespace
