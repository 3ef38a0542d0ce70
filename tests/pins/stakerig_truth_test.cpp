// The "Stakerig" node on a real model: assimp's textured Collada duck,
// rendered in the test host's GL context over a photograph at two known
// poses 20 degrees apart (frames 1 and 20), and 2 degrees from frame 1 at
// frame 3, fed as the background. Pins dragged in the viewer at frame 1
// must give the frame-1 pose; the automatic keyframe must find the pose of
// frames 3 and 20 from keyframe 1; the exports must publish the camera
// relative to the object at both frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/edge_responses.h"
#include "adjust/edges/edjust_model.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "pins/stakerig_knob.h"
#include "pins/stakerig_node.h"
#include "tests/pins/duck_truth.h"
#include "tests/support/scenes.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestCamera;
using ndk::testing::TestHost;
using ndk::testing::Viewer;

constexpr int kW = pinstest::kDuckW;
constexpr int kH = pinstest::kDuckH;

using Pose = pinstest::DuckPose;
using Truth = pinstest::DuckTruth;

Truth& truth() {
  static Truth t;
  return t;
}

class StakerigTruthTest : public ::testing::Test {
 protected:
  StakerigTruthTest() { host.loadPlugin(CORVANTA_PLUGIN); }

  void SetUp() override {
    std::string why;
    if (!Viewer::available(&why)) GTEST_SKIP() << why;
    std::ifstream probe(pinstest::kDuckModel);
    if (!probe) GTEST_SKIP() << "assimp-testmodels is not installed";
    const pinstest::DuckScene scene = pinstest::makeDuckScene(host, truth());
    reader = scene.reader;
    cam = scene.cam;
    bg = scene.bg;
    node = scene.node;
    ASSERT_TRUE(truth().ok) << truth().why;
    host.setValue(node, "spring_pins_back", 0.0);
    host.openPanel(node, true);
    host.select(node, true);
    // Evaluated once, as the host does: the scene loads and the components
    // hear of it.
    host.geometryAt(node, 1.0);
  }

  sr::StakerigNode& op() { return *static_cast<sr::StakerigNode*>(node->uiOp()); }

  void setPose(const Pose& p, std::optional<double> frame = {}) {
    pinstest::setDuckPose(host, node, p, frame);
  }

  // Image pixel of an object-space point under a model matrix.
  glm::vec2 project(const glm::vec3& objectPoint, const glm::mat4& model) {
    const glm::mat4 p = op().cameraInputComponent().cameraProjMatAt(1.0);
    const glm::vec4 c =
        glm::inverse(truth().camera.world) * model * truth().initial * glm::vec4(objectPoint, 1.0f);
    const glm::vec4 q = p * c;
    return {q.x / q.w, q.y / q.w};
  }
  bool mouse(Viewer& v, int event, const glm::vec2& image) {
    return v.mouse(event, image.x, kH - image.y);
  }
  const hx::detail::AnimatedPinsStorage& pins() {
    return static_cast<sr::StakerigKnob*>(op().stakerigComponent().pinKnob())
        ->storage()
        .pinsStorage();
  }

  // Places pins at frame 1 the way a user does: press on the duck where a
  // well-spread vertex shows under the current pose, drag the pin to where
  // its surface point shows in the truth frame, release.
  void dragPinsToTruth(int count) {
    Viewer& v = host.viewer(node);
    v.setPan(kW / 2.0f, kH / 2.0f);
    const rg::Mesh& mesh = truth().geo.mesh(0);
    std::vector<glm::vec2> chosen;
    for (int pin = 0; pin < count; ++pin) {
      const glm::mat4 current = op().transformRiggedGeo().globalTransformationMatAt(1.0);
      // Face centres by distance (in the image) from the pins so far,
      // farthest first: farthest-point sampling spreads the pins. A press
      // the hit test turns down (a silhouette, a hidden face) tries the next.
      std::vector<std::pair<float, glm::vec2>> candidates;
      for (std::size_t f = 0; f < mesh.facesCount(); f += 5) {
        const std::size_t n = mesh.faceVertices(f).size();
        glm::vec3 centre(0.0f);
        for (std::size_t k = 0; k < n; ++k) centre += mesh.point(mesh.facePoint(f, k));
        const glm::vec2 at = project(centre / float(n), current);
        if (at.x < 20 || at.y < 20 || at.x > kW - 20 || at.y > kH - 20) continue;
        float nearest = 1e30f;
        for (const glm::vec2& c : chosen) nearest = std::min(nearest, glm::length(c - at));
        if (chosen.empty()) nearest = -glm::length(at - glm::vec2(kW / 2.0f, kH / 2.0f));
        candidates.emplace_back(nearest, at);
      }
      std::sort(candidates.begin(), candidates.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
      v.redraw();
      const std::size_t before = pins().pinsCount();
      glm::vec2 press(0.0f);
      bool taken = false;
      for (std::size_t c = 0; c < candidates.size() && c < 40 && !taken; ++c) {
        press = candidates[c].second;
        taken = mouse(v, DD::Image::PUSH, press);
      }
      ASSERT_TRUE(taken) << pin;
      chosen.push_back(press);
      ASSERT_EQ(pins().pinsCount(), before + 1) << pin;
      const auto& added = pins().pins().back();
      glm::vec3 objectPoint(0.0f);
      ASSERT_TRUE(
          rg::getSurfacePoint(truth().geo, hx::detail::convert(added.surfacePoint()), objectPoint));
      const glm::vec2 target = project(objectPoint, truth().models[0]);
      for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(mouse(v, DD::Image::DRAG, press + (target - press) * (k / 4.0f))) << pin;
        v.redraw();
      }
      ASSERT_TRUE(mouse(v, DD::Image::RELEASE, target)) << pin;
    }
  }

