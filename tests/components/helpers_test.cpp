/*
 * Tests a table of tracked image points at three levels, from cell access up to a node running in
 * a test host. The first group reads and writes a bare table knob through HelpersTable; the second
 * puts HelpersStorage on top and feeds it keyframes, camera and geometry from a fake node; the
 * last presses knobs on a plugin node and looks at cells, undo entries, dialogs and drawn pixels.
 * Two rules run through the groups: the keys in column x define a track's frame range, and a
 * reference frame should be a keyframe inside that range. In the first two groups the knob has to
 * be formatted with its columns before a table is attached to it.
 */
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include "components/helpers_loader.h"
#include "components/helpers_storage.h"
#include "components/helpers_table.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/OutputContext.h"
#include "ndk/Table_KnobI.h"
#include "ndk/ViewerContext.h"
#include "ndk/detail/kinds.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "tests/components/plugin/helpers_probe.h"

namespace {

using ot::HelpersTable;

// Fixture for the table wrapper alone: a real table knob and no node, so the results depend on
// cell contents and nothing else.
class HelpersTableTest : public ::testing::Test {
 protected:
  HelpersTableTest() : knob_(ndk::detail::makeTableKnob(nullptr, "helpers", "")) {
    // The columns are set up on an empty table, and attach comes last because the wrapper reads
    // and writes through the knob it is given.
    raw().tableKnob()->deleteAllRows();
    HelpersTable::formatTableKnob(tab());
    table.attach(tab());
  }
  DD::Image::Knob& raw() { return *knob_; }
  DD::Image::Table_KnobI& tab() { return *knob_->tableKnob(); }

  // A row with x and y keyed at the given frames, enabled at `from`.
  int trackRow(const std::string& name, std::initializer_list<double> frames) {
    // The frame decides the pixel, so expected positions can be worked out by hand: frame 9 gives
    // x = 10 * 9 = 90 and y = 20 + 9 = 29. No key goes into the enabled column here; tests that
    // need an enabled row call setEnabledAt.
    const int row = table.addNewRow();
    table.setName(row, name);
    for (double f : frames) {
      tab().setValueAt(row, HelpersTable::X, f, 10.0 * f);
      tab().setValueAt(row, HelpersTable::Y, f, 20.0 + f);
    }
    return row;
  }

