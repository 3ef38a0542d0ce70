#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function.h"
#include "solvers/lsq/objective_function_with_loss.h"
#include "solvers/lsq/parameters_fixer.h"
#include "tests/support/random.h"

namespace cn::pnp::test {

// Residuals and (optionally) the Jacobian of a small problem, as plain
// functions: fill r (measurementCount entries) and, when J is not null,
// J(i, j).
using ResidualFn = std::function<bool(const std::vector<double>& x, std::vector<double>& r,
                                      MatrixCv<double>* J)>;

// A dense objective from a function, with an optional robust loss.
class FunctionObjective : public ObjectiveFunctionWithLoss<MatrixCv<double>> {
 public:
  FunctionObjective(std::size_t params, std::size_t measurements, ResidualFn fn,
                    boost::shared_ptr<LossFunction> loss = {})
      : ObjectiveFunctionWithLoss(params, measurements, loss), fn_(std::move(fn)) {}

  bool computeImpl(const std::vector<double>& x, ResidualRange residuals, MatrixCv<double>& J,
                   bool needJacobian) const override {
    std::vector<double> r(measurementCount(), 0.0);
    if (!fn_(x, r, needJacobian ? &J : nullptr)) return false;
    std::copy(r.begin(), r.end(), residuals.begin());
    return true;
  }

 private:
  ResidualFn fn_;
};

// Runs an objective over the full parameter vector on the free parameters
// of a fixer: the Jacobian keeps only the free columns.
class FixedParamsObjective : public ObjectiveFunctionBase<MatrixCv<double>> {
 public:
  FixedParamsObjective(const ObjectiveFunctionI<MatrixCv<double>>& full, const ParametersFixer& fixer)
      : ObjectiveFunctionBase(fixer.notFixedSize(), full.measurementCount()),
        full_(full),
        fixer_(fixer) {}

  bool computeView(const std::vector<double>& x, ResidualRange residuals, MatrixCv<double>& J,
                   bool needJacobian) const override {
    MatrixCv<double> fullJ = full_.initializeJacobian();
    if (!full_.computeView(fixer_.mergeParams(x), residuals, fullJ, needJacobian)) return false;
    if (needJacobian)
      for (std::size_t i = 0; i < J.rows(); ++i)
        for (std::size_t k = 0; k < J.cols(); ++k) J(i, k) = fullJ(i, fixer_.notFixedToAllIdx(k));
    return true;
  }

 private:
  const ObjectiveFunctionI<MatrixCv<double>>& full_;
  const ParametersFixer& fixer_;
};

// Rosenbrock's valley: r = (10 (x1 - x0^2), 1 - x0), minimum 0 at (1, 1).
inline ResidualFn rosenbrock() {
  return [](const std::vector<double>& x, std::vector<double>& r, MatrixCv<double>* J) {
    r[0] = 10.0 * (x[1] - x[0] * x[0]);
    r[1] = 1.0 - x[0];
    if (J) {
      (*J)(0, 0) = -20.0 * x[0];
      (*J)(0, 1) = 10.0;
      (*J)(1, 0) = -1.0;
      (*J)(1, 1) = 0.0;
    }
    return true;
  };
}

// Powell's singular function: minimum 0 at the origin, where the Jacobian
// is singular (rank 2).
inline ResidualFn powellSingular() {
  return [](const std::vector<double>& x, std::vector<double>& r, MatrixCv<double>* J) {
    const double s5 = std::sqrt(5.0), s10 = std::sqrt(10.0);
    r[0] = x[0] + 10.0 * x[1];
    r[1] = s5 * (x[2] - x[3]);
    r[2] = (x[1] - 2.0 * x[2]) * (x[1] - 2.0 * x[2]);
    r[3] = s10 * (x[0] - x[3]) * (x[0] - x[3]);
    if (J) {
      J->setTo(0.0);
      (*J)(0, 0) = 1.0;
      (*J)(0, 1) = 10.0;
      (*J)(1, 2) = s5;
      (*J)(1, 3) = -s5;
      (*J)(2, 1) = 2.0 * (x[1] - 2.0 * x[2]);
      (*J)(2, 2) = -4.0 * (x[1] - 2.0 * x[2]);
      (*J)(3, 0) = 2.0 * s10 * (x[0] - x[3]);
      (*J)(3, 3) = -2.0 * s10 * (x[0] - x[3]);
    }
    return true;
  };
}

// Samples of y = a exp(b t) + c (+ noise) to fit by (a, b, c).
struct ExpSamples {
  std::vector<double> t;
  std::vector<double> y;
};

inline ResidualFn expCurve(const ExpSamples& samples) {
  return [samples](const std::vector<double>& x, std::vector<double>& r, MatrixCv<double>* J) {
    for (std::size_t i = 0; i < samples.t.size(); ++i) {
      const double e = std::exp(x[1] * samples.t[i]);
      r[i] = x[0] * e + x[2] - samples.y[i];
      if (J) {
        (*J)(i, 0) = e;
        (*J)(i, 1) = x[0] * samples.t[i] * e;
        (*J)(i, 2) = 1.0;
      }
    }
    return true;
  };
}

// A rows x cols matrix of entries uniform in [-2, 2), reproducible by seed.
inline MatrixCv<double> randomMatrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  ::test::Rng rng(seed);
  MatrixCv<double> m(rows, cols, 0.0);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) m(r, c) = rng.uniform(-2.0, 2.0);
  return m;
}

}  // namespace cn::pnp::test
