/*
 * Turns keyframe matchings into head poses, model arguments and optionally a focal length. Work
 * happens on one flat vector: six pose entries per keyframe, then the arguments in parameter form
 * (through calcInverse), then the focal length if it is estimated. The fixer strips the fixed
 * entries, Levenberg-Marquardt runs change the free ones, and the merged vector is turned back
 * into angles, translations and arguments. Every helper in detail relies on that order of entries.
 * Input is checked before solving, and the stored arguments change only after a successful solve,
 * so each solve starts from the last good one.
 */
#include "face/solver/solver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "face/model/hmodel.h"
#include "face/model/hmodel_options.h"
#include "face/solver/face_argument_regularization.h"
#include "face/solver/solver_exception.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/pnp/detail/pose_parameters.h"
#include "solvers/pnp/pnp_objective.h"
#include "solvers/pnp/rigid_pose_solvers.h"

namespace mn::solver {
namespace {

// Both limits go to every RegularizedLMSolver built here, so the runs over the losses and the
// focal search work under the same ones.
constexpr std::size_t MAX_ITERATIONS = 20;
constexpr double TOLERANCE = 1e-4;
constexpr double MIN_FOCAL_LENGTH = 200.0;
constexpr double MAX_FOCAL_LENGTH = 200000.0;
// Each start is five times the one before, and all lie inside the focal bounds above; a start
// added here should too.
constexpr double FOCAL_SEARCH_STARTS[] = {1000.0, 5000.0, 25000.0};

using math::allFinite;

// Entry i serves model argument i, so a short list would be indexed past its end later. A longer
// list is accepted and its surplus entries are not used in this solver's loops.
std::vector<std::shared_ptr<ActivationFunction>> makeActivations(
    const model::HModel& model, const model::HModelOptions& options) {
  auto activations = fillActivationFunctions(options.activations);
  if (activations.size() < model.argsCount())
    throw SolverException("the options give " + std::to_string(activations.size()) +
                          " activations for a model of " + std::to_string(model.argsCount()) +
                          " arguments");
  return activations;
}

// Shared by both constructors. The ids need the strict upper limit because they index the mask at
// 6 * K + id: with 2 keyframes and 10 arguments, id 10 would land on entry 22, which is the focal
// length's place, or past the end when none is estimated.
void checkSolverInput(const model::HModel& model, const std::vector<double>& args,
                      double residualsScale, const std::vector<std::uint64_t>& fixedArgsIds) {
  if (args.size() != model.argsCount())
    throw SolverException("expected " + std::to_string(model.argsCount()) +
                          " model arguments, got " + std::to_string(args.size()));
  if (!allFinite(args)) throw SolverException("the starting model arguments are not finite");
  if (!std::isfinite(residualsScale) || residualsScale < 0.0)
    throw SolverException("invalid residual scale " + std::to_string(residualsScale) +
                          "; expected a finite value >= 0");
  for (const std::uint64_t id : fixedArgsIds)
    if (id >= model.argsCount())
      throw SolverException("fixed model argument " + std::to_string(id) + " of a model with " +
                            std::to_string(model.argsCount()) + " arguments");
}

}  // namespace

// Extrapolates in parameter form and maps back through calcFunction, so the prediction is a value
// the activation can produce. Parameters 0.2 and then 0.3 give 2 * 0.3 - 0.2 = 0.4. Vectors older
// than the last two are ignored.
std::vector<double> predictModelArgs(
    const std::vector<std::vector<double>>& argsHistory,
    const std::vector<std::shared_ptr<ActivationFunction>>& activations) {
  if (argsHistory.empty())
    throw SolverException("the model-argument history is empty; expected at least one vector");
  std::vector<double> result = argsHistory.back();
  // A single vector shows no change to continue, so it is returned as it stands and the
  // activations are not consulted.
  if (argsHistory.size() < 2) return result;
  const std::vector<double>& previous = argsHistory[argsHistory.size() - 2];
  if (previous.size() != result.size())
    throw SolverException("model-argument history vectors of different lengths (" +
                          std::to_string(previous.size()) + " and " +
                          std::to_string(result.size()) + ")");
  if (activations.size() < result.size())
    throw SolverException("fewer activations than model arguments");
  for (std::size_t i = 0; i < result.size(); ++i) {
    const ActivationFunction& f = *activations[i];
    result[i] = f.calcFunction(2.0 * f.calcInverse(result[i]) - f.calcInverse(previous[i]));
  }
  return result;
}

// The starting arguments are copied, while model, geo and options are kept by reference.
Solver::Solver(const model::HModel& model, const rg::Geo& geo,
               const std::vector<double>& initialArgs, double residualsScale,
               const model::HModelOptions& options, const std::vector<std::uint64_t>& fixedArgsIds,
               const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& lossFunctions,
               const std::vector<double>& helperTolerances, const SmoothingConfig& smoothingConfig)
    : m_model(model),
      m_geo(geo),
      m_activationFunctions(makeActivations(model, options)),
      m_modelArgs(initialArgs),
      m_residualsScale(residualsScale),
      m_options(options),
      m_fixedArgsIds(fixedArgsIds),
      m_lossFunctions(lossFunctions),
      m_helperTolerances(helperTolerances),
      m_smoothingConfig(smoothingConfig) {
  checkSolverInput(model, m_modelArgs, residualsScale, fixedArgsIds);
  // One empty pointer stands for a run without a loss function; without it the loop in solve would
  // make no run and report the unchanged start as success.
  if (m_lossFunctions.empty()) m_lossFunctions.emplace_back();
}

// The prediction reads m_activationFunctions, which works because the class declares that member
// before m_modelArgs and members are initialised in declaration order. Swapping the two
// declarations would hand over a vector that is not yet built.
Solver::Solver(const model::HModel& model, const rg::Geo& geo,
               const std::vector<std::vector<double>>& argsHistory, double residualsScale,
               const model::HModelOptions& options, const std::vector<std::uint64_t>& fixedArgsIds,
               const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& lossFunctions,
               const std::vector<double>& helperTolerances, const SmoothingConfig& smoothingConfig)
    : m_model(model),
      m_geo(geo),
      m_activationFunctions(makeActivations(model, options)),
      m_modelArgs(predictModelArgs(argsHistory, m_activationFunctions)),
      m_residualsScale(residualsScale),
      m_options(options),
      m_fixedArgsIds(fixedArgsIds),
      m_lossFunctions(lossFunctions),
      m_helperTolerances(helperTolerances),
      m_smoothingConfig(smoothingConfig) {
  // Checks the predicted vector, so a history of the wrong length or an extrapolation that is not
  // finite is caught here.
  checkSolverInput(model, m_modelArgs, residualsScale, fixedArgsIds);
  if (m_lossFunctions.empty()) m_lossFunctions.emplace_back();
}

// Runs before solve computes anything. The empty case comes first because the later checks call
// back() on the keyframes, which needs at least one.
void Solver::checkArguments(const SolverArguments& arguments) const {
  const std::size_t K = arguments.keyFrames.size();
  if (K == 0) throw SolverException("a face solve needs at least one keyframe");
  if (arguments.currentKeyFrame >= K)
    throw SolverException("current keyframe " + std::to_string(arguments.currentKeyFrame) +
                          " of " + std::to_string(K) + " keyframes");
  // The same six flags apply to each keyframe. getConstraints counts the free flags over the whole
  // vector, so extra entries would shift its limits between poses and arguments.
  if (arguments.fixedDoF.size() != 6)
    throw SolverException("expected 6 fixed pose flags, got " +
                          std::to_string(arguments.fixedDoF.size()));
  // The tolerances are compared with the last keyframe alone; having as many tolerances as
  // matchings is still accepted.
  if (m_helperTolerances.size() > arguments.keyFrames.back().matchings.size())
    throw SolverException(std::to_string(m_helperTolerances.size()) +
                          " helper tolerances but the last keyframe has only " +
                          std::to_string(arguments.keyFrames.back().matchings.size()) +
                          " matchings");
  for (std::size_t k = 0; k < K; ++k) {
    const KeyFrameMatchings& kf = arguments.keyFrames[k];
    if (!allFinite(kf.mvp.view) || !allFinite(kf.mvp.projection) ||
        !allFinite(kf.initialTransform.first) || !allFinite(kf.initialTransform.second))
      throw SolverException("keyframe " + std::to_string(k) +
                            " has a non-finite view, projection or initial transform");
    for (const Matching& m : kf.matchings) {
      if (!allFinite(m.imgPos))
        throw SolverException("keyframe " + std::to_string(k) + " has a non-finite image point");
      // The objective receives both the geometry and the model, so an index has to be valid in
      // each of them.
      for (const std::size_t idx : m.surfacePoint.pointIdxs)
        if (idx >= m_geo.pointsCount() || idx >= m_model.verticesCount())
          throw SolverException("surface point index " + std::to_string(idx) +
                                " is outside the face model (" +
                                std::to_string(m_geo.pointsCount()) + " points)");
    }
  }
}

SolverResult Solver::solve(const SolverArguments& arguments) {
  checkArguments(arguments);
  const std::size_t K = arguments.keyFrames.size();
  const std::size_t A = m_model.argsCount();
  const bool withFocal = arguments.estimateFocalLength;
  // Arguments start at this offset. With 2 keyframes, 10 arguments and a focal length the full
  // vector has 23 entries: poses 0 to 11, arguments 12 to 21, focal length 22.
  const std::size_t poseParamsCount = 6 * K;

  // Decides whether the three rotation entries are Euler angles or a rotation vector. Filling,
  // smoothing and convertParams must all get this same value, or they would read the numbers
  // differently.
  const bool useRodrigues = cn::pnp::shouldUseRodrigues(arguments.fixedDoF);
  std::vector<double> modelParams(A);
  // The optimiser moves parameters, not arguments, and the [-1, 1] bounds apply to them;
  // calcFunction undoes this step after the solve.
  for (std::size_t i = 0; i < A; ++i)
    modelParams[i] = m_activationFunctions[i]->calcInverse(m_modelArgs[i]);

  const std::vector<double> initial = detail::fillInitialParams(arguments, modelParams, useRodrigues);
  const std::vector<bool> mask = detail::fillFixedParamsMask(arguments, A, m_fixedArgsIds);
  // Keeps the fixed entries at their start values, to be put back by mergeParams. With 2
  // keyframes, 10 arguments, one fixed pose flag and three fixed arguments, 22 entries leave 22 -
  // 2 - 3 = 17 free.
  const cn::pnp::ParametersFixer fixer(initial, mask);
  std::vector<double> free = fixer.separateNotFixedParams(initial);

  // The terms are gathered once and shared by all runs below, so later runs are still pulled
  // toward the start of the solve and not toward an earlier run's result.
  cn::pnp::RegularizationList terms;
  details::configureModelArgsRegularization(fixer, poseParamsCount, m_modelArgs.size(),
                                            m_options.regularizations, terms);
  details::configureModelArgsSmoothingRegularization(m_smoothingConfig.faceModel, fixer,
                                                     poseParamsCount, modelParams, terms);
  // Has to come before the runs, while free still holds the start values.
  cn::pnp::configureGlobalTransformSmoothingRegularization(
      m_smoothingConfig.xyTranslations, m_smoothingConfig.zTranslation, m_smoothingConfig.rotations,
      free, arguments.keyFrames[arguments.currentKeyFrame].mvp.view, useRodrigues, fixer, terms);

  const cn::pnp::Bounds bounds = detail::getConstraints(arguments, free.size());
  // A product, so a residual scale of 0 makes the weight 0 whatever the options say.
  const double weight = m_residualsScale * m_options.residualsWeight;

  bool ok = true;
  if (!withFocal) {
    cn::pnp::RegularizedLMSolver lm(MAX_ITERATIONS, TOLERANCE);
    // Each run continues from the free values the previous loss left behind, so the order of the
    // losses matters. The objective is rebuilt because it takes its loss in the constructor.
    for (const auto& loss : m_lossFunctions) {
      boost::shared_ptr<cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>> objective(
          new MNAnalyticObjective(m_model, m_geo, arguments, m_activationFunctions, fixer, loss,
                                  m_helperTolerances));
      const cn::pnp::ObjectiveWithRegularization withTerms(objective, terms, weight);
      // One failed run ends the sequence and fails the whole solve, even if earlier losses
      // succeeded.
      if (!lm.run(free, withTerms, false, bounds)) {
        ok = false;
        break;
      }
    }
  } else {
    // The focal search uses an empty loss pointer; m_lossFunctions plays no part on this path.
    boost::shared_ptr<cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>> objective(
        new MNAnalyticObjective(m_model, m_geo, arguments, m_activationFunctions, fixer,
                                boost::shared_ptr<cn::pnp::LossFunction>(), m_helperTolerances));
    const cn::pnp::ObjectiveWithRegularization withTerms(objective, terms, weight);
    ok = detail::doFocalLengthDirectSearch(free, withTerms, bounds);
  }

  std::vector<double> full = fixer.mergeParams(free);
  std::vector<double> solvedArgs(A);
  for (std::size_t i = 0; i < A; ++i)
    solvedArgs[i] = m_activationFunctions[i]->calcFunction(full[poseParamsCount + i]);
  SolverResult result;
  if (ok) {
    result.transforms = detail::convertParams(
        std::vector<double>(full.begin(), full.begin() + poseParamsCount), K, useRodrigues);
    result.modelArgs = solvedArgs;
    // The last entry is the focal length only when it is estimated; otherwise it belongs to the
    // arguments or poses.
    result.focalLength = withFocal ? static_cast<float>(full.back()) : 0.0f;
    // Tested again after the conversion to float: a translation of 1e39 is finite as a double but
    // exceeds the largest float, about 3.4e38.
    ok = allFinite(full) && allFinite(solvedArgs) && std::isfinite(result.focalLength);
    for (const auto& t : result.transforms) ok = ok && allFinite(t.first) && allFinite(t.second);
  }
  // Reached by a failed run and by a result that is not finite. The transforms may already be
  // filled, so they are cleared before the start values go in.
  if (!ok) {
    result.transforms.clear();
    for (const auto& kf : arguments.keyFrames) result.transforms.push_back(kf.initialTransform);
    result.modelArgs = m_modelArgs;
    result.focalLength =
        withFocal ? arguments.keyFrames[arguments.currentKeyFrame].mvp.projection[0][0] : 0.0f;
    result.success = false;
    return result;
  }
  // The only place where solve changes the object; a failed solve returns earlier and leaves the
  // next start as it was.
  m_modelArgs = solvedArgs;
  return result;
}

namespace detail {

std::vector<double> fillInitialParams(const SolverArguments& arguments,
                                      const std::vector<double>& modelParams, bool useRodrigues) {
  const std::size_t K = arguments.keyFrames.size();
  const bool withFocal = arguments.estimateFocalLength;
  std::vector<double> params(6 * K + modelParams.size() + (withFocal ? 1 : 0), 0.0);
  for (std::size_t k = 0; k < K; ++k) {
    const auto& [angles, translation] = arguments.keyFrames[k].initialTransform;
    if (useRodrigues) {
      // Only the first three entries, the rotation, are used; the translation is copied from the
      // keyframe below in either form.
      const std::vector<double> rt = cn::pnp::detail::matrixToRotationTranslationVec(
          math::toMat4<float>(angles, translation), true);
      for (int j = 0; j < 3; ++j) params[6 * k + j] = rt[j];
    } else {
      for (int j = 0; j < 3; ++j) params[6 * k + j] = angles[j];
    }
    for (int j = 0; j < 3; ++j) params[6 * k + 3 + j] = translation[j];
  }
  std::copy(modelParams.begin(), modelParams.end(), params.begin() + 6 * K);
  if (withFocal) params.back() = arguments.keyFrames[arguments.currentKeyFrame].mvp.projection[0][0];
  return params;
}

// True marks an entry as fixed. The focal entry is never set, so it stays free and ends up last in
// the free vector, where the search and the bounds expect it.
std::vector<bool> fillFixedParamsMask(const SolverArguments& arguments, std::size_t argsCount,
                                      const std::vector<std::uint64_t>& fixedArgsIds) {
  const std::size_t K = arguments.keyFrames.size();
  std::vector<bool> mask(6 * K + argsCount + (arguments.estimateFocalLength ? 1 : 0), false);
  for (std::size_t k = 0; k < K; ++k)
    for (std::size_t j = 0; j < 6 && j < arguments.fixedDoF.size(); ++j)
      mask[6 * k + j] = arguments.fixedDoF[j];
  for (const std::uint64_t id : fixedArgsIds) mask[6 * K + id] = true;
  return mask;
}

// Works out each entry's kind from its position in the free vector. With 2 keyframes, one fixed
// pose flag, 7 free arguments and a focal length, freeCount is 18: entries 0 to 9 are poses, 10 to
// 16 arguments and 17 the focal length. Without a focal length the last branch is not reached.
cn::pnp::Bounds getConstraints(const SolverArguments& arguments, std::size_t freeCount) {
  const std::size_t freePose =
      static_cast<std::size_t>(std::count(arguments.fixedDoF.begin(), arguments.fixedDoF.end(), false)) *
      arguments.keyFrames.size();
  const std::size_t focal = arguments.estimateFocalLength ? 1 : 0;
  constexpr double BIG = std::numeric_limits<double>::max();
  cn::pnp::Bounds bounds;
  bounds.reserve(freeCount);
  for (std::size_t i = 0; i < freeCount; ++i) {
    if (i < freePose)
      bounds.emplace_back(-BIG, BIG);
    else if (i + focal < freeCount)
      bounds.emplace_back(-1.0, 1.0);
    else
      bounds.emplace_back(MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH);
  }
  return bounds;
}

bool doFocalLengthDirectSearch(
    std::vector<double>& params,
    const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixWithRegularization>& objective,
    const cn::pnp::Bounds& bounds) {
  cn::pnp::RegularizedLMSolver lm(MAX_ITERATIONS, TOLERANCE);
  // Runs work on this copy; params receives only accepted results.
  std::vector<double> work = params;
  bool found = false;
  double best = std::numeric_limits<double>::infinity();
  auto tryRun = [&] {
    if (!lm.run(work, objective, false, bounds)) return;
    const double error = lm.finalError();
    // A run can report success and still give an unusable error or vector, which must not become
    // the best result.
    if (!std::isfinite(error) || !allFinite(work)) return;
    // Strictly lower wins, so a tie keeps the earlier start: errors 4.0, 2.5, 2.5 and 3.0 keep the
    // second run.
    if (!found || best > error) {
      params = work;
      best = error;
      found = true;
    }
  };
  tryRun();
  for (const double focal : FOCAL_SEARCH_STARTS) {
    // Only the focal length is reset. Poses and arguments continue from what the previous run left
    // in work, so the order of the starts can affect the result.
    work.back() = focal;
    tryRun();
  }
  return found;
}

std::vector<std::pair<glm::vec3, glm::vec3>> convertParams(const std::vector<double>& poseParams,
                                                           std::size_t keyFramesCount,
                                                           bool useRodrigues) {
  std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
  transforms.reserve(keyFramesCount);
  for (std::size_t k = 0; k < keyFramesCount; ++k) {
    const double* p = poseParams.data() + 6 * k;
    glm::dvec3 angles(p[0], p[1], p[2]);
    if (useRodrigues) {
      // Builds the matrix with zero translation, since just its rotation part is needed for the
      // angles.
      const glm::dmat4 m = cn::pnp::PnPObjective::createModelAndDifferential(
          angles, glm::dvec3(0.0), false, true, nullptr);
      const glm::dquat q = glm::quat_cast(glm::dmat3(m));
      const double qw = q.w, qx = q.x, qy = q.y, qz = q.z;
      const double xNum = 2.0 * (qy * qz + qw * qx);
      const double xDen = qw * qw - qx * qx - qy * qy + qz * qz;
      // At y = 90 degrees both terms can vanish and atan2 could not tell the angle, so x is then
      // taken from qx and qw directly. For qw = qy = 0.7071 and qx = qz = 0, both are 0 and x
      // becomes 2 * atan2(0, 0.7071) = 0.
      angles.x = (xNum == 0.0 && xDen == 0.0) ? 2.0 * std::atan2(qx, qw) : std::atan2(xNum, xDen);
      // Rounding can push the sine slightly past 1, where asin would return NaN; the clamp keeps
      // it in range.
      angles.y = std::asin(std::clamp(-2.0 * (qx * qz - qw * qy), -1.0, 1.0));
      angles.z = std::atan2(2.0 * (qx * qy + qw * qz), qw * qw + qx * qx - qy * qy - qz * qz);
    }
    transforms.emplace_back(glm::vec3(angles), glm::vec3(p[3], p[4], p[5]));
  }
  return transforms;
}

}  // namespace detail

}  // namespace mn::solver
