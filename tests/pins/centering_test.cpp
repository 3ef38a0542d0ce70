/*
 * Runs sr::doCenterGeo and sr::doResetBones against a FakeStakerig and judges them by the writes
 * it records and the placement it ends up with. The fake stores the matrix that centring writes,
 * so projecting through its global afterwards tests the outcome, and a second call starts from the
 * result of the first. The list of writes grows until a test clears it.
 */
#include "pins/centering.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/math/geometry_math.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/support/scenes.h"

namespace {

using pinstest::FakeStakerig;

FakeStakerig cameraTool() {
  FakeStakerig t;
  // Camera at (0, 0, 20) looking down -z, 640 x 480 image, centred principal point.
  t.inverseView = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, 20));
  t.view = glm::inverse(t.inverseView);
  t.projection = test::pixelProjection(800.0f, 320.0f, 240.0f);
  t.box = {glm::vec3(-2.0f, -1.0f, -0.5f), glm::vec3(2.0f, 1.0f, 0.5f)};
  t.global = glm::translate(glm::mat4(1.0f), glm::vec3(5, 5, 0));
  return t;
}

}  // namespace

TEST(CenterGeo, WritesTransformAndKeyInOneUndoStep) {
  FakeStakerig t = cameraTool();
  EXPECT_EQ(sr::doCenterGeo(t), sr::CenterGeoResult::Written);
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[0].what, "globalMat");
  EXPECT_EQ(t.writes[1].what, "key");
  EXPECT_EQ(t.writes[0].frame, 12.0);
  EXPECT_EQ(t.writes[1].frame, 12.0);
  // The undo pointers serve as identities only; the step may have ended by now, so they must not
  // be dereferenced.
  EXPECT_EQ(t.writes[0].undo, t.writes[1].undo);

  // The front face (z = 0.5) spans the full image width: its corners
  // project to pixel columns 0 and 640, the rows stay inside.
  const glm::mat4 mvp = t.projection * t.view * t.global;
  // At focal length 800, a face 4 units wide fills 640 pixels at distance 5 (800 * 4 / 5), and its
  // height of 2 units then covers 320 of the 480 rows.
  const glm::vec3 lo = math::transform(glm::vec3(-2.0f, -1.0f, 0.5f), mvp);
  const glm::vec3 hi = math::transform(glm::vec3(2.0f, 1.0f, 0.5f), mvp);
  EXPECT_NEAR(lo.x, 0.0f, 1e-2f);
  EXPECT_NEAR(hi.x, 640.0f, 1e-2f);
  EXPECT_GT(lo.y, 0.0f);
  EXPECT_LT(hi.y, 480.0f);
}

TEST(CenterGeo, AlreadyCentredWritesNothing) {
  FakeStakerig t = cameraTool();
  ASSERT_EQ(sr::doCenterGeo(t), sr::CenterGeoResult::Written);
  t.writes.clear();
  EXPECT_EQ(sr::doCenterGeo(t), sr::CenterGeoResult::AlreadyCentred);
  EXPECT_TRUE(t.writes.empty());
}

// The inverted FLT_MAX box is what a min/max search over no points leaves behind.
TEST(CenterGeo, UnusableBoxOrCameraWritesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    FakeStakerig::Box box;
    bool nanCamera;
  } rows[] = {
      {"empty geometry", {glm::vec3(FLT_MAX), glm::vec3(-FLT_MAX)}, false},
      {"NaN corner", {glm::vec3(nan, 0, 0), glm::vec3(1)}, false},
      {"infinite corner", {glm::vec3(-1), glm::vec3(INFINITY, 1, 1)}, false},
      {"NaN camera", {glm::vec3(-1), glm::vec3(1)}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FakeStakerig t = cameraTool();
    t.box = row.box;
    // The view matrix stays finite here, so only inverseView can cause the skip.
    if (row.nanCamera) t.inverseView[3][0] = nan;
    EXPECT_EQ(sr::doCenterGeo(t), sr::CenterGeoResult::Skipped);
    EXPECT_TRUE(t.writes.empty());
  }
}

TEST(CenterGeo, ZeroPrincipalPointTermStillGivesFinitePlacement) {
  FakeStakerig t = cameraTool();
  // These two terms scale z; at zero the principal point sits at the image origin, and a placement
  // that divided by them would not be finite.
  t.projection[2][0] = 0.0f;
  t.projection[2][1] = 0.0f;
  EXPECT_EQ(sr::doCenterGeo(t), sr::CenterGeoResult::Written);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(t.global[c][r]));
}

TEST(ResetBones, AlwaysKeysTheFrameInOneUndoStep) {
  FakeStakerig t;
  t.context.setFrame(3.5);
  // The second run changes nothing, yet must write and key again, unlike centring, which stays
  // silent once in place.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    t.writes.clear();
    sr::doResetBones(t);
    ASSERT_EQ(t.writes.size(), 2u);
    EXPECT_EQ(t.writes[0].what, "initialBones");
    EXPECT_EQ(t.writes[1].what, "key");
    EXPECT_EQ(t.writes[1].frame, 3.5);
    EXPECT_EQ(t.writes[0].undo, t.writes[1].undo);
  }
}
