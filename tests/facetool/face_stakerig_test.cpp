// The face pin editor: the face solve after pin edits (rigid fit below the
// minimum pin count, the face solve of every keyframe with enough pins),
// the rigidity settings, "unmorph", "remove pins" and the two pin knobs,
// through the face pin test nodes in the headless host, on the generator's
// face.
#include "facetool/face_stakerig_knob.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "face/model/face_model_version.h"
#include "face/model/mw_model.h"
#include "ndk/Knob.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/Viewer.h"
#include "pins/pins_storage.h"
#include "pins/projector.h"
#include "tests/facetool/face_fixture.h"
#include "tests/facetool/plugin/face_stakerig_probe.h"
#include "tests/support/scenes.h"

namespace facetest {
namespace {

using Kind = mn::sr::FaceSolveOutcome::Kind;

constexpr int kW = 640;
constexpr int kH = 480;
constexpr float kFocal = 1000.0f;

struct Pose {
  glm::vec3 rotation;
  glm::vec3 translation;
};

class FaceStakerigTest : public FaceTest {
 protected:
  void SetUp() override {
    FaceTest::SetUp();
    node = host.createNode(nodeClass());
    probe().setCamera(glm::mat4(1.0f), test::pixelProjection(kFocal, kW / 2.0f, kH / 2.0f));
    host.setFrame(30.0);
  }
  virtual const char* nodeClass() const { return "MienmoldToolTest"; }

  FaceStakerigProbe& probe() { return dynamic_cast<FaceStakerigProbe&>(*node->uiOp()); }
  mn::sr::FaceStakerigKnobBase& pinKnob() { return probe().pinKnob(); }

  // Surface points on the front of the face (corners nearer the camera than
  // 60 % of the face's depth), spread over it: `count` of them.
  std::vector<rg::SurfacePoint> frontPoints(std::size_t count) {
    const rg::Geo& geo = probe().modelGeometry();
    const rg::Mesh& mesh = geo.mesh(0);
    float zMin = 1e30f, zMax = -1e30f;
    for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
      zMin = std::min(zMin, geo.point(i).z);
      zMax = std::max(zMax, geo.point(i).z);
    }
    const float zCut = zMin + 0.6f * (zMax - zMin);
    std::vector<rg::SurfacePoint> candidates;
    for (std::size_t fIdx = 0; fIdx < mesh.facesCount(); ++fIdx) {
      const auto corners = geo.face(fIdx);
      if (corners.size() < 3) continue;
      bool front = true;
      for (std::size_t c = 0; c < 3; ++c) front = front && geo.point(corners[c]).z > zCut;
      if (!front) continue;
      rg::SurfacePoint sp;
      sp.barycentric = {0.2f, 0.3f, 0.5f};
      sp.pointIdxs = {{static_cast<std::size_t>(corners[0]), static_cast<std::size_t>(corners[1]),
                       static_cast<std::size_t>(corners[2])}};
      candidates.push_back(sp);
    }
    EXPECT_GE(candidates.size(), count);
    std::vector<rg::SurfacePoint> out;
    for (std::size_t i = 0; i < count && !candidates.empty(); ++i)
      out.push_back(candidates[(i * 7919u + i * candidates.size() / count) % candidates.size()]);
    return out;
  }

  // Where a surface point of the face as posed at `frame` appears.
  glm::vec2 project(double frame, const rg::SurfacePoint& sp) {
    glm::vec3 p(0.0f);
    EXPECT_TRUE(rg::getSurfacePoint(probe().transformedGeoAt(frame), sp, p));
    const glm::vec4 c = probe().projection() * probe().poseMatAt(frame) * glm::vec4(p, 1.0f);
    return {c.x / c.w, c.y / c.w};
  }

  // Pins at `frame` on the given points, each at the point's projection
  // under `truth` (the pose set at the frame meanwhile) moved by `offset`;
  // the pose is then set to `start`.
  void pinAt(int frame, const std::vector<rg::SurfacePoint>& points, const Pose& truth, const Pose& start,
             const glm::vec2& offset = glm::vec2(0.0f), bool round = false) {
    probe().setPoseAt(frame, truth.rotation, truth.translation);
    for (const auto& sp : points) {
      glm::vec2 target = project(frame, sp) + offset;
      if (round) target = glm::round(target);
      probe().addPin(frame, target, sp);
    }
    probe().setPoseAt(frame, start.rotation, start.translation);
  }

  static Pose frontal(float z = -60.0f) { return {glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, z)}; }

