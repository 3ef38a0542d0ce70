/*
 * Checks the residuals and the analytic Jacobian of the reprojection objective against central
 * differences, OpenCV and a plain per-point formula. A full parameter vector holds three rotation
 * entries, three translation entries and sometimes a focal length. ParametersFixer removes the
 * fixed entries, and the objective is evaluated at what remains, giving two residual rows per
 * point and one Jacobian column per free entry. The fixer must be built from the final full
 * vector, because the fixed values come from it. The remaining tests cover the focal length's
 * effect on the projection, w near zero and an empty point set.
 */
#include "solvers/pnp/pnp_objective.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "core/math/geometry_math.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/parameters_fixer.h"
#include "solvers/pnp/detail/pose_parameters.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace cn::pnp {
namespace {

// Row k is the derivative by angle k, with the nine entries of R in row order, so entry 3 * r + c
// belongs to R(r, c). Row 0 has -1 at entry 5, R(1, 2), and 1 at entry 7, R(2, 1), which is a
// small turn about x.
TEST(PnPObjective, EulerJacobianRowsAtZeroAngles) {
  const auto e = PnPObjective::eulerJacobian(glm::dvec3(0.0));
  const double expected[3][9] = {
      {0, 0, 0, 0, 0, -1, 0, 1, 0}, {0, 0, 1, 0, 0, 0, -1, 0, 0}, {0, -1, 0, 1, 0, 0, 0, 0, 0}};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 9; ++j) EXPECT_EQ(e[k][j], expected[k][j]) << "row " << k << " entry " << j;
}

TEST(PnPObjective, EulerJacobianIsTheDerivativeOfTheRotation) {
  test::Rng rng(3);
  // The step balances two errors: the central difference is off by about h * h = 1e-12, and double
  // rounding divided by h adds about 1e-10. Both are far below the 1e-7 tolerance.
  const double h = 1e-6;
  for (int trial = 0; trial < 5; ++trial) {
    const glm::dvec3 angles(rng.uniform(-3, 3), rng.uniform(-1.5, 1.5), rng.uniform(-3, 3));
    const auto e = PnPObjective::eulerJacobian(angles);
    for (int k = 0; k < 3; ++k) {
      glm::dvec3 plus = angles, minus = angles;
      plus[k] += h;
      minus[k] -= h;
      // glm stores columns first, so R(r, c) is read as rp[c][r] below, while the Jacobian row
      // uses 3 * r + c. Swapping the two would compare against the transposed rotation.
      const glm::dmat4 rp = math::toMat4<double>(plus, glm::dvec3(0.0));
      const glm::dmat4 rm = math::toMat4<double>(minus, glm::dvec3(0.0));
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(e[k][3 * r + c], (rp[c][r] - rm[c][r]) / (2 * h), 1e-7)
              << "trial " << trial << " angle " << k << " R(" << r << "," << c << ")";
    }
  }
}

// The Rodrigues form must be OpenCV's rotation and Jacobian layout.
TEST(PnPObjective, RodriguesMatchesOpenCv) {
  test::Rng rng(8);
  // The zero and 1e-9 vectors test the limit where dividing by the angle breaks down. The fourth
  // has length sqrt(9.5) = 3.08 and the last 3.14159, both close to a half turn, where the sine
  // nears zero.
  const glm::dvec3 vectors[] = {{0.0, 0.0, 0.0},
                                {1e-9, -2e-9, 0.5e-9},
                                {0.3, -0.2, 0.1},
                                {2.5, 1.0, -1.5},
                                {0.0, 3.14159, 0.0}};
  for (const glm::dvec3& v : vectors) {
    SCOPED_TRACE(testing::PrintToString(std::vector<double>{v.x, v.y, v.z}));
    std::optional<std::array<glm::dmat3, 3>> d;
    const glm::dmat4 m =
        PnPObjective::createModelAndDifferential(v, glm::dvec3(1, 2, 3), true, true, &d);
    ASSERT_TRUE(d.has_value());
    cv::Matx33d r;
    // Row k belongs to component k of the rotation vector and column 3 * row + col to one entry of
    // R. The differential under test holds one glm matrix per component instead, hence the index
    // (*d)[k][col][row].
    cv::Matx<double, 3, 9> jac;
    cv::Rodrigues(cv::Vec3d(v.x, v.y, v.z), r, jac);
    for (int row = 0; row < 3; ++row) {
      EXPECT_EQ(m[3][row], row + 1.0);
      for (int col = 0; col < 3; ++col) {
        EXPECT_NEAR(m[col][row], r(row, col), 1e-12);
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR((*d)[k][col][row], jac(k, 3 * row + col), 1e-7) << k << " " << row << col;
      }
    }
  }
}

