/*
 * Checks the smoothing terms that hold a pose and focal length near earlier values, and the
 * objective that appends them to measurements. A term takes parameters in the free layout of a
 * ParametersFixer and yields one penalty residual, with derivatives for the parameters it touches.
 * The configure functions add a term only when its weight is non-zero and something it affects is
 * free. ObjectiveWithRegularization places the penalties after the inner residuals and their
 * derivatives in sparse Jacobian rows, and the last test solves such an objective.
 */
#include "solvers/lsq/regularization.h"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/make_shared.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/math/geometry_math.h"
#include "solvers/lsq/lm_solver.h"
#include "tests/solvers/lsq/test_objectives.h"
#include "tests/support/random.h"

namespace cn::pnp {
namespace {

constexpr std::size_t U = ParametersFixer::UNDEFINED_IDX;

// Row r, column c of the upper three rows holds 0.1 * (1 + 4r + c), for example 0.7 at row 1,
// column 2. These entries differ from one another, so a row taken for a column is noticed. GLM
// indexes the column first.
glm::mat4 someView() {
  glm::mat4 m(1.0f);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 3; ++r) m[c][r] = static_cast<float>(1 + r * 4 + c) * 0.1f;
  return m;
}

// The seven slots follow the start vector of the next test: rotation in 0 to 2, translation in 3
// to 5, then the focal length. A true entry means fixed.
std::vector<bool> fixedAt(std::initializer_list<std::size_t> ids) {
  std::vector<bool> mask(7, false);
  for (const std::size_t id : ids) mask[id] = true;
  return mask;
}

TEST(PoseSmoothing, TermsFollowWeightsAndFixedParameters) {
  const std::vector<double> start = {0.1, 0.2, 0.3, 1, 2, 3, 1000};
  const struct {
    const char* name;
    std::vector<bool> mask;
    float xy, z, rot;
    std::size_t terms;
  } cases[] = {
      {"all on, nothing fixed", fixedAt({}), 1, 1, 1, 4},
      {"xy only: rows 0 and 1", fixedAt({}), 1, 0, 0, 2},
      {"translation fixed: rotation only", fixedAt({3, 4, 5}), 1, 1, 1, 1},
      {"everything fixed: nothing", fixedAt({0, 1, 2, 3, 4, 5}), 1, 1, 1, 0},
      {"all weights 0", fixedAt({}), 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParametersFixer fixer(start, c.mask);
    RegularizationList terms;
    // A non-zero xy weight yields two terms, z one and rotation one, which gives 4 with everything
    // on. Previous values are passed in the free layout, hence the separation first.
    configureGlobalTransformSmoothingRegularization(c.xy, c.z, c.rot,
                                                    fixer.separateNotFixedParams(start), someView(),
                                                    false, fixer, terms);
    ASSERT_EQ(terms.size(), c.terms);
  }
  {
    SCOPED_TRACE("order x, y, z, rotation");
    const ParametersFixer fixer(start, fixedAt({}));
    RegularizationList terms;
    configureGlobalTransformSmoothingRegularization(1, 2, 3, start, someView(), true, fixer, terms);
    ASSERT_EQ(terms.size(), 4u);
    const glm::mat4 view = someView();
    for (int r = 0; r < 3; ++r) {
      const auto* t = dynamic_cast<const ModelViewTranslationRegularization*>(terms[r].get());
      ASSERT_NE(t, nullptr);
      // Term r takes row r of the view's upper-left 3 x 3 block as coefficients, and its targets
      // are the previous translation 1, 2, 3.
      EXPECT_EQ(t->coefficients(), (std::vector<double>{view[0][r], view[1][r], view[2][r]}));
      EXPECT_EQ(t->targets(), (std::vector<double>{1, 2, 3}));
    }
    EXPECT_NE(dynamic_cast<const RotationRegularization*>(terms[3].get()), nullptr);
  }
}

TEST(PoseSmoothing, TranslationTermSkipsFixedParameter) {
  const std::vector<double> start = {0, 0, 0, 1, 2, 3};
  const ParametersFixer fixer(start, {false, false, false, false, true, false});
  const std::vector<double> previous = {0, 0, 0, 10, 30};  // free layout
  const glm::vec4 row(0.5f, 0.25f, 2.0f, 9.0f);
  const ModelViewTranslationRegularization term(previous, row, AFFECTED_TR_IDS, fixer, 3.0);
  // Parameter 4 is fixed, so full indices 3 and 5 become 3 and 4 in the free layout, and the
  // coefficient 0.25 is dropped with it.
  EXPECT_EQ(term.affectedParamsIds(), (std::vector<std::size_t>{3, 4}));
  EXPECT_EQ(term.targets(), (std::vector<double>{10, 30}));
  EXPECT_EQ(term.coefficients(), (std::vector<double>{0.5, 2.0}));
  const std::vector<double> x = {0, 0, 0, 12, 29};
  // Weighted sum of coefficient times change: 3 * (0.5 * 2 + 2 * (-1)) = -3. The sign is kept.
  EXPECT_DOUBLE_EQ(term.computeRegularizationPenalty(x), 3.0 * (2 * 0.5 + (-1) * 2.0));
  std::vector<double> d(2);
  // The slopes are weight times coefficient, 3 * 0.5 and 3 * 2. They come out exact although 0.0
  // is passed and not the penalty -3 at x.
  term.fillDerivativesByAffectedParams(x, 0.0, d);
  EXPECT_EQ(d, (std::vector<double>{1.5, 6.0}));
}

TEST(PoseSmoothing, FocalTermOnlyForFreeFocalAndNonZeroWeight) {
  RegularizationList terms;
  configureFocalLengthSmoothingRegularization(0.0f, 1000.0, 6, terms);
  configureFocalLengthSmoothingRegularization(2.0f, 1000.0, U, terms);
  EXPECT_TRUE(terms.empty());
  configureFocalLengthSmoothingRegularization(2.0f, 1000.0, 6, terms);
  ASSERT_EQ(terms.size(), 1u);
  std::vector<double> x(7, 0.0);
  x[6] = 1010.0;
  EXPECT_DOUBLE_EQ(terms[0]->computeRegularizationPenalty(x), 20.0);
  // The base's forward difference of a linear term is its slope.
  const FocalLengthRegularization& exact = dynamic_cast<const FocalLengthRegularization&>(*terms[0]);
  std::vector<double> d(1);
  // The qualified call forces the base version instead of virtual dispatch. The difference starts
  // from the penalty at x, which the caller supplies: 2 * (1010 - 1000) = 20.
  exact.RegularizationBase::fillDerivativesByAffectedParams(x, 20.0, d);
  EXPECT_NEAR(d[0], 2.0, 1e-9);
}

TEST(PoseSmoothing, RotationPenaltyIsTheAngleOfTheShorterArc) {
  ::test::Rng rng(17);
  for (const bool rodrigues : {false, true}) {
    SCOPED_TRACE(rodrigues ? "Rodrigues" : "Euler");
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> previous(6, 0.0), current(6, 0.0);
      for (int i = 0; i < 3; ++i) previous[i] = rng.uniform(-1.5, 1.5);
      for (int i = 0; i < 3; ++i) current[i] = previous[i] + rng.uniform(-0.3, 0.3);
      const ParametersFixer fixer(previous, {});
      const RotationRegularization term(previous, AFFECTED_ROT_IDS, fixer, 2.0, rodrigues);
      // Unchanged rotation: zero up to the single-precision target.
      EXPECT_NEAR(term.computeRegularizationPenalty(previous), 0.0, 1e-5);
      const auto quat = [&](const std::vector<double>& p) {
        const glm::dvec3 v(p[0], p[1], p[2]);
        return rodrigues ? rodriguesToQuat(v) : eulerToQuat(v);
      };
      // The reference rounds the previous angles to float, as the term does with its target; in
      // double precision the two could differ by more than the 1e-9 allowed.
      const glm::dvec3 prevF(math::roundToFloat(previous[0]), math::roundToFloat(previous[1]),
                             math::roundToFloat(previous[2]));
      const glm::dquat q0 = rodrigues ? rodriguesToQuat(prevF) : eulerToQuat(prevF);
      const glm::dquat q1 = quat(current);
      // Twice the arc cosine of the dot product is the angle between the two rotations. abs folds
      // q and -q, which are the same rotation, into the shorter arc; min keeps a dot product
      // rounded above 1 from turning into NaN.
      const double angle = 2.0 * std::acos(std::min(1.0, std::abs(glm::dot(q0, q1))));
      EXPECT_NEAR(term.computeRegularizationPenalty(current), 2.0 * angle, 1e-9);
    }
  }
  {
    // Euler (pi - 0.01, 0, 0) and (-pi + 0.01, 0, 0) are 0.02 apart, though
    // their quaternions have opposite signs.
    const std::vector<double> previous = {M_PI - 0.01, 0, 0};
    const ParametersFixer fixer(previous, {});
    const RotationRegularization term(previous, AFFECTED_ROT_IDS, fixer, 1.0, false);
    // Without folding the sign the angle would come out as 2 pi - 0.02.
    EXPECT_NEAR(term.computeRegularizationPenalty({-M_PI + 0.01, 0, 0}), 0.02, 1e-6);
  }
}

TEST(PoseSmoothing, RotationWithAFixedComponentUsesItsValue) {
  // Euler x fixed at 0.8: the penalty is the true angle between the two
  // rotations with x = 0.8 in both.
  const std::vector<double> start = {0.8, 0.1, 0.2};
  const ParametersFixer fixer(start, {true, false, false});
  // The previous values come in the free layout, y and z, while x = 0.8 has to come from the
  // fixer.
  const RotationRegularization term({0.1, 0.2}, AFFECTED_ROT_IDS, fixer, 1.0, false);
  EXPECT_EQ(term.affectedParamsIds(), (std::vector<std::size_t>{0, 1}));
  const glm::dquat q0 = eulerToQuat(glm::dvec3(glm::vec3(0.8f, 0.1f, 0.2f)));
  const glm::dquat q1 = eulerToQuat(glm::dvec3(0.8, 0.4, -0.1));
  EXPECT_NEAR(term.computeRegularizationPenalty({0.4, -0.1}),
              2.0 * std::acos(std::min(1.0, std::abs(glm::dot(q0, q1)))), 1e-9);
}

TEST(PoseSmoothing, QuaternionHelpersMatchGlm) {
  ::test::Rng rng(9);
  for (int i = 0; i < 10; ++i) {
    const glm::dvec3 v(rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-2, 2));
    const glm::dquat expected = glm::dquat(v);  // GLM's Euler constructor, R = Rz Ry Rx
    const glm::dquat q = eulerToQuat(v);
    EXPECT_NEAR(std::abs(glm::dot(q, expected)), 1.0, 1e-12);
    // The rotation vector of axis n and angle |v|.
    const double angle = glm::length(v);
    const glm::dquat axisAngle = glm::angleAxis(angle, v / angle);
    EXPECT_NEAR(std::abs(glm::dot(rodriguesToQuat(v), axisAngle)), 1.0, 1e-12);
  }
}

