// The masks component and the surface-mask knob on the test node.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <assimp/Importer.hpp>
#include <glm/vec2.hpp>
#include <opencv2/core.hpp>

#include "components/mask3d_knob.h"
#include "components/masks.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "ndk/Matrix4.h"
#include "ndk/ViewerContext.h"
#include <glm/gtc/matrix_transform.hpp>
#include "ndk/Format.h"
#include "ndk/Hash.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Op.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/components/plugin/components_probe.h"
#include "tests/components/support/gl_face_ids.h"

namespace {

using ndk::testing::TestHost;

// RGBA image whose alpha encodes the frame: alpha(x, y) = (x + frame) / 100.
cv::Mat alphaImage(double frame, int w = 16, int h = 8) {
  // cv::Mat takes rows before columns, so the height comes first and the pixel at x = 3, y = 2 is
  // read back as (2, 3). At frame 5 its alpha is (3 + 5) / 100 = 0.08; y plays no part in it.
  cv::Mat m(h, w, CV_32FC4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      m.at<cv::Vec4f>(y, x) = cv::Vec4f(0.2f, 0.4f, 0.6f, float((x + frame) / 100.0));
  return m;
}

// A test starts with one ComponentsTest node at frame 5, a 16 x 8 source on input 0 and nothing
// connected to the mask input, 2. The helpers reach the plug-in's op through the ComponentsProbe
// interface, so the tests need no type of the plug-in itself.
class MasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading the plug-in registers the node class, so it has to come before createNode asks for
    // it by name.
    host.loadPlugin(COMPONENTS_TEST_PLUGIN);
    node = host.createNode("ComponentsTest", "Tracker1");
    bg = host.imageSource([](double f) { return alphaImage(f); }, DD::Image::Format(16, 8));
    host.connect(node, 0, bg);
    // Frame 5 puts 0.05 into the alpha at x = 0, which tells a load at the current frame from one
    // at the frame 9 used further down.
    host.setFrame(5);
  }
  // The op is asked from the node at each call instead of being kept, so the helpers still work
  // after a test has put another node into `node`. A reference cast throws if the op is no probe.
  comptest::ComponentsProbe& probe() {
    return dynamic_cast<comptest::ComponentsProbe&>(*node->uiOp());
  }
  cn::Masks& masks() { return probe().masks(); }
  ot::mask3d::Mask3DKnob& knob3d() {
    auto* k = dynamic_cast<ot::mask3d::Mask3DKnob*>(host.knob(node, "mask3d"));
    EXPECT_NE(k, nullptr);
    return *k;
  }
  // The mode is an index into MASK_MODE_ENTRIES, and the knob is set by the entry's text. The
  // tests use 0 to 4: 0 loads no mask, 1 and 2 read the source's alpha, 3 and 4 the mask input; 2
  // and 4 report the inverted flag.
  void setMode(int mode) { host.setEnum(node, "ignore_mask", cn::MASK_MODE_ENTRIES[mode]); }
  bool formatWarningShown() {
    return probe().activeWarningText(cn::MASK2D_FORMAT_MISMATCH_KEY) != nullptr;
  }
  // With quote on, the ids come in braces, as they stand in a saved script; with it off, they are
  // bare.
  std::string script(bool quote) {
    std::ostringstream os;
    knob3d().to_script(os, nullptr, quote);
    return os.str();
  }

  TestHost host;
  ndk::testing::NodeRef node = nullptr;
  ndk::testing::NodeRef bg = nullptr;
};

TEST_F(MasksTest, ModeNoneLoadsNothingAndKeepsTheFlag) {
  cv::Mat_<float> m;
  // The flag goes in once as true and once as false, since a load that wrote a fixed value would
  // pass one of the two checks unnoticed.
  bool inverted = true;
  EXPECT_FALSE(masks().load2dMaskAt(3, m, inverted));
  EXPECT_TRUE(inverted);
  inverted = false;
  EXPECT_FALSE(masks().load2dMask(m, inverted, 3));
  EXPECT_FALSE(inverted);
  // Without a mask the hash is a fixed value with all 64 bits set, so it does not depend on the
  // frame or on the source.
  EXPECT_EQ(masks().hashMask2dAt(3).value(), ~std::uint64_t(0));
}

TEST_F(MasksTest, SourceAlphaModesReportTheFlagAndLoadTheFrame) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    setMode(mode);
    cv::Mat_<float> m;
    // The flag starts at the opposite of what the mode must report: true for mode 1, which reports
    // false, and false for mode 2, which reports true. A load that left it alone would fail.
    bool inverted = mode == 1;
    // (The test node reads its source in its own context at any frame.)
    ASSERT_TRUE(masks().load2dMaskAt(5, m, inverted));
    EXPECT_EQ(inverted, mode == 2);
    // The size is asserted, not just expected, because the pixel read below needs row 2 and column
    // 3 to exist.
    ASSERT_EQ(m.rows, 8);
    ASSERT_EQ(m.cols, 16);
    EXPECT_FLOAT_EQ(m(2, 3), float((3 + 5) / 100.0));  // raw alpha: inversion is the caller's
  }
}

