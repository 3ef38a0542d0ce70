#pragma once

#include <cstddef>

namespace cn::pnp::detail {

// A = J^T J for a row-major J of `rows` x n entries whose rows are `step`
// entries apart; A is n x n row-major with rows n entries apart, fully
// written (both triangles). Uses an AVX2/FMA kernel for n <= 8 when the
// processor has them; returns false (A untouched) when it has no fast path
// for this case, so that the caller falls back to a general product.
bool normalMatrixSmall(const double* J, std::size_t rows, std::size_t n, std::size_t step, double* A);

}  // namespace cn::pnp::detail
