/*
 * Holds a table as columns and rows of cells, and serves it both as a knob and through the table
 * interface. Each row has one cell per column: adding a row or column keeps this so, parse checks
 * it, and the unchecked col() and cell() depend on it. Number cells hold curves, read at the UI
 * frame unless the caller gives a time, and successful edits to rows and cells end in changed().
 * Loading parses into temporaries and replaces the table only if the text was readable and
 * differs.
 */
#include <algorithm>
#include <sstream>

#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Table_KnobI.h"
#include "ndk/detail/format.h"
#include "ndk/detail/kinds.h"

namespace DD::Image {
namespace {

// The add methods fill this by position in braces, so a change to the field order must be made
// there too. Equality covers every field, which lets from_script notice a change of layout alone.
struct Column {
  std::string name;
  std::string label;
  Table_KnobI::ColumnType type = Table_KnobI::StringColumn;
  bool editable = true;
  int width = 0;
  bool flag = false;
  bool visible = true;

  bool operator==(const Column& o) const {
    return name == o.name && label == o.label && type == o.type && editable == o.editable &&
           width == o.width && flag == o.flag && visible == o.visible;
  }
};

// The column's type decides which member is used; the other keeps its default.
struct Cell {
  std::string text;     // text columns
  detail::Curve curve;  // number, bool and keyed columns

  bool operator==(const Cell& o) const { return text == o.text && curve == o.curve; }
};

// A table knob. Script form (one word when quoted):
//   columns {{name label type editable width flag visible} ...}
//   animated {c ...}
//   rows {{cell ...} ...}
// with text cells as quoted words and number cells as a number or
// {curve ...}. The selection is not saved.
class TableKnobImpl : public Knob, public Table_KnobI {
 public:
  TableKnobImpl(Knob_Closure* f, const char* name, const char* label) : Knob(f, name, label) {}

  const char* Class() const override { return "Table"; }
  Table_KnobI* tableKnob() override { return this; }
  Knob* knob() override { return this; }

  // Columns.
  int addStringColumn(const std::string& name, const std::string& label, bool editable, int width,
                      bool flag, bool visible) override {
    return addColumnImpl({name, label, StringColumn, editable, width, flag, visible});
  }
  int addColumn(const std::string& name, const std::string& label, ColumnType type, bool editable,
                int width, bool visible) override {
    return addColumnImpl({name, label, type, editable, width, false, visible});
  }
  int addAnimatedNumberColumn(const std::string& name, const std::string& label, bool editable,
                              int width, bool visible) override {
    return addColumnImpl({name, label, AnimCurveColumn, editable, width, false, visible});
  }
  // Only kept and saved with the table: access to cells goes by the column's type, not by this
  // list.
  void setAnimatedColumns(const std::vector<int>& columns) override { animated_ = columns; }
  const std::vector<int>& animatedColumns() const override { return animated_; }
  int columnCount() const override { return static_cast<int>(columns_.size()); }
  std::string columnName(int c) const override { return validColumn(c) ? col(c).name : std::string(); }
  ColumnType columnType(int c) const override { return validColumn(c) ? col(c).type : StringColumn; }

