#pragma once

// The face pin editor component of the face nodes: it owns the pin knob
// "controls" (made in the node's first knobs pass), adds the centering
// button, the rigidity and colour knobs, and routes knob changes, keyframe
// removal, focal-length callbacks and drawing guards to the knob. Mienmold
// is the face-model node's variant (pins on several keyframes fit one set
// of identity arguments), FaceEmotions the tracker's (the current frame's
// pins fit that frame's expression arguments). Host UI thread only.

#include <cstddef>

#include <boost/shared_ptr.hpp>

#include "core/utils/drawing_disabler.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
}  // namespace DD::Image

namespace cn {
class Undo;
}  // namespace cn

namespace mn::sr {

class FaceStakerigI;
class FaceStakerigKnobBase;

class FaceStakerigBase {
 public:
  explicit FaceStakerigBase(const boost::shared_ptr<FaceStakerigI>& adapter);
  virtual ~FaceStakerigBase();
  FaceStakerigBase(const FaceStakerigBase&) = delete;
  FaceStakerigBase& operator=(const FaceStakerigBase&) = delete;

  // Makes (first pass) or finds the pin knob "controls" with its own knobs,
  // keeps it and returns it.
  virtual FaceStakerigKnobBase* processStakerigKnobs(DD::Image::Knob_Closure& f) = 0;

  // "center_geo".
  void processCenteringKnobs(DD::Image::Knob_Closure& f);
  // "auto_rigidity", a blank row, "model_rigidity" (nothing before the pin
  // knob exists).
  void processModelKnobs(DD::Image::Knob_Closure& f);
  // "pins_color", "residuals_color" and, in the tracker, "unpinned_pins_color".
  void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  // "center_geo" centres the face at the current frame; any other knob goes
  // to the pin knob. 1 when handled.
  int knob_changed(DD::Image::Knob* k);
  // A user keyframe was removed: its pins go, in the caller's undo step.
  void removeKeysAt(double frame, cn::Undo& undo);
  // Pins are neither drawn nor clickable while a returned guard lives.
  cn::DrawingDisabler disablePinsDrawing();
  void onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes);
  void onCameraFocalLengthModeChangedCallback();

  FaceStakerigI& interface() const { return *adapter_; }
  const boost::shared_ptr<FaceStakerigI>& adapter() const { return adapter_; }
  // Null before processStakerigKnobs.
  FaceStakerigKnobBase* pinKnob() const { return pinKnob_; }

 protected:
  boost::shared_ptr<FaceStakerigI> adapter_;
  FaceStakerigKnobBase* pinKnob_ = nullptr;

 private:
  // The guard handed out before the pin knob exists.
  std::size_t noKnobCounter_ = 0;
};

// The face-model node's variant: MienmoldKnob, pins per keyframe.
class Mienmold : public FaceStakerigBase {
 public:
  explicit Mienmold(const boost::shared_ptr<FaceStakerigI>& adapter) : FaceStakerigBase(adapter) {}
  FaceStakerigKnobBase* processStakerigKnobs(DD::Image::Knob_Closure& f) override;
};

// The tracker's variant: FaceEmotionsKnob, animated pins.
class FaceEmotions : public FaceStakerigBase {
 public:
  explicit FaceEmotions(const boost::shared_ptr<FaceStakerigI>& adapter) : FaceStakerigBase(adapter) {}
  FaceStakerigKnobBase* processStakerigKnobs(DD::Image::Knob_Closure& f) override;
  // The residual weight scale of the per-frame face solve at the frame
  // (FaceStakerigKnobBase::residualsWeightScaleAt); before the pin knob
  // exists, that of the default rigidity.
  double residualsWeightScaleAt(double frame) const;
};

}  // namespace mn::sr
