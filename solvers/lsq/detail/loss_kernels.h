#pragma once

#include <cstddef>
#include <vector>

#include "solvers/lsq/detail/simd.h"

namespace cn::pnp::detail {

// Vector kernels of the weighted losses. Each runs an AVX-512 or AVX2 form
// when the processor has it (checked once at run time) and a scalar form
// otherwise; all forms give the same bits, since they perform the same
// correctly rounded operations per residual. `level` caps the instruction
// set used (tests run the narrower forms on a wider processor).

// The element of rank `rank` (0-based, ascending) of the absolute values
// |r_i| of n residuals, NaN ordered as +infinity; requires rank < n.
//
// `hint` is a guess of the result, typically the value selected at the
// previous evaluation of the same problem. The result does not depend on
// it; the speed does: when the result lies within a few per cent of the
// hint, one vector pass gathers the values near the hint and counts those
// below, and only the few gathered values are ordered. Otherwise (or with
// a hint that is not positive and finite) the band comes from the order
// statistics of a regular sample, and only if the result misses that band
// too are all values selected. `scratch` is working storage, grown as
// needed.
double selectAbs(const double* r, std::size_t n, std::size_t rank, double hint,
                 std::vector<double>& scratch, SimdLevel level = SimdLevel::Avx512);

// Weights w_i of n residuals r_i, as functions of a = |r_i| and the squared
// threshold t2, and, when `scaled` is set, the weighted residuals
// scaled_i = r_i w_i in the same pass (scaled may be r; w must not be):
//   Huber:  1 when t2 >= a^2, else sqrt(t / a) with t = sqrt(t2)
//           (the fourth root of t2 / a^2);
//   Tukey:  0 when a^2 >= t2, else 1 - a^2 / t2;
//   Cauchy: 0.5 when t2 = 0, else sqrt(1 / (a^2 / t2 + 1)).
void huberWeights(const double* r, std::size_t n, double t2, double* w, double* scaled = nullptr,
                  SimdLevel level = SimdLevel::Avx512);
// The squared norm the n residuals will have once Huber-weighed against t2:
// r^2 inside the threshold, t |r| outside (what (r sqrt(t / |r|))^2 is,
// without its division and square root). NaN propagates.
double huberSquaredNorm(const double* r, std::size_t n, double t2,
                        SimdLevel level = SimdLevel::Avx512);
void tukeyWeights(const double* r, std::size_t n, double t2, double* w, double* scaled = nullptr,
                  SimdLevel level = SimdLevel::Avx512);
void cauchyWeights(const double* r, std::size_t n, double t2, double* w, double* scaled = nullptr,
                   SimdLevel level = SimdLevel::Avx512);

}  // namespace cn::pnp::detail
