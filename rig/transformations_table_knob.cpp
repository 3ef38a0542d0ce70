/*
 * Keeps per-bone rotations, translations and fixed flags in a host table knob and converts between
 * its cells and glm vectors or matrices. The table is the only store: accessors look it up again
 * through bonesTransformationsTable() and do nothing, or return neutral values, when it is absent.
 * Reads turn degrees into radians and then a matrix; writes run the same path backwards. Host
 * events enter through knob_changed, which either applies a fix button to the selected rows or
 * refreshes the buttons and passes the edited and selected rows to the derived class.
 * processTransformationsTableKnobs has to run first, since it sets the knob pointers.
 */
#include "rig/transformations_table_knob.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/type_ptr.hpp>
#include <glm/trigonometric.hpp>

#include "core/math/geometry_math.h"
#include "host/framework/undo.h"
#include "ndk/Knobs.h"
#include "ndk/Table_KnobI.h"

namespace rrg {
namespace {

using DD::Image::Table_KnobI;

constexpr int kValueColumns[] = {1, 3, 5, 7, 9, 11};
// Entry i holds the flag for the value in kValueColumns[i]. Entries 0 to 2 are rotations and 3 to
// 5 translations, which is why the code below tests i >= 3; for example, i = 4 is column 10, the
// flag of T_Y.
constexpr int kFlagColumns[] = {2, 4, 6, 8, 10, 12};

}  // namespace

TransformationsTableKnob::TransformationsTableKnob(DD::Image::Knob_Closure* closure,
                                                   const char* name)
    : DD::Image::Knob(closure, name) {}

TransformationsTableKnob::~TransformationsTableKnob() = default;

DD::Image::Knob* configureTransformationsTableKnob(DD::Image::Knob_Closure& f,
                                                   bool showFixControls) {
  DD::Image::Knob* k = DD::Image::TableKnob(f, "bone_transformations", "");
  DD::Image::Tooltip(f,
                     "Rotations and translations for every bone in imported geometry's skeleton "
                     "(rig).\n'R' is rotation, 'T' is translation.");
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY | DD::Image::Knob::HIDDEN);
  if (f.makeKnobs() && k && k->tableKnob()) {
    Table_KnobI& t = *k->tableKnob();
    // Columns are added only to a table that has none, so a second pass over an existing table
    // does not append another set. The order of the calls below fixes the column numbers used
    // throughout the class, so a column inserted in the middle would shift all later ones.
    if (t.columnCount() == 0) {
      const auto number = Table_KnobI::AnimCurveColumn;
      const auto box = Table_KnobI::BoolColumn;
      t.addStringColumn("bone_name", "Bone name", false, 100);
      t.addColumn("R_X", "rx", number, true, 40);
      // The flag columns are added whether or not the fix controls are shown; showFixControls is
      // only passed along as an argument. The column numbers are therefore the same in both
      // layouts.
      t.addColumn("F_R_X", "f", box, true, 23, showFixControls);
      t.addColumn("R_Y", "ry", number, true, 40);
      t.addColumn("F_R_Y", "f", box, true, 23, showFixControls);
      t.addColumn("R_Z", "rz", number, true, 40);
      t.addColumn("F_R_Z", "f", box, true, 23, showFixControls);
      t.addColumn("T_X", "tx", number, true, 40);
      t.addColumn("F_T_X", "f", box, true, 23, showFixControls);
      t.addColumn("T_Y", "ty", number, true, 40);
      t.addColumn("F_T_Y", "f", box, true, 23, showFixControls);
      t.addColumn("T_Z", "tz", number, true, 40);
      t.addColumn("F_T_Z", "f", box, true, 23, showFixControls);
      // This is column 13, kBoneIdxColumn. It ties a row to its bone independently of the
      // displayed name and is read back by getBoneIdx and needRewriteRowData.
      t.addColumn("bone_idx", "", Table_KnobI::NumberColumn, false, 1, false);
      t.setAnimatedColumns({1, 3, 5, 7, 9, 11});
    }
  }
  return k;
}

