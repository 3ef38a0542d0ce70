#pragma once

#include <boost/shared_ptr.hpp>

#include "ndk/Channel.h"
#include "ndk/ConvertibleToIop.h"
#include "ndk/Hash.h"

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace DD::Image {
class Format;
class Iop;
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

namespace math {
// Rec. 709 luma weights in single precision: red 0.2126 (0x3e59c27f), green
// 0.7152 (0x3f371498), blue 0.0722 (0x3d93d641).
extern const float RGB_TO_GRAY_COEFFS[3];
}  // namespace math

// The warning shown when an image holds values below 0 or above 1 (NaN is
// not counted). The text is as the panel shows it: its line feed breaks the
// line.
extern const char* const ABNORMAL_IMAGE_VALUES_KEY;
extern const char* const ABNORMAL_IMAGE_VALUES_TEXT;
// The warning shown when a grey image is asked of channels without red,
// green or blue.
extern const char* const NO_COLOUR_CHANNELS_KEY;

// A main node's background image, read at the node's frame or at any
// other frame, as matrices: a grey image for analysis, RGB, alpha.
// Matrix row k is image line y + k of the format (row 0 at the bottom, as
// the host counts). Every loader returns false when the host aborted the
// read (the matrix then holds nothing usable) or there is no image op.
// Values outside [0, 1] are kept and raise ABNORMAL_IMAGE_VALUES in the
// node's warning panel. Host thread; no locks.
class ImageInput {
 public:
  explicit ImageInput(const boost::shared_ptr<ImageInputI>& adapter);

  DD::Image::Iop* image() const;
  DD::Image::Iop* imageAt(double frame) const;
  void validate(bool forReal) const;
  // Throws cn::HostLayerError when there is no image op.
  const DD::Image::Format& imageFormat() const;
  const DD::Image::Format& imageFormatAt(double frame) const;
  int inputFirstFrame() const;
  int inputLastFrame() const;
  // All bits set when there is no image op.
  DD::Image::Hash hash() const;
  DD::Image::Hash hashAt(double frame) const;

  // The grey image of `channels`: red, green and blue weighted by
  // RGB_TO_GRAY_COEFFS, normalised by the weights of the channels present
  // ({R} gives R, {R,G,B} the Rec. 709 luma), other channels ignored. A set
  // without red, green and blue returns false with a warning.
  bool loadBGGrayscaleImage(cv::Mat_<float>& out, DD::Image::ChannelSet channels);
  bool loadBGGrayscaleImageAt(double frame, cv::Mat_<float>& out, DD::Image::ChannelSet channels);
  // The analysis image: the grey image above (abnormal values warned of
  // on the float values), then math::preprocessForBetterPrecalc (contrast
  // boost, clamp to [0, 1], 8 bits, CLAHE). On false `out` is left as it was.
  bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& out, DD::Image::ChannelSet channels);
  bool loadBGGrayscaleEqualizedImageAt(double frame, cv::Mat_<unsigned char>& out,
                                       DD::Image::ChannelSet channels);
  bool loadBgRgbImage(cv::Mat_<cv::Vec<float, 3>>& out);
  bool loadBgRgbImageAt(double frame, cv::Mat_<cv::Vec<float, 3>>& out);
  bool loadBGAlpfa(cv::Mat_<float>& out);
  bool loadBGAlpfaAt(double frame, cv::Mat_<float>& out);

 private:
  bool loadGrey(DD::Image::Iop* iop, cv::Mat_<float>& out, DD::Image::ChannelSet channels);
  bool loadEqualized(DD::Image::Iop* iop, cv::Mat_<unsigned char>& out,
                     DD::Image::ChannelSet channels);
  bool loadRgb(DD::Image::Iop* iop, cv::Mat_<cv::Vec<float, 3>>& out);
  bool loadAlpha(DD::Image::Iop* iop, cv::Mat_<float>& out);

  boost::shared_ptr<ImageInputI> adapter_;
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
