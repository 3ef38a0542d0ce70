/*
 * Turns mouse events in the 2D viewer into edits of a pin table and into new poses of the node's
 * object. A drawing pass draws the pins and registers their handles; the host later calls the
 * static callback callers, which run the member callbacks under a guard. A press opens an
 * interaction with its undo record, drags move the pin and solve through updateKnobs, and the
 * release solves what is left, springs the pins back and closes the interaction. The interaction,
 * solveAllowed_ and pendingSolve_ carry the state between these calls.
 */
#include "pins/stakerig_knob.h"

#include <GL/gl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/geometer.h"
#include "host/framework/knob_change_guard.h"
#include "host/framework/undo.h"
#include "ndk/Op.h"
#include "ndk/Knobs.h"
#include "ndk/OutputContext.h"
#include "ndk/ViewerContext.h"
#include "pins/focal_recalc.h"
#include "pins/pin_drawing.h"
#include "pins/pose_update.h"
#include "pins/press_hit.h"
#include "pins/stakerig_component.h"
#include "pins/stakerig_i.h"
#include "pins/viewer_helpers.h"

namespace sr {

using DD::Image::ViewerContext;

namespace {

constexpr int kLeftButton = 1;
constexpr int kRightButton = 3;
constexpr int kFieldHandleContext = 20;
constexpr int kPinHandleContext = 0;
// Negative, so it can't equal a pin handle's index, which is a storage index counted from zero.
constexpr int kFieldHandleIndex = -2;
constexpr DD::Image::Knob::FlagMask kNoRerender = 0x4000;
constexpr DD::Image::Knob::FlagMask kNoAnimation = 0x100;

// Pins of `frame` with their storage indices. The animated storage skips a
// pin whose position can't be had (no stored position, surface point off the
// geometry or not projectable), so the indices are read alongside.
void pinsWithIndices(GeneralPinsStorageI& table, int frame, const Projector& projector, bool onlyEnabled,
                     std::vector<hx::Pin>& pins, std::vector<std::size_t>& indices) {
  if (auto* animated = dynamic_cast<AnimatedPinsStorageKnobHolder*>(&table)) {
    detail::fillPointVectors(animated->pinsStorage(), frame, projector, pins, onlyEnabled, &indices);
    return;
  }
  if (onlyEnabled) {
    table.fillWithEnabledPointVectors(frame, projector, pins);
  } else {
    table.fillPointVectors(frame, projector, pins);
  }
  // Other storages report no indices, so a pin gets its place in the filled list: three pins give
  // 0, 1, 2.
  indices.resize(pins.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
}

}  // namespace

// ---- SRProjector ----

bool detail::SRProjector::getSurfacePoint(double frame, const rg::SurfacePoint& sp, glm::vec3& out) const {
  (void)ctx_;
  return rg::getSurfacePoint(knob_.transformedGeoAt(frame), sp, out);
}

// ---- StakerigKnobBase ----

StakerigKnobBase::StakerigKnobBase(DD::Image::Knob_Closure* f, StakerigI& node, const char* name,
                                   bool withPinUnpin)
    : DD::Image::Knob(f, name), node_(node), withPinUnpin_(withPinUnpin) {}

StakerigKnobBase::~StakerigKnobBase() = default;

double StakerigKnobBase::uiFrame() const { return node_.uiContext().frame(); }

const rg::Geo& StakerigKnobBase::transformedGeoAt(double frame) const {
  return const_cast<StakerigI&>(node_).transformedGeoAt(frame);
}

// The inverse is computed from the view matrix just read, so the two agree for the given frame.
cn::scene::Mvp StakerigKnobBase::get2dModeMvp(double frame) const {
  cn::scene::Mvp mvp;
  mvp.model = node_.globalTransformationMatAt(frame);
  mvp.view = node_.cameraViewMatAt(frame);
  mvp.inverseView = glm::inverse(mvp.view);
  mvp.projection = node_.cameraProjMatAt(frame);
  return mvp;
}

// True when the mouse is over a face of the object as posed at the UI frame. The caller must pass
// the matrices of that same frame, or the test would mix two poses.
bool StakerigKnobBase::approveHandler(const glm::vec2& mouse, const cn::scene::Mvp& mvp,
                                      rg::SurfacePoint& out) const {
  // The brute-force hit test's answer, with faces whose image box misses
  // the mouse skipped before the exact test.
  return detail::pressHit(transformedGeoAt(uiFrame()), mvp, node_.backFaceCulling(), mouse, &out) !=
         cn::scene::Geometer::kNoFace;
}

// The table goes into the caller's undo before it is cleared; recorded afterwards, the undo would
// hold the emptied state. Frame 12.7 clears the pins of frame 12.
void StakerigKnobBase::removeKeysAt(double frame, cn::Undo& undo) {
  pointTable().addToUndo(undo);
  pointTable().clearAt(static_cast<int>(frame));
}

// The handle needs a 2D viewer, a scene and an enabled knob. A disabler from disablePinsDrawing
// works on disableCounter_, and a count other than zero keeps the pins and their handles away.
bool StakerigKnobBase::build_handle(ViewerContext* ctx) {
  return ctx && ctx->viewer_mode() == DD::Image::VIEWER_2D && !node_.sceneHolder().empty() &&
         disableCounter_ == 0 && !flag(DD::Image::Knob::DISABLED);
}

void StakerigKnobBase::draw_handle(ViewerContext* ctx) {
  if (!ctx) return;
  const int e = ctx->event();
  // Mouse events pass through here as well as the line drawing pass, because the handles have to
  // be registered for the host to match a click to them.
  if (e != DD::Image::DRAW_LINES && e != DD::Image::PUSH && e != DD::Image::DRAG &&
      e != DD::Image::RELEASE)
    return;
  // Pins are drawn on the node's geometry; when that can't be built the node
  // shows why, and no pin is drawn or grabbed.
  if (!guarded([&] { drawAllPins(ctx); })) return;
  // The field handle takes the presses that belong to no pin; fieldCallback turns them into new
  // pins.
  begin_handle(kFieldHandleContext, ctx, &StakerigKnobBase::fieldCallbackCaller, kFieldHandleIndex, 0, 0, 0);
  // Reopens the gate that changeHandler closes after a solve. A pass that returned above leaves
  // the gate as it was.
  solveAllowed_ = true;
}

// The guard needs an op to report the error on. When the node interface has none, f is called
// directly and counts as completed.
template <typename F>
bool StakerigKnobBase::guarded(F&& f) {
  if (DD::Image::Op* op = node_.op()) return cn::guardedHostCallback(*op, std::forward<F>(f));
  f();
  return true;
}

void StakerigKnobBase::knobs(DD::Image::Knob_Closure& f) {
  // SetFlags acts on the knob declared last. Here that is the custom knob itself, which createKnob
  // declares just before calling knobs(), so no other knob may be declared ahead of this line.
  DD::Image::SetFlags(f, kNoRerender);
  DD::Image::ButtonKnob(f, "remove_pins", "remove pins");
  DD::Image::Tooltip(f, "Remove all pins.");
  DD::Image::SetFlags(f, kNoRerender);
  if (withPinUnpin_) {
    DD::Image::ButtonKnob(f, "pin_unpin", "pin/unpin");
    DD::Image::Tooltip(f, "Pin/unpin all pins on current frame.");
  }
  DD::Image::SpacerKnob(f, 5);
}

// The host reads and writes the four floats of each colour through these pointers, so the colours
// have to stay members that live as long as the knob.
void StakerigKnobBase::processColorSetupKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::AColorKnob(f, glm::value_ptr(pinsColour_), "pins_color", "pins");
  DD::Image::SetFlags(f, kNoRerender);
  DD::Image::Tooltip(f, "Specify pins color.");
  DD::Image::AColorKnob(f, glm::value_ptr(residualsColour_), "residuals_color", "residuals");
  DD::Image::SetFlags(f, kNoRerender);
  DD::Image::Tooltip(f, "Specify residual lines color.");
  if (withPinUnpin_) {
    DD::Image::AColorKnob(f, glm::value_ptr(unpinnedColour_), "unpinned_pins_color", "unpinned pins");
    DD::Image::SetFlags(f, kNoRerender);
    DD::Image::Tooltip(f, "Specify color for unpinned pins.");
  }
}

bool StakerigKnobBase::knob_changed(DD::Image::Knob* k) {
  // Runs for a change of whichever knob, even a null one, so that the derived knob follows the
  // focal length mode before the change itself is handled.
  onCameraFocalLengthModeChanged();
  if (!k) return false;
  if (k->name() == "remove_pins") {
    removePins();
    return true;
  }
  if (withPinUnpin_ && k->name() == "pin_unpin") {
    cn::Undo undo;
    pointTable().addToUndo(undo);
    const int f = uiFrameInt();
    // One pinned pin is enough to make the button unpin. With three pins of which one is pinned,
    // the first click unpins them all and the second pins all three.
    if (pointTable().allHandlersUnpinned(f)) {
      pointTable().pinHandlers(f);
    } else {
      pointTable().unpinHandlers(f);
    }
    return true;
  }
  return false;
}

void StakerigKnobBase::removePins() {
  cn::Undo undo;
  pointTable().addToUndo(undo);
  pointTable().clear();
}

// While an undo or redo runs, the host is putting old values back; a recalculation then would
// overwrite the restored transformations.
bool StakerigKnobBase::doTransformationRecalculationOnFlChange() {
  return node_.cameraFocalLengthMode() == 1 && !DD::Image::Knob::doingUndoRedo();
}

// With spring-back on, the pins have been put back onto the object after the last interaction, so
// removing one leaves the pose nothing to correct. With it off, the remaining pins may pull the
// object elsewhere.
bool StakerigKnobBase::doTransformationRecalculationOnRemovePin() { return !doSpringPinsBack(); }

// Must run before the caller edits the table, since it records the state that undo returns to. It
// also keeps the transformations and focal length from before the press, which the solve and the
// release need. For a new pin, the index is the one the pin is about to get.
void StakerigKnobBase::startInteractionWithPin(int pin, const glm::vec2& mouse, bool newPin) {
  const double f = uiFrame();
  const float fl = node_.cameraFocalLengthAt(f);
  interaction_.start(node_.allTransformationsAt(f), mouse, fl, pin);
  pendingSolve_ = false;
  draggedPin_ = pin;
  // start() has to come first: the undo record used here belongs to the interaction.
  interaction_.undo()->addKnob(*this);
  pointTable().addToUndo(*interaction_.undo());
  // Pressing an unpinned pin pins it again. A new pin is not in the table yet, so there is nothing
  // to pin.
  if (!newPin && pin >= 0) pointTable().pinHandler(static_cast<int>(f), static_cast<std::size_t>(pin));
}

void StakerigKnobBase::changeHandler(int pin, const Projector& projector, const glm::vec2& mouse, bool fine) {
  // A drag whose press started no interaction, such as one that missed the object, changes
  // nothing.
  if (!interaction_.active() || pin < 0) return;
  const double f = uiFrame();
  // The position is stored for every drag event, so the pin ends where the
  // mouse was released; only the solve waits for the next drawing pass.
  pointTable().moveHandler(static_cast<int>(f), static_cast<std::size_t>(pin), interaction_.getPinPos(mouse, fine));
  // If three drags arrive between two drawing passes, the first solves and closes the gate, while
  // the second and third only store their position. The next drag after a pass solves with the
  // latest position, or the release does.
  if (!solveAllowed_) {
    pendingSolve_ = true;
    return;
  }
  updateKnobs(f, projector);
  pendingSolve_ = false;
  solveAllowed_ = false;
}

// The order matters. The pose is brought up to date first, then the focal length change is worked
// in, and only then are the pins sprung back, so that they land on the final pose. The interaction
// stops last because its undo record and initial focal length are used up to then.
void StakerigKnobBase::finishInteractionWithPin() {
  if (!interaction_.active()) return;
  if (pendingSolve_) {
    // The drag's last positions arrived after the last solve.
    updateKnobs(uiFrame(), detail::SRProjector(*this, nullptr));
    pendingSolve_ = false;
  }
  // onCameraFocalLengthChanged ignores changes during an interaction, so they are made up for here
  // in one step. A drag that takes the length from 35 through 37 to 40 gives a single
  // recalculation from 35 to 40.
  if (doTransformationRecalculationOnFlChange()) {
    recalcTransformationsWithPrevImagePoints(interaction_.initialFocalLength(),
                                             node_.cameraFocalLengthAt(uiFrame()), false, false);
  }
  if (doSpringPinsBack()) pointTable().springPinsBack(uiFrameInt());
  interaction_.stop();
}

void StakerigKnobBase::recalcTransformationsWithPrevImagePoints(float previous, float next, bool keepUiFrame,
                                                                bool useNodeKeyframes) {
  // The sr:: qualifier is needed: the bare name would find this member instead of the free
  // function. The projector is a temporary that dies when the call returns.
  sr::recalcTransformationsWithPrevImagePoints(node_, pointTable(), detail::SRProjector(*this, nullptr), previous,
                                               next, keepUiFrame, useNodeKeyframes);
}

// A change during an interaction is left to finishInteractionWithPin, which covers the whole drag
// at once.
void StakerigKnobBase::onCameraFocalLengthChanged(bool keepUiFrame, bool useNodeKeyframes) {
  if (!doTransformationRecalculationOnFlChange() || interaction_.active()) return;
  recalcTransformationsWithPrevImagePoints(node_.prevCameraFocalLength(), node_.cameraFocalLengthAt(uiFrame()),
                                           keepUiFrame, useNodeKeyframes);
}

bool StakerigKnobBase::fieldCallback(ViewerContext* ctx) {
  const double f = uiFrame();
  if (ctx->key_ == kLeftButton && ctx->event() == DD::Image::PUSH) {
    const glm::vec2 mouse = detail::getMousePos(ctx);
    const detail::SRProjector projector(*this, ctx);
    rg::SurfacePoint sp;
    // A press off the object returns false before anything is recorded, so it leaves neither a pin
    // nor an undo step.
    if (!approveHandler(mouse, projector.getMvp(f), sp)) return false;
    const std::size_t n = pointTable().pinsCount(static_cast<int>(f));
    // The count before adding is the new pin's index: with three pins, 0 to 2, the new one is 3.
    // The interaction starts before addHandler so that undo takes the pin away again.
    startInteractionWithPin(static_cast<int>(n), mouse, true);
    pointTable().addHandler(static_cast<int>(f), detail::pin(mouse, sp, true));
    pointTable().fixate(static_cast<int>(f), projector);
    return true;
  }
  // Drag and release of a newly placed pin also arrive on the field handle, which knows no pin
  // index. The new pin was added last, so with four pins stored it is pin 3.
  const std::size_t n = pointTable().pinsCount(static_cast<int>(f));
  if (n == 0) return false;
  return handlerLMBCallback(ctx, static_cast<int>(n - 1));
}

// A right click deletes on release; left button events go on to handlerLMBCallback.
bool StakerigKnobBase::handlerCallback(ViewerContext* ctx, int pin) {
  if (ctx->key_ == kRightButton && ctx->event() == DD::Image::RELEASE) {
    // The index was fixed when the handle was registered, so it is checked against the table as it
    // is now.
    if (pin < 0 || static_cast<std::size_t>(pin) >= pointTable().pinsCount(uiFrameInt())) return false;
    // Deleting is run as a short interaction: that supplies the undo record, without which
    // StakerigKnob::updateKnobs returns at once.
    startInteractionWithPin(pin, detail::getMousePos(ctx), false);
    pointTable().deleteHandler(uiFrameInt(), static_cast<std::size_t>(pin));
    // The index no longer stands for the deleted pin, so it is cleared before updateKnobs hands it
    // to the solve.
    draggedPin_ = -1;
    if (doTransformationRecalculationOnRemovePin()) updateKnobs(uiFrame(), detail::SRProjector(*this, ctx));
    finishInteractionWithPin();
    return true;
  }
  // The right press on a pin is taken so that its release comes back here.
  if (ctx->key_ == kRightButton && ctx->event() == DD::Image::PUSH) {
    return pin >= 0 && static_cast<std::size_t>(pin) < pointTable().pinsCount(uiFrameInt());
  }
  return handlerLMBCallback(ctx, pin);
}

bool StakerigKnobBase::handlerLMBCallback(ViewerContext* ctx, int pin) {
  if (ctx->key_ != kLeftButton) return false;
  const detail::SRProjector projector(*this, ctx);
  const double f = uiFrame();
  const glm::vec2 mouse = detail::getMousePos(ctx);
  switch (ctx->event()) {
    case DD::Image::DRAG:
      // The comparison is for equality, so Ctrl held together with another modifier drags at full
      // speed. With Ctrl alone, a mouse 10 units from the press moves the pin by about 3.
      changeHandler(pin, projector, mouse, ctx->state_ == ViewerContext::CTRL);
      return true;
    case DD::Image::RELEASE:
      finishInteractionWithPin();
      return true;
    case DD::Image::PUSH:
      if (pin < 0 || static_cast<std::size_t>(pin) >= pointTable().pinsCount(static_cast<int>(f))) return false;
      // The interaction opens before fixate, so that the table is recorded before fixate is called
      // on it.
      startInteractionWithPin(pin, mouse, false);
      pointTable().fixate(static_cast<int>(f), projector);
      return true;
    default:
      return false;
  }
}

// The host catches nothing a handle callback throws: a failure is the
// node's error and the event counts as not taken.
bool StakerigKnobBase::fieldCallbackCaller(ViewerContext* ctx, DD::Image::Knob* knob, int) {
  // The cast gives null for a knob of another type, and the event is then refused. used is set
  // only after fieldCallback has returned, so a throw leaves it false.
  auto* self = dynamic_cast<StakerigKnobBase*>(knob);
  bool used = false;
  if (self && ctx) self->guarded([&] { used = self->fieldCallback(ctx); });
  return used;
}

// The index is the storage index that drawResidualAndPin gave to make_handle; handlerCallback
// takes it as the pin to act on.
bool StakerigKnobBase::handlerCallbackCaller(ViewerContext* ctx, DD::Image::Knob* knob, int index) {
  auto* self = dynamic_cast<StakerigKnobBase*>(knob);
  bool used = false;
  if (self && ctx) self->guarded([&] { used = self->handlerCallback(ctx, index); });
  return used;
}

void StakerigKnobBase::drawAllPins(ViewerContext* ctx) {
  const detail::SRProjector projector(*this, ctx);
  const int fi = uiFrameInt();
  // Geometry and matrices use the truncated frame as well, so that they match the pins: at UI
  // frame 10.5 all three are taken at 10.
  const double f = fi;
  std::vector<hx::Pin> pins;
  std::vector<std::size_t> indices;
  // Unpinned pins are asked for too: they are drawn in their own colour and stay clickable, though
  // updateKnobs leaves them out.
  pinsWithIndices(pointTable(), fi, projector, false, pins, indices);
  const cn::scene::Mvp mvp = projector.getMvp(f);
  const glm::mat4 commonMvp = detail::calcCommonMvpMat(mvp);
  const glm::mat4 viewport = detail::calcCommonViewPortMat();
  detail::PinColours colours;
  colours.pinned = pinsColour_;
  colours.unpinned = unpinnedColour_;
  colours.residual = residualsColour_;
  // Pins whose surface point is off the geometry are left out (nothing to
  // join a residual to); the others keep their storage index as handle.
  const std::vector<detail::PinToDraw> toDraw =
      detail::pinsToDraw(transformedGeoAt(f), pins, indices, interaction_.active(), colours);
  // The hidden test of every pin from one read of the depth under all of
  // them, taken before any residual is drawn: one pipeline synchronisation
  // per pass instead of one per pin.
  detail::DepthTile tile;
  // With nothing to draw there is no reason to read back the depth buffer, which makes the CPU
  // wait for the GPU.
  if (!toDraw.empty()) {
    std::vector<glm::vec2> windowPoints;
    windowPoints.reserve(toDraw.size());
    for (const auto& p : toDraw) windowPoints.push_back(glm::vec2(detail::windowPoint(p.objectPoint, commonMvp, viewport)));
    tile.read(windowPoints);
  }
  // The pins' colour, size, line and blending settings are put back by glPopAttrib, so they don't
  // leak into what the viewer draws next.
  glPushAttrib(GL_CURRENT_BIT | GL_POINT_BIT | GL_LINE_BIT | GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT);
  for (const auto& p : toDraw)
    drawResidualAndPin(ctx, mvp, commonMvp, viewport, p.objectPoint, p.imagePos, p.colour, static_cast<int>(p.index),
                       &tile);
  glPopAttrib();
}

void StakerigKnobBase::drawResidualAndPin(ViewerContext* ctx, const cn::scene::Mvp& mvp, const glm::mat4& commonMvp,
                                          const glm::mat4& viewport, const glm::vec3& objectPoint,
                                          const glm::vec2& imagePos, const glm::vec4& colour, int index,
                                          const detail::DepthTile* tile) {
  detail::drawResidualAndSetupPin(mvp, commonMvp, viewport, objectPoint, imagePos, residualsColour_, colour, tile);
  // The pin's point, in the colour and size just set; the handle registered
  // at the same place makes it clickable.
  glBegin(GL_POINTS);
  glVertex2f(imagePos.x, imagePos.y);
  glEnd();
  make_handle(kPinHandleContext, ctx, &StakerigKnobBase::handlerCallbackCaller, index, imagePos.x, imagePos.y, 0);
}

// ---- StakerigKnob ----

StakerigKnob::StakerigKnob(DD::Image::Knob_Closure* f, StakerigI& node, const char* name)
    : StakerigKnobBase(f, node, name, true) {}

namespace {
// Outside the make pass, made is null and CustomKnob hands back the knob already there, if it has
// one. Its own knobs are declared through the returned pointer, so they take part in the later
// passes too.
StakerigKnobBase* createKnob(DD::Image::Knob_Closure& f, StakerigI& node, void* data, const char* name) {
  constexpr int kCustomKnobType = 21;
  DD::Image::Knob* made = f.makeKnobs() ? new StakerigKnob(&f, node, name) : nullptr;
  auto* knob = dynamic_cast<StakerigKnobBase*>(DD::Image::CustomKnob(f, made, name, data, kCustomKnobType));
  if (knob) knob->knobs(f);
  return knob;
}
}  // namespace

StakerigKnobBase* StakerigKnob::create(DD::Image::Knob_Closure& f, StakerigI& node, const char* name) {
  return createKnob(f, node, &node, name);
}

StakerigKnobBase* StakerigKnob::create(DD::Image::Knob_Closure& f, Stakerig* component, const char* name) {
  return component ? createKnob(f, component->interface(), component, name) : nullptr;
}

// The base part comes first because its opening SetFlags must reach the custom knob.
void StakerigKnob::knobs(DD::Image::Knob_Closure& f) {
  StakerigKnobBase::knobs(f);
  DD::Image::BoolKnob(f, &springPinsBack_, "spring_pins_back", "spring pins back");
  DD::Image::SetFlags(f, kNoAnimation | kNoRerender);
  DD::Image::Tooltip(f, "Automatically spring the pins back relative to the current position of the object.");
  DD::Image::SpacerKnob(f, 5);
  estimateKnob_ = DD::Image::BoolKnob(f, &estimateFocalLength_, "estimate_focal_length", "estimate focal length");
  DD::Image::SetFlags(f, kNoAnimation | DD::Image::Knob::DISABLED | kNoRerender);
  DD::Image::Tooltip(f,
                     "Enable automatic focal length estimation mode during object positioning. A minimum of 4 pins "
                     "is required to start the estimation. This mode is automatically turned off when moving "
                     "between frames. It is not available in the focal length from camera mode.");
  // The knob is declared disabled and enabled here when the mode is not 0, the same rule
  // onCameraFocalLengthModeChanged applies later.
  if (estimateKnob_ && node_.cameraFocalLengthMode() != 0) estimateKnob_->enable();
  storage_.processKnobs(f);
}

bool StakerigKnob::knob_changed(DD::Image::Knob* k) {
  if (StakerigKnobBase::knob_changed(k)) return true;
  if (!k) return false;
  if (k->name() == "estimate_focal_length") {
    // The frame is kept so that draw_handle can tell when the user has left it.
    if (estimateFocalLength_) estimationFrame_ = uiFrame();
    return true;
  }
  if (k->name() == "spring_pins_back") {
    // Switching the option on drops the present residuals at once; switching it off moves no pin.
    if (springPinsBack_) dropResiduals();
    return true;
  }
  return false;
}

// Brings the pins to the object, not the object to the pins, so no pose is solved.
void StakerigKnob::dropResiduals() {
  cn::Undo undo;
  pointTable().addToUndo(undo);
  pointTable().springPinsBack(uiFrameInt());
}

// Estimation holds for the frame it was switched on at: on at 10, it goes off in the first pass at
// 11. The member is cleared as well as the knob, so it is false even without a knob pointer.
void StakerigKnob::draw_handle(ViewerContext* ctx) {
  if (estimateFocalLength_ && uiFrame() != estimationFrame_) {
    if (estimateKnob_) {
      estimateKnob_->set_value(0);
    }
    estimateFocalLength_ = false;
  }
  StakerigKnobBase::draw_handle(ctx);
}

// In mode 0 the option is cleared before its knob is disabled, so that it can't stay on where the
// user couldn't switch it off.
void StakerigKnob::onCameraFocalLengthModeChanged() {
  if (node_.cameraFocalLengthMode() == 0) {
    if (estimateKnob_) estimateKnob_->set_value(0);
    estimateFocalLength_ = false;
    if (estimateKnob_) estimateKnob_->disable();
  } else if (estimateKnob_) {
    estimateKnob_->enable();
  }
}

void StakerigKnob::updateKnobs(double frame, const Projector& projector) {
  if (!interaction().undo()) return;
  PoseUpdateInput in;
  in.frame = frame;
  in.projector = &projector;
  // Only pinned pins take part. If pin 1 of pins 0 to 3 is unpinned, the indices are 0, 2, 3, and
  // a dragged pin 2 is found at list position 1.
  pinsWithIndices(pointTable(), static_cast<int>(frame), projector, true, in.pins, in.pinIndices);
  in.draggedPin = draggedPin();
  in.estimateFocalLength = estimateFocalLength_;
  // These are the transformations from the press, not from the previous solve, and they stay the
  // same through the drag.
  in.initialTransformations = interaction().initialTransformations();
  in.undo = interaction().undo();
  updatePoseFromPins(node_, in);
}

}  // namespace sr
