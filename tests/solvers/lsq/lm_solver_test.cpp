#include "solvers/lsq/lm_solver.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "solvers/lsq/lm_objective_with_penalties.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/regularization.h"
#include "tests/solvers/lsq/test_objectives.h"
#include "tests/support/random.h"

namespace cn::pnp {
namespace {

using test::FunctionObjective;
using test::ResidualFn;
using DenseObjective = ObjectiveFunctionI<MatrixCv<double>>;

// The four linear solves: the dense instance with LU or SVD, the
// regularised instance (no terms) with Cholesky or SVD.
enum class Solve { Lu, Svd, Cholesky, RegularizedSvd };
const Solve kAllSolves[] = {Solve::Lu, Solve::Svd, Solve::Cholesky, Solve::RegularizedSvd};

const char* name(Solve s) {
  switch (s) {
    case Solve::Lu: return "LU";
    case Solve::Svd: return "SVD";
    case Solve::Cholesky: return "Cholesky";
    case Solve::RegularizedSvd: return "regularised SVD";
  }
  return "?";
}

struct RunResult {
  bool ok = false;
  double finalError = 0.0;
  std::size_t iterations = 0;
};

RunResult solve(Solve kind, const boost::shared_ptr<DenseObjective>& objective,
                std::vector<double>& x, std::size_t maxIterations, double tolerance,
                const Bounds& bounds = {}) {
  RunResult result;
  if (kind == Solve::Lu || kind == Solve::Svd) {
    DenseLMSolver solver(maxIterations, tolerance);
    result.ok = solver.run(x, *objective, kind == Solve::Svd, bounds);
    result.finalError = solver.finalError();
    result.iterations = solver.lastIterations();
  } else {
    const ObjectiveWithRegularization regularized(objective, {}, 1.0);
    RegularizedLMSolver solver(maxIterations, tolerance);
    result.ok = solver.run(x, regularized, kind == Solve::RegularizedSvd, bounds);
    result.finalError = solver.finalError();
    result.iterations = solver.lastIterations();
  }
  return result;
}

boost::shared_ptr<DenseObjective> objectiveOf(std::size_t params, std::size_t measurements,
                                              ResidualFn fn,
                                              boost::shared_ptr<LossFunction> loss = {}) {
  return boost::make_shared<FunctionObjective>(params, measurements, std::move(fn), loss);
}

test::ExpSamples noisyExponential(double a, double b, double c, double sigma, std::uint64_t seed) {
  ::test::Rng rng(seed);
  test::ExpSamples s;
  for (int i = 0; i < 40; ++i) {
    const double t = i * 0.05;
    s.t.push_back(t);
    s.y.push_back(a * std::exp(b * t) + c + rng.normal(0.0, sigma));
  }
  return s;
}

// Gradient J^T r of a dense objective at x, by its own Jacobian.
std::vector<double> gradientAt(const DenseObjective& objective, const std::vector<double>& x) {
  std::vector<double> r(objective.measurementCount());
  MatrixCv<double> J = objective.initializeJacobian();
  EXPECT_TRUE(objective.computeView(x, ResidualRange(r), J, true));
  std::vector<double> g(x.size(), 0.0);
  for (std::size_t i = 0; i < r.size(); ++i)
    for (std::size_t j = 0; j < x.size(); ++j) g[j] += J(i, j) * r[i];
  return g;
}

TEST(LMSolver, ReachesKnownMinimaOfClassicProblemsWithEverySolve) {
  const auto samples = noisyExponential(2.0, -1.3, 0.5, 0.01, 7);
  const auto expFit = objectiveOf(3, samples.t.size(), test::expCurve(samples));
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    {
      SCOPED_TRACE("Rosenbrock from (-1.2, 1)");
      std::vector<double> x = {-1.2, 1.0};
      const auto run = solve(kind, objectiveOf(2, 2, test::rosenbrock()), x, 200, 1e-12);
      ASSERT_TRUE(run.ok);
      EXPECT_NEAR(x[0], 1.0, 1e-8);
      EXPECT_NEAR(x[1], 1.0, 1e-8);
      EXPECT_LT(run.finalError, 1e-8);
    }
    {
      // The Jacobian is singular at the minimum: convergence is linear.
      SCOPED_TRACE("Powell's singular function from (3, -1, 0, 1)");
      std::vector<double> x = {3.0, -1.0, 0.0, 1.0};
      const auto run = solve(kind, objectiveOf(4, 4, test::powellSingular()), x, 200, 1e-14);
      ASSERT_TRUE(run.ok);
      for (const double v : x) EXPECT_NEAR(v, 0.0, 1e-3);
      EXPECT_LT(run.finalError, 1e-6);
      for (const double v : x) EXPECT_TRUE(std::isfinite(v));
    }
    {
      SCOPED_TRACE("noisy exponential curve");
      std::vector<double> x = {1.0, -0.5, 0.0};
      const auto run = solve(kind, expFit, x, 100, 1e-12);
      ASSERT_TRUE(run.ok);
      EXPECT_NEAR(x[0], 2.0, 0.05);
      EXPECT_NEAR(x[1], -1.3, 0.05);
      EXPECT_NEAR(x[2], 0.5, 0.05);
      // A least-squares minimum: the gradient vanishes.
      for (const double gj : gradientAt(*expFit, x)) EXPECT_NEAR(gj, 0.0, 1e-9);
    }
  }
}

TEST(LMSolver, EverySolveFindsTheSameExponentialFit) {
  const auto samples = noisyExponential(-1.0, 0.8, 3.0, 0.05, 21);
  const auto expFit = objectiveOf(3, samples.t.size(), test::expCurve(samples));
  std::vector<double> reference = {1.0, 0.1, 0.0};
  ASSERT_TRUE(solve(Solve::Lu, expFit, reference, 100, 1e-12).ok);
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    std::vector<double> x = {1.0, 0.1, 0.0};
    ASSERT_TRUE(solve(kind, expFit, x, 100, 1e-12).ok);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(x[j], reference[j], 1e-7);
  }
}