TEST_F(MasksTest, EveryMaskModeHashesApart) {
  // The mask's alpha is 0.01 above the source's at the same frame and pixel, so the two inputs
  // differ in content as well as in place.
  ndk::testing::NodeRef maskSrc =
      host.imageSource([](double f) { return alphaImage(f + 1); }, DD::Image::Format(16, 8));
  host.connect(node, 2, maskSrc);
  std::vector<std::uint64_t> hashes;
  // Five modes give five hashes and ten pairs to compare. Mode and its inverted partner read the
  // same image, so the inversion itself has to enter the hash.
  for (int mode = 0; mode <= 4; ++mode) {
    setMode(mode);
    hashes.push_back(masks().hashMask2dAt(3).value());
  }
  for (std::size_t a = 0; a < hashes.size(); ++a)
    for (std::size_t b = a + 1; b < hashes.size(); ++b)
      EXPECT_NE(hashes[a], hashes[b]) << "modes " << a << " and " << b;
  // Each follows its image.
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    setMode(mode);
    // Mode and frame stay the same between the two hashes; touching the image that the mode reads
    // is the one thing that changes. Mode 1 follows the source on input 0, mode 3 the image on
    // input 2.
    const DD::Image::Hash before = masks().hashMask2dAt(3);
    host.touchSource(mode == 1 ? bg : maskSrc);
    EXPECT_NE(masks().hashMask2dAt(3), before);
  }
}

TEST_F(MasksTest, LoadAtTheCurrentFrameDoesNotMoveTheNode) {
  setMode(1);
  // The host logs the node's moves to other contexts. An unchanged log size after the load shows
  // that no move was made, not even one to the same frame.
  const std::size_t gotos = host.gotoLog().size();
  cv::Mat_<float> m;
  bool inverted = true;
  ASSERT_TRUE(masks().load2dMask(m, inverted, node->uiOp()->outputContext().frame()));
  EXPECT_EQ(host.gotoLog().size(), gotos);
  // Frame 5 at x = 0 gives (0 + 5) / 100 = 0.05.
  EXPECT_FLOAT_EQ(m(0, 0), 0.05f);
}

TEST_F(MasksTest, LoadAtAnotherFrameMovesThereWithoutUpdateAndBack) {
  setMode(2);
  // The node stands at frame 5 and the mask is asked for at frame 9, so the load has to go there
  // and come back to this remembered frame.
  const double current = node->uiOp()->outputContext().frame();
  const std::size_t gotos = host.gotoLog().size();
  cv::Mat_<float> m;
  bool inverted = false;
  ASSERT_TRUE(masks().load2dMask(m, inverted, 9));
  EXPECT_TRUE(inverted);
  EXPECT_FLOAT_EQ(m(0, 0), 0.09f);  // frame 9's alpha
  // Two new entries are expected, the way there and the way back. The count is asserted first
  // because the lines below index the log at these places.
  ASSERT_EQ(host.gotoLog().size(), gotos + 2);
  EXPECT_EQ(host.gotoLog()[gotos].frame, 9.0);
  // Neither move may ask for an update: the visit to the other frame serves the load alone, and
  // the node ends where it began.
  EXPECT_FALSE(host.gotoLog()[gotos].update);
  EXPECT_EQ(host.gotoLog()[gotos + 1].frame, current);
  EXPECT_FALSE(host.gotoLog()[gotos + 1].update);
  EXPECT_EQ(node->uiOp()->outputContext().frame(), current);
}

TEST_F(MasksTest, UnconnectedMaskInputLoadsNothingAndLeavesTheWarning) {
  setMode(3);
  cv::Mat_<float> m;
  bool inverted = true;
  EXPECT_FALSE(masks().load2dMaskAt(3, m, inverted));
  // Mode 3 sets the flag to false although nothing is loaded, unlike mode 0, which leaves the flag
  // as it came in.
  EXPECT_FALSE(inverted);
  EXPECT_FALSE(masks().loadMaskAlpha(m));
  // A missing mask is not a mask of the wrong size, so the format warning must stay away here.
  EXPECT_FALSE(formatWarningShown());
}

TEST_F(MasksTest, MaskInputOfAnotherFormatWarnsUntilTheFormatIsRight) {
  setMode(4);
  // The mask is 8 x 8 while the source is 16 x 8; the heights agree, so the widths alone must be
  // enough to refuse it.
  ndk::testing::NodeRef wrong =
      host.imageSource([](double f) { return alphaImage(f, 8, 8); }, DD::Image::Format(8, 8));
  host.connect(node, 2, wrong);
  cv::Mat_<float> m;
  bool inverted = false;
  EXPECT_FALSE(masks().load2dMaskAt(3, m, inverted));
  // The flag belongs to the mode, not to the outcome: mode 4 reports true even when the load
  // fails.
  EXPECT_TRUE(inverted);
  ASSERT_TRUE(formatWarningShown());
  EXPECT_STREQ(probe().activeWarningText(cn::MASK2D_FORMAT_MISMATCH_KEY),
               "2D mask format is not equal to frame format");

  ndk::testing::NodeRef right =
      host.imageSource([](double f) { return alphaImage(f + 2); }, DD::Image::Format(16, 8));
  host.connect(node, 2, right);
  // The successful load must also take down the warning that the failed one put up; nothing else
  // in the test clears it.
  ASSERT_TRUE(masks().load2dMaskAt(3, m, inverted));
  // The test node hands out its mask input in its current context whatever frame is asked for, so
  // frame 5 counts here, not 3: (1 + 5 + 2) / 100 = 0.08. The source would have given 0.06.
  EXPECT_FLOAT_EQ(m(0, 1), float((1 + 5 + 2) / 100.0));  // the right input, not the source
  EXPECT_FALSE(formatWarningShown());
}

