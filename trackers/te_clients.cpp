/*
 * Answers the tracking engine's questions about a frame from the node and takes the solved frames
 * back. A plain run keys each result into the node, where later queries find it. A refinement pass
 * writes to a RefineTrack instead, indexed from its first frame, and reads geometry and focal
 * length back from there. shouldContinueTracking does more than answer: it can move the viewer,
 * and in a refinement it notes the frame that a later loss copies from. The remaining classes pass
 * images and edge data to the contour-based alignment and hold the drawing guards.
 */
#include "trackers/te_clients.h"

#include <cstdlib>
#include <limits>

#include <opencv2/core.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "components/camera_input.h"
#include "core/math/geometry_math.h"
#include "face/model/mw_model.h"
#include "face/solver/solve_face_pnp.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Op.h"

Formtrail::BaseTEClient::BaseTEClient(Formtrail& controller, int from, int to)
    : controller_(controller), from_(from), to_(to) {}

glm::mat4 Formtrail::BaseTEClient::viewMatAt(int frame) {
  return controller_.node().cameraViewMatAt(frame);
}

// The engine pairs projected points with the bg image as loaded (the
// format's area from its corner): the node's projection and its user
// tracks, in the host's pixel numbers, are moved onto that image.
glm::mat4 Formtrail::BaseTEClient::projectionMatAt(int frame) {
  FormtrailI& node = controller_.node();
  return cn::projectionOntoLoadedImage(node.cameraProjMatAt(frame), node.imageFormat());
}

std::vector<bool> Formtrail::BaseTEClient::fixedDoF() { return controller_.node().fixedDoF(); }

const rg::SceneHolder& Formtrail::BaseTEClient::sceneHolder() {
  return controller_.node().sceneHolder();
}

ot::tracking::ExecutorArguments Formtrail::BaseTEClient::initialArgsAt(int frame) {
  FormtrailI& node = controller_.node();
  ot::tracking::ExecutorArguments args;
  args.transforms = node.allTransformationsAt(frame);
  args.projectionScale = node.cameraProjMatAt(frame)[0][0];
  args.modelArgs = node.faceModelArgsAt(frame);
  return args;
}

// The node holds a boost pointer and the engine takes a std one, which cannot share a reference
// count. The deleter therefore owns a boost copy: when the last std copy goes, that hold is
// dropped and the model itself is not deleted here. Null when the node has no face model.
std::shared_ptr<mn::solver::SolverFaceModelI> Formtrail::BaseTEClient::faceModel() {
  boost::shared_ptr<mn::solver::SolverFaceModelI> model = controller_.node().faceModel();
  if (!model) return nullptr;
  // The engine's pointer keeps the node's alive.
  return std::shared_ptr<mn::solver::SolverFaceModelI>(
      model.get(), [model](mn::solver::SolverFaceModelI*) mutable { model.reset(); });
}

std::vector<ot::Helper> Formtrail::BaseTEClient::loadHelpers(int from, int to) {
  FormtrailI& node = controller_.node();
  std::vector<ot::Helper> helpers = node.calcHelperPointPairs(from, to);
  // Only the image side of a pair is moved; it has to follow the same mapping as projectionMatAt,
  // or projected and picked points would be offset.
  for (ot::Helper& h : helpers) h.imagePoint = cn::pointOnLoadedImage(h.imagePoint, node.imageFormat());
  return helpers;
}

bool Formtrail::BaseTEClient::loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) {
  return controller_.node().load2dMask(mask, inverted, frame);
}

// The bg image as loaded, the engine's pixels (see projectionMatAt).
bool Formtrail::BaseTEClient::loadGreyImageAt(int frame, cv::Mat_<float>& image) {
  // A load that reports success but leaves no pixels counts as a failure.
  return controller_.node().loadBgGreyImageAt(frame, image) && !image.empty();
}

bool Formtrail::BaseTEClient::opRunning() {
  DD::Image::Op* op = controller_.node().op();
  return !(op->cancelled() || op->aborted());
}

// ---- plain tracking ----

Formtrail::TrackingTEClient::TrackingTEClient(Formtrail& controller, cn::Undo& undo, int from,
                                              int to)
    : BaseTEClient(controller, from, to), undo_(undo) {}

const rg::Geo& Formtrail::TrackingTEClient::transformedGeoAt(int frame) {
  return controller_.node().transformedGeoAt(frame);
}

bool Formtrail::TrackingTEClient::shouldContinueTracking(int frame) {
  FormtrailI& node = controller_.node();
  // Starts from the node's current UI context and changes just the frame, so the rest of the
  // context stays as it is.
  DD::Image::OutputContext context = node.uiContext();
  context.setFrame(frame);
  node.gotoContext(context, true);
  // Asked after the viewer has moved, so that a cancel arriving meanwhile stops the run at this
  // frame.
  return opRunning();
}

