#include "solvers/lsq/objective_function_with_loss.h"

#include <algorithm>

namespace cn::pnp {

bool ObjectiveFunctionWithLoss<MatrixCv<double>>::computeView(const std::vector<double>& params,
                                                             ResidualRange residuals,
                                                             MatrixCv<double>& J,
                                                             bool needJacobian) const {
  if (!computeImpl(params, residuals, J, needJacobian)) return false;
  if (!loss_) return true;
  if (!needJacobian) {
    loss_->compute(residuals);
    return true;
  }
  std::vector<double> factors(residuals.size(), 1.0);
  loss_->compute(residuals, ResidualRange(factors));
  const std::size_t rows = std::min(J.rows(), factors.size());
  for (std::size_t i = 0; i < rows; ++i) J.mulRow(i, factors[i]);
  return true;
}

float ObjectiveFunctionWithLoss<MatrixCv<double>>::getInliersCoeff(const std::vector<double>& params,
                                                                  double threshold) const {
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
