#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "core/utils/drawing_disabler.h"
#include "ndk/Channel.h"
#include "ndk/Hash.h"

namespace cv {
template <typename T>
class Mat_;
}  // namespace cv

namespace DD::Image {
class Format;
class Iop;
class Knob;
class Knob_Closure;
class Op;
class OutputContext;
}  // namespace DD::Image

namespace rg {
class FaceIdSet;
class Geo;
class SceneHolder;
}  // namespace rg

namespace ot::mask3d {
class Mask3DKnob;
}  // namespace ot::mask3d

namespace cn {

// What the masks component needs of its tracker node.
class MasksI {
 public:
  virtual ~MasksI() = default;
  virtual DD::Image::Op* maskInput() = 0;
  virtual DD::Image::Op* maskInputAt(double frame) = 0;
  virtual const DD::Image::OutputContext& outputContext() const = 0;
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  virtual void gotoContext(const DD::Image::OutputContext& context, bool update) = 0;
  virtual int display3d() const = 0;
  virtual glm::mat4 globalTransformationMatAt(double frame) const = 0;
  virtual DD::Image::Hash singleGeometryHashAt(double frame) = 0;
  virtual rg::SceneHolder& sceneHolder() = 0;
  // Posed geometry at the frame, before the global transformation.
  virtual const rg::Geo& transformedGeoAt(double frame) = 0;
  // Source alpha in the current context / at a frame; false when it cannot
  // be loaded.
  virtual bool loadBGAlpfa(cv::Mat_<float>& mat) = 0;
  virtual bool loadBGAlpfaAt(double frame, cv::Mat_<float>& mat) = 0;
  virtual DD::Image::Hash bgHashAt(double frame) = 0;
  virtual glm::mat4 cameraViewMatAt(double frame) const = 0;
  virtual glm::mat4 cameraProjMatAt(double frame) const = 0;
  // Draws the transformed input geometry with the current GL state.
  virtual void renderInputGeo() = 0;
  virtual bool backFaceCulling() const = 0;
  virtual DrawingDisabler disablePinsDrawing() = 0;
  virtual const DD::Image::Format& imageFormat() const = 0;
  virtual const DD::Image::Format& imageFormatAt(double frame) const = 0;
  // Keyed, non-modal warning; timeout in seconds.
  virtual void showWarning(const std::string& key, const std::string& text,
                           unsigned long timeoutSeconds) = 0;
  virtual void hideWarning(const std::string& key) = 0;
};

// Mode entries of "ignore_mask", null-terminated.
extern const char* const MASK_MODE_ENTRIES[];
extern const char* const MASK2D_FORMAT_MISMATCH_KEY;
extern const char* const MASK2D_FORMAT_MISMATCH_TEXT;

// What a tracker node leaves out of tracking: a 2D mask (the alpha of the
// source image or of the mask input, possibly to be inverted by the caller)
// chosen by "ignore_mask", and the painted surface mask ("mask3d"). While
// the brush is on, the node's pins stay hidden. Host UI thread.
class Masks {
 public:
  enum Mode { None = 0, SourceAlpha = 1, SourceAlphaInverted = 2, MaskAlpha = 3, MaskAlphaInverted = 4 };

  explicit Masks(const boost::shared_ptr<MasksI>& adapter);
  ~Masks();
  Masks(const Masks&) = delete;
  Masks& operator=(const Masks&) = delete;

  void process2dMaskKnobs(DD::Image::Knob_Closure& f);
  void process3dMaskKnobs(DD::Image::Knob_Closure& f);
  void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  bool knob_changed(DD::Image::Knob* knob);

  const rg::FaceIdSet& getIgnorableFaceIds() const;
  DrawingDisabler disable3dMaskDrawing();
  ot::mask3d::Mask3DKnob* surfaceMaskKnob() const { return knob3d_; }

  // The 2D mask at `frame` for a tracking run: the node is moved there
  // (without update) when it is elsewhere, and moved back afterwards.
  bool load2dMask(cv::Mat_<float>& mat, bool& inverted, double frame);
  // At a frame without moving the node. Mode 0: false, `inverted` untouched.
  bool load2dMaskAt(double frame, cv::Mat_<float>& mat, bool& inverted);
  // In the current context.
  bool load2dMask(cv::Mat_<float>& mat, bool& inverted);
  // Changes whenever the mask or its inversion does; all ones without mask.
  DD::Image::Hash hashMask2dAt(double frame);

  bool loadMaskAlphaAt(double frame, cv::Mat_<float>& mat);
  bool loadMaskAlpha(cv::Mat_<float>& mat);
  DD::Image::Iop* mask();
  DD::Image::Iop* maskAt(double frame);
  void validate(bool forReal);
  bool loadMaskAlphaFromIop(DD::Image::Iop* op, const DD::Image::Format& format,
                            cv::Mat_<float>& mat);
  static float calcMaskCoef(DD::Image::Channel channel);

  int mode() const { return mode_; }
  MasksI& adapter() { return *adapter_; }

 private:
  bool modeSource(bool& inverted, bool& useMaskInput) const;

  boost::shared_ptr<MasksI> adapter_;
  std::unique_ptr<DrawingDisabler> pinsGuard_;
  int mode_ = None;
  ot::mask3d::Mask3DKnob* knob3d_ = nullptr;
  std::size_t noKnobDisabled_ = 0;
};

// The 8-bit mask of the pose detection at `frame`: 255 where the masks
// component's float mask is not 0 (is 0 for the inverted modes), 0
// elsewhere; no threshold in between. False, `mask8` untouched, when there
// is no mask at the frame.
bool load2dDetectionMaskAt(Masks& masks, double frame, cv::Mat_<unsigned char>& mask8);

}  // namespace cn
