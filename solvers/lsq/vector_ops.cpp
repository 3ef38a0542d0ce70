/*
 * Stateless helpers on vectors of doubles: the norms delegate to kernels in detail, while clamping
 * and the binary operation run here and write into storage the caller has already sized.
 */
#include "solvers/lsq/vector_ops.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "solvers/lsq/detail/vector_kernels.h"

namespace cn::pnp {
void applyConstraints(const Bounds& bounds, std::vector<double>& params) {
  if (bounds.empty() || bounds.size() != params.size()) return;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // With bounds (0, 1), -0.5 becomes 0 and 1.5 becomes 1; NaN fails both comparisons, so it
    // passes through.
    if (params[i] < bounds[i].first)
      params[i] = bounds[i].first;
    else if (params[i] > bounds[i].second)
      params[i] = bounds[i].second;
  }
}

double infNorm(const std::vector<double>& v) { return detail::maxAbs(v.data(), v.size()); }

double norm(const std::vector<double>& v) {
  return std::sqrt(detail::sumOfSquares(v.data(), v.size()));
}

void applyBinaryOp(ConstResidualRange a, ConstResidualRange b, ResidualRange out,
                   const boost::function<double(double, double)>& f) {
  // Only the end of a stops the transform, so callers must guarantee these lengths even where
  // NDEBUG removes the check.
  assert(b.size() >= a.size() && out.size() >= a.size());
  std::transform(a.begin(), a.end(), b.begin(), out.begin(), f);
}

void applyBinaryOp(const std::vector<double>& a, const std::vector<double>& b,
                   std::vector<double>& out, const boost::function<double(double, double)>& f) {
  assert(b.size() >= a.size() && out.size() >= a.size());
  // Entries of out past a.size() keep their old values.
  std::transform(a.begin(), a.end(), b.begin(), out.begin(), f);
}

}  // namespace cn::pnp
