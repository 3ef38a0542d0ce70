/*
 * Turns button presses, hotkeys and knob changes on a tracker node into frame ranges for tracking,
 * refining and clearing runs. The knob sections bind their values to the controller's own members,
 * and hotkeys press the same buttons through the host's Python, so the work goes through
 * knob_changed, where exceptions become messages. From there the toolbar methods read the current
 * frame and the analysed range, and moveFrameByKeys shortens the range to the nearest keyframe
 * before doTrack or doClear gets it. The callbacks keep dependent knobs in step with the
 * focal-length mode and the scene's bones, while the debug pass draws with a renderer kept in the
 * node's store.
 */
#include "trackers/formtrail.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <exception>

#include <boost/bind/bind.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "core/rigged/scene_holder.h"
#include "core/utils/frame_numbers.h"
#include "host/framework/custom_knob.h"
#include "host/framework/hotkeys_knob.h"
#include "host/texts/ui_strings.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "trackers/formtrail_i.h"
#include "tracking/precalc/analysis_file.h"

const char* const Formtrail::FIX_USED_WARNING_KEY = "UNCENTERED_FIX_USED";
const char* const Formtrail::ZR_DEBUG_RENDER_PASS_KEY = "zr_debug_render_pass2";

namespace {

using DD::Image::Knob;

// Shared by the knob's creation and the callback that looks it up. Saved scripts refer to knobs by
// name, so a rename would lose the stored value.
const char* const kFocalKnob = "track_with_focal_length_estimation";

boost::any createEmptyDebugRenderer() { return boost::any(Formtrail::DebugRenderer()); }

// Returns a reference into the node's store, so assigning to the result replaces the stored
// renderer. An entry of another type is first reset to an empty renderer; otherwise the any_cast
// below would throw.
Formtrail::DebugRenderer& storedDebugRenderer(FormtrailI& node) {
  boost::any& stored = node.getStored(Formtrail::ZR_DEBUG_RENDER_PASS_KEY, &createEmptyDebugRenderer);
  if (stored.type() != typeid(Formtrail::DebugRenderer)) stored = Formtrail::DebugRenderer();
  return boost::any_cast<Formtrail::DebugRenderer&>(stored);
}

void button(DD::Image::Knob_Closure& f, const char* name, const char* label,
            const std::string& tooltip) {
  DD::Image::ButtonKnob(f, name, label);
  DD::Image::Tooltip(f, tooltip.c_str());
  DD::Image::SetFlags(f, Knob::NO_RERENDER);
}

// The pointer to member lets one loop bind each knob to its own coefficient.
struct SmoothingKnob {
  float ot::tracking::SmoothingCoeffs::*member;
  const char* name;
  const char* label;
  const char* tooltip;
};

// Table order is panel order. The two bone names are repeated in onSceneChangedCallback, which
// finds the knobs by them, so they must be changed together.
const SmoothingKnob kSmoothingKnobs[] = {
    {&ot::tracking::SmoothingCoeffs::zTranslation, "z_translation_smoothing", "Z translation",
     "Specify smoothing coefficient for translation among Z axis in camera space."},
    {&ot::tracking::SmoothingCoeffs::xyTranslations, "xy_translations_smoothing",
     "XY translations", "Specify smoothing coefficient for translation"},
    {&ot::tracking::SmoothingCoeffs::rotations, "rotations_smoothing", "rotations",
     "Specify smoothing coefficient for rotations."},
    {&ot::tracking::SmoothingCoeffs::focalLength, "focal_length_smoothing", "focal length",
     "Specify smoothing coefficient for focal length."},
    {&ot::tracking::SmoothingCoeffs::faceModelArgs, "face_model_smoothing", "face model",
     "Specify smoothing coefficient for face model."},
    {&ot::tracking::SmoothingCoeffs::boneRotations, "bones_rotations_smoothing", "bone rotations",
     "Specify smoothing coefficient for bone rotation transformations."},
    {&ot::tracking::SmoothingCoeffs::boneTranslations, "bones_translations_smoothing",
     "bone translations",
     "Specify smoothing coefficient for bone translation transformations."},
};

}  // namespace

Formtrail::Formtrail(const boost::shared_ptr<FormtrailI>& node) : node_(node) {
  // The callback holds a plain pointer to this controller, so the node must not call it once the
  // controller is gone.
  node_->addSceneChangeCallback(
      boost::bind(&Formtrail::onSceneChangedCallback, this, boost::placeholders::_1));
}

Formtrail::~Formtrail() = default;

// ---- knobs ----

