#include "solvers/lsq/loss_function.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "solvers/lsq/detail/loss_kernels.h"

namespace cn::pnp {
namespace {

// Consistency constant of the median absolute deviation for a normal law.
constexpr double kMadToSigma = 1.4826;

// Per-thread scratch of the loss evaluations: the selection's working copy
// and the weights. Losses are shared between threads and keep no state, and
// the solver evaluates them many times per solve, so they reuse these
// instead of allocating on every call. Capacity grows to the longest
// residual vector seen on the thread. The virtual hooks called while a
// buffer is in use (sigmaScaleCoeff, computeWeightsOf) must not evaluate
// a loss themselves.
std::vector<double>& selectionScratch() {
  thread_local std::vector<double> buffer;
  return buffer;
}

std::vector<double>& weightScratch() {
  thread_local std::vector<double> buffer;
  return buffer;
}

// The median |r| selected last on this thread: the next selection starts
// its search around it (a solve evaluates the same problem many times, and
// its residuals' median moves little between evaluations). A guess only:
// the selected value never depends on it.
double& selectionHint() {
  thread_local double hint = 0.0;
  return hint;
}

// The squared threshold t^2 = m s^2 k^2 of n residuals whose median |r| is
// `middle` (|r| orders as r^2 does, so m, the median square, is middle^2),
// with s the median's small-sample consistency scale.
double squaredThresholdOfMiddle(double middle, std::size_t n, double k) {
  const double s =
      n > 3 ? kMadToSigma * (1.0 + 5.0 / (2.0 * static_cast<double>(n) - 6.0)) : 5.1891;
  return middle * middle * s * s * k * k;
}

// The median |r| of n > 0 residuals, NaN ordered as +infinity.
double medianAbs(const double* residuals, std::size_t n) {
  double& hint = selectionHint();
  hint = detail::selectAbs(residuals, n, n / 2, hint, selectionScratch());
  return hint;
}

inline double huberWeight(double sq, double t2) {
  return t2 >= sq ? 1.0 : std::sqrt(std::sqrt(t2 / sq));
}

inline double cauchyWeight(double sq, double t2) {
  return t2 == 0.0 ? 0.5 : std::sqrt(1.0 / (sq / t2 + 1.0));
}

inline double tukeyWeight(double sq, double t2) { return sq >= t2 ? 0.0 : 1.0 - sq / t2; }

}  // namespace

bool LossFunction::computePostponed(ResidualRange, LossFactors&) const { return false; }

void LossFunction::finishPostponed(LossFactors& factors) const { factors.pending = nullptr; }

void finishPendingLoss(LossFactors& factors) {
  if (factors.pending) factors.pending->finishPostponed(factors);
}

double WeightedLossFunctionBase::squaredThreshold(ConstResidualRange residuals) const {
  if (residuals.empty()) return 0.0;
  return squaredThresholdOfMiddle(medianAbs(&*residuals.begin(), residuals.size()),
                                  residuals.size(), sigmaScaleCoeff());
}

void WeightedLossFunctionBase::computeWeightsOf(const double* residuals, std::size_t n, double t2,
                                                double* weights, double* scaled) const {
  for (std::size_t i = 0; i < n; ++i) {
    const double r = residuals[i];
    const double w = computeWeight(r * r, t2);
    weights[i] = w;
    if (scaled) scaled[i] = r * w;
  }
}

void WeightedLossFunctionBase::weigh(const double* residuals, std::size_t n,
                                     std::vector<double>& weights, double* scaled) const {
  weights.resize(n);
  weighInto(residuals, n, weights.data(), scaled);
}

void WeightedLossFunctionBase::weighInto(const double* residuals, std::size_t n, double* weights,
                                         double* scaled) const {
  if (n == 0) return;
  const double t2 = squaredThresholdOfMiddle(medianAbs(residuals, n), n, sigmaScaleCoeff());
  computeWeightsOf(residuals, n, t2, weights, scaled);
}

std::vector<double> WeightedLossFunctionBase::computeWeights(ConstResidualRange residuals) const {
  std::vector<double> weights;
  computeWeightsInto(residuals, weights);
  return weights;
}

void WeightedLossFunctionBase::compute(ResidualRange residuals) const {
  weighAndScale(residuals, weightScratch());
}

void WeightedLossFunctionBase::compute(ResidualRange residuals, ResidualRange derivatives) const {
  double* r = residuals.empty() ? nullptr : &*residuals.begin();
  if (derivatives.size() >= residuals.size()) {
    // The weights straight into the derivatives, in the same pass.
    weighInto(r, residuals.size(), residuals.empty() ? nullptr : &*derivatives.begin(), r);
    return;
  }
  std::vector<double>& weights = weightScratch();
  weighAndScale(residuals, weights);
  std::copy_n(weights.begin(), derivatives.size(), derivatives.begin());
}

void HuberLoss::computeWeightsOf(const double* residuals, std::size_t n, double t2, double* weights,
                                 double* scaled) const {
  // (t^2 / r^2)^(1/4) as sqrt(t / |r|): one square root per residual.
  detail::huberWeights(residuals, n, t2, weights, scaled);
}

double HuberLoss::sigmaScaleCoeff() const { return kMadToSigma; }

double HuberLoss::computeWeight(double squaredResidual, double squaredThreshold) const {
  return huberWeight(squaredResidual, squaredThreshold);
}

bool HuberLoss::computePostponed(ResidualRange residuals, LossFactors& factors) const {
  const std::size_t n = residuals.size();
  if (n == 0) return false;
  double* r = &*residuals.begin();
  const double t2 = squaredThresholdOfMiddle(medianAbs(r, n), n, sigmaScaleCoeff());
  factors.pending = this;
  factors.pendingBegin = r;
  factors.pendingCount = n;
  factors.pendingT2 = t2;
  factors.pendingSquaredNorm = detail::huberSquaredNorm(r, n, t2);
  return true;
}

void HuberLoss::finishPostponed(LossFactors& factors) const {
  factors.rowFactors.resize(factors.pendingCount);
  detail::huberWeights(factors.pendingBegin, factors.pendingCount, factors.pendingT2,
                       factors.rowFactors.data(), factors.pendingBegin);
  factors.pending = nullptr;
}

void CauchyLoss::computeWeightsOf(const double* residuals, std::size_t n, double t2,
                                  double* weights, double* scaled) const {
  detail::cauchyWeights(residuals, n, t2, weights, scaled);
}

double CauchyLoss::sigmaScaleCoeff() const { return 4.6851; }

double CauchyLoss::computeWeight(double squaredResidual, double squaredThreshold) const {
  return cauchyWeight(squaredResidual, squaredThreshold);
}

void TukeyLoss::computeWeightsOf(const double* residuals, std::size_t n, double t2, double* weights,
                                 double* scaled) const {
  detail::tukeyWeights(residuals, n, t2, weights, scaled);
}

double TukeyLoss::sigmaScaleCoeff() const { return 4.6851; }

double TukeyLoss::computeWeight(double squaredResidual, double squaredThreshold) const {
  return tukeyWeight(squaredResidual, squaredThreshold);
}

HelpersLoss::HelpersLoss(const std::vector<double>& tolerances,
                         const boost::shared_ptr<LossFunction>& baseLoss)
    : helpersCount_(2 * tolerances.size()), tolerances_(tolerances), baseLoss_(baseLoss) {}

double HelpersLoss::computeResidualsWeights(std::size_t baseCount) {
  if (baseCount == 0) return 1.0;
  // The rise of the dead-zone function over its transition band.
  static const double transitionDiff = (std::exp(4.0) + std::exp(-36.0)) - (std::exp(-32.0) + 1.0);
  const auto points = static_cast<double>(baseCount / 2);
  return std::min(1.0, std::sqrt(transitionDiff / points));
}

namespace {

double helperG(double x, double t, double w, double d) {
  return std::exp(-8.0 * (t - x)) + std::exp(-8.0 * (t + x)) + w * w * x * x / (2.0 * d * d) + 1.0;
}

double helperGDer(double x, double t, double w, double d) {
  return 8.0 * std::exp(-8.0 * (t - x)) - 8.0 * std::exp(-8.0 * (t + x)) + w * w * x / (d * d);
}

}  // namespace

double HelpersLoss::helperLossFunction(double r, double t, double w) {
  const double d = t + 0.5;
  if (std::abs(r) < d) return std::sqrt(helperG(r, t, w, d));
  const double e = std::copysign(d, r);
  return helperG(e, t, w, d) + helperGDer(e, t, w, d) * (r - e);
}

double HelpersLoss::helperLossFunctionDer(double r, double t, double w) {
  const double d = t + 0.5;
  if (std::abs(r) < d) return helperGDer(r, t, w, d) / (2.0 * std::sqrt(helperG(r, t, w, d)));
  return helperGDer(std::copysign(d, r), t, w, d);
}

void HelpersLoss::applyBaseLoss(ResidualRange residuals, double w) const {
  const std::size_t h = helpersIn(residuals.size());
  ResidualRange base(residuals.begin(), residuals.end() - static_cast<std::ptrdiff_t>(h));
  if (baseLoss_ && !base.empty()) baseLoss_->compute(base);
  if (h != 0 && !base.empty())
    for (double& r : base) r *= w;
}

void HelpersLoss::applyBaseLoss(ResidualRange residuals, ResidualRange derivatives,
                                double w) const {
  const std::size_t h = helpersIn(residuals.size());
  const std::size_t b = residuals.size() - h;
  ResidualRange base(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(b));
  ResidualRange baseDer(derivatives.begin(), derivatives.begin() + static_cast<std::ptrdiff_t>(b));
  if (baseLoss_ && b != 0)
    baseLoss_->compute(base, baseDer);
  else
    std::fill(baseDer.begin(), baseDer.end(), 1.0);  // the plain squared error
  if (h != 0 && b != 0) {
    for (double& r : base) r *= w;
    for (double& d : baseDer) d *= w;
  }
}

void HelpersLoss::applyHelpersLoss(ResidualRange residuals, double w) const {
  const std::size_t h = helpersIn(residuals.size());
  auto r = residuals.end() - static_cast<std::ptrdiff_t>(h);
  for (std::size_t i = 0; i < h; ++i, ++r) *r = helperLossFunction(*r, helperTolerance(i), w);
}

void HelpersLoss::applyHelpersLoss(ResidualRange residuals, ResidualRange derivatives,
                                   double w) const {
  const std::size_t h = helpersIn(residuals.size());
  const auto b = static_cast<std::ptrdiff_t>(residuals.size() - h);
  auto r = residuals.begin() + b;
  auto d = derivatives.begin() + b;
  for (std::size_t i = 0; i < h; ++i, ++r, ++d) {
    const double v = *r;
    const double t = helperTolerance(i);
    *r = helperLossFunction(v, t, w);
    *d = helperLossFunctionDer(v, t, w);
  }
}

void HelpersLoss::compute(ResidualRange residuals) const {
  const double w = computeResidualsWeights(residuals.size() - helpersIn(residuals.size()));
  applyBaseLoss(residuals, w);
  applyHelpersLoss(residuals, w);
}

void HelpersLoss::compute(ResidualRange residuals, ResidualRange derivatives) const {
  const double w = computeResidualsWeights(residuals.size() - helpersIn(residuals.size()));
  applyBaseLoss(residuals, derivatives, w);
  applyHelpersLoss(residuals, derivatives, w);
}

bool HelpersLoss::computePostponed(ResidualRange residuals, LossFactors& factors) const {
  if (helpersIn(residuals.size()) != 0 || !baseLoss_) return false;
  return baseLoss_->computePostponed(residuals, factors);
}

std::vector<double> HelpersLoss::computeWeights(ConstResidualRange residuals) const {
  const std::size_t n = residuals.size();
  const std::size_t h = helpersIn(n);
  const std::size_t b = n - h;
  const double w = computeResidualsWeights(b);
  std::vector<double> weights(n, 1.0);
  if (baseLoss_ && b != 0) {
    const std::vector<double> baseWeights = baseLoss_->computeWeights(
        ConstResidualRange(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(b)));
    for (std::size_t i = 0; i < b && i < baseWeights.size(); ++i) weights[i] = baseWeights[i] * w;
  }
  // The weight of a helper is F(r) / r, taken on |r| (F is even) and kept
  // finite near r = 0.
  constexpr double eps = std::numeric_limits<double>::epsilon();
  auto r = residuals.begin() + static_cast<std::ptrdiff_t>(b);
  for (std::size_t i = 0; i < h; ++i, ++r) {
    const double f = helperLossFunction(*r, helperTolerance(i), w);
    weights[b + i] = std::max(f, eps) / std::max(std::abs(*r), eps);
  }
  return weights;
}

std::vector<boost::shared_ptr<LossFunction>> buildHuberAndTukeyBundle() {
  return {boost::make_shared<HuberLoss>(), boost::make_shared<TukeyLoss>()};
}

std::vector<double> computeWeights(const LossFunction& loss, const std::vector<double>& residuals) {
  return loss.computeWeights(ConstResidualRange(residuals));
}

}  // namespace cn::pnp
