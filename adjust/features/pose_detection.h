#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "adjust/edges/integral_adapter.h"
#include "adjust/edges/keyframe_data.h"
#include "adjust/features/frame_detection_data.h"
#include "adjust/features/pose_from_matches.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/render/aabbox.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"
#include "solvers/pnp/point_pair.h"
#include "solvers/pnp/weighted_avg_error_calculator.h"

namespace edges {
struct EdgeResponses;
struct EdjustBudget;
namespace details {
struct Mesh;
}
}  // namespace edges

namespace features {
class RefinementMemo;
}

// Feature-based pose detection: the pose of a known object in a frame, from
// scratch, by matching the frame's AKAZE features with those of keyframes
// whose poses are known.
namespace features {

// What the detection needs from its host: images, masks and the cached
// per-frame detection data. Every call comes on the detection's thread.
class DetectionClient {
 public:
  virtual ~DetectionClient() = default;

  // The frame's RGB image as floats in [0, 1], rows from the image's top;
  // keypoints and the projections of the Mvps share these pixels.
  virtual cv::Mat_<cv::Vec3f> loadImageAt(double time) = 0;
  // The frame's mask: empty, or the image's size, non-zero where features
  // are to be ignored.
  virtual cv::Mat_<unsigned char> loadIgnorableMaskAt(double time) = 0;
  // The edge data of the keyframe at `time` (hosts keep it cached as the
  // "ZREC" blob); used by detectAndAdjustPosition only.
  virtual edges::KeyFrameData loadFrameEdgeDataAt(double time) = 0;
  // The frame's detection data. This body computes it
  // (computeKeyFrameData of the image and mask); hosts override it with a
  // cached version (the "ZRDC" blob).
  virtual FrameDetectionData loadFrameDetectionDataAt(double time);
  // Shows a message to the user.
  virtual void showWarning(const std::string& text) const = 0;
  // Where detectAndAdjustPosition remembers its edge refinements between
  // calls (see RefinementMemo), or null to search afresh on every call
  // (this body).
  virtual RefinementMemo* refinementMemo() { return nullptr; }
  // The edge search's budget in detectAndAdjustPosition. This body gives
  // all of details::EDGE_SEARCH_HOPS hops (the minimum as well as the
  // most) and the cap details::EDGE_SEARCH_CAP_SECONDS.
  virtual edges::EdjustBudget edgeSearchBudget() const;
};

// The outcome of a detection. detectPosition gives NotDetected or Detected;
// a driver that refines a given pose when the features find nothing gives
// RefinedOnly, so that callers never take a start pose for a detection.
enum class DetectionOutcome { NotDetected, Detected, RefinedOnly };

struct DetectionResult {
  // The object's pose in the current frame (its model matrix, for that
  // frame's view and projection). Identity when not detected.
  glm::mat4 model{1.0f};
  // The inlier pairs that support the pose (image pixels, object points).
  std::vector<cn::pnp::PointPair> pairs;
  // Edge responses of a refined pose; null when no refinement ran.
  std::shared_ptr<const edges::EdgeResponses> edgeResponses;
  DetectionOutcome outcome = DetectionOutcome::NotDetected;
};

// Detection without edge refinement. Chooses up to 20 keyframes near `time`
// that see the object from different directions, loads their detection
// data and the frame's through the client, and runs
// details::detectPositionImpl. Returns the result and the detected flag
// (false: identity, no pairs).
//
// imageBox: the format as x0, y0, x1, y1 (width x1 - x0, height y1 - y0);
// mvp: the current frame's view and projection (its model is not used);
// geo: the object in its own coordinates; ignoredFaces: faces whose
// keyframe keypoints are dropped; bbox: min and max corner of geo's bounds;
// keyFrames: (time, Mvp with the object's pose at that time); helperPairs and
// helperTolerances: user tracks on the surface with their pixel tolerances.
//
// Progress: 0.7 i / n before loading keyframe i of n, 0.7, 0.8 after the
// frame's data, 1.0 at the end unless an abort was answered. An abort
// answer returns not detected. Exceptions of the client and the solvers
// pass to the caller (1.0 still reported).
std::pair<DetectionResult, bool> detectPosition(
    DetectionClient& client, utils::ProgressCallback& progress, double time,
    const math::AABBox<int, false>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo,
    const rg::FaceIdSet& ignoredFaces, const std::pair<glm::vec3, glm::vec3>& bbox,
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames,
    const std::vector<cn::pnp::PointPair>& helperPairs,
    const std::vector<double>& helperTolerances);

// Detection followed by edge refinement, as the automatic keyframe uses it.
// Arguments as for detectPosition, plus `mesh`, the object's edge mesh;
// here mvp's model matrix is the pose to refine when the features find
// nothing.
//
// The features' pose (or, failing that, mvp's) is refined against the
// frame's edges and the edge data of up to three keyframes
// (details::buildKeyFramesForEdjusting) by the edge search with the
// client's hop budget (DetectionClient::edgeSearchBudget): the same input
// gives the same pose at any machine load. When the budget's safety cap
// ends a search, its pose still counts and the client shows
// details::EDGE_SEARCH_CAPPED_WARNING (the pose may then differ from run to
// run). A refinement from a detected pose is held by a PositionTest: the
// Tukey-weighted mean reprojection error over the detection's inlier pairs
// may move by at most 5 px from the detected pose's.
//
// The hold trusts the pairs; a small consensus of wrong matches (a plain
// object seen from a new side, whose few textured spots no longer match)
// would keep the pose where they put it. So when the features found a pose
// from fewer than details::MIN_TRUSTED_INLIER_POINTS distinct image points
// and mvp's own model is another finite pose, mvp's pose is refined as
// well, without the hold, and of the two refined poses (kept or moved) the
// one with the higher edge score on the frame (edges::edgeScore) is
// returned; a tie keeps the detection's.
//
// When the client has a refinement memo (DetectionClient::refinementMemo),
// each refinement is first looked up there under its start pose and hold
// for the same frame (mesh, view, projection, grey image, mask, edge
// keyframes); a hit answers without searching and reports no progress, and
// every finished search (not an aborted one, nor one its cap ended) is
// filed, a free search's answer also as the answer of a free search from
// itself. So a repeated call on unchanged inputs, started from the first
// call's start or its answer, returns the first call's answer bit for bit.
// Edge scores are kept with the refinements.
//
// Outcomes (the flag is true for the two refined ones):
//  - Detected: the features found a pose; the result is its refinement
//    (or the pose itself when the refinement kept it), with the inlier
//    pairs and the edge responses at the returned pose;
//  - RefinedOnly: the features found nothing, or mvp's refined pose beat
//    the detection's on the edges; the refinement moved mvp's pose to a
//    better edge score; no pairs, edge responses filled;
//  - NotDetected (identity, flag false): an abort answer anywhere,
//    including during the refinement; an object with fewer than a third of
//    its points inside the image (the client shows "Object is outside the
//    field of view!"); or no features' pose and a refinement that kept the
//    start pose, which would otherwise pass the caller's guess off as a
//    detection.
//
// Progress: 0.35 i / n before loading keyframe i of n, 0.35, 0.425 after the
// frame's data, 0.5 after the detection (the first report when there are no
// keyframes), 0.5 + 0.5 f during the refinement (with two refinements,
// 0.5 + 0.25 f for the detection's and 0.75 + 0.25 f for mvp's), 1.0 at the
// end unless an abort was answered. Exceptions of the client, the solvers and the edge
// adjustment (EdgeInputError for a mask of another size) pass to the
// caller, 1.0 still reported.
std::pair<DetectionResult, bool> detectAndAdjustPosition(
    DetectionClient& client, utils::ProgressCallback& progress, double time,
    const math::AABBox<int, false>& imageBox, const cn::scene::Mvp& mvp, const rg::Geo& geo,
    const rg::FaceIdSet& ignoredFaces, const edges::details::Mesh& mesh,
    const std::pair<glm::vec3, glm::vec3>& bbox,
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames,
    const std::vector<cn::pnp::PointPair>& helperPairs,
    const std::vector<double>& helperTolerances);

namespace details {

inline constexpr std::size_t MAX_COVER_KEYFRAMES = 20;
// A detection whose inlier pairs have fewer distinct image points than this
// is checked against the caller's pose refined on the edges.
inline constexpr std::size_t MIN_TRUSTED_INLIER_POINTS = 20;
inline constexpr std::size_t MAX_EDGE_KEYFRAMES = 3;
// How far (pixels of weighted mean reprojection error) a refinement may
// move away from the detected pose's error.
inline constexpr double MAX_REPROJECTION_DEVIATION = 5.0;
// The edge search's budget. Its time limits, at least 0.2 s for the first
// stage and 3.0 s at most in all, would make the pose depend on the
// machine's load: how many hops fit into 0.2 s. The first stage runs
// EDGE_SEARCH_HOPS hops instead, all of them (as its own criteria may not
// end it before the 0.2 s, they may not end it before its last hop), and
// the 3.0 s stay only as a safety cap on a runaway search, which the user
// is told of. Eight hops, against the timed search: on rendered scenes
// with known truth, from starts 2 to 3 degrees off, the same vertex error
// within 0.01 px; on the "Stakerig" tests' duck, 2 and 20 degrees from its
// keyframe, 0.18 and 0.41 degrees off where it ends 0.35 and 0.30 degrees
// off; on ViSP's real cube, from starts 3 degrees off, a median vertex
// error of 0.73 px against 0.76 px and a mean of 0.97 px against 1.62 px
// (from the engine program's edge-refined poses, 80 starts over 16
// frames); never slower, on the cube in a sixth of its time. 12 or 16
// hops were less accurate on the cube, and with its criteria free to end
// the stage (after 4 hops) the duck's 20-degree frame ended 0.95 degrees
// off.
inline constexpr std::uint64_t EDGE_SEARCH_HOPS = 8;
inline constexpr double EDGE_SEARCH_CAP_SECONDS = 3.0;
inline constexpr const char* EDGE_SEARCH_CAPPED_WARNING =
    "The edge refinement ran out of time; the pose it found may differ from run to run.";
inline constexpr const char* OUTSIDE_FOV_WARNING = "Object is outside the field of view!";

// The centre of the direction test: the origin of the geometry's
// coordinates when the box contains it, else the box's midpoint.
glm::vec3 objectCentre(const std::pair<glm::vec3, glm::vec3>& bbox);

// view * model.
glm::mat4 computeModelView(const cn::scene::Mvp& mvp);

// Unit direction from `centre` toward the camera, in the geometry's
// coordinates (for a rigid model-view). A centre at the camera's position,
// or a non-invertible or non-finite matrix, has no direction: zero vector.
glm::vec3 calcOrientationVec(const glm::vec3& centre, const glm::mat4& modelView);

// Up to 20 keyframes: all of them, in order, when there are at most 20;
// otherwise, walking by ascending |t - time|, those whose direction has a
// dot product of at most 0.9 with every one taken before, then the rest by
// time distance until 20 are taken. Ties in time distance keep list order.
std::vector<std::pair<double, cn::scene::Mvp>> findBestKeyFramesCover(
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames, const glm::vec3& centre,
    double time);

// The client's detection data at `time` as FrameData (matrices shared).
FrameData loadFrameDataAt(double time, DetectionClient& client);

// Loads each keyframe's data, reporting i / n before keyframe i and 1.0
// after the last; empty on an abort answer.
boost::optional<std::vector<KeyFrameInfo>> buildKeyFrameInfos(
    DetectionClient& client, utils::ProgressCallback& progress,
    const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames);

// Whether fewer than a third of geo's points land inside the image under
// `toPixels` (projection * view * model, divided by w): inside means 0 <= x
// < width, 0 <= y < height and a normalised depth in [-1, 1]. Non-finite
// projections are outside. The refinement driver refuses such a pose
// ("Object is outside the field of view!").
bool isBiggestObjectPartOutsideFOV(const rg::Geo& geo, const glm::mat4& toPixels, int width,
                                   int height);

// The format's width and height, x1 - x0 and y1 - y0, computed without
// overflow; (0, 0) for an empty box or one too large for an image.
std::pair<int, int> formatSize(const math::AABBox<int, false>& imageBox);

// The edge data of at most three keyframes for refining the pose at
// `time`, loaded through the client's loadFrameEdgeDataAt: all keyframes
// in list order when there are at most three; otherwise the nearest one
// strictly before `time`, the nearest strictly after (the earlier in the
// list on equal times; either may be missing), then among the others the
// one whose direction toward the camera (calcOrientationVec with
// `centre`) is best aligned with that of `modelView` (the first on a tie).
std::vector<edges::KeyFrameData> buildKeyFramesForEdjusting(
    DetectionClient& client, const std::vector<std::pair<double, cn::scene::Mvp>>& keyFrames,
    double time, const glm::vec3& centre, const glm::mat4& modelView);

// Holds a refinement near a detected pose: a model is acceptable when its
// weighted mean reprojection error over the detection's inlier pairs
// (Tukey weights, projection * view to pixels) differs from the detected
// pose's by at most maxDeviation pixels. NaN errors are never acceptable.
class PositionTest : public edges::PositionTest {
 public:
  PositionTest(const glm::mat4& viewProjection, const std::vector<cn::pnp::PointPair>& pairs,
               const glm::mat4& detectedModel, double maxDeviation = MAX_REPROJECTION_DEVIATION);
  PositionTest(const PositionTest&) = delete;
  PositionTest& operator=(const PositionTest&) = delete;