void Formtrail::TrackingTEClient::onTrackedResultAt(int frame,
                                                    const ot::tracking::ExecutorResult& result) {
  FormtrailI& node = controller_.node();
  const double t = frame;
  // Stays open to the end of the method, so all the knob writes below fall into one group.
  DD::Image::KnobChangeGroup group;
  if (!result.transforms.empty())
    node.setGlobalTransformationAt(t, result.transforms[0].first, result.transforms[0].second,
                                   undo_);
  // Entry 0 is the global transform, so bone b sits at entry b + 1: a result with three transforms
  // keys bones 0 and 1.
  for (std::size_t i = 1; i < result.transforms.size(); ++i)
    node.setBoneTransformationAt(t, i - 1, result.transforms[i].first,
                                 result.transforms[i].second, undo_);
  // Without estimation the solved scale is dropped and the camera stays untouched.
  if (controller_.focalLengthEstimation())
    node.setCameraFocalLengthAt(t, result.projectionScale, undo_);
  if (node.faceTracking()) node.setFaceModelArgsAt(t, result.modelArgs, undo_);
  // Absolute distances serve both directions: a run from 20 to 10 at frame 17 shows 3/10 and the
  // fraction 0.3. A run over a single frame has total 0 and reports 1.0.
  const int done = std::abs(frame - from_);
  const int total = std::abs(to_ - from_);
  DD::Image::Op* op = node.op();
  op->progressMessage("Tracking frame %d. %d/%d completed", frame, done, total);
  op->progressFraction(total > 0 ? double(done) / double(total) : 1.0);
}

void Formtrail::TrackingTEClient::onTrackedMetricAt(int, float) {}

// ---- one refinement pass ----

Formtrail::RefineTEClient::RefineTEClient(Formtrail& controller, int from, int to, int& counter,
                                          RefineTrack& record)
    : BaseTEClient(controller, from, to),
      counter_(counter),
      previous_(from),
      transforms_(record.transforms),
      focalLengths_(record.focalLengths),
      modelArgs_(record.modelArgs),
      measures_(record.measures),
      lost_(record.lost) {
  FormtrailI& node = controller_.node();
  const std::size_t bones = node.sceneHolder().getBonesCount();
  // Both keyframes have a slot: 10 to 20 makes 11. `from` must not lie after `to`, as the
  // difference becomes an unsigned size.
  const std::size_t n = std::size_t(to - from + 1);
  measures_.resize(n, 0.0);
  lost_.resize(n, false);
  modelArgs_.resize(n);
  focalLengths_.resize(n, 0.0f);
  // Slot 0 is the global transform, followed by one slot per bone. This has to come before
  // fillKeyFrame, which takes the bone count from this size.
  transforms_.assign(bones + 1, std::vector<glm::mat4>(n, glm::mat4(1.0f)));
  fillKeyFrame(from);
  fillKeyFrame(to);
  if (bones != 0) scene_.emplace(node.sceneHolder());
}

// Between keyframes 10 and 20, a forward pass that came from 14 and ends at 15 loses 15 to 19; a
// backward one that came from 16 loses 15 to 11. The far keyframe keeps its values.
void Formtrail::RefineTEClient::loseFrom(int frame) {
  // The pass came from previous_: forward towards to_, or back to from_.
  const bool forward = previous_ < frame;
  const int step = forward ? 1 : -1, end = forward ? to_ : from_;
  for (int f = frame; f != end && f >= from_ && f <= to_; f += step) {
    onLostAt(f, ot::tracking::ExecutorResult());
    // onLostAt copies from previous_, so moving it along hands the last solved values from one
    // lost frame to the next.
    previous_ = f;
  }
}

// Maps from_..to_ to 0..n - 1. Nothing is checked here, so callers must stay within the keyframes.
std::size_t Formtrail::RefineTEClient::index(int frame) const { return std::size_t(frame - from_); }

void Formtrail::RefineTEClient::fillKeyFrame(int frame) {
  FormtrailI& node = controller_.node();
  const std::size_t i = index(frame);
  transforms_[0][i] = node.globalTransformationMatAt(frame);
  for (std::size_t b = 0; b + 1 < transforms_.size(); ++b)
    transforms_[1 + b][i] = node.boneTransformationMatAt(frame, b);
  focalLengths_[i] = node.cameraFocalLengthAt(frame);
  modelArgs_[i] = node.faceModelArgsAt(frame);
  measures_[i] = 0.0;
}

glm::mat4 Formtrail::RefineTEClient::projectionMatAt(int frame) {
  glm::mat4 projection = BaseTEClient::projectionMatAt(frame);
  if (controller_.focalLengthEstimation()) {
    const float v = focalLengths_[index(frame)];
    // The [1][1] entry goes first because it needs the old [0][0]. With entries 2 and 3 and v =
    // 2.5 it becomes 3.75, and the ratio 1.5 is kept.
    projection[1][1] = v / projection[0][0] * projection[1][1];
    projection[0][0] = v;
  }
  return projection;
}

