// The controller's runs: tracking a frame range, refinement between
// keyframes (two passes merged) and clearing.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "core/geo/face_id_set.h"
#include "core/render/aabbox.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "host/render/debug_overlays.h"
#include "ndk/Knob.h"
#include "ndk/Op.h"
#include "trackers/formtrail.h"
#include "trackers/te_clients.h"
#include "tracking/executor/executor.h"
#include "tracking/merging/face_args_merging.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"
#include "tracking/precalc/analysis_file.h"

namespace {

// Three hours (3 * 60 * 60), handed to the warning that doRefine raises when the merge reports an
// uncentered model.
constexpr unsigned long kUncenteredWarningTimeoutSeconds = 10800;

// The knobs whose keys hold results besides the transforms: the focal
// length and the face-tracking node's expression arguments.
const char* const kResultKnobs[] = {"focal_length", "ModelEmotionsStorageKnob"};

boost::any createEmptyDebugRenderer() { return boost::any(Formtrail::DebugRenderer()); }

// getStored hands back a reference to the slot under this key, created by the factory above on
// first use, so the assignment replaces the renderer of the previous run. Both functions must put
// the same type into the boost::any, or a later cast to DebugRenderer would fail.
void storeDebugRenderer(FormtrailI& node, const Formtrail::DebugRenderer& renderer) {
  boost::any& stored =
      node.getStored(Formtrail::ZR_DEBUG_RENDER_PASS_KEY, &createEmptyDebugRenderer);
  stored = renderer;
}

// The engine over the node: the node is asked for the image format, then
// back-face culling, then the ignored faces.
std::unique_ptr<ot::tracking::Executor> makeExecutor(const Formtrail& controller,
                                                     const ot::precalc::Loader& loader,
                                                     ExperimentalTrackingDataProvider& provider) {
  FormtrailI& node = controller.node();
  const DD::Image::Format& format = node.imageFormat();
  const math::AABBox<int, false> box{format.x(), format.y(), format.r(), format.t()};
  const bool culling = node.backFaceCulling();
  const rg::FaceIdSet& ignored = node.getIgnorableFaceIds();
  // The provider goes in as a raw pointer, null when contour-based alignment is off, so it has to
  // outlive the executor. Both callers declare the loader and the provider before the executor,
  // and locals are destroyed in reverse order.
  return std::make_unique<ot::tracking::Executor>(
      loader, box, ignored, controller.focalLengthEstimation(), culling,
      controller.smoothingCoeffs(), controller.contourBasedAlignment() ? &provider : nullptr);
}

// Starts from a copy of the viewer's current context and changes the frame alone, so the rest of
// that context stays as the user set it.
void moveViewerTo(FormtrailI& node, double frame, bool update) {
  DD::Image::OutputContext context = node.uiContext();
  context.setFrame(frame);
  node.gotoContext(context, update);
}

// "frame 4" or "frames 2, 4-6": ascending, runs of consecutive frames as
// ranges.
std::string frameList(std::vector<int> frames) {
  std::sort(frames.begin(), frames.end());
  // Duplicates have to go before the scan below: a repeated frame has a difference of 0, not 1,
  // and would cut a range in two. The singular or plural word also depends on the count of
  // distinct frames.
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  std::string text = frames.size() == 1 ? "frame " : "frames ";
  for (std::size_t i = 0; i < frames.size();) {
    // Extends j to the last frame of the run that starts at i. For 2, 4, 5, 6 the first round
    // writes "2", the second goes from i = 1 to j = 3 and writes "4-6", and i = 4 ends the loop.
    // The difference is taken in long long because two far-apart ints could overflow.
    std::size_t j = i;
    while (j + 1 < frames.size() && static_cast<long long>(frames[j + 1]) - frames[j] == 1) ++j;
    if (i != 0) text += ", ";
    text += std::to_string(frames[i]);
    if (j != i) text += "-" + std::to_string(frames[j]);
    i = j + 1;
  }
  return text;
}

// A run may complete and still leave frames without a key: the user is
// told which, by an error message as of the run's other failures. `lost`
// names who lost them ("Tracking lost").
void reportLostFrames(const char* lost, const std::vector<int>& frames) {
  if (frames.empty()) return;
  const bool one = frames.size() == 1;
  const std::string text = std::string(lost) + " " + frameList(frames) +
                           ": the pose could not be solved there, so " +
                           (one ? "it was" : "they were") + " not keyed.";
  DD::Image::Op::message_f('!', "%s", text.c_str());
}

}  // namespace