  // Declared before the table, so it is destroyed after it and the attached wrapper does not
  // outlive its knob.
  std::unique_ptr<DD::Image::Knob> knob_;
  HelpersTable table;
};

TEST_F(HelpersTableTest, ColumnsAreDeclaredInOrderWithPositionColumnsMarked) {
  // The order is a contract: other tests address cells by these positions, and link indices are
  // computed from the column count of 7. ASSERT stops the test here, since the loop below indexes
  // seven columns.
  ASSERT_EQ(tab().columnCount(), 7);
  const char* names[] = {"e", "name", "x", "y", "tolerance", "reference_frame", "id"};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(tab().columnName(c), names[c]) << c;
  EXPECT_EQ(tab().columnType(0), DD::Image::Table_KnobI::KeyedValueColumn);
  EXPECT_EQ(tab().columnType(5), DD::Image::Table_KnobI::NumberColumn);
  EXPECT_EQ(tab().columnType(6), DD::Image::Table_KnobI::StringColumn);
  // Columns 2 and 3 are x and y, the pair that a link to a row points at.
  EXPECT_EQ(tab().animatedColumns(), (std::vector<int>{2, 3}));
}

TEST_F(HelpersTableTest, RangeComesFromTheKeysOfX) {
  // A row without x keys has no range at all, which is different from a range of zero length: the
  // single key at 7 gives (7, 7).
  const int none = table.addNewRow();
  const int one = trackRow("a", {7});
  // The keys are given out of order on purpose: the range has to be the smallest and largest
  // frame, 3 and 12, not the first and last one written.
  const int many = trackRow("b", {12, 3, 9});
  EXPECT_FALSE(table.frameRange(none));
  ASSERT_TRUE(table.frameRange(one));
  EXPECT_EQ(*table.frameRange(one), std::make_pair(7.0, 7.0));
  ASSERT_TRUE(table.frameRange(many));
  EXPECT_EQ(*table.frameRange(many), std::make_pair(3.0, 12.0));
  const glm::vec2 p = table.helperPosition(9, many);
  EXPECT_FLOAT_EQ(p.x, 90.0f);
  EXPECT_FLOAT_EQ(p.y, 29.0f);
}

// A row is returned when its enabled value is not zero and the frame lies in its x range. The four
// rows each take a different way through these two conditions.
TEST_F(HelpersTableTest, EnabledRowsAreThoseNotZeroAndInsideTheirRange) {
  const int a = trackRow("a", {1, 5});
  const int b = trackRow("b", {1, 5});
  const int c = trackRow("c", {4, 8});
  const int d = table.addNewRow();  // no range
  for (int r : {a, b, c, d}) table.setEnabledAt(1, r, true);
  table.setEnabledAt(3, b, false);
  // NaN compares unequal to zero, so row a still counts as enabled at frame 3. A test for "greater
  // than zero" or "equal to one" would drop it.
  tab().setValueAt(a, HelpersTable::ENABLED, 3, std::numeric_limits<double>::quiet_NaN());
  table.setReferenceFrame(5, a);
  table.setUserErrorAt(3, a, 4.5);
  auto at3 = table.loadEnableHelpersInfoAt(3);
  ASSERT_EQ(at3.size(), 1u);  // b is off, c starts at 4, d has no range
  EXPECT_EQ(at3[0].row, a);
  EXPECT_EQ(at3[0].name, "a");
  EXPECT_FLOAT_EQ(at3[0].position.x, 30.0f);
  EXPECT_DOUBLE_EQ(at3[0].tolerance, 4.5);
  EXPECT_EQ(at3[0].range, std::make_pair(1.0, 5.0));
  EXPECT_DOUBLE_EQ(at3[0].referenceFrame, 5.0);
  // Turning b on again at frame 3 carries over to frame 4, where c's range 4 to 8 also begins. The
  // three rows come back in table order, and d stays out for want of a range.
  table.setEnabledAt(3, b, true);
  auto at4 = table.loadEnableHelpersInfoAt(4);
  ASSERT_EQ(at4.size(), 3u);
  EXPECT_EQ(at4[0].row, a);
  EXPECT_EQ(at4[1].row, b);
  EXPECT_EQ(at4[2].row, c);
  // Frame 9 is past the last x key of each track (5, 5 and 8), so the enabled values, which are
  // still on, do not matter.
  EXPECT_TRUE(table.loadEnableHelpersInfoAt(9).empty());
}

// Writing a tolerance must not animate the column as a side effect. Where there is no key the
// value changes without one, and where a key exists, as at frame 6, that key takes the new value
// and stays.
TEST_F(HelpersTableTest, SettingAToleranceLeavesNoNewKey) {
  const int r = trackRow("a", {1});
  table.setUserErrorAt(4, r, 2.0);
  EXPECT_FALSE(tab().isKeyAt(r, HelpersTable::TOLERANCE, 4));
  EXPECT_DOUBLE_EQ(table.userErrorAt(4, r), 2.0);
  tab().setValueAt(r, HelpersTable::TOLERANCE, 6, 3.0);
  table.setUserErrorAt(6, r, 8.0);
  EXPECT_TRUE(tab().isKeyAt(r, HelpersTable::TOLERANCE, 6));
  EXPECT_DOUBLE_EQ(table.userErrorAt(6, r), 8.0);
}

TEST_F(HelpersTableTest, IdsAndReferenceFramesRoundTrip) {
  const int r = table.addNewRow();
  // This is 2^64 - 1, the largest 64-bit value. It would lose digits if the id went through a
  // double or a signed integer on its way to the cell.
  table.setId(r, 18446744073709551615ul);
  EXPECT_EQ(table.id(r), 18446744073709551615ul);
  // The id is kept as text, so a cell can hold something that is not a number. Trailing characters
  // make the whole read fail instead of yielding 1.
  tab().setCellString(r, HelpersTable::ID, "1x");
  EXPECT_THROW(table.id(r), cn::SizeTFormatError);
  table.setReferenceFrame(12.25, r);
  EXPECT_DOUBLE_EQ(table.referenceFrame(r), 12.25);
}

TEST_F(HelpersTableTest, LinkOfRowThreeNamesItsXAndYCells) {
  for (int i = 0; i < 4; ++i) trackRow("t" + std::to_string(i), {1, 2});
  table.setEnabledAt(1, 3, true);
  auto link = table.createLinkAt(1, 3);
  EXPECT_EQ(link.knob, &raw());
  EXPECT_EQ(link.displayName, "t3");
  EXPECT_TRUE(link.enabled);
  EXPECT_TRUE(link.flag);
  // Cells are numbered row by row over the 7 columns: row 3 starts at 3 * 7 = 21, so x is 21 + 2 =
  // 23 and y is 21 + 3 = 24.
  EXPECT_EQ(link.indices, (std::vector<int>{23, 24}));
  // Row 2 got positions but no enabled value, so its link exists and is reported as disabled.
  EXPECT_FALSE(table.createLinkAt(1, 2).enabled);
}

TEST_F(HelpersTableTest, EditedRowsAreReportedPerColumn) {
  for (int i = 0; i < 4; ++i) table.addNewRow();
  // The pairs are {row, column}: tolerance (4) was edited in rows 0 and 3, reference frame (5) in
  // row 1 and name (1) in row 2. The name edit must show up in neither of the two per-column
  // lists.
  tab().setLastChange(DD::Image::Table_KnobI::CellsChanged, {{0, 4}, {1, 5}, {3, 4}, {2, 1}});
  EXPECT_FALSE(table.selectedRowsWasModified());  // nothing selected
  tab().selectRow(1);
  EXPECT_TRUE(table.selectedRowsWasModified());
  EXPECT_EQ(table.modifiedUserErrorsRows(), (std::vector<int>{0, 3}));
  EXPECT_EQ(table.modifiedReferenceFramesRows(), (std::vector<int>{1}));
  // A change of selection is not an edit, so row 1 no longer counts as modified although it is
  // still selected.
  tab().setLastChange(DD::Image::Table_KnobI::SelectionChanged, {});
  EXPECT_FALSE(table.selectedRowsWasModified());
}

// A node that answers from plain fields and records warnings. The camera
// sits at the origin looking along -z; x = 100 X / -Z + 50 (pixels), the same
// for y. The geometry is the square [-1, 1]^2 at z = -5 (facing the camera),
// moved by `shift` along x at frames from `shiftFrom` on.
class FakeHelpersNode : public HelpersLoaderI {
 public:
  // Builds the one-face square and a projection that yields pixels directly, so tests can turn a
  // pixel into an object point with plain arithmetic.
  FakeHelpersNode() {
    rg::MeshBuilder b;
    b.addPoint({-1, -1, -5}).addPoint({1, -1, -5}).addPoint({1, 1, -5}).addPoint({-1, 1, -5});
    b.addFace({0, 1, 2, 3});
    geo.addMesh(b.mesh());
    const float n = 0.1f, f = 100.0f;
    projection = glm::mat4(0.0f);
    projection[0][0] = 100.0f;
    projection[1][1] = 100.0f;
    // glm stores columns first, so this entry multiplies Z: clip x = 100 X - 50 Z. After division
    // by w = -Z, the point X = 0.5, Z = -5 gives (50 + 250) / 5 = 60 pixels.
    projection[2][0] = -50.0f;
    projection[2][1] = -50.0f;
    // Usual perspective depth terms for near 0.1 and far 100. They leave x and y alone but keep
    // the matrix invertible, which is needed to go back from a pixel to a ray.
    projection[2][2] = -(f + n) / (f - n);
    projection[2][3] = -1.0f;
    projection[3][2] = -2.0f * f * n / (f - n);
  }
  DD::Image::Op* op() override { return nullptr; }
  DD::Image::Node* node() const override { return nullptr; }
  const DD::Image::OutputContext& uiContext() const override { return context; }
  bool panel_visible() const override { return true; }
  DD::Image::Knob* knob(const char*) const override { return nullptr; }
  // The only place where the object moves: an identity matrix before shiftFrom, and a translation
  // along x in the fourth column from that frame on.
  glm::mat4 globalTransformationMatAt(double frame) const override {
    glm::mat4 m(1.0f);
    if (frame >= shiftFrom) m[3][0] = shift;
    return m;
  }
  // Returns the same unmoved mesh for every frame. The shift comes from globalTransformationMatAt
  // alone, so it is not applied twice.
  const rg::Geo& transformedGeoAt(double) override { return geo; }
  glm::mat4 cameraViewMatAt(double) const override { return glm::mat4(1.0f); }
  glm::mat4 cameraProjMatAt(double) const override { return projection; }
  glm::mat4 cameraViewProjMatAt(double) const override { return projection; }
  std::vector<double> allKeyFrames() const override { return keyFrames; }
  // Stored by key, so showing the same warning repeatedly leaves one entry and hiding it removes
  // that entry. Modal warnings go into a list instead, where repeats can be counted.
  void showWarning(const std::string& key, const std::string& text) override { shown[key] = text; }
  void hideWarning(const std::string& key) override { shown.erase(key); }
  void showModalWarning(const std::string& text) override { modal.push_back(text); }

