/*
 * Turns solver parameters into model arguments and back, and supplies the slope that the chain
 * rule needs. The identity passes values through, while the ELU flattens them below zero. A
 * factory maps a list of numeric codes to these objects, one entry per argument.
 */
#include "face/solver/activation_function.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "face/solver/solver_exception.h"

namespace mn::solver {

double IdentityActivationFunction::calcFunction(double x) const { return x; }
double IdentityActivationFunction::calcDerivative(double) const { return 1.0; }
double IdentityActivationFunction::calcInverse(double y) const { return y; }

ELUActivationFunction::ELUActivationFunction(double alpha) : alpha(alpha) {}

double ELUActivationFunction::calcFunction(double x) const {
  return x >= 0.0 ? x : alpha * (std::exp(x) - 1.0);
}

// The slope jumps at 0: with alpha 0.1 it approaches 0.1 from below and is 1 from 0 upward.
double ELUActivationFunction::calcDerivative(double x) const {
  return x >= 0.0 ? 1.0 : alpha * std::exp(x);
}

double ELUActivationFunction::calcInverse(double y) const {
  if (y >= 0.0) return y;
  // ln(y / alpha + 1) runs to -infinity as y approaches -alpha; e^-50 is far
  // below any argument a model cares about.
  const double inside = y / alpha + 1.0;
  // The negated comparison sends NaN here too. With alpha 0.1, y = -0.05 gives inside = 0.5 and a
  // result of about -0.693, while y = -0.1 gives 0 and returns -50.
  if (!(inside > std::exp(MIN_INVERSE))) return MIN_INVERSE;
  return std::log(inside);
}

std::vector<std::shared_ptr<ActivationFunction>> fillActivationFunctions(
    const std::vector<std::uint64_t>& types) {
  const auto identity = std::make_shared<IdentityActivationFunction>();
  const auto elu = std::make_shared<ELUActivationFunction>(0.1);
  std::vector<std::shared_ptr<ActivationFunction>> functions;
  functions.reserve(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    switch (types[i]) {
      case 0:
        functions.push_back(identity);
        break;
      case 1:
        functions.push_back(elu);
        break;
      default:
        throw SolverException("unknown activation code " + std::to_string(types[i]) +
                              " for model argument " + std::to_string(i) + "; expected 0 or 1");
    }
  }
  return functions;
}

}  // namespace mn::solver