TEST_F(MasksTest, BrushKeepsPinsHiddenWhileOn) {
  EXPECT_EQ(probe().pinsGuards(), 0u);
  host.setValue(node, "enable_surface_mask_brush", 1);
  // Turning the brush on takes one guard. Changing the radius, clearing the mask or choosing
  // another mode must neither drop it nor add a second one; otherwise the count would not return
  // to 0 when the brush goes off.
  EXPECT_EQ(probe().pinsGuards(), 1u);
  host.setValue(node, "surface_mask_brush_radius", 30);
  EXPECT_EQ(probe().pinsGuards(), 1u);
  host.press(node, "clear_surface_mask");
  EXPECT_EQ(probe().pinsGuards(), 1u);
  host.setValue(node, "ignore_mask", 1);
  EXPECT_EQ(probe().pinsGuards(), 1u);
  host.setValue(node, "enable_surface_mask_brush", 0);
  EXPECT_EQ(probe().pinsGuards(), 0u);
}

TEST_F(MasksTest, ScriptFormIsSortedIdsInBraces) {
  ASSERT_TRUE(knob3d().from_script("3 17 4"));
  // The order is by number, not by text: 17 comes after 4, where sorting the words would put it
  // first.
  EXPECT_EQ(script(true), "{3 4 17}");
  EXPECT_EQ(script(false), "3 4 17");
  ASSERT_TRUE(knob3d().from_script(""));
  // An empty set still writes its braces in the quoted form, so the knob has a value in the
  // script; the bare form is an empty string.
  EXPECT_EQ(script(true), "{}");
  EXPECT_EQ(script(false), "");
}

