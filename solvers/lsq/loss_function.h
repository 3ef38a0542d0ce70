#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "solvers/lsq/objective_function.h"
#include "solvers/lsq/residual_range.h"

namespace cn::pnp {

// A robust loss: turns raw residuals into weighted ones before the solver
// sees them (iteratively reweighted least squares). The weights are
// recomputed at every evaluation from the whole residual vector, so they
// adapt to its scale.
//
// Losses keep no mutable state: one loss object may serve solves on several
// threads at once.
class LossFunction {
 public:
  virtual ~LossFunction() = default;

  // One weight per residual; an empty range gives an empty list.
  virtual std::vector<double> computeWeights(ConstResidualRange residuals) const = 0;
  // Replaces every residual by its weighted value.
  virtual void compute(ResidualRange residuals) const = 0;
  // As above, and writes into derivatives (as long as residuals) the factor
  // by which each residual's Jacobian row is to be multiplied.
  virtual void compute(ResidualRange residuals, ResidualRange derivatives) const = 0;
  // What compute(residuals, derivatives) would do, postponed: the residuals
  // stay raw and `factors` records what applying the loss needs and the
  // squared norm the weighted residuals will have (see LossFactors). False
  // when the loss cannot postpone; nothing is written then.
  virtual bool computePostponed(ResidualRange residuals, LossFactors& factors) const;
  // Applies a postponed loss: the residuals recorded in `factors` weighted
  // in place, their factors into factors.rowFactors.
  virtual void finishPostponed(LossFactors& factors) const;
};

// Applies the loss a trial evaluation left pending in `factors`, if any.
void finishPendingLoss(LossFactors& factors);

// A loss defined by a weight per residual, w(r^2, t^2), against a squared
// threshold t^2 estimated robustly from the residuals themselves:
//   m  = the squared residual of rank floor(n / 2) in ascending order
//        (the upper median for even n),
//   s  = 1.4826 * (1 + 5 / (2n - 6)) for n > 3, else 5.1891,
//   t^2 = m * s^2 * k^2, with k = sigmaScaleCoeff().
// The weight multiplies the residual (not its square), so it is the square
// root of the classical reweighting weight; compute(r, d) sets d_i = w_i.
// A NaN residual is ordered above every other for the median and gets a
// NaN weight.
class WeightedLossFunctionBase : public LossFunction {
 public:
  std::vector<double> computeWeights(ConstResidualRange residuals) const override;
  void compute(ResidualRange residuals) const override;
  void compute(ResidualRange residuals, ResidualRange derivatives) const override;

  // The loss's tuning constant k.
  virtual double sigmaScaleCoeff() const = 0;
  // Weight of one residual from its square and the squared threshold.
  virtual double computeWeight(double squaredResidual, double squaredThreshold) const = 0;

  // t^2 for these residuals (0 for an empty range).
  double squaredThreshold(ConstResidualRange residuals) const;
  // The weights of computeWeights into `weights` (resized to the residual
  // count), reusing its storage.
  void computeWeightsInto(ConstResidualRange residuals, std::vector<double>& weights) const {
    weigh(residuals.empty() ? nullptr : &*residuals.begin(), residuals.size(), weights, nullptr);
  }
  // What compute(residuals) does, keeping the weights in `weights`: the
  // weights and the weighted residuals come from one pass.
  void weighAndScale(ResidualRange residuals, std::vector<double>& weights) const {
    double* r = residuals.empty() ? nullptr : &*residuals.begin();
    weigh(r, residuals.size(), weights, r);
  }

 protected:
  // weights[i] = computeWeight(r_i^2, t2) for the n residuals r_i and, when
  // scaled is set, scaled[i] = r_i weights[i] (scaled may be residuals,
  // weights may not); the losses below override it with vector kernels
  // that give the same bits.
  virtual void computeWeightsOf(const double* residuals, std::size_t n, double t2, double* weights,
                                double* scaled) const;