TEST(ObjectiveWithRegularization, WeightsMeasurementsNotTerms) {
  const auto inner = boost::make_shared<test::FunctionObjective>(
      2, 2, [](const std::vector<double>& x, std::vector<double>& r, MatrixCv<double>* J) {
        r[0] = x[0] * x[1];
        r[1] = x[0] - 3;
        if (J) {
          (*J)(0, 0) = x[1];
          (*J)(0, 1) = x[0];
          (*J)(1, 0) = 1;
          (*J)(1, 1) = 0;
        }
        return true;
      });
  const RegularizationList terms = {boost::make_shared<FocalLengthRegularization>(5.0, 1, 0.5)};
  const ObjectiveWithRegularization objective(inner, terms, 2.0);
  ASSERT_EQ(objective.measurementCount(), 3u);
  // The sparse pattern is laid down here, one row per term with its affected index; computeView
  // then fills in the values.
  MatrixWithRegularization J = objective.initializeJacobian();
  ASSERT_EQ(J.sparseRows.size(), 1u);
  EXPECT_EQ(J.sparseRows[0].indices, std::vector<std::size_t>{1});
  EXPECT_EQ(J.rows, 3u);
  std::vector<double> r(3);
  // At (2, 4) the measurements 8 and -1 are doubled to 16 and -2, and their Jacobian rows
  // likewise. The focal term gives 0.5 * (4 - 5) = -0.5 and slope 0.5, untouched by the factor 2.
  ASSERT_TRUE(objective.computeView({2, 4}, ResidualRange(r), J, true));
  EXPECT_EQ(r, (std::vector<double>{16, -2, -0.5}));
  EXPECT_EQ(J.dense(0, 0), 8.0);
  EXPECT_EQ(J.dense(0, 1), 4.0);
  EXPECT_EQ(J.dense(1, 0), 2.0);
  EXPECT_EQ(J.sparseRows[0].values, std::vector<double>{0.5});
}

