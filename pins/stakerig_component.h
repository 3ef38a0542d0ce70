#pragma once

// The pin-alignment component of a node: the "center geo" and "reset bones"
// buttons, the pin knob "controls" and the forwarding of the node's
// focal-length, keyframe and drawing requests to that knob. It sees its
// node only through StakerigI. Held by value by its node; host UI thread.

#include <boost/shared_ptr.hpp>

#include "core/utils/drawing_disabler.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
}  // namespace DD::Image

namespace rg {
class SceneHolder;
}  // namespace rg

namespace cn {
class Undo;
}  // namespace cn

namespace sr {

class StakerigI;
class StakerigKnobBase;

class Stakerig {
 public:
  explicit Stakerig(const boost::shared_ptr<StakerigI>& node);

  // "center_geo", "reset_bones" (shown only for a scene with bones), a spacer.
  void processCenteringKnobs(DD::Image::Knob_Closure& f);
  // The pin knob "controls" with its own knobs; returns it.
  StakerigKnobBase* processStakerigKnobs(DD::Image::Knob_Closure& f);
  void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  bool knob_changed(DD::Image::Knob* k);

  // The pins lose their data at `frame` (a user keyframe was removed), in
  // the caller's undo step.
  void removeKeysAt(double frame, cn::Undo& undo);
  // Pins are neither drawn nor clickable while a returned guard lives.
  cn::DrawingDisabler disablePinsDrawing();
  void onCameraFocalLengthModeChangedCallback();
  void onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes);

  StakerigI& interface() { return *node_; }
  StakerigKnobBase* pinKnob() const { return pinKnob_; }

 private:
  void onSceneChangeCallback(const rg::SceneHolder& scene);

  boost::shared_ptr<StakerigI> node_;
  StakerigKnobBase* pinKnob_ = nullptr;
  DD::Image::Knob* resetBones_ = nullptr;
  // The guard handed out before the pin knob exists.
  std::size_t noKnobCounter_ = 0;
};

}  // namespace sr
