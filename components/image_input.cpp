/*
 * Reads a node's background image into OpenCV matrices as grey, equalized grey, RGB or alpha. Each
 * public loader asks the adapter for an op, in the current context or at a given frame, and passes
 * it to the private loader that both variants share. Grey is summed row by row and checked for
 * out-of-range values on the way, and the equalized image is built on it; RGB and alpha are loaded
 * whole and scanned afterwards. Warnings go to the adapter's warnings manager. The second class
 * forwards the image input to the host's conversion interface.
 */
#include "components/image_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "host/framework/host_layer_error.h"
#include "host/framework/image_loading.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Iop.h"
#include "ndk/Row.h"
#include "tracking/precalc/image_conditioning.h"

namespace cn {

namespace math {
namespace {
// Copying the bytes reinterprets the bits without breaking the aliasing rules, as a pointer cast
// would.
float fromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
}  // namespace
const float RGB_TO_GRAY_COEFFS[3] = {fromBits(0x3e59c27fu), fromBits(0x3f371498u),
                                     fromBits(0x3d93d641u)};
}  // namespace math

const char* const ABNORMAL_IMAGE_VALUES_KEY = "ABNORMAL_IMAGE_VALUES";
const char* const ABNORMAL_IMAGE_VALUES_TEXT =
    "Some input pixel values are less than 0 or greater than 1.\nIt may decrease tracking quality";
const char* const NO_COLOUR_CHANNELS_KEY = "NO_COLOUR_CHANNELS";

namespace {

// The 0 for other channels keeps them out of both the weight sum and the channel list in
// streamGrey.
float greyWeight(DD::Image::Channel c) {
  switch (c) {
    case DD::Image::Chan_Red:
      return math::RGB_TO_GRAY_COEFFS[0];
    case DD::Image::Chan_Green:
      return math::RGB_TO_GRAY_COEFFS[1];
    case DD::Image::Chan_Blue:
      return math::RGB_TO_GRAY_COEFFS[2];
    default:
      return 0.0f;
  }
}

// Handed to loadMat as its weight function, so alpha enters with weight 1.
float alphaWeight(DD::Image::Channel c) { return c == DD::Image::Chan_Alpha ? 1.0f : 0.0f; }

// Gives null both for a null op and for an op that is not an Iop, so callers need a single test.
DD::Image::Iop* asIop(DD::Image::Op* op) { return dynamic_cast<DD::Image::Iop*>(op); }

}  // namespace

ImageInput::ImageInput(const boost::shared_ptr<ImageInputI>& adapter) : adapter_(adapter) {}

// The op is looked up again on each call and not kept here, so a changed input is seen at once.
DD::Image::Iop* ImageInput::image() const { return asIop(adapter_->imageInput()); }

DD::Image::Iop* ImageInput::imageAt(double frame) const {
  return asIop(adapter_->imageInputAt(frame));
}

void ImageInput::validate(bool forReal) const {
  if (DD::Image::Iop* iop = image()) iop->validate(forReal);
}

namespace {
// Validation comes before the format is read, because an op's info is only settled by validate().
// The reference belongs to the op and must not outlive it.
const DD::Image::Format& formatOf(DD::Image::Iop* iop) {
  if (!iop) throw HostLayerError("the node has no image input");
  iop->validate(true);
  return iop->format();
}
}  // namespace

const DD::Image::Format& ImageInput::imageFormat() const { return formatOf(image()); }

const DD::Image::Format& ImageInput::imageFormatAt(double frame) const {
  return formatOf(imageAt(frame));
}

// Without an image the result is 0, which a caller cannot tell from a real first frame 0.
int ImageInput::inputFirstFrame() const {
  DD::Image::Iop* iop = image();
  if (!iop) return 0;
  iop->validate(true);
  return iop->first_frame();
}

int ImageInput::inputLastFrame() const {
  DD::Image::Iop* iop = image();
  if (!iop) return 0;
  iop->validate(true);
  return iop->last_frame();
}

DD::Image::Hash ImageInput::hash() const {
  DD::Image::Iop* iop = image();
  return iop ? iop->hash() : DD::Image::Hash();
}

DD::Image::Hash ImageInput::hashAt(double frame) const {
  DD::Image::Iop* iop = imageAt(frame);
  return iop ? iop->hash() : DD::Image::Hash();
}

namespace {

// dst = sum over the channels, in order, of weight x value, added from 0
// as the whole-plane loader does (so the results agree bit for bit).
// Returns whether a result lies below 0 or above 1 (NaN does not): the
// test of math::containsAbnormalValues, made while the line is in cache.
template <int N>
bool weighLine(const float* const* src, const float* wt, float* dst, long long w) {
  // Local, non-aliasing copies of the pointers and weights let the loop
  // run in vector registers; the flag is an integer or-reduction.
  const float* __restrict s0 = src[0];
  // With fewer channels the spare pointers repeat src[0]. They are not read, since the N tests
  // below are fixed at compile time.
  const float* __restrict s1 = N > 1 ? src[1] : src[0];
  const float* __restrict s2 = N > 2 ? src[2] : src[0];
  float* __restrict d = dst;
  // All three weights are read whatever N is, so `wt` must have three entries.
  const float w0 = wt[0], w1 = wt[1], w2 = wt[2];
  unsigned outside = 0;
  for (long long i = 0; i < w; ++i) {
    float acc = 0.0f;
    acc += w0 * s0[i];
    if (N > 1) acc += w1 * s1[i];
    if (N > 2) acc += w2 * s2[i];
    d[i] = acc;
    outside |= static_cast<unsigned>(acc < 0.0f) | static_cast<unsigned>(acc > 1.0f);
  }
  return outside != 0;
}

// The largest grey image read: 2^30 floats.
constexpr unsigned long long kMaxGreyFloats = 1ull << 30;

// The weighted, normalised channel sum of the format's area, line by line
// through one host row (memory: one row per channel besides the result,
// whose buffer is reused when its size fits). The same sum as cn::loadMat:
// weights normalised by their single-precision sum in channel order, added
// channel by channel from 0. Sets `abnormal` when a value is below 0 or
// above 1. Returns false when the host aborts.
bool streamGrey(DD::Image::Iop* iop, DD::Image::ChannelSet channels, cv::Mat_<float>& out,
                bool& abnormal) {
  return callHostLayer([&]() -> bool {
    iop->validate(true);
    const DD::Image::Format& format = iop->format();
    const DD::Image::Box area(format.x(), format.y(), format.r(), format.t());
    // Widening before the subtraction avoids int overflow, and an inverted box counts as empty. r
    // and t are exclusive: x = 0, r = 640 gives 640 pixels.
    const long long w = std::max(0LL, static_cast<long long>(area.r) - area.x);
    const long long h = std::max(0LL, static_cast<long long>(area.t) - area.y);
    // Each factor is below 2^32, so the unsigned product cannot wrap. 32768 x 32768 is exactly
    // 2^30 and passes; one more column throws.
    if (static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) > kMaxGreyFloats)
      throw HostLayerError("image format too large to load: " + std::to_string(w) + " x " +
                           std::to_string(h));
    // For red and green the sum is 0.2126 + 0.7152 = 0.9278, so the weights become about 0.229 and
    // 0.771 and add up to 1. At least one colour channel is needed, or the scale would divide by
    // zero; loadGrey checks that first.
    float sum = 0.0f;
    for (DD::Image::Channel ch : channels) sum += greyWeight(ch);
    const float scale = 1.0f / sum;
    std::vector<std::pair<DD::Image::Channel, float>> weighted;
    for (DD::Image::Channel ch : channels)
      if (greyWeight(ch) != 0.0f) weighted.emplace_back(ch, greyWeight(ch) * scale);
    iop->forget_request();
    // The area and channels must be requested before the first row is fetched below.
    iop->request(area, channels, 1);
    // An abort here still leaves `out` as it was; one inside the row loop leaves it partly
    // written.
    if (iop->aborted()) return false;
    out.create(static_cast<int>(h), static_cast<int>(w));
    // An empty format counts as success with an empty matrix, and `abnormal` keeps the caller's
    // value.
    if (w == 0 || h == 0) return true;
    DD::Image::Row row(area.x, area.r);
    bool outside = false;
    const float* src[3] = {nullptr, nullptr, nullptr};
    float wt[3] = {0.0f, 0.0f, 0.0f};
    const int n = static_cast<int>(weighted.size());  // 1 to 3 colour channels
    for (int k = 0; k < static_cast<int>(h); ++k) {
      row.get(*iop, area.y + k, area.x, area.r, channels);
      if (iop->aborted()) return false;
      for (int c = 0; c < n; ++c) {
        // Row pointers are indexed by absolute x, so adding area.x points at the first pixel of
        // the format, also when x is negative. They are taken anew for each line because a fetch
        // may leave the row pointing at other memory.
        src[c] = row[weighted[static_cast<std::size_t>(c)].first] + area.x;
        wt[c] = weighted[static_cast<std::size_t>(c)].second;
      }
      float* dst = out[k];
      // Turns the run-time channel count into a template argument, so the inner loop carries no
      // channel test. The default case is three channels.
      switch (n) {
        case 1:
          outside |= weighLine<1>(src, wt, dst, w);
          break;
        case 2:
          outside |= weighLine<2>(src, wt, dst, w);
          break;
        default:
          outside |= weighLine<3>(src, wt, dst, w);
          break;
      }
    }
    // Set only after a complete read, so an aborted one raises no warning about pixel values.
    abnormal = outside;
    return true;
  });
}

}  // namespace