// In the mask, true fixes the entry at that index and an empty mask leaves all entries free. Index
// 6 is the focal length, so a mask has seven entries when withFocal is set.
struct JacobianCase {
  const char* name;
  bool useRodrigues;
  bool withFocal;
  std::vector<bool> mask;
};

// Every analytic column against central differences of the residuals.
TEST(PnPObjective, JacobianMatchesCentralDifferences) {
  const JacobianCase cases[] = {
      {"rodrigues, pose", true, false, {}},
      {"euler, pose", false, false, {}},
      {"rodrigues, focal", true, true, {}},
      {"euler, focal, rotation 1 and translation 4 fixed",
       false,
       true,
       {false, true, false, false, true, false, false}},
      {"rodrigues, focal fixed", true, true, {false, false, false, false, false, false, true}},
  };
  test::SceneOptions options;
  options.points = 12;
  options.noisePx = 2.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const auto scene = test::makeScene(options, seed);
      std::vector<double> all =
          c.withFocal ? detail::buildParamsWithFocalLength(c.useRodrigues, scene.mvp.model,
                                                           scene.focal * 1.1)
                      : detail::matrixToRotationTranslationVec(scene.mvp.model, c.useRodrigues);
      // Shifting a rotation and a translation entry moves the evaluation away from the scene's own
      // pose. This happens before the fixer is built, so the case that fixes entry 4 holds it at
      // the shifted value.
      all[0] += 0.05;
      all[4] += 0.1;
      const ParametersFixer fixer(all, c.mask);
      const PnPObjective objective(scene.object, scene.image, scene.mvp.view, scene.mvp.projection,
                                   fixer, c.useRodrigues, nullptr, {});
      // Fixing entries 1 and 4 of seven leaves entries 0, 2, 3, 5 and 6, so x has five values and
      // column 1 of the Jacobian belongs to entry 2.
      const std::vector<double> x = fixer.separateNotFixedParams(all);
      const std::size_t m = objective.measurementCount();
      ASSERT_EQ(m, 2 * scene.object.size());
      ASSERT_EQ(objective.paramCount(), x.size());

      MatrixCv<double> jacobian = objective.initializeJacobian();
      std::vector<double> r(m);
      ASSERT_TRUE(objective.computeView(x, ResidualRange(r), jacobian, true));
      for (std::size_t k = 0; k < x.size(); ++k) {
        // The step grows with the parameter: an angle of 0.3 gets 1e-6, a focal length of 1000
        // gets 1e-3. A fixed 1e-6 would leave the difference of the residuals for a large focal
        // length closer to rounding noise.
        const double h = 1e-6 * std::max(1.0, std::abs(x[k]));
        std::vector<double> plus = x, minus = x;
        plus[k] += h;
        minus[k] -= h;
        std::vector<double> rp(m), rm(m);
        MatrixCv<double> unused = objective.initializeJacobian();
        objective.computeView(plus, ResidualRange(rp), unused, false);
        objective.computeView(minus, ResidualRange(rm), unused, false);
        for (std::size_t i = 0; i < m; ++i) {
          const double numeric = (rp[i] - rm[i]) / (2 * h);
          EXPECT_NEAR(jacobian(i, k), numeric, 1e-4 * std::max(1.0, std::abs(numeric)))
              << "seed " << seed << " row " << i << " column " << k;
        }
      }
    }
  }
}

