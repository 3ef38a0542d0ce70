#pragma once

#include <cstddef>
#include <vector>

namespace cn::pnp::detail {

// The element of the given rank (0-based, ascending) of non-negative
// values, NaN ordered as +infinity; rank < values.size(). The order of
// `values` is changed. NaN is replaced before selecting because it would
// break the strict weak ordering a comparison selection relies on (and
// with it the bounds of its partition loops).
double selectNonNegative(std::vector<double>& values, std::size_t rank);

}  // namespace cn::pnp::detail
