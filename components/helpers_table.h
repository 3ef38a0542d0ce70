#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <glm/vec2.hpp>

#include "host/framework/table_holder.h"
#include "ndk/LinkableI.h"

namespace DD::Image {
class Knob_Closure;
class Table_KnobI;
}  // namespace DD::Image

namespace cn {
class Undo;
}

namespace ot {

// The user tracks (helpers) of a tracker node: one host table knob
// "helpers", one row per track. Columns: 0 "e" enabled (keyed), 1 "name",
// 2 "x" and 3 "y" image position in pixels (keyed; the keys of x give the
// track's frame range), 4 "tolerance" in pixels (keyed), 5
// "reference_frame" (one float), 6 hidden "id" (decimal text).
class HelpersTable {
 public:
  enum Column {
    ENABLED = 0,
    NAME = 1,
    X = 2,
    Y = 3,
    TOLERANCE = 4,
    REFERENCE_FRAME = 5,
    ID = 6,
    COLUMNS = 7
  };

  // One row summarised at a frame.
  struct HelperInfo {
    int row = 0;
    std::string name;
    glm::vec2 position{0.0f};
    double tolerance = 0.0;
    std::pair<double, double> range{0.0, 0.0};
    double referenceFrame = 0.0;
  };

  HelpersTable();

  // Declares the knob; adds the columns when the host makes it.
  void processKnobs(DD::Image::Knob_Closure& f);
  // Declares the seven columns on an empty table.
  static void formatTableKnob(DD::Image::Table_KnobI& table);
  // Works on a table made elsewhere (a node that declares the knob itself,
  // or a test); the table must carry the columns of formatTableKnob.
  void attach(DD::Image::Table_KnobI& table) { attached_ = &table; }

  // The table; null before processKnobs or attach.
  DD::Image::Table_KnobI* table();
  const DD::Image::Table_KnobI* table() const;

  void addToUndo(cn::Undo& undo);

  int rowCount() const;
  int addNewRow();
  std::vector<int> selectedRows() const;
  void deleteSelectedRows();

  std::string name(int row) const;
  void setName(int row, const std::string& name);
  // Throws cn::SizeTFormatError when the cell is not a decimal number.
  size_t id(int row) const;
  void setId(int row, size_t id);
  double referenceFrame(int row) const;
  void setReferenceFrame(double frame, int row);

  // Any value but an exact 0 (NaN too) enables.
  bool enabledAt(double t, int row) const;
  void setEnabledAt(double t, int row, bool enabled);
  void removeEnabledKeyAt(double t, int row);

  double userErrorAt(double t, int row) const;
  // Sets the tolerance at t without leaving a new key at t.
  void setUserErrorAt(double t, int row, double value);

  glm::vec2 helperPosition(double t, int row) const;
  // Times of the first and last key of x; empty without keys.
  boost::optional<std::pair<double, double>> frameRange(int row) const;

  HelperInfo makeHelperInfo(int row, double t, const std::pair<double, double>& range) const;
  // Rows enabled at t whose range holds t, ascending.
  std::vector<HelperInfo> loadEnableHelpersInfoAt(double t) const;

  // What another node links to: the row's x and y cells (flat indices
  // row * 7 + 2 and row * 7 + 3), named by the row's name.
  DD::Image::LinkableKnobInfo createLinkAt(double t, int row);

  // The current edit changed rows or cells, and rows are selected.
  bool selectedRowsWasModified() const;
  std::vector<int> modifiedRowsAtCol(int column) const;
  std::vector<int> modifiedUserErrorsRows() const { return modifiedRowsAtCol(TOLERANCE); }
  std::vector<int> modifiedReferenceFramesRows() const {
    return modifiedRowsAtCol(REFERENCE_FRAME);
  }

 private:
  DD::Image::Table_KnobI& t();
  const DD::Image::Table_KnobI& t() const;

  cn::TableHolder holder_;
  DD::Image::Table_KnobI* attached_ = nullptr;
};

}  // namespace ot