TEST_F(MasksTest, ScriptRoundTripsThroughTheNodeAndTheSameSetIsNoChange) {
  ASSERT_TRUE(knob3d().from_script("3 17 4"));
  const std::string saved = host.saveScript();
  EXPECT_NE(saved.find("mask3d {3 4 17}"), std::string::npos) << saved;
  const std::size_t undoBefore = host.undoEntries().size();
  // False here means that nothing changed, not that the text was bad: the same three ids in
  // another order make the same set, and no undo entry is added.
  EXPECT_FALSE(knob3d().from_script("17 3 4"));
  EXPECT_EQ(host.undoEntries().size(), undoBefore);
  host.loadScript(saved);
  // Loading the script builds the nodes anew, so the node is looked up by name before the helpers
  // use it again.
  node = host.node("Tracker1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(script(true), "{3 4 17}");
  EXPECT_FALSE(knob3d().isBrushEnabled());
}

TEST_F(MasksTest, BadScriptWordsFailAndKeepTheFaces) {
  ASSERT_TRUE(knob3d().from_script("1 2"));
  // The texts cover a word that is no number, signs, trailing letters, a stray brace, a fraction
  // and 2^64, which is one more than 64 bits can hold. Some begin with a valid id, so a parser
  // that stored ids as it went would be caught.
  const std::vector<std::string> bad = {"1 x", "-1", "1a", "+3", "18446744073709551616", "{1 2",
                                        "1.5"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const std::size_t errors = host.knobErrors().size();
    EXPECT_FALSE(knob3d().from_script(text.c_str()));
    // One bad text gives one error, however many words it has, and the faces from before stay as a
    // whole.
    ASSERT_EQ(host.knobErrors().size(), errors + 1);
    EXPECT_EQ(host.knobErrors().back().text, "Failed to load from script");
    EXPECT_EQ(script(true), "{1 2}");
  }
  // The largest id is fine.
  EXPECT_TRUE(knob3d().from_script("18446744073709551615"));
  // 2^64 - 1 is the last value that fits, and it must come back unrounded.
  EXPECT_EQ(script(true), "{18446744073709551615}");
}

TEST_F(MasksTest, ClearIsOneUndoStepAndClearingNothingIsNone) {
  ASSERT_TRUE(knob3d().from_script("5 6"));
  const std::size_t undoBefore = host.undoEntries().size();
  host.press(node, "clear_surface_mask");
  EXPECT_EQ(script(true), "{}");
  // Clearing two faces is one step for the user. The second press finds the set empty already, so
  // it must not leave an undo step that would do nothing.
  EXPECT_EQ(host.undoEntries().size(), undoBefore + 1);
  host.press(node, "clear_surface_mask");
  EXPECT_EQ(host.undoEntries().size(), undoBefore + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(script(true), "{5 6}");
}

TEST_F(MasksTest, IgnoreEmptiesIgnorableFacesAndGreysTheColour) {
  ASSERT_TRUE(knob3d().from_script("2 9"));
  EXPECT_EQ(masks().getIgnorableFaceIds().size(), 2u);
  host.setValue(node, "ignore_surface_mask", 1);
  // Ignoring the mask empties what the solver side asks for, while the painted faces stay in the
  // knob, so switching it off again brings both faces back without painting.
  EXPECT_EQ(masks().getIgnorableFaceIds().size(), 0u);
  EXPECT_EQ(knob3d().paintedFaces().size(), 2u);
  const glm::vec4 c = knob3d().calcMaskColor();
  EXPECT_FLOAT_EQ(c.r, 0.5f);
  EXPECT_FLOAT_EQ(c.g, 0.5f);
  EXPECT_FLOAT_EQ(c.b, 0.5f);
  // The grey is half strength in its three colour channels, and the alpha is halved too: 0.5 *
  // 0.66 = 0.33.
  EXPECT_FLOAT_EQ(c.a, 0.5f * 0.66f);
  host.setValue(node, "ignore_surface_mask", 0);
  EXPECT_EQ(masks().getIgnorableFaceIds().size(), 2u);
  EXPECT_FLOAT_EQ(knob3d().calcMaskColor().b, 1.0f);
}

TEST_F(MasksTest, DrawingGuardsCount) {
  EXPECT_FALSE(knob3d().drawingDisabled());
  {
    // The guard needs a name: an unnamed one would be destroyed at the end of its own statement,
    // before the check below. Leaving the inner block releases it and drawing is allowed again.
    const cn::DrawingDisabler g = masks().disable3dMaskDrawing();
    EXPECT_TRUE(knob3d().drawingDisabled());
  }
  EXPECT_FALSE(knob3d().drawingDisabled());
}

TEST(BrushResize, RadiusFollowsTheDragAlongSixtyFiveDegrees) {
  // This is the unit vector at 65 degrees: cos 65 = 0.42262 and sin 65 = 0.90631. Having length 1,
  // it makes a drag of 20 pixels along it worth 20 pixels of radius.
  const glm::vec2 dir(0.42262f, 0.90631f);
  struct Case {
    const char* name;
    float start;
    glm::vec2 drag;
    float expected;
  };
  // The new radius is the start plus the drag's projection on the direction, held between 5 and
  // 100. From 10, 20 px along gives 30 and 20 px against gives -10, raised to 5; 500 px gives 510,
  // lowered to 100. At a right angle the projection is 0. Along x it is 20 * 0.42262 = 8.45, so 40
  // becomes 48.45.
  const Case cases[] = {
      {"along, 20 px", 10, dir * 20.0f, 30},
      {"against, 20 px: clamped", 10, -dir * 20.0f, 5},
      {"far along: clamped", 10, dir * 500.0f, 100},
      {"across: no change", 40, glm::vec2(dir.y, -dir.x) * 20.0f, 40},
      {"along x: cosine", 40, glm::vec2(20.0f, 0.0f), 40 + 20 * 0.42262f},
      {"zero length: unchanged", 37, glm::vec2(0.0f, 0.0f), 37},
      {"NaN: unchanged", 37, glm::vec2(std::nanf(""), 1.0f), 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(ot::mask3d::resizedBrushRadius(c.start, c.drag), c.expected, 1e-3);
  }
  EXPECT_EQ(ot::mask3d::clampBrushRadius(250.0f), 100.0f);
  // The clamp has no earlier radius to fall back on, so NaN becomes the lower limit, while
  // resizedBrushRadius above returns its start value.
  EXPECT_EQ(ot::mask3d::clampBrushRadius(std::nanf("")), 5.0f);
}

TEST_F(MasksTest, ResizeDragSetsTheRadiusKnobAndIgnoresAZeroLengthDrag) {
  ot::mask3d::Mask3DKnob& k = knob3d();
  // The press point is the anchor that later drags are measured from, and the radius at this
  // moment is the one they start from.
  k.beginBrushResize({100, 100});
  // The brush is drawn nearly opaque while it is being resized, and goes back to 0.3 once the
  // resize ends.
  EXPECT_FLOAT_EQ(k.calcBrushColor().a, 0.9f);
  k.dragBrushResize(glm::vec2(100, 100) + glm::vec2(0.42262f, 0.90631f) * 20.0f);
  EXPECT_NEAR(host.knob(node, "surface_mask_brush_radius")->get_value(), 30.0, 1e-3);
  // The mouse is back at the anchor, so the drag has zero length. The knob keeps the 30 it was
  // given last; it does not fall back to the 10 from before the drag.
  k.dragBrushResize({100, 100});
  EXPECT_NEAR(host.knob(node, "surface_mask_brush_radius")->get_value(), 30.0, 1e-3);
  k.endBrushResize();
  EXPECT_FLOAT_EQ(k.calcBrushColor().a, 0.3f);
  // Setting the radius directly goes through the same limits as a drag, so 1000 is stored as 100.
  k.setBrushRadius(1000);
  EXPECT_EQ(host.knob(node, "surface_mask_brush_radius")->get_value(), 100.0);
}

// Hit rules of the brush on one square face (window pixels).
TEST(BrushHit, Rules) {
  using ot::mask3d::brushHitsFace;
  using ot::mask3d::details::VisiblePointsView;
  const std::vector<glm::vec2> small = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  const std::vector<glm::vec2> big = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  // These are the visible points on the big face. For a brush at (50, 50) with radius 5, (52, 50)
  // lies 2 pixels away and counts; the two far points are more than 50 pixels away.
  const std::vector<DD::Image::Vector2> farPoints = {{90, 90}, {95, 95}};
  const std::vector<DD::Image::Vector2> nearPoints = {{90, 90}, {52, 50}};
  const VisiblePointsView none;
  const VisiblePointsView far(farPoints.data(), farPoints.size());
  const VisiblePointsView near(nearPoints.data(), nearPoints.size());
  struct Case {
    const char* name;
    const std::vector<glm::vec2>* face;
    VisiblePointsView points;
    glm::vec2 centre;
    float radius;
    bool hit;
  };
  // The first two corners are the same, so the first edge has length 0 and no direction. It must
  // not upset the distance test for the edges after it.
  const std::vector<glm::vec2> degenerate = {{0, 0}, {0, 0}, {100, 0}, {100, 100}, {0, 100}};
  // This is the big square walked the other way round; the inside test must not depend on the
  // winding.
  const std::vector<glm::vec2> clockwise = {{0, 0}, {0, 100}, {100, 100}, {100, 0}};
  // A face with its corners all in the disc is hit even without a visible point. Otherwise
  // touching the face is not enough; a visible point has to lie in the disc as well. At (-2, -2)
  // the corner (0, 0) is 2.8 pixels away, yet the far points make it a miss.
  const Case cases[] = {
      {"all corners in, no visible point", &small, none, {2, 2}, 10, true},
      {"big face, centre inside, visible point in radius", &big, near, {50, 50}, 5, true},
      {"big face, centre inside, no visible point in radius", &big, far, {50, 50}, 5, false},
      {"clockwise big face, centre inside", &clockwise, near, {50, 50}, 5, true},
      {"one corner in, no visible point in radius", &big, far, {-2, -2}, 5, false},
      {"one corner in, a visible point in radius", &big, VisiblePointsView(nearPoints.data(), 1),
       {88, 88}, 5, true},
      {"edge crosses the disc, visible point", &big, near, {52, 103}, 5, false},
      {"edge crosses the disc, point near", &big, near, {52, 53}, 5, true},
      {"edge only, visible point in disc", &big,
       VisiblePointsView(nearPoints.data() + 1, 1), {52, -3}, 5, false},
      {"outside everything", &big, near, {200, 200}, 5, false},
      {"degenerate first edge skipped", &degenerate, near, {50, -4}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brushHitsFace(*c.face, c.points, c.centre, c.radius), c.hit);
  }
  // An edge within the radius with a visible point inside the disc.
  const std::vector<DD::Image::Vector2> edgePoint = {{50, 1}};
  // The centre is outside the face and the corners are about 50 pixels away, so the edge alone can
  // count: it is 3 pixels from the centre, and the visible point (50, 1) is 4, both within 5.
  EXPECT_TRUE(brushHitsFace(big, VisiblePointsView(edgePoint.data(), 1), {50, -3}, 5));
}

// A flat n x n grid in z = 0 over [-1, 1]^2, faces facing +z; face id
// row * n + column, row counting up in y.
rg::Geo flatGrid(int n) {
  rg::MeshBuilder mb;
  // There are (n + 1) * (n + 1) points, stored row by row from the bottom: 121 for n = 10, with
  // cells 0.2 wide.
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j)
      mb.addPoint({-1.0f + 2.0f * float(j) / float(n), -1.0f + 2.0f * float(i) / float(n), 0.0f});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Maps a row and column of points to an index; with n = 10, point (1, 0) is 11.
      const auto p = [&](int a, int b) { return std::uint32_t(a * (n + 1) + b); };
      // The corners run counter-clockwise seen from +z, which gives the face its +z side. Cell 0
      // covers [-1, -0.8] in both x and y.
      mb.addFace({p(i, j), p(i, j + 1), p(i + 1, j + 1), p(i + 1, j)});
    }
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  return geo;
}

// Paints on a 10 x 10 grid through a hand-made viewer context, so strokes can be tested without a
// real window. The camera sits 5 units in front of the grid and looks at its middle, which falls
// on window pixel (320, 240).
class PaintTest : public MasksTest {
 protected:
  void SetUp() override {
    // The base set-up makes the node that probe() and setValue need, so it has to run first.
    MasksTest::SetUp();
    probe().setPaintGeometry(flatGrid(10));
    host.setValue(node, "enable_surface_mask_brush", 1);
    ctx.setMode(1);
    ctx.setViewport(DD::Image::Box(0, 0, 640, 480));
    // With 40 degrees of height at distance 5, one unit covers about 240 / (5 * tan 20) = 132
    // pixels, so a grid cell is about 26 pixels wide.
    ctx.setProjMatrix(DD::Image::Matrix4::fromGlm(
        glm::perspective(glm::radians(40.0f), 640.0f / 480.0f, 0.1f, 100.0f)));
    ctx.setCameraPosition(DD::Image::Vector3(0, 0, 5));
    ctx.modelmatrix = DD::Image::Matrix4::fromGlm(
        glm::lookAt(glm::vec3(0, 0, 5), glm::vec3(0.0f), glm::vec3(0, 1, 0)));
  }
  // Sends one event straight to the painting code and returns whether it was taken; false leaves
  // the event to the host. The tests send 7 for a press, 8 for a drag and 9 for a release, with
  // button 1 as left and 3 as right.
  bool event(int ev, float x, float y, int button = 1, int mods = 0) {
    ctx.setEvent(ev);
    ctx.setMouse(x, y, x, y);
    ctx.key_ = button;
    ctx.state_ = mods;
    return ot::mask3d::Mask3DKnob::processPainting(&ctx, &knob3d(), 0);
  }
  // A press and a release on the same pixel, without a drag between them.
  void stroke(float x, float y, int button = 1) {
    event(7, x, y, button);
    event(9, x, y, button);
  }
  DD::Image::ViewerContext ctx;
};

TEST_F(PaintTest, StrokeAtTheCentrePaintsTheFourFacesAroundItInOneUndoStep) {
  const std::size_t undo0 = host.undoEntries().size();
  EXPECT_TRUE(event(7, 320, 240));
  EXPECT_TRUE(event(9, 320, 240));
  // The window's middle is the grid point shared by rows 4 and 5 and columns 4 and 5, so the ids
  // are 4 * 10 + 4 = 44, 45, 54 and 55. The brush is smaller than a cell and reaches no further.
  EXPECT_EQ(script(true), "{44 45 54 55}");
  EXPECT_EQ(host.undoEntries().size(), undo0 + 1);
  // The same stroke again changes nothing and opens no step.
  stroke(320, 240);
  EXPECT_EQ(host.undoEntries().size(), undo0 + 1);
  // A drag paints along its way.
  event(7, 320, 240);
  // 40 pixels are about 0.3 units, which takes the brush through column 5 into column 6, so more
  // than the first four faces are painted.
  event(8, 360, 240);
  event(9, 360, 240);
  EXPECT_EQ(host.undoEntries().size(), undo0 + 2);
  const std::size_t painted = knob3d().paintedFaces().size();
  EXPECT_GT(painted, 4u);
  // The right button erases.
  stroke(320, 240, 3);
  // The right-button stroke covers the same four faces as the first left-button one, so exactly
  // four go and the rest of the drag stays.
  EXPECT_EQ(knob3d().paintedFaces().size(), painted - 4);
  EXPECT_EQ(host.undoEntries().size(), undo0 + 3);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(knob3d().paintedFaces().size(), painted);
  EXPECT_EQ(knob3d().visibility().rebuildCount(), 1u);  // the view never changed
}

TEST_F(PaintTest, ModifiedGesturesGoToTheHostExceptShiftResize) {
  // Ctrl makes the press a gesture of the host, so it must be refused and leave the faces alone.
  EXPECT_FALSE(event(7, 320, 240, 1, DD::Image::ViewerContext::CTRL));
  EXPECT_EQ(knob3d().paintedFaces().size(), 0u);
  // Shift + left drag resizes the brush along 65 degrees (window y down).
  EXPECT_TRUE(event(7, 100, 300, 1, DD::Image::ViewerContext::SHIFT));
  // Window y grows downwards while the resize direction points up, so the y part is subtracted.
  // The drag is 20 pixels along the direction and takes the radius from 10 to 30.
  EXPECT_TRUE(event(8, 100 + 0.42262f * 20, 300 - 0.90631f * 20, 1, DD::Image::ViewerContext::SHIFT));
  EXPECT_NEAR(host.knob(node, "surface_mask_brush_radius")->get_value(), 30.0, 1e-3);
  // A zero-length drag keeps the radius.
  EXPECT_TRUE(event(8, 100, 300, 1, DD::Image::ViewerContext::SHIFT));
  EXPECT_NEAR(host.knob(node, "surface_mask_brush_radius")->get_value(), 30.0, 1e-3);
  // The release is taken as well, so the host does not see the end of a gesture whose beginning it
  // missed. No face was painted on the way.
  EXPECT_TRUE(event(9, 100, 300, 1, DD::Image::ViewerContext::SHIFT));
  EXPECT_EQ(knob3d().paintedFaces().size(), 0u);
}

TEST_F(PaintTest, NothingWithTheBrushOffOrDrawingDisabled) {
  // The fixture has turned the brush on, so this is the positive case; without it, the false below
  // could have another cause.
  EXPECT_TRUE(knob3d().build_handle(&ctx));
  {
    const cn::DrawingDisabler g = masks().disable3dMaskDrawing();
    EXPECT_FALSE(knob3d().build_handle(&ctx));
  }
  host.setValue(node, "enable_surface_mask_brush", 0);
  EXPECT_FALSE(event(7, 320, 240));
  EXPECT_EQ(knob3d().paintedFaces().size(), 0u);
  // With the brush off no visibility pass has run, so not even its id image has been created.
  EXPECT_FALSE(knob3d().visibility().idImageAllocated());
}

TEST_F(PaintTest, PaintedFacesShowInTheViewerAndIgnoredOnesTurnGrey) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(knob3d().from_script("0"));  // the bottom-left cell
  // Painted faces are drawn with the brush off too, and without its outline in the picture.
  host.setValue(node, "enable_surface_mask_brush", 0);
  ndk::testing::Viewer& viewer = host.viewer(node);
  viewer.setMode(0);
  viewer.redraw();
  EXPECT_TRUE(viewer.errors().empty());
  // The test node's camera is the identity: the grid fills the viewport,
  // cell 0 is the bottom-left tenth of each side.
  const cv::Mat px = viewer.pixels();
  ASSERT_EQ(px.rows, viewer.height());
  // Image rows count from the top, so a height measured from the bottom has to be turned over.
  auto at = [&](int x, int yUp) { return px.at<cv::Vec4b>(viewer.height() - 1 - yUp, x); };
  const int w = viewer.width(), h = viewer.height();
  // A twentieth of the width and height is the middle of the first tenth, which is the centre of
  // cell 0. The opposite corner falls on cell 99, which is not painted.
  const cv::Vec4b painted = at(w / 20, h / 20);
  const cv::Vec4b other = at(w - w / 20, h - h / 20);
  EXPECT_GT(painted[2], painted[0] + 40) << painted;  // blue over red
  EXPECT_LT(std::abs(int(other[2]) - int(other[0])), 10) << other;
  host.setValue(node, "ignore_surface_mask", 1);
  viewer.redraw();
  const cv::Vec4b grey = viewer.pixels().at<cv::Vec4b>(h - 1 - h / 20, w / 20);
  EXPECT_LT(std::abs(int(grey[2]) - int(grey[0])), 10) << grey;
  // The ignored face must still stand out from the unpainted ones; equal red and blue alone would
  // also fit a face that is not drawn.
  EXPECT_GT(int(grey[0]), int(other[0]) + 20) << grey;
}

