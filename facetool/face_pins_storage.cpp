/*
 * Keeps the face node's pins by keyframe, saves them in the host script and converts the pin table
 * of older scripts. The holder's processKnobs() declares the old table and the storage knob, then
 * moves any table rows into the storage. Edits and queries afterwards go through the two
 * pinsStorage() accessors, which differ in what they do before the knob exists.
 */
#include "facetool/face_pins_storage.h"

#include <cmath>
#include <exception>
#include <ostream>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"
#include "core/hx/pin.h"
#include "core/utils/logging.h"
#include "host/framework/custom_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knobs.h"
#include "ndk/Table_KnobI.h"

namespace mn::sr {

namespace outdated {

// The base must add its sixteen columns first, so that this one lands at index 16, the value of
// FRAME.
void FacePointTable::formatTableKnob(DD::Image::Table_KnobI& table) {
  ::sr::outdated::PointTable::formatTableKnob(table);
  table.addColumn("frame", "frame", DD::Image::Table_KnobI::NumberColumn, false, 70, false);
}

void FacePointTable::setNewRowValues(int row, double frame, int id,
                                     const ::sr::outdated::Projector& projector,
                                     const rg::SurfacePoint& sp) {
  ::sr::outdated::PointTable::setNewRowValues(row, frame, id, projector, sp);
  table()->setCellFloat(row, FRAME, static_cast<float>(frame));
}

// The frame is compared exactly with a cell stored as float: 10.5 matches itself, while the double
// 10.1 does not equal its float form. The outputs may already be written when the answer is false,
// so callers must check it first.
bool FacePointTable::loadPoint(int row, double frame, const ::sr::outdated::Projector& projector,
                               glm::vec2& imagePos, rg::SurfacePoint& sp) const {
  if (!::sr::outdated::PointTable::loadPoint(row, frame, projector, imagePos, sp)) return false;
  return static_cast<double>(table()->cellFloat(row, FRAME)) == frame;
}

// Pins are collected in a separate storage and swapped in at the end, so an exception on the way
// leaves both the table and the old pins as they were. If every row is dropped, the storage still
// ends up empty and the table is cleared.
std::vector<std::string> FacePointTable::migrateTo(hx::detail::PinsStorage& storage) {
  std::vector<std::string> warnings;
  DD::Image::Table_KnobI* t = table();
  if (!t || t->rowCount() == 0) return warnings;
  hx::detail::PinsStorage next;
  for (int r = 0; r < t->rowCount(); ++r) {
    const double frame = std::trunc(static_cast<double>(t->cellFloat(r, FRAME)));
    // The limits are those of a 32-bit int, since converting a larger double to int is undefined.
    // Written as a negated range test, it rejects NaN as well.
    if (!(frame >= -2147483648.0 && frame <= 2147483647.0)) {
      warnings.push_back("Pin " + std::to_string(r) +
                         " of the old pin table has no valid keyframe.");
      continue;
    }
    // The position is read at the untruncated time: a row at 12.7 is evaluated at 12.7 but its pin
    // goes to keyframe 12.
    const double time = static_cast<double>(t->cellFloat(r, FRAME));
    const glm::vec2 position(static_cast<float>(t->valueAt(r, X2D, time)),
                             static_cast<float>(t->valueAt(r, Y2D, time)));
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) {
      warnings.push_back("Pin " + std::to_string(r) +
                         " of the old pin table has no valid position.");
      continue;
    }
    rg::SurfacePoint sp = loadSurfacePoint(r);
    hx::SurfacePoint point;
    try {
      point = hx::detail::convert(sp);
    } catch (const std::exception&) {
      // Unreadable indices: the pin is kept on no point at all.
      for (std::size_t& idx : sp.pointIdxs) idx = 0xffffffffu;
      point = hx::detail::convert(sp);
      warnings.push_back("Pin " + std::to_string(r) +
                         " of the old pin table has unreadable point indices.");
    }
    next.addPin(static_cast<int>(frame), hx::Pin(position, point, true));
  }
  storage = std::move(next);
  // Emptying the table is what makes the migration happen once; with rows left, the next knob pass
  // would overwrite the pins edited since.
  clear();
  return warnings;
}

}  // namespace outdated

PinsStorageKnob::PinsStorageKnob(DD::Image::Knob_Closure* f, const char* name)
    : DD::Image::Knob(f, name) {}

// The archive covers all keyframes, so the output context plays no part.
void PinsStorageKnob::to_script(std::ostream& os, const DD::Image::OutputContext*,
                                bool quote) const {
  if (quote) os << '{';
  os << m_storage.serialize();
  if (quote) os << '}';
}