  // Rows.
  int rowCount() const override { return static_cast<int>(rows_.size()); }
  int addRow(int at) override {
    // A position outside the table, such as -1, appends.
    if (at < 0 || at > rowCount()) at = rowCount();
    rows_.insert(rows_.begin() + at, std::vector<Cell>(columns_.size()));
    std::set<int> moved;
    // Selected rows at or after the new one move down with their contents: inserting at 1 turns
    // {0, 1, 3} into {0, 2, 4}.
    for (int r : selection_) moved.insert(r >= at ? r + 1 : r);
    selection_ = moved;
    changed();
    return at;
  }
  void deleteRow(int row) override {
    if (!validRow(row)) return;
    rows_.erase(rows_.begin() + row);
    std::set<int> moved;
    // The deleted row leaves the selection and later ones move up: deleting 1 turns {0, 1, 3} into
    // {0, 2}.
    for (int r : selection_)
      if (r != row) moved.insert(r > row ? r - 1 : r);
    selection_ = moved;
    changed();
  }
  void deleteSelectedRows() override {
    if (selection_.empty()) return;
    // Highest row first, so the indices still to come stay right. With {1, 3}, erasing 1 first
    // would make index 3 point at what was row 4.
    for (auto it = selection_.rbegin(); it != selection_.rend(); ++it)
      if (validRow(*it)) rows_.erase(rows_.begin() + *it);
    selection_.clear();
    changed();
  }
  // The columns stay, so rows can be added again without setting them up anew.
  void deleteAllRows() override {
    if (rows_.empty()) return;
    rows_.clear();
    selection_.clear();
    changed();
  }
  // Selecting does not call changed(), as the selection is part of neither the script nor the
  // hash.
  void selectRow(int row, bool select) override {
    if (!validRow(row)) return;
    if (select)
      selection_.insert(row);
    else
      selection_.erase(row);
  }
  void clearSelection() override { selection_.clear(); }
  std::vector<int> selectedRows() const override { return {selection_.begin(), selection_.end()}; }

  // Cells.
  std::string cellString(int r, int c) const override {
    if (!validCell(r, c)) return {};
    if (col(c).type == StringColumn) return cell(r, c).text;
    return ndk::detail::formatNumber(cell(r, c).curve.valueAt(uiFrame()));
  }
  bool setCellString(int r, int c, const std::string& text) override {
    if (!validCell(r, c)) return false;
    if (col(c).type != StringColumn) {
      double v = 0.0;
      // Text that is not a number is refused and leaves the cell as it was.
      return to_double(text.c_str(), v) && setNumber(r, c, v);
    }
    cell(r, c).text = text;
    changed();
    return true;
  }
  float cellFloat(int r, int c) const override { return static_cast<float>(valueAt(r, c, uiFrame())); }
  // Writing is stricter than reading: a text cell holding 2.5 reads as 2.5 through cellFloat, but
  // numbers are not written to text columns.
  bool setCellFloat(int r, int c, float value) override { return setNumber(r, c, value); }
  bool cellBool(int r, int c) const override { return valueAt(r, c, uiFrame()) != 0.0; }
  bool setCellBool(int r, int c, bool value) override { return setNumber(r, c, value ? 1.0 : 0.0); }