// The per-point formula, written plainly with GLM: clip = P V M (X, 1),
// r = clip.xy / w, and the quotient rule per free column.
void referenceRow(const PnPObjective& objective, const ParametersFixer& fixer,
                  const std::vector<double>& x, bool useRodrigues, const glm::mat4& view,
                  const glm::mat4& projection, const glm::vec3& object, const glm::vec2& image,
                  double* r, double* jx, double* jy) {
  // Puts the fixed values back, because the projection and the model need the full vector. A
  // length of seven signals that the last entry replaces the focal length, with the y entry
  // divided by the aspect.
  const std::vector<double> full = fixer.mergeParams(x);
  glm::dmat4 p(projection);
  if (full.size() == 7) {
    p[0][0] = full[6];
    p[1][1] = full[6] / objective.focalAspect();
  }
  std::optional<std::array<glm::dmat3, 3>> d;
  const glm::dmat4 model = PnPObjective::createModelAndDifferential(
      {full[0], full[1], full[2]}, {full[3], full[4], full[5]}, true, useRodrigues, &d);
  const glm::dmat4 pv = p * glm::dmat4(view);
  const glm::dvec4 X(glm::dvec3(object), 1.0);
  const glm::dvec4 clip = pv * model * X;
  const double w = clip.w;
  r[0] = clip.x / w - image.x;
  r[1] = clip.y / w - image.y;
  for (std::size_t k = 0; k < fixer.notFixedSize(); ++k) {
    const std::size_t q = fixer.notFixedToAllIdx(k);
    glm::dvec4 dclip;
    if (q < 3) {
      // The derivative of the model by a rotation entry has the 3 x 3 derivative in its corner and
      // zeros elsewhere: the translation does not depend on the rotation and the bottom row is
      // constant.
      glm::dmat4 dm(0.0);
      for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) dm[c][row] = (*d)[q][c][row];
      dclip = pv * dm * X;
    } else if (q < 6) {
      // A unit change of one translation entry adds that column of P V to clip, since the last
      // component of X is 1.
      dclip = pv[static_cast<int>(q - 3)];
    } else {
      // The focal length scales the camera x and y but does not enter w, so the quotient rule
      // reduces to one division. For y the projection entry is focal / aspect, which brings in the
      // extra divisor.
      const glm::dvec4 cam = glm::dmat4(view) * model * X;
      jx[k] = cam.x / w;
      jy[k] = cam.y / objective.focalAspect() / w;
      continue;
    }
    jx[k] = (dclip.x * w - dclip.w * clip.x) / (w * w);
    jy[k] = (dclip.y * w - dclip.w * clip.y) / (w * w);
  }
}

