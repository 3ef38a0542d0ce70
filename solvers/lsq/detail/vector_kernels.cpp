/*
 * Runs the elementwise loops of the least-squares core over plain double arrays: sum of squares,
 * largest magnitude, elementwise product and row scaling. The exported functions at the end pass
 * `level` through simdLevelCappedAt and pick a scalar, AVX2 or AVX-512 form; without
 * CN_PNP_HAVE_X86_KERNELS just the scalar code is built. The vector forms load caller data
 * unaligned, so the arrays need no special alignment, and handle leftover entries by masked loads
 * or scalar code. Nothing is kept between calls.
 */
#include "solvers/lsq/detail/vector_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "solvers/lsq/detail/simd.h"

#ifdef CN_PNP_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace cn::pnp::detail {
namespace {

double sumOfSquaresScalar(const double* v, std::size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t i = 0;
  // With n = 10, the blocks at 0 and 4 feed the four partial sums and entries 8 and 9 go to s[0].
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) s[k] += v[i + k] * v[i + k];
  for (; i < n; ++i) s[0] += v[i] * v[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

double maxAbsScalar(const double* v, std::size_t n) {
  double m = 0.0;
  bool nan = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::abs(v[i]);
    // A comparison with NaN is false, so a NaN entry would be passed over here; the flag below is
    // what records it.
    m = a > m ? a : m;
    // Only NaN differs from itself, so this test must not be compiled under options that assume
    // NaN away.
    nan |= a != a;
  }
  return nan ? std::numeric_limits<double>::quiet_NaN() : m;
}

// Row by row, skipping factors of exactly 1 (most rows under most losses):
// a product by 1 changes no bit, not even of NaN or infinity. (Masked
// vector stores of short rows measured slower: the rows overlap the
// vectors of their neighbours.)
void scaleRowsScalar(double* J, std::size_t rows, std::size_t cols, std::size_t step,
                     const double* factors) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (factors[i] == 1.0) continue;
    double* row = J + i * step;
    for (std::size_t c = 0; c < cols; ++c) row[c] *= factors[i];
  }
}

#ifdef CN_PNP_HAVE_X86_KERNELS

// Two accumulators of eight lanes take 16 entries per pass; a tail of up to 15 entries goes into
// s0 before the lanes are added pairwise.
CN_PNP_TARGET_AVX512 double sumOfSquaresAvx512(const double* v, std::size_t n) {
  __m512d s0 = _mm512_setzero_pd();
  __m512d s1 = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512d a = _mm512_loadu_pd(v + i);
    const __m512d b = _mm512_loadu_pd(v + i + 8);
    s0 = _mm512_fmadd_pd(a, a, s0);
    s1 = _mm512_fmadd_pd(b, b, s1);
  }
  // For n = 29 the main loop stops at 16, then the steps take 8 and 5 entries. i ends at 32,
  // beyond n, which is harmless because n - i is computed only while i < n.
  for (; i < n; i += 8) {
    // The rest in at most two masked steps (masked-off lanes read nothing).
    const std::size_t left = n - i < 8 ? n - i : 8;
    // The low `left` bits are set: 5 gives 0x1F and 8 gives 0xFF. The shift is done in unsigned
    // int, so the 256 that left = 8 needs does not overflow before narrowing.
    const auto mask = static_cast<__mmask8>((1u << left) - 1u);
    const __m512d a = _mm512_maskz_loadu_pd(mask, v + i);
    s0 = _mm512_fmadd_pd(a, a, s0);
  }
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, _mm512_add_pd(s0, s1));
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
         ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

CN_PNP_TARGET_AVX2 double sumOfSquaresAvx2(const double* v, std::size_t n) {
  __m256d s0 = _mm256_setzero_pd();
  __m256d s1 = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d a = _mm256_loadu_pd(v + i);
    const __m256d b = _mm256_loadu_pd(v + i + 4);
    s0 = _mm256_fmadd_pd(a, a, s0);
    s1 = _mm256_fmadd_pd(b, b, s1);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
  double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  // Up to seven remaining entries are added one by one to the reduced sum.
  for (; i < n; ++i) s += v[i] * v[i];
  return s;
}

CN_PNP_TARGET_AVX512 double maxAbsAvx512(const double* v, std::size_t n) {
  __m512d m = _mm512_setzero_pd();
  __mmask8 nan = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d a = _mm512_abs_pd(_mm512_loadu_pd(v + i));
    // The vector max returns its second operand when either one is NaN, so a NaN taken into m
    // would be replaced by the next block. The mask remembers it until the end.
    nan |= _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q);
    m = _mm512_mask_max_pd(m, 0xFF, m, a);
  }
  // Here n - i is 1 to 7. The zeros in the unused lanes cannot change the result, since m is never
  // below 0.
  if (i < n) {
    // Masked-off lanes read nothing and load as 0.
    const auto mask = static_cast<__mmask8>((1u << (n - i)) - 1u);
    const __m512d a = _mm512_abs_pd(_mm512_maskz_loadu_pd(mask, v + i));
    nan |= _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q);
    m = _mm512_mask_max_pd(m, 0xFF, m, a);
  }
  if (nan) return std::numeric_limits<double>::quiet_NaN();
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, m);
  return *std::max_element(lanes, lanes + 8);
}

