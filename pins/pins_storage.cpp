/*
 * Keeps the animated pins inside a knob, so that they are saved with the script and take part in
 * undo, and offers per-frame editing and reading on top of it. The holder declares the old table
 * knob and the storage knob, then moves any old rows across. A pin's position at a frame is its
 * stored one if there is one, otherwise the projection of its surface point. Edits that rebuild
 * many pins work on a separate storage and swap it in at the end.
 */
#include "pins/pins_storage.h"

#include <ostream>
#include <string>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"
#include "core/hx/pin.h"
#include "core/utils/logging.h"
#include "host/framework/custom_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knobs.h"
#include "pins/projector.h"

namespace sr {

namespace {

// Stands in for the knob's storage when the const accessor is called before the knob is declared;
// it is shared and never modified.
const hx::detail::AnimatedPinsStorage& emptyStorage() {
  static const hx::detail::AnimatedPinsStorage empty;
  return empty;
}

// The stored position of pin i at the frame, if any.
const std::optional<glm::vec2>* storedPosition(const hx::detail::AnimatedPinsStorage& s, std::size_t i,
                                               int frame) {
  const auto& frames = s.pins()[i].frames();
  const auto it = frames.find(frame);
  // A frame can be keyed without a position, when only the enabled state was recorded; that also
  // counts as nothing stored. The pointer returned below refers into the storage, so it must not
  // be kept across a change to the pins.
  if (it == frames.end() || !it->second.imgPos()) return nullptr;
  return &it->second.imgPos();
}

}  // namespace

AnimatedPinsStorageKnob::AnimatedPinsStorageKnob(DD::Image::Knob_Closure* f, const char* name)
    : DD::Image::Knob(f, name) {}

void AnimatedPinsStorageKnob::to_script(std::ostream& os, const DD::Image::OutputContext*, bool quote) const {
  const std::string text = storage_.serialize();
  if (quote)
    os << '{' << text << '}';
  else
    os << text;
}

bool AnimatedPinsStorageKnob::from_script(const char* text) {
  if (storage_.deserialize(text)) return true;
  error("Couldn't load the pins: the stored pin data is damaged or of an unknown version");
  return false;
}

void AnimatedPinsStorageKnobHolder::processKnobs(DD::Image::Knob_Closure& f) {
  legacy_.processKnobs(f);
  // The pointer is replaced only by a non-null result, so a pass that yields no knob keeps the one
  // from an earlier pass.
  if (auto* k = cn::customKnob<AnimatedPinsStorageKnob>(f, "animated_pins_storage")) knob_ = k;
  if (knob_) {
    // Runs on every call with a known knob, but once the old table has been emptied it finds no
    // rows and leaves the storage alone.
    for (const std::string& w : legacy_.migrateTo(knob_->animatedPinsStorage())) CN_LOG_WARN << w;
  }
}

// Editing before the knob exists throws, because there is nowhere to keep the change. The const
// overload answers with an empty storage instead, so queries such as pinsCount then give 0.
hx::detail::AnimatedPinsStorage& AnimatedPinsStorageKnobHolder::pinsStorage() {
  if (!knob_) throw hx::BaseException("The pin storage knob has not been declared yet");
  return knob_->animatedPinsStorage();
}

const hx::detail::AnimatedPinsStorage& AnimatedPinsStorageKnobHolder::pinsStorage() const {
  return knob_ ? knob_->animatedPinsStorage() : emptyStorage();
}

void AnimatedPinsStorageKnobHolder::addHandler(int frame, const hx::Pin& pin) {
  pinsStorage().addPin(frame, pin);
}

void AnimatedPinsStorageKnobHolder::moveHandler(int frame, std::size_t index, const glm::vec2& position) {
  pinsStorage().movePin(frame, index, position);
}

void AnimatedPinsStorageKnobHolder::deleteHandler(int, std::size_t index) { pinsStorage().removePin(index); }

std::size_t AnimatedPinsStorageKnobHolder::pinsCount(int) const { return pinsStorage().pinsCount(); }

void AnimatedPinsStorageKnobHolder::pinHandler(int frame, std::size_t index) {
  pinsStorage().pinEnable(frame, index, true);
}

// Applies to every pin, including those that have no key at this frame yet.
void AnimatedPinsStorageKnobHolder::unpinHandlers(int frame) {
  auto& s = pinsStorage();
  for (std::size_t i = 0; i < s.pinsCount(); ++i) s.pinEnable(frame, i, false);
}

void AnimatedPinsStorageKnobHolder::pinHandlers(int frame) {
  auto& s = pinsStorage();
  for (std::size_t i = 0; i < s.pinsCount(); ++i) s.pinEnable(frame, i, true);
}

void AnimatedPinsStorageKnobHolder::fillWithEnabledPointVectors(int frame, const Projector& projector,
                                                                std::vector<hx::Pin>& pins) const {
  detail::fillPointVectors(pinsStorage(), frame, projector, pins, true);
}

void AnimatedPinsStorageKnobHolder::fillPointVectors(int frame, const Projector& projector,
                                                     std::vector<hx::Pin>& pins) const {
  detail::fillPointVectors(pinsStorage(), frame, projector, pins, false);
}

bool AnimatedPinsStorageKnobHolder::allHandlersUnpinned(int frame) const {
  return pinsStorage().allPinsDisabled(frame);
}

void AnimatedPinsStorageKnobHolder::springPinsBack(int frame) { pinsStorage().springPinsBack(frame); }

// Gives every pin a key at the frame. Pins with a stored position are left untouched, the others
// are fixed where they currently project. A pin that can't be projected gets a key with its
// present enabled state but no position.
void AnimatedPinsStorageKnobHolder::fixate(int frame, const Projector& projector) {
  auto& s = pinsStorage();
  if (s.pinsCount() == 0) return;
  // Work on a copy: a throwing projector leaves the pins as they were.
  hx::detail::AnimatedPinsStorage next = s;
  for (std::size_t i = 0; i < next.pinsCount(); ++i) {
    if (storedPosition(next, i, frame)) continue;
    glm::vec2 pos(0.0f);
    if (projector.project(frame, hx::detail::convert(next.pins()[i].surfacePoint()), pos))
      next.movePin(frame, i, pos);
    else
      next.pinEnable(frame, i, next.pins()[i].enabledAt(frame));  // keyed, still following
  }
  s = std::move(next);
}

// Does nothing before the knob is declared, unlike the editing methods, which throw.
void AnimatedPinsStorageKnobHolder::addToUndo(cn::Undo& undo) {
  if (knob_) undo.addKnob(*knob_);
}

void AnimatedPinsStorageKnobHolder::clear() { pinsStorage().removePins(); }

// Removes one frame's keys by rebuilding the storage from all the others. A pin with no key at
// another frame is dropped entirely, which includes a pin with no keys at all. Later pins then
// move down: if pin 1 of 0, 1, 2 is dropped, pin 2 becomes pin 1, so indices held by callers are
// stale afterwards.
void AnimatedPinsStorageKnobHolder::clearAt(int frame) {
  auto& s = pinsStorage();
  hx::detail::AnimatedPinsStorage next;
  for (const auto& pin : s.pins()) {
    bool any = false;
    for (const auto& [f, data] : pin.frames()) any = any || f != frame;
    if (!any) continue;
    next.addPinNoKeyframes(pin.surfacePoint());
    // The index in the new storage, which falls behind the source index once a pin has been
    // dropped.
    const std::size_t i = next.pinsCount() - 1;
    for (const auto& [f, data] : pin.frames()) {
      if (f == frame) continue;
      if (data.imgPos()) next.movePin(f, i, *data.imgPos());
      // Written after the position so that the recorded enabled state has the last word for this
      // key.
      next.pinEnable(f, i, data.enabled());
    }
  }
  s = std::move(next);
}

namespace detail {

// Appends to `pins` and `indices` without clearing them. Pins that are filtered out or don't
// project are skipped, so the result's positions don't match storage indices; `indices` records
// the storage index of each appended pin, in step with it.
void fillPointVectors(const hx::detail::AnimatedPinsStorage& storage, int frame, const Projector& projector,
                      std::vector<hx::Pin>& pins, bool onlyEnabled, std::vector<std::size_t>* indices) {
  for (std::size_t i = 0; i < storage.pinsCount(); ++i) {
    const auto& ap = storage.pins()[i];
    const bool enabled = ap.enabledAt(frame);
    if (onlyEnabled && !enabled) continue;
    glm::vec2 pos(0.0f);
    // A stored position wins and needs no projection, so such a pin is returned even when its
    // surface point does not project.
    if (const auto* stored = storedPosition(storage, i, frame)) {
      pos = **stored;
    } else if (!projector.project(frame, hx::detail::convert(ap.surfacePoint()), pos)) {
      continue;
    }
    pins.emplace_back(pos, ap.surfacePoint(), enabled);
    if (indices) indices->push_back(i);
  }
}

glm::vec2 ProjectorFunctor::operator()(const hx::SurfacePoint& sp) const {
  glm::vec2 result(0.0f);
  projector->project(frame, hx::detail::convert(sp), result);
  return result;
}

}  // namespace detail

}  // namespace sr