  // Animation.
  double valueAt(int r, int c, double t) const override {
    if (!validCell(r, c)) return 0.0;
    if (col(c).type == StringColumn) {
      double v = 0.0;
      return to_double(cell(r, c).text.c_str(), v) ? v : 0.0;
    }
    return cell(r, c).curve.valueAt(t);
  }
  bool setValueAt(int r, int c, double t, double value) override {
    if (!numberCell(r, c)) return false;
    auto& cv = cell(r, c).curve;
    // Turns animation on by itself, unlike setNumber, which adds a key only to a cell that is
    // already animated. A key at exactly the same time is replaced.
    cv.animated = true;
    cv.keys[t] = value;
    changed();
    return true;
  }
  bool isKeyAt(int r, int c, double t) const override {
    // Times are compared exactly, so a key at 1.5 is not found by asking for 1.
    return numberCell(r, c) && cell(r, c).curve.animated && cell(r, c).curve.keys.count(t) != 0;
  }
  bool removeKeyAt(int r, int c, double t) override {
    if (!numberCell(r, c)) return false;
    auto& cv = cell(r, c).curve;
    auto it = cv.keys.find(t);
    if (it == cv.keys.end()) return false;
    // The last key's value moves to the static value before the key goes, so it is not lost. The
    // cell stays animated, with no keys.
    if (cv.keys.size() == 1) cv.value = it->second;
    cv.keys.erase(it);
    changed();
    return true;
  }
  bool isAnimated(int r, int c) const override { return numberCell(r, c) && cell(r, c).curve.animated; }
  void setAnimated(int r, int c) override {
    if (!numberCell(r, c) || cell(r, c).curve.animated) return;
    // Sets only the flag and adds no key, so keyCount() can be 0 while isAnimated() is true.
    cell(r, c).curve.animated = true;
    changed();
  }
  void clearAnimated(int r, int c) override {
    if (!numberCell(r, c) || !cell(r, c).curve.animated) return;
    auto& cv = cell(r, c).curve;
    // Evaluated while the keys are still there, so the cell freezes at the value it has at the UI
    // frame.
    cv.value = cv.valueAt(uiFrame());
    cv.animated = false;
    cv.keys.clear();
    changed();
  }
  int keyCount(int r, int c) const override {
    return isAnimated(r, c) ? static_cast<int>(cell(r, c).curve.keys.size()) : 0;
  }
  double keyTime(int r, int c, int k) const override {
    // keyCount() is 0 for a bad cell or one that is not animated, so this one test covers the cell
    // as well as k.
    if (k < 0 || k >= keyCount(r, c)) return 0.0;
    auto it = cell(r, c).curve.keys.begin();
    std::advance(it, k);
    return it->first;
  }
  int rowKeyCount(int r) const override { return static_cast<int>(rowKeys(r).size()); }
  double rowKeyTime(int r, int k) const override {
    // Collected anew on each call, so a loop over k walks the row's cells every time.
    const std::set<double> keys = rowKeys(r);
    if (k < 0 || k >= static_cast<int>(keys.size())) return 0.0;
    auto it = keys.begin();
    std::advance(it, k);
    return *it;
  }

  // Edits made through the methods above leave this record alone; it holds what setLastChange()
  // was last given.
  int lastChangeCode() const override { return changeCode_; }
  std::set<std::pair<int, int>> changedCells() const override { return changedCells_; }
  void setLastChange(int code, const std::set<std::pair<int, int>>& cells) override {
    changeCode_ = code;
    changedCells_ = cells;
  }

  // Knob side.
  int get_key_list(std::set<int>& out) const override {
    out.clear();
    // The set merges frames keyed in several rows, so the result counts distinct frames, not keys.
    for (int r = 0; r < rowCount(); ++r)
      for (double t : rowKeys(r))
        if (ndk::detail::fitsInt(t)) out.insert(static_cast<int>(t));  // frames an int can name
    return static_cast<int>(out.size());
  }
  int value_stuff(int what, ValueStuffArg* arg) const override {
    // Answers whether any cell of the table has a key at exactly this time; other questions go to
    // the base.
    if (what == kIsKeyAt && arg) {
      std::set<int> unused;
      for (int r = 0; r < rowCount(); ++r)
        if (rowKeys(r).count(arg->time)) return 1;
      return 0;
    }
    return ValueStuffI::value_stuff(what, arg);
  }
  // A table with columns but no rows counts as default, so writeScript leaves it out.
  bool not_default() const override { return !rows_.empty(); }
  void append(Hash& hash, const OutputContext* context) const override {
    // Curves are hashed by their value at this frame, not by their keys: a key edit that leaves
    // that value alone does not change the hash. Column names, labels and widths stay out too.
    const double t = context ? context->frame() : uiFrame();
    hash.append(rowCount());
    for (int r = 0; r < rowCount(); ++r)
      for (int c = 0; c < columnCount(); ++c) {
        if (col(c).type == StringColumn)
          hash.append(cell(r, c).text);
        else
          hash.append(cell(r, c).curve.valueAt(t));
      }
  }

