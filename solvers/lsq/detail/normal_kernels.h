#pragma once

#include <cstddef>

#include "solvers/lsq/detail/simd.h"

namespace cn::pnp::detail {

// Products of a small dense Jacobian with itself and with the residuals, the
// normal equations of one Gauss-Newton step:
//   A = J^T J  (n x n, row-major, rows n entries apart, both triangles written)
//   g = J^T r  (n entries)
// J is row-major with `rows` rows of n entries whose starts are `step`
// entries apart (step >= n); r holds `rows` residuals. Only the n entries of
// each row are read, never the gap between rows nor anything past the last
// row's n-th entry. Each entry of A and g is a plain sum over the rows (the
// order of the additions differs from a sequential loop, so results may
// differ from it in the last bits); A is exactly symmetric. rows == 0 gives
// zeros.
//
// Vector kernels exist for 1 <= n <= 8: AVX-512F, else AVX2/FMA, as the
// processor allows (see simdLevel()). `level` caps the instruction set used,
// so that tests and benchmarks can run the narrower kernel on a wider
// processor. When there is no kernel for this n, level or processor the
// functions return false and leave A and g untouched; the caller then falls
// back to general products. Thread-safe (no shared state besides the
// once-detected processor level).

// A only.
bool normalMatrixSmall(const double* J, std::size_t rows, std::size_t n, std::size_t step,
                       double* A, SimdLevel level = SimdLevel::Avx512);

// A and g in one pass over J.
bool normalEquationsSmall(const double* J, std::size_t rows, std::size_t n, std::size_t step,
                          const double* r, double* A, double* g,
                          SimdLevel level = SimdLevel::Avx512);

}  // namespace cn::pnp::detail
