#pragma once

// The pin knob: how the user places, drags, unpins and deletes pins in the
// 2D viewer. StakerigKnobBase turns viewer events into pin operations (one
// undo step per interaction), draws the pins of the UI frame with their
// residual lines and registers one handle per pin; a derived knob provides
// the pin storage and the pose update. StakerigKnob is the knob of the
// rigid/rigged object nodes: animated pin storage, "spring pins back" and
// "estimate focal length".
//
// Frames: the UI frame is the host UI context's frame (double); every call
// into the pin storage takes it truncated toward zero.
//
// Host UI thread only.

#include <cstddef>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/scene/mvp.h"
#include "core/utils/drawing_disabler.h"
#include "ndk/Knob.h"
#include "pins/pins_storage.h"
#include "pins/projector.h"

namespace DD::Image {
class ViewerContext;
}  // namespace DD::Image

namespace rg {
class Geo;
struct SurfacePoint;
}  // namespace rg

namespace sr {

namespace detail {
class DepthTile;
}  // namespace detail

class StakerigI;
class Stakerig;

class StakerigKnobBase : public DD::Image::Knob {
 public:
  StakerigKnobBase(DD::Image::Knob_Closure* f, StakerigI& node, const char* name, bool withPinUnpin);
  ~StakerigKnobBase() override;

  const char* Class() const override { return "StakerigKnobBase"; }
  bool build_handle(DD::Image::ViewerContext* ctx) override;
  void draw_handle(DD::Image::ViewerContext* ctx) override;
  bool not_default() const override { return true; }

  // Slot order frozen: derived knobs (face pin knobs) append after these.
  virtual void knobs(DD::Image::Knob_Closure& f);
  virtual bool knob_changed(DD::Image::Knob* k);
  virtual void processColorSetupKnobs(DD::Image::Knob_Closure& f);
  virtual void onCameraFocalLengthModeChanged() = 0;
  virtual void removePins();
  virtual bool doTransformationRecalculationOnFlChange();
  virtual bool doTransformationRecalculationOnRemovePin();
  virtual void startInteractionWithPin(int pin, const glm::vec2& mouse, bool newPin);
  virtual void updateKnobs(double frame, const Projector& projector) = 0;
  virtual void drawAllPins(DD::Image::ViewerContext* ctx);
  virtual GeneralPinsStorageI& pointTable() = 0;
  virtual bool doSpringPinsBack() const = 0;

  void removeKeysAt(double frame, cn::Undo& undo);
  const rg::Geo& transformedGeoAt(double frame) const;
  // Moves pin `pin` to the drag position (fine: offset from the press
  // divided by 3.333). The position is always stored; the pose is solved at
  // most once between two handle-drawing passes.
  void changeHandler(int pin, const Projector& projector, const glm::vec2& mouse, bool fine);
  cn::DrawingDisabler disablePinsDrawing() { return cn::DrawingDisabler(disableCounter_); }
  bool approveHandler(const glm::vec2& mouse, const cn::scene::Mvp& mvp, rg::SurfacePoint& out) const;
  cn::scene::Mvp get2dModeMvp(double frame) const;
  void finishInteractionWithPin();
  void recalcTransformationsWithPrevImagePoints(float previous, float next, bool keepUiFrame,
                                                bool useNodeKeyframes);
  void onCameraFocalLengthChanged(bool keepUiFrame, bool useNodeKeyframes);

  bool fieldCallback(DD::Image::ViewerContext* ctx);
  bool handlerCallback(DD::Image::ViewerContext* ctx, int pin);
  bool handlerLMBCallback(DD::Image::ViewerContext* ctx, int pin);
  // Runs f so that nothing it throws reaches the host: the node's error
  // then, and false.
  template <typename F>
  bool guarded(F&& f);
  static bool fieldCallbackCaller(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index);
  static bool handlerCallbackCaller(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index);

  const PinInteractionContext& interaction() const { return interaction_; }
  bool solveAllowed() const { return solveAllowed_; }
  const glm::vec4& pinsColour() const { return pinsColour_; }
  const glm::vec4& residualsColour() const { return residualsColour_; }
  const glm::vec4& unpinnedPinsColour() const { return unpinnedColour_; }

 protected:
  double uiFrame() const;
  int uiFrameInt() const { return static_cast<int>(uiFrame()); }
  // The storage index of the pin being dragged, for the rigged solve; -1
  // when none (also after the interaction deleted its pin).
  int draggedPin() const { return draggedPin_; }
  StakerigI& node_;

 private:
  void drawResidualAndPin(DD::Image::ViewerContext* ctx, const cn::scene::Mvp& mvp,
                          const glm::mat4& commonMvp, const glm::mat4& viewport,
                          const glm::vec3& objectPoint, const glm::vec2& imagePos,
                          const glm::vec4& colour, int index, const detail::DepthTile* tile);

  glm::vec4 pinsColour_{1.0f, 0.0f, 0.0f, 1.0f};
  glm::vec4 residualsColour_{0.0f, 1.0f, 1.0f, 0.5f};
  glm::vec4 unpinnedColour_{1.0f, 1.0f, 0.0f, 1.0f};
  std::size_t disableCounter_ = 0;
  PinInteractionContext interaction_;
  bool solveAllowed_ = true;
  bool withPinUnpin_;
  // The last drag position not yet solved for (throttled), solved at release.
  bool pendingSolve_ = false;
  int draggedPin_ = -1;
};

namespace detail {

// The projector of the pin knob: matrices from get2dModeMvp, geometry from
// the node. Lives for one call; owns nothing.
class SRProjector : public Projector {
 public:
  SRProjector(const StakerigKnobBase& knob, DD::Image::ViewerContext* ctx) : knob_(knob), ctx_(ctx) {}
  bool getSurfacePoint(double frame, const rg::SurfacePoint& sp, glm::vec3& out) const override;
  cn::scene::Mvp getMvp(double frame) const override { return knob_.get2dModeMvp(frame); }

 private:
  const StakerigKnobBase& knob_;
  DD::Image::ViewerContext* ctx_;
};

}  // namespace detail

class StakerigKnob : public StakerigKnobBase {
 public:
  StakerigKnob(DD::Image::Knob_Closure* f, StakerigI& node, const char* name);

  // Declares the custom knob (made only in the closure's make pass) and its
  // own knobs; returns the node's pin knob.
  static StakerigKnobBase* create(DD::Image::Knob_Closure& f, StakerigI& node, const char* name);
  // The same for a component: its node interface, the component as the
  // custom knob's data.
  static StakerigKnobBase* create(DD::Image::Knob_Closure& f, Stakerig* component, const char* name);

  const char* Class() const override { return "StakerigKnob"; }
  void draw_handle(DD::Image::ViewerContext* ctx) override;
  void knobs(DD::Image::Knob_Closure& f) override;
  bool knob_changed(DD::Image::Knob* k) override;
  void onCameraFocalLengthModeChanged() override;
  void updateKnobs(double frame, const Projector& projector) override;
  GeneralPinsStorageI& pointTable() override { return storage_; }
  bool doSpringPinsBack() const override { return springPinsBack_; }

  void dropResiduals();
  bool estimateFocalLength() const { return estimateFocalLength_; }
  double estimationFrame() const { return estimationFrame_; }
  AnimatedPinsStorageKnobHolder& storage() { return storage_; }

 private:
  AnimatedPinsStorageKnobHolder storage_;
  bool estimateFocalLength_ = false;
  double estimationFrame_ = 0.0;
  bool springPinsBack_ = true;
  DD::Image::Knob* estimateKnob_ = nullptr;
};

}  // namespace sr
