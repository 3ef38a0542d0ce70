/*
 * Picks one order statistic by partial partitioning in place, without a full sort.
 */
#include "solvers/lsq/detail/select.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cn::pnp::detail {

double selectNonNegative(std::vector<double>& values, std::size_t rank) {
  for (double& v : values)
    if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank);
  // For {3, NaN, 1} and rank 1, index 1 receives 3, with infinity after it.
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

}  // namespace cn::pnp::detail
