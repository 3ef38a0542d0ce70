/*
 * Checks how a set of pins turns into a new pose: rigid, rigid with the focal length, or rigged
 * through bones. Most tests build a scene with a known true pose, place pins at the projections
 * under it, let the update start from another pose and compare the result with the truth. The fake
 * tool records every write with its kind, frame and undo step, which shows the path the update
 * took. The rigged tests use a chain of two bones to look at how a single pin's move is shared
 * between them.
 */
#include "pins/pose_update.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "host/framework/undo.h"
#include "pins/projector.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/support/scenes.h"

namespace {

using pinstest::FakeStakerig;
using pinstest::FakeStakerigProjector;

// A box of 2 x 1.5 x 1 with its 8 corners as points and 6 quads.
rg::Geo boxGeo() {
  rg::MeshBuilder b;
  // The bits of i choose the side on x, y and z. Corner 5 is binary 101, so it lies at (1, -0.75,
  // 0.5), and the odd corners are those at x = +1, which the bone chain below relies on.
  for (int i = 0; i < 8; ++i)
    b.addPoint({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 0.75f : -0.75f, (i & 4) ? 0.5f : -0.5f});
  // Corners 1 and 2 are diagonal on this face, so the order 0, 1, 3, 2 goes round its edge instead
  // of crossing it.
  b.addFace({0, 1, 3, 2}).addFace({4, 5, 7, 6}).addFace({0, 1, 5, 4});
  b.addFace({2, 3, 7, 6}).addFace({0, 2, 6, 4}).addFace({1, 3, 7, 5});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// The index is not checked against the geometry, which lets a test make a pin on a point the box
// does not have.
rg::SurfacePoint corner(std::size_t k) {
  rg::SurfacePoint sp;
  sp.barycentric = {1.0f, 0.0f, 0.0f};
  sp.pointIdxs = {{k, k, k}};
  return sp;
}

struct PoseScene {
  FakeStakerig tool;
  // The pose the pins are made from. The tool's own global transformation is where the solve
  // starts.
  glm::mat4 truth{1.0f};
};

PoseScene makeSetup(std::uint64_t seed) {
  PoseScene s;
  s.tool.geo = boxGeo();
  // The camera is shifted from the origin, so the view is not the identity and a solve that left
  // it out would miss the truth.
  s.tool.inverseView = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, -0.2f, 0.0f));
  s.tool.view = glm::inverse(s.tool.inverseView);
  s.tool.projection = test::pixelProjection(1200.0f, 640.0f, 360.0f);
  // Each test passes its own seed, so its starting pose is the same on every run.
  test::Rng rng(seed);
  s.truth = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, -0.1f, -5.0f)) *
            glm::rotate(glm::mat4(1.0f), 0.4f, glm::normalize(glm::vec3(1, 2, 0.5f)));
  // 10 degrees and 5 % of the depth away from the truth.
  s.tool.global = test::perturbPose(s.truth, 10.0, 0.25, rng);
  return s;
}

// Pins on the given corners at their projections under the truth, rounded
// to whole pixels as mouse positions are.
std::vector<hx::Pin> pinsUnderTruth(const PoseScene& s, const std::vector<std::size_t>& corners) {
  std::vector<hx::Pin> pins;
  // Uses the true pose and not the tool's current one, so the pins ask for a move from where the
  // tool stands. Rounding shifts a pin by up to half a pixel on each axis, which is why the
  // comparisons with the truth need a tolerance.
  const glm::mat4 pvm = s.tool.projection * s.tool.view * s.truth;
  for (std::size_t k : corners) {
    const glm::vec3 p = math::transform(s.tool.geo.point(k), pvm);
    pins.emplace_back(glm::vec2(std::round(p.x), std::round(p.y)), hx::detail::convert(corner(k)), true);
  }
  return pins;
}

}  // namespace