bool PinsStorageKnob::from_script(const char* text) {
  // Reading into a local keeps a failed or partial read away from the current pins.
  hx::detail::PinsStorage read;
  if (!text || !read.deserialize(text)) {
    error("Couldn't load the pins: the stored pin data is damaged or of an unknown version");
    return false;
  }
  m_storage = std::move(read);
  return true;
}

void PinsStorageKnobHolder::processKnobs(DD::Image::Knob_Closure& f) {
  m_legacy.processKnobs(f);
  // The pointer is replaced only by a real knob, so a pass that returns none keeps the earlier
  // one.
  if (auto* knob = cn::customKnob<PinsStorageKnob>(f, "pins_storage")) m_knob = knob;
  if (!m_knob) return;
  // Running this on each pass costs little, because migrateTo() returns at once for a table
  // without rows.
  for (const std::string& warning : m_legacy.migrateTo(m_knob->pinsStorage()))
    CN_LOG_WARN << warning;
}

hx::detail::PinsStorage& PinsStorageKnobHolder::pinsStorage() {
  if (!m_knob) throw hx::BaseException("The pin storage knob has not been declared yet");
  return m_knob->pinsStorage();
}

// Const callers such as pinsCount() get this overload, and before the first pass they all share
// one static empty storage that nothing can modify.
const hx::detail::PinsStorage& PinsStorageKnobHolder::pinsStorage() const {
  static const hx::detail::PinsStorage empty;
  return m_knob ? m_knob->pinsStorage() : empty;
}

void PinsStorageKnobHolder::addHandler(int frame, const hx::Pin& pin) {
  pinsStorage().addPin(frame, pin);
}

void PinsStorageKnobHolder::moveHandler(int frame, std::size_t index, const glm::vec2& position) {
  pinsStorage().movePin(frame, index, position);
}

void PinsStorageKnobHolder::deleteHandler(int frame, std::size_t index) {
  pinsStorage().removePin(frame, index);
}

std::size_t PinsStorageKnobHolder::pinsCount(int frame) const {
  return pinsStorage().pinsCount(frame);
}

void PinsStorageKnobHolder::pinHandler(int frame, std::size_t index) {
  pinsStorage().pinEnable(frame, index, true);
}

void PinsStorageKnobHolder::unpinHandlers(int frame) {
  hx::detail::PinsStorage& storage = pinsStorage();
  for (std::size_t i = 0; i < storage.pinsCount(frame); ++i) storage.pinEnable(frame, i, false);
}

void PinsStorageKnobHolder::pinHandlers(int frame) {
  hx::detail::PinsStorage& storage = pinsStorage();
  for (std::size_t i = 0; i < storage.pinsCount(frame); ++i) storage.pinEnable(frame, i, true);
}

// Appends without clearing pins. Positions in the result are not storage indices: with pins 0 and
// 2 enabled and 1 disabled, the second entry appended is pin 2, so it must not be used as an index
// for moveHandler().
void PinsStorageKnobHolder::fillWithEnabledPointVectors(int frame, const ::sr::Projector&,
                                                        std::vector<hx::Pin>& pins) const {
  const hx::detail::PinsStorage& storage = pinsStorage();
  for (std::size_t i = 0; i < storage.pinsCount(frame); ++i) {
    const hx::Pin pin = storage.pin(frame, i);
    if (pin.enabled()) pins.push_back(pin);
  }
}

void PinsStorageKnobHolder::fillPointVectors(int frame, const ::sr::Projector&,
                                             std::vector<hx::Pin>& pins) const {
  const hx::detail::PinsStorage& storage = pinsStorage();
  for (std::size_t i = 0; i < storage.pinsCount(frame); ++i) pins.push_back(storage.pin(frame, i));
}

bool PinsStorageKnobHolder::allHandlersUnpinned(int) const { return false; }

void PinsStorageKnobHolder::springPinsBack(int) {}

void PinsStorageKnobHolder::fixate(int, const ::sr::Projector&) {}

// The edit methods above change the storage directly and record no undo entry, so a caller that
// wants one adds the knob here. Unlike them, this does nothing before the first pass instead of
// throwing.
void PinsStorageKnobHolder::addToUndo(cn::Undo& undo) {
  if (m_knob) undo.addKnob(*m_knob);
}

// Uses the non-const accessor, so it throws before the first pass even though there is nothing to
// remove.
void PinsStorageKnobHolder::clear() {
  hx::detail::PinsStorage& storage = pinsStorage();
  for (const int keyframe : storage.keyframes()) storage.removePins(keyframe);
}

void PinsStorageKnobHolder::clearAt(int frame) { pinsStorage().removePins(frame); }

}  // namespace mn::sr