CN_PNP_TARGET_AVX2 double maxAbsAvx2(const double* v, std::size_t n) {
  // -0.0 has only the sign bit set, so and-not with it clears the sign and yields the absolute
  // value.
  const __m256d signMask = _mm256_set1_pd(-0.0);
  __m256d m = _mm256_setzero_pd();
  __m256d nan = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d a = _mm256_andnot_pd(signMask, _mm256_loadu_pd(v + i));
    nan = _mm256_or_pd(nan, _mm256_cmp_pd(a, a, _CMP_UNORD_Q));
    m = _mm256_max_pd(m, a);
  }
  // An unordered comparison fills its lane with ones, sign bit included, so movemask is nonzero
  // exactly when some lane has seen a NaN.
  if (_mm256_movemask_pd(nan) != 0) return std::numeric_limits<double>::quiet_NaN();
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, m);
  const double head = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  // At most three entries are left; with none the scalar form returns 0, which cannot exceed head.
  const double tail = maxAbsScalar(v + i, n - i);
  // std::max(head, NaN) would return head, so a NaN in the tail is tested for explicitly.
  return tail != tail ? tail : std::max(head, tail);
}

CN_PNP_TARGET_AVX512 void multiplyInPlaceAvx512(double* v, const double* w, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm512_storeu_pd(v + i, _mm512_mul_pd(_mm512_loadu_pd(v + i), _mm512_loadu_pd(w + i)));
  for (; i < n; ++i) v[i] *= w[i];
}

CN_PNP_TARGET_AVX2 void multiplyInPlaceAvx2(double* v, const double* w, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4)
    _mm256_storeu_pd(v + i, _mm256_mul_pd(_mm256_loadu_pd(v + i), _mm256_loadu_pd(w + i)));
  for (; i < n; ++i) v[i] *= w[i];
}

// Rows of n <= 8 entries stored back to back (step == n): 8 rows are n
// whole vectors, and lane l of vector v belongs to row (8v + l) / n, so
// each vector's factors are one permutation of the 8 rows' factors. No
// masked stores (slow when they overlap neighbouring rows), no branches.
CN_PNP_TARGET_AVX512 void scalePackedRowsAvx512(double* J, std::size_t rows, std::size_t n,
                                                const double* factors) {
  // The lane-to-row table is the same for every block of eight rows, so it is built once. For n =
  // 3, vector 1 holds entries 8 to 15 and gets rows 2, 3, 3, 3, 4, 4, 4, 5. It has eight slots,
  // hence the limit n <= 8.
  __m512i rowOfLane[8];
  for (std::size_t v = 0; v < n; ++v) {
    alignas(64) std::int64_t lanes[8];
    for (std::size_t l = 0; l < 8; ++l) lanes[l] = static_cast<std::int64_t>((8 * v + l) / n);
    rowOfLane[v] = _mm512_load_si512(lanes);
  }
  std::size_t i = 0;
  for (; i + 8 <= rows; i += 8) {
    const __m512d f = _mm512_loadu_pd(factors + i);
    double* block = J + i * n;
    for (std::size_t v = 0; v < n; ++v) {
      // (The masked form: GCC 12 warns about the plain one reading an
      // undefined register.)
      const __m512d scale = _mm512_mask_permutexvar_pd(f, 0xFF, rowOfLane[v], f);
      _mm512_storeu_pd(block + 8 * v, _mm512_mul_pd(_mm512_loadu_pd(block + 8 * v), scale));
    }
  }
  // Up to seven rows remain and are scaled one at a time.
  scaleRowsScalar(J + i * n, rows - i, n, n, factors + i);
}

#endif  // CN_PNP_HAVE_X86_KERNELS

}  // namespace

double sumOfSquares(const double* v, std::size_t n, SimdLevel level) {
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return sumOfSquaresAvx512(v, n);
    case SimdLevel::Avx2:
      return sumOfSquaresAvx2(v, n);
#endif
    default:
      return sumOfSquaresScalar(v, n);
  }
}

double maxAbs(const double* v, std::size_t n, SimdLevel level) {
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return maxAbsAvx512(v, n);
    case SimdLevel::Avx2:
      return maxAbsAvx2(v, n);
#endif
    default:
      return maxAbsScalar(v, n);
  }
}

void multiplyInPlace(double* v, const double* w, std::size_t n, SimdLevel level) {
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return multiplyInPlaceAvx512(v, w, n);
    case SimdLevel::Avx2:
      return multiplyInPlaceAvx2(v, w, n);
#endif
    default:
      for (std::size_t i = 0; i < n; ++i) v[i] *= w[i];
  }
}

void scaleRows(double* J, std::size_t rows, std::size_t cols, std::size_t step,
               const double* factors, SimdLevel level) {
#ifdef CN_PNP_HAVE_X86_KERNELS
  // The packed form rewrites whole vectors across row ends, so it needs rows without gaps (step ==
  // cols) and at most eight columns. Other shapes, and the AVX2 level, take the scalar loop.
  if (step == cols && cols >= 1 && cols <= 8 && simdLevelCappedAt(level) == SimdLevel::Avx512)
    return scalePackedRowsAvx512(J, rows, cols, factors);
#endif
  scaleRowsScalar(J, rows, cols, step, factors);
}

}  // namespace cn::pnp::detail
