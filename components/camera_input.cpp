/*
 * Links a node's focal length knobs to the camera on its input and builds the matrices that take
 * world space to image pixels. The knob holds millimetres, while the setters take pixels as found
 * in the projection; two coefficient methods convert between them using the camera's own lens and
 * projection at a frame. Mode 0 uses the camera's focal length, the other modes the knob's. Knob
 * passes refresh the knob pointers and record earlier values, which the mode handler needs when it
 * seeds, flattens or keys the knob after a switch. The scale handler works apart from this, on the
 * object's transformation keys.
 */
#include "components/camera_input.h"

#include <cmath>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/OutputContext.h"

namespace cn {
namespace {

const char* const kFocalLengthModes[] = {"focal length from camera", "custom constant focal length",
                                         "custom varying focal length", nullptr};
const char* const kMwFocalLengthModes[] = {"focal length from camera", "estimate focal length",
                                           nullptr};

const char* const kModeTooltip =
    "Specify focal length mode:<ul>   <li><b>focal length from camera:</b> use focal length from "
    "the "
    "camera node.</li>   <li><b>custom constant focal length:</b> use constant focal length "
    "specified "
    "by the user. Also focal length can be estimated by object positioning with focal length "
    "estimation enabled.</li>   <li><b>custom varying focal length:</b> use varying focal length "
    "specified by the user. Focal length keyframes are set for each Stakerig keyframes.</li></ul>";

const char* const kFocalLengthTooltip =
    "Current focal length. It is not available in the focal length from camera mode. All the "
    "solved "
    "transformations will be recalculated when the focal length is changing.";

const char* const kModeQuestion =
    "Going to the constant focal length mode will erase keyframes from varying mode!";

glm::mat4 toGlm(const DD::Image::Matrix4& m) {
  glm::mat4 out;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out[c][r] = m[c][r];
  return out;
}

// Zero, negative, infinite and NaN lengths all fail here, so a failed conversion never reaches the
// knob through the setters.
bool usableMm(float mm) { return std::isfinite(mm) && mm > 0.0f; }

}  // namespace

const char* const BAD_CAMERA_FOCAL_KEY = "BAD_CAMERA_FOCAL_LENGTH";

glm::mat4 projectionOntoLoadedImage(const glm::mat4& projection, const DD::Image::Format& format) {
  // Pixels minus the corner: x' = x - x0 w, y' = y - y0 w in homogeneous
  // coordinates (row 3 of the projection is w).
  if (format.x() == 0 && format.y() == 0) return projection;
  const float x0 = static_cast<float>(format.x()), y0 = static_cast<float>(format.y());
  glm::mat4 out = projection;
  for (int c = 0; c < 4; ++c) {
    // With x0 = 100, a point at x = 600 and w = 2 (pixel 300) becomes 600 - 200 = 400, which is
    // pixel 200 after the division by w.
    out[c][0] -= x0 * projection[c][3];
    out[c][1] -= y0 * projection[c][3];
  }
  return out;
}

// The same shift as projectionOntoLoadedImage, for points already in pixels; use both together so
// that points and projections share one origin.
glm::vec2 pointOnLoadedImage(const glm::vec2& point, const DD::Image::Format& format) {
  return point - glm::vec2(static_cast<float>(format.x()), static_cast<float>(format.y()));
}

void CameraInput::warnNoConversion() const {
  if (WarningsManager* panel = adapter_->warningsPanel())
    panel->showWarning(
        BAD_CAMERA_FOCAL_KEY,
        "The camera's focal length is not positive: the focal length is left unchanged.", 0, false);
}

// Supplies the number shown in the view knob: the custom value at the requested frame in any mode
// but 0, otherwise the input camera's lens, or 0 when no camera is connected.
std::vector<double> CameraInput::FocalLengthValueProvider::provideValues(
    const DD::Image::ArrayKnobI*, const DD::Image::OutputContext& context) const {
  if (owner_.cameraFocalLengthMode() != 0)
    return {static_cast<double>(owner_.customFocalLengthMmAt(context.frame()))};
  DD::Image::CameraOp* cam = owner_.camera();
  if (!cam) return {0.0};
  cam->validate(true);  // an op not yet validated holds the default lens
  return {static_cast<double>(static_cast<float>(cam->focalLengthMm()))};
}

CameraInput::CameraInput(const boost::shared_ptr<CameraInputI>& adapter)
    : adapter_(adapter), provider_(*this) {}

// Set this before the mode knob can change: knob_changed calls it without a check, and an empty
// boost::function throws.
void CameraInput::setCameraFocalLengthModeChangedCallback(const boost::function<void()>& callback) {
  focalLengthModeChangedCallback_ = callback;
}

void CameraInput::setCameraFocalLengthChangedCallback(
    const boost::function<void(bool, bool)>& callback) {
  focalLengthChangedCallback_ = callback;
}

void CameraInput::trackModeStore(int before) {
  // The store pass that carries a new mode in keeps the one it replaced;
  // later passes with the same value keep that record.
  if (focalLengthMode_ != before) modeBeforeChange_ = before;
}

void CameraInput::processFocalLengthModeKnobs(DD::Image::Knob_Closure& f) {
  // The old mode is saved first because a store pass overwrites focalLengthMode_ inside the knob
  // call. Going from 2 to 1, trackModeStore sees 2 as before and records it.
  const int before = focalLengthMode_;
  focalLengthModeKnob_ =
      DD::Image::EnumerationKnob(f, &focalLengthMode_, kFocalLengthModes, "focal_length_mode", " ");
  DD::Image::SetFlags(f, 0x6100);
  DD::Image::Tooltip(f, kModeTooltip);
  trackModeStore(before);
}

// Shares the knob name and the field with the other mode list but offers two entries, so value 1
// means estimation here and still counts as a custom mode in the rest of the class.
void CameraInput::processMWFocalLengthModeKnobs(DD::Image::Knob_Closure& f) {
  const int before = focalLengthMode_;
  focalLengthModeKnob_ = DD::Image::EnumerationKnob(f, &focalLengthMode_, kMwFocalLengthModes,
                                                    "focal_length_mode", " ");
  DD::Image::SetFlags(f, 0x6100);
  trackModeStore(before);
}

void CameraInput::processFocalLengthViewKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::Knob* k = DD::Image::ArrayKnob(f, &focalLengthView_, 1, 1, "focal_length_view", "");
  DD::Image::SetFlags(f, 0x2004000);
  DD::Image::Tooltip(f, "Current focal length.");
  if (k && k->arrayKnob()) k->arrayKnob()->setValueProvider(&provider_);
}

