#include "solvers/lsq/objective_function_with_loss.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "solvers/lsq/detail/vector_kernels.h"

namespace cn::pnp {

namespace {

// The loss types whose output is a function of the residuals alone (no
// configuration, no state): residuals equal bit for bit get the same
// weights from any object of these types.
const WeightedLossFunctionBase* statelessWeighted(const LossFunction& loss) {
  const std::type_info& type = typeid(loss);
  if (type == typeid(HuberLoss) || type == typeid(CauchyLoss) || type == typeid(TukeyLoss))
    return static_cast<const WeightedLossFunctionBase*>(&loss);
  return nullptr;
}

// The last residual-only evaluation on this thread through a stateless
// loss: its loss type, raw residuals and weights. The solver evaluates a
// trial point without the Jacobian and, once it accepts the point, again
// with it; that second evaluation takes the weights from here (after
// checking that the raw residuals are the same bits) instead of selecting
// the median again. Per thread, because objectives may be evaluated from
// several threads; `type` is null while the entry is not valid.
struct LastWeighing {
  const std::type_info* type = nullptr;
  std::vector<double> raw;
  std::vector<double> weights;
};

LastWeighing& lastWeighing() {
  thread_local LastWeighing last;
  return last;
}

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
  if (!loss_) return true;
  const std::size_t n = residuals.size();
  if (n == 0) return true;
  if (const WeightedLossFunctionBase* weighted = statelessWeighted(*loss_)) {
    // What compute(r) and compute(r, d) of these losses do (r_i *= w_i,
    // d = w), with the weights kept for, or taken from, LastWeighing.
    LastWeighing& last = lastWeighing();
    const std::type_info* type = &typeid(*loss_);
    if (!needJacobian) {
      last.type = nullptr;
      last.raw.assign(residuals.begin(), residuals.end());
      weighted->weighAndScale(residuals, last.weights);
      last.type = type;
      return true;
    }
    const bool same = last.type == type && last.raw.size() == n &&
                      std::memcmp(last.raw.data(), &*residuals.begin(), n * sizeof(double)) == 0;
    if (same) {
      detail::multiplyInPlace(&*residuals.begin(), last.weights.data(), n);
    } else {
      last.type = nullptr;
      weighted->weighAndScale(residuals, last.weights);
    }
    scaleRows(J, last.weights.data(), n);
    return true;
  }
  if (!needJacobian) {
    loss_->compute(residuals);
    return true;
  }
  // Per-thread scratch for the row factors: computeView runs many times per
  // solve and objectives may be evaluated from several threads.
  thread_local std::vector<double> factors;
  factors.assign(n, 1.0);
  loss_->compute(residuals, ResidualRange(factors));
  scaleRows(J, factors.data(), factors.size());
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
