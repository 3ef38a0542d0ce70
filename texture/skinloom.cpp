/*
 * Public side of the texture bake: the Skinloom calls are handed on to a SkinloomImpl object,
 * which holds the settings and does the work. The constructor creates that object and impl_ owns
 * it, so what the setters or deserialize() store is what a later buildTexture() on the same
 * Skinloom works with. The header only forward declares the implementation class, so code that
 * uses the bake does not depend on its layout.
 */
#include "texture/skinloom.h"

#include "texture/detail/skinloom_impl.h"

namespace hx {

InvalidArgumentException::InvalidArgumentException(const std::string& message)
    : BaseException(message) {}
InvalidArgumentException::~InvalidArgumentException() = default;

using detail::SkinloomImpl;

Skinloom::Skinloom() : impl_(new SkinloomImpl()) {}
// Defaulted here rather than in the header, where SkinloomImpl is still an incomplete type.
Skinloom::~Skinloom() = default;

Skinloom::TextureSize Skinloom::defaultOutputTextureSize() {
  return SkinloomImpl::defaultOutputTextureSize();
}
float Skinloom::defaultFaceAnglesAffection() { return SkinloomImpl::defaultFaceAnglesAffection(); }
float Skinloom::defaultUvExpandPercents() { return SkinloomImpl::defaultUvExpandPercents(); }
bool Skinloom::defaultBackFaceCulling() { return SkinloomImpl::defaultBackFaceCulling(); }
bool Skinloom::defaultEqualizeBrightness() { return SkinloomImpl::defaultEqualizeBrightness(); }
bool Skinloom::defaultEqualizeColour() { return SkinloomImpl::defaultEqualizeColour(); }

Skinloom::TextureSize Skinloom::outputTextureSize() const { return impl_->outputTextureSize(); }
float Skinloom::faceAnglesAffection() const { return impl_->faceAnglesAffection(); }
float Skinloom::uvExpandPercents() const { return impl_->uvExpandPercents(); }
bool Skinloom::backFaceCulling() const { return impl_->backFaceCulling(); }
bool Skinloom::equalizeBrightness() const { return impl_->equalizeBrightness(); }
bool Skinloom::equalizeColour() const { return impl_->equalizeColour(); }

// No range check happens at this level: the exceptions the header promises, and the setting
// staying unchanged, have to come from the implementation's setters.
void Skinloom::setOutputTextureSize(const TextureSize& size) { impl_->setOutputTextureSize(size); }
void Skinloom::setFaceAnglesAffection(float value) { impl_->setFaceAnglesAffection(value); }
void Skinloom::setUvExpandPercents(float value) { impl_->setUvExpandPercents(value); }
void Skinloom::setBackFaceCulling(bool on) { impl_->setBackFaceCulling(on); }
void Skinloom::setEqualizeBrightness(bool on) { impl_->setEqualizeBrightness(on); }
void Skinloom::setEqualizeColour(bool on) { impl_->setEqualizeColour(on); }

std::string Skinloom::serialize() const { return impl_->serialize(); }
bool Skinloom::deserialize(const std::string& text) { return impl_->deserialize(text); }

cv::Mat_<cv::Vec4f> Skinloom::buildTexture(const std::vector<Geo>& geos,
                                           const std::vector<cv::Mat_<cv::Vec4f>>& images,
                                           const std::vector<glm::mat4>& views,
                                           const std::vector<glm::mat4>& projections) const {
  // The vector lengths are passed on unchecked, so comparing them with geos.size() is left to the
  // implementation.
  return impl_->buildTexture(geos, images, views, projections);
}

}  // namespace hx
