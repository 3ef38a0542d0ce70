/*
 * Connects a face node to its pin knob "controls" and to the button that centres the object. The
 * derived classes create the knob in processStakerigKnobs(), and the base forwards knob passes,
 * knob changes and camera events to it. Until then pinKnob_ is null and the forwarding methods do
 * nothing or return a neutral result.
 */
#include "facetool/face_stakerig.h"

#include "face/solver/rigidity.h"
#include "facetool/face_stakerig_i.h"
#include "facetool/face_stakerig_knob.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "pins/centering.h"

namespace mn::sr {

namespace {
constexpr DD::Image::Knob::FlagMask kNoRerender = 0x4000;
}  // namespace

FaceStakerigBase::FaceStakerigBase(const boost::shared_ptr<FaceStakerigI>& adapter) : adapter_(adapter) {}

FaceStakerigBase::~FaceStakerigBase() = default;

void FaceStakerigBase::processCenteringKnobs(DD::Image::Knob_Closure& f) {
  // knob_changed() recognises the button by this name, so the two strings must stay equal.
  DD::Image::ButtonKnob(f, "center_geo", "center geo");
  DD::Image::Tooltip(f, "Place the object in 3D space so it will be visible in the frame.");
  DD::Image::SetFlags(f, kNoRerender);
}

// Declares nothing while pinKnob_ is null, so processStakerigKnobs() has to come earlier in the
// first pass.
void FaceStakerigBase::processModelKnobs(DD::Image::Knob_Closure& f) {
  if (pinKnob_) pinKnob_->processModelKnobs(f);
}

void FaceStakerigBase::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  if (pinKnob_) pinKnob_->processColorSetupKnobs(f);
}

int FaceStakerigBase::knob_changed(DD::Image::Knob* k) {
  if (!k) return 0;
  if (k->name() == "center_geo") {
    ::sr::doCenterGeo(*adapter_);  // warns itself when it has to skip
    // Reports the change as handled even when centring was skipped.
    return 1;
  }
  return pinKnob_ && pinKnob_->knob_changed(k) ? 1 : 0;
}

void FaceStakerigBase::removeKeysAt(double frame, cn::Undo& undo) {
  if (pinKnob_) pinKnob_->removeKeysAt(frame, undo);
}

cn::DrawingDisabler FaceStakerigBase::disablePinsDrawing() {
  return pinKnob_ ? pinKnob_->disablePinsDrawing() : cn::DrawingDisabler(noKnobCounter_);
}

void FaceStakerigBase::onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes) {
  if (pinKnob_) pinKnob_->onCameraFocalLengthChanged(keepUiFrame, useNodeKeyframes);
}

void FaceStakerigBase::onCameraFocalLengthModeChangedCallback() {
  if (pinKnob_) pinKnob_->onCameraFocalLengthModeChanged();
}

// The result is stored unconditionally, so a null from create() would turn the forwarding methods
// into no-ops.
FaceStakerigKnobBase* Mienmold::processStakerigKnobs(DD::Image::Knob_Closure& f) {
  pinKnob_ = MienmoldKnob::create(f, this, "controls");
  return pinKnob_;
}

FaceStakerigKnobBase* FaceEmotions::processStakerigKnobs(DD::Image::Knob_Closure& f) {
  pinKnob_ = FaceEmotionsKnob::create(f, this, "controls");
  return pinKnob_;
}

// Without a knob, the default rigidity goes through the conversion to a residual scale, and the
// frame has no influence.
double FaceEmotions::residualsWeightScaleAt(double frame) const {
  return pinKnob_ ? pinKnob_->residualsWeightScaleAt(frame)
                  : mn::reg::rigidityKnob2residualsScale(FaceStakerigKnobBase::kDefaultRigidity);
}

}  // namespace mn::sr
