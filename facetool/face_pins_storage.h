#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "core/hx/pins_storage.h"
#include "ndk/Knob.h"
#include "pins/legacy_point_table.h"
#include "pins/pins_storage.h"

namespace mn::sr {

namespace outdated {

// The legacy pin table ("handlers") of older face-model scripts: the rar
// idur's columns and a seventeenth, "frame", the keyframe of the row's pin.
// Kept only so that such scripts load; migrateTo moves the rows into the
// pins-per-keyframe storage once.
class FacePointTable : public ::sr::outdated::PointTable {
 public:
  static constexpr int FRAME = 16;

  ~FacePointTable() override = default;

  void formatTableKnob(DD::Image::Table_KnobI& table) override;
  // The base's row values, then the "frame" cell.
  void setNewRowValues(int row, double frame, int id, const ::sr::outdated::Projector& projector,
                       const rg::SurfacePoint& sp) override;
  // The base's answer, and only for the row's own keyframe.
  bool loadPoint(int row, double frame, const ::sr::outdated::Projector& projector,
                 glm::vec2& imagePos, rg::SurfacePoint& sp) const override;

  // With rows: replaces the storage by one enabled pin per row at the row's
  // keyframe (truncated to a whole frame), in row order, at the row's
  // ("x2d", "y2d") at that time, then empties the table. Rows whose frame
  // or position is not a finite number in range are dropped. Without rows
  // nothing happens. Returns the warnings met, one text each.
  std::vector<std::string> migrateTo(hx::detail::PinsStorage& storage);
};

}  // namespace outdated

// "pins_storage": the face-model node's pins per keyframe, saved in the
// host's script as the storage's text archive. Host thread only.
class PinsStorageKnob : public DD::Image::Knob {
 public:
  PinsStorageKnob(DD::Image::Knob_Closure* f, const char* name);

  const char* Class() const override { return "PinsStorageKnob"; }
  bool not_default() const override { return true; }
  // The archive, between "{" and "}" when quoted.
  void to_script(std::ostream& os, const DD::Image::OutputContext* context,
                 bool quote) const override;
  // Takes the archive when the whole text reads; otherwise the pins stay as
  // they were, a knob error is recorded and the answer is false. No undo
  // entry, no change notice.
  bool from_script(const char* text) override;

  hx::detail::PinsStorage& pinsStorage() { return m_storage; }
  const hx::detail::PinsStorage& pinsStorage() const { return m_storage; }

 private:
  hx::detail::PinsStorage m_storage;
};

// The pin storage of the face-model node's pin knob: static pins, each in
// one keyframe with one image position. Every knob pass declares the legacy
// table and "pins_storage" and moves the table's rows into the storage.
// Edits before the first pass throw hx::BaseException; reads answer as for
// an empty storage. Projectors are not used: the pins have no per-frame
// positions.
class PinsStorageKnobHolder : public ::sr::GeneralPinsStorageI {
 public:
  PinsStorageKnobHolder() = default;

  void processKnobs(DD::Image::Knob_Closure& f) override;
  void addHandler(int frame, const hx::Pin& pin) override;
  void moveHandler(int frame, std::size_t index, const glm::vec2& position) override;
  void deleteHandler(int frame, std::size_t index) override;
  std::size_t pinsCount(int frame) const override;
  void pinHandler(int frame, std::size_t index) override;
  void unpinHandlers(int frame) override;
  void pinHandlers(int frame) override;
  void fillWithEnabledPointVectors(int frame, const ::sr::Projector& projector,
                                   std::vector<hx::Pin>& pins) const override;
  void fillPointVectors(int frame, const ::sr::Projector& projector,
                        std::vector<hx::Pin>& pins) const override;
  // Always false.
  bool allHandlersUnpinned(int frame) const override;
  // Nothing to do for static pins.
  void springPinsBack(int frame) override;
  void fixate(int frame, const ::sr::Projector& projector) override;
  void addToUndo(cn::Undo& undo) override;
  // Every keyframe goes.
  void clear() override;
  // The keyframe and its pins go.
  void clearAt(int frame) override;

  hx::detail::PinsStorage& pinsStorage();
  const hx::detail::PinsStorage& pinsStorage() const;
  PinsStorageKnob* knob() const { return m_knob; }
  outdated::FacePointTable& legacyTable() { return m_legacy; }

 private:
  PinsStorageKnob* m_knob = nullptr;
  outdated::FacePointTable m_legacy;
};

}  // namespace mn::sr