  double knobValue(const std::string& name) { return host.knob(node, name)->get_value(); }
  bool hasKnob(const std::string& name) {
    try {
      host.knob(node, name);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  ndk::testing::NodeRef node = nullptr;
};

TEST_F(FaceStakerigTest, MinimumPinCountFollowsTheFixedPoseParameters) {
  EXPECT_EQ(mn::sr::FaceStakerigKnobBase::minimumPinCount(0), 4u);
  EXPECT_EQ(mn::sr::FaceStakerigKnobBase::minimumPinCount(2), 4u);
  EXPECT_EQ(mn::sr::FaceStakerigKnobBase::minimumPinCount(3), 4u);
  EXPECT_EQ(mn::sr::FaceStakerigKnobBase::minimumPinCount(4), 3u);
  EXPECT_EQ(mn::sr::FaceStakerigKnobBase::minimumPinCount(6), 1u);
}

// The fixed-parameter counts 0, 4 and 6, each just below and at its
// minimum: below, only the pose of the current frame moves (arguments
// untouched); at it, the face solve fits the arguments too.
TEST_F(FaceStakerigTest, BelowTheMinimumOnlyThePoseIsFitted) {
  const struct {
    const char* name;
    std::vector<bool> fixed;
    std::size_t pins;
    Kind kind;
  } rows[] = {
      {"none fixed, 3 pins", {false, false, false, false, false, false}, 3, Kind::Rigid},
      {"none fixed, 4 pins", {false, false, false, false, false, false}, 4, Kind::Face},
      {"4 fixed, 2 pins", {true, true, true, false, false, true}, 2, Kind::Rigid},
      {"4 fixed, 3 pins", {true, true, true, false, false, true}, 3, Kind::Face},
      {"6 fixed, 0 pins", std::vector<bool>(6, true), 0, Kind::Rigid},
      {"6 fixed, 1 pin", std::vector<bool>(6, true), 1, Kind::Face},
  };
  const std::vector<rg::SurfacePoint> points = frontPoints(6);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node = host.createNode(nodeClass(), std::string("Case") + std::to_string(&row - rows));
    probe().setCamera(glm::mat4(1.0f), test::pixelProjection(kFocal, kW / 2.0f, kH / 2.0f));
    probe().setFixedDoF(row.fixed);
    // Targets off the face by a shift the pose can take (x, y free in every
    // row but the last).
    pinAt(30, std::vector<rg::SurfacePoint>(points.begin(), points.begin() + row.pins), frontal(), frontal(),
          glm::vec2(12.0f, -7.0f));
    const std::vector<double> argsBefore = probe().modelArgs();
    const mn::sr::FaceSolveOutcome outcome = probe().runSolver();
    EXPECT_EQ(outcome.kind, row.kind) << outcome.message;
    EXPECT_EQ(outcome.currentPins, row.pins);
    if (row.kind == Kind::Rigid) {
      EXPECT_EQ(probe().modelArgs(), argsBefore);
      if (row.pins > 0 && !row.fixed[3]) {
        // The fit moved the face toward the pins.
        EXPECT_GT(std::abs(probe().poseAt(30).second.x), 0.1f);
      }
    } else {
      EXPECT_NE(probe().modelArgs(), argsBefore);
    }
  }
}

TEST_F(FaceStakerigTest, KeyframesWithTwoPinsOrFewerStayOutOfTheSolve) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(10, points, frontal(), frontal());
  pinAt(20, {points[0], points[1]}, frontal(), frontal());
  pinAt(30, {points[0], points[1], points[2], points[3]}, frontal(), frontal());
  probe().setKeyAt(10);
  probe().setKeyAt(20);
  // The current frame is not a keyframe and is taken as a whole frame.
  host.setFrame(30.7);
  std::vector<double> frames;
  std::vector<mn::solver::KeyFrameMatchings> matchings;
  std::size_t current = 99;
  EXPECT_EQ(probe().loadMatchings(frames, matchings, current), 4u);
  EXPECT_EQ(frames, (std::vector<double>{10.0, 30.0}));
  ASSERT_EQ(matchings.size(), 2u);
  EXPECT_EQ(current, 1u);
  EXPECT_EQ(matchings[0].matchings.size(), 5u);
  EXPECT_EQ(matchings[1].matchings.size(), 4u);

  const mn::sr::FaceSolveOutcome outcome = probe().runSolver();
  ASSERT_EQ(outcome.kind, Kind::Face) << outcome.message;
  EXPECT_EQ(outcome.frames, (std::vector<double>{10.0, 30.0}));
}

TEST_F(FaceStakerigTest, ACurrentFrameWithoutPinsKeepsItsPose) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(10, points, frontal(), frontal());
  probe().setKeyAt(10);
  const Pose start{glm::vec3(0.1f, -0.2f, 0.05f), glm::vec3(1.0f, -2.0f, -70.0f)};
  probe().setPoseAt(30, start.rotation, start.translation);
  std::vector<double> frames;
  std::vector<mn::solver::KeyFrameMatchings> matchings;
  std::size_t current = 99;
  EXPECT_EQ(probe().loadMatchings(frames, matchings, current), 0u);
  EXPECT_EQ(frames, (std::vector<double>{10.0, 30.0}));
  EXPECT_EQ(current, 1u);
  const mn::sr::FaceSolveOutcome outcome = probe().runSolver();
  EXPECT_EQ(outcome.kind, Kind::Rigid);
  const auto [r, t] = probe().poseAt(30);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(r[i], start.rotation[i], 1e-5f);
    EXPECT_NEAR(t[i], start.translation[i], 1e-4f);
  }
}

