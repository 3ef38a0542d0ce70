/*
 * Runs the vector kernels for small normal equations directly, then the trait functions that
 * compute J^T J and J^T r in one pass. Kernel results are compared with sequential sums over
 * Jacobians whose buffer has no slack at the end. The fused results of the traits are compared
 * with those of the two separate products, including the exception text for mismatched shapes.
 * Outputs are prefilled with NaN or 7, so that an entry left unwritten, or written before a
 * refusal, shows up.
 */
#include "solvers/lsq/detail/normal_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solvers/lsq/lsq_exception.h"
#include "solvers/lsq/matrix_traits.h"
#include "solvers/lsq/matrix_with_regularization.h"
#include "tests/solvers/lsq/test_objectives.h"
#include "tests/support/random.h"

namespace cn::pnp {
namespace {

using detail::SimdLevel;

// Filler for outputs that must be overwritten: a comparison with NaN fails, so a skipped entry
// cannot pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* levelName(SimdLevel level) {
  return level == SimdLevel::Avx512 ? "AVX-512" : level == SimdLevel::Avx2 ? "AVX2" : "scalar";
}

// The vector levels this processor runs; the narrower kernel is run on a
// wider processor too.
std::vector<SimdLevel> runnableLevels() {
  // Levels are compared by their integer values, so the enumerators must rise with the vector
  // width. On a processor with neither level the list is empty and a loop over it checks nothing.
  std::vector<SimdLevel> levels;
  for (const SimdLevel level : {SimdLevel::Avx2, SimdLevel::Avx512})
    if (static_cast<int>(level) <= static_cast<int>(detail::simdLevel())) levels.push_back(level);
  return levels;
}

// A Jacobian whose buffer ends exactly at the last row's n-th entry, so that
// AddressSanitizer reports any read past it.
struct TightJacobian {
  // step is the distance between row starts, counted in doubles; entries from n up to step are
  // gaps that belong to no column.
  std::size_t rows, n, step;
  std::vector<double> values;
  std::vector<double> residuals;

  double at(std::size_t k, std::size_t i) const { return values[k * step + i]; }
};

TightJacobian makeTight(std::size_t rows, std::size_t n, std::size_t step, std::uint64_t seed) {
  ::test::Rng rng(seed);
  TightJacobian J{rows, n, step, {}, {}};
  // The gap after the last row is left out: 3 rows with n = 4 and step = 7 need 21 - 3 = 18
  // values, the last row taking 14 to 17. Zero rows need their own case, as the unsigned
  // subtraction would wrap when step exceeds n.
  J.values.assign(rows == 0 ? 0 : rows * step - (step - n), 0.0);
  for (double& v : J.values) v = rng.uniform(-2.0, 2.0);
  J.residuals.resize(rows);
  for (double& v : J.residuals) v = rng.normal(0.0, 3.0);
  return J;
}

// Entry-wise check against the sequential sums, to 1e-12 of the sum of the
// products' magnitudes (the scale of the rounding error of any order).
void expectNormalEquations(const TightJacobian& J, const std::vector<double>& A,
                           const std::vector<double>* g) {
  const std::size_t n = J.n;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0, scale = 0.0;
      for (std::size_t k = 0; k < J.rows; ++k) {
        sum += J.at(k, i) * J.at(k, j);
        scale += std::abs(J.at(k, i) * J.at(k, j));
      }
      // With zero rows the tolerance is 0 and the entry has to be exactly 0.
      ASSERT_NEAR(A[i * n + j], sum, 1e-12 * scale) << "A(" << i << ", " << j << ")";
      ASSERT_EQ(A[i * n + j], A[j * n + i]) << "A is not symmetric at " << i << ", " << j;
    }
    if (g == nullptr) continue;
    double sum = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < J.rows; ++k) {
      sum += J.at(k, i) * J.residuals[k];
      scale += std::abs(J.at(k, i) * J.residuals[k]);
    }
    ASSERT_NEAR((*g)[i], sum, 1e-12 * scale) << "g(" << i << ")";
  }
}

