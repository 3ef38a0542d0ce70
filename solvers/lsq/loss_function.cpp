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
// buffer is in use (sigmaScaleCoeff, computeWeightsOfAbs) must not evaluate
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

// |r| of the residuals into absOut (n entries, may be the weights' storage)
// and their median |r|, NaN ordered as +infinity; n > 0.
double absAndMedian(ConstResidualRange residuals, double* absOut) {
  double& hint = selectionHint();
  hint = detail::absAndSelect(&*residuals.begin(), residuals.size(), residuals.size() / 2, hint,
                              absOut, selectionScratch());
  return hint;
}

inline double huberWeight(double sq, double t2) {
  return t2 >= sq ? 1.0 : std::sqrt(std::sqrt(t2 / sq));
}

inline double cauchyWeight(double sq, double t2) {
  return t2 == 0.0 ? 0.5 : std::sqrt(1.0 / (sq / t2 + 1.0));
}

inline double tukeyWeight(double sq, double t2) { return sq >= t2 ? 0.0 : 1.0 - sq / t2; }

template <typename WeightOf>
void weightsLoop(const double* absResiduals, std::size_t n, double* weights, WeightOf&& weightOf) {
  for (std::size_t i = 0; i < n; ++i) weights[i] = weightOf(absResiduals[i]);
}

}  // namespace

double WeightedLossFunctionBase::squaredThreshold(ConstResidualRange residuals) const {
  if (residuals.empty()) return 0.0;
  std::vector<double> absValues(residuals.size());
  return squaredThresholdOfMiddle(absAndMedian(residuals, absValues.data()), residuals.size(),
                                  sigmaScaleCoeff());
}

void WeightedLossFunctionBase::computeWeightsOfAbs(const double* absResiduals, std::size_t n,
                                                   double t2, double* weights) const {
  weightsLoop(absResiduals, n, weights, [&](double a) { return computeWeight(a * a, t2); });
}

void WeightedLossFunctionBase::weigh(ConstResidualRange residuals,
                                     std::vector<double>& weights) const {
  const std::size_t n = residuals.size();
  weights.resize(n);
  if (n == 0) return;
  // |r| into the weights, turned into weights in place.
  const double t2 =
      squaredThresholdOfMiddle(absAndMedian(residuals, weights.data()), n, sigmaScaleCoeff());
  computeWeightsOfAbs(weights.data(), n, t2, weights.data());
}

std::vector<double> WeightedLossFunctionBase::computeWeights(ConstResidualRange residuals) const {
  std::vector<double> weights;
  weigh(residuals, weights);
  return weights;
}

void WeightedLossFunctionBase::compute(ResidualRange residuals) const {
  std::vector<double>& weights = weightScratch();
  weigh(ConstResidualRange(residuals.begin(), residuals.end()), weights);
  const double* w = weights.data();
  for (double& r : residuals) r *= *w++;
}

void WeightedLossFunctionBase::compute(ResidualRange residuals, ResidualRange derivatives) const {
  std::vector<double>& weights = weightScratch();
  weigh(ConstResidualRange(residuals.begin(), residuals.end()), weights);
  const double* w = weights.data();
  for (double& r : residuals) r *= *w++;
  std::copy_n(weights.begin(), std::min(weights.size(), derivatives.size()), derivatives.begin());
}

void HuberLoss::computeWeightsOfAbs(const double* absResiduals, std::size_t n, double t2,
                                    double* weights) const {
  // (t^2 / r^2)^(1/4) as sqrt(t / |r|): one square root per residual.
  detail::huberWeights(absResiduals, n, t2, weights);
}

double HuberLoss::sigmaScaleCoeff() const { return kMadToSigma; }

double HuberLoss::computeWeight(double squaredResidual, double squaredThreshold) const {
  return huberWeight(squaredResidual, squaredThreshold);
}

void CauchyLoss::computeWeightsOfAbs(const double* absResiduals, std::size_t n, double t2,
                                     double* weights) const {
  detail::cauchyWeights(absResiduals, n, t2, weights);
}

double CauchyLoss::sigmaScaleCoeff() const { return 4.6851; }

double CauchyLoss::computeWeight(double squaredResidual, double squaredThreshold) const {
  return cauchyWeight(squaredResidual, squaredThreshold);
}

void TukeyLoss::computeWeightsOfAbs(const double* absResiduals, std::size_t n, double t2,
                                    double* weights) const {
  detail::tukeyWeights(absResiduals, n, t2, weights);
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
  if (baseLoss_ && b != 0) baseLoss_->compute(base, baseDer);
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