TEST(PoseUpdate, RigidDragRecoversTheTruePose) {
  PoseScene s = makeSetup(7);
  FakeStakerigProjector projector(s.tool);
  cn::Undo undo;
  sr::PoseUpdateInput in;
  in.frame = 4.0;
  in.projector = &projector;
  in.pins = pinsUnderTruth(s, {0, 1, 2, 3, 5, 6});
  in.undo = &undo;
  EXPECT_EQ(sr::updatePoseFromPins(s.tool, in), sr::PoseUpdateKind::Rigid);
  EXPECT_LT(test::rotationErrorDeg(s.tool.global, s.truth), 0.1);
  // The limit is 0.2 % of the depth of 5, or 0.01 units.
  EXPECT_LT(test::translationError(s.tool.global, s.truth), 0.002 * 5.0);
  // A rigid update writes the whole matrix first and then the key at the input's frame. Both go
  // into the caller's undo step, so one undo takes back the pose and its key together.
  ASSERT_EQ(s.tool.writes.size(), 2u);
  EXPECT_EQ(s.tool.writes[0].what, "globalMat");
  EXPECT_EQ(s.tool.writes[1].what, "key");
  EXPECT_EQ(s.tool.writes[1].frame, 4.0);
  EXPECT_EQ(s.tool.writes[0].undo, &undo);
  EXPECT_EQ(s.tool.writes[1].undo, &undo);
}

TEST(PoseUpdate, PinOffTheGeometryDoesNotShiftThePairs) {
  PoseScene s = makeSetup(8);
  FakeStakerigProjector projector(s.tool);
  cn::Undo undo;
  sr::PoseUpdateInput in;
  in.projector = &projector;
  in.pins = pinsUnderTruth(s, {0, 1, 2, 3, 5, 6});
  // A pin on a point the geometry doesn't have, first in the list.
  in.pins.insert(in.pins.begin(), hx::Pin({5.0f, 5.0f}, hx::detail::convert(corner(40)), true));
  in.undo = &undo;
  EXPECT_EQ(sr::updatePoseFromPins(s.tool, in), sr::PoseUpdateKind::Rigid);
  // Corner 40 has no position, so its pin must be dropped together with its image point. Were only
  // one of the two dropped, each remaining pixel would be paired with the wrong corner and the
  // rotation would be far off.
  EXPECT_LT(test::rotationErrorDeg(s.tool.global, s.truth), 0.1);
}

TEST(PoseUpdate, PinsAlreadyOnTheirProjectionsWriteNothing) {
  PoseScene s = makeSetup(9);
  // Starts at the truth, so the only error left is the one added to the pins below.
  s.tool.global = s.truth;
  FakeStakerigProjector projector(s.tool);
  cn::Undo undo;
  sr::PoseUpdateInput in;
  in.projector = &projector;
  const glm::mat4 pvm = s.tool.projection * s.tool.view * s.truth;
  for (std::size_t k : {0u, 3u, 5u, 6u}) {
    const glm::vec3 p = math::transform(s.tool.geo.point(k), pvm);
    // Not rounded to whole pixels: an offset of 0.004 pixels must still count as being in place.
    in.pins.emplace_back(glm::vec2(p.x + 0.004f, p.y), hx::detail::convert(corner(k)), true);
  }
  in.undo = &undo;
  EXPECT_EQ(sr::updatePoseFromPins(s.tool, in), sr::PoseUpdateKind::None);
  EXPECT_TRUE(s.tool.writes.empty());
  // One pin moved by 0.02 pixels is enough to trigger an update, so the tolerance lies between the
  // two offsets.
  in.pins[2].setImgPos(in.pins[2].imgPos() + glm::vec2(0.0f, 0.02f));
  EXPECT_NE(sr::updatePoseFromPins(s.tool, in), sr::PoseUpdateKind::None);
}