// In a 3D viewer the painted faces sit on the object where its global
// transform puts it, and the drawing hands the viewer's GL state back
// (depth test and writes included).
TEST_F(PaintTest, In3dPaintedFacesFollowTheGlobalTransformAndLeaveNoGlState) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(knob3d().from_script("0"));  // the bottom-left cell, [-1, -0.8]^2
  host.setValue(node, "enable_surface_mask_brush", 0);
  // The last argument picks the component, here x.
  host.setValue(node, "translate", 2.0, std::nullopt, 0);
  ndk::testing::Viewer& viewer = host.viewer(node);
  viewer.setMode(DD::Image::VIEWER_FRONT);  // looking down -z: x right, y up
  viewer.setPan(0.0f, 0.0f);
  viewer.setZoom(100.0f);  // one unit is 100 pixels
  viewer.redraw();
  EXPECT_TRUE(viewer.errors().empty()) << ::testing::PrintToString(viewer.errors());
  EXPECT_TRUE(viewer.stateLeaks().empty()) << ::testing::PrintToString(viewer.stateLeaks());
  const cv::Mat px = viewer.pixels();
  const int w = viewer.width(), h = viewer.height();
  // Window pixel (top-left origin) of a point of the z = 0 plane.
  const auto at = [&](float x, float y) {
    // The view is centred on the origin, so (1.1, -0.9) lands 110 pixels right of and 90 below the
    // middle.
    return px.at<cv::Vec4b>(static_cast<int>(h / 2 - 100.0f * y), static_cast<int>(w / 2 + 100.0f * x));
  };
  const cv::Vec4b moved = at(2.0f - 0.9f, -0.9f);  // the cell's centre, moved by x + 2
  // Where the cell would be without the transform, the picture must stay neutral; drawing in
  // object space would tint it.
  const cv::Vec4b unmoved = at(-0.9f, -0.9f);
  EXPECT_GT(moved[2], moved[0] + 40) << moved;
  EXPECT_LT(std::abs(int(unmoved[2]) - int(unmoved[0])), 10) << unmoved;
}