  std::pair<double, double> magicKeyframeAt(double frame, int truthIndex);

  static double depthErrorRatio(const glm::mat4& model, const glm::mat4& expected) {
    const Truth& t = truth();
    const glm::mat4 view = glm::inverse(t.camera.world);
    const glm::vec4 c(t.centre, 1.0f);
    const float a = (view * model * c).z;  // object centre's camera depth
    const float b = (view * expected * c).z;
    return std::abs(a - b) / std::abs(b);
  }

  TestHost host;
  NodeRef reader = nullptr;
  NodeRef cam = nullptr;
  NodeRef bg = nullptr;
  NodeRef node = nullptr;
};

TEST_F(StakerigTruthTest, PinsDraggedInTheViewerGiveTheTruePose) {
  const Truth& t = truth();
  // Start 6 degrees and a few percent of the size away from the truth.
  Pose start = t.poses[0];
  start.rotateDeg += glm::vec3(3.0f, 6.0f, -2.0f);
  start.translate += glm::vec3(0.08f, -0.05f, 0.1f) * t.radius;
  setPose(start);
  ASSERT_GT(
      test::rotationErrorDeg(op().transformRiggedGeo().globalTransformationMatAt(1.0), t.models[0]),
      5.0);
  dragPinsToTruth(8);
  for (const auto& e : host.viewer(node).errors()) ADD_FAILURE() << "viewer: " << e;
  for (const auto& e : host.knobErrors()) ADD_FAILURE() << "knob: " << e.knob << " " << e.text;
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;
  const glm::mat4 solved = op().transformRiggedGeo().globalTransformationMatAt(1.0);
  const double rotErr = test::rotationErrorDeg(solved, t.models[0]);
  const double depthErr = depthErrorRatio(solved, t.models[0]);
  std::printf("[ pins ] frame 1: rotation error %.4f deg, depth error %.4f %%\n", rotErr,
              depthErr * 100);
  EXPECT_LT(rotErr, 0.1);
  EXPECT_LT(depthErr, 0.002);
  EXPECT_TRUE(op().keyframesComponent().isKeyAt(1.0));
}

