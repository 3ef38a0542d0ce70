#include "solvers/pnp/rigid_pose_solvers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "solvers/lsq/lm_solver.h"
#include "solvers/lsq/parameters_fixer.h"
#include "solvers/lsq/regularization.h"
#include "solvers/pnp/closed_form_pose.h"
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

// A focal length within this relative distance of a bound counts as on it:
// the fit ran towards the bound and was stopped by it or by the iteration
// limit just short of it, so its pose is no solution but a compromise (a
// poor start runs to f = 400000 with the object thousands of units away).
constexpr double FOCAL_BOUND_RELATIVE = 0.01;

bool focalOnBound(double focal) {
  return !(focal > detail::MIN_FOCAL_LENGTH * (1.0 + FOCAL_BOUND_RELATIVE)) ||
         !(focal < detail::MAX_FOCAL_LENGTH * (1.0 - FOCAL_BOUND_RELATIVE));
}

// The direct search's fits end within rounding noise of each other on data
// they all fit; another start's fit replaces the given focal length's only
// when its error (residual norm, pixels) is below this share of that fit's
// error and lower by at least DIRECT_SEARCH_NOISE_PX per residual's root
// (a hundredth of a pixel of RMS).
constexpr double DIRECT_SEARCH_RELATIVE_MARGIN = 0.5;
constexpr double DIRECT_SEARCH_NOISE_PX = 0.01;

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
  if (!mask7[6] && focalOnBound(params[6])) {
    setStatus(status, SolveStatus::FocalAtBound);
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
  // The focal length joins the fit only when the pairs determine it: more
  // residuals (two per pair) than free parameters. With fewer (one to three
  // pins and nothing fixed) any focal length fits, so it keeps its start and
  // the pose follows the pins as the pin solver moves it: the closed forms
  // for one and two pins, a plain fit otherwise.
  if (focalFree(fixer) && !(2 * pairs.size() > fixer.notFixedSize())) {
    const std::vector<bool> poseMask(mask7.begin(), mask7.begin() + 6);
    const bool anyFixed = std::find(poseMask.begin(), poseMask.end(), true) != poseMask.end();
    if (!anyFixed && pairs.size() <= 2) {
      setStatus(status, SolveStatus::Solved);
      return {pairs.size() == 1 ? solveP1P(pairs[0], mvp) : solveP2P(pairs[0], pairs[1], mvp),
              start.second};
    }
    SolveStatus poseStatus = SolveStatus::Failed;
    const glm::mat4 model = solvePnP(pairs, mvp, poseMask, {boost::shared_ptr<LossFunction>()}, {},
                                     SmoothingConfig(), &poseStatus);
    setStatus(status, poseStatus);
    return {model, start.second};
  }

  DenseLMSolver solver(DIRECT_SEARCH_MAX_ITERATIONS, LM_TOLERANCE);
  const PnPObjective objective(objectPoints, imagePoints, mvp.view, mvp.projection, fixer,
                               useRodrigues, boost::shared_ptr<LossFunction>(), {});
  const bool searchFocal = focalFree(fixer);
  const Bounds bounds = searchFocal ? detail::getConstraints(fixer.notFixedSize(), true) : Bounds{};
  // A fit whose focal length ran to a bound is no solution (see
  // solvePnPWithFocalLengthEstimation).
  auto acceptable = [&](const std::vector<double>& free) {
    return !searchFocal || !focalOnBound(fixer.mergeParams(free)[6]);
  };

  // The fit from the given focal length is the answer unless another start
  // is clearly better: on data that several focal lengths fit equally well
  // (few pins, little depth) the smallest error is rounding noise.
  std::vector<double> best = fixer.separateNotFixedParams(params);
  double bestError = std::numeric_limits<double>::infinity();
  bool found = false;
  if (solver.run(best, objective, USE_SVD, bounds) && std::isfinite(solver.finalError()) &&
      acceptable(best)) {
    bestError = solver.finalError();
    found = true;
  }
  if (searchFocal) {
    std::vector<double> searched;
    double searchedError = std::numeric_limits<double>::infinity();
    for (double focal : detail::directSearchFocalLengths()) {
      std::vector<double> candidate = fixer.separateNotFixedParams(
          detail::buildParamsWithFocalLength(useRodrigues, mvp.model, focal));
      if (!solver.run(candidate, objective, USE_SVD, bounds)) continue;
      if (solver.finalError() < searchedError && acceptable(candidate)) {
        searched = std::move(candidate);
        searchedError = solver.finalError();
      }
    }
    const double noise =
        DIRECT_SEARCH_NOISE_PX * std::sqrt(static_cast<double>(objective.measurementCount()));
    const bool clearlyBetter =
        !found || (searchedError < DIRECT_SEARCH_RELATIVE_MARGIN * bestError &&
                   searchedError < bestError - noise);
    if (std::isfinite(searchedError) && clearlyBetter) {
      best = std::move(searched);
      bestError = searchedError;
      found = true;
    }
  }
  if (!found) {
    setStatus(status, searchFocal ? SolveStatus::FocalAtBound : SolveStatus::Failed);
    return start;
  }
  const std::vector<double> merged = fixer.mergeParams(best);
  const glm::mat4 model = detail::rotationTranslationVecToMatrix(merged, useRodrigues);
  const float focal = static_cast<float>(merged[6]);
  if (!detail::allFinite(merged) || !detail::allFinite(model) || !std::isfinite(focal)) {
    setStatus(status, SolveStatus::Failed);
    return start;
  }
  setStatus(status, SolveStatus::Solved);
  return {model, focal};
}

}  // namespace cn::pnp