void TransformationsTableKnob::processTransformationsTableKnobs(DD::Image::Knob_Closure& f,
                                                                bool showFixControls) {
  showFixControls_ = showFixControls;
  tableKnob_ = configureTransformationsTableKnob(f, showFixControls);
  // Without fix controls the three button pointers stay null, so code that uses them tests each
  // one first.
  if (showFixControls) {
    DD::Image::TextKnob(f, " ");
    fixButton_ = DD::Image::ButtonKnob(f, "fix_selected", "fix selected");
    DD::Image::Tooltip(f, "Fixes selected bones");
    // The buttons start disabled because they act on selected rows; configureFixUnfixButtonsState
    // enables them once a selection calls for it. The makeKnobs() test keeps the pointer from
    // being used in passes that do not create knobs.
    if (f.makeKnobs()) fixButton_->disable();
    unfixButton_ = DD::Image::ButtonKnob(f, "unfix_selected", "unfix selected");
    DD::Image::Tooltip(f, "Unfixes selected bones");
    if (f.makeKnobs()) unfixButton_->disable();
    defaultButton_ = DD::Image::ButtonKnob(f, "to_default_selected", "reset selected");
    DD::Image::Tooltip(f,
                       "Sets selected bones fixed flags to default (all translations fixed, "
                       "rotations unfixed)");
    if (f.makeKnobs()) defaultButton_->disable();
  }
}

Table_KnobI* TransformationsTableKnob::bonesTransformationsTable() const {
  return tableKnob_ ? tableKnob_->tableKnob() : nullptr;
}

void TransformationsTableKnob::setBoneKnobsVisible(bool visible) {
  if (tableKnob_) tableKnob_->visible(visible);
  if (showFixControls_)
    for (DD::Image::Knob* b : {fixButton_, unfixButton_, defaultButton_})
      if (b) b->visible(visible);
}

// Returns rotation first, as Euler angles in radians, then translation in table units. Cells hold
// degrees, so 90 in R_X comes back as about 1.5708. Without a table both vectors are zero, which a
// caller cannot tell from a bone at rest.
std::pair<glm::vec3, glm::vec3> TransformationsTableKnob::getTransformAt(double frame,
                                                                         int row) const {
  const Table_KnobI* t = bonesTransformationsTable();
  if (!t) return {glm::vec3(0.0f), glm::vec3(0.0f)};
  auto v = [&](int c) { return static_cast<float>(t->valueAt(row, c, frame)); };
  return {glm::vec3(glm::radians(v(1)), glm::radians(v(3)), glm::radians(v(5))),
          glm::vec3(v(7), v(9), v(11))};
}

std::pair<std::size_t, glm::mat4> TransformationsTableKnob::getBoneTransform(double frame,
                                                                             int row) const {
  return {getBoneIdx(row), math::toMat4(getTransformAt(frame, row))};
}

// Returns 0 for a missing table and for a NaN, infinite or negative cell, so 0 can mean either the
// first bone or no usable index. The check comes before the cast because converting such a float
// to an unsigned integer is undefined behaviour.
std::size_t TransformationsTableKnob::getBoneIdx(int row) const {
  const Table_KnobI* t = bonesTransformationsTable();
  if (!t) return 0;
  const float v = t->cellFloat(row, kBoneIdxColumn);
  return std::isfinite(v) && v > 0.0f ? static_cast<std::size_t>(v) : 0;
}

// Takes radians and stores degrees, the inverse of getTransformAt. The three axes go to columns 1,
// 3 and 5, stepping over the flag columns between them.
void TransformationsTableKnob::writeBoneRotationAt(double frame, int row,
                                                   const glm::vec3& rotation) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  t->setValueAt(row, 1, frame, glm::degrees(rotation.x));
  t->setValueAt(row, 3, frame, glm::degrees(rotation.y));
  t->setValueAt(row, 5, frame, glm::degrees(rotation.z));
}

