#pragma once

#include <cstddef>

#include "solvers/lsq/detail/simd.h"

namespace cn::pnp::detail {

// Vector loops of the least-squares core, in AVX-512 or AVX2 form when the
// processor has it (detail/simd.h) and scalar otherwise; `level` caps the
// instruction set used (tests run the narrower forms on a wider processor).

// Sum of v_i^2, accumulated in several partial sums (the rounding differs
// from a sequential sum by a few units in the last place; NaN and infinity
// propagate).
double sumOfSquares(const double* v, std::size_t n, SimdLevel level = SimdLevel::Avx512);

// max |v_i|; NaN when any entry is NaN; 0 for n = 0.
double maxAbs(const double* v, std::size_t n, SimdLevel level = SimdLevel::Avx512);

// v_i *= w_i.
void multiplyInPlace(double* v, const double* w, std::size_t n,
                     SimdLevel level = SimdLevel::Avx512);

// Row i of the row-major matrix J (`rows` x `cols`, rows `step` entries
// apart) times factors[i], for every row.
void scaleRows(double* J, std::size_t rows, std::size_t cols, std::size_t step,
               const double* factors, SimdLevel level = SimdLevel::Avx512);

}  // namespace cn::pnp::detail
