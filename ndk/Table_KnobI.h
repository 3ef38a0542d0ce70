#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace DD::Image {

class Knob;

// A table knob: typed columns, rows of cells, a row selection, and
// animation per cell on animatable columns. Changes made through this
// interface are programmatic (they invalidate and store, and never call
// knob_changed); user edits come through the host and set lastChangeCode().
class Table_KnobI {
 public:
  enum ColumnType {
    NumberColumn = 1,
    AnimCurveColumn = 2,
    BoolColumn = 4,
    KeyedValueColumn = 5,  // the "e" column of keyed values
    StringColumn = 6,
  };
  // What the last user edit did.
  enum ChangeCode { NoChange = 0, RowsChanged = 1, CellsChanged = 2, SelectionChanged = 3 };

  virtual ~Table_KnobI() = default;

  // Columns. Each returns the new column's index.
  virtual int addStringColumn(const std::string& name, const std::string& label, bool editable,
                              int width = 0, bool flag = false, bool visible = true) = 0;
  virtual int addColumn(const std::string& name, const std::string& label, ColumnType type,
                        bool editable, int width = 0, bool visible = true) = 0;
  virtual int addAnimatedNumberColumn(const std::string& name, const std::string& label,
                                      bool editable, int width = 0, bool visible = true) = 0;
  virtual void setAnimatedColumns(const std::vector<int>& columns) = 0;
  virtual const std::vector<int>& animatedColumns() const = 0;
  virtual int columnCount() const = 0;
  virtual std::string columnName(int column) const = 0;
  virtual ColumnType columnType(int column) const = 0;

  // Rows.
  virtual int rowCount() const = 0;
  virtual int addRow(int at = -1) = 0;  // -1 appends; returns the new row
  virtual void deleteRow(int row) = 0;
  virtual void deleteSelectedRows() = 0;
  virtual void deleteAllRows() = 0;
  virtual void selectRow(int row, bool select = true) = 0;
  virtual void clearSelection() = 0;
  virtual std::vector<int> selectedRows() const = 0;

  // Cells. Out-of-range rows or columns read as empty/0 and write nothing
  // (the setters then return false).
  virtual std::string cellString(int row, int column) const = 0;
  virtual bool setCellString(int row, int column, const std::string& text) = 0;
  virtual float cellFloat(int row, int column) const = 0;
  virtual bool setCellFloat(int row, int column, float value) = 0;
  virtual bool cellBool(int row, int column) const = 0;
  virtual bool setCellBool(int row, int column, bool value) = 0;

  // Animation of number cells.
  virtual double valueAt(int row, int column, double t) const = 0;
  // Keys the cell at t, animating it first.
  virtual bool setValueAt(int row, int column, double t, double value) = 0;
  virtual bool isKeyAt(int row, int column, double t) const = 0;
  virtual bool removeKeyAt(int row, int column, double t) = 0;
  virtual bool isAnimated(int row, int column) const = 0;
  virtual void setAnimated(int row, int column) = 0;
  virtual void clearAnimated(int row, int column) = 0;
  virtual int keyCount(int row, int column) const = 0;
  virtual double keyTime(int row, int column, int k) const = 0;
  // Keys of a whole row: the union of its cells' key times, ascending.
  virtual int rowKeyCount(int row) const = 0;
  virtual double rowKeyTime(int row, int k) const = 0;

  // The last user edit.
  virtual int lastChangeCode() const = 0;
  virtual std::set<std::pair<int, int>> changedCells() const = 0;

  virtual Knob* knob() = 0;

  // ---- Host side: a user edit sets the change code and the cells ----
  virtual void setLastChange(int code, const std::set<std::pair<int, int>>& cells) = 0;
};

}  // namespace DD::Image
