#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include <glm/vec2.hpp>

#include "core/hx/animated_pins_storage.h"
#include "ndk/Knob.h"
#include "pins/legacy_point_table.h"

namespace cn {
class Undo;
}  // namespace cn

namespace hx {
class Pin;
}  // namespace hx

namespace sr {

class Projector;

// The pin storage a pin knob edits and reads back. Frames are integers; a
// pin is addressed by its index in the storage. The slot order is frozen:
// other storages (per-keyframe pins) implement the same interface.
class GeneralPinsStorageI {
 public:
  virtual ~GeneralPinsStorageI() = default;

  // 1. Declares the storage's knobs.
  virtual void processKnobs(DD::Image::Knob_Closure& f) = 0;
  // 2. Appends a pin with its position and flag at the frame.
  virtual void addHandler(int frame, const hx::Pin& pin) = 0;
  // 3. Stores a pin's image position at the frame.
  virtual void moveHandler(int frame, std::size_t index, const glm::vec2& position) = 0;
  // 4. Removes a pin.
  virtual void deleteHandler(int frame, std::size_t index) = 0;
  // 5. Number of pins at the frame.
  virtual std::size_t pinsCount(int frame) const = 0;
  // 6-8. Enables one pin, disables all, enables all, at the frame.
  virtual void pinHandler(int frame, std::size_t index) = 0;
  virtual void unpinHandlers(int frame) = 0;
  virtual void pinHandlers(int frame) = 0;
  // 9, 10. Appends the pins as seen at the frame (9: only the enabled ones).
  // A pin without a stored position there takes the projection of its
  // surface point; a pin that can't be projected is left out.
  virtual void fillWithEnabledPointVectors(int frame, const Projector& projector,
                                           std::vector<hx::Pin>& pins) const = 0;
  virtual void fillPointVectors(int frame, const Projector& projector,
                                std::vector<hx::Pin>& pins) const = 0;
  // 11. True when no pin is enabled at the frame.
  virtual bool allHandlersUnpinned(int frame) const = 0;
  // 12. Drops every stored position at the frame.
  virtual void springPinsBack(int frame) = 0;
  // 13. Freezes the current projections of pins without a stored position
  // at the frame and keys the frame.
  virtual void fixate(int frame, const Projector& projector) = 0;
  // 14. The storage joins the undo step (before an edit).
  virtual void addToUndo(cn::Undo& undo) = 0;
  // 15. Removes every pin.
  virtual void clear() = 0;
  // 16. Removes the pins' data at the frame.
  virtual void clearAt(int frame) = 0;
};

// "animated_pins_storage": a knob without a panel widget holding the node's
// animated pins, written into the script as the storage's text archive.
class AnimatedPinsStorageKnob : public DD::Image::Knob {
 public:
  AnimatedPinsStorageKnob(DD::Image::Knob_Closure* f, const char* name);

  const char* Class() const override { return "AnimatedPinsStorage"; }
  // Always written to the script.
  bool not_default() const override { return true; }
  // The archive, in one pair of braces when quoted.
  void to_script(std::ostream& os, const DD::Image::OutputContext* context, bool quote) const override;
  // Loads the archive; on failure reports a knob error and keeps the pins.
  bool from_script(const char* text) override;

  hx::detail::AnimatedPinsStorage& animatedPinsStorage() { return storage_; }
  const hx::detail::AnimatedPinsStorage& animatedPinsStorage() const { return storage_; }

 private:
  hx::detail::AnimatedPinsStorage storage_;
};

// The pin storage of a pin knob over "animated_pins_storage". Each knob pass
// also declares the legacy "handlers" table of older scripts and moves its
// rows into the storage. Edits before processKnobs made the knob throw
// hx::BaseException; reads answer as for an empty storage.
class AnimatedPinsStorageKnobHolder : public GeneralPinsStorageI {
 public:
  AnimatedPinsStorageKnobHolder() = default;

  void processKnobs(DD::Image::Knob_Closure& f) override;
  void addHandler(int frame, const hx::Pin& pin) override;
  void moveHandler(int frame, std::size_t index, const glm::vec2& position) override;
  // Removes the pin from every frame; later pins move down one index.
  void deleteHandler(int frame, std::size_t index) override;
  std::size_t pinsCount(int frame) const override;
  void pinHandler(int frame, std::size_t index) override;
  void unpinHandlers(int frame) override;
  void pinHandlers(int frame) override;
  void fillWithEnabledPointVectors(int frame, const Projector& projector,
                                   std::vector<hx::Pin>& pins) const override;
  void fillPointVectors(int frame, const Projector& projector, std::vector<hx::Pin>& pins) const override;
  bool allHandlersUnpinned(int frame) const override;
  void springPinsBack(int frame) override;
  // Pins whose surface point can't be projected get an entry without a
  // position (they keep following the geometry), never a made-up one.
  void fixate(int frame, const Projector& projector) override;
  void addToUndo(cn::Undo& undo) override;
  void clear() override;
  // Removes every pin's data at the frame, then the pins left without data
  // at any frame; the other frames keep theirs.
  void clearAt(int frame) override;

  hx::detail::AnimatedPinsStorage& pinsStorage();
  const hx::detail::AnimatedPinsStorage& pinsStorage() const;
  AnimatedPinsStorageKnob* knob() const { return knob_; }
  outdated::PointTable& legacyTable() { return legacy_; }

 private:
  AnimatedPinsStorageKnob* knob_ = nullptr;
  outdated::PointTable legacy_;
};

namespace detail {

// Appends the pins of the storage as seen at the frame (only the enabled
// ones when onlyEnabled): the stored position, else the projection of the
// surface point; a pin that needs a projection and can't be projected is
// left out. `indices`, when given, receives each appended pin's storage
// index.
void fillPointVectors(const hx::detail::AnimatedPinsStorage& storage, int frame,
                      const Projector& projector, std::vector<hx::Pin>& pins, bool onlyEnabled,
                      std::vector<std::size_t>* indices = nullptr);

// The image position of a surface point at a bound frame, for the storage's
// projection function; (0, 0) when the point can't be projected (callers
// that store positions check projectability first).
struct ProjectorFunctor {
  double frame;
  const Projector* projector;
  glm::vec2 operator()(const hx::SurfacePoint& sp) const;
};

}  // namespace detail

}  // namespace sr
