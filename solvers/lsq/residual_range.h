#pragma once

#include <vector>

#include <boost/range/sub_range.hpp>

namespace cn::pnp {

// A slice of a residual vector, so that an objective can fill its block of
// a longer vector in place. The range never owns or resizes the vector.
using ResidualRange = boost::sub_range<std::vector<double>>;
using ConstResidualRange = boost::sub_range<const std::vector<double>>;

}  // namespace cn::pnp