TEST(LMSolver, StopsOnTheBoundOfABoundedMinimum) {
  // Rosenbrock with x0 <= 0.5: the minimum is (0.5, 0.25) with |r| = 0.5.
  // The exponential fit with b <= -1.6 (truth -1.3): b sits on the bound
  // and a, c are the linear least-squares fit for that b.
  const auto samples = noisyExponential(2.0, -1.3, 0.5, 0.01, 3);
  const auto expFit = objectiveOf(3, samples.t.size(), test::expCurve(samples));
  const double inf = std::numeric_limits<double>::infinity();
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    {
      std::vector<double> x = {-1.2, 1.0};
      const auto run = solve(kind, objectiveOf(2, 2, test::rosenbrock()), x, 200, 1e-12,
                             {{-2.0, 0.5}, {-inf, inf}});
      ASSERT_TRUE(run.ok);
      EXPECT_DOUBLE_EQ(x[0], 0.5);
      EXPECT_NEAR(x[1], 0.25, 1e-8);
      EXPECT_NEAR(run.finalError, 0.5, 1e-8);
    }
    {
      std::vector<double> x = {1.0, -2.0, 0.0};
      ASSERT_TRUE(solve(kind, expFit, x, 100, 1e-12, {{-inf, inf}, {-3.0, -1.6}, {-inf, inf}}).ok);
      EXPECT_DOUBLE_EQ(x[1], -1.6);
      // Normal equations of the linear fit y ~ a e + c with e = exp(-1.6 t).
      double see = 0, se = 0, s1 = 0, sey = 0, sy = 0;
      for (std::size_t i = 0; i < samples.t.size(); ++i) {
        const double e = std::exp(-1.6 * samples.t[i]);
        see += e * e;
        se += e;
        s1 += 1;
        sey += e * samples.y[i];
        sy += samples.y[i];
      }
      const double det = see * s1 - se * se;
      EXPECT_NEAR(x[0], (sey * s1 - se * sy) / det, 1e-7);
      EXPECT_NEAR(x[2], (see * sy - se * sey) / det, 1e-7);
    }
  }
}

