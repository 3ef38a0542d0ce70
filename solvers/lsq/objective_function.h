#pragma once

#include <cstddef>
#include <vector>

#include "solvers/lsq/residual_range.h"

namespace cn::pnp {

// The Jacobian row factors a robust loss gave the residuals at one point,
// handed by the solver from one evaluation of an objective to the next, so
// that the loss (whose width comes from a median of all residuals) runs
// once per point. `raw` is scratch for the objective's raw residuals.
// Owned by the caller (the solver): objectives stay free of mutable state.
//
// A trial evaluation (no Jacobian) may leave the loss unapplied, since the
// solver needs only the trial's norm unless it accepts the point: then
// `pending` names the loss, the `pendingCount` residuals at `pendingBegin`
// (inside the residual vector the solver passed) are still raw,
// `pendingSquaredNorm` is the squared norm they will have once weighed and
// `pendingT2` the loss's squared width at that point. The solver applies
// the loss (finishPendingLoss) before it uses the residuals or the factors.
class LossFunction;

struct LossFactors {
  std::vector<double> rowFactors;
  std::vector<double> raw;
  bool valid = false;
  const LossFunction* pending = nullptr;
  double* pendingBegin = nullptr;
  std::size_t pendingCount = 0;
  double pendingSquaredNorm = 0.0;
  double pendingT2 = 0.0;
};

// A nonlinear least-squares problem: residuals r(x) of `measurementCount()`
// entries over `paramCount()` parameters, with their Jacobian of type M
// (MatrixCv<double> or MatrixWithRegularization). The solver minimises
// |r(x)|, the Euclidean norm.
//
// computeView writes one residual per measurement into `residuals` (a slice
// exactly measurementCount() long) and, when needJacobian is true, dr_i/dx_j
// into row i, column j of `jacobian`, which has measurementCount() rows and
// paramCount() columns (it may be a view into a larger matrix). With
// needJacobian false the Jacobian's content is not read afterwards. It
// returns false when the residuals cannot be evaluated at params; the solver
// then stops and reports failure.
//
// Objectives are read-only while solved: one objective may be evaluated
// from several threads when its subclass keeps no mutable state.
template <typename M>
class ObjectiveFunctionI {
 public:
  virtual ~ObjectiveFunctionI() = default;

  virtual bool computeView(const std::vector<double>& params, ResidualRange residuals,
                           M& jacobian, bool needJacobian) const = 0;

  // computeView with the loss's row factors passed along:
  // - needJacobian false: computeView's residuals; `factors` receives the
  //   row factors of the loss at params (valid), or is marked invalid when
  //   the objective has none.
  // - needJacobian true with valid factors: params must be the point of the
  //   evaluation that filled them and `residuals` must still hold that
  //   evaluation's output. Only the Jacobian is written, its rows scaled by
  //   the factors (what computeView would write); the residuals are kept.
  // - needJacobian true with invalid factors: computeView.
  // The default has no factors and calls computeView.
  virtual bool computeWithFactors(const std::vector<double>& params, ResidualRange residuals,
                                  M& jacobian, bool needJacobian, LossFactors& factors) const {
    factors.valid = false;
    return computeView(params, residuals, jacobian, needJacobian);
  }
  // Whether computeView with the Jacobian writes every entry of it (so a
  // wrapper need not clear the matrix first). False unless declared.
  virtual bool writesEveryJacobianEntry() const { return false; }
  // A zero matrix shaped for computeView.
  virtual M initializeJacobian() const = 0;
  // A zero paramCount() x paramCount() matrix for the normal equations.
  virtual M initializeJacobianSq() const = 0;
  virtual std::size_t paramCount() const = 0;
  virtual std::size_t measurementCount() const = 0;
};

// Holds both counts, set by the derived class's constructor, and shapes the
// matrices from them.
template <typename M>
class ObjectiveFunctionBase : public ObjectiveFunctionI<M> {
 public:
  M initializeJacobian() const override {
    return M(this->measurementCount(), this->paramCount(), 0.0);
  }
  M initializeJacobianSq() const override {
    return M(this->paramCount(), this->paramCount(), 0.0);
  }
  std::size_t paramCount() const override { return paramCount_; }
  std::size_t measurementCount() const override { return measurementCount_; }

 protected:
  ObjectiveFunctionBase() = default;
  ObjectiveFunctionBase(std::size_t paramCount, std::size_t measurementCount)
      : paramCount_(paramCount), measurementCount_(measurementCount) {}

  std::size_t paramCount_ = 0;
  std::size_t measurementCount_ = 0;
};

}  // namespace cn::pnp
