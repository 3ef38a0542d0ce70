#pragma once

#include <array>
#include <atomic>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/geo/face_id_set.h"
#include "core/render/aabbox.h"
#include "tracking/executor/executor_types.h"
#include "tracking/executor/feature.h"
#include "tracking/executor/features_processing.h"

namespace rg {
class Geo;
}  // namespace rg

namespace cn::pnp {
class PointPair;
}  // namespace cn::pnp

namespace ot {

// Per helper, in order: its surface point, image position and tolerance.
void decomposeHelpers(const std::vector<Helper>& helpers,
                      std::vector<rg::SurfacePoint>& surfacePoints,
                      std::vector<glm::vec2>& imagePoints, std::vector<double>& tolerances);
// Per helper whose surface point resolves on `geo`: a pair (image position,
// 3D point) and its tolerance; others are skipped.
void decomposeHelpers(const rg::Geo& geo, const std::vector<Helper>& helpers,
                      std::vector<cn::pnp::PointPair>& pairs, std::vector<double>& tolerances);

}  // namespace ot

namespace ot::tracking {

namespace details {
struct ExecutionContext;
class DebugRendererDataCollector;
}  // namespace details

// Tracks an object through an analysed clip from a keyframe whose pose is
// known, one frame at a time in either direction: features are moved by the
// analysis, filtered, the pose solved (rigid with or without the focal
// length, face model, or rigged geometry), optionally refined on edges, and
// each result handed to the client. Its settings are fixed at construction
// and every run keeps its changing state to itself, so runs one after the
// other are independent. Runs cannot overlap: they read the one analysis
// loader, which reads from one thread at a time, and call the provider; a
// doTracking call while another is in progress (from another thread, or
// from a client callback of the run) is refused with ExecutionException and
// leaves that run undisturbed. Nothing else may read the loader during a
// run. The loader and the provider must outlive the executor.
class Executor {
 public:
  // Throws details::ExecutionException when the analysis file cannot be
  // read or its format differs from the image box's.
  Executor(const ot::precalc::Loader& loader, const math::AABBox<int, false>& imageBox,
           const rg::FaceIdSet& ignoredFaces, bool estimateFocalLength, bool cullBackFaces,
           const SmoothingCoeffs& coeffs, ::tracking::ExperimentalDataProvider* provider);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Tracks the frames strictly between `from` and `to`; refused (see the
  // class comment) while another run of this executor is in progress. Calls on the client,
  // per processed frame: shouldContinueTracking(previous frame), then
  // onTrackedResultAt and onTrackedMetricAt of the frame when its solve
  // succeeded, or onLostAt alone when it failed (the frame is listed in the
  // result's lostFrames; its features are neither judged nor born on the
  // unfitted pose, and the next frame is predicted from it); before the
  // first frame onTrackedMetricAt(from, 0). Throws details::ExecutionException
  // for unreadable analysis data, too few features, or focal-length
  // estimation with bones; results reported before stay with the client.
  TrackingResult doTracking(int from, int to, ExecutorClient& client, bool toIsKeyFrame,
                            bool collectDebugData) const;

  const details::ExecutionParams& params() const { return params_; }
  const std::array<float, 7>& smoothingWeights() const { return smoothingWeights_; }

  // One frame: features before the solve, solve, result, filters, births.
  void execute(details::ExecutionContext& ctx,
               details::DebugRendererDataCollector* collector) const;
  // Runs the frame's solve; false when it failed (the result then holds the
  // pose the solve started from).
  bool computeSolution(details::ExecutionContext& ctx,
                       const std::vector<features::Feature*>& enabled,
                       ExecutorResult& result) const;

 private:
  void checkPrecalcHeader() const;
  bool computePnPSolution(details::ExecutionContext& ctx,
                          const std::vector<features::Feature*>& enabled,
                          ExecutorResult& result) const;
  // Starts the next frame's edge-refinement levels as this frame's solve
  // begins, from the motion carried on past this frame's prediction
  // (ExecutionContext::nextEdgeLevels).
  void prepareNextEdgeLevels(details::ExecutionContext& ctx, const glm::mat4& predicted) const;
  bool computeFaceSolution(details::ExecutionContext& ctx,
                           const std::vector<features::Feature*>& enabled,
                           ExecutorResult& result) const;
  bool computeRGSolution(details::ExecutionContext& ctx,
                         const std::vector<features::Feature*>& enabled,
                         ExecutorResult& result) const;

  details::ExecutionParams params_;
  math::AABBox<int, false> imageBox_;
  const ot::precalc::Loader& loader_;
  bool estimateFocalLength_;
  // 1e8^c - 1 for zTranslation, xyTranslations, rotations, focalLength,
  // faceModelArgs, boneRotations, boneTranslations.
  std::array<float, 7> smoothingWeights_;
  ::tracking::ExperimentalDataProvider* experimentalDataProvider_;
  features::FeaturesProcessing featuresProcessing_;
  // Set while a doTracking call runs.
  mutable std::atomic<bool> running_{false};
};

namespace details {

// Face-model argument ids held fixed: the two blinking arguments (last, then
// second last) when blinking is off.
std::vector<std::uint64_t> fixedModsIds(const mn::solver::SolverFaceModelI& faceModel);
// The start keyframe's model arguments scaled by 1 - (d - 1) / 10 for the
// frame distance d <= 10, else 0.
std::vector<double> computeRegularizationInitialValue(ExecutionContext& ctx);
// The focal length (projection [0][0]) the rigid solve starts from: the
// history's last, extrapolated linearly with two entries. A last entry that
// is not a positive finite number gives the client's projection of
// prevFrame; an earlier entry or an extrapolation that is not gives the
// last entry.
float predictProjectionScale(const ExecutionContext& ctx);

}  // namespace details
}  // namespace ot::tracking
