#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace mn::solver {

// Maps a solver parameter x to a model argument y = f(x). Inside a solve
// the model arguments are kept in parameter form (argument = f(parameter)),
// so an argument's range can be shaped by its activation while the solver
// works on an unconstrained (box-bounded) parameter. Stateless after
// construction; shared between threads.
class ActivationFunction {
 public:
  virtual ~ActivationFunction() = default;

  virtual double calcFunction(double x) const = 0;
  // df/dx at the parameter x.
  virtual double calcDerivative(double x) const = 0;
  // The parameter of an argument; finite for every finite argument.
  virtual double calcInverse(double y) const = 0;
};

// Code 0: y = x.
class IdentityActivationFunction : public ActivationFunction {
 public:
  double calcFunction(double x) const override;
  double calcDerivative(double x) const override;
  double calcInverse(double y) const override;
};

// Code 1: y = x for x >= 0, alpha (e^x - 1) below; the argument is bounded
// below by -alpha. The inverse of an argument at or below -alpha (a stored
// or extrapolated value outside the range) is clamped to the parameter
// MIN_INVERSE instead of -infinity or NaN.
class ELUActivationFunction : public ActivationFunction {
 public:
  static constexpr double MIN_INVERSE = -50.0;

  explicit ELUActivationFunction(double alpha = 0.1);

  double calcFunction(double x) const override;
  double calcDerivative(double x) const override;
  double calcInverse(double y) const override;

  double alpha;
};

// One function per entry of `types` (the options' activation codes): code 0
// the identity, code 1 the ELU with alpha 0.1. All entries of one code share
// one object. Throws SolverException for any other code.
std::vector<std::shared_ptr<ActivationFunction>> fillActivationFunctions(
    const std::vector<std::uint64_t>& types);

}  // namespace mn::solver
