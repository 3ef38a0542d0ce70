/*
 * Keeps the pins in a map from keyframe to list and converts the whole map to and from a text
 * archive. Access by index goes through checkedPins, while addPin creates a missing entry instead
 * of throwing.
 */
#include "core/hx/pins_storage.h"

#include <sstream>
#include <utility>

#include "core/hx/exceptions.h"

namespace hx::detail {
namespace {

// Must stay equal to the ClassVersion<PinsStorage> value in the header: both hooks below compare
// the version they are given with this one.
constexpr unsigned kStorageVersion = 1;

}  // namespace

std::vector<int> PinsStorage::keyframes() const {
  std::vector<int> result;
  result.reserve(pins_.size());
  for (const auto& entry : pins_) result.push_back(entry.first);
  return result;
}

std::size_t PinsStorage::pinsCount(int keyframe) const {
  const auto found = pins_.find(keyframe);
  return found == pins_.end() ? 0 : found->second.size();
}

// Returns the whole list, not the pin, so that removePin can erase from it; the index is only
// checked here.
const std::vector<Pin>& PinsStorage::checkedPins(int keyframe, std::size_t index) const {
  const auto found = pins_.find(keyframe);
  if (found == pins_.end())
    throw BaseException("pins storage: keyframe " + std::to_string(keyframe) + " has no pins");
  if (index >= found->second.size())
    throw BaseException("pins storage: pin index " + std::to_string(index) +
                        " is out of range at keyframe " + std::to_string(keyframe) + " (" +
                        std::to_string(found->second.size()) + " pins)");
  return found->second;
}

std::vector<Pin>& PinsStorage::checkedPins(int keyframe, std::size_t index) {
  // as_const selects the const overload; without it this function would call itself. Casting the
  // const away is allowed because this object isn't const here.
  return const_cast<std::vector<Pin>&>(std::as_const(*this).checkedPins(keyframe, index));
}

Pin PinsStorage::pin(int keyframe, std::size_t index) const {
  return checkedPins(keyframe, index)[index];
}

void PinsStorage::addPin(int keyframe, const Pin& pin) { pins_[keyframe].push_back(pin); }

void PinsStorage::movePin(int keyframe, std::size_t index, const glm::vec2& imgPos) {
  Pin& pin = checkedPins(keyframe, index)[index];
  pin.setEnabled(true);
  pin.setImgPos(imgPos);
}

void PinsStorage::pinEnable(int keyframe, std::size_t index, bool enabled) {
  checkedPins(keyframe, index)[index].setEnabled(enabled);
}

void PinsStorage::removePin(int keyframe, std::size_t index) {
  std::vector<Pin>& list = checkedPins(keyframe, index);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

void PinsStorage::removePins(int keyframe) { pins_.erase(keyframe); }

std::string PinsStorage::serialize() const {
  std::stringstream stream;
  // The qualified name is needed: inside the class, a plain serialize would find this member,
  // which takes no arguments.
  hx::detail::serialize(stream, *this);
  return stream.str();
}

bool PinsStorage::deserialize(const std::string& text) {
  std::stringstream stream(text);
  PinsStorage loaded;
  if (!hx::detail::deserialize(stream, loaded)) return false;
  // Reached only after a complete load into the temporary, so a failed one leaves pins_ untouched.
  std::swap(pins_, loaded.pins_);
  return true;
}

bool PinsStorage::deserialize(const char* text) {
  // The null test must come first, since a std::string can't be built from a null pointer. The
  // explicit conversion selects the other overload; passing text itself would recurse.
  return text != nullptr && deserialize(std::string(text));
}

void PinsStorage::archiveSave(TextOArchive& ar, unsigned version) const {
  checkStorageVersion(version, kStorageVersion);
  ar << pins_;
}

void PinsStorage::archiveLoad(TextIArchive& ar, unsigned version) {
  checkStorageVersion(version, kStorageVersion);
  ar >> pins_;
}

}  // namespace hx::detail