void Formtrail::processTrackingKnobs(DD::Image::Knob_Closure& f) {
  button(f, "track_to_start", "@Tracker/TrackToStart", ui_strings::toStartTooltip());
  button(f, "track_prev", "@Tracker/TrackPrevFrame", ui_strings::toPrevTooltip());
  button(f, "track_next", "@Tracker/TrackNextFrame", ui_strings::toNextTooltip());
  button(f, "track_to_end", "@Tracker/TrackToEnd", ui_strings::toEndTooltip());
  DD::Image::SpacerKnob(f, 5);
  button(f, "refine", "refine", ui_strings::refineTooltip());
  button(f, "refine_all", "refine all", ui_strings::REFINE_ALL_TOOLTIP);
  DD::Image::SpacerKnob(f, 5);
  button(f, "clear_between_keyframes", "@Tracker/ClearActionsRemoveKeyframes",
         "Clear calculated data between keyframes.");
  button(f, "clear_bkwd", "@Tracker/ClearBkwd",
         "Clear calculated data and keyframes backward of the current frame.");
  button(f, "clear_all", "@Tracker/ClearAll", "Clear all calculated data and keyframes.");
  button(f, "clear_fwd", "@Tracker/ClearFwd",
         "Clear calculated data and keyframes forward of the current frame.");
  DD::Image::SpacerKnob(f, 5);

  cn::HotkeysManagerKnob* hotkeys =
      cn::customKnob<cn::HotkeysManagerKnob>(f, "HotkeysManagerKnob");
  // Knob sections can run more than once for a node; a hotkeys knob that is already initialised
  // must not get its shortcuts a second time.
  if (!hotkeys || hotkeys->isInitialized()) return;
  hotkeys->addShortcut('z', boost::bind(&Formtrail::emulateButtonPress, this,
                                        std::string("track_to_start")));
  hotkeys->addShortcut('v', boost::bind(&Formtrail::emulateButtonPress, this,
                                        std::string("track_to_end")));
  hotkeys->addShortcut('c', boost::bind(&Formtrail::emulateButtonPress, this,
                                        std::string("track_next")));
  hotkeys->addShortcut('x', boost::bind(&Formtrail::emulateButtonPress, this,
                                        std::string("track_prev")));
  hotkeys->addShortcut('r', boost::bind(&Formtrail::emulateButtonPress, this,
                                        std::string("refine")));
  // Stopping has no button in this section, so the shortcut calls the method directly instead of
  // pressing one.
  hotkeys->addShortcut(0x1000000, boost::bind(&Formtrail::stopTracking, this));
}

void Formtrail::processFocalLengthKnobs(DD::Image::Knob_Closure& f) {
  Knob* k = DD::Image::BoolKnob(f, &estimateFocalLength_, kFocalKnob,
                                "track with focal length estimation");
  DD::Image::Tooltip(
      f,
      "Enable automatic focal length estimation mode during object tracking or refinement. "
      "Allows to track zoomed camera on 3D object covering a most part of scene. This mode is "
      "available only in the custom varying focal length mode.");
  // The knob starts disabled and is enabled below only in mode 2; face tracking hides it as well.
  Knob::FlagMask flags = Knob::DISABLED | Knob::NO_ANIMATION | Knob::NO_RERENDER;
  if (node_->faceTracking()) flags |= Knob::HIDDEN;
  DD::Image::SetFlags(f, flags);
  // Must follow SetFlags, which sets DISABLED and would undo an earlier enable.
  if (k && f.makeKnobs() && node_->cameraFocalLengthMode() == 2) k->enable();
}

void Formtrail::processSmoothingKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::TextKnob(f, "Solver smoothing parameters. <br />Translations are in camera coordinates.<br />");
  const bool face = node_->faceTracking();
  for (const SmoothingKnob& s : kSmoothingKnobs) {
    // Only face tracking has face-model arguments to smooth, so the rigid tracker gets six knobs
    // instead of seven.
    if (s.member == &ot::tracking::SmoothingCoeffs::faceModelArgs && !face) continue;
    // The knob writes straight into smoothing_, so the controller must stay at one address while
    // its knobs exist.
    DD::Image::FloatKnob(f, &(smoothing_.*s.member), s.name, s.label);
    DD::Image::SetRange(f, 0.0, 1.0);
    DD::Image::SetFlags(f, Knob::FORCE_RANGE | Knob::LOG_SLIDER);
    DD::Image::Tooltip(f, s.tooltip);
    DD::Image::SetFlags(f, Knob::NO_ANIMATION | Knob::NO_RERENDER);
  }
}