// Pins at whole pixels on the projections of known points of a known face
// on three keyframes, every keyframe started 4 degrees and 3 cm off: the
// solve finds the poses and the pins' residuals end below half a pixel.
TEST_F(FaceStakerigTest, ThreeKeyframesOfTwelvePinsRecoverThePoses) {
  // A full-HD plate with the face some 900 pixels tall.
  probe().setCamera(glm::mat4(1.0f), test::pixelProjection(3000.0f, 960.0f, 540.0f));
  std::vector<double> truthArgs(probe().argsCount(), 0.0);
  for (std::size_t i = 0; i < truthArgs.size() && i < 10; ++i) truthArgs[i] = (i % 2 ? -0.3 : 0.4) / (1.0 + i);
  probe().setModelArgs(truthArgs);
  const std::vector<rg::SurfacePoint> points = frontPoints(12);
  const Pose truths[] = {{glm::vec3(0.05f, 0.3f, 0.0f), glm::vec3(2.0f, 1.0f, -55.0f)},
                         {glm::vec3(-0.05f, -0.25f, 0.03f), glm::vec3(-3.0f, 0.5f, -62.0f)},
                         {glm::vec3(0.1f, 0.0f, -0.04f), glm::vec3(0.0f, -1.5f, -58.0f)}};
  const int frames[] = {10, 20, 30};
  const float off = glm::radians(4.0f);
  for (int k = 0; k < 3; ++k) {
    const Pose start{truths[k].rotation + glm::vec3(off, -off, off), truths[k].translation + glm::vec3(1.0f, -1.0f, 3.0f)};
    pinAt(frames[k], points, truths[k], start, glm::vec2(0.0f), true);
    probe().setKeyAt(frames[k]);
  }
  probe().setModelArgs(std::vector<double>(truthArgs.size(), 0.0));
  // Low rigidity: the pins, not the prior, decide.
  host.setValue(node, "auto_rigidity", 0);
  host.setValue(node, "model_rigidity", 0.001);
  const mn::sr::FaceSolveOutcome outcome = probe().runSolver();
  ASSERT_EQ(outcome.kind, Kind::Face) << outcome.message;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(frames[k]);
    const glm::mat4 solved = probe().poseMatAt(frames[k]);
    const glm::mat4 truth = math::toMat4(truths[k].rotation, truths[k].translation);
    const glm::mat3 dr = glm::transpose(glm::mat3(truth)) * glm::mat3(solved);
    const float angle = std::acos(std::clamp((dr[0][0] + dr[1][1] + dr[2][2] - 1.0f) / 2.0f, -1.0f, 1.0f));
    EXPECT_LT(glm::degrees(angle), 0.2f);
    EXPECT_LT(std::abs(solved[3][2] - truth[3][2]) / std::abs(truth[3][2]), 0.005f);
    std::vector<hx::Pin> pins;
    probe().pins().fillWithEnabledPointVectors(frames[k], sr::detail::SRProjector(pinKnob(), nullptr), pins);
    ASSERT_EQ(pins.size(), points.size());
    for (const hx::Pin& pin : pins) {
      EXPECT_LT(glm::distance(project(frames[k], hx::detail::convert(pin.surfacePoint())), pin.imgPos()), 0.5f);
    }
  }
}


// Pins on three keyframes at different distances (the face largest on the
// nearest) and a fourth, nearer still, with two pins only.
class RigidityTest : public FaceStakerigTest {
 protected:
  void SetUp() override {
    FaceStakerigTest::SetUp();
    const std::vector<rg::SurfacePoint> points = frontPoints(6);
    pinAt(10, points, frontal(-60.0f), frontal(-61.0f), glm::vec2(3.0f, 1.0f));
    pinAt(20, points, frontal(-45.0f), frontal(-46.0f), glm::vec2(-2.0f, 2.0f));
    pinAt(25, {points[0], points[1]}, frontal(-25.0f), frontal(-25.0f));
    pinAt(30, {points[0], points[1], points[2], points[3], points[4]}, frontal(-70.0f), frontal(-69.0f));
    for (double k : {10.0, 20.0, 25.0}) probe().setKeyAt(k);
  }
  // 0.001 x the larger side of the face's projected box at the frame.
  double rigidityAt(double frame) {
    const rg::Geo& geo = probe().transformedGeoAt(frame);
    glm::vec2 lo(1e30f), hi(-1e30f);
    const glm::mat4 pvm = probe().projection() * probe().poseMatAt(frame);
    for (std::size_t i = 0; i < geo.mesh(0).pointsCount(); ++i) {
      const glm::vec4 c = pvm * glm::vec4(geo.point(i), 1.0f);
      lo = glm::min(lo, glm::vec2(c) / c.w);
      hi = glm::max(hi, glm::vec2(c) / c.w);
    }
    return 0.001 * std::max(hi.x - lo.x, hi.y - lo.y);
  }
  std::size_t solves() { return pinKnob().solveCount(); }
};