  void to_script(std::ostream& os, const OutputContext*, bool quote) const override {
    // The outer braces turn the six words into one for the script line. nextToken takes them off
    // again, and parse expects the list without them.
    if (quote) os << '{';
    os << "columns {";
    for (size_t i = 0; i < columns_.size(); ++i) {
      const Column& c = columns_[i];
      // Seven fields in the order parse reads them; the yes/no fields come out as 0 or 1.
      os << (i ? " {" : "{") << ndk::detail::quoteWord(c.name) << ' ' << ndk::detail::quoteWord(c.label)
         << ' ' << static_cast<int>(c.type) << ' ' << c.editable << ' ' << c.width << ' ' << c.flag
         << ' ' << c.visible << '}';
    }
    os << "} animated {";
    for (size_t i = 0; i < animated_.size(); ++i) os << (i ? " " : "") << animated_[i];
    os << "} rows {";
    for (size_t r = 0; r < rows_.size(); ++r) {
      os << (r ? " {" : "{");
      for (size_t c = 0; c < columns_.size(); ++c) {
        if (c) os << ' ';
        writeCell(os, columns_[c], rows_[r][c]);
      }
      os << '}';
    }
    os << '}';
    if (quote) os << '}';
  }

  bool from_script(const char* text) override {
    // Filled by parse in place of the members, so unreadable text leaves the table as it was.
    std::vector<Column> columns;
    std::vector<int> animated;
    std::vector<std::vector<Cell>> rows;
    if (!parse(text, columns, animated, rows)) {
      error("Cannot read table '%s'", name().c_str());
      return false;
    }
    // False means either unreadable or unchanged; true is returned only when the contents were
    // replaced.
    if (columns == columns_ && animated == animated_ && rows == rows_) return false;
    columns_ = columns;
    animated_ = animated;
    rows_ = rows;
    // The selected indices meant rows that have just been replaced.
    selection_.clear();
    changed();
    return true;
  }

 private:
  double uiFrame() const { return uiContext().frame(); }
  int addColumnImpl(const Column& c) {
    columns_.push_back(c);
    // Gives existing rows a default cell for the new column; without it cell() would read past the
    // end of the row.
    for (auto& row : rows_) row.emplace_back();
    return static_cast<int>(columns_.size()) - 1;
  }
  bool validRow(int r) const { return r >= 0 && r < rowCount(); }
  bool validColumn(int c) const { return c >= 0 && c < columnCount(); }
  bool validCell(int r, int c) const { return validRow(r) && validColumn(c); }
  // Tests the index before the type, since col() does no checking. Every column type but the
  // string one counts as a number.
  bool numberCell(int r, int c) const { return validCell(r, c) && col(c).type != StringColumn; }
  const Column& col(int c) const { return columns_[static_cast<size_t>(c)]; }
  const Cell& cell(int r, int c) const { return rows_[static_cast<size_t>(r)][static_cast<size_t>(c)]; }
  Cell& cell(int r, int c) { return rows_[static_cast<size_t>(r)][static_cast<size_t>(c)]; }

  // With the UI at frame 12, writing 3 to an animated cell sets a key of 3 at 12 and leaves the
  // others; a cell that is not animated just takes 3 as its value.
  bool setNumber(int r, int c, double v) {
    if (!numberCell(r, c)) return false;
    auto& cv = cell(r, c).curve;
    if (cv.animated)
      cv.keys[uiFrame()] = v;
    else
      cv.value = v;
    changed();
    return true;
  }

  // The times keyed anywhere in the row, ascending and without repeats: cells keyed at 1, 5 and at
  // 5, 9 give 1, 5, 9. A bad row gives an empty set.
  std::set<double> rowKeys(int r) const {
    std::set<double> keys;
    if (!validRow(r)) return keys;
    for (int c = 0; c < columnCount(); ++c)
      if (col(c).type != StringColumn && cell(r, c).curve.animated)
        for (auto& k : cell(r, c).curve.keys) keys.insert(k.first);
    return keys;
  }

  // Has to choose text or curve by the same test as parse, or saved cells would not read back.
  static void writeCell(std::ostream& os, const Column& c, const Cell& cell) {
    if (c.type == StringColumn) {
      os << ndk::detail::quoteWord(cell.text);
      return;
    }
    cell.curve.write(os);
  }