// Keyframe 1 at the true pose, then "magic_keyframe" at `frame`: one undo
// step, a keyframe there, and the pose found; returns its errors.
std::pair<double, double> StakerigTruthTest::magicKeyframeAt(double frame, int truthIndex) {
  const Truth& t = truth();
  setPose(t.poses[0], 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  host.setFrame(frame);
  const std::size_t undos = host.undoEntries().size();
  host.press(node, "magic_keyframe");
  for (const auto& d : host.dialogs().log()) ADD_FAILURE() << "dialog: " << d.text;
  EXPECT_TRUE(op().keyframesComponent().isKeyAt(frame));
  EXPECT_TRUE(host.hasKeyAt(node, "translate", frame));
  EXPECT_EQ(host.undoEntries().size(), undos + 1);
  const glm::mat4 found = op().transformRiggedGeo().globalTransformationMatAt(frame);
  return {test::rotationErrorDeg(found, t.models[truthIndex]),
          depthErrorRatio(found, t.models[truthIndex])};
}

// A frame 2 degrees from the keyframe. The detection (deterministic, see
// duck_detection_test.cpp) gives a pose 0.66 degrees off from 46 inlier
// pairs, 39 of them correct: enough to be trusted without a second
// hypothesis. The edge refinement held near it ends 0.18 degrees off,
// depth within 0.1 %, after the 8 hops of its first stage's budget; every
// hop count from the earliest its criteria allow to its cap (587) gives a
// pose 0.18 to 0.36 degrees off. (When the polish continued the first
// stage's random sequence, about one run in three ended 3.05 degrees off.)
// The figures are printed.
TEST_F(StakerigTruthTest, AutomaticKeyframeNearAKeyframeFindsThePose) {
  ASSERT_NEAR(test::rotationErrorDeg(truth().models[0], truth().models[2]), 2.0, 0.05);
  const auto [rotErr, depthErr] = magicKeyframeAt(3.0, 2);
  std::printf(
      "[ magic_keyframe ] frame 3 (2 deg on): rotation error %.4f deg, depth error %.4f %%\n",
      rotErr, depthErr * 100);
  EXPECT_LT(rotErr, 0.5);
  EXPECT_LT(depthErr, 0.002);
}

// Twenty degrees on, the duck's plain yellow texture leaves the detection
// no correct match (duck_detection_test.cpp: 14 matches, none within 3 px
// of the truth; OpenCV's AKAZE with RANSAC does no better, see the
// benchmark): its 12 inlier pairs give a pose 10.1 degrees off, and the
// edge refinement held by them ends about 5 degrees off.
// A consensus that small is checked: the caller's pose (the keyframe's),
// refined on the edges without the hold, is the second hypothesis; its
// edges score far better (40 against 18) and it wins, 0.41 degrees off
// after the 8 hops of the first stage's budget, depth within 0.18 % (0.30
// to 0.95 degrees for every hop count from 6, where its criteria first
// allow a stop, to its cap of 587; 0.30 to 0.34 from 94 hops on). Each local optimisation holds the
// face-type lookup of its start pose: the score steps between view cells
// (see HeldTypeLookupKeepsTheEdgeScoreContinuousAcrossAViewCellBorder);
// a search that followed the lookup would settle across the border next to
// the truth, 1.14 to 1.40 degrees off, on every run. The held pose alone
// fails the bound.
TEST_F(StakerigTruthTest, AutomaticKeyframeTwentyDegreesOnFindsThePoseByItsEdges) {
  const double before = test::rotationErrorDeg(truth().models[0], truth().models[1]);
  ASSERT_NEAR(before, 20.0, 0.05);
  const auto [rotErr, depthErr] = magicKeyframeAt(20.0, 1);
  std::printf(
      "[ magic_keyframe ] frame 20 (20 deg on): rotation error %.4f deg, depth error %.4f %%\n",
      rotErr, depthErr * 100);
  EXPECT_LT(rotErr, 1.0);
  EXPECT_LT(depthErr, 0.0025);
  // A second press at the same frame starts from the pose just found. Its
  // inputs are unchanged, so both refinements come from the node's memo
  // and the answer is the first press's: the same knob values, with no
  // search run again (nor the held detection, about 5 degrees off).
  const glm::mat4 first = op().transformRiggedGeo().globalTransformationMatAt(20.0);
  host.press(node, "magic_keyframe");
  const glm::mat4 again = op().transformRiggedGeo().globalTransformationMatAt(20.0);
  EXPECT_EQ(again, first);
  const double againErr = test::rotationErrorDeg(again, truth().models[1]);
  std::printf("[ magic_keyframe ] frame 20, second press: rotation error %.4f deg\n", againErr);
  EXPECT_LT(againErr, 1.0);
  EXPECT_LT(depthErrorRatio(again, truth().models[1]), 0.0025);
}

// The exports: the Python the component composes, and the camera relative
// to the object that it publishes, at both truth frames.
TEST_F(StakerigTruthTest, ExportsPublishTheCameraRelativeToTheObjectAtBothFrames) {
  const Truth& t = truth();
  setPose(t.poses[0], 1.0);
  setPose(t.poses[1], 20.0);
  const std::pair<cn::Exporting::ExportMode, const char*> modes[] = {
      {cn::Exporting::Axis, "export_axis"},
      {cn::Exporting::TrackedCamera, "export_tracked_camera"}};
  for (const auto& [mode, method] : modes) {
    SCOPED_TRACE(method);
    host.python().clearCalls();
    // Menu items carry padding: choose the entry by its position.
    const auto& menu = op().exportingComponent().menuModes();
    const auto at = std::find(menu.begin(), menu.end(), mode);
    ASSERT_NE(at, menu.end());
    host.setValue(node, "export_mode", double(at - menu.begin()));
    host.press(node, "export");
    // A connected camera in the camera's focal-length mode: no question,
    // no extra camera, exactly one export call.
    EXPECT_TRUE(host.dialogs().log().empty());
    int exports = 0;
    for (const auto& call : host.python().calls()) {
      if (call.text.find("CorvantaExportingUtils.") == std::string::npos) continue;
      ++exports;
      const std::string tail =
          std::string("\nCorvantaExportingUtils.") + method + "(nuke.thisNode(), True)";
      ASSERT_GE(call.text.size(), tail.size());
      EXPECT_EQ(call.text.substr(call.text.size() - tail.size()), tail);
      EXPECT_FALSE(call.eval);
    }
    EXPECT_EQ(exports, 1);
  }
  EXPECT_EQ(host.scriptLockDepth(), 0);
  for (int i = 0; i < 2; ++i) {
    const double frame = i == 0 ? 1.0 : 20.0;
    SCOPED_TRACE(frame);
    const glm::mat4 objectFromCamera = glm::inverse(t.models[i]) * t.camera.world;
    const glm::vec3 deg =
        glm::degrees(glm::eulerAngles(glm::quat_cast(glm::mat3(objectFromCamera))));
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(host.knob(node, "cam_rotate")->get_value_at(frame, c), deg[c], 1e-3) << c;
      EXPECT_NEAR(host.knob(node, "cam_translate")->get_value_at(frame, c), objectFromCamera[3][c],
                  1e-4 * t.radius * 10)
          << c;
    }
  }
}