void CameraInput::processResultKnobs(DD::Image::Knob_Closure& f, bool) {
  // Must run before the FloatKnob call, which may store a new value into focalLength_;
  // prevCameraFocalLength() later converts the value kept here.
  if (!f.makeKnobs()) prevFocalLength_ = focalLength_;
  focalLengthKnob_ = DD::Image::FloatKnob(f, &focalLength_, "focal_length", "focal length");
  DD::Image::SetRange(f, static_cast<double>(1e-5f), 200.0);
  DD::Image::SetFlags(f, 0x6000);
  DD::Image::ClearFlags(f, DD::Image::Knob::LOG_SLIDER);
  DD::Image::Tooltip(f, kFocalLengthTooltip);
  if (focalLengthKnob_) {
    // Mode 0 disables the knob, because the camera then supplies the focal length.
    const int mode = cameraFocalLengthMode();
    if (mode == 1 || mode == 2)
      focalLengthKnob_->enable();
    else if (mode == 0)
      focalLengthKnob_->disable();
  }
}

// Answers true just for the two knobs handled here; for other names the caller learns that nothing
// was done.
bool CameraInput::knob_changed(DD::Image::Knob* knob) {
  if (!knob) return false;
  if (knob->name() == "focal_length_mode") {
    focalLengthModeChangedCallback_();
    return true;
  }
  if (knob->name() == "focal_length") {
    focalLengthChangedCallback_(true, false);
    return true;
  }
  return false;
}

// Asks the knob first, since the field is refreshed only when a store pass runs and can lag behind
// a fresh edit.
int CameraInput::cameraFocalLengthMode() const {
  if (focalLengthModeKnob_) return static_cast<int>(focalLengthModeKnob_->get_value());
  return focalLengthMode_;
}

// Null both when nothing is connected and when the input is not a camera, so callers check for
// null or use cameraOrDefault().
DD::Image::CameraOp* CameraInput::camera() const {
  return dynamic_cast<DD::Image::CameraOp*>(adapter_->cameraInput());
}