TEST(PoseUpdate, EstimationWritesFocalWithFourPinsOnly) {
  // Asking for the focal length is not enough by itself. With three pins the update falls back to
  // a plain rigid solve, and with six it writes the focal length as well.
  const struct {
    std::size_t pins;
    sr::PoseUpdateKind kind;
  } rows[] = {{3, sr::PoseUpdateKind::Rigid}, {6, sr::PoseUpdateKind::RigidWithFocal}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pins);
    PoseScene s = makeSetup(10);
    FakeStakerigProjector projector(s.tool);
    cn::Undo undo;
    sr::PoseUpdateInput in;
    in.projector = &projector;
    std::vector<std::size_t> corners = {0, 1, 2, 3, 5, 6};
    // Keeps the first corners of the list, so the smaller set is 0, 1 and 2.
    corners.resize(row.pins);
    in.pins = pinsUnderTruth(s, corners);
    in.estimateFocalLength = true;
    in.undo = &undo;
    EXPECT_EQ(sr::updatePoseFromPins(s.tool, in), row.kind);
    const bool wroteFocal =
        std::any_of(s.tool.writes.begin(), s.tool.writes.end(), [](const auto& w) { return w.what == "focal"; });
    EXPECT_EQ(wroteFocal, row.kind == sr::PoseUpdateKind::RigidWithFocal);
    // The tolerance is 60 pixels. A longer focal length and a greater distance look much alike, so
    // whole-pixel pins settle it only roughly.
    if (wroteFocal) EXPECT_NEAR(s.tool.focal, 1200.0f, 1200.0f * 0.05f);
  }
}

TEST(PoseUpdate, RiggedPinsNeeded) {
  // The values follow min(4, 7 - fixed): none to three fixed globals need 4 pins, four need 3,
  // five need 2 and all six need 1.
  const std::size_t expected[] = {4, 4, 4, 4, 3, 2, 1};
  for (std::size_t fixed = 0; fixed <= 6; ++fixed) {
    SCOPED_TRACE(fixed);
    EXPECT_EQ(sr::riggedPinsNeeded(fixed), expected[fixed]);
  }
}

namespace {

// The box with one bone moving all its points.
rg::SceneHolder oneBoneScene() {
  rg::Bone bone;
  bone.name = "Bone0";
  // Offsets and weights have one entry per mesh, and the box is a single mesh.
  bone.offsets = {glm::mat4(1.0f)};
  bone.weights.resize(1);
  for (std::size_t p = 0; p < 8; ++p) bone.weights[0].emplace_back(p, 1.0f);
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  root.addChild(rg::GeoNode(bone.name, glm::mat4(1.0f)));
  return rg::SceneHolder(rg::RiggedGeo(boxGeo(), {bone}, root, {glm::mat4(1.0f)}, false), glm::mat4(1.0f));
}

}  // namespace

TEST(PoseUpdate, RigidOrRiggedByPinCountAndFixedGlobals) {
  // The pin counts sit at the limits given by riggedPinsNeeded: with no fixed globals 3 pins stay
  // rigid and 4 are rigged, with four fixed 3 are enough, and with six fixed a single pin will do.
  const struct {
    int fixedGlobal;
    std::size_t pins;
    sr::PoseUpdateKind kind;
  } rows[] = {
      {0, 3, sr::PoseUpdateKind::Rigid},
      {0, 4, sr::PoseUpdateKind::Rigged},
      {4, 3, sr::PoseUpdateKind::Rigged},
      {6, 1, sr::PoseUpdateKind::Rigged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.fixedGlobal << " fixed, " << row.pins << " pins");
    PoseScene s = makeSetup(11);
    s.tool.scene = oneBoneScene();
    // Twelve flags are six for the global transformation followed by six for the one bone, so the
    // loop below only ever fixes global values.
    s.tool.fixed.assign(12, false);
    for (int i = 0; i < row.fixedGlobal; ++i) s.tool.fixed[i] = true;
    s.tool.pose = {{glm::vec3(0.0f), glm::vec3(0.0f)}, {glm::vec3(0.0f), glm::vec3(0.0f)}};
    FakeStakerigProjector projector(s.tool);
    cn::Undo undo;
    sr::PoseUpdateInput in;
    in.projector = &projector;
    std::vector<std::size_t> corners = {0, 1, 2, 3, 5, 6};
    corners.resize(row.pins);
    in.pins = pinsUnderTruth(s, corners);
    in.draggedPin = 0;
    in.undo = &undo;
    EXPECT_EQ(sr::updatePoseFromPins(s.tool, in), row.kind);
    std::vector<std::string> what;
    for (const auto& w : s.tool.writes) what.push_back(w.what);
    // A rigged update writes the global transformation and the bones separately, where a rigid one
    // writes a single matrix. Both set the key last, after the values it is meant to hold.
    if (row.kind == sr::PoseUpdateKind::Rigged)
      EXPECT_EQ(what, (std::vector<std::string>{"global", "bone", "key"}));
    else
      EXPECT_EQ(what, (std::vector<std::string>{"globalMat", "key"}));
  }
}

