#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/geo/surface_point.h"
#include "face/model/hmodel_options.h"
#include "solvers/lsq/parameters_fixer.h"
#include "solvers/lsq/regularization.h"

namespace mn::model {
class HModel;
}

// Penalty rows on the face-model argument parameters (values before
// activation). Every index a term holds is a free index of the solver's
// cn::pnp::ParametersFixer; `firstArgIdx` is the full index of argument 0
// (6 x the number of keyframes).
namespace mn::solver::details {

// A penalty residual r(x); its least-squares cost is r^2.
class RegularizationFunction {
 public:
  virtual ~RegularizationFunction() = default;
  virtual double calcFunction(double x) const = 0;
  virtual double calcDerivative(double x) const = 0;
};

// Code 0: 1e-10 x, a near-zero row.
class NoRegularizationFunction : public RegularizationFunction {
 public:
  double calcFunction(double x) const override;
  double calcDerivative(double x) const override;
};

// Code 1: w x.
class NormalRegularizationFunction : public RegularizationFunction {
 public:
  explicit NormalRegularizationFunction(double weight) : weight(weight) {}
  double calcFunction(double x) const override;
  double calcDerivative(double x) const override;
  double weight;
};

// Code 2: w x^2.
class SquaredRegularizationFunction : public RegularizationFunction {
 public:
  explicit SquaredRegularizationFunction(double weight) : weight(weight) {}
  double calcFunction(double x) const override;
  double calcDerivative(double x) const override;
  double weight;
};

// Code 3: -w ln(1 - x) for x >= 0 (a barrier at x = 1), 100 x below 0. At
// and beyond LOG_BARRIER_LIMIT the barrier continues as its tangent there,
// so the row stays finite (and continuously differentiable) for every
// finite x, e.g. for a difference of two arguments that exceeds 1.
class LogRegularizationFunction : public RegularizationFunction {
 public:
  static constexpr double LOG_BARRIER_LIMIT = 1.0 - 1e-6;

  explicit LogRegularizationFunction(double weight) : weight(weight) {}
  double calcFunction(double x) const override;
  double calcDerivative(double x) const override;
  double weight;
};

// The function of code `type` (0 to 3) with weight `weight`; an empty
// pointer for any other code.
std::shared_ptr<RegularizationFunction> getRegularizationFunction(std::int32_t type,
                                                                  double weight);

// function(params[i] - center) on one free parameter i.
class FaceArgumentRegularization : public cn::pnp::RegularizationBase {
 public:
  FaceArgumentRegularization(std::size_t paramIdx, double center,
                             const std::shared_ptr<RegularizationFunction>& function);

  double computeRegularizationPenalty(const std::vector<double>& params) const override;
  void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                       std::vector<double>& derivatives) const override;

  double center;
  std::shared_ptr<RegularizationFunction> function;
};

// function(params[a] - params[b]) on two free parameters (a, b), in that
// order: ties two arguments together, e.g. the left and right halves of a
// symmetric feature.
class FaceArgumentRegularizationWithSymmetry : public cn::pnp::RegularizationBase {
 public:
  FaceArgumentRegularizationWithSymmetry(const std::vector<std::size_t>& paramIds,
                                         const std::shared_ptr<RegularizationFunction>& function);

  double computeRegularizationPenalty(const std::vector<double>& params) const override;
  void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                       std::vector<double>& derivatives) const override;

  std::shared_ptr<RegularizationFunction> function;
};

// Appends the argument terms: without descriptions, w = 1 normal terms
// toward 0 on every free argument; otherwise one term per description
// whose arguments are both free (one-argument term when they coincide).
// Throws SolverException for a description whose argument lies at or
// beyond argsCount or whose function code is not 0 to 3; `regularizations`
// is then unchanged.
void configureModelArgsRegularization(
    const cn::pnp::ParametersFixer& fixer, std::size_t firstArgIdx, std::size_t argsCount,
    const std::vector<model::RegularizationDescription>& descriptions,
    cn::pnp::RegularizationList& regularizations);

// Appends, unless weight is 0, one normal term of that weight per free
// argument pulling its parameter toward previousArgs[i] (parameter form).
void configureModelArgsSmoothingRegularization(float weight, const cn::pnp::ParametersFixer& fixer,
                                               std::size_t firstArgIdx,
                                               const std::vector<double>& previousArgs,
                                               cn::pnp::RegularizationList& regularizations);

// How strongly the surface points respond to each argument: per argument,
// the sum over points and corners of weight x |model gradient|. Throws
// SolverException for a point index outside the model.
std::vector<double> calculateFaceModelFeatureCoverage(
    const model::HModel& model, const std::vector<rg::SurfacePoint>& surfacePoints,
    const std::vector<double>& args);

}  // namespace mn::solver::details
