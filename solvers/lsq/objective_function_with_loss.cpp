#include "solvers/lsq/objective_function_with_loss.h"

#include <algorithm>

#include "solvers/lsq/detail/vector_kernels.h"
#include "solvers/lsq/loss_function.h"

namespace cn::pnp {

namespace {

void scaleRows(MatrixCv<double>& J, const double* factors, std::size_t count) {
  const std::size_t rows = std::min(J.rows(), count);
  if (rows == 0 || J.cols() == 0) return;
  detail::scaleRows(J.rowPtr(0), rows, J.cols(), J.step(), factors);
}

}  // namespace

bool ObjectiveFunctionWithLoss<MatrixCv<double>>::computeView(const std::vector<double>& params,
                                                              ResidualRange residuals,
                                                              MatrixCv<double>& J,
                                                              bool needJacobian) const {
  if (!computeImpl(params, residuals, J, needJacobian)) return false;
  if (!loss_ || residuals.empty()) return true;
  if (!needJacobian) {
    loss_->compute(residuals);
    return true;
  }
  // Per-thread scratch for the row factors (a buffer, not a cache: nothing
  // is read from an earlier call): computeView runs many times per solve
  // and objectives may be evaluated from several threads.
  thread_local std::vector<double> factors;
  factors.assign(residuals.size(), 1.0);
  loss_->compute(residuals, ResidualRange(factors));
  scaleRows(J, factors.data(), factors.size());
  return true;
}

bool ObjectiveFunctionWithLoss<MatrixCv<double>>::computeWithFactors(
    const std::vector<double>& params, ResidualRange residuals, MatrixCv<double>& J,
    bool needJacobian, LossFactors& factors) const {
  const std::size_t n = residuals.size();
  if (!loss_ || n == 0) {
    factors.valid = false;
    return computeImpl(params, residuals, J, needJacobian);
  }
  if (!needJacobian) {
    factors.valid = false;
    factors.pending = nullptr;
    if (!computeImpl(params, residuals, J, false)) return false;
    // The loss is applied when the solver takes the point; most trials it
    // only needs their norm.
    if (!loss_->computePostponed(residuals, factors)) {
      factors.rowFactors.resize(n);  // every loss writes one factor per residual
      loss_->compute(residuals, ResidualRange(factors.rowFactors));
    }
    factors.valid = true;
    return true;
  }
  finishPendingLoss(factors);
  if (!factors.valid || factors.rowFactors.size() != n) {
    factors.valid = false;
    return computeView(params, residuals, J, true);
  }
  // The residuals at params are in `residuals` already (weighted); the raw
  // ones computed with the Jacobian go to scratch.
  factors.raw.resize(n);
  return computeImplScaled(params, ResidualRange(factors.raw), J, factors.rowFactors.data());
}

bool ObjectiveFunctionWithLoss<MatrixCv<double>>::computeImplScaled(
    const std::vector<double>& params, ResidualRange residuals, MatrixCv<double>& J,
    const double* rowFactors) const {
  if (!computeImpl(params, residuals, J, true)) return false;
  scaleRows(J, rowFactors, residuals.size());
  return true;
}

float ObjectiveFunctionWithLoss<MatrixCv<double>>::getInliersCoeff(
    const std::vector<double>& params, double threshold) const {
  if (!loss_) return (threshold >= 1.0 || threshold != threshold) ? 1.0f : 0.0f;
  const std::size_t m = measurementCount();
  if (m == 0) return 0.0f;
  // The weights are taken on the raw residuals: on residuals the loss has
  // already weighted, a rejected residual (weighted to 0) would count as
  // the best inlier of all.
  std::vector<double> residuals(m, 0.0);
  MatrixCv<double> noJacobian;
  if (!computeImpl(params, ResidualRange(residuals), noJacobian, false)) return 0.0f;
  const std::vector<double> weights = loss_->computeWeights(ConstResidualRange(residuals));
  const auto inliers = std::count_if(weights.begin(), weights.end(),
                                     [threshold](double w) { return w > threshold; });
  return static_cast<float>(static_cast<double>(inliers) / static_cast<double>(m));
}

}  // namespace cn::pnp
