#include "solvers/pnp/rigid_pose_solvers.h"

#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "solvers/lsq/lm_solver.h"
#include "solvers/lsq/parameters_fixer.h"
#include "solvers/lsq/regularization.h"
#include "solvers/pnp/detail/pose_parameters.h"
#include "solvers/pnp/pnp_objective.h"

namespace cn::pnp {
namespace {

constexpr double LM_TOLERANCE = 1.1920928955078125e-07;  // float epsilon
constexpr std::size_t ITERATIVE_MAX_ITERATIONS = 20;
constexpr std::size_t DIRECT_SEARCH_MAX_ITERATIONS = 10;
constexpr std::size_t DIRECT_SEARCH_CANDIDATES = 40;
// The damped normal equations (J^T J + lambda diag(J^T J)) of a pose fit are
// symmetric positive definite whenever the fit is determined, so Cholesky
// (regularised fits) and LU (dense fits) solve them; OpenCV's SVD of the
// same 6x6 or 7x7 system costs several times the whole iteration. Rank
// deficient systems (a single pin with some parameters fixed) yield a
// non-finite step there, which the LM solver answers with more damping and
// a floored diagonal.
constexpr bool USE_SVD = false;

void setStatus(SolveStatus* status, SolveStatus value) {
  if (status) *status = value;
}

// A mask of exactly `size` entries: longer masks are cut, shorter ones padded
// with free entries; an empty mask stays empty (nothing fixed).
std::vector<bool> normalizedMask(const std::vector<bool>& mask, std::size_t size) {
  if (mask.empty()) return {};
  std::vector<bool> out(size, false);
  for (std::size_t i = 0; i < size && i < mask.size(); ++i) out[i] = mask[i];
  return out;
}

bool validView(const scene::Mvp& mvp) {
  return detail::allFinite(mvp.model) && detail::allFinite(mvp.view) &&
         detail::allFinite(mvp.projection);
}

// The focal parameter needs a finite start and a finite aspect.
bool validFocal(const scene::Mvp& mvp) {
  const float f = mvp.projection[0][0];
  const float fy = mvp.projection[1][1];
  return std::isfinite(f) && fy != 0.0f && std::isfinite(f / fy) && f / fy != 0.0f;
}

bool focalFree(const ParametersFixer& fixer) {
  return fixer.initialAllParams().size() > 6 &&
         fixer.allToNotFixedIdx(6) != ParametersFixer::UNDEFINED_IDX;
}

}  // namespace

bool shouldUseRodrigues(const std::vector<bool>& fixedMask) {
  if (fixedMask.empty()) return true;
  int fixedRotations = 0;
  for (std::size_t i = 0; i < 3 && i < fixedMask.size(); ++i)
    if (fixedMask[i]) ++fixedRotations;
  return fixedRotations == 0 || fixedRotations == 3;
}

namespace detail {

std::vector<double> directSearchFocalLengths() {
  std::vector<double> focals;
  focals.reserve(DIRECT_SEARCH_CANDIDATES);
  for (std::size_t k = 0; k < DIRECT_SEARCH_CANDIDATES; ++k)
    focals.push_back(100.0 + 10000.0 * static_cast<double>(k));
  return focals;
}

SolveStatus solvePnPIteratively(std::vector<double>& params, const std::vector<PointPair>& pairs,
                                const scene::Mvp& mvp, bool useRodrigues, const LossList& losses,
                                const std::vector<double>& helperTolerances,
                                const std::vector<bool>& fixedMask,
                                const SmoothingConfig& smoothing) {
  const ParametersFixer fixer(params, normalizedMask(fixedMask, params.size()));
  if (fixer.notFixedSize() == 0) return SolveStatus::Solved;

  std::vector<glm::vec3> objectPoints;
  std::vector<glm::vec2> imagePoints;
  buildObjImgPoints(pairs, objectPoints, imagePoints);

  RegularizedLMSolver solver(ITERATIVE_MAX_ITERATIONS, LM_TOLERANCE);
  std::vector<double> free = fixer.separateNotFixedParams(params);

  RegularizationList regularizations;
  configureGlobalTransformSmoothingRegularization(
      smoothing.xyTranslationsWeight, smoothing.zTranslationWeight, smoothing.rotationsWeight, free,
      mvp.view, useRodrigues, fixer, regularizations);

  Bounds bounds;
  if (params.size() > 6) {
    configureFocalLengthSmoothingRegularization(smoothing.focalLengthWeight,
                                                static_cast<double>(mvp.projection[0][0]),
                                                fixer.allToNotFixedIdx(6), regularizations);
    // The focal parameter is the last free one only when it is free; with it
    // fixed every free parameter is a pose parameter and stays unbounded.
    if (focalFree(fixer)) bounds = getConstraints(fixer.notFixedSize(), true);
  }

  for (const auto& loss : losses) {
    auto objective =
        boost::make_shared<PnPObjective>(objectPoints, imagePoints, mvp.view, mvp.projection, fixer,
                                         useRodrigues, loss, helperTolerances);
    const ObjectiveWithRegularization regularized(objective, regularizations, 1.0);
    if (!solver.run(free, regularized, USE_SVD, bounds)) return SolveStatus::Failed;
  }

  std::vector<double> merged = fixer.mergeParams(free);
  if (!allFinite(merged)) return SolveStatus::Failed;
  params = std::move(merged);
  return SolveStatus::Solved;
}

}  // namespace detail

glm::mat4 solvePnP(const std::vector<PointPair>& pairs, const scene::Mvp& mvp,
                   const std::vector<bool>& fixedMask, const LossList& losses,
                   const std::vector<double>& helperTolerances, const SmoothingConfig& smoothing,
                   SolveStatus* status) {
  if (!validView(mvp) || !detail::allFinite(pairs) || (pairs.empty() && !losses.empty())) {
    setStatus(status, SolveStatus::BadInput);
    return mvp.model;
  }
  const std::vector<bool> mask = normalizedMask(fixedMask, 6);
  const bool useRodrigues = shouldUseRodrigues(mask);
  std::vector<double> params = detail::matrixToRotationTranslationVec(mvp.model, useRodrigues);
  const SolveStatus result = detail::solvePnPIteratively(params, pairs, mvp, useRodrigues, losses,
                                                         helperTolerances, mask, smoothing);
  if (result != SolveStatus::Solved) {
    setStatus(status, result);
    return mvp.model;
  }
  const glm::mat4 model = detail::rotationTranslationVecToMatrix(params, useRodrigues);
  if (!detail::allFinite(model)) {
    setStatus(status, SolveStatus::Failed);
    return mvp.model;
  }
  setStatus(status, SolveStatus::Solved);
  return model;
}

std::pair<glm::mat4, float> solvePnPWithFocalLengthEstimation(
    const std::vector<PointPair>& pairs, const scene::Mvp& mvp, const std::vector<bool>& fixedMask,
    const LossList& losses, const std::vector<double>& helperTolerances,
    const SmoothingConfig& smoothing, SolveStatus* status) {
  const std::pair<glm::mat4, float> start(mvp.model, mvp.projection[0][0]);
  if (!validView(mvp) || !validFocal(mvp) || !detail::allFinite(pairs) ||
      (pairs.empty() && !losses.empty())) {
    setStatus(status, SolveStatus::BadInput);
    return start;
  }
  std::vector<bool> mask7(7, false);
  for (std::size_t i = 0; i < 7 && i < fixedMask.size(); ++i) mask7[i] = fixedMask[i];
  const bool useRodrigues = shouldUseRodrigues(mask7);
  std::vector<double> params = detail::buildParamsWithFocalLength(
      useRodrigues, mvp.model, static_cast<double>(mvp.projection[0][0]));
  const SolveStatus result = detail::solvePnPIteratively(params, pairs, mvp, useRodrigues, losses,
                                                         helperTolerances, mask7, smoothing);
  const glm::mat4 model = detail::rotationTranslationVecToMatrix(params, useRodrigues);
  const float focal = static_cast<float>(params[6]);
  if (result != SolveStatus::Solved || !detail::allFinite(model) || !std::isfinite(focal)) {
    setStatus(status, result == SolveStatus::Solved ? SolveStatus::Failed : result);
    return start;
  }
  setStatus(status, SolveStatus::Solved);
  return {model, focal};
}

std::pair<glm::mat4, float> solvePnPWithFocalLengthDirectSearch(const std::vector<PointPair>& pairs,
                                                                const scene::Mvp& mvp,
                                                                const std::vector<bool>& fixedMask,
                                                                SolveStatus* status) {
  const std::pair<glm::mat4, float> start(mvp.model, mvp.projection[0][0]);
  if (!validView(mvp) || !validFocal(mvp) || !detail::allFinite(pairs) || pairs.empty()) {
    setStatus(status, SolveStatus::BadInput);
    return start;
  }
  std::vector<bool> mask7(7, false);
  for (std::size_t i = 0; i < 7 && i < fixedMask.size(); ++i) mask7[i] = fixedMask[i];
  const bool useRodrigues = shouldUseRodrigues(mask7);
  std::vector<double> params = detail::buildParamsWithFocalLength(
      useRodrigues, mvp.model, static_cast<double>(mvp.projection[0][0]));

  std::vector<glm::vec3> objectPoints;
  std::vector<glm::vec2> imagePoints;
  detail::buildObjImgPoints(pairs, objectPoints, imagePoints);
  const ParametersFixer fixer(params, mask7);
  if (fixer.notFixedSize() == 0) {
    setStatus(status, SolveStatus::Solved);
    return start;
  }
  DenseLMSolver solver(DIRECT_SEARCH_MAX_ITERATIONS, LM_TOLERANCE);
  const PnPObjective objective(objectPoints, imagePoints, mvp.view, mvp.projection, fixer,
                               useRodrigues, boost::shared_ptr<LossFunction>(), {});
  const bool searchFocal = focalFree(fixer);
  const Bounds bounds = searchFocal ? detail::getConstraints(fixer.notFixedSize(), true) : Bounds{};

  std::vector<double> best = fixer.separateNotFixedParams(params);
  double bestError = std::numeric_limits<double>::infinity();
  bool found = false;
  if (solver.run(best, objective, USE_SVD, bounds) && std::isfinite(solver.finalError())) {
    bestError = solver.finalError();
    found = true;
  }
  // With the focal length fixed every restart would repeat the first fit.
  if (searchFocal) {
    for (double focal : detail::directSearchFocalLengths()) {
      std::vector<double> candidate = fixer.separateNotFixedParams(
          detail::buildParamsWithFocalLength(useRodrigues, mvp.model, focal));
      if (!solver.run(candidate, objective, USE_SVD, bounds)) continue;
      if (solver.finalError() < bestError) {
        best = std::move(candidate);
        bestError = solver.finalError();
        found = true;
      }
    }
  }
  const std::vector<double> merged = fixer.mergeParams(best);
  const glm::mat4 model = detail::rotationTranslationVecToMatrix(merged, useRodrigues);
  const float focal = static_cast<float>(merged[6]);
  if (!found || !detail::allFinite(merged) || !detail::allFinite(model) || !std::isfinite(focal)) {
    setStatus(status, SolveStatus::Failed);
    return start;
  }
  setStatus(status, SolveStatus::Solved);
  return {model, focal};
}

}  // namespace cn::pnp
