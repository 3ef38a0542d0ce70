#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "core/utils/base_exception.h"

namespace DD::Image {
class Knob_Closure;
class Table_KnobI;
}  // namespace DD::Image

namespace cn {

class Undo;

// Declares one host table knob and keeps its table interface. Each op copy
// declares it and so points at the node's one table; the columns are added
// only when the host makes the knobs.
class TableHolder {
 public:
  // `name` and `label` are not copied (pass literals). A hidden table gets
  // the flags INVISIBLE and NO_RERENDER.
  TableHolder(const char* name, const char* label, bool visible);

  // Declares the knob, sets the user-track tooltip and, in the make pass,
  // calls `format` with the table (an empty one throws
  // boost::bad_function_call).
  void processTableKnobs(DD::Image::Knob_Closure& f, boost::function<void(DD::Image::Table_KnobI&)> format);

  DD::Image::Table_KnobI* table() { return table_; }
  const DD::Image::Table_KnobI* table() const { return table_; }

  // Deletes every row, the last first.
  void clearTable();
  // Records the table knob in `undo`, so the caller's following row and
  // cell edits join its step.
  void addToUndo(Undo& undo);

 private:
  DD::Image::Table_KnobI* table_ = nullptr;
  const char* name_;
  const char* label_;
  bool visible_;
};

// The tooltip of both tables.
extern const char* const USER_TRACK_TABLE_TOOLTIP;

// A cell text that is not an unsigned decimal number of at most 64 bits.
class SizeTFormatError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// A hidden, not editable text column of width 70 named (and labelled)
// `name`, for unsigned ids; `flag` is passed on to the table.
void addHiddenSizeTColumn(DD::Image::Table_KnobI& table, const std::string& name, bool flag);
// The cell's text as a number (parseSizeT); throws SizeTFormatError.
unsigned long getCellSizeT(const DD::Image::Table_KnobI& table, int row, int column);
// Writes makeString(value) into the cell; returns the table's answer.
bool setCellSizeT(DD::Image::Table_KnobI& table, int row, int column, unsigned long value);

// Decimal digits to a number. The empty text is 0. Any other character (a
// sign, a blank) or a value above 2^64 - 1 throws SizeTFormatError: cells
// come from scripts users edit, and a wrapped id would name another row.
unsigned long parseSizeT(const std::string& text);
// The same without throwing: empty on bad text.
std::optional<unsigned long> tryParseSizeT(const std::string& text);
// Decimal digits, no sign or leading zeros; "0" for zero.
std::string makeString(unsigned long value);

// Appends nine blanks to every entry (menus whose entries need room).
void addExtraSpaces(std::vector<std::string>& entries);

}  // namespace cn
