#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function.h"

namespace cn::pnp {

// Wraps an objective and appends one penalty row per parameter:
// residual m + i = (x_i - penaltyTargets[i]) * penaltyWeights[i], with
// Jacobian entry (m + i, i) = penaltyWeights[i], m being the wrapped
// objective's measurement count. The wrapped objective fills the top rows
// through a view of the same Jacobian. Both vectors need paramCount()
// entries (checked at construction).
//
// The penalty rows and their Jacobian block are written also when the
// Jacobian is not requested, so the Jacobian must always have the full
// shape (the solver passes the same full matrix to every evaluation).
class LMObjectiveWithPenalties : public ObjectiveFunctionBase<MatrixCv<double>> {
 public:
  LMObjectiveWithPenalties(const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& objective,
                           const std::vector<double>& penaltyTargets,
                           const std::vector<double>& penaltyWeights);

  bool computeView(const std::vector<double>& params, ResidualRange residuals,
                   MatrixCv<double>& jacobian, bool needJacobian) const override;
  // The wrapped objective's loss factors pass through; the penalty rows are
  // written as in computeView.
  bool computeWithFactors(const std::vector<double>& params, ResidualRange residuals,
                          MatrixCv<double>& jacobian, bool needJacobian,
                          LossFactors& factors) const override;

 private:
  bool evaluate(const std::vector<double>& params, ResidualRange residuals,
                MatrixCv<double>& jacobian, bool needJacobian, LossFactors* factors) const;

  boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>> objective_;
  std::vector<double> penaltyTargets_;
  std::vector<double> penaltyWeights_;
};

}  // namespace cn::pnp