  DD::Image::OutputContext context{1.0};
  rg::Geo geo;
  glm::mat4 projection{1.0f};
  std::vector<double> keyFrames;
  // Far beyond the frames used in the tests, so the object stands still unless a test sets an
  // earlier frame.
  double shiftFrom = 1e9;
  float shift = 0.0f;
  std::map<std::string, std::string> shown;
  std::vector<std::string> modal;
};

// Fixture for the storage with the fake node behind it. Tests change the node's fields after
// construction, and the storage sees the new values on its next call.
class HelpersStorageTest : public ::testing::Test {
 protected:
  HelpersStorageTest() : knob_(ndk::detail::makeTableKnob(nullptr, "helpers", "")), storage(node) {
    HelpersTable::formatTableKnob(tab());
    storage.table().attach(tab());
  }
  DD::Image::Table_KnobI& tab() { return *knob_->tableKnob(); }
  HelpersTable& table() { return storage.table(); }
  // Returns the row of the new helper, relying on rows being appended. When the storage refuses to
  // add one, this is the index of the row that was already last, so tests of a refusal check
  // rowCount instead.
  int add() {
    cn::Undo undo;
    storage.addNewHelper(undo);
    return table().rowCount() - 1;
  }
  // x, y keyed at each frame to the same pixel.
  void track(int row, std::initializer_list<double> frames, glm::vec2 pixel) {
    for (double f : frames) {
      tab().setValueAt(row, HelpersTable::X, f, pixel.x);
      tab().setValueAt(row, HelpersTable::Y, f, pixel.y);
    }
  }
  // The storage deletes whatever is selected, so the old selection is cleared first; otherwise
  // rows selected earlier in a test would go as well.
  void deleteRows(std::initializer_list<int> rows) {
    tab().clearSelection();
    for (int r : rows) tab().selectRow(r);
    cn::Undo undo;
    storage.deleteSelected(undo);
  }