// The brush's outline is drawn in line mode inside the viewer's pass; the
// viewer's polygon mode, depth test and colour are its own again after it,
// in the 2D viewer and in a 3D one.
TEST_F(PaintTest, TheBrushHandsTheViewersGlStateBack) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  // Two painted faces and the brush, which the fixture has turned on, put both kinds of drawing
  // into the same pass.
  ASSERT_TRUE(knob3d().from_script("0 5"));
  ndk::testing::Viewer& viewer = host.viewer(node);
  for (int mode : {0, static_cast<int>(DD::Image::VIEWER_FRONT)}) {
    SCOPED_TRACE(mode);
    viewer.setMode(mode);
    viewer.mouse(16, 320.0f, 240.0f, 0, 0, true);  // the brush follows the mouse
    viewer.redraw();
    EXPECT_TRUE(viewer.errors().empty()) << ::testing::PrintToString(viewer.errors());
    EXPECT_TRUE(viewer.stateLeaks().empty()) << ::testing::PrintToString(viewer.stateLeaks());
  }
}

// assimp-testmodels' duck, triangulated, scaled into [-0.8, 0.8]^3 so that
// the test node's identity camera shows all of it.
rg::Geo unitDuck() {
  Assimp::Importer importer;
  // The importer owns the scene and frees it when this function returns, so the points are copied
  // into the builders. Pre-transforming puts the node matrices into the vertices, so the meshes
  // can be read without walking the node tree.
  const aiScene* scene =
      importer.ReadFile("/usr/share/assimp/models/Collada/duck.dae",
                        aiProcess_PreTransformVertices | aiProcess_Triangulate |
                            aiProcess_JoinIdenticalVertices);
  rg::Geo geo;
  // Without the model file the result is an empty geometry, which the caller notices by its face
  // count.
  if (!scene) return geo;
  // The bounds start inside out, so the first point sets both of them.
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    for (unsigned v = 0; v < scene->mMeshes[m]->mNumVertices; ++v) {
      const aiVector3D& p = scene->mMeshes[m]->mVertices[v];
      lo = glm::min(lo, glm::vec3(p.x, p.y, p.z));
      hi = glm::max(hi, glm::vec3(p.x, p.y, p.z));
    }
  const glm::vec3 centre = (lo + hi) * 0.5f;
  // One factor serves the three axes, so the shape is kept: the longest side becomes 1.6, from
  // -0.8 to 0.8, and the others fit inside.
  const float scale = 1.6f / std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* in = scene->mMeshes[m];
    rg::MeshBuilder b;
    for (unsigned v = 0; v < in->mNumVertices; ++v)
      b.addPoint((glm::vec3(in->mVertices[v].x, in->mVertices[v].y, in->mVertices[v].z) - centre) * scale);
    // Triangulation leaves points and lines as they are, so faces without exactly three indices
    // are passed over.
    for (unsigned f = 0; f < in->mNumFaces; ++f)
      if (in->mFaces[f].mNumIndices == 3)
        b.addFace({in->mFaces[f].mIndices[0], in->mFaces[f].mIndices[1], in->mFaces[f].mIndices[2]});
    geo.addMesh(b.mesh());
  }
  return geo;
}