TEST(LMSolver, SolvesTheFreeParametersOnly) {
  // Rosenbrock with x1 fixed at 4: the minimum over x0 near 2 solves
  // -400 x0 (4 - x0^2) - 2 (1 - x0) = 0 (bisection below); there is a
  // second, local one near -2.
  const auto fdf = [](double x0) { return -400.0 * x0 * (4.0 - x0 * x0) - 2.0 * (1.0 - x0); };
  double lo = 1.5, hi = 2.5;
  for (int i = 0; i < 200; ++i) (fdf(0.5 * (lo + hi)) > 0 ? hi : lo) = 0.5 * (lo + hi);
  const double expected = 0.5 * (lo + hi);

  const FunctionObjective full(2, 2, test::rosenbrock());
  const ParametersFixer fixer({1.2, 4.0}, {false, true});
  const auto freeObjective = boost::make_shared<test::FixedParamsObjective>(full, fixer);
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    std::vector<double> x = fixer.separateNotFixedParams(fixer.initialAllParams());
    ASSERT_TRUE(solve(kind, freeObjective, x, 100, 1e-14).ok);
    const std::vector<double> all = fixer.mergeParams(x);
    EXPECT_NEAR(all[0], expected, 1e-9);
    EXPECT_EQ(all[1], 4.0);
  }
}

// Samples of the line y = slope t + intercept at t = 0, 0.1, ..., with
// Gaussian noise and every `outlierEvery`-th sample (from the first) moved
// by `outlier`; the residual function of a line fit x0 t + x1 to them.
struct NoisyLine {
  std::size_t count;
  ResidualFn residuals;
};

NoisyLine noisyLine(std::uint64_t seed, int count, double slope, double intercept, double noise,
                    int outlierEvery, double outlier) {
  ::test::Rng rng(seed);
  std::vector<double> t, y;
  for (int i = 0; i < count; ++i) {
    t.push_back(i * 0.1);
    y.push_back(slope * t.back() + intercept + rng.normal(0.0, noise) +
                (i % outlierEvery == 0 ? outlier : 0.0));
  }
  return {t.size(), [t, y](const std::vector<double>& x, std::vector<double>& r,
                           MatrixCv<double>* J) {
            for (std::size_t i = 0; i < t.size(); ++i) {
              r[i] = x[0] * t[i] + x[1] - y[i];
              if (J) {
                (*J)(i, 0) = t[i];
                (*J)(i, 1) = 1.0;
              }
            }
            return true;
          }};
}

TEST(LMSolver, RobustLossFitIgnoresOutliers) {
  // Line y = 2 t + 1 with every fifth sample thrown far off.
  const NoisyLine fit = noisyLine(5, 60, 2.0, 1.0, 0.01, 5, 30.0);
  const ResidualFn& line = fit.residuals;
  const std::pair<const char*, boost::shared_ptr<LossFunction>> losses[] = {
      {"Huber", boost::make_shared<HuberLoss>()},
      {"Cauchy", boost::make_shared<CauchyLoss>()},
      {"Tukey", boost::make_shared<TukeyLoss>()}};
  for (const auto& [lossName, loss] : losses) {
    SCOPED_TRACE(lossName);
    std::vector<double> x = {2.1, 0.9};
    ASSERT_TRUE(solve(Solve::Lu, objectiveOf(2, fit.count, line, loss), x, 50, 1e-10).ok);
    const double tolerance = std::string(lossName) == "Huber" ? 0.2 : 0.02;
    EXPECT_NEAR(x[0], 2.0, tolerance);
    EXPECT_NEAR(x[1], 1.0, tolerance);
  }
}