DD::Image::CameraOp* CameraInput::cameraOrDefault() const {
  DD::Image::CameraOp* cam = camera();
  return cam ? cam : DD::Image::CameraOp::default_camera();
}

bool CameraInput::isDefaultCamera() const {
  DD::Image::CameraOp* cam = camera();
  return !cam || cam == DD::Image::CameraOp::default_camera();
}

// The camera's world matrix is the inverse of its view matrix. Without a camera it is the
// identity, which places the viewpoint at the origin.
glm::mat4 CameraInput::cameraInverseViewMatAt(double frame) const {
  DD::Image::CameraOp* cam = camera();
  if (!cam) return glm::mat4(1.0f);
  cam->validate(true);
  return toGlm(cam->worldMatrixAt(DD::Image::OutputContext(frame)));
}

glm::mat4 CameraInput::cameraViewMatAt(double frame) const {
  return glm::inverse(cameraInverseViewMatAt(frame));
}

// The camera's own projection into pixels, with neither the custom focal length nor the pixel
// aspect applied. The conversion coefficients rely on this: taking them from cameraProjMatAt()
// instead would recurse, as that method uses them.
glm::mat4 CameraInput::cameraUnchangedProjMatAt(double frame) const {
  DD::Image::CameraOp* cam = cameraOrDefault();
  cam->validate(true);
  DD::Image::Matrix4 m;
  const DD::Image::Format& image = adapter_->imageFormat();
  DD::Image::Format square(DD::Image::Box(image.x(), image.y(), image.r(), image.t()));
  // Forcing square pixels keeps the aspect out of the matrix, leaving cameraProjMatAt() to apply
  // it once.
  square.pixel_aspect(1.0);
  DD::Image::CameraOp::to_format(m, &square);
  if (cam == DD::Image::CameraOp::default_camera())
    m = m * cam->projection();
  else
    m = m * cam->projectionAt(DD::Image::OutputContext(frame));
  return toGlm(m);
}

float CameraInput::cameraFocalMmAt(double frame) const {
  DD::Image::CameraOp* cam = cameraOrDefault();
  cam->validate(true);
  if (cam == DD::Image::CameraOp::default_camera()) return static_cast<float>(cam->focalLengthMm());
  return static_cast<float>(cam->lensAt(DD::Image::OutputContext(frame)).focalMm);
}

// Millimetres per projection pixel at the frame: a 50 mm lens with a projection focal of 2000
// gives 0.025. Returns 0 when either number is unusable, which makes the setters' result fail
// usableMm().
float CameraInput::camerafocalLengthPxToMmCoefAt(double frame) const {
  const float mm = cameraFocalMmAt(frame);
  const float px = cameraUnchangedProjMatAt(frame)[0][0];
  if (!usableMm(mm) || !(std::isfinite(px) && px > 0.0f)) return 0.0f;
  return mm / px;
}

// The reciprocal, so 0.025 becomes 40 pixels per millimetre. A coefficient of 0 turns into
// infinity, which cameraProjMatAt() filters out with its finite check.
float CameraInput::camerafocalLengthMmToPxCoefAt(double frame) const {
  return 1.0f / camerafocalLengthPxToMmCoefAt(frame);
}

glm::mat4 CameraInput::cameraProjMatAt(double frame) const {
  glm::mat4 p = cameraUnchangedProjMatAt(frame);
  // A custom length replaces both focal terms: 35 mm at 40 pixels per millimetre gives 1400. If
  // the product is not finite and positive, the camera's own terms stay.
  if (cameraFocalLengthMode() != 0) {
    const float coef = camerafocalLengthMmToPxCoefAt(frame);
    const float f = customFocalLengthMmAt(frame) * coef;
    if (std::isfinite(f) && f > 0.0f) p[0][0] = p[1][1] = f;
  }
  // The aspect is applied only while both focal terms are equal; a projection that already scales
  // x and y differently is left as it is.
  if (p[0][0] == p[1][1]) {
    const DD::Image::Format& format = adapter_->imageFormat();
    const double aspect = format.pixel_aspect();
    if (std::isfinite(aspect) && aspect > 0.0 && aspect != 1.0) {
      // The pixel aspect stretches the picture's rows about the format
      // area's centre line, as the host's to_format does, so a principal
      // point off that line (a lens window moved up or down) keeps its
      // place on the plate: y' = a y + (1 - a) centre, in homogeneous form.
      const float a = static_cast<float>(aspect);
      const float centre = static_cast<float>(format.y() + format.height() / 2.0);
      // With a = 2 and centre = 500, a point at y = 600 goes to 1200 - 500 = 700, so its distance
      // from the centre line doubles from 100 to 200 while the line itself stays put.
      for (int c = 0; c < 4; ++c) p[c][1] = a * p[c][1] + (1.0f - a) * centre * p[c][3];
    } else {
      p[1][1] *= static_cast<float>(aspect);
    }
  }
  return p;
}

