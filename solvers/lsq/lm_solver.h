#pragma once

#include <cstddef>
#include <vector>

#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/matrix_traits.h"
#include "solvers/lsq/matrix_with_regularization.h"
#include "solvers/lsq/objective_function.h"
#include "solvers/lsq/vector_ops.h"

namespace cn::pnp {

// The system's Levenberg-Marquardt minimiser of |r(x)| (Euclidean norm of an
// objective's residuals) within optional per-parameter bounds.
//
// Each trial solves (A + lambda * diag(A)) d = g with A = J^T J, g = J^T r
// (Marquardt's multiplicative damping), lambda = 10^i, and tries
// x - d clamped to the bounds. A trial that does not raise the error is
// accepted and i falls by one (not below -16); otherwise i rises by one and
// the trial is redone from the same point. i starts at -3; a trial made at
// i = 16 is accepted even when the error rose. The Jacobian is evaluated at
// accepted points only. The run stops after `maxIterations` accepted steps
// (at least one), or when the largest entry of a step or of the residual
// vector falls below `tolerance`.
//
// Bounds: a parameter on a bound that the step would push further out is
// held there for that trial and the step is solved for the others (an
// active set), so that descent along the bound does not stall; the rest
// of the step is clamped into the bounds.
//
// Robustness: a trial whose error is NaN or infinite is never accepted; a
// damped system that cannot be solved to a finite step (singular, not
// positive definite, non-finite entries) is retried with the diagonal
// floored at a small positive value (so columns that no residual depends on
// take no step) and otherwise counts as a rejected trial, i.e. more
// damping. A zero gradient (a stationary point) gives a zero step. When
// even the trial at i = 16 yields no finite step and error the run fails.
//
// The Jacobian at an accepted point is evaluated with the loss factors of
// the trial that reached it (ObjectiveFunctionI::computeWithFactors), so a
// robust loss runs once per point.
//
// Two instances: LMSolver<MatrixCv<double>> (dense; LU or SVD solves) and
// LMSolver<MatrixWithRegularization> (sparse regularisation rows; Cholesky
// or SVD solves). One solver object is run by one thread at a time;
// different objects may run concurrently.
template <typename M, typename Traits = typename MatrixTraitsFor<M>::type>
class LMSolver {
 public:
  LMSolver(std::size_t maxIterations, double tolerance);

  // Minimises from params. Returns true when the loop ended normally (step
  // limit or convergence) and writes the solution to params. Returns false,
  // leaving params unchanged, when the objective failed to evaluate, the
  // start residuals are not finite, the problem's shape is inconsistent
  // (paramCount() differs from params' length) or no finite step could be
  // made. useSvd picks SVD over LU (dense) or Cholesky (regularised).
  // Bounds of another length than params mean no bounds.
  bool run(std::vector<double>& params, const ObjectiveFunctionI<M>& objective, bool useSvd,
           const Bounds& bounds = {});

  std::size_t maxIterations() const { return maxIterations_; }
  double tolerance() const { return tolerance_; }
  // Residual norm at the end of the last run: at the solution after a
  // successful run; unchanged by a run that failed at its start point
  // (FLT_MAX before any run); the norm at the clamped start after a run
  // that failed later.
  double finalError() const { return finalError_; }
  // Accepted steps and trials (accepted and rejected) of the last run.
  std::size_t lastIterations() const { return lastIterations_; }
  std::size_t lastTrials() const { return lastTrials_; }

 private:
  bool runChecked(std::vector<double>& params, const ObjectiveFunctionI<M>& objective, bool useSvd,
                  const Bounds& bounds);

  std::size_t maxIterations_;
  double tolerance_;
  double finalError_;
  std::size_t lastIterations_ = 0;
  std::size_t lastTrials_ = 0;
};

extern template class LMSolver<MatrixCv<double>>;
extern template class LMSolver<MatrixWithRegularization>;

using DenseLMSolver = LMSolver<MatrixCv<double>>;
using RegularizedLMSolver = LMSolver<MatrixWithRegularization>;

}  // namespace cn::pnp