TEST(ObjectiveWithRegularization, SmoothedPoseStaysBetweenMeasurementAndPrevious) {
  // Parameters: rotation (3), translation (3). The measurement pulls the
  // translation to (1, 2, 3) and the rotation to 0; a strong z smoothing
  // term (identity view) holds z near its previous value 0.
  const auto inner = boost::make_shared<test::FunctionObjective>(
      6, 6, [](const std::vector<double>& x, std::vector<double>& r, MatrixCv<double>* J) {
        const double target[6] = {0, 0, 0, 1, 2, 3};
        for (std::size_t i = 0; i < 6; ++i) r[i] = x[i] - target[i];
        if (J) {
          // Only the diagonal is written afterwards, so whatever the matrix held has to be cleared
          // first.
          J->setTo(0.0);
          for (std::size_t i = 0; i < 6; ++i) (*J)(i, i) = 1.0;
        }
        return true;
      });
  const std::vector<double> previous(6, 0.0);
  const ParametersFixer fixer(previous, {});
  RegularizationList terms;
  configureGlobalTransformSmoothingRegularization(0.0f, 3.0f, 0.0f, previous, glm::mat4(1.0f),
                                                  false, fixer, terms);
  const ObjectiveWithRegularization objective(inner, terms, 1.0);
  for (const bool svd : {false, true}) {
    std::vector<double> x = previous;
    RegularizedLMSolver solver(50, 1e-12);
    ASSERT_TRUE(solver.run(x, objective, svd, {}));
    EXPECT_NEAR(x[3], 1.0, 1e-9);
    EXPECT_NEAR(x[4], 2.0, 1e-9);
    // Setting the derivative to zero gives (z - 3) + 9z = 0, so z = 0.3. The other two translation
    // components have no smoothing term here and reach 1 and 2.
    EXPECT_NEAR(x[5], 3.0 / 10.0, 1e-9);  // min (z - 3)^2 + (3 z)^2
  }
}

}  // namespace
}  // namespace cn::pnp