void TransformationsTableKnob::writeBoneTranslationAt(double frame, int row,
                                                      const glm::vec3& translation) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  t->setValueAt(row, 7, frame, translation.x);
  t->setValueAt(row, 9, frame, translation.y);
  t->setValueAt(row, 11, frame, translation.z);
}

void TransformationsTableKnob::writeBoneTransformAt(double frame, int row,
                                                    const glm::vec3& rotation,
                                                    const glm::vec3& translation) {
  writeBoneRotationAt(frame, row, rotation);
  writeBoneTranslationAt(frame, row, translation);
}

// Splits the matrix into Euler angles and a translation, so anything else in it, such as scale,
// has no cell to go to. The row comes before the frame here, the reverse of writeBoneTransformAt;
// swapped arguments would still convert implicitly between int and double.
void TransformationsTableKnob::writeBoneTransform(int row, double frame, const glm::mat4& transform) {
  const auto [rotation, translation] = math::toEulerAnglesAndTranslation(transform);
  writeBoneTransformAt(frame, row, rotation, translation);
}

void TransformationsTableKnob::writeBoneNewRowTransform(std::string& text, int row, std::size_t bone,
                                                        double frame, const glm::mat4& transform) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  // The row has to exist before its cells are filled in. The name, transform, default flags and
  // bone index are then all written, so that needRewriteRowData finds a match for the same text
  // and bone.
  t->addRow(row);
  for (const int c : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}) t->clearAnimated(row, c);
  t->setCellString(row, kBoneNameColumn, text);
  writeBoneTransform(row, frame, transform);
  setDefaultFixedFlags(row);
  t->setCellFloat(row, kBoneIdxColumn, static_cast<float>(bone));
}

// Tells whether a row must be written again for this bone: true when it does not exist yet, or
// when its name or index differs. Transform values are not compared. The index is cast to float to
// match how it was stored, so both sides round alike.
bool TransformationsTableKnob::needRewriteRowData(int row, std::string& text, std::size_t bone) const {
  const Table_KnobI* t = bonesTransformationsTable();
  if (!t || row >= t->rowCount()) return true;
  return t->cellString(row, kBoneNameColumn) != text ||
         t->cellFloat(row, kBoneIdxColumn) != static_cast<float>(bone);
}

void TransformationsTableKnob::removeRedundantRows(int count) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  // Deletes from the end, so the indices of the rows still to be visited do not move. With 5 rows
  // and a count of 3, rows 4 and 3 go; a negative count is treated as 0 and empties the table.
  for (int row = t->rowCount() - 1; row >= std::max(count, 0); --row) t->deleteRow(row);
}

void TransformationsTableKnob::removeTableKeyAt(double frame) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  for (int row = 0; row < t->rowCount(); ++row)
    for (int c = 0; c < kColumns; ++c) t->removeKeyAt(row, c, frame);
}

std::set<int> TransformationsTableKnob::getTableKeyFrames() const {
  std::set<int> keys;
  if (tableKnob_) tableKnob_->get_key_list(keys);
  return keys;
}

void TransformationsTableKnob::removeAnimation(int row, bool rotations, bool translations) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  if (rotations)
    for (int c = 1; c <= 5; ++c) t->clearAnimated(row, c);
  if (translations)
    for (int c = 7; c <= 11; ++c) t->clearAnimated(row, c);
}

void TransformationsTableKnob::setAnimated(int row) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  for (const int c : kValueColumns) t->setAnimated(row, c);
}

