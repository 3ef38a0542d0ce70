#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "core/hx/pin.h"
#include "core/hx/text_archive.h"

namespace hx::detail {

// Pins per keyframe: for every keyframe number (ascending) the list of its
// pins in the order they were added. A pin is addressed by keyframe and by
// its position in that keyframe's list. A keyframe whose last pin was
// removed keeps an empty entry and still counts as a keyframe. A value type:
// copies are deep.
//
// The text form (serialize/deserialize) is stored in host scripts between
// braces: a text archive of class version 1 whose only member is the map
// (see core/hx/text_archive.h for the format).
//
// Accessors that take a keyframe and an index throw hx::BaseException when
// the keyframe has no entry or the index is not below its pin count.
class PinsStorage {
 public:
  PinsStorage() = default;

  std::size_t keyframesCount() const { return pins_.size(); }
  // All keyframes, ascending, empty entries included.
  std::vector<int> keyframes() const;
  // 0 when the keyframe has no entry.
  std::size_t pinsCount(int keyframe) const;
  Pin pin(int keyframe, std::size_t index) const;

  // Appends the pin to the keyframe's list, creating the entry when needed;
  // its index is the former pinsCount(keyframe).
  void addPin(int keyframe, const Pin& pin);
  // Enables the pin and sets its image position.
  void movePin(int keyframe, std::size_t index, const glm::vec2& imgPos);
  void pinEnable(int keyframe, std::size_t index, bool enabled);
  // Erases the pin; the pins behind it move down one index. The keyframe
  // entry stays, also when it becomes empty.
  void removePin(int keyframe, std::size_t index);
  // Removes the keyframe entry with all its pins, if there is one.
  void removePins(int keyframe);

  // The storage's text archive, ending with a newline.
  std::string serialize() const;
  // Loads a storage from its text archive and replaces this one with it.
  // Returns false, leaving this storage unchanged, for text that is not such
  // an archive, a class version other than 1, or text that ends or fails to
  // parse early. Text after a complete archive is ignored.
  bool deserialize(const std::string& text);
  // The same for a NUL-terminated text; false for a null pointer.
  bool deserialize(const char* text);

  friend bool operator==(const PinsStorage& a, const PinsStorage& b) { return a.pins_ == b.pins_; }
  friend bool operator!=(const PinsStorage& a, const PinsStorage& b) { return !(a == b); }

  // Archive hooks. Throw SerializationException for a class version other
  // than 1.
  void archiveSave(TextOArchive& ar, unsigned version) const;
  void archiveLoad(TextIArchive& ar, unsigned version);

 private:
  std::vector<Pin>& checkedPins(int keyframe, std::size_t index);
  const std::vector<Pin>& checkedPins(int keyframe, std::size_t index) const;

  std::map<int, std::vector<Pin>> pins_;
};

template <>
struct ClassVersion<PinsStorage> : std::integral_constant<unsigned, 1> {};

}  // namespace hx::detail
