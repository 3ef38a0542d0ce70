#pragma once

#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "core/scene/mvp.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/point_pair.h"

namespace cn::pnp {

// Weights of the penalties that pull a refined pose towards its starting
// pose; 0 switches a term off. Translations are measured along the camera's
// axes (z = depth), rotation as the angle between the two rotations.
struct SmoothingConfig {
  SmoothingConfig() = default;
  SmoothingConfig(float zTranslationWeight, float xyTranslationsWeight, float rotationsWeight,
                  float focalLengthWeight)
      : zTranslationWeight(zTranslationWeight),
        xyTranslationsWeight(xyTranslationsWeight),
        rotationsWeight(rotationsWeight),
        focalLengthWeight(focalLengthWeight) {}

  float zTranslationWeight = 0.0f;
  float xyTranslationsWeight = 0.0f;
  float rotationsWeight = 0.0f;
  float focalLengthWeight = 0.0f;  // only when the focal length is a parameter
};

using LossList = std::vector<boost::shared_ptr<LossFunction>>;

// Whether rotation parameters are a Rodrigues vector (true) or Euler angles:
// Euler exactly when some but not all of the three rotation entries of the
// fixed mask are true. Missing entries of a short mask count as free.
bool shouldUseRodrigues(const std::vector<bool>& fixedMask);

// Refines mvp.model so that the pairs' object points project (projection *
// view * model) onto their image points, by Levenberg-Marquardt from the
// given model matrix: one run per loss of `losses`, in order, each starting
// where the previous ended (an empty pointer is the plain squared error; an
// empty list runs nothing and returns the model re-built from its six
// parameters). With k helper tolerances the last k pairs are helper pairs.
// `fixedMask` (true = fixed; empty = all free) covers rotation 0..2 and
// translation 3..5; longer masks are cut, shorter ones padded with free
// entries. Smoothing pulls towards the starting pose.
//
// Returns the refined model matrix. Non-finite input, no pairs, a failed
// least-squares run or a non-finite result give mvp.model unchanged and a
// status other than Solved. Re-entrant; the losses are only read.
glm::mat4 solvePnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                   const std::vector<bool>& fixedMask, const LossList& losses,
                   const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing,
                   SolveStatus* status = nullptr);

// The same with the focal length (projection [0][0], pixels, kept within
// [100, 400000]) as a seventh parameter; projection [1][1] follows it at the
// same aspect. A seven-entry mask may fix the focal length; a shorter mask
// leaves it free. Returns the model matrix and the focal length; on failure
// mvp.model and mvp.projection[0][0]. A free focal length that ends on a
// bound (within 1 % of it) is a failure too: the fit ran towards a focal
// length outside the range, its pose is no solution (FocalAtBound).
std::pair<glm::mat4, float> solvePnPWithFocalLengthEstimation(
    const std::vector<PointPair>& pairs, const scene::Mvp& mvp, const std::vector<bool>& fixedMask,
    const LossList& losses, const std::vector<double>& helperTolerances,
    const SmoothingConfig& smoothing, SolveStatus* status = nullptr);

// Pose and focal length by a plain least-squares fit (10 iterations),
// started from the given pose and focal length and again from each of the
// 40 focal lengths 100 + 10000 k (k = 0..39) with the given pose. The fit
// from the given focal length stands unless the best of the others (the
// smallest error, the earlier on ties) is clearly better: under half its
// residual norm and lower by more than 0.01 px per residual's root. Fits
// whose focal length ends on a bound do not count; when none is left the
// start is returned with FocalAtBound. With no more residuals (two per
// pair) than free parameters, e.g. one to three pins, the focal length is
// not determined: it keeps its start and only the pose is fitted. With
// every parameter fixed the start is returned.
std::pair<glm::mat4, float> solvePnPWithFocalLengthDirectSearch(const std::vector<PointPair>& pairs,
                                                                const scene::Mvp& mvp,
                                                                const std::vector<bool>& fixedMask,
                                                                SolveStatus* status = nullptr);

namespace detail {

// The focal lengths the direct search restarts from.
std::vector<double> directSearchFocalLengths();

// Refines params (six or seven entries) in place; see solvePnP. Returns
// Solved, or Failed with params unchanged.
SolveStatus solvePnPIteratively(std::vector<double>& params, const std::vector<PointPair>& pairs,
                                const scene::Mvp& mvp, bool useRodrigues, const LossList& losses,
                                const std::vector<double>& helperTolerances,
                                const std::vector<bool>& fixedMask,
                                const SmoothingConfig& smoothing);

}  // namespace detail

}  // namespace cn::pnp
