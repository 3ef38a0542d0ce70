#include "pins/projector.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/surface_point.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "tests/support/scenes.h"

namespace {

// A projector over a fixed set of object points: surface point corner 0 is
// the index; an index beyond the set does not resolve.
class PointsProjector : public sr::Projector {
 public:
  std::vector<glm::vec3> points;
  cn::scene::Mvp mvp;

  bool getSurfacePoint(double, const rg::SurfacePoint& sp, glm::vec3& out) const override {
    if (sp.pointIdxs[0] >= points.size()) return false;
    out = points[sp.pointIdxs[0]];
    return true;
  }
  cn::scene::Mvp getMvp(double) const override { return mvp; }
};

rg::SurfacePoint corner(std::size_t i) {
  rg::SurfacePoint sp;
  sp.barycentric = {1.0f, 0.0f, 0.0f};
  sp.pointIdxs = {{i, i, i}};
  return sp;
}

PointsProjector makeProjector() {
  PointsProjector pr;
  pr.mvp.projection = test::pixelProjection(1000.0f, 320.0f, 240.0f);
  pr.mvp.view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -10.0f));
  pr.mvp.inverseView = glm::inverse(pr.mvp.view);
  pr.mvp.model = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.0f, 0.0f));
  return pr;
}

}  // namespace

TEST(Projector, ProjectsThroughModelViewAndPixelProjection) {
  PointsProjector pr = makeProjector();
  // Object (0,0,0) -> world (1,0,0) -> camera (1,0,-10) -> x = 1000 * 1 / 10 + 320.
  // Object (0,2,5) -> world (1,2,5) -> camera (1,2,-5) -> (520, 640).
  pr.points = {{0.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 5.0f}};
  const struct {
    std::size_t idx;
    glm::vec2 expected;
  } rows[] = {{0, {420.0f, 240.0f}}, {1, {520.0f, 640.0f}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.idx);
    glm::vec2 out(-1.0f);
    ASSERT_TRUE(pr.project(3.0, corner(row.idx), out));
    EXPECT_NEAR(out.x, row.expected.x, 1e-3f);
    EXPECT_NEAR(out.y, row.expected.y, 1e-3f);
  }
}

TEST(Projector, UnresolvedSurfacePointLeavesOutputUntouched) {
  PointsProjector pr = makeProjector();
  pr.points = {{0.0f, 0.0f, 0.0f}};
  glm::vec2 out(7.0f, -3.0f);
  EXPECT_FALSE(pr.project(0.0, corner(5), out));
  EXPECT_EQ(out, glm::vec2(7.0f, -3.0f));
}

TEST(Projector, PointsOnOrBehindTheCameraHaveNoImagePosition) {
  PointsProjector pr = makeProjector();
  // World z = 10 is the camera plane (w = 0); z = 12 is behind the camera
  // (w < 0, which would project mirrored); z = 9.9 is just in front.
  pr.points = {{0.0f, 0.0f, 10.0f}, {0.0f, 1.0f, 12.0f}, {0.0f, 0.0f, 9.9f}};
  glm::vec2 out(7.0f, -3.0f);
  EXPECT_FALSE(pr.project(0.0, corner(0), out));
  EXPECT_FALSE(pr.project(0.0, corner(1), out));
  EXPECT_EQ(out, glm::vec2(7.0f, -3.0f));
  ASSERT_TRUE(pr.project(0.0, corner(2), out));
  EXPECT_NEAR(out.x, 320.0f + 1000.0f * 1.0f / 0.1f, 1.0f);
}

TEST(Projector, NanPoseGivesNoPosition) {
  PointsProjector pr = makeProjector();
  pr.points = {{0.0f, 0.0f, 0.0f}};
  pr.mvp.model[3][0] = std::numeric_limits<float>::quiet_NaN();
  glm::vec2 out(7.0f, -3.0f);
  EXPECT_FALSE(pr.project(0.0, corner(0), out));
  EXPECT_EQ(out, glm::vec2(7.0f, -3.0f));
}