// ---- tracking ----

void Formtrail::doTrack(double from, double to) {
  FormtrailI& node = *node_;
  cn::Undo undo;
  const int c = truncateFrame(from);
  const int d = truncateFrame(to);
  // At least one frame must lie between the two ends, in either direction: 10 to 12 is accepted,
  // 10 to 11 is refused.
  if (std::llabs(static_cast<long long>(c) - d) <= 1) {
    const ot::precalc::Info info = node.getPrecalcInfo();
    DD::Image::Op::message_f('!', "Tracking is limited by keyframe or analysed range [%d, %d]",
                             info.firstFrame, info.lastFrame);
    return;
  }
  if (node.sceneHolder().empty()) {
    DD::Image::Op::message_f('!', "The geometry is empty.\n");
    return;
  }
  TrackingDrawingDisabler disabler(*this);
  const ot::precalc::Loader loader(node.getAnalysisFilename());
  ExperimentalTrackingDataProvider provider(node);
  // The client receives the undo declared at the top of the function, so what it writes during the
  // run belongs to one undo step, and the undo outlives it.
  TrackingTEClient client(*this, undo, c, d);
  const std::unique_ptr<ot::tracking::Executor> executor = makeExecutor(*this, loader, provider);
  const ot::tracking::TrackingResult result =
      executor->doTracking(c, d, client, node.isKeyAt(d), /*collectDebugData=*/false);

  // Stays empty unless the result carries debug data. It is stored in both cases, so a run without
  // such data clears what an earlier run left. The lambda holds the track by shared pointer
  // because it is called long after this function has returned.
  DebugRenderer renderer;
  if (result.debugData) {
    const auto track = boost::make_shared<cn::render::debug::TrackRenderer>(*result.debugData);
    renderer = [track](int frame, const glm::mat4& modelView, const glm::mat4& projection) {
      track->renderAt(frame, modelView, projection);
    };
  }
  storeDebugRenderer(node, renderer);

  // Stops one frame short of the target, on the side the run came from: 10 to 20 leaves the viewer
  // at 19, 20 to 10 leaves it at 11. A run that did not complete leaves the viewer to whatever the
  // run itself did, but its lost frames are still reported.
  if (result.completed) moveViewerTo(node, c < d ? double(d) - 1.0 : double(d) + 1.0, true);
  reportLostFrames("Tracking lost", result.lostFrames);
}

// ---- refinement ----