namespace {

// The box on a chain of two bones, "Upper" then its child "Lower": the
// corners at x = -1 follow Upper, those at x = +1 follow Lower.
rg::SceneHolder twoBoneChain() {
  std::vector<rg::Bone> bones(2);
  bones[0].name = "Upper";
  bones[1].name = "Lower";
  for (auto& b : bones) {
    b.offsets = {glm::mat4(1.0f)};
    b.weights.resize(1);
  }
  // Bit 0 of the corner index is its side on x, so even corners go to Upper and odd ones to Lower.
  // As Lower hangs below Upper, a pin on an odd corner can be reached by turning either bone,
  // which leaves the solver a choice the tests can measure.
  for (std::size_t p = 0; p < 8; ++p) bones[p & 1].weights[0].emplace_back(p, 1.0f);
  rg::GeoNode upper("Upper", glm::mat4(1.0f));
  upper.addChild(rg::GeoNode("Lower", glm::mat4(1.0f)));
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  root.addChild(upper);
  return rg::SceneHolder(rg::RiggedGeo(boxGeo(), bones, root, {glm::mat4(1.0f), glm::mat4(1.0f)}, false),
                         glm::mat4(1.0f));
}

// The chain 5 units in front of the camera, the global transformation
// fixed, the bones posed at `pose` (global first); the fake's geometry is
// the posed box, as the node's would be.
PoseScene chainSetup(const std::vector<std::pair<glm::vec3, glm::vec3>>& pose) {
  PoseScene s;
  s.tool.scene = twoBoneChain();
  s.tool.posable = true;
  s.tool.view = glm::mat4(1.0f);
  s.tool.inverseView = glm::mat4(1.0f);
  s.tool.projection = test::pixelProjection(1200.0f, 640.0f, 360.0f);
  s.tool.global = math::toMat4(pose[0].first, pose[0].second);
  // Eighteen flags are six for the global transformation and six for each bone. Fixing all the
  // global ones makes a single pin enough for a rigged solve and forces the bones to do the
  // moving.
  s.tool.fixed.assign(18, false);
  for (int i = 0; i < 6; ++i) s.tool.fixed[i] = true;
  s.tool.pose = pose;
  // Entry 0 of the pose is the global transformation, so bone b is at b + 1. The bones have to be
  // set before the geometry is taken from the scene, or the box would be in its unposed shape.
  for (std::size_t b = 0; b < 2; ++b)
    s.tool.scene.setBoneTransformation(b, math::toMat4(pose[b + 1].first, pose[b + 1].second));
  s.tool.geo = s.tool.scene.riggedGeo().transformed();
  // Truth and current pose are the same here, so pins made from it start exactly where the posed
  // corners are seen, apart from rounding.
  s.truth = s.tool.global;
  return s;
}

const std::vector<std::pair<glm::vec3, glm::vec3>> kRestPose = {
    {glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -5.0f)}, {glm::vec3(0.0f), glm::vec3(0.0f)},
    {glm::vec3(0.0f), glm::vec3(0.0f)}};

float change(const std::pair<glm::vec3, glm::vec3>& a, const std::pair<glm::vec3, glm::vec3>& b) {
  // Adds a rotation difference to a translation difference. The sum has no unit of its own and
  // serves only to compare moves with each other.
  return glm::length(a.first - b.first) + glm::length(a.second - b.second);
}

}  // namespace

