#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "core/hx/pin.h"
#include "core/hx/surface_point.h"
#include "core/hx/text_archive.h"

namespace hx::detail {

// Pins that live for the whole clip. Each pin has one fixed surface point
// and, per frame, an optional image position and an enabled flag. Where a
// frame stores no position the pin's image end is the projection of its
// surface point at that frame, so the pin follows the posed geometry until it
// is dragged; there is no interpolation between frames. Dragging, enabling,
// disabling or fixating pins at a frame makes the frame a keyframe.
//
// Invariant (isValidState): every frame entry of pin i has a keyframe that
// lists i; every keyframe lists at least one pin, and every pin it lists
// exists and has an entry there. Every editing operation keeps it.
//
// Operations that take a pin index throw hx::BaseException when the index is
// not below pinsCount(). A value type: copies are deep.
class AnimatedPinsStorage {
 public:
  // Image position of a surface point at the frame the caller has bound
  // (posed geometry and camera of that frame), in image pixels.
  using Projection = std::function<glm::vec2(const SurfacePoint&)>;

  class AnimatedPin {
   public:
    class FrameData {
     public:
      // Absent: the pin follows the geometry at this frame.
      const std::optional<glm::vec2>& imgPos() const { return imgPos_; }
      void setImgPos(const std::optional<glm::vec2>& imgPos) { imgPos_ = imgPos; }
      bool enabled() const { return enabled_; }
      void setEnabled(bool enabled) { enabled_ = enabled; }

      friend bool operator==(const FrameData& a, const FrameData& b) {
        return a.imgPos_ == b.imgPos_ && a.enabled_ == b.enabled_;
      }
      friend bool operator!=(const FrameData& a, const FrameData& b) { return !(a == b); }

      void archiveSave(TextOArchive& ar, unsigned version) const;
      void archiveLoad(TextIArchive& ar, unsigned version);

     private:
      std::optional<glm::vec2> imgPos_;
      bool enabled_ = true;
    };

    AnimatedPin() = default;
    explicit AnimatedPin(const SurfacePoint& surfacePoint) : surfacePoint_(surfacePoint) {}

    const SurfacePoint& surfacePoint() const { return surfacePoint_; }
    const std::map<int, FrameData>& frames() const { return frames_; }
    std::map<int, FrameData>& frames() { return frames_; }
    // The entry's flag at the frame; true when the pin has no entry there.
    bool enabledAt(int frame) const;

    friend bool operator==(const AnimatedPin& a, const AnimatedPin& b) {
      return a.surfacePoint_ == b.surfacePoint_ && a.frames_ == b.frames_;
    }
    friend bool operator!=(const AnimatedPin& a, const AnimatedPin& b) { return !(a == b); }

    // Version 1: surfacePoint, frames. Version 0 (read only): surfacePoint,
    // a map from frame to image position, and one enabled flag for all
    // frames. Later versions are read as version 1.
    void archiveSave(TextOArchive& ar, unsigned version) const;
    void archiveLoad(TextIArchive& ar, unsigned version);

   private:
    SurfacePoint surfacePoint_;
    std::map<int, FrameData> frames_;
  };

  AnimatedPinsStorage() = default;

  std::size_t pinsCount() const { return pins_.size(); }
  std::size_t keyframesCount() const { return keyframes_.size(); }
  // The keyframes, ascending.
  std::vector<int> keyframes() const;

  // Appends a pin with the pin's surface point and one entry at the frame
  // holding its image position and enabled flag; keys the frame.
  void addPin(int frame, const Pin& pin);
  // Appends a pin without entries; keyframes unchanged.
  void addPinNoKeyframes(const SurfacePoint& point);
  // Stores the position in the pin's entry at the frame (a new entry is
  // enabled; an existing one keeps its flag) and keys the frame.
  void movePin(int frame, std::size_t index, const glm::vec2& imgPos);
  // Sets the flag in the pin's entry at the frame (a new entry has no
  // position, so the pin keeps following the geometry there) and keys the
  // frame.
  void pinEnable(int frame, std::size_t index, bool enabled);
  // Removes the pin with its entries; keyframes left without pins go, and
  // the pins behind it move down one index (keyframe lists renumbered).
  void removePin(std::size_t index);
  void removePins();
  // Every entry at the frame loses its stored position; entries, flags and
  // keyframes stay.
  void springPinsBack(int frame);
  // Stores the projection of its surface point at the frame for every pin
  // that has no stored position there and keys the frame for all pins; pins
  // with a position keep it. Nothing happens when there are no pins. The
  // projection is called only for pins that need it, in index order; when
  // it throws, the storage is left as it was. Throws hx::BaseException,
  // before any change, when a projection is needed and `projection` is
  // empty.
  void fixate(int frame, const Projection& projection);

  // The position stored at the frame, else the projection of the pin's
  // surface point (std::bad_function_call when that is needed and
  // `projection` is empty).
  glm::vec2 getImgPoint(std::size_t index, int frame, const Projection& projection) const;
  // The pin as seen at the frame: getImgPoint, the surface point and
  // enabledAt(frame).
  Pin pin(int frame, std::size_t index, const Projection& projection) const;
  // True when every pin has an entry at the frame and it is disabled (so
  // also when there are no pins).
  bool allPinsDisabled(int frame) const;
  bool isValidState() const;

  const std::vector<AnimatedPin>& pins() const { return pins_; }
  const std::map<int, std::set<std::size_t>>& keyframePins() const { return keyframes_; }

  // The storage's text archive, ending with a newline.
  std::string serialize() const;
  // Loads a storage from its text archive and replaces this one with it.
  // Returns false, leaving this storage unchanged, for text that is not such
  // an archive, a storage class version other than 1, text that ends or
  // fails to parse early, and a loaded state that breaks the invariant.
  // Text after a complete archive is ignored.
  bool deserialize(const std::string& text);
  // The same for a NUL-terminated text; false for a null pointer.
  bool deserialize(const char* text);

  friend bool operator==(const AnimatedPinsStorage& a, const AnimatedPinsStorage& b) {
    return a.pins_ == b.pins_ && a.keyframes_ == b.keyframes_;
  }
  friend bool operator!=(const AnimatedPinsStorage& a, const AnimatedPinsStorage& b) {
    return !(a == b);
  }

  // Archive hooks: pins, then keyframes. Throw SerializationException for a
  // class version other than 1.
  void archiveSave(TextOArchive& ar, unsigned version) const;
  void archiveLoad(TextIArchive& ar, unsigned version);

 private:
  AnimatedPin& checkedPin(std::size_t index);
  const AnimatedPin& checkedPin(std::size_t index) const;

  std::vector<AnimatedPin> pins_;
  std::map<int, std::set<std::size_t>> keyframes_;
};

template <>
struct ClassVersion<AnimatedPinsStorage> : std::integral_constant<unsigned, 1> {};
template <>
struct ClassVersion<AnimatedPinsStorage::AnimatedPin> : std::integral_constant<unsigned, 1> {};

}  // namespace hx::detail
