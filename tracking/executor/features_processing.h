#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/face_id_set.h"
#include "core/geo/surface_point.h"
#include "tracking/executor/executor_types.h"
#include "tracking/executor/feature.h"

namespace rg {
class Geo;
}  // namespace rg

namespace cn::render {
class IdsRenderer;
}  // namespace cn::render

namespace cn::scene {
class FaceBoxTreeCache;
class Geometer;
struct Mvp;
}  // namespace cn::scene

namespace ot::tracking::details {
struct ExecutionContext;
}  // namespace ot::tracking::details

namespace ot::tracking::features {

// The tracked-feature bookkeeping of the executor: birth of features on the
// posed geometry, moving them with the analysis, filtering, measuring. Holds
// no per-run state (that lives in the run's ExecutionContext); refers to the
// executor's parameters and the analysis loader, which must outlive it.
//
// Minimums: every filter keeps at least kMinFilterCount enabled features
// (in the sense of the filter rule); a frame needs kMinSolveFeatures enabled
// features; the median needs kMinSolveFeatures measured ones.
class FeaturesProcessing {
 public:
  static constexpr std::size_t kMinFilterCount = 15;
  static constexpr std::size_t kMinSolveFeatures = 5;

  FeaturesProcessing(const details::ExecutionParams& params, const ot::precalc::Loader& loader,
                     const rg::FaceIdSet& ignoredFaces, bool cullBackFaces);
  FeaturesProcessing(const FeaturesProcessing&) = delete;
  FeaturesProcessing& operator=(const FeaturesProcessing&) = delete;

  // The faces whose features are never used.
  const rg::FaceIdSet& ignoredFaces() const { return ignoredFaces_; }

  // A frame's two analysis lists (see features::loadFeatureInfoLists).
  FeatureInfoLists loadFeatureInfoLists(double frame, bool forward) const;

  // Creates features for the ids of `infos` (sorted, distinct) not in
  // `knownIds` (sorted), then sets `knownIds` to the ids of `infos`. A
  // point missing the object or hitting an ignored face is dropped.
  void detectFeatures(const rg::Geo& geo, const cn::scene::Geometer& geometer,
                      const std::vector<ot::precalc::FeatureInfo>& infos, std::vector<Feature>& out,
                      std::vector<std::uint32_t>& knownIds, float initialReprErr) const;

  // Renders the posed object at `frame` into `renderer` and creates the
  // features of both lists on it (initial error 0). Sub-pixel faces are
  // looked up through faceTrees' tree when given (the run's cache).
  void detectFrameFeatures(ExecutorClient& client, cn::render::IdsRenderer& renderer, int frame,
                           const std::vector<std::pair<glm::vec3, glm::vec3>>& transforms,
                           const FeatureInfoLists& lists, std::vector<Feature>& out,
                           std::vector<std::uint32_t>& alongKnownIds,
                           std::vector<std::uint32_t>& againstKnownIds,
                           cn::scene::FaceBoxTreeCache* faceTrees = nullptr) const;

  // The keyframe features of a run from `from` towards `to`; with
  // splitSharedIds every point followed across the range by one pass
  // belongs to one keyframe set only.
  void detectKeyFrameFeatures(details::ExecutionContext& ctx, int from, int to,
                              const std::vector<std::pair<glm::vec3, glm::vec3>>& fromTransforms,
                              const std::vector<std::pair<glm::vec3, glm::vec3>>& toTransforms,
                              bool toIsKeyFrame, bool splitSharedIds) const;

  // Moves the features to the records of `infos` (sorted by id); lost ones
  // are disabled and untracked, found-again ones enabled.
  void trackFeatures(const std::vector<ot::precalc::FeatureInfo>& infos,
                     std::vector<Feature>& features) const;
  // Tracking, then the mask, flow-quality filters and thinning.
  void preProcessFeatures(details::ExecutionContext& ctx, std::vector<Feature>& features,
                          const std::vector<ot::precalc::FeatureInfo>& infos) const;
  void processFeaturesBeforeSolution(details::ExecutionContext& ctx) const;
  // Error (when enabled), on-object and visibility filters.
  void postProcessFeatures(details::ExecutionContext& ctx, const cn::scene::Geometer& geometer,
                           std::vector<Feature>& features, const glm::mat4& toPixels,
                           const rg::Geo& geo) const;
  // Id render of the solved pose, filtering of frame features, births.
  void processFeaturesAfterSolution(details::ExecutionContext& ctx, const cn::scene::Mvp& mvp,
                                    float medianReprErr) const;
  // The median (rank floor(n / 2) ascending) of the reprojection errors plus
  // birth errors of the inlier keyframe features (and the inlier frame
  // features when at most 4 keyframe ones); maxFilterErr below 5 values.
  float computeMedianReprErr(details::ExecutionContext& ctx, const glm::mat4& toPixels) const;
  void filterByFlowQuality(std::vector<Feature>& features) const;
  void filterFeaturesByError(const rg::Geo& geo, const glm::mat4& toPixels,
                             std::vector<Feature>& features) const;

 private:
  const details::ExecutionParams& params_;
  rg::FaceIdSet ignoredFaces_;
  const ot::precalc::Loader& loader_;
  bool cullBackFaces_;
};

// Enabled features: start keyframe's, then end keyframe's, then frames'.
std::vector<Feature*> getEnabledFeatures(details::ExecutionContext& ctx);
std::vector<Feature*> getAllFeatures(std::vector<Feature>::iterator begin,
                                     std::vector<Feature>::iterator end);
std::vector<glm::vec2> enabledFeaturesToImagePoints(const std::vector<Feature*>& features);
std::vector<rg::SurfacePoint> enabledFeaturesToSurfacePoints(const std::vector<Feature*>& features);

// Throws FeaturesRunOut "There is not enougth features to track the
// object from frame <frame>. ..." for fewer than 5 features.
void checkEnabledFeatures(int frame, const std::vector<Feature*>& features);

}  // namespace ot::tracking::features
