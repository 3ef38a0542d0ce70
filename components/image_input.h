#pragma once

#include <boost/shared_ptr.hpp>

#include "ndk/ConvertibleToIop.h"

namespace DD::Image {
class Op;
}  // namespace DD::Image

namespace cn {

class WarningsManager;

// What reads a main node's background image.
class ImageInputI {
 public:
  virtual ~ImageInputI() = default;
  // The op on the image input in the node's current context.
  virtual DD::Image::Op* imageInput() const = 0;
  // The op on the image input with the node's input context at `frame`.
  virtual DD::Image::Op* imageInputAt(double frame) const = 0;
  virtual WarningsManager& warningsManager() = 0;
};

// Second base of every main node: lets the host show the node as an image
// through the helper node "TRGWithImageInputToImage", which passes the
// node's own image input through unchanged.
class ConvertibleToIopImpl : public DD::Image::ConvertibleToIop, public ImageInputI {
 public:
  explicit ConvertibleToIopImpl(const boost::shared_ptr<ImageInputI>& imageInput);

  const char* conversionHelperNodeClass() const override;
  // The image input's format (validated); null without an image input.
  const DD::Image::Format* convertibleFormat() const override;
  DD::Image::Iop* conversionPassThroughIop() const override { return nullptr; }
  DD::Image::Op* imageInput() const override;
  DD::Image::Op* imageInputAt(double frame) const override;

 private:
  boost::shared_ptr<ImageInputI> imageInputImpl_;
};

}  // namespace cn
