/*
 * Edits, queries and archives pins held in two mirrored structures: the frame map inside each pin,
 * and a map from keyframe to the indices of the pins with an entry there. An edit that adds an
 * entry also lists the pin's index under that frame, so the two must change together. Position
 * queries use the stored entry and otherwise call the projection passed in. Loading and fixating
 * work on a separate object and swap it in only on success.
 */
#include "core/hx/animated_pins_storage.h"

#include <cmath>
#include <sstream>
#include <utility>

#include "core/hx/exceptions.h"

namespace hx::detail {
namespace {

// Must agree with ClassVersion<AnimatedPinsStorage> in the header, because saving checks the
// version as well as loading.
constexpr unsigned kStorageVersion = 1;

}  // namespace

// ------------------------------------------------------------ FrameData

void AnimatedPinsStorage::AnimatedPin::FrameData::archiveSave(TextOArchive& ar,
                                                              unsigned /*version*/) const {
  ar << imgPos_ << enabled_;
}

void AnimatedPinsStorage::AnimatedPin::FrameData::archiveLoad(TextIArchive& ar,
                                                              unsigned version) {
  ar >> imgPos_ >> enabled_;
  // An absent position passes. The members are already overwritten when this throws, so the object
  // being loaded has to be discarded, as deserialize does.
  if (imgPos_ && (!std::isfinite(imgPos_->x) || !std::isfinite(imgPos_->y)))
    throw SerializationException(static_cast<int>(version), "pin image position is not finite");
}

// ------------------------------------------------------------ AnimatedPin

bool AnimatedPinsStorage::AnimatedPin::enabledAt(int frame) const {
  const auto found = frames_.find(frame);
  return found == frames_.end() || found->second.enabled();
}

void AnimatedPinsStorage::AnimatedPin::archiveSave(TextOArchive& ar, unsigned /*version*/) const {
  // archiveLoad reads the fields in this same order for every version but 0.
  ar << surfacePoint_ << frames_;
}

void AnimatedPinsStorage::AnimatedPin::archiveLoad(TextIArchive& ar, unsigned version) {
  ar >> surfacePoint_;
  // No finiteness check is needed in this branch, since each entry's FrameData::archiveLoad makes
  // its own.
  if (version != 0) {
    ar >> frames_;
    return;
  }
  // The early form: positions per frame and one flag for all of them.
  std::map<int, glm::vec2> positions;
  bool enabled = true;
  ar >> positions >> enabled;
  for (const auto& entry : positions)
    if (!std::isfinite(entry.second.x) || !std::isfinite(entry.second.y))
      throw SerializationException(static_cast<int>(version), "pin image position is not finite");
  // Spreads the single flag over all entries: positions at frames 5 and 9 with the flag false
  // become two disabled entries.
  frames_.clear();
  for (const auto& [frame, pos] : positions) {
    FrameData data;
    data.setImgPos(pos);
    data.setEnabled(enabled);
    frames_.emplace(frame, data);
  }
}

// ------------------------------------------------------------ storage

std::vector<int> AnimatedPinsStorage::keyframes() const {
  std::vector<int> result;
  result.reserve(keyframes_.size());
  for (const auto& entry : keyframes_) result.push_back(entry.first);
  return result;
}

const AnimatedPinsStorage::AnimatedPin& AnimatedPinsStorage::checkedPin(std::size_t index) const {
  // An index equal to the pin count is refused too, so an empty storage refuses every index.
  if (index >= pins_.size())
    throw BaseException("animated pins storage: pin index " + std::to_string(index) +
                        " is out of range (" + std::to_string(pins_.size()) + " pins)");
  return pins_[index];
}

AnimatedPinsStorage::AnimatedPin& AnimatedPinsStorage::checkedPin(std::size_t index) {
  // as_const selects the const overload, without which this would call itself. Casting const away
  // is legal because this object is not const here.
  return const_cast<AnimatedPin&>(std::as_const(*this).checkedPin(index));
}

void AnimatedPinsStorage::addPin(int frame, const Pin& pin) {
  AnimatedPin added(pin.surfacePoint());
  AnimatedPin::FrameData data;
  data.setImgPos(pin.imgPos());
  data.setEnabled(pin.enabled());
  added.frames().emplace(frame, data);
  pins_.push_back(std::move(added));
  // Relies on the pin having been appended already: the third pin makes the size 3 and is listed
  // as index 2.
  keyframes_[frame].insert(pins_.size() - 1);
}

void AnimatedPinsStorage::addPinNoKeyframes(const SurfacePoint& point) {
  pins_.emplace_back(point);
}

void AnimatedPinsStorage::movePin(int frame, std::size_t index, const glm::vec2& imgPos) {
  // The index is checked before either map is touched, so a bad one leaves no stray keyframe.
  checkedPin(index).frames()[frame].setImgPos(imgPos);
  keyframes_[frame].insert(index);
}

void AnimatedPinsStorage::pinEnable(int frame, std::size_t index, bool enabled) {
  // The frame becomes a keyframe even when the flag already had this value.
  checkedPin(index).frames()[frame].setEnabled(enabled);
  keyframes_[frame].insert(index);
}

// Works on every state, also one that breaks the invariant: the index is
// taken out of every keyframe, not only those where the pin has entries.
void AnimatedPinsStorage::removePin(std::size_t index) {
  // Called only for its exception; erasing at an index out of range would be undefined behaviour.
  checkedPin(index);
  std::map<int, std::set<std::size_t>> renumbered;
  // Removing pin 1 from keyframes 10 {0, 1, 2} and 20 {1} leaves 10 {0, 1} and drops 20.
  for (const auto& [frame, indices] : keyframes_) {
    std::set<std::size_t> kept;
    for (const std::size_t i : indices) {
      // Renumbering keeps the ascending order, so the end is the right insertion hint for each
      // index.
      if (i < index)
        kept.insert(kept.end(), i);
      else if (i > index)
        kept.insert(kept.end(), i - 1);
    }
    if (!kept.empty()) renumbered.emplace_hint(renumbered.end(), frame, std::move(kept));
  }
  pins_.erase(pins_.begin() + static_cast<std::ptrdiff_t>(index));
  keyframes_ = std::move(renumbered);
}

void AnimatedPinsStorage::removePins() {
  pins_.clear();
  keyframes_.clear();
}

void AnimatedPinsStorage::springPinsBack(int frame) {
  for (AnimatedPin& pin : pins_) {
    // Uses find rather than operator[], which would add entries that no keyframe lists.
    const auto found = pin.frames().find(frame);
    if (found != pin.frames().end()) found->second.setImgPos(std::nullopt);
  }
}

void AnimatedPinsStorage::fixate(int frame, const Projection& projection) {
  if (pins_.empty()) return;
  // Without a projection, every pin must already have a position at this frame; one that lacks it
  // is found here, before the copy is made.
  if (!projection) {
    for (const AnimatedPin& pin : pins_) {
      const auto found = pin.frames().find(frame);
      if (found == pin.frames().end() || !found->second.imgPos())
        throw BaseException("animated pins storage: fixate at frame " + std::to_string(frame) +
                            " needs a projection and got none");
    }
  }
  // Built on a copy so that a projection that throws part-way leaves this
  // storage as it was.
  AnimatedPinsStorage fixated(*this);
  for (std::size_t i = 0; i < fixated.pins_.size(); ++i) {
    AnimatedPin& pin = fixated.pins_[i];
    AnimatedPin::FrameData& data = pin.frames()[frame];
    // A pin with a stored position is already listed under this frame by the invariant, so it
    // needs no new listing.
    if (data.imgPos()) continue;
    data.setImgPos(projection(pin.surfacePoint()));
    fixated.keyframes_[frame].insert(i);
  }
  std::swap(pins_, fixated.pins_);
  std::swap(keyframes_, fixated.keyframes_);
}

glm::vec2 AnimatedPinsStorage::getImgPoint(std::size_t index, int frame,
                                           const Projection& projection) const {
  const AnimatedPin& pin = checkedPin(index);
  const auto found = pin.frames().find(frame);
  if (found != pin.frames().end() && found->second.imgPos()) return *found->second.imgPos();
  return projection(pin.surfacePoint());
}

Pin AnimatedPinsStorage::pin(int frame, std::size_t index, const Projection& projection) const {
  const glm::vec2 imgPos = getImgPoint(index, frame, projection);
  // Unchecked access is fine here only because getImgPoint has already checked the index.
  const AnimatedPin& pin = pins_[index];
  return Pin(imgPos, pin.surfacePoint(), pin.enabledAt(frame));
}

bool AnimatedPinsStorage::allPinsDisabled(int frame) const {
  for (const AnimatedPin& pin : pins_)
    if (pin.enabledAt(frame)) return false;
  return true;
}

// Checks each direction in its own pass: entries against keyframes, then keyframes against
// entries. The range test comes first in the second pass because loaded indices can be of any
// size.
bool AnimatedPinsStorage::isValidState() const {
  for (std::size_t i = 0; i < pins_.size(); ++i) {
    for (const auto& entry : pins_[i].frames()) {
      const auto keyframe = keyframes_.find(entry.first);
      if (keyframe == keyframes_.end() || keyframe->second.count(i) == 0) return false;
    }
  }
  for (const auto& [frame, indices] : keyframes_) {
    if (indices.empty()) return false;
    for (const std::size_t i : indices)
      if (i >= pins_.size() || pins_[i].frames().count(frame) == 0) return false;
  }
  return true;
}

std::string AnimatedPinsStorage::serialize() const {
  std::stringstream stream;
  // The qualification is needed, as the member of the same name hides the free function.
  hx::detail::serialize(stream, *this);
  return stream.str();
}

bool AnimatedPinsStorage::deserialize(const std::string& text) {
  std::stringstream stream(text);
  AnimatedPinsStorage loaded;
  // The invariant is checked only after a complete load, and before the swap.
  if (!hx::detail::deserialize(stream, loaded) || !loaded.isValidState()) return false;
  std::swap(pins_, loaded.pins_);
  std::swap(keyframes_, loaded.keyframes_);
  return true;
}

bool AnimatedPinsStorage::deserialize(const char* text) {
  // The explicit std::string selects the other overload; passing the pointer on would recurse.
  return text != nullptr && deserialize(std::string(text));
}

void AnimatedPinsStorage::archiveSave(TextOArchive& ar, unsigned version) const {
  checkStorageVersion(version, kStorageVersion);
  ar << pins_ << keyframes_;
}

void AnimatedPinsStorage::archiveLoad(TextIArchive& ar, unsigned version) {
  checkStorageVersion(version, kStorageVersion);
  // Does not check the invariant; deserialize does so afterwards.
  ar >> pins_ >> keyframes_;
}

}  // namespace hx::detail