void Formtrail::processExperimentalTrackingKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::BoolKnob(f, &contourBasedAlignment_, "contour_based_alignment",
                      "contour-based alignment");
  DD::Image::Tooltip(f, "Use contour-based object alignment while tracking. It may cause a slowdown.");
}

void Formtrail::processDebugTabKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::BoolKnob(f, &renderFeatures_, "render_features", "render features");
  DD::Image::ButtonKnob(f, "erase_features", "erase features");
  DD::Image::TextKnob(f, "", nullptr, " ");
}

// ---- callbacks ----

void Formtrail::onCameraFocalLengthModeChangedCallback() {
  // The knob may not exist yet, or not on this node; then there is nothing to keep in step.
  Knob* k = node_->knob(kFocalKnob);
  if (!k) return;
  if (node_->cameraFocalLengthMode() == 2) {
    if (k->flag(Knob::DISABLED)) k->enable();
    return;
  }
  // Written only on a change: a write is an undo record and a recompute.
  if (k->get_value() != 0.0) k->set_value(0.0);
  if (!k->flag(Knob::DISABLED)) k->disable();
}

void Formtrail::onSceneChangedCallback(const rg::SceneHolder& scene) {
  const bool bones = scene.getBonesCount() != 0;
  for (const char* name : {"bones_translations_smoothing", "bones_rotations_smoothing"})
    if (Knob* k = node_->knob(name)) k->visible(bones);
}

void Formtrail::doDebugRenderPass() {
  if (!renderFeatures_) return;
  // A copy, so the callable stays alive even if the stored entry is replaced while it draws.
  const DebugRenderer renderer = storedDebugRenderer(*node_);
  if (!renderer) return;
  const double f = node_->uiContext().frame();
  // The model transform applies first, then the camera's view. The matrices are taken at the
  // unrounded frame, while the renderer gets the nearest whole one: at 10.6 it is told 11.
  const glm::mat4 modelView = node_->cameraViewMatAt(f) * node_->globalTransformationMatAt(f);
  renderer(int(std::round(f)), modelView, node_->cameraProjMatAt(f));
}

bool Formtrail::knob_changed(DD::Image::Knob* knob) {
  // Runs on every change, even with a null knob, so that a new focal-length mode reaches the
  // estimation switch whichever knob reported it.
  onCameraFocalLengthModeChangedCallback();
  if (!knob) return false;
  const std::string& name = knob->name();
  // Runs an action and shows what it throws as a message instead of letting it escape into the
  // host. It returns true even after a failure, because the button was still handled here.
  const auto guarded = [](const boost::function<void()>& action) {
    try {
      action();
    } catch (const ot::precalc::LoadingException& e) {
      DD::Image::Op::message_f('!', "Failed to load analysis file: %s", e.what());
    } catch (const std::exception& e) {
      DD::Image::Op::message_f('!', "%s", e.what());
    }
    return true;
  };
  if (name == "track_to_end") return guarded([this] { trackForward(); });
  if (name == "track_to_start") return guarded([this] { trackBackward(); });
  if (name == "refine") return guarded([this] { refine(); });
  if (name == "refine_all") return guarded([this] { refineAll(); });
  if (name == "track_prev") return guarded([this] { trackOneBackward(); });
  if (name == "track_next") return guarded([this] { trackOneForward(); });
  const double current = node_->uiContext().frame();
  if (name == "clear_all") {
    // Declining the question clears nothing, but the press still counts as handled.
    if (DD::Image::Op::message_f('?', "Are you sure?")) doClear(-DBL_MAX, DBL_MAX);
    return true;
  }
  if (name == "clear_bkwd") {
    // doClear includes both its ends, so the step of one keeps the current frame: at frame 10 this
    // clears up to 9, and clear_fwd clears from 11.
    doClear(-DBL_MAX, current - 1);
    return true;
  }
  if (name == "clear_fwd") {
    doClear(current + 1, DBL_MAX);
    return true;
  }
  if (name == "clear_between_keyframes") {
    const int c = truncateFrame(current);
    // The steps of one keep both surrounding keyframes. With keys at 5 and 20 and the current
    // frame at 12, the calls give 5 and 20, and frames 6 to 19 are cleared. Without a key on one
    // side, the range runs on to that end of int.
    doClear(moveFrameByKeys(INT_MIN, c, true) + 1.0, moveFrameByKeys(c, INT_MAX, false) - 1.0);
    return true;
  }
  if (name == "erase_features") {
    // An empty renderer makes doDebugRenderPass return before drawing.
    storedDebugRenderer(*node_) = DebugRenderer();
    return true;
  }
  return false;
}

