/*
 * Builds the penalty rows that hold face-model parameters near a target value or near each other,
 * and measures how strongly surface points react to each argument. A term forms a difference,
 * parameter minus center or parameter minus parameter, and passes it to a penalty function that
 * supplies value and slope. The configure functions create the terms: they translate full indices
 * to free ones through the fixer, skip fixed arguments and append to the caller's list. Since a
 * term stores free indices, it fits only the set of fixed parameters it was built for.
 */
#include "face/solver/face_argument_regularization.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>

#include "face/model/hmodel.h"
#include "face/solver/solver_exception.h"

namespace mn::solver::details {

// At x = 1 this row adds only 1e-20 to a sum of squares, yet its derivative stays nonzero.
double NoRegularizationFunction::calcFunction(double x) const { return 1e-10 * x; }
double NoRegularizationFunction::calcDerivative(double) const { return 1e-10; }

double NormalRegularizationFunction::calcFunction(double x) const { return weight * x; }
double NormalRegularizationFunction::calcDerivative(double) const { return weight; }

double SquaredRegularizationFunction::calcFunction(double x) const { return weight * x * x; }
double SquaredRegularizationFunction::calcDerivative(double x) const { return 2.0 * weight * x; }

// The pieces meet at 0 with value 0, but the slope there changes from 100 to weight, and the
// negative side does not depend on weight. With weight 2, x = 0.5 gives 2 ln 2, about 1.386, with
// slope 4.
double LogRegularizationFunction::calcFunction(double x) const {
  if (x < 0.0) return 100.0 * x;
  if (x < LOG_BARRIER_LIMIT) return -weight * std::log(1.0 - x);
  const double atLimit = -weight * std::log(1.0 - LOG_BARRIER_LIMIT);
  return atLimit + weight / (1.0 - LOG_BARRIER_LIMIT) * (x - LOG_BARRIER_LIMIT);
}

// Must split the range at the same points as calcFunction, or the solver would get slopes that do
// not belong to the values.
double LogRegularizationFunction::calcDerivative(double x) const {
  if (x < 0.0) return 100.0;
  if (x < LOG_BARRIER_LIMIT) return weight / (1.0 - x);
  return weight / (1.0 - LOG_BARRIER_LIMIT);
}

// Code 0 ignores the weight. The caller has to test for the empty pointer, because the terms call
// their function unchecked.
std::shared_ptr<RegularizationFunction> getRegularizationFunction(std::int32_t type,
                                                                  double weight) {
  switch (type) {
    case 0:
      return std::make_shared<NoRegularizationFunction>();
    case 1:
      return std::make_shared<NormalRegularizationFunction>(weight);
    case 2:
      return std::make_shared<SquaredRegularizationFunction>(weight);
    case 3:
      return std::make_shared<LogRegularizationFunction>(weight);
    default:
      return nullptr;
  }
}

FaceArgumentRegularization::FaceArgumentRegularization(
    std::size_t paramIdx, double center, const std::shared_ptr<RegularizationFunction>& function)
    : RegularizationBase({paramIdx}), center(center), function(function) {}

double FaceArgumentRegularization::computeRegularizationPenalty(
    const std::vector<double>& params) const {
  return function->calcFunction(params[affectedParamsIds_[0]] - center);
}

void FaceArgumentRegularization::fillDerivativesByAffectedParams(
    const std::vector<double>& params, double, std::vector<double>& derivatives) const {
  // The output is indexed by position among the term's own parameters, not by solver parameter.
  // The entry is assigned without resizing, so the vector must already have room for it.
  derivatives[0] = function->calcDerivative(params[affectedParamsIds_[0]] - center);
}

FaceArgumentRegularizationWithSymmetry::FaceArgumentRegularizationWithSymmetry(
    const std::vector<std::size_t>& paramIds,
    const std::shared_ptr<RegularizationFunction>& function)
    : RegularizationBase(paramIds), function(function) {
  // The other methods read entries 0 and 1 unchecked and depend on this test.
  if (paramIds.size() != 2)
    throw SolverException("a symmetry term needs two parameter ids, got " +
                          std::to_string(paramIds.size()));
}

double FaceArgumentRegularizationWithSymmetry::computeRegularizationPenalty(
    const std::vector<double>& params) const {
  return function->calcFunction(params[affectedParamsIds_[0]] - params[affectedParamsIds_[1]]);
}

void FaceArgumentRegularizationWithSymmetry::fillDerivativesByAffectedParams(
    const std::vector<double>& params, double, std::vector<double>& derivatives) const {
  const double d =
      function->calcDerivative(params[affectedParamsIds_[0]] - params[affectedParamsIds_[1]]);
  // For f(a - b) the derivative by b is the negative of that by a. With the squared function,
  // weight 1 and a - b = 0.3, the entries are 0.6 and -0.6.
  derivatives[0] = d;
  derivatives[1] = -d;
}

void configureModelArgsRegularization(
    const cn::pnp::ParametersFixer& fixer, std::size_t firstArgIdx, std::size_t argsCount,
    const std::vector<model::RegularizationDescription>& descriptions,
    cn::pnp::RegularizationList& regularizations) {
  constexpr std::size_t NONE = cn::pnp::ParametersFixer::UNDEFINED_IDX;
  // Terms are collected locally and appended after the loop, so an exception halfway through
  // leaves the caller's list as it was.
  cn::pnp::RegularizationList terms;
  if (descriptions.empty()) {
    terms.reserve(argsCount);
    // All default terms share this object, so changing its weight would change every one of them.
    const auto function = std::make_shared<NormalRegularizationFunction>(1.0);
    for (std::size_t j = 0; j < argsCount; ++j) {
      const std::size_t idx = fixer.allToNotFixedIdx(firstArgIdx + j);
      if (idx == NONE) continue;
      terms.emplace_back(new FaceArgumentRegularization(idx, 0.0, function));
    }
  } else {
    terms.reserve(descriptions.size());
    for (std::size_t d = 0; d < descriptions.size(); ++d) {
      const model::RegularizationDescription& desc = descriptions[d];
      // An index of argsCount or more would point past the arguments in the full parameter vector,
      // for instance at the focal length that follows them.
      if (desc.firstArg >= argsCount || desc.secondArg >= argsCount)
        throw SolverException("regularization term " + std::to_string(d) + " names argument " +
                              std::to_string(std::max(desc.firstArg, desc.secondArg)) +
                              " of a model with " + std::to_string(argsCount) + " arguments");
      // Testing the code before the cast to 32 bits keeps a value too large for that type from
      // turning into a valid code.
      const auto function = desc.functionType <= 3
                                ? getRegularizationFunction(
                                      static_cast<std::int32_t>(desc.functionType), desc.weight)
                                : nullptr;
      if (!function)
        throw SolverException("regularization term " + std::to_string(d) +
                              " has the unknown function code " +
                              std::to_string(desc.functionType) + "; expected 0 to 3");
      const std::size_t a = fixer.allToNotFixedIdx(firstArgIdx + desc.firstArg);
      const std::size_t b = fixer.allToNotFixedIdx(firstArgIdx + desc.secondArg);
      // A pair with one fixed argument is dropped whole; it does not become a one-sided pull on
      // the free argument.
      if (a == NONE || b == NONE) continue;
      // Equal free indices mean that the description names one argument twice. Only this form uses
      // desc.center; a pair is pulled toward equality whatever the center says.
      if (a == b)
        terms.emplace_back(new FaceArgumentRegularization(a, desc.center, function));
      else
        terms.emplace_back(new FaceArgumentRegularizationWithSymmetry({a, b}, function));
    }
  }
  regularizations.insert(regularizations.end(), terms.begin(), terms.end());
}

void configureModelArgsSmoothingRegularization(float weight, const cn::pnp::ParametersFixer& fixer,
                                               std::size_t firstArgIdx,
                                               const std::vector<double>& previousArgs,
                                               cn::pnp::RegularizationList& regularizations) {
  // A zero weight adds no rows at all, rather than rows of zeros.
  if (weight == 0.0f) return;
  const auto function =
      std::make_shared<NormalRegularizationFunction>(static_cast<double>(weight));
  regularizations.reserve(regularizations.size() + previousArgs.size());
  // The position in previousArgs alone selects the parameter, so the vector must not be longer
  // than the model's argument list. With weight 0.5, a previous value of 0.2 and a current one of
  // 0.6, the row is 0.2.
  for (std::size_t i = 0; i < previousArgs.size(); ++i) {
    const std::size_t idx = fixer.allToNotFixedIdx(firstArgIdx + i);
    if (idx == cn::pnp::ParametersFixer::UNDEFINED_IDX) continue;
    regularizations.emplace_back(new FaceArgumentRegularization(idx, previousArgs[i], function));
  }
}

// Corner gradients enter by length, so opposite directions do not cancel. Corner weights 0.5, 0.3,
// 0.2 with gradient lengths 2, 0, 1 add 1.2 to an argument. Without surface points the result is
// all zeros.
std::vector<double> calculateFaceModelFeatureCoverage(
    const model::HModel& model, const std::vector<rg::SurfacePoint>& surfacePoints,
    const std::vector<double>& args) {
  const std::size_t argsCount = model.argsCount();
  std::vector<double> coverage(argsCount, 0.0);
  for (const rg::SurfacePoint& sp : surfacePoints) {
    for (int c = 0; c < 3; ++c) {
      if (sp.pointIdxs[c] >= model.verticesCount())
        throw SolverException("surface point index " + std::to_string(sp.pointIdxs[c]) +
                              " is outside the face model");
      const std::vector<glm::dvec3> g = model.grad(args, sp.pointIdxs[c]);
      for (std::size_t a = 0; a < argsCount && a < g.size(); ++a)
        coverage[a] += static_cast<double>(sp.barycentric[c]) * glm::length(g[a]);
    }
  }
  return coverage;
}

}  // namespace mn::solver::details