TEST(PnPObjective, BlockedEvaluationMatchesThePlainFormulaForEveryPointCount) {
  // The evaluation runs over blocks of points (vector kernels of each width
  // this processor runs, or plain loops): every point count must give the
  // plain per-point values, with and without row factors folded into the
  // Jacobian, and the same residuals with and without the Jacobian.
  const JacobianCase cases[] = {
      {"rodrigues, focal", true, true, {}},
      {"euler, focal, rotation 1 and translation 4 fixed",
       false,
       true,
       {false, true, false, false, true, false, false}},
      {"rodrigues, pose", true, false, {}},
  };
  ::test::Rng rng(31);
  // The kernel cap is set by a free function and outlives the objectives built here. The
  // destructor puts it back to 2 even when a failed ASSERT_TRUE leaves the test early, so later
  // tests do not run with a lowered cap.
  struct RestoreKernels {
    ~RestoreKernels() { detail::capPnPObjectiveKernels(2); }
  } restore;
  for (const int level : {2, 1, 0}) {
    detail::capPnPObjectiveKernels(level);
    for (const auto& c : cases) {
      // The counts give whole blocks and leftovers for widths of four and eight: 5 = 4 + 1, 13 = 8
      // + 5 and 37 = 4 * 8 + 5. Counts 1 and 3 do not fill a single block.
      for (const std::size_t points : {1u, 3u, 4u, 5u, 8u, 9u, 13u, 37u}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(points) +
                     " points, kernel level " + std::to_string(level));
        test::SceneOptions options;
        options.points = points;
        options.noisePx = 2.0;
        const auto scene = test::makeScene(options, 40 + points);
        std::vector<double> all =
            c.withFocal ? detail::buildParamsWithFocalLength(c.useRodrigues, scene.mvp.model,
                                                             scene.focal * 1.1)
                        : detail::matrixToRotationTranslationVec(scene.mvp.model, c.useRodrigues);
        all[1] -= 0.03;
        all[5] += 0.2;
        const ParametersFixer fixer(all, c.mask);
        const PnPObjective objective(scene.object, scene.image, scene.mvp.view,
                                     scene.mvp.projection, fixer, c.useRodrigues, nullptr, {});
        const std::vector<double> x = fixer.separateNotFixedParams(all);
        const std::size_t m = objective.measurementCount();
        const std::size_t n = x.size();
        std::vector<double> factors(m);
        for (double& f : factors) f = rng.uniform(0.1, 2.0);

        MatrixCv<double> J = objective.initializeJacobian(),
                         scaled = objective.initializeJacobian();
        std::vector<double> r(m), rScaled(m), rOnly(m);
        ASSERT_TRUE(objective.computeImpl(x, ResidualRange(r), J, true));
        // The factors multiply Jacobian rows, while the residuals are expected back unscaled:
        // rScaled is later compared with r itself. With a factor of 0.5, a row entry of 8 becomes
        // 4 and its residual stays.
        ASSERT_TRUE(objective.computeImplScaled(x, ResidualRange(rScaled), scaled, factors.data()));
        // Has no size, which is enough here because the last argument asks for residuals alone.
        MatrixCv<double> unused;
        ASSERT_TRUE(objective.computeImpl(x, ResidualRange(rOnly), unused, false));
        for (std::size_t i = 0; i < points; ++i) {
          double ref[2], jx[7], jy[7];
          referenceRow(objective, fixer, x, c.useRodrigues, scene.mvp.view, scene.mvp.projection,
                       scene.object[i], scene.image[i], ref, jx, jy);
          for (int a = 0; a < 2; ++a) {
            // The rows of a point are adjacent, x first: point 2 fills rows 4 and 5.
            const std::size_t row = 2 * i + static_cast<std::size_t>(a);
            const double tol = 1e-9 * (1.0 + std::abs(ref[a]));
            EXPECT_NEAR(r[row], ref[a], tol) << "row " << row;
            // Exact comparison, unlike the tolerance against the reference: asking for the
            // Jacobian must not alter the residual by even one rounding.
            EXPECT_EQ(rOnly[row], r[row]) << "row " << row;
            EXPECT_EQ(rScaled[row], r[row]) << "row " << row;
            for (std::size_t k = 0; k < n; ++k) {
              const double expected = a == 0 ? jx[k] : jy[k];
              EXPECT_NEAR(J(row, k), expected, 1e-9 * (1.0 + std::abs(expected)))
                  << "row " << row << " column " << k;
              EXPECT_NEAR(scaled(row, k), J(row, k) * factors[row],
                          1e-14 * (1.0 + std::abs(J(row, k) * factors[row])))
                  << "row " << row << " column " << k;
            }
          }
        }
      }
    }
  }
}