void Formtrail::refine() {
  FormtrailI& node = *node_;
  const DD::Image::OutputContext saved = node.uiContext();
  const double f = saved.frame();
  const int c = truncateFrame(f);
  const ot::precalc::Info info = node.getPrecalcInfo();
  bool foundLeft = false;
  bool foundRight = false;
  // Looks for the neighbouring keyframe on each side, bounded by the analysed range. The found
  // flags matter as much as the frames, because a side without a keyframe still returns a number
  // but must not be used as an anchor.
  const int left = moveFrameByKeys(frameBefore(info.firstFrame), c, true, &foundLeft);
  const int right = moveFrameByKeys(c, frameAfter(info.lastFrame), false, &foundRight);
  if (std::llabs(static_cast<long long>(left) - right) <= 1) {
    DD::Image::Op::message_f('!', "You can only refine in analysed range [%d, %d]",
                             info.firstFrame, info.lastFrame);
    return;
  }
  std::vector<int> lost;
  {
    // This block ends the undo step and the drawing disabler before the viewer goes back to the
    // saved context below, so that final update draws normally. The lost list lives outside it
    // because it is reported last.
    RefineDrawingDisabler disabler(*this);
    cn::Undo undo;
    DD::Image::Op* op = node.op();
    // On a keyframe the two neighbouring intervals are refined separately, which keeps the current
    // keyframe as a fixed anchor, and one side alone is enough. Between keyframes there is a
    // single interval and both of its ends are required.
    if (node.isKeyAt(f)) {
      const int total = int(foundLeft) + int(foundRight);
      if (foundLeft) {
        op->progressMessage("Refinement... %d/%d", 1, total);
        doRefine(left, f, undo, lost);
      }
      if (foundRight) {
        // The step number depends on whether the left side ran: "2/2" after a left interval, "1/1"
        // when only the right one exists.
        op->progressMessage("Refinement... %d/%d", (foundLeft ? 1 : 0) + 1, total);
        doRefine(f, right, undo, lost);
      }
      if (total == 0)
        DD::Image::Op::message_f('!', "There are no keyframes around keyframe %.0f", f);
    } else if (foundLeft && foundRight) {
      op->progressMessage("Refining...");
      doRefine(left, right, undo, lost);
    } else {
      DD::Image::Op::message_f(
          '!', "There should be keyframes around frame %.0f in analysed range [%d, %d]", f,
          info.firstFrame, info.lastFrame);
    }
  }
  node.gotoContext(saved, true);
  reportLostFrames("Both refinement passes lost", lost);
}

void Formtrail::refineAll() {
  FormtrailI& node = *node_;
  const DD::Image::OutputContext saved = node.uiContext();
  const std::vector<double> keys = node.allKeyFrames();
  if (keys.size() < 2) {
    DD::Image::Op::message_f('!', "You need at least 2 keyframes to run refine");
    return;
  }
  std::vector<int> lost;
  {
    RefineDrawingDisabler disabler(*this);
    cn::Undo undo;
    // Each pair of neighbouring keys is one interval: keys 1, 10 and 25 give 1 to 10 and 10 to 25,
    // all within the same undo step. Keys on adjacent frames have nothing between them, and
    // doRefine returns for them at once.
    const int intervals = int(keys.size()) - 1;
    for (int i = 0; i < intervals; ++i) {
      node.op()->progressMessage("Refinement... %d/%d", i + 1, intervals);
      doRefine(keys[std::size_t(i)], keys[std::size_t(i) + 1], undo, lost);
    }
  }
  node.gotoContext(saved, true);
  reportLostFrames("Both refinement passes lost", lost);
}

