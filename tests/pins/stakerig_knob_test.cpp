// The pin knob driven through the test host's viewer: presses, drags (also
// between redraws), right-button deletion, the buttons, drawing and the
// focal-estimation switch.
#include "pins/stakerig_knob.h"

#include <cmath>
#include <optional>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/hx/animated_pins_storage.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "ndk/Knob.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/pins/plugin/pins_knob_probe.h"
#include "tests/support/scenes.h"

namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestHost;
using ndk::testing::Viewer;

constexpr int kW = 640;
constexpr int kH = 480;

// The bits of i pick the corner: bit 0 the sign of x, bit 1 of y, bit 2 of z. So i = 5 (binary
// 101) gives (1, -0.75, 0.5). Each face lists the four corners that share one bit value, e.g. {4,
// 5, 7, 6} is the side at z = +0.5. Changing the point order means rewriting the face lists, and
// oneBoneScene() counts on there being eight points.
rg::Geo boxGeo() {
  rg::MeshBuilder b;
  for (int i = 0; i < 8; ++i)
    b.addPoint({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 0.75f : -0.75f, (i & 4) ? 0.5f : -0.5f});
  b.addFace({0, 1, 3, 2}).addFace({4, 5, 7, 6}).addFace({0, 1, 5, 4});
  b.addFace({2, 3, 7, 6}).addFace({0, 2, 6, 4}).addFace({1, 3, 7, 5});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// Runs the knob inside a real host and viewer, with a fake tool standing behind it. Tests send
// events through mouse(), then look at three places: the pin storage, the fake's recorded writes
// and pose, and the viewer's handles or pixels. The accessors go through `node` on each call, so
// they follow it when a test replaces the node.
class PinKnob : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Skipping here also skips the test body, so no test runs with `node` still null.
    if (!Viewer::available(&why)) GTEST_SKIP() << why;
    host.loadPlugin(PINS_TEST_PLUGIN);
    makeNode();
  }
  // Kept apart from SetUp() because the mid-drag deletion test needs a fresh node after each
  // round. The box centre sits at z = -6, so its near side is 5.5 away. Taking 800 as the focal
  // length in pixels and (320, 240) as the centre, that side reaches 800 * 1 / 5.5 = 145 pixels
  // left and right and 800 * 0.75 / 5.5 = 109 up and down. Presses around (300..350, 230..260)
  // therefore hit the box, and (20, 20) misses it.
  void makeNode() {
    node = host.createNode("PinsKnobTest", "Knob1");
    auto& t = tool();
    t.geo = boxGeo();
    rg::GeoNode root("scene_root", glm::mat4(1.0f));
    t.scene = rg::SceneHolder(rg::RiggedGeo(boxGeo(), {}, root, {}, false), glm::mat4(1.0f));
    t.projection = test::pixelProjection(800.0f, 320.0f, 240.0f);
    t.global = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -6.0f));
    t.pose = {{glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -6.0f)}};
    t.fixed.assign(6, false);
    // Frame 12 is the frame whose pin entries most tests look up, so the literal 12 in enabledAt()
    // and storedAt() has to match it.
    host.setFrame(12.0);
    // Panning to the image centre makes window and image positions differ only by the flip of y,
    // which is all that win() undoes.
    viewer().setPan(kW / 2.0f, kH / 2.0f);
  }
  // The cast is to a reference, so an op of another type throws std::bad_cast instead of yielding
  // a null pointer.
  pinstest::PinsKnobProbe& probe() { return dynamic_cast<pinstest::PinsKnobProbe&>(*node->uiOp()); }
  pinstest::FakeStakerig& tool() { return probe().tool(); }
  const hx::detail::AnimatedPinsStorage& pins() { return probe().pins(); }
  Viewer& viewer() { return host.viewer(node); }

  // Window position (top-left origin) of an image position.
  static glm::vec2 win(const glm::vec2& image) { return {image.x, kH - image.y}; }
  // Takes image coordinates with y up and converts them to the viewer's window coordinates. Button
  // 1 adds and drags pins, button 3 deletes them. With `redraw` false no drawing pass goes with
  // the event, which is how a test lets several drags arrive between two redraws. The result tells
  // whether the event was taken.
  bool mouse(int event, const glm::vec2& image, int button = 1, int mods = 0, bool redraw = true) {
    const glm::vec2 w = win(image);
    return viewer().mouse(event, w.x, w.y, button, mods, redraw);
  }
  // Where pin i's surface point projects under the fake's current pose.
  glm::vec2 projected(std::size_t i) {
    glm::vec3 p(0.0f);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. After a failure the calling test carries on with whatever is in p.
    EXPECT_TRUE(rg::getSurfacePoint(tool().geo, hx::detail::convert(pins().pins()[i].surfacePoint()), p));
    // Uses the fake's matrices as they are now, so the result follows the solved pose and not the
    // pin's stored image position. Comparing it with the mouse position is what shows that a solve
    // reached its target; storedAt() reads the stored side.
    const glm::vec3 q = math::transform(p, tool().projection * tool().view * tool().global);
    return {q.x, q.y};
  }
  // The fake's write log keeps growing until a test clears it, so the count covers everything
  // since the node was made or the log was last cleared.
  std::size_t writesOf(const std::string& what) {
    std::size_t n = 0;
    for (const auto& w : tool().writes) n += w.what == what ? 1 : 0;
    return n;
  }
  // Adds a pin by a press and release at `image` (no drag).
  void click(const glm::vec2& image) {
    // A failed ASSERT leaves only click(), not the test that called it. Tests therefore check
    // pinsCount() themselves before they index into the pins.
    ASSERT_TRUE(mouse(DD::Image::PUSH, image));
    ASSERT_TRUE(mouse(DD::Image::RELEASE, image));
  }

  TestHost host;
  // A handle obtained from the host. It goes stale when the node is deleted or a script is loaded,
  // and must be reassigned before an accessor is used again.
  ndk::testing::NodeRef node = nullptr;
};