TEST_F(RigidityTest, AutomaticRigidityFollowsTheLargestFaceOfTheKeyframesWithThreePins) {
  EXPECT_TRUE(host.knob(node, "model_rigidity")->flag(DD::Image::Knob::DISABLED));

  // Off: the knob is enabled and the face solved with its value.
  std::size_t before = solves();
  host.setValue(node, "auto_rigidity", 0);
  EXPECT_EQ(solves(), before + 1);
  EXPECT_FALSE(host.knob(node, "model_rigidity")->flag(DD::Image::Knob::DISABLED));
  EXPECT_EQ(pinKnob().lastOutcome().kind, Kind::Face);
  EXPECT_DOUBLE_EQ(pinKnob().lastOutcome().rigidity, mn::sr::FaceStakerigKnobBase::kDefaultRigidity);

  // On: the rigidity follows the largest face among the keyframes that
  // take part (the two-pin keyframe, nearer still, does not), the knob is
  // disabled, and the solve with the rigidity it wrote is one undo step
  // after the switch's own.
  const double expected = std::max({rigidityAt(10), rigidityAt(20), rigidityAt(30)});
  ASSERT_GT(rigidityAt(25), expected);
  const std::vector<double> argsOff = probe().modelArgs();
  const auto poseOff = probe().poseAt(20);
  before = solves();
  host.setValue(node, "auto_rigidity", 1);
  EXPECT_EQ(solves(), before + 1);
  EXPECT_TRUE(host.knob(node, "model_rigidity")->flag(DD::Image::Knob::DISABLED));
  EXPECT_NEAR(knobValue("model_rigidity"), expected, 1e-4 * expected);
  EXPECT_NEAR(pinKnob().lastOutcome().rigidity, expected, 1e-4 * expected);
  EXPECT_NE(probe().modelArgs(), argsOff);
  before = solves();
  ASSERT_TRUE(host.undo());
  EXPECT_DOUBLE_EQ(knobValue("model_rigidity"), mn::sr::FaceStakerigKnobBase::kDefaultRigidity);
  EXPECT_EQ(probe().modelArgs(), argsOff);
  EXPECT_EQ(probe().poseAt(20).second, poseOff.second);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(knobValue("auto_rigidity"), 0.0);
  EXPECT_FALSE(host.knob(node, "model_rigidity")->flag(DD::Image::Knob::DISABLED));
  // Undo restores; it does not solve again.
  EXPECT_EQ(solves(), before);
  EXPECT_EQ(probe().modelArgs(), argsOff);
}

// The solve that finds the automatic rigidity uses it: the same as a solve
// from the same state with that rigidity set by hand.
TEST_F(RigidityTest, TheSolveUsesTheRigidityJustFound) {
  host.setValue(node, "auto_rigidity", 0);
  const std::vector<double> argsStart = probe().modelArgs();
  host.setValue(node, "auto_rigidity", 1);
  const double found = knobValue("model_rigidity");
  ASSERT_GT(std::abs(found - mn::sr::FaceStakerigKnobBase::kDefaultRigidity), 0.05);
  const std::vector<double> argsAuto = probe().modelArgs();
  const auto poseAuto = probe().poseAt(30);
  // Back to the state before the switch: its solve, then the switch.
  ASSERT_TRUE(host.undo());
  ASSERT_TRUE(host.undo());
  ASSERT_EQ(probe().modelArgs(), argsStart);
  ASSERT_EQ(knobValue("auto_rigidity"), 0.0);
  host.setValue(node, "model_rigidity", found);
  EXPECT_DOUBLE_EQ(pinKnob().lastOutcome().rigidity, found);
  const std::vector<double> argsManual = probe().modelArgs();
  ASSERT_EQ(argsManual.size(), argsAuto.size());
  for (std::size_t i = 0; i < argsAuto.size(); ++i) EXPECT_NEAR(argsManual[i], argsAuto[i], 1e-9) << i;
  EXPECT_NEAR(glm::distance(probe().poseAt(30).second, poseAuto.second), 0.0f, 1e-5f);
}