TEST(PnPObjective, SevenParametersReplaceFocalAndKeepAspect) {
  test::SceneOptions options;
  options.points = 6;
  const auto scene = test::makeScene(options, 9);
  glm::mat4 projection = scene.mvp.projection;
  projection[1][1] = projection[0][0] * 0.5f;  // aspect 2
  const double focal = 1234.0;
  glm::mat4 expectedProjection = projection;
  expectedProjection[0][0] = static_cast<float>(focal);
  expectedProjection[1][1] = static_cast<float>(focal / 2.0);

  const std::vector<double> six = detail::matrixToRotationTranslationVec(scene.mvp.model, true);
  std::vector<double> seven = six;
  seven.push_back(focal);
  const ParametersFixer fixer6(six, {});
  const ParametersFixer fixer7(seven, {});
  // The focal length of 1234 arrives as a parameter here and through the projection matrix in the
  // second objective. With aspect 2 the y entry becomes 617 in both, so the residuals must agree
  // although this projection still contains the scene's focal length.
  const PnPObjective withFocal(scene.object, scene.image, scene.mvp.view, projection, fixer7, true,
                               nullptr, {});
  const PnPObjective reference(scene.object, scene.image, scene.mvp.view, expectedProjection,
                               fixer6, true, nullptr, {});
  std::vector<double> a(12), b(12);
  MatrixCv<double> j7 = withFocal.initializeJacobian(), j6 = reference.initializeJacobian();
  withFocal.computeView(seven, ResidualRange(a), j7, false);
  reference.computeView(six, ResidualRange(b), j6, false);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3) << i;
}

TEST(PnPObjective, ClampsWNearZeroToFiniteResiduals) {
  // A projection whose w is the camera z: points at z = 0 and z = -1e-9.
  glm::mat4 projection(1.0f);
  // With these two entries w equals z. The expected values show w held at least eps away from zero
  // with its sign kept: z = 0 becomes eps and z = -1e-9 becomes -eps. As eps is 2^-23, the first
  // residual is 1 / eps = 8388608 and the third is its negative. The image points are zero, so the
  // residuals are the projections themselves.
  projection[2][3] = 1.0f;
  projection[3][3] = 0.0f;
  const std::vector<glm::vec3> object = {{1.0f, 2.0f, 0.0f}, {1.0f, 2.0f, -1e-9f}};
  const std::vector<glm::vec2> image = {{0.0f, 0.0f}, {0.0f, 0.0f}};
  const std::vector<double> params = {0, 0, 0, 0, 0, 0};
  const ParametersFixer fixer(params, {});
  const PnPObjective objective(object, image, glm::mat4(1.0f), projection, fixer, true, nullptr,
                               {});
  std::vector<double> r(4);
  MatrixCv<double> j = objective.initializeJacobian();
  ASSERT_TRUE(objective.computeView(params, ResidualRange(r), j, true));
  const double eps = 1.1920928955078125e-07;
  EXPECT_DOUBLE_EQ(r[0], 1.0 / eps);
  EXPECT_DOUBLE_EQ(r[1], 2.0 / eps);
  EXPECT_DOUBLE_EQ(r[2], -1.0 / eps);
  EXPECT_DOUBLE_EQ(r[3], -2.0 / eps);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 6; ++k) EXPECT_TRUE(std::isfinite(j(i, k)));
}

TEST(PnPObjective, NoPointsHasNoMeasurements) {
  const std::vector<glm::vec3> object;
  const std::vector<glm::vec2> image;
  const std::vector<double> params = {0, 0, 0, 0, 0, -5};
  const ParametersFixer fixer(params, {});
  const PnPObjective objective(object, image, glm::mat4(1.0f), test::pixelProjection(800, 320, 240),
                               fixer, true, nullptr, {});
  // No points means zero rows, and the evaluation must still report success with an empty residual
  // range.
  EXPECT_EQ(objective.measurementCount(), 0u);
  std::vector<double> r;
  MatrixCv<double> j = objective.initializeJacobian();
  EXPECT_TRUE(objective.computeView(params, ResidualRange(r), j, true));
}

}  // namespace
}  // namespace cn::pnp
