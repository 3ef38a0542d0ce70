#include "solvers/lsq/detail/loss_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "solvers/lsq/detail/vector_kernels.h"
#include "tests/support/random.h"

namespace cn::pnp::detail {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every instruction set this processor runs; the wider forms are capped
// down to the narrower ones, so each form is checked on a wide processor.
std::vector<SimdLevel> levelsHere() {
  std::vector<SimdLevel> levels = {SimdLevel::Scalar};
  if (simdLevel() >= SimdLevel::Avx2) levels.push_back(SimdLevel::Avx2);
  if (simdLevel() >= SimdLevel::Avx512) levels.push_back(SimdLevel::Avx512);
  return levels;
}

const char* name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Avx512:
      return "avx512";
    case SimdLevel::Avx2:
      return "avx2";
    default:
      return "scalar";
  }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Residual-like values: a normal core, 10 % gross outliers, sign mixed.
std::vector<double> residuals(::test::Rng& rng, std::size_t n) {
  std::vector<double> r(n);
  for (double& v : r) {
    v = rng.normal(0.0, 1.0);
    if (rng.uniform() < 0.1) v *= 40.0;
  }
  return r;
}

double sortedAbsAt(std::vector<double> values, std::size_t rank) {
  for (double& v : values) v = std::isnan(v) ? kInf : std::abs(v);
  std::sort(values.begin(), values.end());
  return values[rank];
}

// The selected value is the true order statistic whatever the hint: exact,
// close (the banded pass), far on either side (the sampled band or the
// whole selection), or unusable; for every instruction set.
TEST(SelectAbs, MatchesSortedOrderForAnyHint) {
  ::test::Rng rng(31);
  std::vector<double> scratch;
  for (const SimdLevel level : levelsHere()) {
    for (const std::size_t n : {1u, 5u, 63u, 64u, 65u, 1001u, 2000u}) {
      std::vector<double> r = residuals(rng, n);
      if (n > 100) {
        r[3] = kNaN;
        r[7] = -kInf;
        r[11] = -0.0;
      }
      const std::vector<double> before = r;
      for (const std::size_t rank : {std::size_t{0}, n / 2, n - 1}) {
        const double truth = sortedAbsAt(r, rank);
        for (const double hint :
             {truth, truth * 1.03, truth * 0.97, truth * 3.0, truth / 3.0, 0.0, -1.0, kNaN, kInf}) {
          SCOPED_TRACE(testing::Message()
                       << name(level) << " n " << n << " rank " << rank << " hint " << hint);
          EXPECT_EQ(selectAbs(r.data(), n, rank, hint, scratch, level), truth);
        }
      }
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(sameBits(r[i], before[i])) << "changed " << i;
    }
  }
}

// Ties at the selected value, and more than half zeros.
TEST(SelectAbs, TiesAndZeros) {
  std::vector<double> scratch;
  for (const SimdLevel level : levelsHere()) {
    SCOPED_TRACE(name(level));
    std::vector<double> ties(300, 2.0);
    for (std::size_t i = 0; i < 100; ++i) ties[i] = -1.0 * static_cast<double>(i % 3);
    EXPECT_EQ(selectAbs(ties.data(), ties.size(), 150, 2.0, scratch, level), 2.0);

    std::vector<double> zeros(200, 0.0);
    for (std::size_t i = 0; i < 60; ++i) zeros[i] = static_cast<double>(i) - 30.0;
    EXPECT_EQ(selectAbs(zeros.data(), zeros.size(), 100, 1.0, scratch, level), 0.0);
  }
}

// A sample that misrepresents the values (every 15th one, which the
// sampled band looks at, is huge) still gives the true order statistic.
TEST(SelectAbs, BiasedSampleStillSelectsExactly) {
  ::test::Rng rng(9);
  std::vector<double> scratch;
  for (const SimdLevel level : levelsHere()) {
    SCOPED_TRACE(name(level));
    std::vector<double> r(1600);
    for (std::size_t i = 0; i < r.size(); ++i)
      r[i] = i % 15 == 0 ? 1e6 + static_cast<double>(i) : rng.normal();
    for (const std::size_t rank :
         {std::size_t{0}, std::size_t{800}, std::size_t{1550}, std::size_t{1599}}) {
      EXPECT_EQ(selectAbs(r.data(), r.size(), rank, 0.0, scratch, level), sortedAbsAt(r, rank))
          << "rank " << rank;
    }
  }
}