// A loss that counts its runs and otherwise is `inner`.
class CountingLoss : public LossFunction {
 public:
  explicit CountingLoss(boost::shared_ptr<LossFunction> inner) : inner_(std::move(inner)) {}
  std::vector<double> computeWeights(ConstResidualRange r) const override {
    return inner_->computeWeights(r);
  }
  void compute(ResidualRange r) const override {
    ++runs;
    inner_->compute(r);
  }
  void compute(ResidualRange r, ResidualRange d) const override {
    ++runs;
    inner_->compute(r, d);
  }
  mutable int runs = 0;

 private:
  boost::shared_ptr<LossFunction> inner_;
};

// Forwards computeView only, so the solver cannot hand loss factors on.
class WithoutFactors : public ObjectiveFunctionBase<MatrixCv<double>> {
 public:
  explicit WithoutFactors(const DenseObjective& inner)
      : ObjectiveFunctionBase(inner.paramCount(), inner.measurementCount()), inner_(inner) {}
  bool computeView(const std::vector<double>& x, ResidualRange r, MatrixCv<double>& J,
                   bool needJacobian) const override {
    return inner_.computeView(x, r, J, needJacobian);
  }

 private:
  const DenseObjective& inner_;
};

TEST(LMSolver, RunsTheLossOncePerPointAndMatchesAFullReevaluation) {
  // A robust line fit: the solver hands each accepted trial's loss factors
  // to the Jacobian evaluation at that point. The result must be the one
  // of re-running the loss there, bit for bit, with one loss run fewer per
  // accepted step.
  const NoisyLine fit = noisyLine(8, 80, -1.5, 4.0, 0.05, 7, 12.0);
  const ResidualFn& line = fit.residuals;
  const std::pair<const char*, boost::shared_ptr<LossFunction>> losses[] = {
      {"Huber", boost::make_shared<HuberLoss>()},
      {"Tukey", boost::make_shared<TukeyLoss>()},
      {"helpers over Cauchy",
       boost::make_shared<HelpersLoss>(std::vector<double>{0.5, 1.0},
                                       boost::make_shared<CauchyLoss>())}};
  for (const auto& [lossName, inner] : losses) {
    SCOPED_TRACE(lossName);
    const auto reusing = boost::make_shared<CountingLoss>(inner);
    const auto plain = boost::make_shared<CountingLoss>(inner);
    const auto objective = objectiveOf(2, fit.count, line, reusing);
    const auto reference = objectiveOf(2, fit.count, line, plain);
    const WithoutFactors hidden(*reference);

    std::vector<double> x = {-1.0, 3.0}, xRef = x;
    DenseLMSolver solver(30, 1e-12), solverRef(30, 1e-12);
    ASSERT_TRUE(solver.run(x, *objective, false));
    ASSERT_TRUE(solverRef.run(xRef, hidden, false));
    EXPECT_EQ(x, xRef);
    EXPECT_EQ(solver.finalError(), solverRef.finalError());
    ASSERT_EQ(solver.lastIterations(), solverRef.lastIterations());
    ASSERT_GT(solver.lastIterations(), 1u);
    // One run at the start, one per trial; the plain run adds one per
    // accepted step.
    const auto trials = static_cast<int>(solver.lastTrials());
    EXPECT_EQ(reusing->runs, 1 + trials);
    EXPECT_EQ(plain->runs, 1 + trials + static_cast<int>(solver.lastIterations()));
  }
}