TEST_F(RigidityTest, RigidityRestoredByUndoOrRedoIsNotSolved) {
  host.setValue(node, "auto_rigidity", 0);
  host.setValue(node, "model_rigidity", 2.5);
  EXPECT_DOUBLE_EQ(pinKnob().lastOutcome().rigidity, 2.5);
  const std::vector<double> argsAfter = probe().modelArgs();
  const std::size_t before = solves();
  // The solve's step, then the edit's: the knob goes back without a solve.
  ASSERT_TRUE(host.undo());
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(solves(), before);
  EXPECT_DOUBLE_EQ(knobValue("model_rigidity"), mn::sr::FaceStakerigKnobBase::kDefaultRigidity);
  ASSERT_TRUE(host.redo());
  ASSERT_TRUE(host.redo());
  EXPECT_EQ(solves(), before);
  EXPECT_DOUBLE_EQ(knobValue("model_rigidity"), 2.5);
  EXPECT_EQ(probe().modelArgs(), argsAfter);
}

TEST_F(FaceStakerigTest, TheFocalLengthIsWrittenOnlyWhenEstimatedWithFourPins) {
  const struct {
    const char* name;
    int mode;
    std::size_t pins;
    std::vector<bool> fixed;
    bool written;
  } rows[] = {
      {"from camera, 5 pins", 0, 5, std::vector<bool>(6, false), false},
      {"estimated, 4 pins", 1, 4, std::vector<bool>(6, false), true},
      {"estimated, 3 pins, 4 fixed", 1, 3, {true, true, true, false, false, true}, false},
  };
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    node = host.createNode(nodeClass(), std::string("Focal") + std::to_string(&row - rows));
    probe().setCamera(glm::mat4(1.0f), test::pixelProjection(kFocal, kW / 2.0f, kH / 2.0f));
    probe().setFocalLengthMode(row.mode);
    probe().setFixedDoF(row.fixed);
    pinAt(30, std::vector<rg::SurfacePoint>(points.begin(), points.begin() + row.pins), frontal(), frontal(-65.0f));
    const mn::sr::FaceSolveOutcome outcome = probe().runSolver();
    ASSERT_EQ(outcome.kind, Kind::Face) << outcome.message;
    EXPECT_EQ(outcome.focalLengthWritten, row.written);
    ASSERT_EQ(probe().focalWrites().size(), row.written ? 1u : 0u);
    if (row.written) {
      EXPECT_EQ(probe().focalWrites()[0].frame, 30.0);
      EXPECT_GE(probe().focalWrites()[0].focal, 200.0f);
      EXPECT_LE(probe().focalWrites()[0].focal, 200000.0f);
    }
  }
}

TEST_F(FaceStakerigTest, UnmorphZeroesTheArgumentsAndKeysTheFrameInOneUndoStep) {
  const std::vector<rg::SurfacePoint> points = frontPoints(4);
  const Pose pose{glm::vec3(0.1f, 0.2f, 0.0f), glm::vec3(1.0f, 0.0f, -58.0f)};
  pinAt(30, points, pose, pose, glm::vec2(2.0f, 0.0f));
  std::vector<double> args(probe().argsCount(), 0.0);
  args[0] = 0.5;
  args[3] = -0.25;
  probe().setModelArgs(args);
  const auto poseBefore = probe().poseAt(30);
  host.press(node, "unmorph");
  EXPECT_EQ(probe().modelArgs(), std::vector<double>(args.size(), 0.0));
  EXPECT_EQ(probe().keyFrames(), (std::vector<double>{30.0}));
  EXPECT_EQ(probe().poseAt(30).second, poseBefore.second);
  EXPECT_EQ(probe().pins().pinsCount(30), 4u);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(probe().modelArgs(), args);
  EXPECT_TRUE(probe().keyFrames().empty());
}

TEST_F(FaceStakerigTest, RemovePinsClearsOnlyTheCurrentKeyframeInOneUndoStep) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(10, points, frontal(), frontal());
  pinAt(30, {points[0], points[1], points[2], points[3]}, frontal(), frontal());
  host.press(node, "remove_pins");
  EXPECT_EQ(probe().pins().pinsCount(30), 0u);
  EXPECT_EQ(probe().pins().pinsCount(10), 5u);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(probe().pins().pinsCount(30), 4u);
  EXPECT_EQ(probe().pins().pinsCount(10), 5u);
}

