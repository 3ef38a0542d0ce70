/*
 * Checks the scene holder knob from two sides: as a table of bones with keys and fixed flags, and
 * as handles drawn and clicked in a viewer. Tests load a synthetic skeleton, change it through the
 * table, buttons or mouse, and read the result back from the table or the bones' global
 * transforms. In a table row, column 0 is the bone's text, odd columns 1 to 11 hold rotation x, y,
 * z in degrees and then translation x, y, z, and the even column after each value holds its fixed
 * flag. The viewer tests need a redraw before handles or pixels are read.
 */
#include "rig/scene_holder_knob.h"

#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <opencv2/core.hpp>
#include <gtest/gtest.h>

#include "ndk/Knob.h"
#include "ndk/testing/Viewer.h"
#include "tests/rig/rig_fixture.h"

namespace rigtest {
namespace {

using DD::Image::Table_KnobI;

class SceneHolderKnobTest : public RigHostFixture {};

TEST_F(SceneHolderKnobTest, RowTextsDrawTheBoneForest) {
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(host.diagnostics().empty()) << host.diagnostics().front();
  load(forestABCD());
  // Each level adds two characters, and a bar marks a bone with a later sibling. A has D after it
  // and gets " |", while D is the last root and gets blanks; B and C repeat A's bar because D is
  // still to come.
  EXPECT_EQ(rowTexts(), (std::vector<std::string>{" |-A", " | |-B", " |  -C", "  -D"}));
  load(chainABC());
  EXPECT_EQ(rowTexts(), (std::vector<std::string>{"  -A", "    -B", "      -C"}));
  EXPECT_TRUE(host.knob(node, "bone_transformations")->isVisible());
  for (int r = 0; r < 3; ++r) EXPECT_EQ(holder().getBoneIdx(r), static_cast<std::size_t>(r));
}

TEST_F(SceneHolderKnobTest, ReloadingTheRigKeepsEveryRowsKeysAndFlags) {
  load(chainABC());
  // The arguments are row, column, time and value: each row gets a translation x key at time 3,
  // with a different value (10, 11, 12) so that swapped rows would show.
  for (int r = 0; r < 3; ++r) table().setValueAt(r, 7, 3.0, 10.0 + r);
  holder().setFixedFlags(2, true);
  load(chainABC());
  ASSERT_EQ(table().rowCount(), 3);
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(table().isKeyAt(r, 7, 3.0));
    EXPECT_DOUBLE_EQ(table().valueAt(r, 7, 3.0), 10.0 + r);
  }
  EXPECT_EQ(holder().getTransformationFixedFlags(2), std::vector<bool>(6, true));
  // Row 1 was not touched and shows the default: rotations free, translations fixed.
  EXPECT_EQ(holder().getTransformationFixedFlags(1),
            (std::vector<bool>{false, false, false, true, true, true}));
}

// Rows are matched by bone name: renaming the middle bone gives it a fresh
// row and leaves the rows of the other bones, keys and flags, in place.
TEST_F(SceneHolderKnobTest, RenamingOneBoneKeepsTheRowsOfTheOthers) {
  load(chainABC());
  for (int r = 0; r < 3; ++r) table().setValueAt(r, 7, 3.0, 10.0 + r);
  holder().setFixedFlags(2, true);
  load(chainABC("X"));
  EXPECT_EQ(rowTexts(), (std::vector<std::string>{"  -A", "    -X", "      -C"}));
  EXPECT_DOUBLE_EQ(table().valueAt(0, 7, 3.0), 10.0);
  // The renamed bone must not inherit the key that row 1 held under the old name.
  EXPECT_FALSE(table().isKeyAt(1, 7, 3.0));
  EXPECT_TRUE(table().isKeyAt(2, 7, 3.0));
  EXPECT_DOUBLE_EQ(table().valueAt(2, 7, 3.0), 12.0);
  EXPECT_EQ(holder().getTransformationFixedFlags(2), std::vector<bool>(6, true));
}

TEST_F(SceneHolderKnobTest, SceneWithoutBonesHidesAndKeepsTheRows) {
  load(chainABC());
  load({});
  EXPECT_FALSE(host.knob(node, "bone_transformations")->isVisible());
  // Only the visibility changes; the rows, which hold the user's keys, are not cleared by a scene
  // without bones.
  EXPECT_EQ(table().rowCount(), 3);
}

TEST_F(SceneHolderKnobTest, FixButtonsFollowTheSelectedRows) {
  load(forestABCD());
  auto enabled = [&](const char* name) { return !host.knob(node, name)->flag(DD::Image::Knob::DISABLED); };
  host.table(node, "bone_transformations").selectRows({});
  EXPECT_FALSE(enabled("fix_selected"));
  EXPECT_FALSE(enabled("unfix_selected"));
  EXPECT_FALSE(enabled("to_default_selected"));
  // Both rows are still at the default, a mix of free rotations and fixed translations. That
  // leaves something to fix and something to unfix, but nothing to reset.
  host.table(node, "bone_transformations").selectRows({0, 2});
  EXPECT_TRUE(enabled("fix_selected"));
  EXPECT_TRUE(enabled("unfix_selected"));
  EXPECT_FALSE(enabled("to_default_selected"));
  host.press(node, "fix_selected");
  // With all six flags set in both rows there is nothing left to fix, and the rows now differ from
  // the default.
  EXPECT_FALSE(enabled("fix_selected"));
  EXPECT_TRUE(enabled("unfix_selected"));
  EXPECT_TRUE(enabled("to_default_selected"));
  EXPECT_EQ(holder().getTransformationFixedFlags(0), std::vector<bool>(6, true));
  EXPECT_EQ(holder().getTransformationFixedFlags(2), std::vector<bool>(6, true));
  EXPECT_EQ(holder().getTransformationFixedFlags(1),
            (std::vector<bool>{false, false, false, true, true, true}));
  const auto flags = holder().getTransformationsFixedFlags();
  // Six flags come first, followed by six for each of the four bones.
  ASSERT_EQ(flags.size(), 6u + 4u * 6u);
  EXPECT_TRUE(flags[6 + 2 * 6]);  // bone C (index 2) sits in row 2
}

TEST_F(SceneHolderKnobTest, MultiplyingTranslationsScalesTheirKeysOnly) {
  load(chainABC());
  table().setValueAt(1, 7, 1.0, 1.0);
  table().setValueAt(1, 7, 5.0, 3.0);
  table().setValueAt(1, 1, 1.0, 20.0);
  // Fixing the row first shows that the scaling reaches fixed translations as well.
  holder().setFixedFlags(1, true);
  host.press(node, "double_translations");
  EXPECT_DOUBLE_EQ(table().valueAt(1, 7, 1.0), 2.0);
  EXPECT_DOUBLE_EQ(table().valueAt(1, 7, 5.0), 6.0);
  EXPECT_DOUBLE_EQ(table().valueAt(1, 1, 1.0), 20.0);
  // The flag columns of the translation stay set after the scaling.
  for (const int c : {8, 10, 12}) EXPECT_TRUE(table().cellBool(1, c));
}

TEST_F(SceneHolderKnobTest, SetAnimatedTouchesValueColumnsOnly) {
  load(chainABC());
  // Removes the existing animation first, so the animated state checked below can only come from
  // setAnimated.
  holder().removeAnimation(0, true, true);
  holder().setAnimated(0);
  for (const int c : {1, 3, 5, 7, 9, 11}) EXPECT_TRUE(table().isAnimated(0, c)) << c;
  for (const int c : {2, 4, 6, 8, 10, 12}) EXPECT_FALSE(table().isAnimated(0, c)) << c;
}

TEST_F(SceneHolderKnobTest, KeyFramesOfAllKnobsAreMerged) {
  load(chainABC());
  // Clears time 0, so the merged list holds only the keys set below.
  table().removeKeyAt(0, 1, 0.0);
  holder().removeAllKeysAt(0.0);
  host.setValue(node, "rotate", 10.0, 1.0, 0);
  host.setValue(node, "rotate", 20.0, 5.0, 0);
  host.setValue(node, "translate", 1.0, 5.0, 1);
  table().setValueAt(2, 9, 3.0, 4.0);
  // Sorted and without duplicates: time 5 is written on both rotate and translate but appears
  // once.
  EXPECT_EQ(holder().getAllKnobKeyFrames(), (std::vector<double>{1.0, 3.0, 5.0}));
  // One rotate channel keyed at time 1 is not enough to count as a key of the whole global
  // transformation.
  EXPECT_FALSE(holder().isGlobalTransformationKeyAt(1.0));
  holder().setGlobalTransformationKeyAt(1.0);
  EXPECT_TRUE(holder().isGlobalTransformationKeyAt(1.0));
}

TEST_F(SceneHolderKnobTest, PositionOnlyAnimationRewritesTranslationsOnly) {
  rg::Animation a;
  a.name = "walk";
  // Keys are listed per bone index. Bone 1 gets positions only and bone 2 rotations only, so an
  // empty list must leave that part of a row alone.
  a.positions.resize(3);
  a.rotations.resize(3);
  a.positions[1] = {{glm::vec3(1, 2, 3), 2.0}, {glm::vec3(4, 5, 6), 4.0}};
  a.rotations[2] = {{glm::angleAxis(0.5f, glm::vec3(0, 0, 1)), 6.0}};
  load(chainABC(), {a});
  table().setValueAt(1, 1, 1.0, 30.0);  // a rotation key that must stay
  table().setValueAt(1, 7, 9.0, 99.0);  // a translation key that must go
  EXPECT_TRUE(host.knob(node, "animation_load")->isVisible());
  host.press(node, "animation_load");
  EXPECT_TRUE(table().isKeyAt(1, 1, 1.0));
  EXPECT_DOUBLE_EQ(table().valueAt(1, 1, 1.0), 30.0);
  EXPECT_FALSE(table().isKeyAt(1, 7, 9.0));
  EXPECT_DOUBLE_EQ(table().valueAt(1, 7, 2.0), 1.0);
  // Column 11 is translation z, so the key (4, 5, 6) at time 4 gives 6.
  EXPECT_DOUBLE_EQ(table().valueAt(1, 11, 4.0), 6.0);
  // The quaternion turns 0.5 radians about z, which the table stores as about 28.65 degrees in
  // column 5.
  EXPECT_NEAR(table().valueAt(2, 5, 6.0), glm::degrees(0.5), 1e-4);
}

TEST_F(SceneHolderKnobTest, BonesWithoutARowAreIgnored) {
  load(chainABC());
  // Index 7 is beyond the three bones; the calls below must do nothing for it, and reading it
  // gives a zero translation.
  EXPECT_FALSE(holder().rowOfBone(7).has_value());
  const double before = table().valueAt(0, 7, 1.0);
  holder().setBoneRotAndTrAt(7, glm::vec3(1.0f), glm::vec3(5.0f), 1.0);
  holder().moveBoneTo(7, glm::mat4(2.0f));
  EXPECT_DOUBLE_EQ(table().valueAt(0, 7, 1.0), before);
  const auto [r, t] = holder().getBoneRotRadAndTrAt(7, 1.0);
  EXPECT_EQ(t, glm::vec3(0.0f));
}

TEST_F(SceneHolderKnobTest, HashChangesWithATableEditOrTheGlobalTransform) {
  load(chainABC());
  // A new hash is filled after each single edit, so a difference between neighbours has just that
  // edit as its cause.
  DD::Image::Hash a;
  holder().append(a, 1.0);
  table().setValueAt(2, 7, 1.0, 0.5);
  DD::Image::Hash b;
  holder().append(b, 1.0);
  host.setValue(node, "translate", 2.0, 1.0, 2);
  DD::Image::Hash c;
  holder().append(c, 1.0);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
}

// ---- The viewer part ----

class SceneHolderViewerTest : public RigHostFixture {
 protected:
  // Skipping here keeps the test body from running, so the tests can use the viewer without
  // checking for it again.
  void SetUp() override {
    std::string why;
    if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << "no offscreen OpenGL: " << why;
    load(chainABC());
    host.select(node, true);
  }
  // A fixed mode, zoom and pan make window positions repeatable. The pan's 1 is the height of B,
  // midway between A at 0 and C at 2.
  ndk::testing::Viewer& front() {
    auto& v = host.viewer(node);
    v.setMode(DD::Image::VIEWER_FRONT);
    v.setZoom(50.0f);
    v.setPan(0.0f, 1.0f);
    return v;
  }
  // A copy: the viewer registers its handles afresh on every pass.
  std::optional<ndk::testing::Viewer::Handle> handleOf(ndk::testing::Viewer& v, int index) {
    // Context 0 selects the bones' pivots, whose index is the bone index; an empty result means
    // the last pass registered no pivot for that bone.
    for (const auto& h : v.handles())
      if (h.context == 0 && h.index == index) return h;
    return std::nullopt;
  }
};

TEST_F(SceneHolderViewerTest, NothingIsDrawnIn2D) {
  auto& v = host.viewer(node);
  v.setMode(DD::Image::VIEWER_2D);
  v.redraw();
  EXPECT_TRUE(v.handles().empty());
  const cv::Mat px = v.pixels();
  // countNonZero accepts one channel only, so the four-channel image is reshaped first.
  EXPECT_EQ(cv::countNonZero(px.reshape(1)), 0);
}

TEST_F(SceneHolderViewerTest, SkeletonLinesAndPivotsAreDrawn) {
  auto& v = front();
  v.redraw();
  EXPECT_TRUE(v.errors().empty());
  ASSERT_EQ(v.handles().size(), 4u);  // the global pivot and three bones
  const auto a = handleOf(v, 0);
  const auto b = handleOf(v, 1);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(b->y, 1.0f, 1e-5);
  // The line from A to B (white, alpha 0.7) crosses the middle between them.
  const cv::Mat px = v.pixels();
  const int x = static_cast<int>(std::lround((a->windowX + b->windowX) / 2));
  const int y = static_cast<int>(std::lround((a->windowY + b->windowY) / 2));
  int lit = 0;
  // Three neighbouring pixels are tried because the rounded middle can miss a thin line by one.
  // White at alpha 0.7 over black gives about 178, well above 100.
  for (int dx = -1; dx <= 1; ++dx) lit += px.at<cv::Vec4b>(y, x + dx)[0] > 100;
  EXPECT_GT(lit, 0);
  // Nothing far from the skeleton.
  EXPECT_EQ(px.at<cv::Vec4b>(10, 10), cv::Vec4b(0, 0, 0, 0));
}

TEST_F(SceneHolderViewerTest, ClickAttachesTheAxisWhichMovesTheBone) {
  auto& v = front();
  v.redraw();
  const auto b = handleOf(v, 1);
  ASSERT_TRUE(b.has_value());
  // Kept now, because the pivot is no longer registered once the bone is attached.
  const float b0y = b->windowY;
  const glm::mat4 before = holder().getBoneGlobalTransform(1);
  EXPECT_TRUE(v.mouse(DD::Image::PUSH, b->windowX, b->windowY));
  v.mouse(DD::Image::RELEASE, b->windowX, b->windowY);
  ASSERT_TRUE(holder().axisTransform().active());
  EXPECT_EQ(holder().axisTransform().idx(), 1u);
  // The click also selects the bone's row in the table.
  EXPECT_EQ(table().selectedRows(), std::vector<int>{1});
  v.redraw();
  EXPECT_EQ(handleOf(v, 1), std::nullopt);  // the attached bone's pivot goes
  EXPECT_TRUE(handleOf(v, 2).has_value());
  {
    // Its line stays: the middle between A's and B's pivots is still lit.
    const auto a = handleOf(v, 0);
    ASSERT_TRUE(a.has_value());
    const cv::Mat px = v.pixels();
    // A and B both lie at x = 0, so the line is vertical and A's window x is enough.
    const int x = static_cast<int>(std::lround(a->windowX));
    const int y = static_cast<int>(std::lround((a->windowY + b0y) / 2));
    int lit = 0;
    for (int dx = -1; dx <= 1; ++dx) lit += px.at<cv::Vec4b>(y, x + dx)[0] > 100;
    EXPECT_GT(lit, 0);
  }

  // Reading the attached axis back leaves the bone where it was.
  const std::size_t entries = host.undoEntries().size();
  // Sets the axis to the rotation and position the bone already has, so a mistake in converting
  // from global to local would show as a shift.
  host.dragAxis(node, "current_transform_", glm::vec3(0.0f), glm::vec3(before[3]));
  const glm::mat4 same = holder().getBoneGlobalTransform(1);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(same[c][r], before[c][r], 1e-5);

  // A drag moves it; the undo history names the table, rotate and translate only.
  host.dragAxis(node, "current_transform_", glm::vec3(0, 0, 30), glm::vec3(0.5f, 1.5f, 0));
  const glm::mat4 moved = holder().getBoneGlobalTransform(1);
  EXPECT_NEAR(moved[3][0], 0.5f, 1e-5);
  EXPECT_NEAR(moved[3][1], 1.5f, 1e-5);
  // A is not rotated, so B's local z rotation equals the 30 degrees given to the axis.
  EXPECT_NEAR(table().valueAt(1, 5, host.frame()), 30.0, 1e-3);
  // Guarantees that the loop below has at least one entry to check, so it cannot pass by doing
  // nothing.
  ASSERT_GT(host.undoEntries().size(), entries);
  for (std::size_t i = entries; i < host.undoEntries().size(); ++i)
    for (const auto& k : host.undoEntries()[i].knobs) {
      SCOPED_TRACE(k.knobName);
      EXPECT_TRUE(k.knobName == "bone_transformations" || k.knobName == "rotate" || k.knobName == "translate");
    }
  // Undo detaches.
  EXPECT_TRUE(host.undo());
  EXPECT_FALSE(holder().axisTransform().active());
}

TEST_F(SceneHolderViewerTest, ModifiedClickKeepsTheAxisAndPlainClickOrFrameChangeDetaches) {
  auto& v = front();
  v.redraw();
  auto c = handleOf(v, 2);
  ASSERT_TRUE(c.has_value());
  v.mouse(DD::Image::PUSH, c->windowX, c->windowY);
  v.mouse(DD::Image::RELEASE, c->windowX, c->windowY);
  ASSERT_TRUE(holder().axisTransform().active());
  // The corner at (5, 5) is away from the pivots; with Shift held, a click there must not detach
  // the axis.
  v.mouse(DD::Image::PUSH, 5.0f, 5.0f, 1, DD::Image::ViewerContext::SHIFT);
  EXPECT_TRUE(holder().axisTransform().active());
  v.mouse(DD::Image::PUSH, 5.0f, 5.0f);
  EXPECT_FALSE(holder().axisTransform().active());

  // While C was attached its pivot was not registered, so a new pass is needed before it can be
  // found and clicked again.
  v.redraw();
  c = handleOf(v, 2);
  ASSERT_TRUE(c.has_value());
  v.mouse(DD::Image::PUSH, c->windowX, c->windowY);
  v.mouse(DD::Image::RELEASE, c->windowX, c->windowY);
  ASSERT_TRUE(holder().axisTransform().active());
  // Bone 2 is attached again at this point, so the frame change followed by a redraw is what has
  // to release it.
  host.setFrame(host.frame() + 1.0);
  v.redraw();
  EXPECT_FALSE(holder().axisTransform().active());
}

}  // namespace
}  // namespace rigtest