void TransformationsTableKnob::multiplyAllTranslationsBy(float factor, cn::Undo& undo) {
  // The knob is registered with the undo before any cell changes, so the recorded state is the one
  // before scaling.
  addToUndo(undo);
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  // Lives until the function returns, so the writes for all rows and keys belong to one change
  // group.
  DD::Image::KnobChangeGroup group;
  for (int row = 0; row < t->rowCount(); ++row)
    for (const int c : {ui_strings::COL_T_X_IDX, ui_strings::COL_T_Y_IDX, ui_strings::COL_T_Z_IDX}) {
      const int keys = t->keyCount(row, c);
      for (int k = 0; k < keys; ++k) {
        const double time = t->keyTime(row, c, k);
        // Writes at the time of an existing key, so the key is replaced rather than a new one
        // added, and the count taken before the loop stays valid. A key of 2.0 with a factor of
        // 0.5 becomes 1.0.
        t->setValueAt(row, c, time, factor * t->valueAt(row, c, time));
      }
    }
}

void TransformationsTableKnob::selectTableRow(int row) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  // Clearing first makes the given row the only selected one.
  t->clearSelection();
  t->selectRow(row, true);
}

void TransformationsTableKnob::setFixedFlags(int row, bool fixed) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  for (const int c : kFlagColumns) t->setCellBool(row, c, fixed);
}

void TransformationsTableKnob::setDefaultFixedFlags(int row) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  // Gives false for the three rotations and true for the three translations, the same pattern that
  // configureFixUnfixButtonsState tests for allDefault. The two must change together.
  for (int i = 0; i < 6; ++i) t->setCellBool(row, kFlagColumns[i], i >= 3);
}

std::vector<bool> TransformationsTableKnob::getTransformationFixedFlags(int row) const {
  std::vector<bool> flags(6, false);
  const Table_KnobI* t = bonesTransformationsTable();
  if (!t) return flags;
  for (int i = 0; i < 6; ++i) flags[static_cast<std::size_t>(i)] = t->cellBool(row, kFlagColumns[i]);
  return flags;
}

// Each button is enabled only while it would change something; it is disabled when the selection
// is already in the state it produces.
void TransformationsTableKnob::configureFixUnfixButtonsState(bool allFixed, bool allUnfixed,
                                                             bool allDefault) {
  if (fixButton_) fixButton_->enable(!allFixed);
  if (unfixButton_) unfixButton_->enable(!allUnfixed);
  if (defaultButton_) defaultButton_->enable(!allDefault);
}

void TransformationsTableKnob::configureFixUnfixButtonsState() {
  if (!showFixControls_) return;
  const Table_KnobI* t = bonesTransformationsTable();
  const std::vector<int> rows = t ? t->selectedRows() : std::vector<int>{};
  if (rows.empty()) {
    for (DD::Image::Knob* b : {fixButton_, unfixButton_, defaultButton_})
      if (b) b->disable();
    return;
  }
  // Each statement starts true and is dropped by the first flag that contradicts it, across all
  // selected rows. One default row alone leaves only allDefault true, so just the reset button is
  // disabled; adding a fully fixed row makes all three false and enables every button.
  bool allFixed = true, allUnfixed = true, allDefault = true;
  for (const int row : rows) {
    const std::vector<bool> f = getTransformationFixedFlags(row);
    for (int i = 0; i < 6; ++i) {
      allFixed = allFixed && f[static_cast<std::size_t>(i)];
      allUnfixed = allUnfixed && !f[static_cast<std::size_t>(i)];
      allDefault = allDefault && f[static_cast<std::size_t>(i)] == (i >= 3);
    }
  }
  configureFixUnfixButtonsState(allFixed, allUnfixed, allDefault);
}

void TransformationsTableKnob::doFixUnfix(FIX_UNFIX_OPTIONS option) {
  const Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  const std::vector<int> rows = t->selectedRows();
  if (rows.empty()) return;
  for (const int row : rows) {
    switch (option) {
      case FIX:
        setFixedFlags(row, true);
        break;
      case UNFIX:
        setFixedFlags(row, false);
        break;
      case TO_DEFAULT:
        setDefaultFixedFlags(row);
        break;
    }
  }
  // The selected rows now all share one state, so it follows from the option without reading the
  // flags again. After FIX, for example, the fix button is disabled and the other two are enabled.
  configureFixUnfixButtonsState(option == FIX, option == UNFIX, option == TO_DEFAULT);
}