TEST_F(FaceStakerigTest, PinUnpinAndSpringBackBelongToTheTrackersKnobOnly) {
  const struct {
    const char* nodeClass;
    const char* knobClass;
    bool tracker;
  } rows[] = {{"MienmoldToolTest", "MienmoldKnob", false}, {"FaceEmotionsToolTest", "FaceEmotionsKnob", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.nodeClass);
    node = host.createNode(row.nodeClass, std::string("Knobs") + std::to_string(&row - rows));
    EXPECT_STREQ(pinKnob().Class(), row.knobClass);
    for (const char* name : {"controls", "unmorph", "remove_pins", "center_geo", "auto_rigidity", "model_rigidity",
                             "pins_color", "residuals_color"})
      EXPECT_TRUE(hasKnob(name)) << name;
    for (const char* name : {"pin_unpin", "unpinned_pins_color", "spring_pins_back"})
      EXPECT_EQ(hasKnob(name), row.tracker) << name;
    EXPECT_EQ(pinKnob().doSpringPinsBack(), row.tracker);
    EXPECT_TRUE(pinKnob().doTransformationRecalculationOnRemovePin());
    const DD::Image::Knob* rigidity = host.knob(node, "model_rigidity");
    EXPECT_TRUE(rigidity->flag(0x10) && rigidity->flag(0x4) && rigidity->flag(0x4000));
  }
}

class FaceEmotionsKnobTest : public FaceStakerigTest {
 protected:
  const char* nodeClass() const override { return "FaceEmotionsToolTest"; }
  std::vector<hx::Pin> pinsAt(int frame) {
    std::vector<hx::Pin> pins;
    probe().pins().fillPointVectors(frame, sr::detail::SRProjector(pinKnob(), nullptr), pins);
    return pins;
  }
};

TEST_F(FaceEmotionsKnobTest, TheCurrentFrameAloneTakesPart) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(30, points, frontal(), frontal(), glm::vec2(4.0f, 0.0f));
  probe().setKeyAt(10);
  host.setFrame(30.4);
  std::vector<double> frames;
  std::vector<mn::solver::KeyFrameMatchings> matchings;
  std::size_t current = 99;
  EXPECT_EQ(probe().loadMatchings(frames, matchings, current), 5u);
  EXPECT_EQ(frames, (std::vector<double>{30.0}));
  EXPECT_EQ(current, 0u);
}

// Switching spring-back on keeps the pins and lets those of the current
// frame follow the face again, in one undo step; switching it off changes
// nothing.
TEST_F(FaceEmotionsKnobTest, SpringBackKeepsThePinsAndSpringsThemBack) {
  const std::vector<rg::SurfacePoint> points = frontPoints(3);
  pinAt(30, points, frontal(), frontal());
  host.setValue(node, "spring_pins_back", 0);
  ASSERT_EQ(probe().pins().pinsCount(30), 3u);
  const glm::vec2 moved = project(30, points[0]) + glm::vec2(15.0f, -9.0f);
  probe().pins().moveHandler(30, 0, moved);
  EXPECT_EQ(pinsAt(30)[0].imgPos(), moved);

  host.setValue(node, "spring_pins_back", 1);
  ASSERT_EQ(probe().pins().pinsCount(30), 3u);
  ASSERT_EQ(pinsAt(30).size(), 3u);
  EXPECT_LT(glm::distance(pinsAt(30)[0].imgPos(), project(30, points[0])), 1e-3f);
  // One step brings the positions back; the switch is the user's own step.
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(pinsAt(30)[0].imgPos(), moved);
  EXPECT_EQ(probe().pins().pinsCount(30), 3u);
}

// Pins placed, dragged and deleted in the viewer.
class FacePinViewerTest : public FaceStakerigTest {
 protected:
  void SetUp() override {
    FaceStakerigTest::SetUp();
    std::string why;
    if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
    host.viewer(node).setPan(kW / 2.0f, kH / 2.0f);
  }
  bool mouse(int event, const glm::vec2& image, int button = 1) {
    return host.viewer(node).mouse(event, image.x, kH - image.y, button, 0, true);
  }
};

TEST_F(FacePinViewerTest, ADragSolvesTheFaceAndOneUndoRevertsIt) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(30, points, frontal(), frontal());
  host.viewer(node).redraw();
  const std::vector<double> argsBefore = probe().modelArgs();
  const auto poseBefore = probe().poseAt(30);
  const glm::vec2 start = project(30, points[2]);
  const std::size_t solvesBefore = pinKnob().solveCount();
  ASSERT_TRUE(mouse(DD::Image::PUSH, start));
  ASSERT_TRUE(mouse(DD::Image::DRAG, start + glm::vec2(4.0f, 3.0f)));
  ASSERT_TRUE(mouse(DD::Image::DRAG, start + glm::vec2(8.0f, 6.0f)));
  ASSERT_TRUE(mouse(DD::Image::RELEASE, start + glm::vec2(8.0f, 6.0f)));
  EXPECT_GE(pinKnob().solveCount(), solvesBefore + 2);
  EXPECT_EQ(pinKnob().lastOutcome().kind, Kind::Face);
  EXPECT_NE(probe().modelArgs(), argsBefore);
  EXPECT_EQ(probe().keyFrames(), (std::vector<double>{30.0}));
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(probe().modelArgs(), argsBefore);
  EXPECT_EQ(probe().poseAt(30).second, poseBefore.second);
  EXPECT_TRUE(probe().keyFrames().empty());
}