// The dragged pin's own bone moves and the bones further up the chain
// barely do; without a dragged pin both bones share the move evenly.
TEST(PoseUpdate, RiggedDragMovesTheDraggedPinsBoneMost) {
  float upperShare[2] = {0.0f, 0.0f};
  for (int dragged : {0, -1}) {
    SCOPED_TRACE(dragged);
    PoseScene s = chainSetup(kRestPose);
    FakeStakerigProjector projector(s.tool);
    cn::Undo undo;
    sr::PoseUpdateInput in;
    in.projector = &projector;
    // Corner 1 is odd, so Lower moves it directly and Upper only through the chain.
    in.pins = pinsUnderTruth(s, {1});  // a corner of the lower bone
    // The corner is 5.5 units from the camera, so 25 pixels at focal length 1200 ask for a move of
    // about 0.11 units.
    in.pins[0].setImgPos(in.pins[0].imgPos() + glm::vec2(25.0f, 0.0f));
    in.pinIndices = {0};
    in.draggedPin = dragged;
    in.initialTransformations = kRestPose;
    in.undo = &undo;
    ASSERT_EQ(sr::updatePoseFromPins(s.tool, in), sr::PoseUpdateKind::Rigged);
    const float upper = change(s.tool.pose[1], kRestPose[1]);
    const float lower = change(s.tool.pose[2], kRestPose[2]);
    // Makes sure that something moved, which also keeps the division below away from zero.
    ASSERT_GT(upper + lower, 0.01f);
    // Slot 0 holds the run with a dragged pin, slot 1 the one without.
    upperShare[dragged == 0 ? 0 : 1] = upper / (upper + lower);
    // The pin reaches the mouse either way.
    const glm::vec3 p = math::transform(s.tool.scene.riggedGeo().transformed().point(1),
                                        s.tool.projection * s.tool.view * s.tool.global);
    // Measured on the scene's posed geometry, which follows the bones just written. The shares may
    // only be compared if both solves really satisfied the pin.
    EXPECT_NEAR(p.x, in.pins[0].imgPos().x, 0.5f);
  }
  EXPECT_LT(upperShare[0], 0.2f) << "dragged";
  EXPECT_GT(upperShare[1], 0.3f) << "no pin dragged";
}

// During a drag the bones are drawn toward the pose at the press, not the
// pose of the last drag event: with the pin dragged back to where it was
// pressed, the solve lands nearer the press pose than the same solve drawn
// toward the current pose.
TEST(PoseUpdate, RiggedDragIsDrawnTowardThePressPose) {
  auto current = kRestPose;
  // Bends both bones away from the rest pose, as earlier events of the same drag would have left
  // them.
  current[1].first = glm::vec3(0.0f, 0.0f, 0.15f);
  current[2].first = glm::vec3(0.0f, 0.1f, -0.2f);
  current[2].second = glm::vec3(0.05f, 0.1f, 0.0f);
  const PoseScene press = chainSetup(kRestPose);
  // Where corner 1 is seen in the press pose, which is the pixel the mouse has returned to.
  const glm::vec2 pressed(math::transform(press.tool.geo.point(1),
                                          press.tool.projection * press.tool.view * press.tool.global));
  float distance[2] = {0.0f, 0.0f};
  for (int toPress : {1, 0}) {
    SCOPED_TRACE(toPress);
    PoseScene s = chainSetup(current);
    FakeStakerigProjector projector(s.tool);
    cn::Undo undo;
    sr::PoseUpdateInput in;
    in.projector = &projector;
    in.pins = pinsUnderTruth(s, {1});
    // The helper placed the pin under the bent pose. Only its surface point is kept, and the image
    // position becomes the pressed one.
    in.pins[0].setImgPos(pressed);
    in.pinIndices = {0};
    in.draggedPin = 0;
    if (toPress) in.initialTransformations = kRestPose;  // else: none, the current pose
    in.undo = &undo;
    ASSERT_EQ(sr::updatePoseFromPins(s.tool, in), sr::PoseUpdateKind::Rigged);
    const glm::vec3 p = math::transform(s.tool.scene.riggedGeo().transformed().point(1),
                                        s.tool.projection * s.tool.view * s.tool.global);
    // Both runs have to bring the pin to the mouse. One pin gives two conditions for the many free
    // values of two bones, so which pose is reached depends on the pose the solve is drawn toward.
    EXPECT_NEAR(p.x, pressed.x, 0.5f);
    EXPECT_NEAR(p.y, pressed.y, 0.5f);
    // Slot 1 is the run drawn toward the press pose and slot 0 the one drawn toward the current
    // pose. The first has to end less than half as far from the press pose as the second.
    distance[toPress] = change(s.tool.pose[1], kRestPose[1]) + change(s.tool.pose[2], kRestPose[2]);
  }
  EXPECT_LT(distance[1], 0.5f * distance[0])
      << "distance from the press pose: drawn toward it " << distance[1] << ", toward the current pose "
      << distance[0];
}