  std::unique_ptr<DD::Image::Knob> knob_;
  // Must stay above storage, which is constructed with a reference to it: members are initialized
  // in the order of declaration and destroyed in reverse.
  FakeHelpersNode node;
  ot::HelpersStorage storage;
};

TEST(HelpersKeyFrames, FirstKeyFrameInRange) {
  const std::vector<double> keys{2, 5, 9};
  struct Case {
    // Both ends of the range are inclusive: 0 to 2 finds 2 and 9 to 20 finds 9. The -1 is the
    // fallback passed in by the test, returned when no key lies inside, as for 6 to 8.
    double first, last, expected;
  } cases[] = {{0, 1, -1}, {0, 2, 2}, {3, 8, 5}, {5, 5, 5}, {6, 8, -1}, {9, 20, 9}, {10, 20, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    EXPECT_EQ(ot::firstKeyFrameInRange(keys, {c.first, c.last}, -1), c.expected);
  }
  EXPECT_EQ(ot::firstKeyFrameInRange({}, {0, 10}, 4), 4);
}

TEST_F(HelpersStorageTest, NewHelpersGetIdsNamesAndAToleranceWithoutKey) {
  node.context = DD::Image::OutputContext(7.0);
  EXPECT_EQ(add(), 0);
  EXPECT_EQ(table().id(0), 1u);
  EXPECT_EQ(table().name(0), "user 1");
  EXPECT_DOUBLE_EQ(table().userErrorAt(7, 0), 2.0);
  // The default tolerance of 2 is written without a key, so a new row does not start out animated
  // at the frame where it was added.
  EXPECT_FALSE(tab().isKeyAt(0, HelpersTable::TOLERANCE, 7));
  add();
  EXPECT_EQ(table().name(1), "user 2");
}

// Ids come from a counter and not from the row count or the largest id present. Even an emptied
// table goes on with 4 after the ids 1, 2 and 3 were handed out.
TEST_F(HelpersStorageTest, IdsOfDeletedRowsAreNeverGivenAgain) {
  add();
  add();
  deleteRows({1});
  add();
  EXPECT_EQ(table().id(1), 3u);
  deleteRows({0, 1});
  ASSERT_EQ(table().rowCount(), 0);
  add();
  EXPECT_EQ(table().id(0), 4u);
  EXPECT_EQ(table().name(0), "user 4");
  // A node loaded from a script restores its counter.
  storage.setIdCounter(40);
  add();
  EXPECT_EQ(table().id(1), 40u);
  EXPECT_EQ(storage.idCounter(), 41u);
}

// Saved scripts can hold any number: an id or counter that cannot grow is
// refused rather than handing one id to two tracks or wrapping to low ids.
TEST_F(HelpersStorageTest, IdsAndCountersThatCannotGrowAreRefused) {
  add();
  // This is 2^64 - 2. The check has to look at ids in the table as well as at the counter, which
  // is still low here: the row is refused and the user gets a modal message.
  table().setId(0, 18446744073709551614u);
  add();
  EXPECT_EQ(table().rowCount(), 1);
  ASSERT_EQ(node.modal.size(), 1u);
  EXPECT_NE(node.modal[0].find("No id is left"), std::string::npos);
  // Deleting that track frees the ids again.
  deleteRows({0});
  add();
  ASSERT_EQ(table().rowCount(), 1);
  EXPECT_GE(table().id(0), 1u);
  EXPECT_LT(table().id(0), 18446744073709551614u);

  const std::size_t before = storage.idCounter();
  // A counter of 2^64 - 1 could not be advanced past the id it gives out, so it is rejected and
  // the old value stays. One less is accepted and is good for exactly one more row.
  EXPECT_FALSE(storage.setIdCounter(18446744073709551615u));
  EXPECT_EQ(storage.idCounter(), before);
  ASSERT_TRUE(storage.setIdCounter(18446744073709551614u));
  add();
  ASSERT_EQ(table().rowCount(), 2);
  EXPECT_EQ(table().id(1), 18446744073709551614u);
  add();  // the counter would wrap: refused
  EXPECT_EQ(table().rowCount(), 2);
  EXPECT_EQ(node.modal.size(), 2u);
}

TEST_F(HelpersStorageTest, ImportedRowsAreEnabledOverTheirRangeWithAKeyframeAsReference) {
  node.keyFrames = {3, 6, 12};
  node.context = DD::Image::OutputContext(1.0);
  // One row per situation: a has keyframe 6 inside its range, b has none between 7 and 10, c has a
  // single frame that is itself a keyframe, and d has no x or y keys at all.
  const int a = add(), b = add(), c = add(), d = add();
  track(a, {4, 8}, {50, 50});
  track(b, {7, 10}, {50, 50});  // no keyframe in the range
  track(c, {12}, {50, 50});
  table().setEnabledAt(1, a, true);  // the import's key at the UI frame
  table().setEnabledAt(1, d, true);
  cn::Undo undo;
  storage.initializeImportedHelpers(undo);
  EXPECT_DOUBLE_EQ(table().referenceFrame(a), 6);
  // Without a keyframe in the range the first frame of the range is used. That leaves b with a
  // reference frame that is no keyframe, which is why checkReferenceFrames fails for {a, b}
  // further down.
  EXPECT_DOUBLE_EQ(table().referenceFrame(b), 7);
  EXPECT_DOUBLE_EQ(table().referenceFrame(c), 12);
  EXPECT_FALSE(tab().isKeyAt(a, HelpersTable::ENABLED, 1));
  EXPECT_FALSE(tab().isKeyAt(d, HelpersTable::ENABLED, 1));
  // With no range there is nothing to enable, so the key left by the import is removed and none
  // replaces it.
  EXPECT_EQ(tab().keyCount(d, HelpersTable::ENABLED), 0);
  struct Case {
    int row;
    double t;
    bool enabled;
  } cases[] = {{a, 4, true},   {a, 8, true},  {a, 9, false}, {b, 7, true},
               {b, 11, false}, {c, 12, true}, {c, 13, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.row) + " at " + std::to_string(k.t));
    EXPECT_EQ(table().enabledAt(k.t, k.row), k.enabled);
  }
  EXPECT_TRUE(tab().isKeyAt(a, HelpersTable::ENABLED, 4));
  // The track is switched off by a key one frame after its last one: a ends at 8, so it is still
  // on at 8 and goes off at 9.
  EXPECT_TRUE(tab().isKeyAt(a, HelpersTable::ENABLED, 9));
  EXPECT_TRUE(storage.checkReferenceFrames({a, c}));
  EXPECT_FALSE(storage.checkReferenceFrames({a, b}));
  EXPECT_FALSE(storage.checkReferenceFrames({d}));
}

TEST_F(HelpersStorageTest, ReferenceFramesAreCorrectedIntoTheRange) {
  node.keyFrames = {3, 6, 12};
  const int r = add();
  track(r, {4, 8}, {50, 50});
  // As long as a keyframe lies in the range 4 to 8, the passed frame plays no part: frames 1 and 7
  // both lead to 6. The return value tells whether the stored value was already right.
  struct Case {
    double stored, frame, expected;
    bool valid;
  } cases[] = {
      {6, 1, 6, true},    // a keyframe in range stays
      {5, 1, 6, false},   // not a keyframe: first keyframe in range
      {12, 1, 6, false},  // a keyframe outside the range
      {6.5, 7, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    table().setReferenceFrame(c.stored, r);
    EXPECT_EQ(storage.validateHelperReferenceFrame(r, c.frame), c.valid);
    EXPECT_DOUBLE_EQ(table().referenceFrame(r), c.expected);
  }
  // The passed frame now decides: 2 is raised to 4 and 30 is lowered to 8. A stored 5 is valid
  // when asked at frame 5 but becomes 6 when asked at frame 6.
  node.keyFrames = {1, 20};  // none in the range: the frame clamped into it
  struct Clamp {
    double stored, frame, expected;
    bool valid;
  } clamps[] = {{0, 2, 4, false}, {0, 30, 8, false}, {5, 5, 5, true}, {5, 6, 6, false}};
  for (const auto& c : clamps) {
    SCOPED_TRACE(c.frame);
    table().setReferenceFrame(c.stored, r);
    EXPECT_EQ(storage.validateHelperReferenceFrame(r, c.frame), c.valid);
    EXPECT_DOUBLE_EQ(table().referenceFrame(r), c.expected);
  }
}

// With no x keys there is no range to correct into, so the stored 17 is kept and reported as
// invalid. An empty list of rows has nothing wrong in it and is valid.
TEST_F(HelpersStorageTest, AReferenceFrameWithoutRangeIsLeftAloneAndInvalid) {
  node.keyFrames = {3};
  const int r = add();
  table().setReferenceFrame(17, r);
  EXPECT_FALSE(storage.validateHelperReferenceFrame(r, 3));
  EXPECT_DOUBLE_EQ(table().referenceFrame(r), 17);
  EXPECT_FALSE(storage.checkReferenceFrames({r}));
  EXPECT_TRUE(storage.validateReferenceFrame({}, 3));
}

TEST_F(HelpersStorageTest, ValidationCorrectsEveryListedRow) {
  node.keyFrames = {5};
  const int a = add(), b = add();
  track(a, {1, 9}, {50, 50});
  track(b, {1, 9}, {50, 50});
  table().setReferenceFrame(2, a);
  table().setReferenceFrame(3, b);
  // Both rows are wrong, so the loop over rows must not stop at the first failure: b has to be
  // corrected too, although a has already settled the result as false.
  EXPECT_FALSE(storage.validateReferenceFrame({a, b}, 1));
  EXPECT_DOUBLE_EQ(table().referenceFrame(a), 5);
  EXPECT_DOUBLE_EQ(table().referenceFrame(b), 5);
  EXPECT_TRUE(storage.validateReferenceFrame({a, b}, 1));
}

TEST_F(HelpersStorageTest, SetReferenceFrameNeedsASelectionAndAKeyframeInRange) {
  node.keyFrames = {4, 10};
  const int a = add(), b = add();
  track(a, {2, 6}, {50, 50});
  track(b, {8, 12}, {50, 50});
  {
    cn::Undo undo;
    storage.setSelectedHelpersReferenceFrame(10, undo);
  }
  ASSERT_EQ(node.modal,
            (std::vector<std::string>{"You should select helpers to specify reference frame."}));
  // With nothing selected the call only warns, and the new rows keep their initial reference frame
  // of 0.
  EXPECT_DOUBLE_EQ(table().referenceFrame(a), 0);
  tab().selectRow(a);
  tab().selectRow(b);
  {
    cn::Undo undo;
    // Frame 10 is a keyframe but lies outside a's range 2 to 6, so a gets its own keyframe 4 while
    // b takes 10. One misfit among the selected rows is enough for the warning, and it appears
    // once for the whole call.
    storage.setSelectedHelpersReferenceFrame(10, undo);
  }
  EXPECT_DOUBLE_EQ(table().referenceFrame(a), 4);  // outside: the range's first keyframe
  EXPECT_DOUBLE_EQ(table().referenceFrame(b), 10);
  ASSERT_EQ(node.modal.size(), 2u);
  EXPECT_EQ(node.modal[1], "Reference frame should be keyframe on range of selected helpers");
  // With b alone selected, frame 10 fits and no further message is added.
  tab().selectRow(a, false);
  {
    cn::Undo undo;
    storage.setSelectedHelpersReferenceFrame(10, undo);
  }
  EXPECT_EQ(node.modal.size(), 2u);
}

TEST_F(HelpersStorageTest, EditedTolerancesAreClampedIntoTheirBounds) {
  node.context = DD::Image::OutputContext(3.0);
  const int r = add();
  tab().selectRow(r);
  struct Case {
    // The bounds are 0 and 100, both allowed: -5 becomes 0, 150 becomes 100, and the bounds
    // themselves pass unchanged.
    double edited, expected;
  } cases[] = {{-5, 0}, {150, 100}, {50, 50}, {0, 0}, {100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edited);
    tab().setValueAt(r, HelpersTable::TOLERANCE, 3, c.edited);  // the user's edit at the UI frame
    // Tells the storage which cell the user is taken to have edited. Together with the selected
    // row this is what makes the validation look at the cell.
    tab().setLastChange(DD::Image::Table_KnobI::CellsChanged, {{r, HelpersTable::TOLERANCE}});
    cn::Undo undo;
    storage.validateModifiedHelpers(undo);
    EXPECT_DOUBLE_EQ(table().userErrorAt(3, r), c.expected);
    // The edit left a key at the UI frame, and the correction must change that key's value instead
    // of removing it.
    EXPECT_TRUE(tab().isKeyAt(r, HelpersTable::TOLERANCE, 3));
  }
  // Only edited tolerance cells are looked at.
  tab().setValueAt(r, HelpersTable::TOLERANCE, 3, -1);
  tab().setLastChange(DD::Image::Table_KnobI::CellsChanged, {{r, HelpersTable::X}});
  cn::Undo undo;
  storage.validateModifiedHelpers(undo);
  EXPECT_DOUBLE_EQ(table().userErrorAt(3, r), -1);
  EXPECT_TRUE(node.modal.empty());
}

// NaN fails both comparisons of an ordinary clamp and could slip through it, so it needs a case of
// its own: the default of 2 is expected, not one of the bounds.
TEST_F(HelpersStorageTest, ANotANumberToleranceBecomesTheDefault) {
  node.context = DD::Image::OutputContext(3.0);
  const int r = add();
  tab().selectRow(r);
  tab().setValueAt(r, HelpersTable::TOLERANCE, 3, std::numeric_limits<double>::quiet_NaN());
  tab().setLastChange(DD::Image::Table_KnobI::CellsChanged, {{r, HelpersTable::TOLERANCE}});
  cn::Undo undo;
  storage.validateModifiedHelpers(undo);
  EXPECT_DOUBLE_EQ(table().userErrorAt(3, r), 2.0);
}

TEST_F(HelpersStorageTest, EditedReferenceFramesAreCorrectedWithAWarning) {
  node.keyFrames = {4};
  node.context = DD::Image::OutputContext(2.0);
  const int r = add();
  track(r, {2, 6}, {50, 50});
  tab().selectRow(r);
  table().setReferenceFrame(5, r);
  tab().setLastChange(DD::Image::Table_KnobI::CellsChanged, {{r, HelpersTable::REFERENCE_FRAME}});
  {
    cn::Undo undo;
    storage.validateModifiedHelpers(undo);
  }
  EXPECT_DOUBLE_EQ(table().referenceFrame(r), 4);
  EXPECT_EQ(node.modal, (std::vector<std::string>{
                            "Reference frame should be keyframe on range of selected helpers"}));
  // The same wrong value, 5, now stays as it is, because only edits in selected rows are
  // validated.
  tab().clearSelection();  // an edit without a selection is not checked
  table().setReferenceFrame(5, r);
  {
    cn::Undo undo;
    storage.validateModifiedHelpers(undo);
  }
  EXPECT_DOUBLE_EQ(table().referenceFrame(r), 5);
}

// Follows a pixel to a point on the mesh. The camera ray through the helper's position at its
// reference frame is brought into object space with that frame's matrix and has to hit the square.
TEST_F(HelpersStorageTest, HelpersAreLiftedAtTheirReferenceFrame) {
  node.keyFrames = {2, 8};
  node.shiftFrom = 5;  // the object moves right by 0.5 from frame 5 on
  node.shift = 0.5f;
  const int a = add(), b = add(), c = add();
  // a: at pixel (50 + 100 * 0.5 / 5, 50) = (60, 50), i.e. object x 0.5 at frame 2.
  track(a, {1, 6}, {60, 50});
  // Replaces the key at frame 6, so x now runs from 60 at frame 1 to 70 at frame 6. At reference
  // frame 2 that gives 60 + 10 * 1 / 5 = 62 pixels, and at frame 3 it gives 64.
  tab().setValueAt(a, HelpersTable::X, 6, 70);
  // Pixel 200 corresponds to X = 150 * 5 / 100 = 7.5, far outside [-1, 1]. The ray misses, so b is
  // left out of the results although it is enabled.
  track(b, {1, 6}, {200, 50});  // off the square
  track(c, {7, 9}, {50, 50});   // reference frame 8: object x -0.5
  cn::Undo undo;
  storage.initializeImportedHelpers(undo);
  ASSERT_DOUBLE_EQ(table().referenceFrame(a), 2);
  table().setUserErrorAt(3, a, 4.0);
  auto at3 = storage.loadHelpersAt(3);
  ASSERT_EQ(at3.size(), 1u);
  EXPECT_DOUBLE_EQ(at3[0].tolerance, 4.0);
  glm::vec3 p;
  ASSERT_TRUE(rg::getSurfacePoint(node.geo, at3[0].surfacePoint, p));
  EXPECT_NEAR(p.x, 0.6f, 1e-4f);  // x at frame 2 is 62 px: X = 12 * 5 / 100
  EXPECT_NEAR(p.y, 0.0f, 1e-4f);
  // The image point belongs to the requested frame 3, not to reference frame 2 where the surface
  // point is taken.
  EXPECT_NEAR(at3[0].imagePoint.x, 60.0f + 10.0f * 2.0f / 5.0f, 1e-4f);
  // The surface point comes from frame 2 even when asked at frame 5, where
  // the object has moved.
  auto at5 = storage.loadHelpersAt(5);
  ASSERT_EQ(at5.size(), 1u);
  glm::vec3 q;
  ASSERT_TRUE(rg::getSurfacePoint(node.geo, at5[0].surfacePoint, q));
  EXPECT_NEAR(q.x, p.x, 1e-5f);
  auto at8 = storage.loadHelpersAt(8);
  ASSERT_EQ(at8.size(), 1u);
  glm::vec3 r;
  ASSERT_TRUE(rg::getSurfacePoint(node.geo, at8[0].surfacePoint, r));
  // Pixel 50 is X = 0 in front of the camera. At frame 8 the object has moved by 0.5, so the same
  // point lies at -0.5 on the mesh.
  EXPECT_NEAR(r.x, -0.5f, 1e-4f);
  EXPECT_TRUE(node.shown.empty());
}

// Loading may run while drawing, so it works with a corrected reference frame of its own and
// leaves the cell alone: b is evaluated at keyframe 2 while 4 stays stored.
TEST_F(HelpersStorageTest, LoadingCorrectsReferenceFramesWithoutWritingThem) {
  node.keyFrames = {2};
  const int a = add(), b = add();
  track(a, {1, 6}, {50, 50});
  track(b, {1, 6}, {50, 50});
  table().setEnabledAt(1, a, true);
  table().setEnabledAt(1, b, true);
  table().setReferenceFrame(2, a);
  table().setReferenceFrame(4, b);  // not a keyframe
  EXPECT_EQ(storage.loadHelpersAt(3).size(), 2u);
  EXPECT_DOUBLE_EQ(table().referenceFrame(b), 4);  // the saved value is untouched
  EXPECT_TRUE(node.shown.empty());
  node.keyFrames = {20};  // no keyframe in any range
  // With 20 as the only keyframe neither range 1 to 6 contains one. Both helpers are still
  // returned, and the user is told through a warning that is not modal.
  EXPECT_EQ(storage.loadHelpersAtNextFrame(3, 4).size(), 2u);
  ASSERT_EQ(node.shown.count(ot::HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY), 1u);
  EXPECT_EQ(node.shown.begin()->second,
            "There are helpers with incorrect \nreference frame specified. \nFix reference frame "
            "to be keyframe \non range of helper.");
  EXPECT_DOUBLE_EQ(table().referenceFrame(a), 2);
  node.keyFrames = {2, 4};
  EXPECT_EQ(storage.loadHelpersAt(3).size(), 2u);
  // The next load that finds a keyframe in each range takes the warning down again; no separate
  // call is needed.
  EXPECT_TRUE(node.shown.empty());
}

TEST_F(HelpersStorageTest, AnEmptyTableLoadsNothingAndHidesTheWarning) {
  // A warning left from earlier must go even when there are no rows to check, so the empty case
  // cannot simply return early.
  node.shown[ot::HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY] = "x";
  EXPECT_TRUE(storage.loadHelpersAt(1).empty());
  EXPECT_TRUE(node.shown.empty());
}

TEST_F(HelpersStorageTest, OneLinkPerRow) {
  // Starts with seven leftover entries to show that loadLinks replaces the contents of the vector
  // instead of appending, also when the table has no rows.
  std::vector<DD::Image::LinkableKnobInfo> links(7);
  storage.loadLinks(links);
  EXPECT_TRUE(links.empty());
  for (int i = 0; i < 4; ++i) add();
  storage.loadLinks(links);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[3].displayName, "user 4");
  EXPECT_EQ(links[3].indices, (std::vector<int>{23, 24}));
  EXPECT_EQ(links[3].knob, knob_.get());
}

// The component on a test node in the test host.
struct TestHostHolder {
  ndk::testing::TestHost host;
};

// Fixture for the whole node: actions go through knobs and the host, so the node's own handling of
// presses, edits and undo groups is tested together with the storage.
class HelpersNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.loadPlugin(HELPERS_TEST_PLUGIN);
    node = host.createNode("HelpersTest", "H1");
  }
  // Looked up on each call because a test may reload the script and point node at another object.
  // The cast to a reference throws if the node is of a different class.
  comptest::HelpersProbe& probe() { return dynamic_cast<comptest::HelpersProbe&>(*node->uiOp()); }
  DD::Image::Table_KnobI& tab() { return *host.knob(node, "helpers")->tableKnob(); }
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    for (const auto& e : host.dialogs().log())
      if (e.type == '!') out.push_back(e.text);
    return out;
  }
  // An import as the import script drives it: begin, one row per track with
  // x and y keyed over [first, last], end.
  void import(const std::vector<std::pair<double, double>>& ranges) {
    host.pressFromScript(node, "_begin_helpers_import_undo");
    for (const auto& r : ranges) {
      host.pressFromScript(node, "addUserTrack");
      const int row = tab().rowCount() - 1;
      // Leaves an enabled key at the current frame, which ends up outside the track's range in
      // these tests. The end press has to remove it and set keys from the range instead.
      tab().setValueAt(row, HelpersTable::ENABLED, host.frame(), 1);
      for (double f = r.first; f <= r.second; f += 1) {
        tab().setValueAt(row, HelpersTable::X, f, 50 + f);
        tab().setValueAt(row, HelpersTable::Y, f, 50);
      }
    }
    host.pressFromScript(node, "_end_helpers_import_undo");
  }

  TestHostHolder holder;
  // A reference into holder, which therefore has to be declared first.
  ndk::testing::TestHost& host = holder.host;
  ndk::testing::NodeRef node = nullptr;
};