// ---- toolbar ----

int Formtrail::truncateFrame(double frame) { return cn::truncateFrame(frame); }

int Formtrail::frameAfter(int frame) { return cn::shiftFrame(frame, 1); }
int Formtrail::frameBefore(int frame) { return cn::shiftFrame(frame, -1); }

// Starts from the far limit and lets each key strictly inside the range replace a worse result, so
// the keys need no particular order. With keys 20, 5 and 10, searching rightward from 12 to 101
// starts at 101, takes 20 and rejects the others, which are not above 12. `found` tells a real key
// from a returned limit.
int Formtrail::moveFrameByKeys(int from, int to, bool leftward, bool* found) const {
  int result = leftward ? from : to;
  if (found) *found = false;
  for (const double k : node_->allKeyFrames()) {
    if (!(double(from) < k && k < double(to))) continue;
    if (leftward ? k > double(result) : k < double(result)) {
      result = truncateFrame(k);
      if (found) *found = true;
    }
  }
  return result;
}

namespace {

// The analysed range, refusing a current frame outside it: tracking from
// there would run away from the range (or backward from beyond its end).
bool currentInRange(const ot::precalc::Info& info, int current) {
  if (current >= info.firstFrame && current <= info.lastFrame) return true;
  DD::Image::Op::message_f('!', "Tracking is limited by keyframe or analysed range [%d, %d]",
                           info.firstFrame, info.lastFrame);
  return false;
}

}  // namespace

void Formtrail::trackForward() {
  const double current = node_->uiContext().frame();
  const ot::precalc::Info info = node_->getPrecalcInfo();
  const int c = truncateFrame(current);
  if (!currentInRange(info, c)) return;
  // doTrack leaves its end frame untracked, hence the limit one past the range. With range [1,
  // 100] and the current frame at 40, a key at 60 ends the run at 60, so 59 is the last frame
  // tracked; without a key the end is 101 and frame 100 is still tracked.
  doTrack(current, moveFrameByKeys(c, frameAfter(info.lastFrame), false));
}

void Formtrail::trackBackward() {
  const double current = node_->uiContext().frame();
  const ot::precalc::Info info = node_->getPrecalcInfo();
  const int c = truncateFrame(current);
  if (!currentInRange(info, c)) return;
  // Mirror of trackForward: with a range starting at 1 and no earlier key, the end is 0, so frame
  // 1 is still tracked.
  doTrack(current, moveFrameByKeys(frameBefore(info.firstFrame), c, true));
}

void Formtrail::trackOneForward() {
  const double current = node_->uiContext().frame();
  const ot::precalc::Info info = node_->getPrecalcInfo();
  const int c = truncateFrame(current);
  // Widened before adding, since c may be INT_MAX and the sum would overflow int.
  const long long next = static_cast<long long>(c) + 1;
  int end = frameAfter(c);
  // The end is exclusive, so tracking one frame needs an end two ahead: from 40, frame 41 is
  // tracked with end 42. If 41 is a keyframe or outside the range, the end stays 41 and no frame
  // lies between, which protects the key.
  if (info.firstFrame <= next && next <= info.lastFrame && !node_->isKeyAt(double(next)))
    end = frameAfter(int(next));
  doTrack(current, end);
}

void Formtrail::trackOneBackward() {
  const double current = node_->uiContext().frame();
  const ot::precalc::Info info = node_->getPrecalcInfo();
  const int c = truncateFrame(current);
  const long long previous = static_cast<long long>(c) - 1;
  int end = frameBefore(c);
  // Same rule downward: from 40, frame 39 is tracked with end 38, unless 39 is a keyframe or
  // outside the range.
  if (info.firstFrame <= previous && previous <= info.lastFrame &&
      !node_->isKeyAt(double(previous)))
    end = frameBefore(int(previous));
  doTrack(current, end);
}

void Formtrail::stopTracking() {
  DD::Image::Op* op = node_->op();
  op->abort();
  op->cancel();
}

void Formtrail::emulateButtonPress(const std::string& name) {
  // The name is pasted between quotes unescaped, so it must be a plain knob name: "refine" gives
  // nuke.thisNode()['refine'].execute().
  const std::string text = "nuke.thisNode()['" + name + "'].execute()";
  DD::Image::Op::script_command(text.c_str(), true, true);
  // Each script_command must be paired with script_unlock, which releases the lock on the
  // interpreter's result.
  DD::Image::Op::script_unlock();
}