TEST(LMSolver, PenaltyWrapperPassesTheLossFactorsOnWithTheSameResult) {
  // The penalty rows wrap a robust fit; the wrapper hands the loss factors
  // through, so the loss runs once per point and the solve is bit for bit
  // the one without the reuse.
  const NoisyLine fit = noisyLine(9, 60, 0.7, -2.0, 0.05, 5, -9.0);
  const ResidualFn& line = fit.residuals;
  const auto reusing = boost::make_shared<CountingLoss>(boost::make_shared<HuberLoss>());
  const auto plain = boost::make_shared<CountingLoss>(boost::make_shared<HuberLoss>());
  const LMObjectiveWithPenalties penalised(objectiveOf(2, fit.count, line, reusing), {0.5, -1.0},
                                           {0.3, 0.2});
  const LMObjectiveWithPenalties reference(objectiveOf(2, fit.count, line, plain), {0.5, -1.0},
                                           {0.3, 0.2});
  const WithoutFactors hidden(reference);
  std::vector<double> x = {2.0, 1.0}, xRef = x;
  DenseLMSolver solver(30, 1e-12), solverRef(30, 1e-12);
  ASSERT_TRUE(solver.run(x, penalised, false));
  ASSERT_TRUE(solverRef.run(xRef, hidden, false));
  EXPECT_EQ(x, xRef);
  EXPECT_EQ(solver.finalError(), solverRef.finalError());
  ASSERT_EQ(solver.lastIterations(), solverRef.lastIterations());
  ASSERT_GT(solver.lastIterations(), 1u);
  const auto trials = static_cast<int>(solver.lastTrials());
  EXPECT_EQ(reusing->runs, 1 + trials);
  EXPECT_EQ(plain->runs, 1 + trials + static_cast<int>(solver.lastIterations()));
}

TEST(LMSolver, PostponedHuberTrialsGiveTheSolveOfTheFullyWeighedOnes) {
  // With a Huber loss the trials leave the residuals raw and take their
  // weighted norm without the weights; the loss is applied only to the
  // point the solver takes. The solve must be the one where every trial is
  // weighed (the counting wrapper does not postpone), up to rounding: also
  // under a weighted regularisation wrapper, which scales the loss's output
  // and so needs the weights of the trial first.
  const NoisyLine fit = noisyLine(12, 90, 0.9, -3.0, 0.05, 6, 15.0);
  const ResidualFn& line = fit.residuals;
  const std::pair<const char*, boost::shared_ptr<LossFunction>> losses[] = {
      {"Huber", boost::make_shared<HuberLoss>()},
      {"helpers-free wrapper over Huber",
       boost::make_shared<HelpersLoss>(std::vector<double>{}, boost::make_shared<HuberLoss>())}};
  for (const auto& [lossName, loss] : losses) {
    SCOPED_TRACE(lossName);
    const auto postponing = objectiveOf(2, fit.count, line, loss);
    const auto weighing = objectiveOf(2, fit.count, line, boost::make_shared<CountingLoss>(loss));
    std::vector<double> x = {-2.0, 5.0}, xRef = x;
    DenseLMSolver solver(30, 1e-12), solverRef(30, 1e-12);
    ASSERT_TRUE(solver.run(x, *postponing, false));
    ASSERT_TRUE(solverRef.run(xRef, *weighing, false));
    EXPECT_NEAR(x[0], 0.9, 0.01);
    EXPECT_NEAR(x[0], xRef[0], 1e-9);
    EXPECT_NEAR(x[1], xRef[1], 1e-9);
    EXPECT_NEAR(solver.finalError(), solverRef.finalError(), 1e-12 * solverRef.finalError());

    const RegularizationList terms = {boost::make_shared<FocalLengthRegularization>(1.0, 0, 0.3)};
    const ObjectiveWithRegularization regularized(postponing, terms, 0.5);
    const ObjectiveWithRegularization regularizedRef(weighing, terms, 0.5);
    std::vector<double> xr = {-2.0, 5.0}, xrRef = xr;
    RegularizedLMSolver rsolver(30, 1e-12), rsolverRef(30, 1e-12);
    ASSERT_TRUE(rsolver.run(xr, regularized, false, {}));
    ASSERT_TRUE(rsolverRef.run(xrRef, regularizedRef, false, {}));
    EXPECT_NEAR(xr[0], xrRef[0], 1e-9);
    EXPECT_NEAR(xr[1], xrRef[1], 1e-9);
    EXPECT_NEAR(rsolver.finalError(), rsolverRef.finalError(), 1e-12 * rsolverRef.finalError());
  }
}

// r = x - target, with a log of every evaluation.
struct Recorder {
  struct Call {
    std::vector<double> x;
    bool jacobian;
  };
  std::vector<Call> calls;
};