// Begin and end enclose one undo group, so two tracks with all their keys add a single entry and
// one undo empties the table.
TEST_F(HelpersNodeTest, AnImportIsOneUndoStepAndEnablesEachTrackOverItsRange) {
  probe().keyFrames() = {5, 20};
  host.setFrame(1);
  const auto before = host.undoEntries().size();
  import({{3, 8}, { 10, 12 }});
  EXPECT_EQ(host.undoEntries().size(), before + 1);
  EXPECT_EQ(probe().openUndoKnobs(), 0u);
  ASSERT_EQ(tab().rowCount(), 2);
  EXPECT_EQ(tab().cellString(0, HelpersTable::NAME), "user 1");
  EXPECT_EQ(tab().cellString(1, HelpersTable::NAME), "user 2");
  EXPECT_TRUE(tab().isKeyAt(0, HelpersTable::ENABLED, 3));
  EXPECT_EQ(tab().valueAt(0, HelpersTable::ENABLED, 3), 1.0);
  EXPECT_TRUE(tab().isKeyAt(0, HelpersTable::ENABLED, 9));
  EXPECT_EQ(tab().valueAt(0, HelpersTable::ENABLED, 9), 0.0);
  EXPECT_FALSE(tab().isKeyAt(0, HelpersTable::ENABLED, 1));
  EXPECT_FLOAT_EQ(tab().cellFloat(0, HelpersTable::REFERENCE_FRAME), 5.0f);
  // Neither 5 nor 20 lies between 10 and 12, so the second track falls back to its first frame.
  EXPECT_FLOAT_EQ(tab().cellFloat(1, HelpersTable::REFERENCE_FRAME), 10.0f);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(tab().rowCount(), 0);
}

