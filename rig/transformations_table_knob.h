#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "ndk/Knob.h"

namespace DD::Image {
class Knob_Closure;
class Table_KnobI;
}  // namespace DD::Image

namespace cn {
class Undo;
}  // namespace cn

namespace ui_strings {
// Value columns of the bone table; the check box of each sits right after it.
constexpr int COL_R_X_IDX = 1;
constexpr int COL_R_Y_IDX = 3;
constexpr int COL_R_Z_IDX = 5;
constexpr int COL_T_X_IDX = 7;
constexpr int COL_T_Y_IDX = 9;
constexpr int COL_T_Z_IDX = 11;
}  // namespace ui_strings

namespace rrg {

// The bone table "bone_transformations": one row per bone with its tree text
// (column 0), local rotation in degrees (R_X, R_Y, R_Z), local translation
// (T_X, T_Y, T_Z), each animated per cell, a fixed flag after each value
// (true keeps that component in the solvers) and the bone index (column 13,
// hidden). Rows are addressed by index; the scene holder knob maps bone
// indices to rows. Rotations cross this interface in radians.
//
// Abstract: the scene holder knobs derive from it. Host UI thread only.
class TransformationsTableKnob : public DD::Image::Knob {
 public:
  enum FIX_UNFIX_OPTIONS { FIX = 0, UNFIX = 1, TO_DEFAULT = 2 };
  static constexpr int kColumns = 14;
  static constexpr int kBoneNameColumn = 0;
  static constexpr int kBoneIdxColumn = 13;

  TransformationsTableKnob(DD::Image::Knob_Closure* closure, const char* name);
  ~TransformationsTableKnob() override;

  using DD::Image::Knob::append;
  // Every row's transform at the frame, 64 bytes each, in row order.
  virtual void append(DD::Image::Hash& hash, double frame);
  virtual void addToUndo(cn::Undo& undo);
  virtual void addToUndo();
  virtual void stopAddToUndo();
  // Fix buttons and table edits; false for knobs it does not handle.
  virtual bool knob_changed(DD::Image::Knob* knob);
  virtual void onTableKnobModified(const std::set<int>& changedRows,
                                   const std::vector<int>& selectedRows) = 0;

  void processTransformationsTableKnobs(DD::Image::Knob_Closure& f, bool showFixControls);

  DD::Image::Table_KnobI* bonesTransformationsTable() const;
  void setBoneKnobsVisible(bool visible);

  std::pair<glm::vec3, glm::vec3> getTransformAt(double frame, int row) const;
  std::pair<std::size_t, glm::mat4> getBoneTransform(double frame, int row) const;
  std::size_t getBoneIdx(int row) const;
  void writeBoneRotationAt(double frame, int row, const glm::vec3& rotation);
  void writeBoneTranslationAt(double frame, int row, const glm::vec3& translation);
  void writeBoneTransformAt(double frame, int row, const glm::vec3& rotation,
                            const glm::vec3& translation);
  void writeBoneTransform(int row, double frame, const glm::mat4& transform);
  void writeBoneNewRowTransform(std::string& text, int row, std::size_t bone, double frame,
                                const glm::mat4& transform);
  bool needRewriteRowData(int row, std::string& text, std::size_t bone) const;
  void removeRedundantRows(int count);
  void removeTableKeyAt(double frame);
  std::set<int> getTableKeyFrames() const;
  void removeAnimation(int row, bool rotations, bool translations);
  // Makes the six value cells of the row animated (the check boxes between
  // them are flags, not values, and stay as they are).
  void setAnimated(int row);
  // Every key of every translation value cell times `factor`.
  void multiplyAllTranslationsBy(float factor, cn::Undo& undo);
  void selectTableRow(int row);
  void setFixedFlags(int row, bool fixed);
  void setDefaultFixedFlags(int row);
  std::vector<bool> getTransformationFixedFlags(int row) const;
  void configureFixUnfixButtonsState(bool allFixed, bool allUnfixed, bool allDefault);
  void configureFixUnfixButtonsState();
  void doFixUnfix(FIX_UNFIX_OPTIONS option);
  // Moves row `from` (cells, keys, flags) to position `to`.
  void moveRow(int from, int to);

  bool showFixControls() const { return showFixControls_; }

 protected:
  DD::Image::Knob* tableKnob_ = nullptr;
  DD::Image::Knob* fixButton_ = nullptr;
  DD::Image::Knob* unfixButton_ = nullptr;
  DD::Image::Knob* defaultButton_ = nullptr;

 private:
  bool showFixControls_ = false;
};

// Declares the table knob (and, when the host is making knobs, its columns).
DD::Image::Knob* configureTransformationsTableKnob(DD::Image::Knob_Closure& f,
                                                   bool showFixControls);

}  // namespace rrg