boost::shared_ptr<DenseObjective> recorded(Recorder& rec, std::size_t params, ResidualFn fn,
                                           std::size_t measurements) {
  return objectiveOf(params, measurements,
                     [&rec, fn](const std::vector<double>& x, std::vector<double>& r,
                                MatrixCv<double>* J) {
                       rec.calls.push_back({x, J != nullptr});
                       return fn(x, r, J);
                     });
}

ResidualFn linear(double target, double slope) {
  return [target, slope](const std::vector<double>& x, std::vector<double>& r,
                         MatrixCv<double>* J) {
    r[0] = x[0] - target;
    if (J) (*J)(0, 0) = slope;
    return true;
  };
}

TEST(LMSolver, StopsAfterOneStepAtAZeroResidual) {
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    std::vector<double> x = {3.0};
    const auto run = solve(kind, objectiveOf(1, 1, linear(3.0, 1.0)), x, 20, 1e-7);
    ASSERT_TRUE(run.ok);
    EXPECT_EQ(run.iterations, 1u);
    EXPECT_EQ(run.finalError, 0.0);
    EXPECT_EQ(x[0], 3.0);
  }
}

TEST(LMSolver, MakesOneStepEvenWithZeroMaxIterations) {
  Recorder rec;
  std::vector<double> x = {10.0};
  DenseLMSolver solver(0, 1e-7);
  ASSERT_TRUE(solver.run(x, *recorded(rec, 1, linear(0.0, 1.0), 1), false, {}));
  EXPECT_EQ(solver.lastIterations(), 1u);
  // Damping 10^-3 on an exact linear model: x becomes 10 * 1e-3 / (1 + 1e-3).
  EXPECT_NEAR(x[0], 10.0 * 1e-3 / 1.001, 1e-12);
  EXPECT_NEAR(solver.finalError(), x[0], 1e-15);
}

