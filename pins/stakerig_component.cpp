/*
 * Declares a node's centering buttons and pin knob and routes the node's events to them. The two
 * buttons are handled here by name, and other knob changes go on to the pin knob. Until
 * processStakerigKnobs has created that knob, the forwarding methods do nothing.
 */
#include "pins/stakerig_component.h"

#include "core/rigged/scene_holder.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "pins/centering.h"
#include "pins/stakerig_i.h"
#include "pins/stakerig_knob.h"

namespace sr {

namespace {
constexpr DD::Image::Knob::FlagMask kNoRerender = 0x4000;
}  // namespace

// The callback captures this, so the component has to stay at its address for as long as the node
// can call it.
Stakerig::Stakerig(const boost::shared_ptr<StakerigI>& node) : node_(node) {
  if (node_) node_->addSceneChangeCallback([this](const rg::SceneHolder& scene) { onSceneChangeCallback(scene); });
}

void Stakerig::processCenteringKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::ButtonKnob(f, "center_geo", "center geo");
  DD::Image::Tooltip(f, "Place the object in 3D space so it will be visible in the frame.");
  DD::Image::SetFlags(f, kNoRerender);
  resetBones_ = DD::Image::ButtonKnob(f, "reset_bones", "reset bones");
  DD::Image::Tooltip(f, "Load bone transformation from input in the current frame.");
  DD::Image::SetFlags(f, kNoRerender);
  DD::Image::SpacerKnob(f, 5);
}

StakerigKnobBase* Stakerig::processStakerigKnobs(DD::Image::Knob_Closure& f) {
  pinKnob_ = StakerigKnob::create(f, this, "controls");
  return pinKnob_;
}

// Declares nothing unless processStakerigKnobs ran first, since the color knobs belong to the pin
// knob.
void Stakerig::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  if (pinKnob_) pinKnob_->processColorSetupKnobs(f);
}

bool Stakerig::knob_changed(DD::Image::Knob* k) {
  if (!k) return false;
  if (k->name() == "center_geo") {
    sr::doCenterGeo(*node_);  // warns itself when it has to skip
    return true;
  }
  if (k->name() == "reset_bones") {
    sr::doResetBones(*node_);
    return true;
  }
  // False tells the caller that the change was not handled, which is also the answer while no pin
  // knob exists.
  return pinKnob_ && pinKnob_->knob_changed(k);
}

void Stakerig::removeKeysAt(double frame, cn::Undo& undo) {
  if (pinKnob_) pinKnob_->removeKeysAt(frame, undo);
}

// Without a pin knob the guard is built on the component's own counter, so the caller gets one to
// hold either way.
cn::DrawingDisabler Stakerig::disablePinsDrawing() {
  return pinKnob_ ? pinKnob_->disablePinsDrawing() : cn::DrawingDisabler(noKnobCounter_);
}

void Stakerig::onCameraFocalLengthModeChangedCallback() {
  if (pinKnob_) pinKnob_->onCameraFocalLengthModeChanged();
}

void Stakerig::onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes) {
  if (pinKnob_) pinKnob_->onCameraFocalLengthChanged(keepUiFrame, useNodeKeyframes);
}

void Stakerig::onSceneChangeCallback(const rg::SceneHolder& scene) {
  // Before the buttons exist there is nothing to show or hide.
  if (resetBones_) resetBones_->visible(scene.getBonesCount() > 0);
}

}  // namespace sr