// A face model takes precedence, then bones, then the node's geometry as it is. The global
// transform in slot 0 is not used here. A returned reference may point to a member that a call for
// another frame overwrites, so it should not be kept across frames.
const rg::Geo& Formtrail::RefineTEClient::transformedGeoAt(int frame) {
  FormtrailI& node = controller_.node();
  const boost::shared_ptr<mn::solver::SolverFaceModelI> face = node.faceModel();
  if (face) {
    if (faceGeo_ && faceGeoFrame_ == frame) return *faceGeo_;
    // Starts over from the model's geometry, so that the arguments do not act on a shape already
    // changed for another frame.
    faceGeo_ = face->modelGeometry();
    face->mods().apply(modelArgs_[index(frame)], *faceGeo_);
    faceGeoFrame_ = frame;
    return *faceGeo_;
  }
  if (scene_) {
    // One scene serves all frames, so its bones are posed again from the record at each call.
    for (std::size_t b = 0; b < scene_->getBonesCount(); ++b)
      scene_->setBoneTransformation(b, transforms_[1 + b][index(frame)]);
    return scene_->transformedGeo();
  }
  return node.sceneHolder().transformedGeo();
}

bool Formtrail::RefineTEClient::shouldContinueTracking(int frame) {
  FormtrailI& node = controller_.node();
  // Must be noted before the frame is processed: onLostAt copies from it and loseFrom derives the
  // direction from it.
  previous_ = frame;
  const int c = counter_++;
  // The counter runs on through both passes: between 10 and 20 the divisor is 20, so a count of 5
  // gives 0.25.
  node.op()->progressFraction(double(c) / (2.0 * double(to_ - from_)), 2);
  const int n = to_ + 1 - from_;
  bool show = frame == from_ || frame == to_ || n <= 12;
  if (!show) {
    // Here n is at least 13, so step is at least 1 and the modulo is defined. For frames 1 to 100,
    // step is 7 and m is 1 + (7 + 2) / 2 = 5: the viewer shows 5, 12, up to 96, besides both
    // keyframes.
    const int step = n / 13;
    const int m = from_ + (step + n % step) / 2;
    show = frame >= m && (frame - m) % step == 0;
  }
  if (show) {
    DD::Image::OutputContext context = node.uiContext();
    context.setFrame(frame);
    node.gotoContext(context, false);
  }
  return opRunning();
}

void Formtrail::RefineTEClient::onTrackedResultAt(int frame,
                                                  const ot::tracking::ExecutorResult& result) {
  const std::size_t i = index(frame);
  // Bounded by both sizes: a result with fewer transforms leaves the remaining slots as they were.
  for (std::size_t k = 0; k < result.transforms.size() && k < transforms_.size(); ++k)
    transforms_[k][i] = math::toMat4(result.transforms[k].first, result.transforms[k].second);
  // Recorded in any case, but projectionMatAt reads it only with focal-length estimation.
  focalLengths_[i] = result.projectionScale;
  modelArgs_[i] = result.modelArgs;
}

void Formtrail::RefineTEClient::onTrackedMetricAt(int frame, float metric) {
  measures_[index(frame)] = metric;
}

// The record's start values (identity pose, focal 0, no arguments, measure
// 0) would read as a perfect result to the merge, and the face merge cannot
// take a frame without arguments. The frame rather keeps the values of the
// frame the pass came from, which this pass's geometry and projection then
// answer with, and the worst measure.
void Formtrail::RefineTEClient::onLostAt(int frame, const ot::tracking::ExecutorResult&) {
  const std::size_t i = index(frame);
  const std::size_t from = index(previous_);
  for (std::vector<glm::mat4>& perFrame : transforms_) perFrame[i] = perFrame[from];
  focalLengths_[i] = focalLengths_[from];
  modelArgs_[i] = modelArgs_[from];
  measures_[i] = std::numeric_limits<double>::infinity();
  lost_[i] = true;
  // The geometry cached for this frame was built from the arguments just replaced, so it has to be
  // built again.
  if (faceGeoFrame_ == frame) faceGeoFrame_.reset();
}

// ---- contour-based alignment data ----

bool ExperimentalTrackingDataProvider::loadRgbImageAt(int frame,
                                                      cv::Mat_<cv::Vec<float, 3>>& image) {
  return node_.loadBgRgbImageAt(frame, image);
}

// The levels the default makes of the RGB image, without making it.
bool ExperimentalTrackingDataProvider::loadGreyImageAt(int frame, cv::Mat_<float>& image) {
  return node_.loadBgGreyImageAt(frame, image) && !image.empty();
}

std::shared_ptr<edges::details::Mesh> ExperimentalTrackingDataProvider::loadEdjustingMesh() {
  return node_.loadEdjustingMesh();
}

std::optional<edges::KeyFrameData> ExperimentalTrackingDataProvider::loadEdjustingKeyFrameDataAt(
    int frame) {
  return node_.loadEdjustingKeyFrameDataAt(frame);
}

// ---- drawing guards ----

Formtrail::TrackingDrawingDisabler::TrackingDrawingDisabler(Formtrail& controller)
    : pins_(controller.node().disablePinsDrawing()),
      helpers_(controller.node().disableHelpersDrawing()) {}

Formtrail::RefineDrawingDisabler::RefineDrawingDisabler(Formtrail& controller)
    : pins_(controller.node().disablePinsDrawing()),
      helpers_(controller.node().disableHelpersDrawing()),
      wireframe_(controller.node().disableWireframeDrawing()),
      mask3d_(controller.node().disable3dMaskDrawing()) {}