TEST(LMSolver, ReportsAFailingObjectiveAndKeepsParams) {
  {
    SCOPED_TRACE("fails at the start point");
    std::vector<double> x = {1.0, 2.0};
    const auto failing = objectiveOf(2, 2, [](const std::vector<double>&, std::vector<double>&,
                                              MatrixCv<double>*) { return false; });
    DenseLMSolver solver(10, 1e-7);
    EXPECT_FALSE(solver.run(x, *failing, false, {}));
    EXPECT_EQ(x, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(solver.finalError(), static_cast<double>(FLT_MAX));
  }
  {
    SCOPED_TRACE("fails at trial points only");
    std::vector<double> x = {5.0};
    const auto trialsFail = objectiveOf(
        1, 1, [](const std::vector<double>& p, std::vector<double>& r, MatrixCv<double>* J) {
          r[0] = p[0] - 1.0;
          if (J) (*J)(0, 0) = 1.0;
          return p[0] == 4.0;  // only the clamped start
        });
    DenseLMSolver solver(10, 1e-7);
    EXPECT_FALSE(solver.run(x, *trialsFail, false, {{0.0, 4.0}}));
    EXPECT_EQ(x, std::vector<double>{5.0});
    EXPECT_EQ(solver.finalError(), 3.0);
  }
  {
    SCOPED_TRACE("parameter count differs");
    std::vector<double> x = {1.0};
    DenseLMSolver solver(10, 1e-7);
    EXPECT_FALSE(solver.run(x, *objectiveOf(2, 2, test::rosenbrock()), false, {}));
    EXPECT_EQ(x, std::vector<double>{1.0});
  }
}

TEST(LMSolver, ClampsStartAndTrialsToBounds) {
  Recorder rec;
  std::vector<double> x = {-3.0};
  DenseLMSolver solver(20, 1e-9);
  ASSERT_TRUE(solver.run(x, *recorded(rec, 1, linear(2.0, 1.0), 1), false, {{0.0, 1.0}}));
  EXPECT_EQ(x[0], 1.0);
  EXPECT_DOUBLE_EQ(solver.finalError(), 1.0);
  ASSERT_FALSE(rec.calls.empty());
  EXPECT_EQ(rec.calls.front().x[0], 0.0);  // clamped before the first evaluation
  for (const auto& call : rec.calls) {
    EXPECT_GE(call.x[0], 0.0);
    EXPECT_LE(call.x[0], 1.0);
  }
}

TEST(LMSolver, RaisesDampingUntilTheLastTrialIsTakenAnyway) {
  // The Jacobian has the wrong sign, so every step goes uphill: exponents
  // -3 ... 16 are tried (20 trials), the last is accepted; the next step
  // starts at 16 again and is accepted at once.
  // Start at 1.9, where even the step at exponent 16 (1.9e-16) is more
  // than half an ulp, so that the error visibly rises at every trial.
  Recorder rec;
  std::vector<double> x = {1.9};
  DenseLMSolver solver(2, 0.0);
  ASSERT_TRUE(solver.run(x, *recorded(rec, 1, linear(0.0, -1.0), 1), false, {}));
  EXPECT_EQ(solver.lastIterations(), 2u);
  EXPECT_EQ(solver.lastTrials(), 21u);
  // Evaluations: start (J), 20 trials, accepted (J), 1 trial, accepted (J).
  ASSERT_EQ(rec.calls.size(), 24u);
  std::vector<double> trialSteps;
  double from = 1.9;
  for (std::size_t c = 1; c < rec.calls.size(); ++c) {
    if (rec.calls[c].jacobian) {
      from = rec.calls[c].x[0];
      continue;
    }
    trialSteps.push_back(rec.calls[c].x[0] - from);
  }
  // d = g / (A (1 + lambda)) with g = -x, A = 1: the step is x / (1 + lambda).
  for (int i = -3; i <= 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(trialSteps[static_cast<std::size_t>(i + 3)], 1.9 / (1.0 + std::pow(10.0, i)),
                1e-12);
  }
  EXPECT_GT(solver.finalError(), 1.9);
}

TEST(LMSolver, LowersDampingByOnePerAcceptedStep) {
  // Slope 2 for a residual of slope 1: each step x -> x (1 - 1 / (2 (1 +
  // lambda))) lowers the error and is accepted; lambda follows from it.
  Recorder rec;
  std::vector<double> x = {1.0};
  DenseLMSolver solver(8, 0.0);
  ASSERT_TRUE(solver.run(x, *recorded(rec, 1, linear(0.0, 2.0), 1), false, {}));
  EXPECT_EQ(solver.lastTrials(), 8u);
  std::vector<double> accepted;
  for (const auto& call : rec.calls)
    if (call.jacobian) accepted.push_back(call.x[0]);
  ASSERT_EQ(accepted.size(), 9u);
  for (std::size_t k = 1; k < accepted.size(); ++k) {
    SCOPED_TRACE(k);
    const double lambda = std::pow(10.0, -3.0 - static_cast<double>(k - 1));
    EXPECT_NEAR(accepted[k] / accepted[k - 1], 1.0 - 1.0 / (2.0 * (1.0 + lambda)), 1e-13);
  }
}

TEST(LMSolver, NeverAcceptsANonFiniteTrial) {
  // NaN residuals beyond x = 0.5: the full step to the minimum at 1 is
  // rejected, damping rises until a step stays below 0.5.
  const auto nanBeyond = [](double limit) -> ResidualFn {
    return [limit](const std::vector<double>& p, std::vector<double>& r, MatrixCv<double>* J) {
      r[0] = p[0] > limit ? std::numeric_limits<double>::quiet_NaN() : p[0] - 1.0;
      if (J) (*J)(0, 0) = 1.0;
      return true;
    };
  };
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    std::vector<double> x = {0.0};
    const auto run = solve(kind, objectiveOf(1, 1, nanBeyond(0.5)), x, 30, 1e-9);
    ASSERT_TRUE(run.ok);
    EXPECT_TRUE(std::isfinite(x[0]));
    EXPECT_LE(x[0], 0.5);
    EXPECT_GT(x[0], 0.4);
    EXPECT_TRUE(std::isfinite(run.finalError));
  }
  {
    SCOPED_TRACE("NaN everywhere but the start: failure, params unchanged");
    std::vector<double> x = {0.0};
    const auto nanOffStart = [](const std::vector<double>& p, std::vector<double>& r,
                                MatrixCv<double>* J) {
      r[0] = p[0] == 0.0 ? p[0] - 1.0 : std::numeric_limits<double>::quiet_NaN();
      if (J) (*J)(0, 0) = 1.0;
      return true;
    };
    const auto run = solve(Solve::Lu, objectiveOf(1, 1, nanOffStart), x, 30, 1e-9);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(x[0], 0.0);
  }
  {
    SCOPED_TRACE("NaN at the start point");
    std::vector<double> x = {1.0};
    DenseLMSolver solver(30, 1e-9);
    EXPECT_FALSE(solver.run(x, *objectiveOf(1, 1, nanBeyond(0.5)), false, {}));
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(solver.finalError(), static_cast<double>(FLT_MAX));
  }
}

