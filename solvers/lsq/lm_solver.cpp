#include "solvers/lsq/lm_solver.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "solvers/lsq/detail/vector_kernels.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/lsq_exception.h"

namespace cn::pnp {
namespace {

constexpr int kStartExponent = -3;
constexpr int kMinExponent = -16;
constexpr int kMaxExponent = 16;

// Smallest damping base of a diagonal entry in the floored retry: a column
// with (almost) no influence on the residuals is damped as if its squared
// norm were this, relative to the largest diagonal entry.
constexpr double kDiagonalFloorAbs = 1e-6;
constexpr double kDiagonalFloorRel = 1e-12;

bool allZero(const std::vector<double>& v) {
  for (const double x : v)
    if (x != 0.0) return false;
  return true;
}

// Solves (A with its diagonal times (1 + lambda)) d = g, restoring A's
// diagonal from `diag` afterwards. Returns false when no finite d results.
template <typename M, typename Traits>
bool solveDamped(M& A, const std::vector<double>& g, double lambda, bool useSvd,
                 const std::vector<double>& diag, std::vector<double>& d) {
  // A zero gradient is a stationary point: the exact step is 0, whatever A.
  if (allZero(g)) {
    std::fill(d.begin(), d.end(), 0.0);
    return true;
  }
  Traits::diagonalMulByScalar(A, 1.0 + lambda);
  bool ok = Traits::solveLinearEquation(A, g, d, useSvd);
  Traits::setDiagonal(A, diag);
  if (ok) return true;

  // Singular damped matrix: multiplicative damping cannot lift a zero
  // diagonal entry (a parameter no residual depends on), so floor it.
  double largest = 0.0;
  for (const double v : diag) largest = std::max(largest, std::abs(v));
  if (!std::isfinite(largest)) return false;
  const double floor = std::max(kDiagonalFloorAbs, kDiagonalFloorRel * largest);
  std::vector<double> damped(diag.size());
  for (std::size_t k = 0; k < diag.size(); ++k)
    damped[k] = diag[k] + lambda * std::max(diag[k], floor);
  Traits::setDiagonal(A, damped);
  ok = Traits::solveLinearEquation(A, g, d, useSvd);
  Traits::setDiagonal(A, diag);
  return ok;
}

// Parameters sitting on a bound that the step d would push further out
// (x - d beyond the bound). Clamping such a step would also keep the
// coupled update of the other parameters, which assumed the bounded ones
// move: near an active bound that stalls the descent.
std::vector<std::size_t> activeBounds(const Bounds& bounds, const std::vector<double>& x,
                                      const std::vector<double>& d) {
  std::vector<std::size_t> active;
  if (bounds.empty() || bounds.size() != x.size()) return active;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const bool outBelow = x[k] <= bounds[k].first && d[k] > 0.0;
    const bool outAbove = x[k] >= bounds[k].second && d[k] < 0.0;
    if (outBelow || outAbove) active.push_back(k);
  }
  return active;
}

// The damped step with the parameters in `active` held where they are: the
// system restricted to the others (rows and columns of the held ones
// replaced by identity, their gradient by 0).
template <typename M, typename Traits>
bool solveHeld(const M& A, const std::vector<double>& g, double lambda, bool useSvd,
               const std::vector<double>& diag, const std::vector<std::size_t>& active,
               std::vector<double>& d) {
  M held = A.clone();
  MatrixCv<double>& block = Traits::normalBlock(held);
  std::vector<double> heldG = g;
  std::vector<double> heldDiag = diag;
  for (const std::size_t k : active) {
    for (std::size_t j = 0; j < block.cols(); ++j) {
      block(k, j) = 0.0;
      block(j, k) = 0.0;
    }
    block(k, k) = 1.0;
    heldDiag[k] = 1.0;
    heldG[k] = 0.0;
  }
  return solveDamped<M, Traits>(held, heldG, lambda, useSvd, heldDiag, d);
}

// The norm of a trial's residuals. Where the loss was left pending, the
// residuals it covers are still raw and their weighted squared norm comes
// with the factors.
double trialNorm(const std::vector<double>& r, const LossFactors& factors) {
  if (!factors.pending) return norm(r);
  const auto begin = static_cast<std::size_t>(factors.pendingBegin - r.data());
  const std::size_t end = begin + factors.pendingCount;
  return std::sqrt(detail::sumOfSquares(r.data(), begin) + factors.pendingSquaredNorm +
                   detail::sumOfSquares(r.data() + end, r.size() - end));
}

}  // namespace

