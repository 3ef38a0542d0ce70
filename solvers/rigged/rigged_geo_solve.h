#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "solvers/rigged/bone_transform_params.h"
#include "solvers/rigged/rigged_geo_smoothing.h"

namespace rg {
class SceneHolder;
struct SurfacePoint;

// Fits the pose of a rigged geometry (global transform and bone local
// transforms, see bone_transform_params.h) so that the surface points
// project onto their image points.
//
// Common to both entry points:
// - fixedMask: one flag per pose parameter, 6 (bones + 1) of them (true =
//   keep; an empty mask keeps nothing; extra flags are ignored). Bones that
//   influence none of the points, and none of whose descendants do, are
//   kept as well.
// - poses have bones + 1 elements, global transform first.
// - Levenberg-Marquardt, at most 10 iterations, tolerance 2^-23.
// - Malformed input (sizes that disagree, corners beyond the geometry,
//   non-finite numbers), nothing free, a failed run or a non-finite result
//   return the start pose unchanged (and an inlier share of 0).
// Re-entrant: each call owns its objectives; the holder and the lists are
// only read.

// The tracker's solve: robust (Huber, then Tukey) reprojection fit with
// temporal smoothing against startPose (both passes measure the distance
// from startPose). The last helperTolerances.size() points are helper
// points with their own dead-zone loss. inliersCoeff is the share of the
// reprojection residuals the Tukey loss does not reject at the solution.
RiggedGeoPnPResult solveRiggedGeoPnP(const rg::SceneHolder& holder, const glm::mat4& viewMat,
                                     const glm::mat4& projectionMat,
                                     const std::vector<bool>& fixedMask,
                                     const std::vector<rg::SurfacePoint>& surfacePoints,
                                     const std::vector<glm::vec2>& imagePoints,
                                     const rg::DecomposedTransformations& startPose,
                                     const std::vector<double>& helperTolerances,
                                     const rg::SmoothingConfig& config);

// The pin tool's solve: plain least squares plus one change penalty per
// free parameter pulling it toward referencePose: 0 for the global
// transform, 5 per bone parameter without a dragged pin, otherwise growing
// with the bone's hierarchy distance from the dragged pin's bones (at least
// 0.3), so that bones near the dragged pin move and far ones barely do.
// draggedPin indexes surfacePoints (null: no pin is dragged).
rg::DecomposedTransformations solveRiggedGeoPnPForStakerig(
    const rg::SceneHolder& holder, const glm::mat4& projectionViewMat,
    const std::vector<bool>& fixedMask, const std::vector<rg::SurfacePoint>& surfacePoints,
    const std::vector<glm::vec2>& imagePoints, const rg::DecomposedTransformations& startPose,
    const rg::DecomposedTransformations& referencePose, const std::size_t* draggedPin);

}  // namespace rg