// Refines the frames strictly between a and b, given in either order: tracks the interval from
// both ends, merges the two records and keys the result. Returns false, with nothing written, when
// no frame lies between or a pass did not complete. Frames lost by both passes are appended to
// lostFrames, so a caller can collect them over several intervals.
bool Formtrail::doRefine(double a, double b, cn::Undo& undo, std::vector<int>& lostFrames) {
  FormtrailI& node = *node_;
  int lo = truncateFrame(a);
  int hi = truncateFrame(b);
  if (lo > hi) std::swap(lo, hi);
  // Both ends are keyframes and are not counted: 10 and 14 give 3 frames, 11 to 13. Computed in
  // long long so that distant ends cannot overflow.
  const long long frames = static_cast<long long>(hi) - lo - 1;
  if (frames <= 0) return false;
  const int count = int(frames);

  RefineTrack forward;
  RefineTrack backward;
  if (!doRefineTracking(lo, hi, forward, backward)) return false;

  // Frames lost in both passes have no result to key.
  std::vector<bool> lostInBoth(forward.lost.size(), false);
  // Index i stands for frame lo + i, so index 0 is the left keyframe and, with lo = 10, index 2 is
  // frame 12. A frame lost by one pass only is kept, since the other pass can supply it.
  for (std::size_t i = 0; i < lostInBoth.size() && i < backward.lost.size(); ++i) {
    lostInBoth[i] = forward.lost[i] && backward.lost[i];
    if (lostInBoth[i]) lostFrames.push_back(lo + int(i));
  }

  double threshold = 0.0;
  if (node.faceTracking()) {
    threshold = ot::merging::preprocessMeasures(forward.measures, backward.measures);
  } else {
    const DD::Image::Format& format = node.imageFormat();
    const unsigned long pixels =
        static_cast<unsigned long>(format.r() - format.x()) * unsigned(format.t() - format.y());
    // The rigid case also passes the image area in pixels, for example 1920 * 1080 = 2073600. The
    // threshold from either branch then serves the merges of pose, focal length and expression
    // alike, so it must be computed before them.
    threshold = ot::merging::preprocessMeasures(forward.measures, backward.measures, pixels);
  }

  // Everything is merged before anything is written: a merge that throws
  // leaves the interval as it was.
  const DD::Image::Box3 box = node.transformedGeoBBox();
  bool uncentered = false;
  const std::vector<std::vector<glm::mat4>> merged = ot::merging::mergeTransforms(
      forward.transforms, backward.transforms, forward.measures, backward.measures, threshold,
      glm::vec3(box.min().x, box.min().y, box.min().z),
      glm::vec3(box.max().x, box.max().y, box.max().z), &uncentered);
  std::vector<float> focalLengths;
  if (estimateFocalLength_)
    focalLengths =
        ot::merging::mergeFocalLengths(forward.focalLengths, forward.measures,
                                       backward.focalLengths, backward.measures, 0.0, threshold);
  std::vector<std::vector<double>> modelArgs;
  if (node.faceTracking())
    modelArgs = mn::mergeFaceModelArgs(forward.modelArgs, forward.measures, backward.modelArgs,
                                       backward.measures, 0.0, threshold);

  // The merge sets this flag; it only warns, and the merged result is still saved.
  if (uncentered)
    node.warningsManager().showWarning(FIX_USED_WARNING_KEY,
                                       "The model is uncentered. Refinement quality may suffer.",
                                       kUncenteredWarningTimeoutSeconds, false);
  saveTransforms(undo, lo, count, merged, lostInBoth);
  if (estimateFocalLength_) saveFocalLengths(undo, lo, count, focalLengths, lostInBoth);
  if (node.faceTracking()) saveFaceModelArgs(undo, lo, count, modelArgs, lostInBoth);
  return true;
}

// Fills one record per direction over the same interval. Returns true only if both passes
// completed; the backward pass is not started when the forward one did not.
bool Formtrail::doRefineTracking(int from, int to, RefineTrack& forward, RefineTrack& backward) {
  FormtrailI& node = *node_;
  const ot::precalc::Loader loader(node.getAnalysisFilename());
  ExperimentalTrackingDataProvider provider(node);
  const std::unique_ptr<ot::tracking::Executor> executor = makeExecutor(*this, loader, provider);
  int counter = 0;
  // A pass whose features run out loses the frames from there on; the
  // other pass may hold them.
  const auto pass = [&](int a, int b, RefineTrack& record) {
    // The client gets the interval as from and to whatever the direction of the pass, while a and
    // b set the direction. Both records therefore describe the same interval and can be compared
    // index by index in doRefine.
    RefineTEClient client(*this, from, to, counter, record);
    try {
      return executor->doTracking(a, b, client, true, false).completed;
    } catch (const ot::tracking::details::FeaturesRunOut& e) {
      // Running out of features counts as completed here: the frames from that point on are marked
      // lost and the refinement goes on, so the backward pass gets its chance to cover them.
      client.loseFrom(e.frame());
      return true;
    }
  };
  return pass(from, to, forward) && pass(to, from, backward);
}