template <typename M, typename Traits>
LMSolver<M, Traits>::LMSolver(std::size_t maxIterations, double tolerance)
    : maxIterations_(maxIterations), tolerance_(tolerance), finalError_(FLT_MAX) {}

template <typename M, typename Traits>
bool LMSolver<M, Traits>::run(std::vector<double>& params, const ObjectiveFunctionI<M>& objective,
                              bool useSvd, const Bounds& bounds) {
  // Matrices shaped inconsistently by the objective are reported by the
  // traits as LsqException: a failed run, params untouched.
  try {
    return runChecked(params, objective, useSvd, bounds);
  } catch (const LsqException&) {
    return false;
  }
}

template <typename M, typename Traits>
bool LMSolver<M, Traits>::runChecked(std::vector<double>& params,
                                     const ObjectiveFunctionI<M>& objective, bool useSvd,
                                     const Bounds& bounds) {
  lastIterations_ = 0;
  lastTrials_ = 0;
  const std::size_t n = params.size();
  const std::size_t m = objective.measurementCount();
  if (objective.paramCount() != n) return false;

  std::vector<double> x = params;
  applyConstraints(bounds, x);
  std::vector<double> r(m, 0.0);
  std::vector<double> g(n, 0.0);
  M J = objective.initializeJacobian();
  M A = objective.initializeJacobianSq();

  if (!objective.computeView(x, ResidualRange(r), J, true)) return false;
  double err = norm(r);
  if (!std::isfinite(err)) return false;
  finalError_ = err;
  Traits::normalEquations(J, r, A, g);

  int exponent = kStartExponent;
  std::size_t steps = 0;
  std::vector<double> xNew(n);
  std::vector<double> d(n);
  std::vector<double> diag;
  Traits::getDiagonal(A, diag);
  // The loss's row factors of the last trial evaluation (see LossFactors).
  LossFactors factors;
  const double ln10 = std::log(10.0);

  for (;;) {
    ++lastTrials_;
    const double lambda = std::exp(exponent * ln10);
    bool solved = solveDamped<M, Traits>(A, g, lambda, useSvd, diag, d);
    if (solved) {
      const std::vector<std::size_t> active = activeBounds(bounds, x, d);
      if (!active.empty()) solved = solveHeld<M, Traits>(A, g, lambda, useSvd, diag, active, d);
    }
    double errNew = 0.0;
    bool finite = false;
    if (solved) {
      for (std::size_t k = 0; k < n; ++k) xNew[k] = x[k] - d[k];
      applyConstraints(bounds, xNew);
      if (!objective.computeWithFactors(xNew, ResidualRange(r), J, false, factors)) return false;
      errNew = trialNorm(r, factors);
      finite = std::isfinite(errNew);
    }
    if (!(finite && errNew <= err)) {
      ++exponent;
      if (exponent <= kMaxExponent) continue;
      // The trial at the largest damping is taken even if the error rose,
      // but never onto a point without a finite error.
      if (!finite) return false;
    }
    exponent = std::max(exponent - 1, kMinExponent);
    x.swap(xNew);
    finishPendingLoss(factors);
    // The Jacobian at the accepted trial's point, with the loss's row
    // factors of that trial: r holds its residuals already.
    if (!objective.computeWithFactors(x, ResidualRange(r), J, true, factors)) return false;
    factors.valid = false;
    factors.pending = nullptr;
    Traits::normalEquations(J, r, A, g);
    Traits::getDiagonal(A, diag);
    ++steps;
    lastIterations_ = steps;
    if (steps < maxIterations_ && infNorm(d) >= tolerance_ && infNorm(r) >= tolerance_) {
      err = errNew;
      continue;
    }
    finalError_ = errNew;
    params = x;
    return true;
  }
}

template class LMSolver<MatrixCv<double>>;
template class LMSolver<MatrixWithRegularization>;

}  // namespace cn::pnp