TEST_F(FacePinViewerTest, EveryDeletionSolvesAgain) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(30, points, frontal(), frontal(), glm::vec2(6.0f, -4.0f));
  host.viewer(node).redraw();
  for (std::size_t left = 4; left >= 3; --left) {
    SCOPED_TRACE(left);
    const std::size_t before = pinKnob().solveCount();
    std::vector<hx::Pin> pins;
    probe().pins().fillPointVectors(30, sr::detail::SRProjector(pinKnob(), nullptr), pins);
    const glm::vec2 at = pins.back().imgPos();
    ASSERT_TRUE(mouse(DD::Image::PUSH, at, 3));
    ASSERT_TRUE(mouse(DD::Image::RELEASE, at, 3));
    EXPECT_EQ(probe().pins().pinsCount(30), left);
    EXPECT_EQ(pinKnob().solveCount(), before + 1);
    EXPECT_EQ(pinKnob().lastOutcome().kind, left >= 4 ? Kind::Face : Kind::Rigid);
    host.viewer(node).redraw();
  }
}

TEST_F(FacePinViewerTest, RigidityEditedDuringADragIsNotSolved) {
  const std::vector<rg::SurfacePoint> points = frontPoints(5);
  pinAt(30, points, frontal(), frontal());
  host.setValue(node, "auto_rigidity", 0);
  host.viewer(node).redraw();
  const glm::vec2 start = project(30, points[1]);
  ASSERT_TRUE(mouse(DD::Image::PUSH, start));
  ASSERT_TRUE(pinKnob().interaction().active());
  const std::size_t before = pinKnob().solveCount();
  host.setValue(node, "model_rigidity", 3.0);
  EXPECT_EQ(pinKnob().solveCount(), before);
  ASSERT_TRUE(mouse(DD::Image::RELEASE, start));
}

// The tracker's per-frame residual scale: from the face's size on screen
// with automatic rigidity, else from the rigidity.
TEST_F(FaceEmotionsKnobTest, ResidualScaleFollowsTheFaceOrTheRigidity) {
  probe().setPoseAt(30, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -50.0f));
  const rg::Geo& geo = probe().transformedGeoAt(30);
  glm::vec2 lo(1e30f), hi(-1e30f);
  const glm::mat4 pvm = probe().projection() * probe().poseMatAt(30);
  for (std::size_t i = 0; i < geo.mesh(0).pointsCount(); ++i) {
    const glm::vec4 c = pvm * glm::vec4(geo.point(i), 1.0f);
    lo = glm::min(lo, glm::vec2(c) / c.w);
    hi = glm::max(hi, glm::vec2(c) / c.w);
  }
  const double side = std::max(hi.x - lo.x, hi.y - lo.y);
  EXPECT_NEAR(probe().residualsWeightScaleAt(30), 1.0 / side, 1e-4 / side);
  host.setValue(node, "auto_rigidity", 0);
  host.setValue(node, "model_rigidity", 0.25);
  EXPECT_NEAR(probe().residualsWeightScaleAt(30), 0.001 / 0.25, 1e-12);
}

TEST_F(FaceStakerigTest, CenterGeoPutsTheFaceInFrontOfTheCameraAndKeysTheFrame) {
  probe().setPoseAt(30, glm::vec3(0.0f), glm::vec3(40.0f, 30.0f, 20.0f));
  host.press(node, "center_geo");
  const glm::mat4 pose = probe().poseMatAt(30);
  const glm::vec4 c = probe().projection() * pose * glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_GT(c.w, 0.0f) << "the face is behind the camera";
  EXPECT_NEAR(c.x / c.w, kW / 2.0f, kW / 4.0f);
  EXPECT_NEAR(c.y / c.w, kH / 2.0f, kH / 4.0f);
}

