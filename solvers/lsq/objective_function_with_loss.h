#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function.h"

namespace cn::pnp {

template <typename M>
class ObjectiveFunctionWithLoss;

// Base of the objectives whose residuals pass through a robust loss.
// Subclasses implement computeImpl (the raw residuals and Jacobian, with the
// contract of computeView) and set `loss_` (possibly empty) in their
// constructor; computeView then replaces the residuals by the loss's
// weighted values and scales each Jacobian row by the loss's factor.
template <>
class ObjectiveFunctionWithLoss<MatrixCv<double>> : public ObjectiveFunctionBase<MatrixCv<double>> {
 public:
  bool computeView(const std::vector<double>& params, ResidualRange residuals,
                   MatrixCv<double>& jacobian, bool needJacobian) const override;
  // Residual-only evaluations keep the loss's row factors; the Jacobian at
  // the same point reuses them instead of running the loss again.
  bool computeWithFactors(const std::vector<double>& params, ResidualRange residuals,
                          MatrixCv<double>& jacobian, bool needJacobian,
                          LossFactors& factors) const override;

  virtual bool computeImpl(const std::vector<double>& params, ResidualRange residuals,
                           MatrixCv<double>& jacobian, bool needJacobian) const = 0;
  // computeImpl with the Jacobian, its row i then multiplied by
  // rowFactors[i] (one factor per residual). Subclasses may fold the
  // scaling into their own loop; the default scales afterwards.
  virtual bool computeImplScaled(const std::vector<double>& params, ResidualRange residuals,
                                 MatrixCv<double>& jacobian, const double* rowFactors) const;

  // Share of the residuals at params whose loss weight, computed on the raw
  // residuals, exceeds threshold: with threshold 0, the share the loss does
  // not reject outright. 0 when the residuals cannot be evaluated (or there
  // are none). Without a loss every weight is 1: the result is 1 for
  // threshold >= 1 or NaN, else 0.
  float getInliersCoeff(const std::vector<double>& params, double threshold) const;

  const boost::shared_ptr<LossFunction>& loss() const { return loss_; }

 protected:
  ObjectiveFunctionWithLoss() = default;
  ObjectiveFunctionWithLoss(std::size_t paramCount, std::size_t measurementCount,
                            const boost::shared_ptr<LossFunction>& loss)
      : ObjectiveFunctionBase(paramCount, measurementCount), loss_(loss) {}

  boost::shared_ptr<LossFunction> loss_;
};

}  // namespace cn::pnp