TEST_F(PinKnob, WindowAndImageCoordinatesAgree) {
  float mx = 0, my = 0;
  // With a height of 480, window y = 50 is image y = 430. Every position passed to mouse() depends
  // on this mapping.
  viewer().windowToModel(100.0f, 50.0f, &mx, &my);
  EXPECT_FLOAT_EQ(mx, 100.0f);
  EXPECT_FLOAT_EQ(my, kH - 50.0f);
}

TEST_F(PinKnob, PressOffTheObjectAddsNothingAndIsNotTaken) {
  const std::size_t undos = host.undoEntries().size();
  EXPECT_FALSE(mouse(DD::Image::PUSH, {20.0f, 20.0f}));
  EXPECT_EQ(pins().pinsCount(), 0u);
  EXPECT_EQ(host.undoEntries().size(), undos);
  EXPECT_FALSE(probe().pinKnob().interaction().active());
}

TEST_F(PinKnob, PressOnTheObjectAddsAPinAndTheDragSolvesThePose) {
  const std::size_t undos = host.undoEntries().size();
  ASSERT_TRUE(mouse(DD::Image::PUSH, {330.0f, 250.0f}));
  ASSERT_EQ(pins().pinsCount(), 1u);
  EXPECT_TRUE(probe().pinKnob().interaction().active());
  ASSERT_TRUE(mouse(DD::Image::DRAG, {336.0f, 254.0f}));
  ASSERT_TRUE(mouse(DD::Image::DRAG, {342.0f, 258.0f}));
  ASSERT_TRUE(mouse(DD::Image::RELEASE, {342.0f, 258.0f}));
  EXPECT_FALSE(probe().pinKnob().interaction().active());
  // The projection has to have moved with the mouse by (12, 8) from the press at (330, 250). A pin
  // that was stored but never solved would still project near the press.
  const glm::vec2 p = projected(0);
  EXPECT_NEAR(p.x, 342.0f, 0.5f);
  EXPECT_NEAR(p.y, 258.0f, 0.5f);
  EXPECT_GE(writesOf("key"), 1u);
  // Every write of the drag joined one undo step.
  for (const auto& w : tool().writes) EXPECT_EQ(w.undo, tool().writes.front().undo);
  // Adding the pin and both drags make a single entry, so the one undo below takes away the pin as
  // well as the motion.
  EXPECT_EQ(host.undoEntries().size(), undos + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(pins().pinsCount(), 0u);
}

// The first drag is solved at once and the other five are only stored. The last one, k = 6, is at
// (330 + 18, 250 - 12) = (348, 238), the same place as the release, so the second solve has to
// come from the release itself and not from a redraw.
TEST_F(PinKnob, DragsBetweenRedrawsAreStoredAndSolvedAtRelease) {
  ASSERT_TRUE(mouse(DD::Image::PUSH, {330.0f, 250.0f}));
  for (int k = 1; k <= 6; ++k)
    ASSERT_TRUE(mouse(DD::Image::DRAG, {330.0f + 3.0f * k, 250.0f - 2.0f * k}, 1, 0, false));
  // One solve until the next drawing pass, however many drags arrive.
  EXPECT_EQ(writesOf("globalMat"), 1u);
  ASSERT_TRUE(mouse(DD::Image::RELEASE, {348.0f, 238.0f}, 1, 0, false));
  EXPECT_EQ(writesOf("globalMat"), 2u);
  const glm::vec2 p = projected(0);
  EXPECT_NEAR(p.x, 348.0f, 0.5f) << "the pose stopped short of the release";
  EXPECT_NEAR(p.y, 238.0f, 0.5f);
}

// The pointer moves 30 pixels in both rows. Ctrl alone gives 30 / 3.333 = 9, so the pin ends near
// x = 329; with Shift added it ends at 350. The pose is not put back between rows, only the pins
// are removed, which works because each row presses at (320, 240) afresh and measures from there.
TEST_F(PinKnob, CtrlDragMovesAThirdOfTheOffsetCtrlShiftFollows) {
  const struct {
    int mods;
    float expectedDx;
  } rows[] = {{DD::Image::ViewerContext::CTRL, 30.0f / 3.333f},
              {DD::Image::ViewerContext::CTRL | DD::Image::ViewerContext::SHIFT, 30.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mods);
    host.setValue(node, "spring_pins_back", 0);
    ASSERT_TRUE(host.knob(node, "spring_pins_back")->get_value() == 0);
    const std::size_t before = pins().pinsCount();
    ASSERT_TRUE(mouse(DD::Image::PUSH, {320.0f, 240.0f}));
    ASSERT_TRUE(mouse(DD::Image::DRAG, {350.0f, 240.0f}, 1, row.mods));
    ASSERT_TRUE(mouse(DD::Image::RELEASE, {350.0f, 240.0f}, 1, row.mods, false));
    // `before` is the count ahead of the press and so the index of the pin that the press
    // appended.
    const glm::vec2 p = projected(before);
    EXPECT_NEAR(p.x, 320.0f + row.expectedDx, 0.5f);
    host.press(node, "remove_pins");
    ASSERT_EQ(pins().pinsCount(), 0u);
  }
}

TEST_F(PinKnob, RightReleaseOnAPinDeletesItInOneUndoStep) {
  click({300.0f, 230.0f});
  click({350.0f, 260.0f});
  ASSERT_EQ(pins().pinsCount(), 2u);
  const std::size_t undos = host.undoEntries().size();
  viewer().redraw();
  EXPECT_TRUE(mouse(DD::Image::PUSH, {350.0f, 260.0f}, 3));
  // The press alone must leave both pins in place; deletion belongs to the release.
  EXPECT_EQ(pins().pinsCount(), 2u);
  EXPECT_TRUE(mouse(DD::Image::RELEASE, {350.0f, 260.0f}, 3));
  ASSERT_EQ(pins().pinsCount(), 1u);
  // Checks which pin survived: the one placed at x = 300, now at index 0.
  EXPECT_NEAR(projected(0).x, 300.0f, 0.5f);
  EXPECT_EQ(host.undoEntries().size(), undos + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(pins().pinsCount(), 2u);
}

// A node deleted while a drag holds its undo step open: the step ends
// without change notices to the node's ops (gone by then), the host's
// history forgets the node, and the next undo reaches only live nodes.
TEST_F(PinKnob, DeletingTheNodeMidDragEndsItsStepQuietly) {
  // The two ways differ in what they leave behind. Deleting the node drops only that node's undo
  // entries, while loading a script empties the whole history.
  const std::string ways[] = {"deleteNode", "loadScript"};
  for (const std::string& way : ways) {
    SCOPED_TRACE(way);
    NodeRef other = host.createNode("PinsKnobTest", "Other");
    host.setValue(other, "spring_pins_back", 0);
    // Counted after the edit to "Other", so that edit is included and the comparison below shows
    // that the interrupted drag added nothing lasting.
    const std::size_t undos = host.undoEntries().size();
    ASSERT_TRUE(mouse(DD::Image::PUSH, {330.0f, 250.0f}));
    ASSERT_TRUE(mouse(DD::Image::DRAG, {336.0f, 254.0f}));
    ASSERT_TRUE(probe().pinKnob().interaction().active());
    // Copied now because the node can no longer be asked once it is deleted.
    const std::string name = node->name();
    if (way == "deleteNode") {
      host.deleteNode(node);
      node = nullptr;
      for (const auto& e : host.undoEntries())
        for (const auto& k : e.knobs) EXPECT_NE(k.nodeName, name) << "an undo entry outlived its node";
      EXPECT_EQ(host.undoEntries().size(), undos);
      // The other node's edit is still there to undo.
      ASSERT_TRUE(host.undo());
      EXPECT_EQ(host.knob(other, "spring_pins_back")->get_value(), 1.0);
      host.deleteNode(other);
    } else {
      host.loadScript("ndkscript 1\n");
      EXPECT_TRUE(host.undoEntries().empty());
      EXPECT_FALSE(host.undo());
    }
    // Either way the old handle is unusable here. The new node serves the next round and leaves
    // the fixture in a usable state after the last.
    makeNode();
  }
}

// The host ending mid-drag (the fixture's host goes with the node's
// interaction still active) takes the node down the same way.
TEST_F(PinKnob, HostEndingMidDragEndsItsStepQuietly) {
  ASSERT_TRUE(mouse(DD::Image::PUSH, {330.0f, 250.0f}));
  ASSERT_TRUE(mouse(DD::Image::DRAG, {336.0f, 254.0f}));
  // No release follows on purpose: the drag must still be open when the fixture destroys the host.
  ASSERT_TRUE(probe().pinKnob().interaction().active());
}

TEST_F(PinKnob, PinUnpinAndRemovePinsButtons) {
  click({300.0f, 230.0f});
  click({350.0f, 260.0f});
  ASSERT_EQ(pins().pinsCount(), 2u);
  host.press(node, "pin_unpin");  // some pinned: all unpinned
  EXPECT_FALSE(pins().pins()[0].enabledAt(12));
  EXPECT_FALSE(pins().pins()[1].enabledAt(12));
  host.press(node, "pin_unpin");  // all unpinned: all pinned
  EXPECT_TRUE(pins().pins()[0].enabledAt(12));
  EXPECT_TRUE(pins().pins()[1].enabledAt(12));
  // Taken after the two toggles so that only the removal is counted.
  const std::size_t undos = host.undoEntries().size();
  host.press(node, "remove_pins");
  EXPECT_EQ(pins().pinsCount(), 0u);
  EXPECT_EQ(host.undoEntries().size(), undos + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(pins().pinsCount(), 2u);
}

TEST_F(PinKnob, PinsAreDrawnAndClickableAtTheirPositions) {
  click({300.0f, 230.0f});
  // Pressed before the second pin exists, so the first pin is unpinned and the second stays
  // pinned. That gives one pin of each colour to compare.
  host.press(node, "pin_unpin");
  click({350.0f, 260.0f});
  viewer().redraw();
  std::size_t pinHandles = 0;
  for (const auto& h : viewer().handles()) pinHandles += h.context == 0 ? 1 : 0;
  EXPECT_EQ(pinHandles, 2u);
  const cv::Mat px = viewer().pixels();
  const struct {
    glm::vec2 at;
    cv::Vec4b colour;
  } rows[] = {{{300.0f, 230.0f}, {255, 255, 0, 255}}, {{350.0f, 260.0f}, {255, 0, 0, 255}}};
  EXPECT_TRUE(viewer().stateLeaks().empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at.x);
    const glm::vec2 w = win(row.at);
    // cv::Mat::at takes the row first, hence y before x. The pixels have a top-left origin, which
    // is why the position goes through win().
    const cv::Vec4b c = px.at<cv::Vec4b>(int(std::lround(w.y)), int(std::lround(w.x)));
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(c[ch], row.colour[ch], 40) << ch;
  }
}

// The node draws the box into the depth buffer before the pins, as the
// geometry renderer does in the 2D viewer. Turned half round, the box hides
// the points of the two pins behind its other side: each pin is then drawn
// with 0.4 of its alpha.
TEST_F(PinKnob, HiddenPinsAreDrawnAtFortyPercentOfTheirAlpha) {
  // Without the box in the depth buffer nothing could hide the pins, and the "behind" row would
  // find full alpha.
  tool().drawsGeometry = true;
  click({300.0f, 230.0f});
  click({350.0f, 260.0f});
  ASSERT_EQ(pins().pinsCount(), 2u);
  const struct {
    const char* what;
    float turnDeg;
    // 0.4 * 255 = 102.
    int alpha;
  } rows[] = {{"in front", 0.0f, 255}, {"behind", 180.0f, 102}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The rotation applies first, so the box turns about its own centre and then moves to z = -6.
    // In the opposite order the half turn would swing it to z = +6. A point on the near side at
    // depth 5.5 ends at depth 6.5, with the other side of the box in front of it.
    tool().global = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -6.0f)) *
                    glm::rotate(glm::mat4(1.0f), glm::radians(row.turnDeg), glm::vec3(0, 1, 0));
    viewer().redraw();
    EXPECT_TRUE(viewer().errors().empty());
    EXPECT_TRUE(viewer().stateLeaks().empty());
    const cv::Mat px = viewer().pixels();
    for (std::size_t i = 0; i < 2; ++i) {
      // The pins spring back: each is drawn where its point projects.
      const glm::vec2 w = win(projected(i));
      const cv::Vec4b c = px.at<cv::Vec4b>(int(std::lround(w.y)), int(std::lround(w.x)));
      // The colour itself stays pure red in both rows; hiding shows in the fourth channel only.
      EXPECT_EQ(c[0], 255) << i;
      EXPECT_EQ(c[1], 0) << i;
      EXPECT_NEAR(c[3], row.alpha, 2) << i;
    }
  }
}

