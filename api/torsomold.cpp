/*
 * Passes each instance call to a shared TorsomoldImpl, which holds the rig, pins and poses. Bone
 * transforms set by the caller or fitted by a solve shape the model that appliedArgsModel() and
 * appliedArgsModelVertices() return, while each keyframe's model matrix places it. Copies of a
 * builder act on the same body.
 */
#include "api/torsomold.h"

#include "api/detail/torsomold_impl.h"
#include "face/model/face_model_version.h"

namespace hx {

// Delegates so that the implementation is created in one place; the path function is static and
// can therefore run before the object exists.
Torsomold::Torsomold() : Torsomold(defaultBodyDataPath()) {}

Torsomold::Torsomold(const std::string& dataPath) : impl_(new detail::TorsomoldImpl(dataPath)) {}

// The same directory as Mienmold::defaultFaceDataPath(), so face and body data are looked for
// together by default.
std::string Torsomold::defaultBodyDataPath() { return mn::defaultModifiersPath(); }

Torsomold::~Torsomold() = default;

std::string Torsomold::serialize() const { return impl_->serialize(); }

bool Torsomold::deserialize(const std::string& text) { return impl_->deserialize(text); }

void Torsomold::setProjectionMat(const glm::mat4& m) { impl_->setProjectionMat(m); }

glm::mat4 Torsomold::projectionMat() const { return impl_->projectionMat(); }

Geo Torsomold::appliedArgsModel() const { return impl_->appliedArgsModel(); }

std::vector<glm::vec3> Torsomold::appliedArgsModelVertices() const {
  return impl_->appliedArgsModelVertices();
}

// The number of enabled pins on this keyframe decides what may change: with three only its pose
// moves, with four the bone rotations and other pinned keyframes' poses can change as well.
void Torsomold::solveForCurrentPins(int keyframe) { impl_->solveForCurrentPins(keyframe); }

void Torsomold::unmorph() { impl_->unmorph(); }

std::uint64_t Torsomold::pinsCount(int keyframe) const { return impl_->pinsCount(keyframe); }

Pin Torsomold::pin(int keyframe, std::uint64_t index) const { return impl_->pin(keyframe, index); }

std::optional<Pin> Torsomold::addPin(int keyframe, const glm::vec2& position) {
  return impl_->addPin(keyframe, position);
}

void Torsomold::movePin(int keyframe, std::uint64_t index, const glm::vec2& position) {
  impl_->movePin(keyframe, index, position);
}

void Torsomold::pinEnable(int keyframe, std::uint64_t index, bool enabled) {
  impl_->pinEnable(keyframe, index, enabled);
}

void Torsomold::removePin(int keyframe, std::uint64_t index) { impl_->removePin(keyframe, index); }

void Torsomold::removePins(int keyframe) { impl_->removePins(keyframe); }

void Torsomold::setModelMat(int keyframe, const glm::mat4& m) { impl_->setModelMat(keyframe, m); }

void Torsomold::centerModelMat(int keyframe) { impl_->centerModelMat(keyframe); }

glm::mat4 Torsomold::modelMat(int keyframe) const { return impl_->modelMat(keyframe); }

std::vector<int> Torsomold::keyframes() const { return impl_->keyframes(); }

std::uint64_t Torsomold::keyframesCount() const { return impl_->keyframesCount(); }

void Torsomold::removeKeyframe(int keyframe) { impl_->removeKeyframe(keyframe); }

void Torsomold::setKeyframe(int keyframe) { impl_->setKeyframe(keyframe); }

cv::Mat_<cv::Vec4f> Torsomold::buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                           const std::vector<int>& keyframes, int rows, int cols,
                                           float faceAnglesAffection, float uvExpandPercents,
                                           bool backFaceCulling, bool equalizeBrightness,
                                           bool equalizeColour) const {
  // The flags are three bools in a row, so a swapped pair would compile unnoticed; the order must
  // match TorsomoldImpl.
  return impl_->buildTexture(images, keyframes, rows, cols, faceAnglesAffection, uvExpandPercents,
                             backFaceCulling, equalizeBrightness, equalizeColour);
}

std::uint64_t Torsomold::bonesCount() const { return impl_->bonesCount(); }

// Being relative to the parent, this is not the bone's place in the model; that takes the parents'
// transforms as well.
glm::mat4 Torsomold::boneMat(std::uint64_t index) const { return impl_->boneMat(index); }

// Moves the bone's descendants with it, as their transforms are relative. A later full solve may
// replace the rotation set here if pinned points follow this bone most, but keeps its translation
// and scale.
void Torsomold::setBoneMat(std::uint64_t index, const glm::mat4& m) { impl_->setBoneMat(index, m); }

}  // namespace hx