bool ImageInput::loadGrey(DD::Image::Iop* iop, cv::Mat_<float>& out,
                          DD::Image::ChannelSet channels) {
  // Tested before the channels, so a missing image fails without the channel warning.
  if (!iop) return false;
  if (!channels.contains(DD::Image::Chan_Red) && !channels.contains(DD::Image::Chan_Green) &&
      !channels.contains(DD::Image::Chan_Blue)) {
    adapter_->warningsManager().showWarning(
        NO_COLOUR_CHANNELS_KEY,
        "The channels chosen for tracking hold no red, green or blue channel.", 0, false);
    return false;
  }
  // Must start as false, since streamGrey does not set it for an empty format.
  bool abnormal = false;
  if (!streamGrey(iop, channels, out, abnormal)) return false;
  if (abnormal)
    adapter_->warningsManager().showWarning(ABNORMAL_IMAGE_VALUES_KEY, ABNORMAL_IMAGE_VALUES_TEXT,
                                            0, false);
  return true;
}

bool ImageInput::loadEqualized(DD::Image::Iop* iop, cv::Mat_<unsigned char>& out,
                               DD::Image::ChannelSet channels) {
  // The float grey image is read into a local so that a failed read leaves
  // the caller's matrix untouched.
  cv::Mat_<float> grey;
  // Any warning has been raised by loadGrey on the float values, before preprocessing changes
  // them.
  if (!loadGrey(iop, grey, channels)) return false;
  ::math::preprocessForBetterPrecalc(grey, out);
  return true;
}

