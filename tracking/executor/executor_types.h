#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/surface_point.h"
#include "core/utils/base_exception.h"
#include "tracking/executor/executor_result.h"

namespace cv {
template <typename T>
class Mat_;
template <typename T, int n>
class Vec;
}  // namespace cv

namespace rg {
class Geo;
class SceneHolder;
}  // namespace rg

namespace mn::solver {
class SolverFaceModelI;
}  // namespace mn::solver

namespace edges {
struct KeyFrameData;
namespace details {
struct Mesh;
}  // namespace details
}  // namespace edges

namespace ot {

// A user track (helper) for one tracking step: where the user put it in the
// frame (pixels), where it sits on the geometry, and how far from that
// position (pixels) the solved pose may put it without penalty.
struct Helper {
  glm::vec2 imagePoint{0.0f};
  rg::SurfacePoint surfacePoint;
  double tolerance = 0.0;
};

}  // namespace ot

namespace ot::tracking {

// The pose arguments of one frame, as stored with the frame: the same three
// members as ExecutorResult. transforms[0] is the global transform (Euler
// angles x, y, z in radians, R = Rz Ry Rx, then the translation); bones
// follow in the client's bone order. projectionScale is element [0][0] of
// the frame's projection; modelArgs are face-model arguments (empty without
// a face model).
struct ExecutorArguments {
  std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
  float projectionScale = 0.0f;
  std::vector<double> modelArgs;
};

// Smoothing knob values, each in [0, 1]; 0 is no smoothing.
struct SmoothingCoeffs {
  float zTranslation = 0.0f;
  float xyTranslations = 0.0f;
  float rotations = 0.0f;
  float focalLength = 0.0f;
  float faceModelArgs = 0.0f;
  float boneRotations = 0.0f;
  float boneTranslations = 0.0f;
};

// The solver weight of one smoothing coefficient c: 1e8^c - 1 in single
// precision (0 -> 0, 0.25 -> 99, 0.5 -> 9999, 1 -> 99999999).
float smoothingWeight(float coefficient);

namespace details {

// Tuning values that depend on the image size (pixels).
struct ExecutionParams {
  ExecutionParams(std::uint64_t width, std::uint64_t height);

  float flowQualityQuantile = 0.01f;
  std::int32_t ransacIterations = 500;
  // The consensus stops once a sample of inliers alone has been drawn with
  // this probability (for the best inlier ratio found), ransacIterations
  // samples at most; the same poses at any thread count.
  double ransacConfidence = 0.999;
  // Consensus and inlier threshold in pixels: max(2, sqrt(w * h / 1e5)).
  float maxPnPErr = 2.0f;
  double minInliersRatio = 0.6;
  bool filterByError = true;
  // Reprojection-error filter threshold: 3.5 * maxPnPErr.
  float maxFilterErr = 7.0f;
};

// Failures of a tracking run; what() is shown to the user.
class ExecutionException : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
  ~ExecutionException() override;
};

// The features ran out at `frame` (the object left the image, the picture
// cut away): the frames before it were solved and reported, this frame and
// the rest of the run were not. A client keeps what it was given and takes
// the rest as lost.
class FeaturesRunOut : public ExecutionException {
 public:
  FeaturesRunOut(int frame, const std::string& message) : ExecutionException(message), frame_(frame) {}
  ~FeaturesRunOut() override;
  int frame() const { return frame_; }

 private:
  int frame_;
};

}  // namespace details

// The per-frame records of a run's debug collection: for each frame from
// firstFrame on, the features used there as (object point in the frame's
// geometry coordinates, image point in pixels, inlier flag).
struct DebugRendererData {
  using Record = std::tuple<glm::vec3, glm::vec2, bool>;
  int firstFrame = 0;
  std::vector<std::vector<Record>> frames;
};

// What one run returns: completed is false when the client stopped it;
// lostFrames lists the frames whose solve failed (see FrameStatus), in the
// order they were processed. A completed run may have lost frames.
struct TrackingResult {
  bool completed = false;
  std::optional<DebugRendererData> debugData;
  std::vector<int> lostFrames;
};

