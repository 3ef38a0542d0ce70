#pragma once

#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "ndk/KnobInterfaces.h"

namespace DD::Image {
class CameraOp;
class Format;
class Knob;
class Knob_Closure;
class Op;
class OutputContext;
}  // namespace DD::Image

namespace cn {

class Undo;
class WarningsManager;

// What the camera input needs of its node. The output frame is the frame
// of outputContext(), the UI frame that of uiContext().
class CameraInputI {
 public:
  virtual ~CameraInputI() = default;
  // The op on the camera input (the host's default camera when nothing is
  // connected; null is tolerated and read as the default camera).
  virtual DD::Image::Op* cameraInput() const = 0;
  virtual const DD::Image::OutputContext& outputContext() const = 0;
  virtual const DD::Image::OutputContext& uiContext() const = 0;
  // Frames at which the global transformation (or bone table) has keys.
  virtual std::vector<double> globalTransformationKeyFrames() const = 0;
  // Rotation as Euler angles in radians; the written knobs join `undo`.
  virtual void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                         const glm::vec3& translation, Undo& undo) = 0;
  // (rotation in radians, translation).
  virtual std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const = 0;
  // Format of the node's image input.
  virtual const DD::Image::Format& imageFormat() const = 0;
  // The node's warning panel, for a camera that gives no focal-length
  // conversion; null: no warning is shown.
  virtual WarningsManager* warningsPanel() { return nullptr; }
};

// The host's pixel numbers (the viewer's, the pins' and user tracks', and
// those of the camera projections below, which map onto the format's area
// x..r, y..t) against the pixels of the image as the node loads it: the
// format's area alone, its corner (x, y) at (0, 0). The two differ by that
// corner; the tracking and detection engines, which pair projected points
// with loaded pixels, take projections and points moved onto the loaded
// image.
glm::mat4 projectionOntoLoadedImage(const glm::mat4& projection, const DD::Image::Format& format);
glm::vec2 pointOnLoadedImage(const glm::vec2& point, const DD::Image::Format& format);

// Shown when a focal length cannot be converted between millimetres and
// pixels because the camera's focal length is not positive.
extern const char* const BAD_CAMERA_FOCAL_KEY;

// A node's camera: the camera op on its camera input and the node's own
// focal length that may replace the camera's.
//
// Units: the knob "focal_length" holds millimetres; a projection focal is
// element (0,0) of the projection from camera space to the pixels of the
// node's image format (pixels). Conversion at a frame goes through the
// camera's own pair (focal mm, projection focal) at that frame.
//
// Focal-length modes ("focal_length_mode"): 0 the camera's focal length,
// 1 the node's constant focal length, 2 the node's focal length keyed per
// keyframe. A camera whose focal length is not positive (or not finite)
// gives no conversion: writes that need one keep the knob's value and
// return false.
//
// Host UI thread only; nothing is cached, every call evaluates the camera.
class CameraInput {
 public:
  explicit CameraInput(const boost::shared_ptr<CameraInputI>& adapter);
  CameraInput(const CameraInput&) = delete;
  CameraInput& operator=(const CameraInput&) = delete;

  void setCameraFocalLengthModeChangedCallback(const boost::function<void()>& callback);
  void setCameraFocalLengthChangedCallback(const boost::function<void(bool, bool)>& callback);

  // Knob sections, called from the node's knobs().
  void processFocalLengthModeKnobs(DD::Image::Knob_Closure& f);
  void processMWFocalLengthModeKnobs(DD::Image::Knob_Closure& f);
  void processFocalLengthViewKnobs(DD::Image::Knob_Closure& f);
  void processResultKnobs(DD::Image::Knob_Closure& f, bool unused);
  // "focal_length_mode" and "focal_length" call the node's callbacks and
  // answer true; other knobs false.
  bool knob_changed(DD::Image::Knob* knob);

