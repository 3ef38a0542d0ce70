#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "components/helpers_table.h"
#include "ndk/Knob.h"
#include "ndk/Table_KnobI.h"
#include "ndk/detail/kinds.h"

namespace {

using ot::HelpersTable;

class HelpersTableTest : public ::testing::Test {
 protected:
  HelpersTableTest() : knob_(ndk::detail::makeTableKnob(nullptr, "helpers", "")) {
    raw().tableKnob()->deleteAllRows();
    HelpersTable::formatTableKnob(tab());
    table.attach(tab());
  }
  DD::Image::Knob& raw() { return *knob_; }
  DD::Image::Table_KnobI& tab() { return *knob_->tableKnob(); }

  // A row with x and y keyed at the given frames, enabled at `from`.
  int trackRow(const std::string& name, std::initializer_list<double> frames) {
    const int row = table.addNewRow();
    table.setName(row, name);
    for (double f : frames) {
      tab().setValueAt(row, HelpersTable::X, f, 10.0 * f);
      tab().setValueAt(row, HelpersTable::Y, f, 20.0 + f);
    }
    return row;
  }

  std::unique_ptr<DD::Image::Knob> knob_;
  HelpersTable table;
};

TEST_F(HelpersTableTest, ColumnsAreDeclaredInOrderWithPositionColumnsMarked) {
  ASSERT_EQ(tab().columnCount(), 7);
  const char* names[] = {"e", "name", "x", "y", "tolerance", "reference_frame", "id"};
  for (int c = 0; c < 7; ++c) EXPECT_EQ(tab().columnName(c), names[c]) << c;
  EXPECT_EQ(tab().columnType(0), DD::Image::Table_KnobI::KeyedValueColumn);
  EXPECT_EQ(tab().columnType(5), DD::Image::Table_KnobI::NumberColumn);
  EXPECT_EQ(tab().columnType(6), DD::Image::Table_KnobI::StringColumn);
  EXPECT_EQ(tab().animatedColumns(), (std::vector<int>{2, 3}));
}

TEST_F(HelpersTableTest, RangeComesFromTheKeysOfX) {
  const int none = table.addNewRow();
  const int one = trackRow("a", {7});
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

TEST_F(HelpersTableTest, EnabledRowsAreThoseNotZeroAndInsideTheirRange) {
  const int a = trackRow("a", {1, 5});
  const int b = trackRow("b", {1, 5});
  const int c = trackRow("c", {4, 8});
  const int d = table.addNewRow();  // no range
  for (int r : {a, b, c, d}) table.setEnabledAt(1, r, true);
  table.setEnabledAt(3, b, false);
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
  table.setEnabledAt(3, b, true);
  auto at4 = table.loadEnableHelpersInfoAt(4);
  ASSERT_EQ(at4.size(), 3u);
  EXPECT_EQ(at4[0].row, a);
  EXPECT_EQ(at4[1].row, b);
  EXPECT_EQ(at4[2].row, c);
  EXPECT_TRUE(table.loadEnableHelpersInfoAt(9).empty());
}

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
  table.setId(r, 18446744073709551615ul);
  EXPECT_EQ(table.id(r), 18446744073709551615ul);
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
  EXPECT_EQ(link.indices, (std::vector<int>{23, 24}));
  EXPECT_FALSE(table.createLinkAt(1, 2).enabled);
}

TEST_F(HelpersTableTest, EditedRowsAreReportedPerColumn) {
  for (int i = 0; i < 4; ++i) table.addNewRow();
  tab().setLastChange(DD::Image::Table_KnobI::CellsChanged, {{0, 4}, {1, 5}, {3, 4}, {2, 1}});
  EXPECT_FALSE(table.selectedRowsWasModified());  // nothing selected
  tab().selectRow(1);
  EXPECT_TRUE(table.selectedRowsWasModified());
  EXPECT_EQ(table.modifiedUserErrorsRows(), (std::vector<int>{0, 3}));
  EXPECT_EQ(table.modifiedReferenceFramesRows(), (std::vector<int>{1}));
  tab().setLastChange(DD::Image::Table_KnobI::SelectionChanged, {});
  EXPECT_FALSE(table.selectedRowsWasModified());
}

}  // namespace