namespace {

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

// The edge adjustment's score (objective value) of one kind ("Mesh" or
// "KF") at the Mvp's own pose: the middle sample of its slice along Rx.
double edgeScoreAt(const edges::details::Mesh& mesh, const cn::scene::Mvp& mvp,
                   const cv::Mat_<float>& grey, const std::vector<edges::KeyFrameData>& keyFrames,
                   const std::string& kind) {
  std::ostringstream out;
  edges::serializeSlicesCsv(out, mesh, mvp, grey, cv::Mat_<unsigned char>(), keyFrames, false,
                            nullptr, 2);
  std::istringstream lines(out.str());
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double x = 0.0, y = 0.0;
    std::string axis, type;
    if (!(fields >> x >> y >> axis >> type) || axis != "Rx" || type != kind) continue;
    if (++seen == 2) return y;
  }
  ADD_FAILURE() << "no " << kind << " score in the slices";
  return 0.0;
}

cv::Mat_<float> greyOf(const cv::Mat& rgb) {
  cv::Mat_<float> grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  return grey;
}

}  // namespace

// The automatic keyframe refines the detected pose on the edges of the
// background as the node reads it, through the node's camera projection,
// and with edge points lifted from the keyframe's background. Both the
// image rows and the projection must put pixel centres where the edge
// adjustment reads them: at every truth frame the mesh score at the true
// pose beats the same pose shifted by half a pixel along either image axis,
// and the keyframe's edge points score best at the keyframe's own pose on
// its own frame. A half-pixel mismatch (pixel centres on whole numbers on
// one side) moves the peak off the truth and fails here.
TEST_F(StakerigTruthTest, EdgeScoresPeakAtTheTruePoseNotHalfAPixelOff) {
  const Truth& t = truth();
  NoProgress progress;
  const std::shared_ptr<edges::details::Mesh> mesh = edges::createMesh(t.geo, {}, progress);
  ASSERT_TRUE(mesh);
  auto mvpAt = [&](int i, const glm::mat4& shift) {
    cn::scene::Mvp mvp;
    mvp.model = t.models[i] * t.initial;
    mvp.view = op().cameraInputComponent().cameraViewMatAt(1.0);
    mvp.inverseView = glm::inverse(mvp.view);
    mvp.projection = shift * op().cameraInputComponent().cameraProjMatAt(1.0);
    return mvp;
  };
  const glm::vec2 shifts[] = {{0.5f, 0.0f}, {-0.5f, 0.0f}, {0.0f, 0.5f}, {0.0f, -0.5f}};
  const cv::Mat_<float> keyGrey = greyOf(truth().frames[0]);
  const edges::KeyFrameData keyFrame = edges::buildKeyFrameData(
      keyGrey, cv::Mat_<unsigned char>(), *mesh, t.geo, {}, mvpAt(0, glm::mat4(1.0f)), 0.2);
  ASSERT_FALSE(keyFrame.edgePoints.empty());
  for (int i = 0; i < Truth::kFrames; ++i) {
    SCOPED_TRACE(i);
    const cv::Mat_<float> grey = greyOf(truth().frames[i]);
    const double atTruth = edgeScoreAt(*mesh, mvpAt(i, glm::mat4(1.0f)), grey, {}, "Mesh");
    for (const glm::vec2& s : shifts) {
      SCOPED_TRACE(testing::Message() << "shift " << s.x << ", " << s.y);
      const glm::mat4 shift = glm::translate(glm::mat4(1.0f), glm::vec3(s, 0.0f));
      EXPECT_GT(atTruth, edgeScoreAt(*mesh, mvpAt(i, shift), grey, {}, "Mesh") + 0.5);
      if (i == 0)
        EXPECT_GT(edgeScoreAt(*mesh, mvpAt(0, glm::mat4(1.0f)), keyGrey, {keyFrame}, "KF"),
                  edgeScoreAt(*mesh, mvpAt(0, shift), keyGrey, {keyFrame}, "KF") + 0.5);
    }
  }
}