TEST_F(HelpersNodeTest, PressesWithoutAnOpenImportAreStepsOfTheirOwn) {
  const auto before = host.undoEntries().size();
  host.press(node, "addUserTrack");
  EXPECT_EQ(tab().rowCount(), 1);
  EXPECT_EQ(probe().openUndoKnobs(), 0u);
  // An end press without a begin must neither fail nor leave an undo group open.
  host.press(node, "_end_helpers_import_undo");
  EXPECT_EQ(probe().openUndoKnobs(), 0u);
  EXPECT_GE(host.undoEntries().size(), before + 1);
  ASSERT_TRUE(host.undo());
}

// A script that stops halfway leaves its group open. The next press by the user has to close that
// group first; otherwise the undo below would take back the import together with the deletion.
TEST_F(HelpersNodeTest, AnImportThatNeverEndsDoesNotSwallowLaterEdits) {
  host.pressFromScript(node, "_begin_helpers_import_undo");
  host.pressFromScript(node, "addUserTrack");
  // The user deletes the track: a step of its own, after the stale import.
  host.table(node, "helpers").selectRows({0});
  const auto before = host.undoEntries().size();
  host.press(node, "delete_helpers");
  EXPECT_EQ(tab().rowCount(), 0);
  EXPECT_EQ(probe().openUndoKnobs(), 0u);
  EXPECT_GT(host.undoEntries().size(), before);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(tab().rowCount(), 1);
}

