/*
 * Checks the robust losses that turn residuals into weights, and the objective wrapper that
 * applies them to residuals and Jacobian rows. A threshold is first derived from the median of the
 * squared residuals, each weight follows from a residual and that threshold, and compute()
 * multiplies the residuals in place, reporting the factors when given a second range. HelpersLoss
 * splits the vector: leading residuals go to a base loss, trailing ones, two per tolerance,
 * through a dead-zone function. Expected values are rebuilt from formulas or from direct calls, so
 * a changed constant, comparison or split fails an expectation.
 */
#include "solvers/lsq/loss_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "solvers/lsq/objective_function_with_loss.h"
#include "tests/solvers/lsq/test_objectives.h"
#include "tests/support/random.h"

namespace cn::pnp {
namespace {

std::vector<double> weightsOf(const LossFunction& loss, const std::vector<double>& r) {
  return computeWeights(loss, r);
}

TEST(WeightedLoss, ThresholdFromTheUpperMedianOfSquares) {
  const HuberLoss huber;
  {
    SCOPED_TRACE("1, 2, 3, 4: m = 9, s = 1.4826 * 3.5");
    const std::vector<double> r = {1, 2, 3, 4};
    // The squares are 1, 4, 9, 16; with an even count the upper of the two middle values, 9, is
    // the median.
    const double s = 1.4826 * (1.0 + 5.0 / 2.0);
    EXPECT_DOUBLE_EQ(huber.squaredThreshold(ConstResidualRange(r)), 9.0 * s * s * 1.4826 * 1.4826);
    // The squared threshold is about 532.7, far above the largest square, 16, so Huber leaves all
    // four residuals at weight 1.
    EXPECT_EQ(weightsOf(huber, r), (std::vector<double>{1, 1, 1, 1}));
  }
  {
    SCOPED_TRACE("three residuals use s = 5.1891; order does not matter");
    // Sorted squares are 1, 4, 9, so the median is 4 although the middle element of the input is
    // 1. The scale 5.1891 is again 1.4826 * 3.5, the same as for four residuals.
    const std::vector<double> r = {-3, 1, 2};
    EXPECT_DOUBLE_EQ(huber.squaredThreshold(ConstResidualRange(r)),
                     4.0 * 5.1891 * 5.1891 * 1.4826 * 1.4826);
  }
  {
    SCOPED_TRACE("Tukey's constant");
    // A single residual is its own median, 0.25. Only the last factor differs from Huber's: 4.6851
    // in place of 1.4826.
    const std::vector<double> r = {0.5};
    EXPECT_DOUBLE_EQ(TukeyLoss().squaredThreshold(ConstResidualRange(r)),
                     0.25 * 5.1891 * 5.1891 * 4.6851 * 4.6851);
  }
}

TEST(WeightedLoss, WeightsAgainstDirectFormulas) {
  // Eleven residuals, two of them far out.
  const std::vector<double> r = {0.1, -0.3, 0.2, 0.5, -0.4, 0.05, 0.35, -0.15, 0.25, 9.0, -40.0};
  // The lambdas below capture both thresholds by reference and expect them to be those of this
  // same r. Cauchy is checked against the Tukey threshold, not the Huber one.
  const double t2 = HuberLoss().squaredThreshold(ConstResidualRange(r));
  const double t2Wide = TukeyLoss().squaredThreshold(ConstResidualRange(r));
  const struct {
    const char* name;
    boost::shared_ptr<WeightedLossFunctionBase> loss;
    // These factors multiply the residual before it is squared, so each is the square root of the
    // weight on the squared residual. For Huber beyond t, the factor sqrt(t / |v|) turns v^2 into
    // t * |v|, which grows linearly.
    std::function<double(double)> expected;
  } cases[] = {
      {"Huber", boost::make_shared<HuberLoss>(),
       [&](double v) { return v * v <= t2 ? 1.0 : std::pow(t2 / (v * v), 0.25); }},
      {"Cauchy", boost::make_shared<CauchyLoss>(),
       [&](double v) { return std::sqrt(1.0 / (v * v / t2Wide + 1.0)); }},
      {"Tukey", boost::make_shared<TukeyLoss>(),
       [&](double v) { return v * v >= t2Wide ? 0.0 : 1.0 - v * v / t2Wide; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> w = weightsOf(*c.loss, r);
    ASSERT_EQ(w.size(), r.size());
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(w[i], c.expected(r[i]), 1e-15);
    // compute() weights the residuals and reports the same weights.
    std::vector<double> weighted = r, factors(r.size(), -1.0);
    // The factors start at -1, a value no loss here produces, so an entry left unwritten would
    // fail the comparison with w.
    c.loss->compute(ResidualRange(weighted), ResidualRange(factors));
    EXPECT_EQ(factors, w);
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(weighted[i], r[i] * w[i]);
    std::vector<double> alone = r;
    // The overload without factors must give exactly the same weighted residuals as the one with
    // them.
    c.loss->compute(ResidualRange(alone));
    EXPECT_EQ(alone, weighted);
  }
  // The median magnitude is 0.3, which puts -40 far past the threshold; Tukey's weight there is
  // exactly 0, not merely small.
  EXPECT_EQ(weightsOf(TukeyLoss(), r).back(), 0.0);  // the far outlier is rejected
}

TEST(WeightedLoss, ZeroMedianCases) {
  // More than half exactly zero: t^2 = 0.
  const std::vector<double> r = {0, 0, 0, 2, -5};
  // Tukey rejects when v^2 >= t^2, and 0 >= 0 holds, so even the exact zeros get weight 0.
  EXPECT_EQ(weightsOf(TukeyLoss(), r), (std::vector<double>{0, 0, 0, 0, 0}));
  // Cauchy cannot divide by t^2 = 0 and falls back to the constant 0.5 for every residual.
  EXPECT_EQ(weightsOf(CauchyLoss(), r), (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.5}));
  // Huber keeps v^2 <= t^2, so the zeros stay at 1, while for 2 and -5 the ratio t^2 / v^2 is 0
  // and so is the weight.
  EXPECT_EQ(weightsOf(HuberLoss(), r), (std::vector<double>{1, 1, 1, 0, 0}));
}

TEST(WeightedLoss, EmptyAndNonFiniteResiduals) {
  const std::vector<double> none;
  // An empty vector has no median, so both losses must return no weights and let compute() pass
  // without touching anything.
  for (const auto& loss : buildHuberAndTukeyBundle()) {
    EXPECT_TRUE(loss->computeWeights(ConstResidualRange(none)).empty());
    std::vector<double> empty;
    loss->compute(ResidualRange(empty));
  }
  // A NaN residual does not disturb the median of the others and gets a
  // NaN weight; the finite ones keep theirs.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> withNan = {1, 2, nan, 3, 4};
  const std::vector<double> w = weightsOf(HuberLoss(), withNan);
  EXPECT_TRUE(std::isnan(w[2]));
  EXPECT_EQ(w[0], 1.0);
  EXPECT_EQ(w[4], 1.0);
}

TEST(WeightedLoss, BundleIsHuberThenTukey) {
  const auto bundle = buildHuberAndTukeyBundle();
  ASSERT_EQ(bundle.size(), 2u);
  // The order is part of the contract: dynamic_cast gives null for another type, so swapped
  // entries fail both checks.
  EXPECT_NE(dynamic_cast<const HuberLoss*>(bundle[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const TukeyLoss*>(bundle[1].get()), nullptr);
}

TEST(HelpersLoss, BaseWeightFallsBelowOneFrom108Residuals) {
  // T is the rise of the two exponential terms of the dead-zone function from |x| = t to |x| = t +
  // 0.5 for t = 2: (e^4 + e^-36) - (1 + e^-32).
  const double T = std::exp(4.0) + std::exp(-36.0) - std::exp(-32.0) - 1.0;
  EXPECT_NEAR(T, 53.598150033, 1e-8);
  EXPECT_EQ(HelpersLoss::computeResidualsWeights(0), 1.0);
  // The weight is sqrt(T / (n / 2)) capped at 1. For 107 residuals n / 2 = 53.5 is still below T =
  // 53.598, so the cap holds; for 108 it is 54, and sqrt(53.598 / 54) = 0.99627.
  EXPECT_EQ(HelpersLoss::computeResidualsWeights(107), 1.0);
  EXPECT_DOUBLE_EQ(HelpersLoss::computeResidualsWeights(108), std::sqrt(T / 54.0));
  EXPECT_NEAR(HelpersLoss::computeResidualsWeights(108), 0.99627, 1e-5);
}

TEST(HelpersLoss, DeadZoneFunctionValues) {
  // The function under the root, even in x. The loss returns sqrt(G) while |x| < t + 0.5 and G
  // itself from there on.
  const auto G = [](double x, double t, double w) {
    const double d = t + 0.5;
    return std::exp(-8 * (t - x)) + std::exp(-8 * (t + x)) + w * w * x * x / (2 * d * d) + 1;
  };
  // One tolerance, no base residuals: b = 0, w = 1.
  const HelpersLoss loss({2.0}, {});
  // One tolerance covers two residuals, so both entries of r below are helpers and none is left
  // for the base part.
  EXPECT_EQ(loss.helpersCount(), 2u);
  std::vector<double> r = {0.0, 2.5};
  std::vector<double> d(2, 0.0);
  loss.compute(ResidualRange(r), ResidualRange(d));
  EXPECT_DOUBLE_EQ(r[0], std::sqrt(2.0 * std::exp(-16.0) + 1.0));
  // At x = 2.5 the terms are e^4 + e^-36 + 0.5 + 1, about 56.098; the quadratic term is w^2 / 2
  // exactly at the edge.
  EXPECT_DOUBLE_EQ(r[1], G(2.5, 2.0, 1.0));  // no square root from |r| = t + 0.5 on
  // The derivative against central differences, inside and beyond the band.
  for (const double v : {-3.7, -1.0, 0.3, 1.9, 2.2, 4.0}) {
    SCOPED_TRACE(v);
    const double h = 1e-6;
    const double numeric = (HelpersLoss::helperLossFunction(v + h, 2.0, 0.9) -
                            HelpersLoss::helperLossFunction(v - h, 2.0, 0.9)) /
                           (2 * h);
    // The tolerance is relative for slopes above 1 and absolute below, because the exponentials
    // make the slope grow quickly outside the band.
    EXPECT_NEAR(HelpersLoss::helperLossFunctionDer(v, 2.0, 0.9), numeric,
                1e-5 * std::max(1.0, std::abs(numeric)));
  }
}

TEST(HelpersLoss, SplitsBaseAndHelperResiduals) {
  // 108 base residuals under Huber, then two helper points.
  ::test::Rng rng(3);
  std::vector<double> r;
  // 108 is the smallest base count whose weight w drops below 1, so a forgotten scaling by w would
  // show.
  for (int i = 0; i < 108; ++i) r.push_back(rng.normal(0.0, 1.0));
  r.insert(r.end(), {0.4, -0.2, 3.0, -7.0});
  const auto huber = boost::make_shared<HuberLoss>();
  const HelpersLoss loss({1.0, 2.0}, huber);
  const double w = HelpersLoss::computeResidualsWeights(108);

  std::vector<double> base(r.begin(), r.begin() + 108);
  std::vector<double> baseFactors(108, 1.0);
  // Huber runs on the base residuals alone. The helper values, -7 among them, must not enter its
  // median, or the thresholds would differ.
  huber->compute(ResidualRange(base), ResidualRange(baseFactors));

  std::vector<double> out = r, factors(r.size(), 1.0);
  loss.compute(ResidualRange(out), ResidualRange(factors));
  for (std::size_t i = 0; i < 108; ++i) {
    EXPECT_DOUBLE_EQ(out[i], base[i] * w);
    EXPECT_DOUBLE_EQ(factors[i], baseFactors[i] * w);
  }
  // Tolerances apply to consecutive pairs: the first to residuals 108 and 109, the second to 110
  // and 111.
  const double tolerances[] = {1.0, 1.0, 2.0, 2.0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(out[108 + i], HelpersLoss::helperLossFunction(r[108 + i], tolerances[i], w));
    // For helper rows the reported factor is the derivative of the function, not the ratio of new
    // to old residual, since it serves to scale Jacobian rows.
    EXPECT_DOUBLE_EQ(factors[108 + i],
                     HelpersLoss::helperLossFunctionDer(r[108 + i], tolerances[i], w));
  }
  std::vector<double> alone = r;
  loss.compute(ResidualRange(alone));
  EXPECT_EQ(alone, out);

  const std::vector<double> weights = computeWeights(loss, r);
  const std::vector<double> rawBase(r.begin(), r.begin() + 108);
  const std::vector<double> huberWeights = computeWeights(*huber, rawBase);
  for (std::size_t i = 0; i < 108; ++i) EXPECT_DOUBLE_EQ(weights[i], huberWeights[i] * w);
  // computeWeights, unlike compute(), reports a helper as the function value over |r|.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(weights[108 + i], out[108 + i] / std::abs(r[108 + i]));
}

TEST(HelpersLoss, WritesEveryFactorWithoutABaseLoss) {
  // compute(r, d) writes one factor per residual, whatever d held before:
  // without a base loss the base rows take the base weight alone.
  std::vector<double> r(200, 0.5);
  r.insert(r.end(), {0.3, -4.0});
  const HelpersLoss loss({1.0}, nullptr);
  const double w = HelpersLoss::computeResidualsWeights(200);
  // With 200 base residuals w is about 0.73; were it 1, a missing scaling could not be told from a
  // correct one.
  ASSERT_LT(w, 1.0);
  // NaN survives any multiplication and equals nothing, so a factor that is skipped, or multiplied
  // into the old content instead of assigned, fails below.
  std::vector<double> factors(r.size(), std::nan(""));
  std::vector<double> out = r;
  loss.compute(ResidualRange(out), ResidualRange(factors));
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(factors[i], w) << i;
    EXPECT_EQ(out[i], r[i] * w) << i;
  }
  EXPECT_EQ(factors[200], HelpersLoss::helperLossFunctionDer(0.3, 1.0, w));
  EXPECT_EQ(factors[201], HelpersLoss::helperLossFunctionDer(-4.0, 1.0, w));
}

TEST(HelpersLoss, HelperWeightIsEvenInTheResidual) {
  // A negative helper residual weighs as much as its positive twin, not
  // F / epsilon.
  const HelpersLoss loss({1.5}, {});
  for (const double v : {0.3, 1.2, 2.0, 6.0}) {
    SCOPED_TRACE(v);
    // Both values form the single helper pair, so they share the tolerance 1.5 and, with no base
    // residuals, w = 1.
    const std::vector<double> w = computeWeights(loss, {v, -v});
    EXPECT_DOUBLE_EQ(w[0], w[1]);
    EXPECT_LT(w[1], 1e6);  // not F / epsilon (~4.5e15)
  }
}

TEST(HelpersLoss, WithoutBaseLossOrWithTooFewResiduals) {
  {
    SCOPED_TRACE("no base loss: base residuals only scaled by w (with helpers)");
    const HelpersLoss loss({1.0}, {});
    // Of the 110 residuals the last two are helpers, which leaves 108 for the base weight.
    std::vector<double> r(110, 2.0);
    loss.compute(ResidualRange(r));
    const double w = HelpersLoss::computeResidualsWeights(108);
    EXPECT_DOUBLE_EQ(r[0], 2.0 * w);
    // Without a base loss computeWeights reports 1 for a base residual, although compute() scales
    // the same residual by w. With a base loss its weights do include w, as the split test above
    // checks.
    EXPECT_EQ(computeWeights(loss, std::vector<double>(110, 2.0))[0], 1.0);
  }
  {
    SCOPED_TRACE("fewer residuals than helpers: all of them are helpers");
    const HelpersLoss loss({1.0, 1.0}, boost::make_shared<TukeyLoss>());
    // Two tolerances would cover four residuals, but only three exist. None goes to the Tukey base
    // loss, and the empty base part gives w = 1.
    std::vector<double> r = {0.5, -0.5, 4.0};
    std::vector<double> d(3, 0.0);
    loss.compute(ResidualRange(r), ResidualRange(d));
    EXPECT_DOUBLE_EQ(r[2], HelpersLoss::helperLossFunction(4.0, 1.0, 1.0));
    EXPECT_EQ(computeWeights(loss, {0.5, -0.5, 4.0}).size(), 3u);
  }
  {
    SCOPED_TRACE("no helpers: the base loss alone, unscaled");
    const HelpersLoss loss({}, boost::make_shared<HuberLoss>());
    std::vector<double> r = {1, 2, 3, 100};
    std::vector<double> expected = r;
    HuberLoss().compute(ResidualRange(expected));
    loss.compute(ResidualRange(r));
    EXPECT_EQ(r, expected);
  }
}

// Ten residuals x_i - p with p the only parameter; three far outliers.
class OffsetObjective : public ObjectiveFunctionWithLoss<MatrixCv<double>> {
 public:
  explicit OffsetObjective(boost::shared_ptr<LossFunction> loss)
      : ObjectiveFunctionWithLoss(1, 10, loss) {}
  bool computeImpl(const std::vector<double>& p, ResidualRange r, MatrixCv<double>& J,
                   bool needJacobian) const override {
    const double samples[10] = {0.1, -0.2, 0.05, 0.3, -0.1, 0.0, 0.15, 50.0, -80.0, 120.0};
    for (std::size_t i = 0; i < 10; ++i) {
      r[i] = samples[i] - p[0];
      // The derivative of x_i - p by p is -1 in every row, so after weighting a Jacobian entry
      // shows the negated weight directly.
      if (needJacobian) J(i, 0) = -1.0;
    }
    // False only for a NaN parameter, which gives the tests a way to provoke a failed evaluation.
    return p[0] == p[0];
  }
};

TEST(ObjectiveFunctionWithLoss, WeightsResidualsAndJacobianRows) {
  const auto tukey = boost::make_shared<TukeyLoss>();
  const OffsetObjective objective(tukey);
  std::vector<double> r(10), raw(10);
  MatrixCv<double> J = objective.initializeJacobian();
  MatrixCv<double> rawJ = objective.initializeJacobian();
  ASSERT_TRUE(objective.computeView({0.0}, ResidualRange(r), J, true));
  // computeImpl gives the raw values, before the loss; computeView runs the same evaluation and
  // then applies the weights.
  ASSERT_TRUE(objective.computeImpl({0.0}, ResidualRange(raw), rawJ, true));
  const std::vector<double> w = computeWeights(*tukey, raw);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(r[i], raw[i] * w[i]);
    EXPECT_EQ(J(i, 0), -w[i]);
  }
  // The failure reported by computeImpl must come back through computeView.
  EXPECT_FALSE(objective.computeView({std::nan("")}, ResidualRange(r), J, true));
}

TEST(ObjectiveFunctionWithLoss, InliersCountedOnRawResiduals) {
  const OffsetObjective tukey(boost::make_shared<TukeyLoss>());
  // The second argument is a bound the weight must exceed: the three outliers weigh exactly 0 and
  // do not pass 0.0, so 7 of 10 count.
  EXPECT_FLOAT_EQ(tukey.getInliersCoeff({0.0}, 0.0), 0.7f);  // the outliers are rejected
  // Huber weights shrink but stay above 0 for these outliers, hence the bound 0.99: the seven
  // small residuals weigh 1 and pass, the others fall far short.
  EXPECT_FLOAT_EQ(OffsetObjective(boost::make_shared<HuberLoss>()).getInliersCoeff({0.0}, 0.99),
                  0.7f);
  EXPECT_EQ(tukey.getInliersCoeff({std::nan("")}, 0.0), 0.0f);  // evaluation failed

  const OffsetObjective plain({});
  // With no loss there are no weights to count, and in both calls the result equals the bound
  // passed in.
  EXPECT_EQ(plain.getInliersCoeff({0.0}, 0.0), 0.0f);
  EXPECT_EQ(plain.getInliersCoeff({0.0}, 1.0), 1.0f);
}

// Evaluations with the Jacobian that follow residual-only ones on the same
// thread (as the solver's trial and accepted evaluations do) must weigh
// exactly as a direct evaluation: whatever loss type or point the previous
// evaluation used.
TEST(ObjectiveFunctionWithLoss, JacobianEvaluationAfterResidualOnlyEvaluations) {
  ::test::Rng rng(17);
  const std::size_t m = 41;
  std::vector<double> a(m), b(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Every seventh residual gets a spread of 30 instead of 1, so that some weights differ clearly
    // from 1.
    a[i] = rng.normal(0.0, i % 7 == 0 ? 30.0 : 1.0);
    b[i] = rng.uniform(0.5, 2.0);
  }
  const test::ResidualFn fn = [&](const std::vector<double>& x, std::vector<double>& r,
                                  MatrixCv<double>* J) {
    for (std::size_t i = 0; i < m; ++i) {
      r[i] = a[i] - x[0] * b[i];
      // J may be null when only residuals are wanted, so it has to be tested before the write.
      if (J) (*J)(i, 0) = -b[i];
    }
    return true;
  };
  const std::vector<boost::shared_ptr<LossFunction>> losses = {
      boost::make_shared<HuberLoss>(), boost::make_shared<CauchyLoss>(),
      boost::make_shared<TukeyLoss>(),
      boost::make_shared<HelpersLoss>(std::vector<double>{0.5, 1.0},
                                      boost::make_shared<HuberLoss>())};
  // Two points give different residuals and hence different medians, so a threshold or weight kept
  // from the first evaluation would show.
  const std::vector<double> points = {0.0, 0.25};
  for (std::size_t before = 0; before < losses.size(); ++before)
    for (std::size_t after = 0; after < losses.size(); ++after)
      for (const double xBefore : points)
        for (const double xAfter : points) {
          SCOPED_TRACE(testing::Message() << "loss " << before << " at " << xBefore
                                          << ", then loss " << after << " at " << xAfter);
          const test::FunctionObjective first(1, m, fn, losses[before]);
          const test::FunctionObjective second(1, m, fn, losses[after]);
          std::vector<double> r(m), expectedR(m), derivatives(m, 1.0);
          MatrixCv<double> J = first.initializeJacobian();
          ASSERT_TRUE(first.computeView({xBefore}, ResidualRange(r), J, false));
          // The second evaluation reuses r and J from the first, so leftovers in either buffer
          // must not influence it.
          ASSERT_TRUE(second.computeView({xAfter}, ResidualRange(r), J, true));

          MatrixCv<double> rawJ = second.initializeJacobian();
          ASSERT_TRUE(second.computeImpl({xAfter}, ResidualRange(expectedR), rawJ, true));
          // The reference path applies the loss directly to raw residuals; its factors then scale
          // the raw Jacobian entries -b[i] below, and equality is exact, with no tolerance.
          losses[after]->compute(ResidualRange(expectedR), ResidualRange(derivatives));
          for (std::size_t i = 0; i < m; ++i) {
            EXPECT_EQ(r[i], expectedR[i]) << i;
            EXPECT_EQ(J(i, 0), -b[i] * derivatives[i]) << i;
          }
        }
}

}  // namespace
}  // namespace cn::pnp