void TransformationsTableKnob::moveRow(int from, int to) {
  Table_KnobI* t = bonesTransformationsTable();
  if (!t || from == to || from < 0 || to < 0 || from >= t->rowCount() || to >= t->rowCount())
    return;
  t->addRow(to);
  // The row inserted at `to` pushes down those at and after it. Moving from 3 to 1, the source is
  // read at 4; a source above `to` keeps its index.
  const int src = from >= to ? from + 1 : from;
  for (int c = 0; c < kColumns; ++c) {
    switch (t->columnType(c)) {
      case Table_KnobI::StringColumn:
        t->setCellString(to, c, t->cellString(src, c));
        break;
      case Table_KnobI::BoolColumn:
        t->setCellBool(to, c, t->cellBool(src, c));
        break;
      default:
        // Number cells are copied key by key when the source is animated and as a plain value
        // otherwise. Any animation on the new cell is cleared first, so it ends up with no keys
        // but those of the source.
        t->clearAnimated(to, c);
        if (t->isAnimated(src, c)) {
          t->setAnimated(to, c);
          for (int k = 0; k < t->keyCount(src, c); ++k) {
            const double time = t->keyTime(src, c, k);
            t->setValueAt(to, c, time, t->valueAt(src, c, time));
          }
        } else {
          t->setCellFloat(to, c, t->cellFloat(src, c));
        }
        break;
    }
  }
  // The source is deleted last, as its cells are read throughout the loop.
  t->deleteRow(src);
}

void TransformationsTableKnob::append(DD::Image::Hash& hash, double frame) {
  const Table_KnobI* t = bonesTransformationsTable();
  if (!t) return;
  for (int row = 0; row < t->rowCount(); ++row) {
    // Only the matrix is hashed, not the bone index or the flags. Three rows add 192 bytes, and an
    // empty or missing table adds nothing.
    const glm::mat4 m = getBoneTransform(frame, row).second;
    hash.append(glm::value_ptr(m), sizeof(float) * 16);
  }
}

void TransformationsTableKnob::addToUndo(cn::Undo& undo) {
  if (tableKnob_) undo.addKnob(*tableKnob_);
}

void TransformationsTableKnob::addToUndo() {
  if (tableKnob_) tableKnob_->add_to_undo();
}

void TransformationsTableKnob::stopAddToUndo() {
  if (tableKnob_) tableKnob_->stop_add_to_undo();
}

bool TransformationsTableKnob::knob_changed(DD::Image::Knob* knob) {
  if (!knob) return false;
  const std::string& name = knob->name();
  if (name == "fix_selected" || name == "unfix_selected" || name == "to_default_selected") {
    cn::Undo undo;
    // Has to come before doFixUnfix, so that undo restores the flags as they were before the
    // button was pressed.
    addToUndo(undo);
    doFixUnfix(name == "fix_selected" ? FIX : name == "unfix_selected" ? UNFIX : TO_DEFAULT);
    return true;
  }
  if (name == "bone_transformations") {
    configureFixUnfixButtonsState();
    const Table_KnobI* t = bonesTransformationsTable();
    std::set<int> changedRows;
    std::vector<int> selectedRows;
    if (t) {
      // The changed cells are read only when the last change was a cell edit; for other changes,
      // such as a new selection, changedRows stays empty. The set merges cells of one row: edits
      // at (2, 1), (2, 3) and (5, 7) give rows 2 and 5.
      if (t->lastChangeCode() == Table_KnobI::CellsChanged)
        for (const auto& [row, column] : t->changedCells()) changedRows.insert(row);
      selectedRows = t->selectedRows();
    }
    // Called even without a table, then with both collections empty, so derived classes must
    // accept that.
    onTableKnobModified(changedRows, selectedRows);
    return true;
  }
  return false;
}

}  // namespace rrg