  int cameraFocalLengthMode() const;
  DD::Image::CameraOp* camera() const;
  bool isDefaultCamera() const;
  // camFromWorld^-1 (camera to world); identity without a camera op.
  glm::mat4 cameraInverseViewMatAt(double frame) const;
  glm::mat4 cameraViewMatAt(double frame) const;
  // The camera's own projection onto the pixels of the image format
  // (square pixels assumed here; see cameraProjMatAt).
  glm::mat4 cameraUnchangedProjMatAt(double frame) const;
  // The projection the node uses: the node's focal length in modes 1 and
  // 2, the format's pixel aspect on P(1,1) when P(0,0) == P(1,1).
  glm::mat4 cameraProjMatAt(double frame) const;
  glm::mat4 cameraViewProjMatAt(double frame) const;
  float cameraFocalLengthAt(double frame) const;
  // Millimetres per projection-focal unit, and its inverse. 0 (and inf for
  // the inverse) when the camera gives no conversion.
  float camerafocalLengthPxToMmCoefAt(double frame) const;
  float camerafocalLengthMmToPxCoefAt(double frame) const;
  float customFocalLengthMmAt(double frame) const;
  float prevCameraFocalLength() const;

  // Writes of "focal_length" from a projection focal. Each returns false,
  // leaving the knob unchanged, when no finite positive millimetre value
  // results (camera focal <= 0, projection focal not finite).
  bool setCameraFocalLength(float projectionFocal);
  bool setCameraFocalLength(float projectionFocal, Undo& undo);
  // Mode 1: the plain value; other modes: the value at `frame` (a key when
  // animated). The conversion is made at `frame` in every mode.
  bool setCameraFocalLengthAt(double frame, float projectionFocal);
  bool setCameraFocalLengthAt(double frame, float projectionFocal, Undo& undo);
  void setCameraFocalLengthKeyAt(double frame);
  void setCameraFocalLengthKeyAt(double frame, Undo& undo);
  void removeCameraFocalLengthKeyAt(double frame);
  void removeCameraFocalLengthKeyAt(double frame, Undo& undo);

  void onCameraFocalLengthModeChangedCallback();
  void onCameraFocalLengthChangedCallback(bool, bool) {}
  // Moves every global-transformation key along the line of sight,
  // T' = C (1 - k) + T k with k = newScale / previousScale and C the camera
  // position at the key, so the rescaled object projects where it did.
  void onScaleChangeCallback(float previousScale, float newScale, Undo& undo);
  bool askUserToConfirmFocalLengthModeChange();

 private:
  class FocalLengthValueProvider : public DD::Image::ArrayKnobI::ValueProvider {
   public:
    explicit FocalLengthValueProvider(const CameraInput& owner) : owner_(owner) {}
    bool provideValuesEnabled(const DD::Image::ArrayKnobI*,
                              const DD::Image::OutputContext&) const override {
      return true;
    }
    std::vector<double> provideValues(const DD::Image::ArrayKnobI*,
                                      const DD::Image::OutputContext& context) const override;

   private:
    const CameraInput& owner_;
  };

  DD::Image::CameraOp* cameraOrDefault() const;
  float cameraFocalMmAt(double frame) const;
  void trackModeStore(int before);
  void warnNoConversion() const;

  boost::shared_ptr<CameraInputI> adapter_;
  boost::function<void()> focalLengthModeChangedCallback_;
  boost::function<void(bool, bool)> focalLengthChangedCallback_;
  DD::Image::Knob* focalLengthKnob_ = nullptr;
  DD::Image::Knob* focalLengthModeKnob_ = nullptr;
  float focalLengthView_ = 0.0f;
  FocalLengthValueProvider provider_;
  float focalLength_ = 0.0f;
  float prevFocalLength_ = 0.0f;
  int focalLengthMode_ = 0;
  // The mode active before the last change of "focal_length_mode", restored
  // when the user declines leaving the varying mode.
  int modeBeforeChange_ = 0;
};

}  // namespace cn
