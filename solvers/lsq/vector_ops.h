#pragma once

#include <utility>
#include <vector>

#include <boost/function.hpp>

#include "solvers/lsq/residual_range.h"

namespace cn::pnp {

// Per-parameter (lower, upper) bounds; an empty list means unbounded.
using Bounds = std::vector<std::pair<double, double>>;

// Clamps params into bounds, entry by entry. Does nothing unless bounds has
// exactly as many entries as params. The lower bound is tested first, so an
// inverted pair yields the lower bound; a NaN parameter stays NaN.
void applyConstraints(const Bounds& bounds, std::vector<double>& params);

// Largest absolute entry (0 for an empty vector, NaN when an entry is NaN).
double infNorm(const std::vector<double>& v);
// Euclidean length (0 for an empty vector; NaN and infinity propagate).
double norm(const std::vector<double>& v);

// out[i] = f(a[i], b[i]) for every i of a. b and out must be at least as long
// as a; out may be a.
void applyBinaryOp(ConstResidualRange a, ConstResidualRange b, ResidualRange out,
                   const boost::function<double(double, double)>& f);
void applyBinaryOp(const std::vector<double>& a, const std::vector<double>& b,
                   std::vector<double>& out, const boost::function<double(double, double)>& f);

}  // namespace cn::pnp
