/*
 * Fits the pose of a rigged geometry to 2D image points by Levenberg-Marquardt, once for tracking
 * and once for dragging pins. Both solves widen the mask, check the input, split the start pose
 * into free and fixed parameters, optimise a copy of the free ones and merge the result back into
 * a pose. The split ties the steps together: its mask and fixed values define the parameter order
 * that objectives, weights and targets share. Whatever fails on the way, the caller gets the start
 * pose back, so a result is either complete or unchanged.
 */
#include "solvers/rigged/rigged_geo_solve.h"

#include <cfloat>
#include <cmath>

#include <boost/make_shared.hpp>

#include "core/geo/surface_point.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "solvers/lsq/lm_objective_with_penalties.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/rigged/rigged_geo_lm_objective.h"
#include "core/math/geometry_math.h"

namespace rg {
namespace {

constexpr std::size_t MAX_ITERATIONS = 10;
constexpr double TOLERANCE = FLT_EPSILON;

using math::allFinite;

// The caller's mask cut or widened to the full parameter count; false when
// it is shorter (but not empty).
bool fullMask(const std::vector<bool>& mask, std::size_t n, std::vector<bool>& out) {
  if (mask.empty()) {
    out.assign(n, false);
    return true;
  }
  // With two bones n is 18: a mask of 20 flags loses its last two, while one of 17 is refused
  // rather than padded.
  if (mask.size() < n) return false;
  out.assign(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

// Sizes, indices and numbers of a rigged solve's input.
bool validInput(const rg::SceneHolder& holder, const std::vector<rg::SurfacePoint>& surfacePoints,
                const std::vector<glm::vec2>& imagePoints, const rg::DecomposedTransformations& pose) {
  const rg::RiggedGeo& geo = holder.riggedGeo();
  // This size check comes first because the parameter split relies on one global transform
  // followed by one element per bone.
  if (pose.size() != geo.bonesCount() + 1 || !allFinite(pose)) return false;
  if (surfacePoints.size() != imagePoints.size() || surfacePoints.empty()) return false;
  if (!allFinite(holder.getInitialGlobalTransform())) return false;
  // Corner indices are bounded by the untransformed points when there are bones, and by the
  // transformed geometry when there are none.
  const std::size_t pointsCount =
      geo.bonesCount() > 0 ? geo.untransformed().points.size() : geo.transformed().pointsCount();
  for (std::size_t i = 0; i < surfacePoints.size(); ++i) {
    const rg::SurfacePoint& sp = surfacePoints[i];
    for (int k = 0; k < 3; ++k)
      if (sp.pointIdxs[static_cast<std::size_t>(k)] >= pointsCount || !std::isfinite(sp.barycentric[k]))
        return false;
    if (!allFinite(imagePoints[i])) return false;
  }
  return true;
}

}  // namespace

RiggedGeoPnPResult solveRiggedGeoPnP(const rg::SceneHolder& holder, const glm::mat4& viewMat,
                                     const glm::mat4& projectionMat,
                                     const std::vector<bool>& fixedMask,
                                     const std::vector<rg::SurfacePoint>& surfacePoints,
                                     const std::vector<glm::vec2>& imagePoints,
                                     const rg::DecomposedTransformations& startPose,
                                     const std::vector<double>& helperTolerances,
                                     const rg::SmoothingConfig& config) {
  const RiggedGeoPnPResult unchanged(startPose, 0.0f);
  std::vector<bool> mask;
  // The tests run left to right and stop at the first failure. Helper tolerances belong to the
  // last points of the list, so there cannot be more of them than points.
  if (!fullMask(fixedMask, rg::details::calcParamCount(holder.getBonesCount()), mask) ||
      !validInput(holder, surfacePoints, imagePoints, startPose) || !allFinite(viewMat) ||
      !allFinite(projectionMat) || helperTolerances.size() > surfacePoints.size() ||
      !allFinite(helperTolerances))
    return unchanged;

  // From here on split.fixedMask replaces mask: the split also fixes bones that influence none of
  // the points, so the two can differ.
  detail::SplittedParams split = detail::createSplittedParams(holder, surfacePoints, startPose, mask);
  if (split.notFixedParams.empty()) return unchanged;

  // Both objectives are built from the start parameters before any pass runs. Building the second
  // one after the Huber pass would move its smoothing reference to the Huber result.
  const rg::RiggedGeoLMObjectiveWithSmoothing huber(
      config, split.notFixedParams, holder, viewMat, projectionMat, surfacePoints, imagePoints,
      split.fixedParams, split.fixedMask, boost::make_shared<cn::pnp::HuberLoss>(), helperTolerances);
  const rg::RiggedGeoLMObjectiveWithSmoothing tukey(
      config, split.notFixedParams, holder, viewMat, projectionMat, surfacePoints, imagePoints,
      split.fixedParams, split.fixedMask, boost::make_shared<cn::pnp::TukeyLoss>(), helperTolerances);

  cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver(MAX_ITERATIONS, TOLERANCE);
  std::vector<double> params = split.notFixedParams;
  // Huber runs first because it still pulls on distant points and so brings the pose close; Tukey
  // gives far residuals no pull and needs that good start. The second run continues from the
  // params the first one left, and if it fails the Huber result is dropped too.
  if (!solver.run(params, huber, /*useSvd=*/true)) return unchanged;
  if (!solver.run(params, tukey, /*useSvd=*/true)) return unchanged;
  if (!allFinite(params)) return unchanged;

  const float inliersCoeff = tukey.getInliersCoeff(params, 0.0);
  split.notFixedParams = params;
  rg::DecomposedTransformations pose =
      detail::paramsToDecomposedTransformations(detail::mergeParams(split));
  // Checked again after the conversion, since finite parameters alone do not prove that the
  // transforms built from them are finite.
  if (!allFinite(pose)) return unchanged;
  return RiggedGeoPnPResult(std::move(pose), inliersCoeff);
}

rg::DecomposedTransformations solveRiggedGeoPnPForStakerig(
    const rg::SceneHolder& holder, const glm::mat4& projectionViewMat,
    const std::vector<bool>& fixedMask, const std::vector<rg::SurfacePoint>& surfacePoints,
    const std::vector<glm::vec2>& imagePoints, const rg::DecomposedTransformations& startPose,
    const rg::DecomposedTransformations& referencePose, const std::size_t* draggedPin) {
  std::vector<bool> mask;
  // validInput has already tied startPose to the bone count, so comparing the two sizes is enough
  // to tie referencePose to it as well.
  if (!fullMask(fixedMask, rg::details::calcParamCount(holder.getBonesCount()), mask) ||
      !validInput(holder, surfacePoints, imagePoints, startPose) || !allFinite(projectionViewMat) ||
      referencePose.size() != startPose.size() || !allFinite(referencePose))
    return startPose;
  if (draggedPin && *draggedPin >= surfacePoints.size()) draggedPin = nullptr;

  detail::SplittedParams split = detail::createSplittedParams(holder, surfacePoints, startPose, mask);
  if (split.notFixedParams.empty()) return startPose;

  // No loss is passed here, so every pin pulls with its plain squared error, however far off it
  // is.
  const auto objective = boost::make_shared<rg::RiggedGeoLMObjective>(
      holder.riggedGeo(), holder.getInitialGlobalTransform(), projectionViewMat, surfacePoints,
      imagePoints, split.fixedParams, split.fixedMask);
  // Weights and targets are both built with split.fixedMask, so entry i of each belongs to free
  // parameter i. If one bone alone moves all corners of the dragged pin and the barycentric
  // weights sum to 1, that bone gets 0.3 and its direct neighbour 1.
  const std::vector<double> weights =
      detail::calculateParamChangePenalties(holder, split.fixedMask, surfacePoints, draggedPin);
  const std::vector<double> targets =
      detail::decomposedTransformationsToParams(referencePose, split.fixedMask);
  const cn::pnp::LMObjectiveWithPenalties penalized(objective, targets, weights);

  cn::pnp::LMSolver<cn::pnp::MatrixCv<double>> solver(MAX_ITERATIONS, TOLERANCE);
  // The iteration starts at startPose although the penalties pull toward referencePose; the two
  // poses may differ.
  std::vector<double> params = split.notFixedParams;
  if (!solver.run(params, penalized, /*useSvd=*/false) || !allFinite(params)) return startPose;
  split.notFixedParams = params;
  rg::DecomposedTransformations pose =
      detail::paramsToDecomposedTransformations(detail::mergeParams(split));
  return allFinite(pose) ? pose : startPose;
}

}  // namespace rg
