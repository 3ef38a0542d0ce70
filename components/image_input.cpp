#include "components/image_input.h"

#include "ndk/Iop.h"

namespace cn {

ConvertibleToIopImpl::ConvertibleToIopImpl(const boost::shared_ptr<ImageInputI>& imageInput)
    : imageInputImpl_(imageInput) {}

const char* ConvertibleToIopImpl::conversionHelperNodeClass() const { return "TRGWithImageInputToImage"; }

const DD::Image::Format* ConvertibleToIopImpl::convertibleFormat() const {
  auto* iop = dynamic_cast<DD::Image::Iop*>(imageInput());
  if (!iop) return nullptr;
  iop->validate(true);
  return &iop->format();
}

DD::Image::Op* ConvertibleToIopImpl::imageInput() const {
  return imageInputImpl_ ? imageInputImpl_->imageInput() : nullptr;
}

DD::Image::Op* ConvertibleToIopImpl::imageInputAt(double frame) const {
  return imageInputImpl_ ? imageInputImpl_->imageInputAt(frame) : nullptr;
}

}  // namespace cn
