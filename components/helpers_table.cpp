/*
 * Gives typed access to the track table, turning row and column calls into reads and writes of
 * host table cells. The accessors go through one checked lookup that picks the attached table or
 * the holder's own, so a table must exist before they are called. Cell positions come from the
 * Column enum, which has to agree with the order in which the columns are declared. Setters do not
 * record undo themselves; the caller calls addToUndo before writing.
 */
#include "components/helpers_table.h"

#include <stdexcept>

#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Table_KnobI.h"

namespace ot {

namespace {
using Table = DD::Image::Table_KnobI;
}  // namespace

HelpersTable::HelpersTable() : holder_("helpers", "", true) {}

void HelpersTable::processKnobs(DD::Image::Knob_Closure& f) {
  holder_.processTableKnobs(f, &HelpersTable::formatTableKnob);
}

// Columns are addressed by position, so the order of these calls must match the Column enum.
// Inserting or moving one also shifts the flat indices that createLinkAt hands to other nodes.
void HelpersTable::formatTableKnob(Table& table) {
  table.addColumn("e", "e", Table::KeyedValueColumn, true, 20);
  table.addStringColumn("name", "name", true, 70);
  table.addAnimatedNumberColumn("x", "x", true, 70);
  table.addAnimatedNumberColumn("y", "y", true, 70);
  table.addAnimatedNumberColumn("tolerance", "tolerance", true, 100);
  table.addColumn("reference_frame", "reference_frame", Table::NumberColumn, true, 150);
  cn::addHiddenSizeTColumn(table, "id", false);
  table.setAnimatedColumns({X, Y});
}

// An attached table takes precedence over the holder's, here and in addToUndo, so that the table
// being edited is the one recorded for undo.
Table* HelpersTable::table() { return attached_ ? attached_ : holder_.table(); }
const Table* HelpersTable::table() const { return attached_ ? attached_ : holder_.table(); }

// Turns a missing table into a logic_error at the point of use instead of a null dereference. Code
// that can run before the knob exists should test table() first.
Table& HelpersTable::t() {
  Table* p = table();
  if (!p) throw std::logic_error("the helpers table is used before its knob exists");
  return *p;
}
const Table& HelpersTable::t() const {
  const Table* p = table();
  if (!p) throw std::logic_error("the helpers table is used before its knob exists");
  return *p;
}

void HelpersTable::addToUndo(cn::Undo& undo) {
  if (attached_) {
    undo.addKnob(*attached_->knob());
    return;
  }
  holder_.addToUndo(undo);
}

int HelpersTable::rowCount() const { return t().rowCount(); }
int HelpersTable::addNewRow() { return t().addRow(-1); }
std::vector<int> HelpersTable::selectedRows() const { return t().selectedRows(); }
void HelpersTable::deleteSelectedRows() { t().deleteSelectedRows(); }

std::string HelpersTable::name(int row) const { return t().cellString(row, NAME); }
void HelpersTable::setName(int row, const std::string& name) { t().setCellString(row, NAME, name); }
size_t HelpersTable::id(int row) const { return cn::getCellSizeT(t(), row, ID); }
void HelpersTable::setId(int row, size_t id) { cn::setCellSizeT(t(), row, ID, id); }
double HelpersTable::referenceFrame(int row) const { return t().cellFloat(row, REFERENCE_FRAME); }
// The cell keeps a float, so a double may read back slightly changed. Comparisons with a stored
// frame should cast to float first, as validateHelperReferenceFrame does.
void HelpersTable::setReferenceFrame(double frame, int row) {
  t().setCellFloat(row, REFERENCE_FRAME, static_cast<float>(frame));
}

bool HelpersTable::enabledAt(double time, int row) const {
  return t().valueAt(row, ENABLED, time) != 0.0;
}
void HelpersTable::setEnabledAt(double time, int row, bool enabled) {
  t().setValueAt(row, ENABLED, time, enabled ? 1.0 : 0.0);
}
void HelpersTable::removeEnabledKeyAt(double time, int row) { t().removeKeyAt(row, ENABLED, time); }

double HelpersTable::userErrorAt(double time, int row) const {
  return t().valueAt(row, TOLERANCE, time);
}
void HelpersTable::setUserErrorAt(double time, int row, double value) {
  // Whether a key exists must be asked before the write, since afterwards a key made by setValueAt
  // could not be told from one the user had set. An existing key keeps the new value.
  const bool hadKey = t().isKeyAt(row, TOLERANCE, time);
  t().setValueAt(row, TOLERANCE, time, value);
  if (!hadKey) t().removeKeyAt(row, TOLERANCE, time);
}

glm::vec2 HelpersTable::helperPosition(double time, int row) const {
  return {static_cast<float>(t().valueAt(row, X, time)),
          static_cast<float>(t().valueAt(row, Y, time))};
}

// Only the keys of x count; those of y are not consulted. A single key gives a range whose two
// ends are equal, so the track is valid on that one frame.
boost::optional<std::pair<double, double>> HelpersTable::frameRange(int row) const {
  const int keys = t().keyCount(row, X);
  if (keys <= 0) return boost::none;
  return std::make_pair(t().keyTime(row, X, 0), t().keyTime(row, X, keys - 1));
}

HelpersTable::HelperInfo HelpersTable::makeHelperInfo(
    int row, double time, const std::pair<double, double>& range) const {
  HelperInfo info;
  info.row = row;
  info.name = name(row);
  info.position = helperPosition(time, row);
  info.tolerance = userErrorAt(time, row);
  info.range = range;
  info.referenceFrame = referenceFrame(row);
  return info;
}

// Both ends of the range are included: a track keyed from 10 to 50 is returned at 10 and at 50 but
// not at 50.5, even if it is still enabled there. Rows that have no x keys are skipped.
std::vector<HelpersTable::HelperInfo> HelpersTable::loadEnableHelpersInfoAt(double time) const {
  std::vector<HelperInfo> out;
  for (int row = 0; row < rowCount(); ++row) {
    if (!enabledAt(time, row)) continue;
    const auto range = frameRange(row);
    if (!range || time < range->first || time > range->second) continue;
    out.push_back(makeHelperInfo(row, time, *range));
  }
  return out;
}

DD::Image::LinkableKnobInfo HelpersTable::createLinkAt(double time, int row) {
  DD::Image::LinkableKnobInfo info(t().knob(), name(row), enabledAt(time, row), true);
  // Cells are numbered row by row, so row 2 links to 2 * 7 + 2 = 16 for x and 17 for y. The
  // indices depend on the row's position, not its id, and point at another track once rows above
  // are removed.
  info.indices = {row * COLUMNS + X, row * COLUMNS + Y};
  return info;
}

// The selection only has to be non-empty; it is not compared with the cells that changed.
bool HelpersTable::selectedRowsWasModified() const {
  const int code = t().lastChangeCode();
  return (code == Table::RowsChanged || code == Table::CellsChanged) && !t().selectedRows().empty();
}

// Filters the host's changed cells by column and keeps their order. Changes at (3, 4), (3, 5) and
// (5, 4) give rows 3 and 5 for column 4, whether or not those rows are selected.
std::vector<int> HelpersTable::modifiedRowsAtCol(int column) const {
  std::vector<int> rows;
  for (const auto& cell : t().changedCells())
    if (cell.second == column) rows.push_back(cell.first);
  return rows;
}

}  // namespace ot