glm::mat4 CameraInput::cameraViewProjMatAt(double frame) const {
  return cameraProjMatAt(frame) * cameraViewMatAt(frame);
}

// Reads the horizontal term, which the pixel aspect step does not touch.
float CameraInput::cameraFocalLengthAt(double frame) const { return cameraProjMatAt(frame)[0][0]; }

float CameraInput::customFocalLengthMmAt(double frame) const {
  if (!focalLengthKnob_) return focalLength_;
  return static_cast<float>(focalLengthKnob_->get_value_at(frame));
}

// Converts the length saved by processResultKnobs() with the camera's coefficient at the UI frame,
// so it reflects the present camera and not the one in use when the value was saved.
float CameraInput::prevCameraFocalLength() const {
  return prevFocalLength_ * camerafocalLengthMmToPxCoefAt(adapter_->uiContext().frame());
}

bool CameraInput::setCameraFocalLength(float projectionFocal) {
  if (!focalLengthKnob_) return false;
  // A projection focal of 2000 at 0.025 millimetres per pixel is stored as 50.
  const float mm =
      projectionFocal * camerafocalLengthPxToMmCoefAt(adapter_->outputContext().frame());
  if (!usableMm(mm)) {
    warnNoConversion();
    return false;
  }
  focalLengthKnob_->set_value(mm);
  return true;
}

bool CameraInput::setCameraFocalLength(float projectionFocal, Undo& undo) {
  // The knob is registered while it still has its old value, and this happens even if the write is
  // then refused.
  if (focalLengthKnob_) undo.addKnob(*focalLengthKnob_);
  return setCameraFocalLength(projectionFocal);
}

bool CameraInput::setCameraFocalLengthAt(double frame, float projectionFocal) {
  if (!focalLengthKnob_) return false;
  const float mm = projectionFocal * camerafocalLengthPxToMmCoefAt(frame);
  if (!usableMm(mm)) {
    warnNoConversion();
    return false;
  }
  // The constant mode writes without a frame so that no key appears; other modes write at the
  // given frame.
  if (cameraFocalLengthMode() == 1)
    focalLengthKnob_->set_value(mm);
  else
    focalLengthKnob_->set_value_at(mm, frame);
  return true;
}

bool CameraInput::setCameraFocalLengthAt(double frame, float projectionFocal, Undo& undo) {
  if (focalLengthKnob_) undo.addKnob(*focalLengthKnob_);
  return setCameraFocalLengthAt(frame, projectionFocal);
}

void CameraInput::setCameraFocalLengthKeyAt(double frame) {
  if (focalLengthKnob_) focalLengthKnob_->set_key(frame);
}

void CameraInput::setCameraFocalLengthKeyAt(double frame, Undo& undo) {
  if (focalLengthKnob_) undo.addKnob(*focalLengthKnob_);
  setCameraFocalLengthKeyAt(frame);
}

void CameraInput::removeCameraFocalLengthKeyAt(double frame) {
  if (focalLengthKnob_) focalLengthKnob_->remove_key_at(frame);
}

void CameraInput::removeCameraFocalLengthKeyAt(double frame, Undo& undo) {
  if (focalLengthKnob_) undo.addKnob(*focalLengthKnob_);
  removeCameraFocalLengthKeyAt(frame);
}

bool CameraInput::askUserToConfirmFocalLengthModeChange() {
  return DD::Image::Op::message_f('?', "%s", kModeQuestion) != 0;
}