// The weight kernels give the bits of their scalar formulas of |r|, and the
// weighted residuals r w, on residuals of both signs with zeros,
// infinities, NaN and values at the threshold, for thresholds including 0
// and infinity; the weighted residuals may overwrite the residuals.
TEST(WeightKernels, MatchScalarFormulasBitForBit) {
  ::test::Rng rng(5);
  std::vector<double> r(203);
  for (double& v : r) v = rng.normal(0.0, 2.0);
  r[0] = 0.0;
  r[1] = -kInf;
  r[2] = kNaN;
  r[3] = -1.5;  // at the threshold t = 1.5 below
  r[4] = 4.9e-324;
  r[5] = -0.0;

  using Kernel = void (*)(const double*, std::size_t, double, double*, double*, SimdLevel);
  const auto huber = [](double v, double t2) {
    return t2 >= v * v ? 1.0 : std::sqrt(std::sqrt(t2) / v);
  };
  const auto tukey = [](double v, double t2) { return v * v >= t2 ? 0.0 : 1.0 - v * v / t2; };
  const auto cauchy = [](double v, double t2) {
    return t2 == 0.0 ? 0.5 : std::sqrt(1.0 / (v * v / t2 + 1.0));
  };
  const struct {
    const char* loss;
    Kernel kernel;
    double (*formula)(double, double);
  } losses[] = {{"huber", huberWeights, +huber},
                {"tukey", tukeyWeights, +tukey},
                {"cauchy", cauchyWeights, +cauchy}};
  const auto same = [](double a, double b) {
    return sameBits(a, b) || (std::isnan(a) && std::isnan(b));
  };

  for (const SimdLevel level : levelsHere()) {
    for (const double t2 : {2.25, 0.0, 1e-300, 7.0, kInf}) {
      for (const auto& loss : losses) {
        SCOPED_TRACE(testing::Message() << name(level) << " t2 " << t2 << " " << loss.loss);
        std::vector<double> w(r.size(), -1.0), scaled = r;
        loss.kernel(r.data(), r.size(), t2, w.data(), nullptr, level);
        for (std::size_t i = 0; i < r.size(); ++i)
          ASSERT_TRUE(same(w[i], loss.formula(std::abs(r[i]), t2))) << i << " w " << w[i];
        loss.kernel(scaled.data(), scaled.size(), t2, w.data(), scaled.data(), level);
        for (std::size_t i = 0; i < r.size(); ++i) {
          ASSERT_TRUE(same(w[i], loss.formula(std::abs(r[i]), t2))) << i << " w " << w[i];
          ASSERT_TRUE(same(scaled[i], r[i] * w[i])) << i << " scaled " << scaled[i];
        }
      }
    }
  }
}

// The Huber trial norm is the squared norm of the weighted residuals,
// without the weights: equal up to rounding on finite input, NaN or
// infinite where the weighted norm is not finite, for every instruction set
// and every tail length.
TEST(WeightKernels, HuberTrialNormIsTheWeightedResidualsSquaredNorm) {
  ::test::Rng rng(17);
  const std::vector<double> base = residuals(rng, 203);
  for (const SimdLevel level : levelsHere())
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 203u})
      for (const double t2 : {2.25, 0.0, 1e-300, 7.0, kInf}) {
        SCOPED_TRACE(testing::Message() << name(level) << " n " << n << " t2 " << t2);
        std::vector<double> w(n), scaled(base.begin(), base.begin() + static_cast<long>(n));
        huberWeights(scaled.data(), n, t2, w.data(), scaled.data(), level);
        double expected = 0.0;
        for (const double v : scaled) expected += v * v;
        const double got = huberSquaredNorm(base.data(), n, t2, level);
        EXPECT_NEAR(got, expected, 1e-13 * expected + 1e-300);
      }

  for (const SimdLevel level : levelsHere()) {
    SCOPED_TRACE(name(level));
    std::vector<double> r = base;
    r[40] = kNaN;
    EXPECT_TRUE(std::isnan(huberSquaredNorm(r.data(), r.size(), 2.25, level)));
    r[40] = -kInf;
    EXPECT_FALSE(std::isfinite(huberSquaredNorm(r.data(), r.size(), 2.25, level)));
  }
}

