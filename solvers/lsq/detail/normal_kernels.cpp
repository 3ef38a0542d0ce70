#include "solvers/lsq/detail/normal_kernels.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CN_PNP_HAVE_AVX2_KERNEL 1
#include <immintrin.h>
#endif

namespace cn::pnp::detail {

#ifdef CN_PNP_HAVE_AVX2_KERNEL
namespace {

// The lower triangle of J^T J accumulated row by row: row i of A gets
// J(k, i) * J(k, 0..7) per row k, in one or two 4-wide registers (the
// second only for i >= 4, which is all the lower triangle needs). With N
// known at compile time every accumulator lives in a register.
template <int N>
__attribute__((target("avx2,fma"))) void lowerNormalAvx2(const double* J, std::size_t rows,
                                                          std::size_t step, double* A) {
  static_assert(N >= 1 && N <= 8, "small kernel");
  constexpr int kHigh = N > 4 ? N - 4 : 0;  // entries in the second block
  const __m256i lowMask = _mm256_setr_epi64x(N > 0 ? -1 : 0, N > 1 ? -1 : 0, N > 2 ? -1 : 0,
                                             N > 3 ? -1 : 0);
  const __m256i highMask = _mm256_setr_epi64x(kHigh > 0 ? -1 : 0, kHigh > 1 ? -1 : 0,
                                              kHigh > 2 ? -1 : 0, kHigh > 3 ? -1 : 0);
  __m256d lowAcc[N];
  __m256d highAcc[N > 4 ? N - 4 : 1];
  for (int i = 0; i < N; ++i) lowAcc[i] = _mm256_setzero_pd();
  for (int i = 0; i < (N > 4 ? N - 4 : 1); ++i) highAcc[i] = _mm256_setzero_pd();

  for (std::size_t k = 0; k < rows; ++k) {
    const double* row = J + k * step;
    // Masked loads never touch the entries past the row's end.
    const __m256d low = N >= 4 ? _mm256_loadu_pd(row) : _mm256_maskload_pd(row, lowMask);
    __m256d high = _mm256_setzero_pd();
    if constexpr (N > 4)
      high = N == 8 ? _mm256_loadu_pd(row + 4) : _mm256_maskload_pd(row + 4, highMask);
    for (int i = 0; i < N; ++i) {
      const __m256d v = _mm256_broadcast_sd(row + i);
      lowAcc[i] = _mm256_fmadd_pd(v, low, lowAcc[i]);
      if constexpr (N > 4)
        if (i >= 4) highAcc[i - 4] = _mm256_fmadd_pd(v, high, highAcc[i - 4]);
    }
  }

  for (int i = 0; i < N; ++i) {
    alignas(32) double lowOut[4];
    _mm256_store_pd(lowOut, lowAcc[i]);
    for (int j = 0; j <= i && j < 4; ++j) A[i * N + j] = lowOut[j];
    if constexpr (N > 4) {
      if (i >= 4) {
        alignas(32) double highOut[4];
        _mm256_store_pd(highOut, highAcc[i - 4]);
        for (int j = 4; j <= i; ++j) A[i * N + j] = highOut[j - 4];
      }
    }
  }
  for (int i = 0; i < N; ++i)
    for (int j = i + 1; j < N; ++j) A[i * N + j] = A[j * N + i];
}

bool haveAvx2Fma() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}

}  // namespace
#endif

bool normalMatrixSmall(const double* J, std::size_t rows, std::size_t n, std::size_t step,
                       double* A) {
#ifdef CN_PNP_HAVE_AVX2_KERNEL
  if (!haveAvx2Fma() || rows == 0) return false;
  switch (n) {
    case 1: lowerNormalAvx2<1>(J, rows, step, A); return true;
    case 2: lowerNormalAvx2<2>(J, rows, step, A); return true;
    case 3: lowerNormalAvx2<3>(J, rows, step, A); return true;
    case 4: lowerNormalAvx2<4>(J, rows, step, A); return true;
    case 5: lowerNormalAvx2<5>(J, rows, step, A); return true;
    case 6: lowerNormalAvx2<6>(J, rows, step, A); return true;
    case 7: lowerNormalAvx2<7>(J, rows, step, A); return true;
    case 8: lowerNormalAvx2<8>(J, rows, step, A); return true;
    default: return false;
  }
#else
  (void)J;
  (void)rows;
  (void)n;
  (void)step;
  (void)A;
  return false;
#endif
}

}  // namespace cn::pnp::detail