bool ImageInput::loadRgb(DD::Image::Iop* iop, cv::Mat_<cv::Vec3f>& out) {
  // The null test comes first, so loadRgbMat is not called without an op.
  if (!iop || !loadRgbMat(iop, out)) return false;
  // A second pass over the finished matrix, where the grey path tests each line as it is summed.
  if (::math::containsAbnormalValues(out))
    adapter_->warningsManager().showWarning(ABNORMAL_IMAGE_VALUES_KEY, ABNORMAL_IMAGE_VALUES_TEXT,
                                            0, false);
  return true;
}

bool ImageInput::loadAlpha(DD::Image::Iop* iop, cv::Mat_<float>& out) {
  if (!iop || !loadMat(iop, DD::Image::ChannelSet(DD::Image::Chan_Alpha), alphaWeight, out))
    return false;
  if (::math::containsAbnormalValues(out))
    adapter_->warningsManager().showWarning(ABNORMAL_IMAGE_VALUES_KEY, ABNORMAL_IMAGE_VALUES_TEXT,
                                            0, false);
  return true;
}

// No null test is needed here or in the loaders below: the private loaders return false for a null
// op.
bool ImageInput::loadBGGrayscaleImage(cv::Mat_<float>& out, DD::Image::ChannelSet channels) {
  return loadGrey(image(), out, channels);
}

bool ImageInput::loadBGGrayscaleImageAt(double frame, cv::Mat_<float>& out,
                                        DD::Image::ChannelSet channels) {
  return loadGrey(imageAt(frame), out, channels);
}

bool ImageInput::loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& out,
                                               DD::Image::ChannelSet channels) {
  return loadEqualized(image(), out, channels);
}

bool ImageInput::loadBGGrayscaleEqualizedImageAt(double frame, cv::Mat_<unsigned char>& out,
                                                 DD::Image::ChannelSet channels) {
  return loadEqualized(imageAt(frame), out, channels);
}

bool ImageInput::loadBgRgbImage(cv::Mat_<cv::Vec3f>& out) { return loadRgb(image(), out); }

bool ImageInput::loadBgRgbImageAt(double frame, cv::Mat_<cv::Vec3f>& out) {
  return loadRgb(imageAt(frame), out);
}

bool ImageInput::loadBGAlpfa(cv::Mat_<float>& out) { return loadAlpha(image(), out); }

bool ImageInput::loadBGAlpfaAt(double frame, cv::Mat_<float>& out) {
  return loadAlpha(imageAt(frame), out);
}

ConvertibleToIopImpl::ConvertibleToIopImpl(const boost::shared_ptr<ImageInputI>& imageInput)
    : imageInputImpl_(imageInput) {}

// Must equal the class name under which the helper node is registered, or the host could not find
// it.
const char* ConvertibleToIopImpl::conversionHelperNodeClass() const {
  return "TRGWithImageInputToImage";
}

// Goes through this class's own imageInput(), so a null adapter and an input that is not an image
// both end in a null result. The pointer refers to the op's own format, so the caller does not own
// it.
const DD::Image::Format* ConvertibleToIopImpl::convertibleFormat() const {
  auto* iop = dynamic_cast<DD::Image::Iop*>(imageInput());
  if (!iop) return nullptr;
  iop->validate(true);
  return &iop->format();
}

// The adapter may be null here, which counts as having no input.
DD::Image::Op* ConvertibleToIopImpl::imageInput() const {
  return imageInputImpl_ ? imageInputImpl_->imageInput() : nullptr;
}

DD::Image::Op* ConvertibleToIopImpl::imageInputAt(double frame) const {
  return imageInputImpl_ ? imageInputImpl_->imageInputAt(frame) : nullptr;
}

}  // namespace cn