TEST_F(PinKnob, UnpinnedPinsVanishDuringADrag) {
  click({300.0f, 230.0f});
  host.press(node, "pin_unpin");
  auto pinHandles = [&] {
    std::size_t n = 0;
    for (const auto& h : viewer().handles()) n += h.context == 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(mouse(DD::Image::PUSH, {350.0f, 260.0f}));
  ASSERT_TRUE(mouse(DD::Image::DRAG, {352.0f, 261.0f}));
  viewer().redraw();
  // Only the pin being dragged is left. The unpinned one is still stored and comes back with the
  // first redraw after the release.
  EXPECT_EQ(pinHandles(), 1u);
  ASSERT_TRUE(mouse(DD::Image::RELEASE, {352.0f, 261.0f}));
  viewer().redraw();
  EXPECT_EQ(pinHandles(), 2u);
}

TEST_F(PinKnob, EstimationSwitchesOffAtAnotherFrameAndIsGreyedInMode0) {
  host.setFrame(10.0);
  DD::Image::Knob* est = host.knob(node, "estimate_focal_length");
  EXPECT_FALSE(est->flag(DD::Image::Knob::DISABLED));
  host.setValue(node, "estimate_focal_length", 1);
  viewer().redraw();
  EXPECT_EQ(est->get_value(), 1.0);
  host.setFrame(11.0);
  viewer().redraw();
  EXPECT_EQ(est->get_value(), 0.0);
  // Going back to frame 10 does not bring the switch back: leaving the frame changed the knob's
  // value and did not merely mask it.
  host.setFrame(10.0);
  viewer().redraw();
  EXPECT_EQ(est->get_value(), 0.0);
  host.setValue(node, "estimate_focal_length", 1);
  // Mode 0 clears the value as well as greying the knob, with no redraw in between. Mode 1 makes
  // the knob usable again but leaves it off.
  probe().setFocalMode(0);
  EXPECT_EQ(est->get_value(), 0.0);
  EXPECT_TRUE(est->flag(DD::Image::Knob::DISABLED));
  probe().setFocalMode(1);
  EXPECT_FALSE(est->flag(DD::Image::Knob::DISABLED));
  EXPECT_EQ(est->get_value(), 0.0);
}

TEST_F(PinKnob, DisabledDrawingShowsNoPinsAndTakesNoEvents) {
  click({300.0f, 230.0f});
  {
    // The guard has to be a named variable: drawing stays off for as long as it lives, and a
    // temporary would end with this statement.
    auto guard = probe().pinKnob().disablePinsDrawing();
    viewer().redraw();
    EXPECT_TRUE(viewer().handles().empty());
    // The same position would add a pin on the box if drawing were on.
    EXPECT_FALSE(mouse(DD::Image::PUSH, {330.0f, 250.0f}));
    EXPECT_EQ(pins().pinsCount(), 1u);
  }
  viewer().redraw();
  EXPECT_FALSE(viewer().handles().empty());
}

std::optional<glm::vec2> storedAt(const hx::detail::AnimatedPinsStorage& s, std::size_t i, int frame) {
  const auto& frames = s.pins()[i].frames();
  // An exact lookup: a frame without its own entry gives nullopt, even if the pin has entries at
  // other frames. Callers that dereference the result rely on an entry being there.
  const auto it = frames.find(frame);
  if (it == frames.end()) return std::nullopt;
  return it->second.imgPos();
}

TEST_F(PinKnob, FourthPinFixatesAllAndTheDragMovesOnlyIt) {
  click({300.0f, 230.0f});
  click({350.0f, 230.0f});
  click({320.0f, 260.0f});
  ASSERT_EQ(pins().pinsCount(), 3u);
  ASSERT_TRUE(mouse(DD::Image::PUSH, {330.0f, 245.0f}));
  ASSERT_EQ(pins().pinsCount(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(storedAt(pins(), i, 12).has_value()) << i;
  // A copy of the position, so it keeps the value from before the drag for the comparison below.
  const auto before = *storedAt(pins(), 0, 12);
  ASSERT_TRUE(mouse(DD::Image::DRAG, {334.0f, 247.0f}));
  ASSERT_TRUE(storedAt(pins(), 3, 12).has_value());
  // Exact equality holds because the stored position is the mouse position itself, not the outcome
  // of a solve.
  EXPECT_EQ(*storedAt(pins(), 3, 12), glm::vec2(334.0f, 247.0f));
  EXPECT_EQ(*storedAt(pins(), 0, 12), before);
  ASSERT_TRUE(mouse(DD::Image::RELEASE, {334.0f, 247.0f}));
}

TEST_F(PinKnob, PressOnAnUnpinnedPinPinsItAgain) {
  click({300.0f, 230.0f});
  host.press(node, "pin_unpin");
  ASSERT_FALSE(pins().pins()[0].enabledAt(12));
  viewer().redraw();
  ASSERT_TRUE(mouse(DD::Image::PUSH, {300.0f, 230.0f}));
  // The press picked the existing pin; a press that missed it would have added a second one on
  // top.
  EXPECT_EQ(pins().pinsCount(), 1u);
  EXPECT_TRUE(pins().pins()[0].enabledAt(12));
  ASSERT_TRUE(mouse(DD::Image::RELEASE, {300.0f, 230.0f}));
}

TEST_F(PinKnob, DeletionResolvesOnlyWithSpringBackOff) {
  for (const bool spring : {true, false}) {
    SCOPED_TRACE(spring);
    host.setValue(node, "spring_pins_back", spring ? 1 : 0);
    click({300.0f, 230.0f});
    click({350.0f, 260.0f});
    // The object moves: stored pins are now off their projections, so a
    // re-solve has something to do.
    tool().global = glm::translate(tool().global, glm::vec3(0.05f, 0.0f, 0.0f));
    // Drops the writes made by the clicks, so whatever is logged from here on comes from the
    // deletion.
    tool().writes.clear();
    viewer().redraw();
    // The press must land where the pin is shown. With spring-back on, that is the moved
    // projection; with it off, the pin stays at its stored position. The shift of 0.05 at depth
    // 5.5 is about 800 * 0.05 / 5.5 = 7 pixels, so the two places differ.
    const glm::vec2 second = spring ? projected(1) : *storedAt(pins(), 1, 12);
    ASSERT_TRUE(mouse(DD::Image::PUSH, second, 3));
    ASSERT_TRUE(mouse(DD::Image::RELEASE, second, 3));
    EXPECT_EQ(pins().pinsCount(), 1u);
    EXPECT_EQ(writesOf("globalMat") > 0, !spring);
    EXPECT_EQ(writesOf("key") > 0, !spring);
    host.press(node, "remove_pins");
  }
}

TEST_F(PinKnob, RemoveKeysAtClearsOnlyThatFrame) {
  host.setValue(node, "spring_pins_back", 0);
  click({300.0f, 230.0f});
  host.setFrame(20.0);
  viewer().redraw();
  click({350.0f, 260.0f});
  ASSERT_EQ(pins().pinsCount(), 2u);
  ASSERT_TRUE(storedAt(pins(), 0, 12).has_value());
  // The first pin was placed at frame 12, yet adding another pin at frame 20 gave it an entry
  // there too. Removing frame 20 must take that entry and leave the one at 12.
  ASSERT_TRUE(storedAt(pins(), 0, 20).has_value());
  probe().removeKeysAt(20.0);
  EXPECT_FALSE(storedAt(pins(), 0, 20).has_value());
  EXPECT_TRUE(storedAt(pins(), 0, 12).has_value());
}

TEST_F(PinKnob, FocalChangeResolvesKeyedFramesOnlyInMode1OutsideADrag) {
  const struct {
    int mode;
    bool dragging;
    bool resolved;
  } rows[] = {{1, false, true}, {0, false, false}, {2, false, false}, {1, true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << (row.dragging ? ", dragging" : ""));
    probe().setFocalMode(row.mode);
    tool().knobKeyFrames = {12.0, 20.0};
    // Cleared before the press, so the dragging row also requires that the press alone writes no
    // global matrix.
    tool().writes.clear();
    if (row.dragging) {
      ASSERT_TRUE(mouse(DD::Image::PUSH, {330.0f, 250.0f}));
    }
    probe().focalLengthChanged(700.0f);
    std::vector<double> frames;
    for (const auto& w : tool().writes)
      if (w.what == "globalMat") frames.push_back(w.frame);
    if (row.resolved) {
      // One solve for each keyed frame, in ascending order, although the current frame is 12
      // throughout.
      EXPECT_EQ(frames, (std::vector<double>{12.0, 20.0}));
    } else {
      EXPECT_TRUE(frames.empty());
    }
    if (row.dragging) {
      ASSERT_TRUE(mouse(DD::Image::RELEASE, {330.0f, 250.0f}));
    }
    // Puts back the starting projection, so no row depends on what the change to 700 left behind.
    tool().projection = test::pixelProjection(800.0f, 320.0f, 240.0f);
    host.press(node, "remove_pins");
  }
}

TEST_F(PinKnob, AFractionalUiFrameDrawsTheWholeFrame) {
  host.setValue(node, "spring_pins_back", 0);
  click({300.0f, 230.0f});
  host.setFrame(12.7);
  // Keeps only the reads made by the redraw. The ASSERT after it matters because the loop over an
  // empty log would pass without checking anything.
  probe().globalReads().clear();
  viewer().redraw();
  ASSERT_FALSE(probe().globalReads().empty());
  // 12.7 goes down to 12; rounding to the nearest frame would give 13.
  for (double f : probe().globalReads()) EXPECT_EQ(f, 12.0);
  // The pin's stored position at frame 12 is where it is drawn.
  std::size_t pinHandles = 0;
  for (const auto& h : viewer().handles()) {
    if (h.context != 0) continue;
    ++pinHandles;
    EXPECT_FLOAT_EQ(h.x, 300.0f);
    EXPECT_FLOAT_EQ(h.y, 230.0f);
  }
  EXPECT_EQ(pinHandles, 1u);
}

rg::SceneHolder oneBoneScene() {
  rg::Bone bone;
  bone.name = "Bone0";
  bone.offsets = {glm::mat4(1.0f)};
  bone.weights.resize(1);
  // Binds all eight corners of boxGeo() fully to the bone. The weights have one list per mesh,
  // hence the single list for the one mesh.
  for (std::size_t p = 0; p < 8; ++p) bone.weights[0].emplace_back(p, 1.0f);
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  // The child node carries the bone's name, so the hierarchy has a node matching the bone.
  root.addChild(rg::GeoNode(bone.name, glm::mat4(1.0f)));
  return rg::SceneHolder(rg::RiggedGeo(boxGeo(), {bone}, root, {glm::mat4(1.0f)}, false), glm::mat4(1.0f));
}

// Reuses the helpers of PinKnob with a different node type. SetUp() replaces the base version
// without calling it and sets neither a scene nor the viewer's pan, so tests that need them set
// them up themselves.
class PinComponent : public PinKnob {
 protected:
  void SetUp() override {
    host.loadPlugin(PINS_TEST_PLUGIN);
    node = host.createNode("PinsComponentTest", "Component1");
    tool().geo = boxGeo();
    tool().projection = test::pixelProjection(800.0f, 320.0f, 240.0f);
    tool().global = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -6.0f));
    tool().fixed.assign(6, false);
    host.setFrame(12.0);
  }
};

TEST_F(PinComponent, ResetBonesShownOnlyForASceneWithBones) {
  DD::Image::Knob* reset = host.knob(node, "reset_bones");
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  tool().scene = rg::SceneHolder(rg::RiggedGeo(boxGeo(), {}, root, {}, false), glm::mat4(1.0f));
  probe().sceneChanged();
  EXPECT_FALSE(reset->isVisible());
  tool().scene = oneBoneScene();
  probe().sceneChanged();
  EXPECT_TRUE(reset->isVisible());
}

TEST_F(PinComponent, CenteringButtonsDoNotReachThePinKnob) {
  // Mode 0 set behind the pin knob's back: only a knob change that reaches
  // the pin knob greys "estimate focal length" out.
  DD::Image::Knob* est = host.knob(node, "estimate_focal_length");
  ASSERT_FALSE(est->flag(DD::Image::Knob::DISABLED));
  probe().setModeQuietly(0);
  host.press(node, "reset_bones");
  // Shows that the button did its own work, so the knob left ungreyed below is not simply the
  // result of a press that went nowhere.
  EXPECT_EQ(writesOf("initialBones"), 1u);
  host.press(node, "center_geo");
  EXPECT_FALSE(est->flag(DD::Image::Knob::DISABLED));
  // The counterpart: this button does reach the pin knob, which then notices mode 0. Without it
  // the earlier checks could pass for the wrong reason.
  host.press(node, "remove_pins");
  EXPECT_TRUE(est->flag(DD::Image::Knob::DISABLED));
}

TEST_F(PinComponent, RemovingThePinsOnlyKeyRemovesThePin) {
  // With spring-back off the click leaves an entry at frame 12, which the test needs as the pin's
  // only key.
  host.setValue(node, "spring_pins_back", 0);
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  tool().scene = rg::SceneHolder(rg::RiggedGeo(boxGeo(), {}, root, {}, false), glm::mat4(1.0f));
  viewer().setPan(kW / 2.0f, kH / 2.0f);
  click({300.0f, 230.0f});
  ASSERT_EQ(pins().pinsCount(), 1u);
  ASSERT_TRUE(storedAt(pins(), 0, 12).has_value());
  probe().removeKeysAt(12.0);
  // Its only entry gone, the pin goes too.
  EXPECT_EQ(pins().pinsCount(), 0u);
}

}  // namespace
