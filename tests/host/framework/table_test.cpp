/*
 * Checks how tables keep unsigned ids as decimal text, and how a table holder declares, clears and
 * records its table. The first group calls the text conversions directly. The second works on
 * nodes whose op has two further copies, with "helpers" carrying a name column before its id
 * column and "handlers" an id column alone. Cell writes go through the same conversions, so a cell
 * that was edited into something else is refused when read.
 */
#include "host/framework/table_holder.h"

#include <limits>

#include "ndk/Table_KnobI.h"
#include "tests/host/framework/fixture.h"
#include "tests/support/random.h"

namespace hosttest {
namespace {

TEST(TableCells, NumbersRoundTripThroughTheirDecimalText) {
  // Empty text reads as 0, so a cell that was never filled and one that holds "0" give the same
  // number.
  EXPECT_EQ(cn::parseSizeT(""), 0u);
  EXPECT_EQ(cn::makeString(0), "0");
  EXPECT_EQ(cn::makeString(10), "10");
  const unsigned long max = std::numeric_limits<unsigned long>::max();
  EXPECT_EQ(cn::parseSizeT("18446744073709551615"), max);
  test::Rng rng(5);
  for (int i = 0; i < 1000; ++i) {
    // The factor of up to 3 carries values past the signed range. A product beyond 64 bits wraps,
    // which is defined for unsigned types and still gives a valid input.
    const auto v = static_cast<unsigned long>(rng.uniformInt(0, std::numeric_limits<int64_t>::max())) *
                   static_cast<unsigned long>(rng.uniformInt(1, 3));
    EXPECT_EQ(cn::parseSizeT(cn::makeString(v)), v);
  }
  EXPECT_EQ(cn::parseSizeT(cn::makeString(max)), max);
}

TEST(TableCells, RefusesTextThatIsNotAnUnsignedNumber) {
  // 18446744073709551616 is one above the largest value and has the same 20 digits, so counting
  // digits can't catch it. The byte \xd9 is negative where char is signed, which would trip a
  // digit test that indexes by char.
  for (const char* text : {"-1", "+5", "1a", " 1", "1 ", "18446744073709551616", "99999999999999999999",
                           "\xd9", "0x10"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(cn::parseSizeT(text), cn::SizeTFormatError);
    EXPECT_FALSE(cn::tryParseSizeT(text).has_value());
  }
}

TEST(TableCells, ExtraSpacesWidenEveryEntry) {
  std::vector<std::string> entries{"Axis", ""};
  cn::addExtraSpaces(entries);
  EXPECT_EQ(entries, (std::vector<std::string>{"Axis         ", "         "}));
}

class Tables : public HostFixture {
 protected:
  Tables() : HostFixture(withCopies(2)) {}
  DD::Image::Table_KnobI& table(ndk::testing::NodeRef n, const char* name) {
    return *knob(n, name)->tableKnob();
  }
};

TEST_F(Tables, HolderDeclaresColumnsOnceAndHidesTheLegacyTable) {
  auto n = host.createNode("HostFramework");
  // Three ops declare their knobs on this node, yet the columns are set up once for each table.
  EXPECT_EQ(probe->formatCalls(ui(n), false), 1);
  EXPECT_EQ(probe->formatCalls(ui(n), true), 1);
  host.setValue(n, "a", 2.0);  // store passes on every copy declare again
  EXPECT_EQ(probe->formatCalls(ui(n), false), 1);
  DD::Image::Knob* helpers = knob(n, "helpers");
  DD::Image::Knob* handlers = knob(n, "handlers");
  EXPECT_EQ(helpers->tooltip(), cn::USER_TRACK_TABLE_TOOLTIP);
  EXPECT_EQ(handlers->tooltip(), cn::USER_TRACK_TABLE_TOOLTIP);
  EXPECT_TRUE(helpers->isVisible());
  EXPECT_FALSE(handlers->isVisible());
  // Comparing with the whole mask demands both bits; a test for non-zero would pass with one of
  // them.
  EXPECT_EQ(handlers->flags() & 0x4400u, 0x4400u);
  EXPECT_EQ(helpers->flags() & 0x4400u, 0u);
  auto& t = table(n, "handlers");
  ASSERT_EQ(t.columnCount(), 1);
  EXPECT_EQ(t.columnName(0), "id");
  EXPECT_EQ(t.columnType(0), DD::Image::Table_KnobI::StringColumn);
}

TEST_F(Tables, IdCellsRoundTripThroughTheScriptAndBadCellsAreRefused) {
  auto n = host.createNode("HostFramework", "F1");
  auto& t = table(n, "helpers");
  t.addRow();
  t.addRow();
  // The largest id would lose its low digits in a double, so this value shows that the cell holds
  // text.
  EXPECT_TRUE(cn::setCellSizeT(t, 0, 1, 18446744073709551615ul));
  EXPECT_TRUE(cn::setCellSizeT(t, 1, 1, 7));
  // There are two rows, so row 5 does not exist and the write reports false.
  EXPECT_FALSE(cn::setCellSizeT(t, 5, 1, 7));
  host.loadScript(host.saveScript());
  auto& loaded = table(host.node("F1"), "helpers");
  ASSERT_EQ(loaded.rowCount(), 2);
  EXPECT_EQ(cn::getCellSizeT(loaded, 0, 1), 18446744073709551615ul);
  EXPECT_EQ(cn::getCellSizeT(loaded, 1, 1), 7u);
  // The text begins with a valid number. Reading must fail as a whole rather than return the
  // leading 7.
  loaded.setCellString(1, 1, "7; import os");
  EXPECT_THROW(cn::getCellSizeT(loaded, 1, 1), cn::SizeTFormatError);
}

TEST_F(Tables, ClearTableAndUndoOfTableEditsInOneStep) {
  auto n = host.createNode("HostFramework");
  probe->clearTable(ui(n), false);
  EXPECT_TRUE(host.undoEntries().empty());
  {
    void* undo = probe->newUndo();
    // The table joins the undo group before it is edited, so that the recorded earlier state is
    // the empty table. Deleting the group then closes the step.
    probe->tableToUndo(undo, ui(n), false);
    auto& t = table(n, "helpers");
    // addRow gives the index of the new row, so rows 0, 1 and 2 hold 100, 101 and 102. Row 2 is
    // read again after redo to show that cell contents return, not just the row count.
    for (int i = 0; i < 3; ++i) cn::setCellSizeT(t, t.addRow(), 1, 100 + i);
    probe->deleteUndo(undo);
  }
  ASSERT_EQ(host.undoEntries().size(), 1u);
  EXPECT_EQ(table(n, "helpers").rowCount(), 3);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(table(n, "helpers").rowCount(), 0);
  ASSERT_TRUE(host.redo());
  EXPECT_EQ(table(n, "helpers").rowCount(), 3);
  EXPECT_EQ(cn::getCellSizeT(table(n, "helpers"), 2, 1), 102u);
  probe->clearTable(ui(n), false);
  EXPECT_EQ(table(n, "helpers").rowCount(), 0);
}

}  // namespace
}  // namespace hosttest