void Formtrail::saveTransforms(cn::Undo& undo, int from, int count,
                               const std::vector<std::vector<glm::mat4>>& merged,
                               const std::vector<bool>& skip) {
  FormtrailI& node = *node_;
  // Groups the knob changes of the whole loop until the function returns, as one interval may
  // write many keys per frame.
  DD::Image::KnobChangeGroup group;
  for (std::size_t k = 0; k < merged.size(); ++k) {
    for (int i = 0; i < count; ++i) {
      // A skipped frame keeps whatever keys it had before. The + 1 passes over element 0, which
      // belongs to the left keyframe: with from = 10 and count = 3, elements 1 to 3 go to frames
      // 11 to 13, and the keyframes 10 and 14 are not touched.
      if (skip[std::size_t(i) + 1]) continue;
      const double frame = double(from) + 1.0 + i;
      // The outer index picks the transform: 0 is the global one and k > 0 is bone k - 1.
      const glm::mat4& m = merged[k][std::size_t(i) + 1];
      if (k == 0)
        node.setGlobalTransformationMatAt(frame, m, undo);
      else
        node.setBoneTransformationMatAt(frame, k - 1, m, undo);
    }
  }
}

// Uses the same one-element offset as saveTransforms. Call it only with focal-length estimation
// on, because doRefine leaves the merged list empty otherwise.
void Formtrail::saveFocalLengths(cn::Undo& undo, int from, int count,
                                 const std::vector<float>& merged, const std::vector<bool>& skip) {
  for (int i = 0; i < count; ++i)
    if (!skip[std::size_t(i) + 1])
      node_->setCameraFocalLengthAt(double(from) + 1.0 + i, merged[std::size_t(i) + 1], undo);
}

// Each element of merged is the full argument list of one frame, written in a single call. It is
// filled for face tracking only, so doRefine makes the same check before calling.
void Formtrail::saveFaceModelArgs(cn::Undo& undo, int from, int count,
                                  const std::vector<std::vector<double>>& merged,
                                  const std::vector<bool>& skip) {
  for (int i = 0; i < count; ++i)
    if (!skip[std::size_t(i) + 1])
      node_->setFaceModelArgsAt(double(from) + 1.0 + i, merged[std::size_t(i) + 1], undo);
}

// ---- clearing ----

void Formtrail::doClear(double from, double to) {
  // Equal ends clear a single frame. A reversed range has to stop here, since the two set
  // iterators taken below could then be in the wrong order.
  if (from > to) return;
  FormtrailI& node = *node_;
  // Frames that hold any result: transform keys, and keys of the focal
  // length and of the expression arguments (a frame may hold only those).
  std::set<double> all;
  for (const double t : node.globalTransformationKeyFrames()) all.insert(t);
  for (const char* name : kResultKnobs) {
    DD::Image::Knob* k = node.knob(name);
    // A node without this knob, such as a tracker with no expression arguments, simply adds no
    // frames.
    if (!k) continue;
    std::set<int> keys;
    k->get_key_list(keys);
    for (const int t : keys) all.insert(double(t));
  }
  // Both ends are included: with results at 1, 5 and 9, clearing 5 to 9 takes 5 and 9. The set has
  // already dropped duplicates and sorted the frames, and the list is complete before the first
  // key is removed.
  const std::vector<double> frames(all.lower_bound(from), all.upper_bound(to));
  const int n = int(frames.size());

  cn::Undo undo;
  DD::Image::KnobChangeGroup group;
  DD::Image::Op* op = node.op();
  op->progressFraction(0.0);
  for (int i = 0; i < n; ++i) {
    // Checked between frames, so a frame is cleared whole or not at all. Frames cleared before a
    // cancel stay cleared, within the same undo step.
    if (op->cancelled() || op->aborted()) break;
    const double frame = frames[std::size_t(i)];
    // Keyframes and mere results take different paths: for a face tracker, removeResultKeysAt
    // drops the pose, focal and expression keys but leaves the face pins.
    if (node.isKeyAt(frame))
      node.removeKeyAt(frame, undo);
    else
      node.removeResultKeysAt(frame, undo);
    op->progressMessage("Clearing frame %d/%d", i, n);
    op->progressFraction(double(i) / double(n));
  }
}