// The face fitted by hand in the viewer: on three keyframes of a full-HD
// plate, 12 pins each placed on the face under its start pose and dragged,
// in whole pixels, to where their surface points lie on the known face at
// its known pose. Every drag step solves; at the end the poses are within
// 0.2 degrees and 0.5 % of depth and every pin within half a pixel.
TEST_F(FacePinViewerTest, TwelvePinsDraggedOnThreeKeyframesRecoverTheFace) {
  constexpr int W = 1920, H = 1080;
  auto& viewer = host.viewer(node);
  viewer.setSize(W, H);
  viewer.setPan(W / 2.0f, H / 2.0f);
  probe().setCamera(glm::mat4(1.0f), test::pixelProjection(3000.0f, W / 2.0f, H / 2.0f));
  auto at = [&](int event, const glm::vec2& image) { return viewer.mouse(event, image.x, H - image.y, 1, 0, true); };

  // The known face: its arguments applied to the neutral geometry.
  std::vector<double> truthArgs(probe().argsCount(), 0.0);
  for (std::size_t i = 0; i < truthArgs.size() && i < 10; ++i) truthArgs[i] = (i % 2 ? -0.3 : 0.4) / (1.0 + i);
  rg::Geo truthGeo = probe().modelGeometry();
  probe().mods().model.apply(truthArgs, truthGeo);
  const Pose truths[] = {{glm::vec3(0.05f, 0.3f, 0.0f), glm::vec3(2.0f, 1.0f, -55.0f)},
                         {glm::vec3(-0.05f, -0.25f, 0.03f), glm::vec3(-3.0f, 0.5f, -62.0f)},
                         {glm::vec3(0.1f, 0.0f, -0.04f), glm::vec3(0.0f, -1.5f, -58.0f)}};
  const int frames[] = {10, 20, 30};
  const glm::mat4 projection = probe().projection();
  auto truthImage = [&](int k, const rg::SurfacePoint& sp) {
    glm::vec3 p(0.0f);
    EXPECT_TRUE(rg::getSurfacePoint(truthGeo, sp, p));
    const glm::vec4 c = projection * math::toMat4(truths[k].rotation, truths[k].translation) * glm::vec4(p, 1.0f);
    return glm::vec2(c) / c.w;
  };
  const std::vector<rg::SurfacePoint> points = frontPoints(12);
  // The rigidity set by hand, as for a face fitted with care: the automatic
  // one (about 0.9 here) holds the face too stiff for its known arguments
  // (depths 0.6 % off), and far lower ones (0.03) let the arguments trade
  // against the depth (0.59 % off) and 0.1 against the rotation (0.27
  // degrees). At 0.08: rotations within 0.13 degrees, depths 0.12 %, pins
  // 0.49 px (whole-pixel targets).
  host.setValue(node, "auto_rigidity", 0);
  host.setValue(node, "model_rigidity", 0.08);
  const float off = glm::radians(4.0f);
  for (int k = 0; k < 3; ++k)
    probe().setPoseAt(frames[k], truths[k].rotation + glm::vec3(off, -off, off),
                      truths[k].translation + glm::vec3(1.0f, -1.0f, 3.0f));
  // Two passes: the pins first, then each dragged once more onto its
  // target, as a user refines after the face has settled.
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(frames[k]);
      host.setFrame(frames[k]);
      for (std::size_t i = 0; i < points.size(); ++i) {
        const glm::vec2 from = glm::round(project(frames[k], points[i]));
        if (pass == 0) {
          ASSERT_TRUE(at(DD::Image::PUSH, from));
        } else {
          // Pressing on the pin takes it.
          std::vector<hx::Pin> pins;
          probe().pins().fillPointVectors(frames[k], sr::detail::SRProjector(pinKnob(), nullptr), pins);
          ASSERT_TRUE(at(DD::Image::PUSH, pins[i].imgPos()));
        }
        std::vector<hx::Pin> pins;
        probe().pins().fillPointVectors(frames[k], sr::detail::SRProjector(pinKnob(), nullptr), pins);
        ASSERT_EQ(pins.size(), i + 1 + (pass == 1 ? points.size() - i - 1 : 0));
        const glm::vec2 target = glm::round(truthImage(k, hx::detail::convert(pins[i].surfacePoint())));
        const glm::vec2 pressed = pins[i].imgPos();
        ASSERT_TRUE(at(DD::Image::DRAG, glm::round(0.5f * (pressed + target))));
        ASSERT_TRUE(at(DD::Image::DRAG, target));
        ASSERT_TRUE(at(DD::Image::RELEASE, target));
      }
    }
  }
  EXPECT_EQ(probe().keyFrames(), (std::vector<double>{10.0, 20.0, 30.0}));
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(frames[k]);
    const glm::mat4 solved = probe().poseMatAt(frames[k]);
    const glm::mat4 truth = math::toMat4(truths[k].rotation, truths[k].translation);
    const glm::mat3 dr = glm::transpose(glm::mat3(truth)) * glm::mat3(solved);
    const float angle = std::acos(std::clamp((dr[0][0] + dr[1][1] + dr[2][2] - 1.0f) / 2.0f, -1.0f, 1.0f));
    EXPECT_LT(glm::degrees(angle), 0.2f);
    EXPECT_LT(std::abs(solved[3][2] - truth[3][2]) / std::abs(truth[3][2]), 0.005f);
    std::vector<hx::Pin> pins;
    probe().pins().fillWithEnabledPointVectors(frames[k], sr::detail::SRProjector(pinKnob(), nullptr), pins);
    ASSERT_EQ(pins.size(), points.size());
    for (const hx::Pin& pin : pins)
      EXPECT_LT(glm::distance(project(frames[k], hx::detail::convert(pin.surfacePoint())), pin.imgPos()), 0.5f);
  }
}

}  // namespace
}  // namespace facetest