TEST_F(HelpersNodeTest, IdsSurviveTheScriptAndAreNotReusedAfterDeletion) {
  host.press(node, "addUserTrack");
  host.press(node, "addUserTrack");
  host.table(node, "helpers").selectRows({0, 1});
  host.press(node, "delete_helpers");
  ASSERT_EQ(tab().rowCount(), 0);
  // The table is empty when the script is saved, so the next id cannot be worked out from its
  // rows. It is 3 after loading only if the counter itself was saved.
  host.loadScript(host.saveScript());
  // Loading replaces the nodes, so the old reference is not used again and the node is looked up
  // by name.
  node = host.node("H1");
  host.press(node, "addUserTrack");
  ASSERT_EQ(tab().rowCount(), 1);
  EXPECT_EQ(tab().cellString(0, HelpersTable::NAME), "user 3");
  EXPECT_EQ(tab().cellString(0, HelpersTable::ID), "3");
}

TEST_F(HelpersNodeTest, SetReferenceFrameWarnsWithoutSelectionAndOutsideTheRange) {
  probe().keyFrames() = {5, 20};
  host.setFrame(1);
  import({{ 3, 8 }});
  // Frame 20 is a keyframe but lies outside the track's range 3 to 8. The press therefore falls
  // back to keyframe 5 and warns.
  host.setFrame(20);
  host.press(node, "set_reference_frame");
  EXPECT_EQ(alerts(),
            (std::vector<std::string>{"You should select helpers to specify reference frame."}));
  host.table(node, "helpers").selectRows({0});
  host.press(node, "set_reference_frame");
  EXPECT_FLOAT_EQ(tab().cellFloat(0, HelpersTable::REFERENCE_FRAME), 5.0f);
  ASSERT_EQ(alerts().size(), 2u);
  EXPECT_EQ(alerts()[1], "Reference frame should be keyframe on range of selected helpers");
}

TEST_F(HelpersNodeTest, EditedTolerancesAreClamped) {
  host.setFrame(4);
  host.press(node, "addUserTrack");
  struct Case {
    double edited, expected;
  } cases[] = {{-5, 0}, {150, 100}, {50, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edited);
    // The row is selected first because edits in unselected rows are not validated. Nothing calls
    // the storage here, so the clamping has to come from the node's reaction to the edit.
    host.table(node, "helpers").selectRows({0}).editCell(0, HelpersTable::TOLERANCE, c.edited, 4.0);
    EXPECT_DOUBLE_EQ(tab().valueAt(0, HelpersTable::TOLERANCE, 4), c.expected);
  }
}

TEST_F(HelpersNodeTest, OneLinkPerRowForXYKnobsOnly) {
  for (int i = 0; i < 4; ++i) host.press(node, "addUserTrack");
  const auto links = host.linkableKnobs(node, 12);
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[3].indices, (std::vector<int>{23, 24}));
  EXPECT_EQ(links[0].displayName, "user 1");
  // The rows still exist, but these two requests are for other kinds of knob and must come back
  // empty.
  EXPECT_TRUE(host.linkableKnobs(node, 3).empty());
  EXPECT_TRUE(host.linkableKnobs(node, 0).empty());
}