// Stops stage 1 of an edge refinement before hop `hops`: the abort answer
// a clock would give on a machine that ran that many hops in its time.
class StopAfterHops : public utils::ProgressCallback {
 public:
  explicit StopAfterHops(int hops) : left_(hops) {}
  bool setProgressAndCheckAbort(double) override { return left_-- <= 0; }

 private:
  int left_;
};

// Stage 1 of the edge refinement ends on its clock, after as many hops as
// the machine's load allowed, and stage 2 then polishes its best pose on
// the sharpest gradient. On frame 20, refined freely from the keyframe's
// pose as the automatic keyframe does, stage 1's best pose is the same
// after 30 and 70 hops; the polished pose must then be the same too.
// When the polish continued stage 1's random sequence, its hops changed
// with the number of hops before it, and so did the answer: the pose
// depended on the machine's load.
// The clocks are out of play: stage 1 ends on the hop count alone.
TEST_F(StakerigTruthTest, EdgeRefinementPolishDoesNotDependOnHowLongTheFirstStageRan) {
  const Truth& t = truth();
  NoProgress noProgress;
  const std::shared_ptr<edges::details::Mesh> mesh = edges::createMesh(t.geo, {}, noProgress);
  ASSERT_TRUE(mesh);
  cn::scene::Mvp mvp;
  mvp.model = t.models[0] * t.initial;
  mvp.view = op().cameraInputComponent().cameraViewMatAt(1.0);
  mvp.inverseView = glm::inverse(mvp.view);
  mvp.projection = op().cameraInputComponent().cameraProjMatAt(1.0);
  const edges::KeyFrameData keyFrame = edges::buildKeyFrameData(
      greyOf(t.frames[0]), cv::Mat_<unsigned char>(), *mesh, t.geo, {}, mvp, 0.2);
  const cv::Mat_<float> grey = greyOf(t.frames[1]);
  constexpr double kNoClock = 1e9;
  std::vector<glm::mat4> found;
  for (const int hops : {30, 70}) {
    SCOPED_TRACE(hops);
    StopAfterHops stop(hops);
    const edges::EdjustOutcome outcome = edges::edjustModelWithOutcome(
        *mesh, mvp, grey, cv::Mat_<unsigned char>(), {keyFrame}, stop, nullptr, kNoClock, kNoClock);
    ASSERT_TRUE(outcome.refined);
    // Far from the 20 degrees it started at: the search ran.
    EXPECT_LT(test::rotationErrorDeg(outcome.model, t.models[1] * t.initial), 1.0);
    found.push_back(outcome.model);
  }
  EXPECT_EQ(found[1], found[0]);
}

