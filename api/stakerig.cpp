/*
 * Forwards pin, pose and solve calls to a StakerigImpl that this object alone owns, converting
 * geometry between the public Geo and the internal type on the way in and out. A geometry must be
 * set before pins can be placed or a keyframe solved.
 */
#include "api/stakerig.h"

#include "api/detail/stakerig_impl.h"
#include "core/hx/conversions.h"

namespace hx {

Stakerig::Stakerig() : impl_(new detail::StakerigImpl()) {}
// The header only forward-declares StakerigImpl; here the class is complete when impl_ destroys
// it.
Stakerig::~Stakerig() = default;

// The conversion finishes before the implementation is called, so if it throws, the previous
// geometry stays.
void Stakerig::setGeo(const Geo& geo) { impl_->setGeo(detail::convert(geo)); }

Geo Stakerig::geo() const { return detail::convert(impl_->geo()); }

void Stakerig::setProjectionMat(const glm::mat4& m) { impl_->setProjectionMat(m); }

glm::mat4 Stakerig::projectionMat() const { return impl_->projectionMat(); }

void Stakerig::setModelMat(int keyframe, const glm::mat4& m) { impl_->setModelMat(keyframe, m); }

glm::mat4 Stakerig::modelMat(int keyframe) const { return impl_->modelMat(keyframe); }

void Stakerig::centerModelMat(int keyframe) { impl_->centerModelMat(keyframe); }

void Stakerig::setKeyframe(int keyframe) { impl_->setKeyframe(keyframe); }

void Stakerig::removeKeyframe(int keyframe) { impl_->removeKeyframe(keyframe); }

std::vector<int> Stakerig::keyframes() const { return impl_->keyframes(); }

std::uint64_t Stakerig::keyframesCount() const { return impl_->keyframesCount(); }

std::uint64_t Stakerig::pinsCount() const { return impl_->pinsCount(); }

Pin Stakerig::pin(int keyframe, std::uint64_t index) const { return impl_->pin(keyframe, index); }

std::optional<Pin> Stakerig::addPin(int keyframe, const glm::vec2& position) {
  return impl_->addPin(keyframe, position);
}

void Stakerig::movePin(int keyframe, std::uint64_t index, const glm::vec2& position) {
  impl_->movePin(keyframe, index, position);
}

void Stakerig::pinEnable(int keyframe, std::uint64_t index, bool enabled) {
  impl_->pinEnable(keyframe, index, enabled);
}

// Takes no keyframe because a pin spans the clip: removing index 1 of three takes it from every
// frame, and the former index 2 becomes 1.
void Stakerig::removePin(std::uint64_t index) { impl_->removePin(index); }

void Stakerig::removePins() { impl_->removePins(); }

void Stakerig::springPinsBack(int keyframe) { impl_->springPinsBack(keyframe); }

void Stakerig::setFocalLengthEstimation(bool on) { impl_->setFocalLengthEstimation(on); }

// Only this keyframe's pose is solved, yet a fitted focal length alters the projection that the
// other keyframes use too.
void Stakerig::solveForCurrentPins(int keyframe) { impl_->solveForCurrentPins(keyframe); }

std::string Stakerig::serialize() const { return impl_->serialize(); }

// The text carries no geometry, so a new object also needs setGeo before it can solve.
bool Stakerig::deserialize(const std::string& text) { return impl_->deserialize(text); }

}  // namespace hx