// Implemented by the caller of a run; every call comes from the thread that
// runs the executor.
class ExecutorClient {
 public:
  virtual glm::mat4 viewMatAt(int frame) = 0;
  // Camera space to pixels after the division by w.
  virtual glm::mat4 projectionMatAt(int frame) = 0;
  // true = fixed, in the pose solvers' parameter order (0..2: the global
  // rotation angles).
  virtual std::vector<bool> fixedDoF() = 0;
  // The geometry at the frame with its bone transforms applied, without the
  // global transform.
  virtual const rg::Geo& transformedGeoAt(int frame) = 0;
  virtual const rg::SceneHolder& sceneHolder() = 0;
  virtual ExecutorArguments initialArgsAt(int frame) = 0;
  // Null for rigid and rigged tracking.
  virtual std::shared_ptr<mn::solver::SolverFaceModelI> faceModel() = 0;
  virtual std::vector<Helper> loadHelpers(int from, int to) = 0;
  // false when there is no mask; else the mask of excluded regions
  // (non-zero excluded; roles swapped when inverted).
  virtual bool loadMaskAt(int frame, cv::Mat_<float>& mask, bool& inverted) = 0;
  // The frame's grey levels in [0, 1], pixel (x, y) of the tracking at
  // column x, row y; false when there is none (the default). Face tracking
  // finds the start keyframe's texture in it to hold the pose to the
  // keyframe's appearance.
  virtual bool loadGreyImageAt(int frame, cv::Mat_<float>& image);
  // Asked before each frame with the frame processed last; false stops.
  virtual bool shouldContinueTracking(int frame) = 0;
  // A frame whose solve succeeded (result.status Tracked); onTrackedMetricAt
  // of the frame follows.
  virtual void onTrackedResultAt(int frame, const ExecutorResult& result) = 0;
  // Pixels: 0 for the start keyframe, else the median reprojection error of
  // a tracked frame. Lost frames get none.
  virtual void onTrackedMetricAt(int frame, float metric) = 0;
  // A frame whose solve failed (result.status Lost): the result holds the
  // pose the run carries on from, not a pose fitted to the frame, so it is
  // no key. No metric follows. The run goes on with the next frame (the
  // client may stop it through shouldContinueTracking). Ignored by default.
  virtual void onLostAt(int frame, const ExecutorResult& result);
  virtual ~ExecutorClient();
};

}  // namespace ot::tracking

namespace tracking {

// Feeds the edge-based refinement of solved poses; the executor holds a
// non-owning pointer, null when the refinement is off.
class ExperimentalDataProvider {
 public:
  virtual ~ExperimentalDataProvider();
  // The frame's image, float R, G, B; false when there is none.
  virtual bool loadRgbImageAt(int frame, cv::Mat_<cv::Vec<float, 3>>& image) = 0;
  // The frame's grey levels, as the refinement reads them. By default the
  // RGB image through OpenCV's RGB-to-grey weights; a provider that holds
  // grey frames gives them directly and spares the two conversions.
  virtual bool loadGreyImageAt(int frame, cv::Mat_<float>& image);
  // The tracked geometry's edge mesh; null when there is none.
  virtual std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() = 0;
  // A keyframe's edge data. Never called by the executor: its refinement
  // works on the mesh's edges alone (keyframe edges serve the adjustment of
  // automatic keyframes, which reads its own store). Gives none by default;
  // kept only so that providers that still define it compile.
  virtual std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int frame);
  // Seconds of the refinement's search per frame: its first stage ends on
  // its own criteria once the first time has passed, and both stages end by
  // the second. The host keeps 0.2 and 1.0; a batch program with small
  // images may give less.
  virtual std::pair<double, double> edgeTimeLimits() { return {0.2, 1.0}; }
  // Hops of the refinement's first stage per frame in place of the first
  // time, so that the same input gives the same pose at any load; the
  // second time of edgeTimeLimits is then only a safety cap. 0 (the
  // default): the timed search.
  virtual std::uint64_t edgeHopBudget() { return 0; }
  // How the refinement searches: the basin hopping of the edge adjustment
  // (the default, with edgeTimeLimits and edgeHopBudget), or Gauss-Newton
  // on the edge samples (edges::edjustModelGaussNewton: a few fixed
  // iterations, no clock; the two limits are then unused).
  enum class EdgeSearch { BasinHopping, GaussNewton };
  virtual EdgeSearch edgeSearch() { return EdgeSearch::BasinHopping; }
  // Judges each refinement by the caller's own measure: `solved` is the
  // pose before it, `refined` after it (equal when the search kept the
  // start), `capped` tells that a budgeted search ran into its safety cap.
  // False keeps the solved pose. The default keeps every refinement.
  virtual bool acceptRefinedPose(int frame, const glm::mat4& solved, const glm::mat4& refined,
                                 bool capped);
  // Called before acceptRefinedPose when the tracked features stopped the
  // refinement: at `refined` their reprojection error is at the limit the
  // search is held to (within 0.3 px), so the image's edges
  // pulled the pose as far as the features let them and the pose is where
  // the two disagree, not where either puts the object. The default does
  // nothing.
  virtual void refinementAtFeatureLimit(int frame, const glm::mat4& refined);
  // Called as the refinement of `frame` sets out from `solved`, the rigid
  // solve's pose, before its search: a provider may start judging that
  // pose on other threads while the search runs, for acceptRefinedPose to
  // find. The default does nothing.
  virtual void refinementStarts(int frame, const glm::mat4& solved);
  // Called as the rigid solve of `frame` begins, before the refinement of
  // its result: `predicted` is the model the solve starts from (the motion
  // carried on) and `nextFrame` the frame the run takes after it (-1 when
  // none). A provider may start what the refinement and its judgement will
  // read of this frame, and read the next frames ahead, on other threads;
  // whatever it prepares must not depend on when that work ends. The
  // default does nothing.
  virtual void prepareFrame(int frame, const glm::mat4& predicted, int nextFrame);
};

}  // namespace tracking
