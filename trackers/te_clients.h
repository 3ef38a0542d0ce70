#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/noncopyable.hpp>

#include "core/geo/geo.h"
#include "core/rigged/scene_holder.h"
#include "core/utils/drawing_disabler.h"
#include "trackers/formtrail.h"
#include "trackers/formtrail_i.h"
#include "tracking/executor/executor_types.h"

namespace cn {
class Undo;
}  // namespace cn

// The tracking engine's clients of the controller's runs. They hold
// references only and live on the stack of one run; every call comes from
// the thread of the run (the host's UI thread). Frames are ints here and
// doubles at FormtrailI.

// What both kinds of run answer alike, from the node.
class Formtrail::BaseTEClient : public ot::tracking::ExecutorClient, private boost::noncopyable {
 public:
  BaseTEClient(Formtrail& controller, int from, int to);

  glm::mat4 viewMatAt(int frame) override;
  glm::mat4 projectionMatAt(int frame) override;
  std::vector<bool> fixedDoF() override;
  const rg::SceneHolder& sceneHolder() override;
  // The node's transforms, the projection's [0][0] and the face-model
  // arguments at the frame.
  ot::tracking::ExecutorArguments initialArgsAt(int frame) override;
  std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override;
  std::vector<ot::Helper> loadHelpers(int from, int to) override;
  bool loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) override;
  // The bg's grey levels: in them the engine finds the start keyframe's
  // look again at each frame of a face tracking, which holds the head to
  // it (without them the pose drifts from frame to frame).
  bool loadGreyImageAt(int frame, cv::Mat_<float>& image) override;

 protected:
  // True unless the node's op was cancelled or aborted.
  bool opRunning();

  Formtrail& controller_;
  int from_;
  int to_;
};

// A plain tracking run: each solved frame is keyed into the node at once
// (one knob-change group per frame, recorded in the run's undo step), the
// viewer follows the tracked frame and progress is shown.
class Formtrail::TrackingTEClient : public Formtrail::BaseTEClient {
 public:
  TrackingTEClient(Formtrail& controller, cn::Undo& undo, int from, int to);

  const rg::Geo& transformedGeoAt(int frame) override;
  bool shouldContinueTracking(int frame) override;
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override;
  void onTrackedMetricAt(int frame, float metric) override;

 private:
  cn::Undo& undo_;
};

// One pass of a refinement between the keyframes `from` and `to` (the same
// for both passes, whatever the direction): writes nothing into the node
// but records every solved frame into its RefineTrack, and answers the
// engine's geometry and projection from that record, so that each pass
// sees only its own results between the keyframes. `counter` is shared by
// both passes of one refinement and drives one progress fraction over both.
// A frame the pass loses keeps the values of the frame the pass came from,
// with the measure +infinity, so that the merge takes the other pass there.
class Formtrail::RefineTEClient : public Formtrail::BaseTEClient {
 public:
  RefineTEClient(Formtrail& controller, int from, int to, int& counter, RefineTrack& record);

  // With focal-length estimation, the node's projection rescaled to the
  // pass's own focal value (pixel aspect kept).
  glm::mat4 projectionMatAt(int frame) override;
  const rg::Geo& transformedGeoAt(int frame) override;
  bool shouldContinueTracking(int frame) override;
  void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override;
  void onTrackedMetricAt(int frame, float metric) override;
  void onLostAt(int frame, const ot::tracking::ExecutorResult& result) override;
  // The engine's features ran out at `frame` and the pass ended there: it
  // and the frames after it, up to the other keyframe, are lost in this
  // pass, so that the merge takes the other pass there.
  void loseFrom(int frame);

 private:
  void fillKeyFrame(int frame);
  std::size_t index(int frame) const;

  int& counter_;
  // The frame processed last: before each frame the engine asks whether to
  // go on from it.
  int previous_;
  std::optional<rg::SceneHolder> scene_;  // only with bones
  std::optional<rg::Geo> faceGeo_;
  std::optional<int> faceGeoFrame_;
  std::vector<std::vector<glm::mat4>>& transforms_;
  std::vector<float>& focalLengths_;
  std::vector<std::vector<double>>& modelArgs_;
  std::vector<double>& measures_;
  std::vector<bool>& lost_;
};

// Images and edge data for the engine's contour-based alignment, from the
// node.
class ExperimentalTrackingDataProvider : public ::tracking::ExperimentalDataProvider,
                                         private boost::noncopyable {
 public:
  explicit ExperimentalTrackingDataProvider(FormtrailI& node) : node_(node) {}
  bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec<float, 3>>& image) override;
  bool loadGreyImageAt(int frame, cv::Mat_<float>& image) override;
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override;
  std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int frame) override;
  // The refinement's first stage runs a fixed number of hops rather than
  // until its first time has passed, so that a track gives the same poses
  // however busy the machine is; the second time (1 s a frame) only caps a
  // runaway search. Eight hops, as the engine program's hop search takes.
  std::uint64_t edgeHopBudget() override { return kEdgeHops; }
  static constexpr std::uint64_t kEdgeHops = 8;

 private:
  FormtrailI& node_;
};

// Pins and tracking helpers hidden for a tracking run.
class Formtrail::TrackingDrawingDisabler : private boost::noncopyable {
 public:
  explicit TrackingDrawingDisabler(Formtrail& controller);

 private:
  cn::DrawingDisabler pins_;
  cn::DrawingDisabler helpers_;
};

// Pins, helpers, wireframe and surface mask hidden for a refinement. Members
// are made in that order and released in reverse; a guard that fails to be
// made releases the ones made before it.
class Formtrail::RefineDrawingDisabler : private boost::noncopyable {
 public:
  explicit RefineDrawingDisabler(Formtrail& controller);

 private:
  cn::DrawingDisabler pins_;
  cn::DrawingDisabler helpers_;
  cn::DrawingDisabler wireframe_;
  cn::DrawingDisabler mask3d_;
};
