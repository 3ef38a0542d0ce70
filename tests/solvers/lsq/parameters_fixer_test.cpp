/*
 * Checks how a parameter vector is split into free and fixed entries and put back together, and
 * the small vector helpers used beside it. The reduced vector holds just the free parameters in
 * their original order; the fixer maps indices between that layout and the full one and restores
 * fixed values on merging. The helper tests cover clamping to bounds, norms and element-wise
 * operations.
 */
#include "solvers/lsq/parameters_fixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "solvers/lsq/lsq_exception.h"
#include "solvers/lsq/vector_ops.h"

namespace cn::pnp {
namespace {

constexpr std::size_t U = ParametersFixer::UNDEFINED_IDX;

TEST(ParametersFixer, MapsFreeParametersBothWays) {
  const ParametersFixer fixer({1, 2, 3}, {false, true, false});
  EXPECT_TRUE(fixer.fixNeeded());
  EXPECT_EQ(fixer.notFixedSize(), 2u);
  EXPECT_EQ(fixer.notFixedToAllIdx(0), 0u);
  EXPECT_EQ(fixer.notFixedToAllIdx(1), 2u);
  EXPECT_EQ(fixer.allToNotFixedIdx(0), 0u);
  EXPECT_EQ(fixer.allToNotFixedIdx(1), U);
  EXPECT_EQ(fixer.allToNotFixedIdx(2), 1u);
  EXPECT_EQ(fixer.separateNotFixedParams({1, 2, 3}), (std::vector<double>{1, 3}));
  // Parameter 1 is fixed at the 2 given to the constructor, so merging {7, 9} puts 2 between them.
  EXPECT_EQ(fixer.mergeParams({7, 9}), (std::vector<double>{7, 2, 9}));
  EXPECT_EQ(U, std::numeric_limits<std::size_t>::max());
}

TEST(ParametersFixer, NothingFixedGivesIdentityMaps) {
  const std::pair<const char*, std::vector<bool>> masks[] = {{"empty mask", {}},
                                                             {"all free", {false, false, false}}};
  for (const auto& [name, mask] : masks) {
    SCOPED_TRACE(name);
    const ParametersFixer fixer({4, 5, 6}, mask);
    EXPECT_FALSE(fixer.fixNeeded());
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(fixer.notFixedToAllIdx(j), j);
      EXPECT_EQ(fixer.allToNotFixedIdx(j), j);
    }
    EXPECT_EQ(fixer.separateNotFixedParams({1, 2, 3}), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(fixer.mergeParams({1, 2}), (std::vector<double>{1, 2}));  // a plain copy
  }
}

TEST(ParametersFixer, EverythingFixedAndBadMasks) {
  const ParametersFixer fixer({4, 5}, {true, true});
  EXPECT_EQ(fixer.notFixedSize(), 0u);
  EXPECT_TRUE(fixer.separateNotFixedParams({1, 2}).empty());
  EXPECT_EQ(fixer.mergeParams({}), (std::vector<double>{4, 5}));
  // A mask may be empty or as long as the parameters; a length of 1 for 3 is refused.
  EXPECT_THROW(ParametersFixer({1, 2, 3}, {true}), LsqException);
}

TEST(VectorOps, ApplyConstraintsClampsOnlyWithMatchingBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Bounds bounds;
    std::vector<double> in;
    std::vector<double> out;
  } cases[] = {
      {"no bounds", {}, {-5, 5}, {-5, 5}},
      {"length differs", {{0, 1}}, {-5, 5}, {-5, 5}},
      {"clamped", {{0, 1}, {0, 1}}, {-5, 5}, {0, 1}},
      {"on the bounds", {{0, 1}, {0, 1}}, {0, 1}, {0, 1}},
      {"inverted pair takes the lower", {{2, 1}, {0, 1}}, {1.5, 0.5}, {2, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> p = c.in;
    // The inverted pair {2, 1} turns 1.5 into 2: the lower bound wins, as if applied last. One
    // bound for two parameters is ignored entirely rather than applied to the first.
    applyConstraints(c.bounds, p);
    EXPECT_EQ(p, c.out);
  }
  // NaN passes through unclamped, so it stays visible to the caller.
  std::vector<double> p = {nan};
  applyConstraints({{0, 1}}, p);
  EXPECT_TRUE(std::isnan(p[0]));
}

TEST(VectorOps, NormsAndBinaryOps) {
  EXPECT_EQ(infNorm({1, -7, 3}), 7.0);
  EXPECT_EQ(norm({3, -4}), 5.0);
  EXPECT_EQ(norm({}), 0.0);
  std::vector<double> a = {1, 2, 3};
  // The output is also the first operand, and the second is one longer: 1 * 4, 2 * 5 and 3 * 6 are
  // written and the 7 is ignored.
  applyBinaryOp(a, {4, 5, 6, 7}, a, std::multiplies<double>());
  EXPECT_EQ(a, (std::vector<double>{4, 10, 18}));
  std::vector<double> out(3);
  const std::vector<double> x = {1, 1, 1}, y = {1, 2, 3};
  applyBinaryOp(ConstResidualRange(x), ConstResidualRange(y), ResidualRange(out),
                std::minus<double>());
  EXPECT_EQ(out, (std::vector<double>{0, -1, -2}));
}

}  // namespace
}  // namespace cn::pnp