  // Compared as doubles before the cast to the enum: 1.5 matches no type and is refused, where a
  // cast would have cut it to 1.
  static bool knownColumnType(double v) {
    for (const ColumnType type :
         {NumberColumn, AnimCurveColumn, BoolColumn, KeyedValueColumn, StringColumn})
      if (v == static_cast<double>(type)) return true;
    return false;
  }

  // Reads pairs of key and value in whatever order they come; an unknown key fails the whole text.
  // The output vectors may be partly filled on failure, so the caller must drop them.
  static bool parse(const char* text, std::vector<Column>& columns, std::vector<int>& animated,
                    std::vector<std::vector<Cell>>& rows) {
    Script_List top(text);
    // A negative size marks a list that could not be read. An empty list passes and gives a table
    // with no columns and no rows.
    if (top.size() < 0 || top.size() % 2 != 0) return false;
    std::string rowsText;
    bool haveRows = false;
    for (int i = 0; i < top.size(); i += 2) {
      const std::string key = top[i];
      if (key == "columns") {
        Script_List cols(top[i + 1]);
        if (cols.size() < 0) return false;
        for (int c = 0; c < cols.size(); ++c) {
          Script_List f(cols[c]);
          double v[5];
          // Name and label, then five numbers: v[0] type, v[1] editable, v[2] width, v[3] flag,
          // v[4] visible.
          if (f.size() != 7) return false;
          for (int k = 0; k < 5; ++k)
            if (!to_double(f[k + 2], v[k])) return false;
          // The type must name a column type; the width is stored as an int.
          if (!knownColumnType(v[0]) || !ndk::detail::fitsInt(v[2])) return false;
          Column col;
          col.name = f[0];
          col.label = f[1];
          col.type = static_cast<ColumnType>(static_cast<int>(v[0]));
          col.editable = v[1] != 0.0;
          col.width = static_cast<int>(v[2]);
          col.flag = v[3] != 0.0;
          col.visible = v[4] != 0.0;
          columns.push_back(col);
        }
      } else if (key == "animated") {
        Script_List a(top[i + 1]);
        if (a.size() < 0) return false;
        for (int k = 0; k < a.size(); ++k) {
          double v = 0.0;
          if (!to_double(a[k], v) || !ndk::detail::fitsInt(v)) return false;
          animated.push_back(static_cast<int>(v));
        }
      } else if (key == "rows") {
        // Put aside until the loop is done, because reading cells needs the column types and
        // "rows" may come before "columns".
        rowsText = top[i + 1];
        haveRows = true;
      } else {
        return false;
      }
    }
    if (!haveRows) return true;
    Script_List rs(rowsText.c_str());
    if (rs.size() < 0) return false;
    for (int r = 0; r < rs.size(); ++r) {
      Script_List cs(rs[r]);
      // Keeps the rule of one cell per column; a shorter or longer row fails the whole table.
      if (cs.size() != static_cast<int>(columns.size())) return false;
      std::vector<Cell> row(columns.size());
      for (size_t c = 0; c < columns.size(); ++c) {
        if (columns[c].type == StringColumn)
          row[c].text = cs[static_cast<int>(c)];
        else if (!row[c].curve.read(cs[static_cast<int>(c)]))
          return false;
      }
      rows.push_back(std::move(row));
    }
    return true;
  }

  std::vector<Column> columns_;
  std::vector<int> animated_;
  // Indexed by row, then column.
  std::vector<std::vector<Cell>> rows_;
  // Row indices in ascending order, which deleteSelectedRows relies on when it erases from the
  // end.
  std::set<int> selection_;
  int changeCode_ = 0;
  std::set<std::pair<int, int>> changedCells_;
};

}  // namespace
}  // namespace DD::Image

namespace ndk::detail {

// The class is hidden in an unnamed namespace, so other code creates the knob here and reaches its
// table side through tableKnob().
DD::Image::Knob* makeTableKnob(DD::Image::Knob_Closure* f, const char* name, const char* label) {
  return new DD::Image::TableKnobImpl(f, name, label);
}

}  // namespace ndk::detail
