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
#include "ndk/Knob.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/Viewer.h"
#include "pins/pins_storage.h"
#include "pins/projector.h"
#include "tests/facetool/face_fixture.h"
#include "tests/facetool/plugin/face_stakerig_probe.h"

namespace facetest {
namespace {

using Kind = mn::sr::FaceSolveOutcome::Kind;

constexpr int kW = 640;
constexpr int kH = 480;
constexpr float kFocal = 1000.0f;

glm::mat4 pixelProjection(float focal, float cx, float cy) {
  const float n = 0.1f, f = 10000.0f;
  glm::mat4 p(0.0f);
  p[0][0] = focal;
  p[1][1] = focal;
  p[2][0] = -cx;
  p[2][1] = -cy;
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * f * n / (f - n);
  return p;
}

struct Pose {
  glm::vec3 rotation;
  glm::vec3 translation;
};

class FaceStakerigTest : public FaceTest {
 protected:
  void SetUp() override {
    FaceTest::SetUp();
    node = host.createNode(nodeClass());
    probe().setCamera(glm::mat4(1.0f), pixelProjection(kFocal, kW / 2.0f, kH / 2.0f));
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
    probe().setCamera(glm::mat4(1.0f), pixelProjection(kFocal, kW / 2.0f, kH / 2.0f));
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
  probe().setCamera(glm::mat4(1.0f), pixelProjection(3000.0f, 960.0f, 540.0f));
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

}  // namespace
}  // namespace facetest