TEST(VectorKernels, NormsAndProducts) {
  ::test::Rng rng(8);
  for (const SimdLevel level : levelsHere()) {
    for (const std::size_t n : {0u, 1u, 3u, 7u, 8u, 15u, 16u, 17u, 2000u}) {
      SCOPED_TRACE(testing::Message() << name(level) << " n " << n);
      std::vector<double> v(n);
      for (double& x : v) x = rng.normal(0.0, 3.0);
      long double sum = 0.0L;
      double largest = 0.0;
      for (const double x : v) {
        sum += static_cast<long double>(x) * x;
        largest = std::max(largest, std::abs(x));
      }
      EXPECT_NEAR(sumOfSquares(v.data(), n, level), static_cast<double>(sum),
                  1e-14 * static_cast<double>(sum));
      EXPECT_EQ(maxAbs(v.data(), n, level), largest);

      std::vector<double> w(n), product = v;
      for (double& x : w) x = rng.uniform(-2.0, 2.0);
      multiplyInPlace(product.data(), w.data(), n, level);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(product[i], v[i] * w[i]);

      // NaN anywhere makes both norms NaN (a convergence test must not pass
      // on it); infinity gives infinity.
      if (n != 0) {
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
          std::vector<double> bad = v;
          bad[at] = kNaN;
          EXPECT_TRUE(std::isnan(maxAbs(bad.data(), n, level))) << "NaN at " << at;
          EXPECT_TRUE(std::isnan(sumOfSquares(bad.data(), n, level))) << "NaN at " << at;
          bad[at] = -kInf;
          EXPECT_EQ(maxAbs(bad.data(), n, level), kInf);
          EXPECT_EQ(sumOfSquares(bad.data(), n, level), kInf);
        }
      }
    }
  }
}

// Rows scaled by their own factor, whatever their length, count and layout
// (rows back to back or with a gap), for every instruction set.
TEST(VectorKernels, ScaleRowsMatchesRowByRowProducts) {
  ::test::Rng rng(17);
  for (const SimdLevel level : levelsHere()) {
    for (const std::size_t cols : {1u, 3u, 7u, 8u, 9u}) {
      for (const std::size_t rows : {0u, 1u, 7u, 8u, 9u, 2001u}) {
        for (const std::size_t gap : {0u, 2u}) {
          SCOPED_TRACE(testing::Message()
                       << name(level) << " " << rows << " x " << cols << " gap " << gap);
          const std::size_t step = cols + gap;
          // Exactly as long as the last row needs: reading or writing past
          // it is caught by the address sanitizer.
          std::vector<double> J(rows == 0 ? 0 : (rows - 1) * step + cols);
          for (double& x : J) x = rng.normal();
          std::vector<double> factors(rows);
          for (double& f : factors) f = rng.uniform() < 0.7 ? 1.0 : rng.uniform(-2.0, 2.0);
          std::vector<double> expected = J;
          for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t c = 0; c < step && i * step + c < J.size(); ++c)
              if (c < cols) expected[i * step + c] *= factors[i];
          scaleRows(J.data(), rows, cols, step, factors.data(), level);
          ASSERT_EQ(J, expected);
        }
      }
    }
  }
}

TEST(VectorKernels, ScaleRowsLeavesTheGapBetweenRows) {
  // 3 rows of 2 entries, 3 apart: the third entry of each row is padding.
  std::vector<double> J = {1, 2, 99, 3, 4, 99, 5, 6};
  const double factors[] = {2.0, 1.0, -0.5};
  scaleRows(J.data(), 3, 2, 3, factors);
  EXPECT_EQ(J, (std::vector<double>{2, 4, 99, 3, 4, 99, -2.5, -3}));
}

}  // namespace
}  // namespace cn::pnp::detail