  bool isAcceptable(const glm::mat4& model) const override;
  double referenceError() const { return referenceError_; }

 private:
  cn::pnp::WeightedAvgErrorCalculator calculator_;
  double maxDeviation_;
  double referenceError_;
};

// Forwards every report of the edge adjustment, unchanged, to `inner`.
class EdgesProgressCallback : public utils::ProgressCallback {
 public:
  explicit EdgesProgressCallback(utils::ProgressCallback& inner) : inner_(inner) {}
  EdgesProgressCallback(const EdgesProgressCallback&) = delete;
  EdgesProgressCallback& operator=(const EdgesProgressCallback&) = delete;
  bool setProgressAndCheckAbort(double fraction) override {
    return inner_.setProgressAndCheckAbort(fraction);
  }

 private:
  utils::ProgressCallback& inner_;
};

// Forwards reports to the caller's callback and remembers an abort answer;
// when destroyed (also while unwinding), reports 1.0 unless an abort was
// answered through it.
class ProgressFinisher : public utils::ProgressCallback {
 public:
  explicit ProgressFinisher(utils::ProgressCallback& inner) : inner_(inner) {}
  ProgressFinisher(const ProgressFinisher&) = delete;
  ProgressFinisher& operator=(const ProgressFinisher&) = delete;
  ~ProgressFinisher() override;

  bool setProgressAndCheckAbort(double fraction) override;
  bool aborted() const { return aborted_; }

 private:
  utils::ProgressCallback& inner_;
  bool aborted_ = false;
};

}  // namespace details
}  // namespace features