TEST(NormalKernels, MatchPlainSumsForEveryWidthRowCountAndStride) {
  for (const SimdLevel level : runnableLevels()) {
    for (std::size_t n = 1; n <= 8; ++n) {
      for (const std::size_t rows : {0, 1, 2, 3, 17, 2000}) {
        for (const std::size_t step : {n, n + 3}) {
          SCOPED_TRACE(std::string(levelName(level)) + " n=" + std::to_string(n) +
                       " rows=" + std::to_string(rows) + " step=" + std::to_string(step));
          const TightJacobian J = makeTight(rows, n, step, 100 * n + rows + step);
          // Zero rows still count as handled: the kernel must return true and replace the NaN
          // filler with zeros.
          std::vector<double> A(n * n, kNaN), g(n, kNaN);
          ASSERT_TRUE(detail::normalEquationsSmall(J.values.data(), rows, n, step,
                                                   J.residuals.data(), A.data(), g.data(),
                                                   level));
          expectNormalEquations(J, A, &g);

          std::vector<double> matrixOnly(n * n, kNaN);
          ASSERT_TRUE(detail::normalMatrixSmall(J.values.data(), rows, n, step,
                                                matrixOnly.data(), level));
          expectNormalEquations(J, matrixOnly, nullptr);
        }
      }
    }
  }
}

TEST(NormalKernels, DeclineWithoutTouchingOutputs) {
  const TightJacobian J = makeTight(5, 9, 9, 3);
  struct Case {
    const char* name;
    std::size_t n, step;
    SimdLevel level;
  };
  // Bad shapes are refused even at the widest level, which is requested here whatever the
  // processor supports, so the refusal has to come before any vector instruction. The last case
  // has a valid shape and is declined for its level alone.
  const Case cases[] = {
      {"no columns", 0, 0, SimdLevel::Avx512},
      {"nine columns", 9, 9, SimdLevel::Avx512},
      {"rows overlap", 4, 3, SimdLevel::Avx512},
      {"scalar level", 4, 9, SimdLevel::Scalar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for nine columns, so a kernel that wrongly accepted the widest case would change a 7
    // instead of writing out of bounds.
    std::vector<double> A(81, 7.0), g(9, 7.0);
    EXPECT_FALSE(detail::normalEquationsSmall(J.values.data(), J.rows, c.n, c.step,
                                              J.residuals.data(), A.data(), g.data(), c.level));
    EXPECT_FALSE(detail::normalMatrixSmall(J.values.data(), J.rows, c.n, c.step, A.data(),
                                           c.level));
    EXPECT_EQ(A, std::vector<double>(81, 7.0));
    EXPECT_EQ(g, std::vector<double>(9, 7.0));
  }
}

// The tolerance is relative with a floor: 5e-11 for an expected 50, but 1e-12 for anything below 1
// in magnitude, where cancellation could make a purely relative bound too strict.
void expectCloseRelative(double value, double expected) {
  EXPECT_NEAR(value, expected, 1e-12 * std::max(1.0, std::abs(expected)));
}

TEST(DefaultMatrixTraits, NormalEquationsEqualTheSeparateProducts) {
  using Traits = DefaultMatrixTraits<MatrixCv<double>>;
  for (const std::size_t n : {3, 7, 12}) {  // 12 takes the general products
    for (const std::size_t rows : {1, 2, 250}) {
      const MatrixCv<double> big = test::randomMatrix(rows + 2, n + 3, 50 + n + rows);
      // Contiguous rows, and a view whose rows are a stride apart and whose
      // last row ends the storage.
      for (const MatrixCv<double>& J :
           {test::randomMatrix(rows, n, 7 * n + rows), big.view(2, rows + 2, 3, n + 3)}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " rows=" + std::to_string(rows) +
                     " step=" + std::to_string(J.step()));
        ::test::Rng rng(n + rows);
        std::vector<double> r(rows + 1);  // longer than needed is allowed
        for (double& v : r) v = rng.normal();

        MatrixCv<double> expectedA(n, n, 0.0);
        std::vector<double> expectedG(n, 0.0);
        Traits::transposeAndMul(J, expectedA);
        Traits::transposeAndMulByVec(J, r, expectedG);

        MatrixCv<double> A(n, n, kNaN);
        std::vector<double> g(n, kNaN);
        Traits::normalEquations(J, r, A, g);
        for (std::size_t i = 0; i < n; ++i) {
          expectCloseRelative(g[i], expectedG[i]);
          for (std::size_t j = 0; j < n; ++j) expectCloseRelative(A(i, j), expectedA(i, j));
        }
      }
    }
  }
}