// Mesa's face ids of geometry given in clip coordinates (w = 1), drawn into
// a size x size part of the test host's pbuffer with depth test: face id +
// 1 per pixel as 24-bit colour, 0 where no face shows.
std::vector<std::uint32_t> mesaIdsOfClipGeometry(const rg::Geo& geo, int size) {
  // The context has to be current before the ids are drawn. The identity matrix leaves the
  // coordinates as clip coordinates.
  ndk::testing::GlContext::instance()->makeCurrent(size, size);
  return ot::components::test::glFaceIds(geo, size, glm::mat4(1.0f), false);
}

TEST_F(PaintTest, OnTheDuckPaintedVisibleFacesShowAndHiddenOnesDoNot) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  const rg::Geo duck = unitDuck();
  ASSERT_GT(duck.facesCount(), 1000u) << "needs assimp-testmodels";
  probe().setPaintGeometry(duck);
  host.setValue(node, "enable_surface_mask_brush", 0);
  // The faces Mesa shows through the identity camera (clip = object
  // coordinates) at 2048 x 2048, and those it shows nowhere.
  const std::vector<std::uint32_t> ids = mesaIdsOfClipGeometry(duck, 2048);
  // Pixels hold face id + 1, so pixel value 1 marks entry 0; 0 is the background and is skipped,
  // as is a value beyond the face count.
  std::vector<std::uint8_t> shown(duck.facesCount(), 0);
  for (const std::uint32_t id : ids)
    if (id != 0 && id <= shown.size()) shown[id - 1] = 1;
  std::string visible, hidden;
  std::size_t visibleCount = 0, hiddenCount = 0;
  // Puts a face id into exactly one of two script texts, so together they name the whole duck
  // once.
  for (std::size_t f = 0; f < shown.size(); ++f) {
    (shown[f] ? visible : hidden) += std::to_string(f) + " ";
    ++(shown[f] ? visibleCount : hiddenCount);
  }
  // Both groups must be large, or the pixel comparison at the end would prove little.
  ASSERT_GT(visibleCount, 300u);
  ASSERT_GT(hiddenCount, 300u);

  ndk::testing::Viewer& viewer = host.viewer(node);
  viewer.setMode(0);
  // Paints the given faces and returns the redrawn picture. Whether the script was taken is judged
  // by the face count, as from_script also returns false for an unchanged set. The clone keeps the
  // picture apart from later redraws.
  const auto image = [&](const std::string& faces, std::size_t count) {
    knob3d().from_script(faces.c_str());
    EXPECT_EQ(knob3d().paintedFaces().size(), count);
    viewer.redraw();
    EXPECT_TRUE(viewer.errors().empty()) << ::testing::PrintToString(viewer.errors());
    return viewer.pixels().clone();
  };
  const auto changed = [](const cv::Mat& a, const cv::Mat& b) {
    std::size_t n = 0;
    for (int y = 0; y < a.rows; ++y)
      for (int x = 0; x < a.cols; ++x) {
        const cv::Vec4b p = a.at<cv::Vec4b>(y, x), q = b.at<cv::Vec4b>(y, x);
        // The comparison binds more loosely than the sums, so the three channel differences are
        // added up first and the pixel then counts as 1 or 0. A total of 12 or less passes as
        // noise.
        n += std::abs(int(p[0]) - int(q[0])) + std::abs(int(p[1]) - int(q[1])) +
                 std::abs(int(p[2]) - int(q[2])) > 12;
      }
    return n;
  };
  const cv::Mat none = image("", 0);
  const cv::Mat all = image(visible + hidden, duck.facesCount());
  const cv::Mat front = image(visible, visibleCount);
  const cv::Mat back = image(hidden, hiddenCount);
  const std::size_t duckPx = changed(none, all);
  const std::size_t frontPx = changed(none, front);
  const std::size_t backPx = changed(none, back);
  std::printf("[ duck ] %zu of %zu faces shown by Mesa; viewer pixels tinted: all painted %zu, "
              "shown ones %zu, hidden ones %zu\n",
              visibleCount, duck.facesCount(), duckPx, frontPx, backPx);
  // The duck must cover more than a twentieth of the viewer, so that the percentages below rest on
  // enough pixels.
  ASSERT_GT(duckPx, std::size_t(viewer.width() * viewer.height() / 20));
  // Painting the faces Mesa shows tints the duck; painting the others
  // tints at most its outline's pixels (faces seen edge-on there).
  EXPECT_GE(frontPx, duckPx * 98 / 100);
  // With 50000 tinted pixels for the whole duck, the shown faces must reach 49000 and the hidden
  // ones may tint 500 at most.
  EXPECT_LE(backPx, duckPx / 100);
}

}  // namespace