 private:
  // residuals: n entries (not read when n = 0).
  void weigh(const double* residuals, std::size_t n, std::vector<double>& weights,
             double* scaled) const;
  // The same into n weights at `weights` (which must not alias residuals).
  void weighInto(const double* residuals, std::size_t n, double* weights, double* scaled) const;
};

// w = 1 inside the threshold, (t^2 / r^2)^(1/4) outside.
class HuberLoss : public WeightedLossFunctionBase {
 public:
  double sigmaScaleCoeff() const override;
  double computeWeight(double squaredResidual, double squaredThreshold) const override;
  bool computePostponed(ResidualRange residuals, LossFactors& factors) const override;
  void finishPostponed(LossFactors& factors) const override;

 protected:
  void computeWeightsOf(const double* residuals, std::size_t n, double t2, double* weights,
                        double* scaled) const override;
};

// w = sqrt(1 / (r^2 / t^2 + 1)); 0.5 when t^2 = 0.
class CauchyLoss : public WeightedLossFunctionBase {
 public:
  double sigmaScaleCoeff() const override;
  double computeWeight(double squaredResidual, double squaredThreshold) const override;

 protected:
  void computeWeightsOf(const double* residuals, std::size_t n, double t2, double* weights,
                        double* scaled) const override;
};

// w = 1 - r^2 / t^2 inside the threshold, 0 outside (residual rejected).
class TukeyLoss : public WeightedLossFunctionBase {
 public:
  double sigmaScaleCoeff() const override;
  double computeWeight(double squaredResidual, double squaredThreshold) const override;

 protected:
  void computeWeightsOf(const double* residuals, std::size_t n, double t2, double* weights,
                        double* scaled) const override;
};

// The loss of an objective whose residual vector ends with helper residuals:
// the x and y residuals of helper point pairs, 2 per tolerance, helper
// residual i using tolerances[i / 2]. Helpers get a soft dead zone F (nearly
// flat within the tolerance, rising steeply over the next 0.5, linear
// beyond); the other (base) residuals go to the base loss, if any, and are
// then scaled by a weight w that shrinks below 1 once there are more than
// about 107 of them, so that many base points do not drown the helpers.
//
// With n residuals and h = helpersCount(): the base residuals are [0, n - h)
// and the helpers [n - h, n). When n < h, all n residuals count as helpers.
class HelpersLoss : public LossFunction {
 public:
  HelpersLoss(const std::vector<double>& tolerances,
              const boost::shared_ptr<LossFunction>& baseLoss);

  std::vector<double> computeWeights(ConstResidualRange residuals) const override;
  void compute(ResidualRange residuals) const override;
  void compute(ResidualRange residuals, ResidualRange derivatives) const override;
  // Postponed when there are no helper residuals (the base loss alone).
  bool computePostponed(ResidualRange residuals, LossFactors& factors) const override;

  std::size_t helpersCount() const { return helpersCount_; }
  double helperTolerance(std::size_t i) const { return tolerances_[i / 2]; }
  const boost::shared_ptr<LossFunction>& baseLoss() const { return baseLoss_; }

  // The two steps of compute(), each over the whole residual vector.
  void applyBaseLoss(ResidualRange residuals, double w) const;
  void applyBaseLoss(ResidualRange residuals, ResidualRange derivatives, double w) const;
  void applyHelpersLoss(ResidualRange residuals, double w) const;
  void applyHelpersLoss(ResidualRange residuals, ResidualRange derivatives, double w) const;

  // Weight of the base block of baseCount residuals: 1 for none, else
  // min(1, sqrt(T / (baseCount / 2))) with T = e^4 + e^-36 - e^-32 - 1.
  static double computeResidualsWeights(std::size_t baseCount);
  // The dead-zone function F(r) for tolerance t under base weight w, and dF/dr.
  static double helperLossFunction(double r, double t, double w);
  static double helperLossFunctionDer(double r, double t, double w);

 private:
  std::size_t helpersIn(std::size_t n) const { return n < helpersCount_ ? n : helpersCount_; }

  std::size_t helpersCount_;
  std::vector<double> tolerances_;
  boost::shared_ptr<LossFunction> baseLoss_;
};

// The standard loss list of the tracking engine: Huber, then Tukey.
std::vector<boost::shared_ptr<LossFunction>> buildHuberAndTukeyBundle();

// loss.computeWeights over a whole vector.
std::vector<double> computeWeights(const LossFunction& loss, const std::vector<double>& residuals);

}  // namespace cn::pnp
