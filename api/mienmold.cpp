/*
 * Hands each instance call to the MienmoldImpl behind impl_, so users of the header need only its
 * forward declaration. Projection and pins go in, a solve updates the shared arguments and the
 * poses, and model, matrices and texture are read back. Because copies point at one
 * implementation, a change made through one shows in the others. The static functions need no
 * builder.
 */
#include "api/mienmold.h"

#include "api/detail/mienmold_impl.h"
#include "face/model/face_model_version.h"

namespace hx {

// boost::shared_ptr records how to delete MienmoldImpl here, where the class is complete. An
// exception from its constructor passes to the caller and leaves no builder.
Mienmold::Mienmold(int version, const std::string& dataPath)
    : impl_(new detail::MienmoldImpl(version, dataPath)) {}

Mienmold::~Mienmold() = default;

std::string Mienmold::defaultFaceDataPath() { return mn::defaultModifiersPath(); }

int Mienmold::latestFaceVersion() { return mn::LATEST_FACE_VERSION.id; }

double Mienmold::defaultRigidity() { return detail::MienmoldImpl::kDefaultRigidity; }

// At this bound the pins weigh 0.001 / 0.001 = 1 in the full solve; at the upper bound of 1000
// they weigh 0.000001.
double Mienmold::minRigidity() { return 0.001; }

double Mienmold::maxRigidity() { return 1000.0; }

// A const shared_ptr still gives non-const access, so the compiler would not stop a const method
// here from calling a changing one on impl_; that would break concurrent const calls.
std::string Mienmold::serialize() const { return impl_->serialize(); }

bool Mienmold::deserialize(const std::string& text) { return impl_->deserialize(text); }

void Mienmold::setProjectionMat(const glm::mat4& m) { impl_->setProjectionMat(m); }

glm::mat4 Mienmold::projectionMat() const { return impl_->projectionMat(); }

Geo Mienmold::appliedArgsModel() const { return impl_->appliedArgsModel(); }

std::vector<glm::vec3> Mienmold::appliedArgsModelVertices() const {
  return impl_->appliedArgsModelVertices();
}

// A full solve can also change other keyframes' poses and the projection. Matrices and vertices
// fetched earlier are copies, so read them again afterwards.
void Mienmold::solveForCurrentPins(int keyframe) { impl_->solveForCurrentPins(keyframe); }

void Mienmold::unmorph() { impl_->unmorph(); }

std::uint64_t Mienmold::pinsCount(int keyframe) const { return impl_->pinsCount(keyframe); }

Pin Mienmold::pin(int keyframe, std::uint64_t index) const { return impl_->pin(keyframe, index); }

std::optional<Pin> Mienmold::addPin(int keyframe, const glm::vec2& position) {
  return impl_->addPin(keyframe, position);
}

void Mienmold::movePin(int keyframe, std::uint64_t index, const glm::vec2& position) {
  impl_->movePin(keyframe, index, position);
}

void Mienmold::pinEnable(int keyframe, std::uint64_t index, bool enabled) {
  impl_->pinEnable(keyframe, index, enabled);
}

void Mienmold::removePin(int keyframe, std::uint64_t index) { impl_->removePin(keyframe, index); }

void Mienmold::removePins(int keyframe) { impl_->removePins(keyframe); }

void Mienmold::setModelMat(int keyframe, const glm::mat4& m) { impl_->setModelMat(keyframe, m); }

void Mienmold::centerModelMat(int keyframe) { impl_->centerModelMat(keyframe); }

glm::mat4 Mienmold::modelMat(int keyframe) const { return impl_->modelMat(keyframe); }

std::vector<int> Mienmold::keyframes() const { return impl_->keyframes(); }

std::uint64_t Mienmold::keyframesCount() const { return impl_->keyframesCount(); }

void Mienmold::removeKeyframe(int keyframe) { impl_->removeKeyframe(keyframe); }

void Mienmold::setKeyframe(int keyframe) { impl_->setKeyframe(keyframe); }

// With automatic rigidity on, the next full solve replaces this value: a largest projected face
// size of 500 gives 0.5. Call setAutoRigidity(false) before solving to keep it.
void Mienmold::setRigidity(double value) { impl_->setRigidity(value); }

double Mienmold::currentRigidity() const { return impl_->currentRigidity(); }

void Mienmold::setAutoRigidity(bool on) { impl_->setAutoRigidity(on); }

void Mienmold::setFocalLengthEstimation(bool on) { impl_->setFocalLengthEstimation(on); }

void Mienmold::setMask(std::uint64_t index, bool on) { impl_->setMask(index, on); }

std::vector<bool> Mienmold::masks() const { return impl_->masks(); }

std::vector<std::string> Mienmold::masksNames() const { return impl_->masksNames(); }

// Unlike setMask, a bad index brings no error; selectedUvSet() tells whether the choice took
// effect.
void Mienmold::selectUvSet(std::uint64_t index) { impl_->selectUvSet(index); }

std::uint64_t Mienmold::selectedUvSet() const { return impl_->selectedUvSet(); }

std::vector<std::string> Mienmold::uvSetsList() const { return impl_->uvSetsList(); }

cv::Mat_<cv::Vec4f> Mienmold::buildTexture(const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                           const std::vector<int>& keyframes, int rows, int cols,
                                           float faceAnglesAffection, float uvExpandPercents,
                                           bool backFaceCulling, bool equalizeBrightness,
                                           bool equalizeColour) const {
  // Neighbouring parameters share types (two ints, two floats, three bools), so swapped arguments
  // would still compile; keep this order in step with MienmoldImpl.
  return impl_->buildTexture(images, keyframes, rows, cols, faceAnglesAffection, uvExpandPercents,
                             backFaceCulling, equalizeBrightness, equalizeColour);
}

}  // namespace hx
