#pragma once

#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "tracking/executor/executor_types.h"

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

class FormtrailI;

// The tracking controller that both tracker nodes embed: the track, refine
// and clear buttons with their hotkeys, the switch for focal-length
// estimation and the seven smoothing coefficients of the tracking solve. A
// button press becomes a tracking, refinement or clearing run over the
// node's keyframes and the analysed range of its clip-analysis file.
//
// It never sees its node: everything goes through FormtrailI. A node builds
// it after its other components, keeps it by value (the knobs bind to its
// members), calls its knob sections from knobs() and offers it every knob
// change first. Runs are synchronous on the host's UI thread, each one undo
// step; exceptions of the analysis reader and the engine are shown to the
// user by knob_changed.
class Formtrail {
 public:
  // Key of the warning shown when a refinement had to re-centre the model.
  static const char* const FIX_USED_WARNING_KEY;
  // Key of the debug renderer in the node's per-node store.
  static const char* const ZR_DEBUG_RENDER_PASS_KEY;

  // Draws a run's debug data: (frame, model-view, projection).
  using DebugRenderer = boost::function<void(int, const glm::mat4&, const glm::mat4&)>;

  // The record of one refinement pass between the keyframes `from` and `to`:
  // every per-frame vector has to - from + 1 entries, indexed by
  // frame - from, both keyframes included.
  struct RefineTrack {
    // [0] the global model matrix, [1 + b] the local matrix of bone b.
    std::vector<std::vector<glm::mat4>> transforms;
    // Projection scale ([0][0] of the projection).
    std::vector<float> focalLengths;
    // Face-model arguments (empty for the rigid tracker).
    std::vector<std::vector<double>> modelArgs;
    // The engine's per-frame metric (0 at the keyframes; +infinity where
    // the pass lost the frame).
    std::vector<double> measures;
    // Frames whose solve failed in this pass. Such a frame holds the values
    // of the frame the pass came from (its pose, focal value and arguments),
    // never trusted by the merge; the engine and the pass's own geometry
    // carry on from them.
    std::vector<bool> lost;
  };

  class BaseTEClient;
  class TrackingTEClient;
  class RefineTEClient;
  class TrackingDrawingDisabler;
  class RefineDrawingDisabler;

  // Keeps the node (shared) and registers onSceneChangedCallback with it.
  explicit Formtrail(const boost::shared_ptr<FormtrailI>& node);
  Formtrail(const Formtrail&) = delete;
  Formtrail& operator=(const Formtrail&) = delete;
  ~Formtrail();

  // Knob sections, at the node's own places in its panel.
  void processTrackingKnobs(DD::Image::Knob_Closure& f);
  void processFocalLengthKnobs(DD::Image::Knob_Closure& f);
  void processSmoothingKnobs(DD::Image::Knob_Closure& f);
  void processExperimentalTrackingKnobs(DD::Image::Knob_Closure& f);
  void processDebugTabKnobs(DD::Image::Knob_Closure& f);

  // True when the knob was one of the controller's buttons.
  bool knob_changed(DD::Image::Knob* knob);
  // The estimation switch follows the focal-length mode: enabled in mode 2
  // (custom varying focal length), off and disabled otherwise. Writes the
  // knob only when its value or enabled state has to change.
  void onCameraFocalLengthModeChangedCallback();
  // The bone smoothing knobs are shown only for a scene with bones.
  void onSceneChangedCallback(const rg::SceneHolder& scene);
  // The extra viewer pass: the stored debug renderer at the current frame.
  void doDebugRenderPass();

  // The toolbar: track from the current frame to the next or previous
  // keyframe (or the end of the analysed range), or one frame.
  void trackForward();
  void trackBackward();
  void trackOneForward();
  void trackOneBackward();

  // Runs. doTrack tracks from `from` toward `to` (not tracked itself).
  void doTrack(double from, double to);
  void refine();
  void refineAll();
  // Clears results and keyframes at from <= frame <= to.
  void doClear(double from, double to);
  // Refines the frames strictly between two keyframes (either order); true
  // when results were written. The passes are merged before anything is
  // written, so a merge that throws leaves the interval as it was. A frame
  // lost in one pass takes the other pass's result; a frame lost in both is
  // not keyed and is appended to `lostFrames`.
  bool doRefine(double a, double b, cn::Undo& undo, std::vector<int>& lostFrames);
  // The forward and the backward pass; true when both completed.
  bool doRefineTracking(int from, int to, RefineTrack& forward, RefineTrack& backward);
  // Write merged results for the `count` frames after `from`; entry i + 1
  // of the merged vectors belongs to frame from + 1 + i, and so does entry
  // i + 1 of `skip`, which marks the frames left unwritten.
  void saveTransforms(cn::Undo& undo, int from, int count,
                      const std::vector<std::vector<glm::mat4>>& merged,
                      const std::vector<bool>& skip);
  void saveFocalLengths(cn::Undo& undo, int from, int count, const std::vector<float>& merged,
                        const std::vector<bool>& skip);
  void saveFaceModelArgs(cn::Undo& undo, int from, int count,
                         const std::vector<std::vector<double>>& merged,
                         const std::vector<bool>& skip);

  // Aborts and cancels the node's op; a run stops at its next check.
  void stopTracking();
  // Presses one of the node's buttons through the host's Python.
  void emulateButtonPress(const std::string& name);

  // Leftward: the nearest keyframe strictly between `from` and `to` below
  // `to`, else `from`; otherwise the nearest above `from`, else `to`.
  // `found` tells whether a keyframe was taken.
  int moveFrameByKeys(int from, int to, bool leftward, bool* found = nullptr) const;

  FormtrailI& node() const { return *node_; }
  bool focalLengthEstimation() const { return estimateFocalLength_; }
  const ot::tracking::SmoothingCoeffs& smoothingCoeffs() const { return smoothing_; }
  bool contourBasedAlignment() const { return contourBasedAlignment_; }

 private:
  // A host frame truncated toward zero, held inside int (NaN gives 0).
  static int truncateFrame(double frame);
  // frame + 1 and frame - 1, held at the ends of int (analysis headers come
  // from files).
  static int frameAfter(int frame);
  static int frameBefore(int frame);

  boost::shared_ptr<FormtrailI> node_;
  bool estimateFocalLength_ = false;
  ot::tracking::SmoothingCoeffs smoothing_;
  bool contourBasedAlignment_ = false;
  bool renderFeatures_ = true;
};