TEST_F(HelpersNodeTest, KnobsOfTheUserTracksTab) {
  for (const char* name : {"addUserTrack", "_helpers_import_undo_storage",
                           "_begin_helpers_import_undo", "_end_helpers_import_undo"}) {
    SCOPED_TRACE(name);
    // Comparing with the full mask requires both bits to be set; a test for a nonzero result would
    // pass with just one of them.
    EXPECT_EQ(host.knob(node, name)->flags() & 0x4400u, 0x4400u);
  }
  EXPECT_STREQ(host.knob(node, "_helpers_import_undo_storage")->Class(), "HelpersUndoStorageKnob");
  EXPECT_EQ(host.knob(node, "import_tracker")->flags() & 0x5000u, 0x5000u);
  EXPECT_EQ(host.knob(node, "helpers_color")->flags() & 0x4000u, 0x4000u);
}

// Redraws first so that the count reflects the current frame, panel and mode. The limits leave
// room for blended edges, which is why callers compare with 0 or "more than 10" and not with an
// exact number.
int magentaPixels(ndk::testing::Viewer& viewer) {
  viewer.redraw();
  const cv::Mat rgba = viewer.pixels();
  int count = 0;
  for (int y = 0; y < rgba.rows; ++y)
    for (int x = 0; x < rgba.cols; ++x) {
      // OpenCV takes the row before the column. The test treats channels 0 and 2 alike, so it does
      // not matter which of them is red.
      const auto& p = rgba.at<cv::Vec4b>(y, x);
      if (p[0] > 200 && p[1] < 60 && p[2] > 200) ++count;
    }
  return count;
}

// Starts from a state where the helper is visible and then changes one condition at a time, going
// back to the visible state between steps, so a count of 0 can be put down to that condition.
TEST_F(HelpersNodeTest, HelpersAreDrawnOnlyIn2DWithThePanelOpenAndNoRunning) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  probe().keyFrames() = {5};
  host.setFrame(1);
  import({{ 3, 8 }});
  host.setFrame(5);
  auto& viewer = host.viewer(node);
  // At frame 5 the imported track is at (50 + 5, 50) = (55, 50), so panning to (50, 50) brings it
  // into view.
  viewer.setPan(50, 50);
  host.openPanel(node, true);
  EXPECT_GT(magentaPixels(viewer), 10);
  EXPECT_TRUE(viewer.errors().empty());
  EXPECT_TRUE(viewer.stateLeaks().empty());
  {
    // Drawing stays off for as long as this object lives. It needs a name, since an unnamed
    // temporary would be destroyed at the end of the statement.
    const auto guard = probe().helpers().disableHelpersDrawing();
    EXPECT_EQ(magentaPixels(viewer), 0);
  }
  EXPECT_GT(magentaPixels(viewer), 10);
  host.openPanel(node, false);
  EXPECT_EQ(magentaPixels(viewer), 0);
  host.openPanel(node, true);
  viewer.setMode(DD::Image::VIEWER_PERSP);
  EXPECT_EQ(magentaPixels(viewer), 0);
  viewer.setMode(DD::Image::VIEWER_2D);
  host.setFrame(12);  // outside the track's range
  EXPECT_EQ(magentaPixels(viewer), 0);
}

TEST_F(HelpersNodeTest, DrawingLeavesSavedReferenceFramesAlone) {
  std::string why;
  if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
  probe().keyFrames() = {5};
  host.setFrame(1);
  import({{ 3, 8 }});
  // Drawing now has to work with keyframe 6 in place of the saved 5. Writing that back would
  // change the user's data and add an undo step just by looking at the node, so both are checked.
  probe().keyFrames() = {6};  // the saved frame 5 is no keyframe any more
  host.setFrame(5);
  host.openPanel(node, true);
  const auto steps = host.undoEntries().size();
  EXPECT_GT(magentaPixels(host.viewer(node)), 10);
  EXPECT_FLOAT_EQ(tab().cellFloat(0, HelpersTable::REFERENCE_FRAME), 5.0f);
  EXPECT_EQ(host.undoEntries().size(), steps);
}

TEST_F(HelpersNodeTest, DeletingANodeWithAnOpenImportClosesItsGroup) {
  host.pressFromScript(node, "_begin_helpers_import_undo");
  host.pressFromScript(node, "addUserTrack");
  host.deleteNode(node);
  // The node is gone, so the reference is cleared. The count of open groups is read through a
  // second node instead.
  node = nullptr;
  auto* other = host.createNode("HelpersTest", "H2");
  EXPECT_EQ(dynamic_cast<comptest::HelpersProbe&>(*other->uiOp()).openUndoKnobs(), 0u);
}

// Edits of the table while an import runs are checked in the import's
// group and leave it open.
TEST_F(HelpersNodeTest, TableEditsDuringAnImportKeepItsGroupOpen) {
  probe().keyFrames() = {2};
  host.setFrame(1);
  host.pressFromScript(node, "_begin_helpers_import_undo");
  host.pressFromScript(node, "addUserTrack");
  host.table(node, "helpers")
      .selectRows({0})
      .editCell(0, HelpersTable::X, 60, 2.0)
      .editCell(0, HelpersTable::Y, 50, 2.0);
  EXPECT_GT(probe().openUndoKnobs(), 0u);  // still the import's group
  host.pressFromScript(node, "_end_helpers_import_undo");
  EXPECT_EQ(probe().openUndoKnobs(), 0u);
  // The edits keyed x at frame 2 alone, so the range is 2 to 2, and the end press finds keyframe 2
  // in it.
  EXPECT_FLOAT_EQ(tab().cellFloat(0, HelpersTable::REFERENCE_FRAME), 2.0f);
}

TEST_F(HelpersNodeTest, ABrokenIdCounterInTheScriptFallsBackToTheTableIds) {
  host.press(node, "addUserTrack");
  host.press(node, "addUserTrack");
  // "12x" cannot be read as a number. The next id is then taken from the table, where 1 and 2 are
  // in use, which gives 3.
  host.setTextFromScript(node, "_helpers_next_id", "12x");
  host.press(node, "addUserTrack");
  ASSERT_EQ(tab().rowCount(), 3);
  EXPECT_EQ(tab().cellString(2, HelpersTable::NAME), "user 3");
  tab().setCellString(1, HelpersTable::ID, "-7");  // a broken id cell is passed over
  host.press(node, "addUserTrack");
  EXPECT_EQ(tab().cellString(3, HelpersTable::NAME), "user 4");
}

}  // namespace
