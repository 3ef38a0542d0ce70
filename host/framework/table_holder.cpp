/*
 * Ties one table knob to the code that edits and reads it. The declaring pass stores the table
 * interface in the holder, and both clearing and undo recording go through that pointer, doing
 * nothing while it is null. The free functions keep unsigned ids in text cells: writing uses
 * makeString and reading uses parseSizeT, so a stored id comes back unchanged. Undo recording has
 * to come before the edits it is to cover.
 */
#include "host/framework/table_holder.h"

#include <limits>

#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Table_KnobI.h"

namespace cn {

const char* const USER_TRACK_TABLE_TOOLTIP =
    "User track table. User tracks help to position a Geometry and to track it. Before tracking you can "
    "enable or disable user tracks.<p>User tracks can be imported from a Tracker or a CameraTracker node. "
    "<p>User tracks should be on a Geometry to affect the tracking.Table columns:<ul>   <li><b>e:</b> enable "
    "user track.</li>   <li><b>name:</b> user track's name.</li>   <li><b>x:</b> user track's image "
    "coordinate.</li>   <li><b>y:</b> user track's image coordinate.</li>   <li><b>tolerance:</b> maximum "
    "possible error of user track positioning in pixels.</li>   <li><b>reference_frame:</b> frame from where "
    "the coordinate on the surface of the object corresponding to user track is taken. Reference frame should "
    "be keyframe.</li></ul>";

TableHolder::TableHolder(const char* name, const char* label, bool visible)
    : name_(name), label_(label), visible_(visible) {}

void TableHolder::processTableKnobs(DD::Image::Knob_Closure& f,
                                    boost::function<void(DD::Image::Table_KnobI&)> format) {
  DD::Image::Knob* knob = DD::Image::TableKnob(f, name_, label_);
  // Taken anew on each pass, so the holder follows whatever knob this pass returned, and a pass
  // without a knob resets it to null.
  table_ = knob ? knob->tableKnob() : nullptr;
  if (!knob) return;
  knob->tooltip(USER_TRACK_TABLE_TOOLTIP);
  if (!visible_) DD::Image::SetFlags(f, DD::Image::Knob::INVISIBLE | DD::Image::Knob::NO_RERENDER);
  if (f.makeKnobs() && table_) format(*table_);
}

void TableHolder::clearTable() {
  if (!table_) return;
  // Going downwards keeps the indexes still to visit valid: deleting row 2 of three leaves rows 0
  // and 1 in place. Upwards, each deletion would shift the next row into the gap.
  for (int row = table_->rowCount() - 1; row >= 0; --row) table_->deleteRow(row);
}

void TableHolder::addToUndo(Undo& undo) {
  if (table_ && table_->knob()) undo.addKnob(*table_->knob());
}

void addHiddenSizeTColumn(DD::Image::Table_KnobI& table, const std::string& name, bool flag) {
  table.addStringColumn(name, name, /*editable=*/false, /*width=*/70, flag, /*visible=*/false);
}

unsigned long getCellSizeT(const DD::Image::Table_KnobI& table, int row, int column) {
  return parseSizeT(table.cellString(row, column));
}

bool setCellSizeT(DD::Image::Table_KnobI& table, int row, int column, unsigned long value) {
  return table.setCellString(row, column, makeString(value));
}

// Leading zeros are accepted, so "007" reads as 7.
std::optional<unsigned long> tryParseSizeT(const std::string& text) {
  constexpr unsigned long kMax = std::numeric_limits<unsigned long>::max();
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned long>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With a 64-bit
    // maximum, 1844674407370955161 followed by 5 equals the limit and passes; followed by 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

unsigned long parseSizeT(const std::string& text) {
  // Tests whether a value is present, not whether it is nonzero, so "0" returns normally.
  if (const auto value = tryParseSizeT(text)) return *value;
  throw SizeTFormatError("'" + text + "' is not an id: expected up to 20 decimal digits not above " +
                         std::to_string(std::numeric_limits<unsigned long>::max()));
}

std::string makeString(unsigned long value) { return std::to_string(value); }

void addExtraSpaces(std::vector<std::string>& entries) {
  for (auto& e : entries) e += "         ";
}

}  // namespace cn
