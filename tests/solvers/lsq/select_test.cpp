#include "solvers/lsq/detail/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/support/random.h"

namespace cn::pnp::detail {
namespace {

// Against a full sort, NaN as +inf, over sizes on both sides of the plain
// path and value mixes with ties, zeros, subnormals and infinities.
TEST(SelectNonNegative, MatchesSortedOrderAtEveryRankProbed) {
  ::test::Rng rng(12);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const std::size_t n : {1u, 2u, 7u, 200u, 1024u, 1025u, 4000u}) {
    for (int mix = 0; mix < 4; ++mix) {
      SCOPED_TRACE(testing::Message() << "n " << n << " mix " << mix);
      std::vector<double> values(n);
      for (double& v : values) {
        const double u = rng.uniform();
        switch (mix) {
          case 0: v = std::abs(rng.normal(0.0, 0.5)); break;                 // residual-like
          case 1: v = std::floor(rng.uniform(0.0, 4.0));  break;             // many ties
          case 2: v = u < 0.6 ? 0.0 : std::exp(rng.uniform(-700.0, 700.0)); break;  // wide range
          default: v = u < 0.1 ? nan : u < 0.2 ? inf : u < 0.3 ? 4.9e-324 : rng.uniform(); break;
        }
      }
      std::vector<double> sorted = values;
      for (double& v : sorted)
        if (std::isnan(v)) v = inf;
      std::sort(sorted.begin(), sorted.end());
      for (const std::size_t rank : {std::size_t{0}, n / 2, n - 1, n / 3}) {
        std::vector<double> work = values;
        EXPECT_EQ(selectNonNegative(work, rank), sorted[rank]) << "rank " << rank;
      }
    }
  }
}

}  // namespace
}  // namespace cn::pnp::detail