TEST(LMSolver, SingularNormalMatrixGivesFiniteSteps) {
  // Parameter 1 influences nothing (a zero Jacobian column), parameters 2
  // and 3 only through their sum: J^T J is singular for every damping.
  const auto degenerate = [](const std::vector<double>& p, std::vector<double>& r,
                             MatrixCv<double>* J) {
    r[0] = p[0] - 1.0;
    r[1] = p[2] + p[3] - 2.0;
    if (J) {
      J->setTo(0.0);
      (*J)(0, 0) = 1.0;
      (*J)(1, 2) = 1.0;
      (*J)(1, 3) = 1.0;
    }
    return true;
  };
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    std::vector<double> x = {5.0, 7.0, 0.0, 0.0};
    const auto run = solve(kind, objectiveOf(4, 2, degenerate), x, 50, 1e-12);
    ASSERT_TRUE(run.ok);
    for (const double v : x) ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(x[0], 1.0, 1e-9);
    EXPECT_EQ(x[1], 7.0);  // untouched: no residual depends on it
    EXPECT_NEAR(x[2] + x[3], 2.0, 1e-9);
    EXPECT_LT(run.finalError, 1e-9);
  }
}

TEST(LMSolver, ReportsFailureWhenTheJacobianIsNotFinite) {
  const auto nanJacobian = [](const std::vector<double>& p, std::vector<double>& r,
                              MatrixCv<double>* J) {
    r[0] = p[0] - 1.0;
    if (J) (*J)(0, 0) = std::numeric_limits<double>::quiet_NaN();
    return true;
  };
  for (const Solve kind : kAllSolves) {
    SCOPED_TRACE(name(kind));
    std::vector<double> x = {3.0};
    EXPECT_FALSE(solve(kind, objectiveOf(1, 1, nanJacobian), x, 20, 1e-9).ok);
    EXPECT_EQ(x[0], 3.0);
  }
}

TEST(LMSolver, RegularizationTermsPullTowardTheirTargets) {
  // One measurement x0 = 4 and a focal-style term pulling x0 to 0 with
  // weight 1: the least-squares compromise is 2 (measurements weighted 1).
  const auto objective = objectiveOf(1, 1, linear(4.0, 1.0));
  const RegularizationList terms = {boost::make_shared<FocalLengthRegularization>(0.0, 0, 1.0)};
  const ObjectiveWithRegularization regularized(objective, terms, 1.0);
  for (const bool svd : {false, true}) {
    SCOPED_TRACE(svd ? "SVD" : "Cholesky");
    std::vector<double> x = {10.0};
    RegularizedLMSolver solver(50, 1e-12);
    ASSERT_TRUE(solver.run(x, regularized, svd, {}));
    EXPECT_NEAR(x[0], 2.0, 1e-9);
    EXPECT_NEAR(solver.finalError(), std::sqrt(8.0), 1e-9);
  }
}

}  // namespace
}  // namespace cn::pnp
