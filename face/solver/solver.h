#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/vec3.hpp>

#include "face/solver/activation_function.h"
#include "face/solver/mn_analytic_objective.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/parameters_fixer.h"
#include "solvers/lsq/regularization.h"
#include "solvers/lsq/vector_ops.h"

namespace rg {
class Geo;
}
namespace mn::model {
class HModel;
struct HModelOptions;
}  // namespace mn::model

namespace mn::solver {

// Smoothing weights: pulls toward the starting values of the solve (in
// tracking, the prediction from the previous frames). 0 switches a term
// off. Translations are measured along the current keyframe's camera axes.
struct SmoothingConfig {
  SmoothingConfig() = default;
  SmoothingConfig(float zTranslation, float xyTranslations, float rotations, float faceModel)
      : zTranslation(zTranslation),
        xyTranslations(xyTranslations),
        rotations(rotations),
        faceModel(faceModel) {}

  float zTranslation = 0.0f;
  float xyTranslations = 0.0f;
  float rotations = 0.0f;
  float faceModel = 0.0f;
};

// The result of Solver::solve.
//   transforms: per keyframe, Euler angles x, y, z (radians, R = Rz Ry Rx)
//     and translation of the head.
//   modelArgs: the solved model arguments (argument form).
//   focalLength: the solved focal length (projection [0][0] units), 0 when
//     it was not estimated.
//   success: false when the optimiser failed or produced non-finite values;
//     the other fields then hold the start values (the keyframes' initial
//     transforms, the starting arguments and, with focal estimation, the
//     current keyframe's projection [0][0]).
struct SolverResult {
  std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
  std::vector<double> modelArgs;
  float focalLength = 0.0f;
  bool success = true;
};

// Fits head poses per keyframe, one set of model arguments and optionally
// the focal length to the keyframes' matchings by Levenberg-Marquardt on
// MNAnalyticObjective, with the argument penalties of the options, the
// argument smoothing toward the starting arguments and the pose smoothing
// of the first keyframe's pose. Without focal estimation it makes one run
// per loss of `lossFunctions` (an empty list means one plain run); with it,
// four plain runs starting at the current focal length, 1000, 5000 and
// 25000, keeping the lowest final error. Argument parameters are bounded to
// [-1, 1], the focal length to [200, 200000].
//
// Keeps references to model, geo and options; they must outlive the Solver.
// Not thread-safe (solve replaces modelArgs).
class Solver {
 public:
  // Throws SolverException when initialArgs has not model.argsCount()
  // entries or holds non-finite values, when an id of fixedArgsIds is not
  // below argsCount(), when the options' activations are fewer than the
  // arguments or carry unknown codes, or when residualsScale is negative or
  // not finite.
  Solver(const model::HModel& model, const rg::Geo& geo, const std::vector<double>& initialArgs,
         double residualsScale, const model::HModelOptions& options,
         const std::vector<std::uint64_t>& fixedArgsIds,
         const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& lossFunctions,
         const std::vector<double>& helperTolerances, const SmoothingConfig& smoothingConfig);
  // Starts from predictModelArgs(argsHistory); also throws for an empty
  // history or one whose last two vectors differ in length.
  Solver(const model::HModel& model, const rg::Geo& geo,
         const std::vector<std::vector<double>>& argsHistory, double residualsScale,
         const model::HModelOptions& options, const std::vector<std::uint64_t>& fixedArgsIds,
         const std::vector<boost::shared_ptr<cn::pnp::LossFunction>>& lossFunctions,
         const std::vector<double>& helperTolerances, const SmoothingConfig& smoothingConfig);

  // Solves and, on success, replaces modelArgs by the solved arguments, so
  // a later solve starts from (and smooths toward) them. Throws
  // SolverException for malformed arguments (no keyframe, currentKeyFrame
  // out of range, fixedDoF not of six entries, a surface point outside the
  // model, more helper tolerances than matchings of the last keyframe,
  // non-finite image points, transforms or projections); nothing is changed
  // then. Numerical failure is reported in the result.
  SolverResult solve(const SolverArguments& arguments);

  const std::vector<double>& modelArgs() const { return m_modelArgs; }

 private:
  void checkArguments(const SolverArguments& arguments) const;

  const model::HModel& m_model;
  const rg::Geo& m_geo;
  std::vector<std::shared_ptr<ActivationFunction>> m_activationFunctions;
  std::vector<double> m_modelArgs;
  double m_residualsScale;
  const model::HModelOptions& m_options;
  std::vector<std::uint64_t> m_fixedArgsIds;
  std::vector<boost::shared_ptr<cn::pnp::LossFunction>> m_lossFunctions;
  std::vector<double> m_helperTolerances;
  SmoothingConfig m_smoothingConfig;
};

// The starting arguments of a frame from the arguments of the frames before
// it (oldest first): the last vector, or with two or more vectors the
// linear extrapolation 2 last - previous in parameter form, entry by entry.
// Throws SolverException for an empty history, last vectors of different
// lengths, or fewer activations than arguments.
std::vector<double> predictModelArgs(
    const std::vector<std::vector<double>>& argsHistory,
    const std::vector<std::shared_ptr<ActivationFunction>>& activations);

namespace detail {

// Full start vector: per keyframe its initial rotation (Euler angles, or the
// rotation vector of R = Rz Ry Rx with useRodrigues) and translation, the
// argument parameters, and the current keyframe's projection [0][0] when
// the focal length is estimated.
std::vector<double> fillInitialParams(const SolverArguments& arguments,
                                      const std::vector<double>& modelParams, bool useRodrigues);
// Per keyframe fixedDoF, then the fixed argument ids; the focal length free.
std::vector<bool> fillFixedParamsMask(const SolverArguments& arguments, std::size_t argsCount,
                                      const std::vector<std::uint64_t>& fixedArgsIds);
// Free pose parameters unbounded, argument parameters [-1, 1], the focal
// length [200, 200000].
cn::pnp::Bounds getConstraints(const SolverArguments& arguments, std::size_t freeCount);
// Four-start focal search on `params` (free vector, focal length last).
// False when no run succeeded; params then unchanged.
bool doFocalLengthDirectSearch(std::vector<double>& params,
                               const cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixWithRegularization>& objective,
                               const cn::pnp::Bounds& bounds);
// Six pose parameters per keyframe to Euler angles and translations.
std::vector<std::pair<glm::vec3, glm::vec3>> convertParams(const std::vector<double>& poseParams,
                                                           std::size_t keyFramesCount,
                                                           bool useRodrigues);

}  // namespace detail

}  // namespace mn::solver