TEST(PinInteractionContext, IdleStateBeforeStartAndAfterStop) {
  sr::PinInteractionContext ctx;
  EXPECT_FALSE(ctx.active());
  EXPECT_EQ(ctx.pin(), -1);
  EXPECT_EQ(ctx.undo(), nullptr);
  EXPECT_TRUE(ctx.initialTransformations().empty());

  const sr::PinInteractionContext::Transformations pose = {
      {{0.1f, 0.2f, 0.3f}, {1.0f, 2.0f, 3.0f}}, {{0.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
  ctx.start(pose, {100.0f, 50.0f}, 35.0f, 4);
  EXPECT_TRUE(ctx.active());
  EXPECT_NE(ctx.undo(), nullptr);
  EXPECT_EQ(ctx.pin(), 4);
  EXPECT_EQ(ctx.initialFocalLength(), 35.0f);
  EXPECT_EQ(ctx.initialTransformations(), pose);

  ctx.stop();
  EXPECT_FALSE(ctx.active());
  EXPECT_EQ(ctx.undo(), nullptr);
  EXPECT_TRUE(ctx.initialTransformations().empty());
  // These keep their values after the interaction.
  EXPECT_EQ(ctx.pin(), 4);
  EXPECT_EQ(ctx.initialFocalLength(), 35.0f);
  EXPECT_EQ(ctx.getPinPos({110.0f, 50.0f}, true), glm::vec2(100.0f + 10.0f / 3.333f, 50.0f));
}

TEST(PinInteractionContext, EachInteractionIsOneUndoGroup) {
  DD::Image::Knob a(nullptr, "a");
  DD::Image::Knob b(nullptr, "b");
  sr::PinInteractionContext ctx;
  ctx.start({}, {0.0f, 0.0f}, 0.0f, 0);
  const unsigned first = cn::detail::undoGroupCounter();
  ctx.undo()->addKnob(a);
  ctx.undo()->addKnob(b);
  EXPECT_TRUE(a.recordingUndo());
  EXPECT_EQ(cn::detail::undoRecordedCount(), 2u);
  // A second start without stop closes the first step (both knobs leave
  // recording) and opens the next group.
  ctx.start({}, {1.0f, 1.0f}, 0.0f, 1);
  EXPECT_FALSE(a.recordingUndo());
  EXPECT_FALSE(b.recordingUndo());
  EXPECT_EQ(cn::detail::undoGroupCounter(), (first + 1) % 65536);
  ASSERT_NE(ctx.undo(), nullptr);
  ctx.undo()->addKnob(a);
  EXPECT_TRUE(a.recordingUndo());
  ctx.stop();
  EXPECT_FALSE(a.recordingUndo());
  EXPECT_EQ(cn::detail::undoRecordedCount(), 0u);
  EXPECT_EQ(cn::detail::undoGroupCounter(), (first + 2) % 65536);
}

// The context ends only with its node, whose ops and knobs the host is
// deleting: an active step ends without a word to its knobs.
TEST(PinInteractionContext, DestroyedWhileActiveEndsTheStepWithoutTouchingItsKnobs) {
  DD::Image::Knob a(nullptr, "a");
  unsigned counter = 0;
  {
    sr::PinInteractionContext ctx;
    ctx.start({}, {0.0f, 0.0f}, 0.0f, 0);
    counter = cn::detail::undoGroupCounter();
    ctx.undo()->addKnob(a);
    EXPECT_TRUE(a.recordingUndo());
  }
  EXPECT_TRUE(a.recordingUndo());  // untouched: the host forgets a deleted node's knobs
  EXPECT_EQ(cn::detail::undoRecordedCount(), 0u);
  EXPECT_EQ(cn::detail::undoGroupCounter(), (counter + 1) % 65536);
  a.stop_add_to_undo();
}

TEST(PinInteractionContext, PinPositionNormalAndFine) {
  sr::PinInteractionContext ctx;
  ctx.start({}, {200.0f, 300.0f}, 50.0f, 2);
  const struct {
    glm::vec2 mouse;
    bool fine;
    glm::vec2 expected;
  } rows[] = {
      {{200.0f, 300.0f}, true, {200.0f, 300.0f}},
      {{210.0f, 280.0f}, true, {200.0f + 10.0f / 3.333f, 300.0f - 20.0f / 3.333f}},
      {{210.0f, 280.0f}, false, {210.0f, 280.0f}},
      // Switching back to fine mode measures from the press again.
      {{233.33f, 300.0f}, true, {200.0f + 33.33f / 3.333f, 300.0f}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.mouse.x << "," << row.mouse.y << " fine " << row.fine);
    const glm::vec2 got = ctx.getPinPos(row.mouse, row.fine);
    EXPECT_FLOAT_EQ(got.x, row.expected.x);
    EXPECT_FLOAT_EQ(got.y, row.expected.y);
  }
  // The divisor is 3.333, not 10/3.
  EXPECT_NE(ctx.getPinPos({210.0f, 300.0f}, true).x, 200.0f + 3.0f);
  ctx.stop();
}
