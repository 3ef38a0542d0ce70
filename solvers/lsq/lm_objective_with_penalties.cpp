/*
 * Extends a least-squares objective with rows that pull each parameter towards a target, so a
 * solver sees the penalties as ordinary residuals. Both public evaluations go through evaluate,
 * which lets the wrapped objective fill the first m rows and then writes the penalty rows below
 * them.
 */
#include "solvers/lsq/lm_objective_with_penalties.h"

#include <string>

#include "solvers/lsq/lsq_exception.h"

namespace cn::pnp {

LMObjectiveWithPenalties::LMObjectiveWithPenalties(
    const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& objective,
    const std::vector<double>& penaltyTargets, const std::vector<double>& penaltyWeights)
    : objective_(objective), penaltyTargets_(penaltyTargets), penaltyWeights_(penaltyWeights) {
  // Must come before the paramCount() call below, which dereferences the pointer.
  if (!objective_) throw LsqException("penalised objective: no objective to wrap");
  paramCount_ = objective_->paramCount();
  measurementCount_ = objective_->measurementCount() + paramCount_;
  // evaluate indexes both vectors by parameter without checking, so their lengths are settled
  // here.
  if (penaltyTargets_.size() != paramCount_ || penaltyWeights_.size() != paramCount_)
    throw LsqException("penalised objective: " + std::to_string(penaltyTargets_.size()) +
                       " targets and " + std::to_string(penaltyWeights_.size()) +
                       " weights given, expected one per parameter (" +
                       std::to_string(paramCount_) + ")");
}

bool LMObjectiveWithPenalties::computeView(const std::vector<double>& params,
                                           ResidualRange residuals, MatrixCv<double>& J,
                                           bool needJacobian) const {
  return evaluate(params, residuals, J, needJacobian, nullptr);
}

bool LMObjectiveWithPenalties::computeWithFactors(const std::vector<double>& params,
                                                  ResidualRange residuals, MatrixCv<double>& J,
                                                  bool needJacobian, LossFactors& factors) const {
  return evaluate(params, residuals, J, needJacobian, &factors);
}

bool LMObjectiveWithPenalties::evaluate(const std::vector<double>& params, ResidualRange residuals,
                                        MatrixCv<double>& J, bool needJacobian,
                                        LossFactors* factors) const {
  const std::size_t m = objective_->measurementCount();
  const std::size_t p = paramCount();
  const std::size_t total = measurementCount();
  MatrixCv<double> top = J.view(0, m, 0, p);
  // The wrapped objective receives just the first m residuals, so a robust loss it applies neither
  // weighs the penalties nor counts them in its median.
  const ResidualRange measured(residuals.begin(), residuals.begin() + m);
  const bool ok =
      factors ? objective_->computeWithFactors(params, measured, top, needJacobian, *factors)
              : objective_->computeView(params, measured, top, needJacobian);
  // On failure the penalty rows are left as they were.
  if (!ok) return false;
  MatrixCv<double> bottom = J.view(m, total, 0, p);
  // Only the diagonal of this block is set below, so whatever J held here before must be cleared.
  bottom.setTo(0.0);
  auto penalty = residuals.begin() + m;
  // A parameter of 2.5 with target 2 and weight 4 gives residual 2 and Jacobian entry 4, adding 4
  // to the squared error.
  for (std::size_t i = 0; i < p; ++i, ++penalty) {
    *penalty = (params[i] - penaltyTargets_[i]) * penaltyWeights_[i];
    J(m + i, i) = penaltyWeights_[i];
  }
  return true;
}

}  // namespace cn::pnp
