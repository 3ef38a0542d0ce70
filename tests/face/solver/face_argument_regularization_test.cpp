/*
 * Checks the penalty terms that hold model arguments near wanted values, and the measure of how
 * strongly surface points react to each argument. The configure functions take a ParametersFixer
 * over the full vector, pose parameters first and arguments after, and append terms to a list. The
 * terms are then evaluated on the vector of free parameters, from which fixed entries are left
 * out, so the indices in the tests are shifted accordingly. The scalar penalty functions and the
 * refusal of bad descriptions are tested on their own.
 */
#include "face/solver/face_argument_regularization.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "face/solver/solver_exception.h"
#include "tests/face/solver/face_solver_fixture.h"

namespace mn::solver::details {
namespace {

// Equal a and b describe a term on a single argument; different ones describe a term on the
// difference of the two.
model::RegularizationDescription term(std::uint64_t a, std::uint64_t b, std::uint64_t code,
                                      double weight, double center = 0.0) {
  model::RegularizationDescription d;
  d.firstArg = a;
  d.secondArg = b;
  d.functionType = code;
  d.weight = weight;
  d.center = center;
  return d;
}

struct Row {
  double value;
  std::vector<double> derivatives;
};

// Evaluates each term as the caller of these interfaces must: the derivative buffer has one slot
// per affected parameter, in the order of affectedParamsIds, and the value just computed is passed
// along.
std::vector<Row> evaluate(const cn::pnp::RegularizationList& terms, const std::vector<double>& x) {
  std::vector<Row> rows;
  for (const auto& t : terms) {
    Row row;
    row.value = t->computeRegularizationPenalty(x);
    row.derivatives.assign(t->affectedParamsIds().size(), 0.0);
    t->fillDerivativesByAffectedParams(x, row.value, row.derivatives);
    rows.push_back(row);
  }
  return rows;
}

TEST(FaceArgumentRegularization, WorkedExamples) {
  // Two keyframes (12 pose parameters), 6 arguments, pose parameter 2 fixed:
  // argument j has free index 11 + j.
  std::vector<bool> mask(18, false);
  mask[2] = true;
  const cn::pnp::ParametersFixer fixer(std::vector<double>(18, 0.0), mask);
  // One entry fewer than the 18 full parameters, because the fixed one has no place here.
  std::vector<double> x(17, 0.0);
  {
    SCOPED_TRACE("no descriptions: unit pulls toward 0");
    cn::pnp::RegularizationList terms;
    // With no descriptions, the count of 3 alone decides the rows: one for each of the arguments 0
    // to 2, at free indices 11 to 13.
    configureModelArgsRegularization(fixer, 12, 3, {}, terms);
    x[11] = 0.2;
    x[12] = -0.5;
    x[13] = 0.0;
    const auto rows = evaluate(terms, x);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_DOUBLE_EQ(rows[0].value, 0.2);
    EXPECT_DOUBLE_EQ(rows[1].value, -0.5);
    EXPECT_DOUBLE_EQ(rows[2].value, 0.0);
    for (const Row& r : rows) EXPECT_EQ(r.derivatives, std::vector<double>{1.0});
  }
  {
    SCOPED_TRACE("one-argument squared term and symmetric normal term");
    cn::pnp::RegularizationList terms;
    // Argument 4 sits at free index 15, so the squared term gives 3 · 0.5² = 0.75 with slope 2 · 3
    // · 0.5 = 3. Arguments 2 and 5 sit at 13 and 16, so the second gives 2 · (0.3 - 0.1) = 0.4
    // with slopes 2 and -2.
    configureModelArgsRegularization(fixer, 12, 6, {term(4, 4, 2, 3.0), term(2, 5, 1, 2.0)}, terms);
    x[15] = 0.5;
    x[13] = 0.3;
    x[16] = 0.1;
    const auto rows = evaluate(terms, x);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_DOUBLE_EQ(rows[0].value, 0.75);
    EXPECT_DOUBLE_EQ(rows[0].derivatives[0], 3.0);
    EXPECT_NEAR(rows[1].value, 0.4, 1e-15);
    EXPECT_EQ(rows[1].derivatives, (std::vector<double>{2.0, -2.0}));
    EXPECT_EQ(terms[1]->affectedParamsIds(), (std::vector<std::size_t>{13, 16}));
  }
  {
    SCOPED_TRACE("a fixed second argument drops the term");
    std::vector<bool> fixedArg(18, false);
    // Fixes argument 5 in the full vector, where arguments start at 12.
    fixedArg[12 + 5] = true;
    const cn::pnp::ParametersFixer f(std::vector<double>(18, 0.0), fixedArg);
    cn::pnp::RegularizationList terms;
    configureModelArgsRegularization(f, 12, 6, {term(2, 5, 1, 2.0)}, terms);
    EXPECT_TRUE(terms.empty());
  }
  {
    SCOPED_TRACE("smoothing");
    cn::pnp::RegularizationList terms;
    // A zero weight adds no rows even though previous values are given. With weight 5 the row is 5
    // · (0.3 - 0.1) = 1, the pull back toward the previous value 0.1.
    configureModelArgsSmoothingRegularization(0.0f, fixer, 12, {0.1, 0.2}, terms);
    EXPECT_TRUE(terms.empty());
    configureModelArgsSmoothingRegularization(5.0f, fixer, 12, {0.1}, terms);
    x[11] = 0.3;
    const auto rows = evaluate(terms, x);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NEAR(rows[0].value, 1.0, 1e-12);
    EXPECT_EQ(rows[0].derivatives[0], 5.0);
  }
}

TEST(FaceArgumentRegularization, PenaltyFunctions) {
  const auto log = getRegularizationFunction(3, 1.0);
  EXPECT_DOUBLE_EQ(log->calcFunction(-0.01), -1.0);
  EXPECT_EQ(log->calcDerivative(-0.01), 100.0);
  EXPECT_NEAR(log->calcFunction(0.5), std::log(2.0), 1e-15);
  EXPECT_DOUBLE_EQ(log->calcDerivative(0.5), 2.0);
  // Code 0 yields a tiny slope of 1e-10 whatever the second argument is, here 7. Unknown codes
  // give a null pointer, not an exception.
  EXPECT_DOUBLE_EQ(getRegularizationFunction(0, 7.0)->calcFunction(3.0), 3e-10);
  EXPECT_EQ(getRegularizationFunction(4, 1.0), nullptr);
  EXPECT_EQ(getRegularizationFunction(-1, 1.0), nullptr);
  // At and beyond the barrier the row stays finite and keeps rising.
  double previous = log->calcFunction(0.99);
  // The plain logarithm is infinite at 1 and undefined beyond it, so these points need the tangent
  // that replaces it. Comparing with the previous value shows that larger arguments still cost
  // more.
  for (const double x : {0.999999, 1.0, 1.5, 2.0, 1e6}) {
    SCOPED_TRACE(x);
    const double v = log->calcFunction(x);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(log->calcDerivative(x)));
    EXPECT_GT(v, previous);
    previous = v;
  }
  // Continuous at the switch to the tangent.
  const double limit = LogRegularizationFunction::LOG_BARRIER_LIMIT;
  EXPECT_NEAR(log->calcFunction(limit - 1e-12), log->calcFunction(limit + 1e-12), 1e-5);
}

TEST(FaceArgumentRegularization, RejectsUnusableDescriptions) {
  const cn::pnp::ParametersFixer fixer(std::vector<double>(10, 0.0), {});
  cn::pnp::RegularizationList terms;
  // The first description is valid and only the second has an unknown code. The list must still be
  // empty at the end, so nothing may be appended before the whole input has been checked.
  EXPECT_THROW(configureModelArgsRegularization(fixer, 6, 4, {term(0, 0, 1, 1.0), term(1, 1, 9, 1.0)},
                                                terms),
               SolverException);
  // With four arguments the valid indices are 0 to 3, so 4 is the first one out of range.
  EXPECT_THROW(configureModelArgsRegularization(fixer, 6, 4, {term(0, 4, 1, 1.0)}, terms),
               SolverException);
  EXPECT_TRUE(terms.empty());
}

TEST(FaceArgumentRegularization, CoverageSumsWeightedGradientLengths) {
  const FaceModel& face = test::testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  ::test::Rng rng(2);
  const auto points = test::randomSurfacePoints(rng, face.geo().geo, 4);
  const std::vector<double> args(model.argsCount(), 0.0);
  const std::vector<double> coverage = calculateFaceModelFeatureCoverage(model, points, args);
  ASSERT_EQ(coverage.size(), model.argsCount());
  // Recomputes the sum directly. Gradient lengths are taken per corner before weighting, so
  // corners that move in opposite directions do not cancel out.
  for (std::size_t a = 0; a < model.argsCount(); ++a) {
    double expected = 0.0;
    for (const auto& sp : points)
      for (int c = 0; c < 3; ++c)
        expected += sp.barycentric[c] * glm::length(model.grad(args, sp.pointIdxs[c])[a]);
    // The bound grows with large sums and stays at 1e-12 for sums near zero.
    EXPECT_NEAR(coverage[a], expected, 1e-12 * (1.0 + expected));
  }
}

}  // namespace
}  // namespace mn::solver::details