// The edge score's precalculated face types come from the view cell of the
// pose. Neighbouring cells count different hidden polygons (each counts
// every polygon any of its corners sees), so the score steps where a pose
// crosses into the next cell, and a local optimisation that read the step
// as a slope settled at the border: at frame 20 one lies next to the true
// pose, and the search ended 1.14 to 1.40 degrees off. Turning the true
// pose about the camera's
// vertical axis in steps of 0.01 degrees, the first two poses in different
// cells score apart by the step; with the type lookup held at the first of
// them, by no more than two poses 0.01 degrees apart in one cell do.
TEST_F(StakerigTruthTest, HeldTypeLookupKeepsTheEdgeScoreContinuousAcrossAViewCellBorder) {
  const Truth& t = truth();
  NoProgress noProgress;
  const std::shared_ptr<edges::details::Mesh> mesh = edges::createMesh(t.geo, {}, noProgress);
  ASSERT_TRUE(mesh);
  const glm::mat4 view = op().cameraInputComponent().cameraViewMatAt(1.0);
  const glm::mat4 projection = op().cameraInputComponent().cameraProjMatAt(1.0);
  const glm::mat4 truthModelView = view * t.models[1] * t.initial;
  const glm::vec3 centre = glm::vec3(view * glm::vec4(t.centre, 1.0f));
  const auto turned = [&](double degrees) {
    return glm::translate(glm::mat4(1.0f), centre) *
           glm::rotate(glm::mat4(1.0f), glm::radians(float(degrees)), glm::vec3(0, 1, 0)) *
           glm::translate(glm::mat4(1.0f), -centre) * truthModelView;
  };
  const auto cellOf = [&](const glm::mat4& modelView) {
    return mesh->typeChecker.centering.calcIcosphereFaceIdx(mesh->typeChecker.icosphere, modelView);
  };
  const edges::details::GradientLvls levels =
      edges::details::buildGradientLvls(greyOf(t.frames[1]));
  const edges::details::Mask2D noMask{cv::Mat_<unsigned char>()};
  edges::details::MeshBasedIntegralCalculator score(*mesh, noMask, 0.2);
  score.setGradient(levels[0]);

  const double step = 0.01;
  double border = 0.0;
  for (double a = step; a < 3.0 && border == 0.0; a += step)
    if (cellOf(turned(a)) != cellOf(turned(a - step))) border = a;
  ASSERT_GT(border, 0.0) << "no view-cell border within 3 degrees";
  const glm::mat4 before = turned(border - step), after = turned(border);
  const glm::mat4 inCell = turned(border - 2.0 * step);
  ASSERT_EQ(cellOf(inCell), cellOf(before));

  const double jump = std::abs(score(after, projection) - score(before, projection));
  score.setTypeLookupPose(&before);
  const double heldAcross = std::abs(score(after, projection) - score(before, projection));
  const double heldWithin = std::abs(score(before, projection) - score(inCell, projection));
  score.setTypeLookupPose(nullptr);
  const double withinOwn = std::abs(score(before, projection) - score(inCell, projection));
  std::printf("border at %.2f deg: step %.5f, held across %.5f, within a cell %.5f\n", border, jump,
              heldAcross, withinOwn);
  EXPECT_EQ(heldWithin, withinOwn);  // same cell: holding changes nothing
  EXPECT_GT(jump, 10.0 * std::max(withinOwn, 1e-4));
  EXPECT_LT(heldAcross, 3.0 * std::max(withinOwn, 1e-4));
}

// The host aborts the read of the keyframe's background: one error dialog,
// nothing written, no undo step.
TEST_F(StakerigTruthTest, AbortedKeyframeReadShowsOneErrorAndWritesNothing) {
  const Truth& t = truth();
  auto armed = std::make_shared<bool>(false);
  auto self = std::make_shared<NodeRef>(nullptr);
  NodeRef failing = host.imageSource(
      [armed, self](double frame) {
        const int i = static_cast<int>(pinstest::duckFrameIndex(frame));
        if (*armed && i == 0 && *self) (*self)->setAborted();
        return truth().frames[i].clone();
      },
      DD::Image::Format(kW, kH), {1, 20});
  *self = failing;
  host.connect(node, 0, failing);
  setPose(t.poses[0], 1.0);
  host.metaKey(node, TestHost::MetaKey::Add, 1.0);
  ASSERT_TRUE(op().keyframesComponent().isKeyAt(1.0));
  host.setFrame(20.0);
  *armed = true;
  host.dialogs().clear();
  const std::size_t undos = host.undoEntries().size();
  const glm::mat4 before = op().transformRiggedGeo().globalTransformationMatAt(20.0);
  host.press(node, "magic_keyframe");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].type, '!');
  EXPECT_NE(host.dialogs().log()[0].text.find("Image loading error"), std::string::npos);
  EXPECT_EQ(host.undoEntries().size(), undos);
  EXPECT_FALSE(op().keyframesComponent().isKeyAt(20.0));
  EXPECT_FALSE(host.hasKeyAt(node, "translate", 20.0));
  EXPECT_EQ(op().transformRiggedGeo().globalTransformationMatAt(20.0), before);
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

}  // namespace