// Prepares the knob for the mode just chosen. Mode 0 changes nothing here, so keys survive a visit
// to the camera's focal length. Mode 1 leaves a single constant, mode 2 an animated knob with at
// least a first key at the UI frame.
void CameraInput::onCameraFocalLengthModeChangedCallback() {
  if (!focalLengthKnob_) return;
  const int mode = cameraFocalLengthMode();
  const double uiFrame = adapter_->uiContext().frame();
  auto cameraMm = [&] {
    // Multiplying the coefficient by the same projection term gives back the lens in millimetres,
    // or an unusable number when the coefficient was 0.
    return camerafocalLengthPxToMmCoefAt(uiFrame) * cameraUnchangedProjMatAt(uiFrame)[0][0];
  };
  if (mode == 1) {
    if (!focalLengthKnob_->is_animated()) {
      // A stored 0 counts as not yet set and is seeded from the camera; any other constant is
      // kept.
      if (focalLengthKnob_->get_value() == 0.0) {
        const float mm = cameraMm();
        if (usableMm(mm))
          focalLengthKnob_->set_value(mm);
        else
          warnNoConversion();
      }
      return;
    }
    // The question appears only when two or more keys would be lost; a single key is flattened
    // without asking.
    if (focalLengthKnob_->getKeyCount() >= 2 && !askUserToConfirmFocalLengthModeChange()) {
      // Back to the mode the user came from (the varying mode, or the
      // camera's focal length when switching directly from there).
      const int restore = (modeBeforeChange_ == 1) ? 2 : modeBeforeChange_;
      // A recorded mode of 1 was turned into 2 above, because restoring 1 would bring back the
      // very mode just declined.
      if (focalLengthModeKnob_) focalLengthModeKnob_->set_value(restore);
      // The field and the record follow the knob, so the next store pass finds no change and
      // trackModeStore() keeps the record.
      focalLengthMode_ = restore;
      modeBeforeChange_ = restore;
      return;
    }
    // Read before the animation is cleared, as the curve is gone afterwards. With keys of 35 and
    // 50 and the UI frame on the second, the constant becomes 50.
    const double v = focalLengthKnob_->get_value_at(uiFrame);
    focalLengthKnob_->clear_animated();
    focalLengthKnob_->set_value(v);
  } else if (mode == 2) {
    if (focalLengthKnob_->is_animated()) return;
    // Taken before the knob becomes animated, so the former constant can serve as the first key.
    const double v = focalLengthKnob_->get_value();
    focalLengthKnob_->set_animated();
    if (v != 0.0) {
      focalLengthKnob_->set_value_at(v, uiFrame);
    } else {
      const float mm = cameraMm();
      if (!usableMm(mm)) warnNoConversion();
      // Without a usable camera length the key is still set, holding the 0 already in v.
      focalLengthKnob_->set_value_at(usableMm(mm) ? mm : v, uiFrame);
    }
  }
}

// Keeps the object looking the same through the camera when its scale changes, by moving each
// transformation key along the line from the camera. Rotations are kept. A previous scale of 0 or
// a ratio that is not finite leaves the keys alone.
void CameraInput::onScaleChangeCallback(float previousScale, float newScale, Undo& undo) {
  if (previousScale == 0.0f) return;
  const float k = newScale / previousScale;
  if (!std::isfinite(k)) return;
  // Every key's new transform is computed before any is written: a channel
  // without a key at a later frame is read from its curve, which a write at
  // an earlier frame would already have moved.
  struct Moved {
    double frame;
    glm::vec3 rotation;
    glm::vec3 translation;
  };
  std::vector<Moved> moved;
  for (double t : adapter_->globalTransformationKeyFrames()) {
    // The fourth column of the inverse view matrix is the camera's position at that key.
    const glm::vec3 c(cameraInverseViewMatAt(t)[3]);
    const std::pair<glm::vec3, glm::vec3> rt = adapter_->globalTransformationAt(t);
    // Scales the offset from the camera by k. With the camera at 10, the object at 4 and k = 2,
    // the result is -10 + 8 = -2, so the distance grows from 6 to 12.
    moved.push_back({t, rt.first, c * (1.0f - k) + rt.second * k});
  }
  // Declared ahead of the loop so that it stays alive across every write.
  DD::Image::KnobChangeGroup group;
  for (const Moved& m : moved)
    adapter_->setGlobalTransformationAt(m.frame, m.rotation, m.translation, undo);
}

}  // namespace cn