// The message the separate products throw, or "" when they do not.
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const LsqException& e) {
    return e.what();
  }
  return "";
}

TEST(DefaultMatrixTraits, NormalEquationsRejectMismatchedShapesLikeTheSeparateProducts) {
  using Traits = DefaultMatrixTraits<MatrixCv<double>>;
  const MatrixCv<double> J = test::randomMatrix(10, 7, 5);
  struct Case {
    const char* name;
    std::size_t aRows, aCols, gSize, rSize;
  };
  const Case cases[] = {
      {"normal matrix too small", 6, 6, 7, 10},
      {"normal matrix not square", 7, 8, 7, 10},
      {"gradient too short", 7, 7, 6, 10},
      {"fewer residuals than rows", 7, 7, 7, 9},
      {"everything wrong", 3, 3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> r(c.rSize, 1.0);
    MatrixCv<double> A(c.aRows, c.aCols, 7.0);
    std::vector<double> g(c.gSize, 7.0);
    // When several shapes are wrong, the expected message is that of the first product to throw in
    // this order. The clone is needed because copies of MatrixCv share storage: with a gradient
    // that is too short, the matrix product succeeds first and would overwrite the 7s of A checked
    // below.
    const std::string expected = messageOf([&] {
      MatrixCv<double> a = A.clone();
      std::vector<double> gg = g;
      Traits::transposeAndMul(J, a);
      Traits::transposeAndMulByVec(J, r, gg);
    });
    // Two calls that both fail to throw would give equal empty strings, so a real message is
    // required first.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(messageOf([&] { Traits::normalEquations(J, r, A, g); }), expected);
    // Nothing written before the throw.
    for (std::size_t i = 0; i < A.rows(); ++i)
      for (std::size_t j = 0; j < A.cols(); ++j) EXPECT_EQ(A(i, j), 7.0);
    EXPECT_EQ(g, std::vector<double>(c.gSize, 7.0));
  }
}

TEST(MatrixWithRegularizationTraits, NormalEquationsEqualTheSeparateProducts) {
  using Traits = MatrixWithRegularizationTraits;
  // 30 dense and 2 sparse rows pair with 32 residuals, r[30] and r[31] belonging to the sparse
  // ones. The first sparse row adds 2.25 to A(0, 0), -0.75 to A(0, 6) and A(6, 0), and 0.25 to
  // A(6, 6); the second adds 4 to A(3, 3).
  const MatrixWithRegularization J(test::randomMatrix(30, 7, 9),
                                   {SparseVectorD{{0, 6}, {1.5, -0.5}}, SparseVectorD{{3}, {2.0}}});
  std::vector<double> r(32);
  ::test::Rng rng(12);
  for (double& v : r) v = rng.normal();
  MatrixWithRegularization expectedA(7, 7, 0.0), A(7, 7, kNaN);
  std::vector<double> expectedG(7, 0.0), g(7, kNaN);
  Traits::transposeAndMul(J, expectedA);
  Traits::transposeAndMulByVec(J, r, expectedG);
  Traits::normalEquations(J, r, A, g);
  // The fused pass sums in another order than the separate products: equal
  // to rounding.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NEAR(g[i], expectedG[i], 1e-12 * (1.0 + std::abs(expectedG[i])));
    for (std::size_t j = 0; j < 7; ++j)
      EXPECT_NEAR(A.dense(i, j), expectedA.dense(i, j), 1e-12 * (1.0 + std::abs(expectedA.dense(i, j))));
  }
}

}  // namespace
}  // namespace cn::pnp
