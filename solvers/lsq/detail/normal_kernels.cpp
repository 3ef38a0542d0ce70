#include "solvers/lsq/detail/normal_kernels.h"

#include <algorithm>

#ifdef CN_PNP_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace cn::pnp::detail {

#ifdef CN_PNP_HAVE_X86_KERNELS
namespace {

// Every kernel below treats one Jacobian row k as the vector of values
//   v = (J(k,0), ..., J(k,n-1), r_k)
// (r_k left out, or kept separately when there is no spare lane), so that
// the products v_i v_j with i, j < n are the entries of J^T J and the
// products v_i r_k those of J^T r. Accumulators are kept in registers; the
// templates are instantiated per n so that every loop over the columns
// unrolls completely.


// ---------------------------------------------------------------- AVX-512

// Row k's n entries in lanes 0..n-1 (a masked load: entries past the n-th
// are never read), r_k in lane n when wanted and n < 8, zeros elsewhere.
template <int N, bool kWithG>
CN_PNP_INLINE_AVX512 __m512d rowVector512(const double* row, const double* rk) {
  __m512d v;
  if constexpr (N == 8)
    v = _mm512_loadu_pd(row);
  else
    v = _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << N) - 1u), row);
  if constexpr (kWithG && N < 8)
    v = _mm512_mask_broadcastsd_pd(v, static_cast<__mmask8>(1u << N), _mm_load_sd(rk));
  return v;
}

// n <= 4: lane j of accumulator i sums v_i v_j, so n products per row give
// row i of A in lanes 0..n-1 and g_i in lane n. The broadcast of v_i comes
// from memory with the multiply. Two rows per iteration, each with its own
// accumulators, keep enough independent sums in flight.
template <int N, bool kWithG>
CN_PNP_TARGET_AVX512 void productsBroadcast512(const double* J, std::size_t rows,
                                               std::size_t step, const double* r, double* A,
                                               double* g) {
  static_assert(N >= 1 && N <= 4, "broadcast kernel for up to four columns");
  __m512d even[N], odd[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) even[i] = odd[i] = _mm512_setzero_pd();

  std::size_t k = 0;
  for (; k + 2 <= rows; k += 2) {
    const double* row = J + k * step;
    const double* next = row + step;
    const __m512d v = rowVector512<N, kWithG>(row, r + k);
    const __m512d w = rowVector512<N, kWithG>(next, r + k + 1);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
      even[i] = _mm512_fmadd_pd(_mm512_set1_pd(row[i]), v, even[i]);
      odd[i] = _mm512_fmadd_pd(_mm512_set1_pd(next[i]), w, odd[i]);
    }
  }
  if (k < rows) {
    const double* row = J + k * step;
    const __m512d v = rowVector512<N, kWithG>(row, r + k);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) even[i] = _mm512_fmadd_pd(_mm512_set1_pd(row[i]), v, even[i]);
  }

  alignas(64) double sums[N][8];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) _mm512_store_pd(sums[i], _mm512_add_pd(even[i], odd[i]));
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j <= i; ++j) A[i * N + j] = A[j * N + i] = sums[i][j];
    if constexpr (kWithG) g[i] = sums[i][N];
  }
}

// The zero-masked forms with every lane kept are the plain instructions; they
// avoid the unmasked intrinsics' undefined pass-through operand, which some
// compilers warn about.
constexpr __mmask8 kAllLanes = 0xFF;

// Lane l takes lane l^1: the two values of each 128-bit lane swapped.
CN_PNP_INLINE_AVX512 __m512d swapPairs512(__m512d v) {
  return _mm512_maskz_permute_pd(kAllLanes, v, 0x55);
}

// 128-bit lanes of a and b, two each, chosen by kImm.
template <int kImm>
CN_PNP_INLINE_AVX512 __m512d shuffleBlocks512(__m512d a, __m512d b) {
  return _mm512_maskz_shuffle_f64x2(kAllLanes, a, b, kImm);
}

struct PairSums512 {
  __m512d squares;  // lane l: v_l v_l
  __m512d skip2;    // lane l: v_l v_{(l+2) mod 8}
  __m512d skip2x;   // lane l: v_l v_{((l^1)+2) mod 8}
  __m512d g;        // n = 8 only: lane l: v_l r_k
};

// The products of one row that fill all eight lanes. The lane shuffles are
// a rotation by one 128-bit lane and a swap within 128-bit lanes, the
// cheapest kinds on current processors.
template <int N, bool kWithG>
CN_PNP_INLINE_AVX512 void accumulateRow512(__m512d v, const double* rk, PairSums512& acc) {
  acc.squares = _mm512_fmadd_pd(v, v, acc.squares);
  const __m512d skip2 = shuffleBlocks512<0x39>(v, v);  // 128-bit lanes 1, 2, 3, 0
  acc.skip2 = _mm512_fmadd_pd(v, skip2, acc.skip2);
  acc.skip2x = _mm512_fmadd_pd(v, swapPairs512(skip2), acc.skip2x);
  if constexpr (kWithG && N == 8) acc.g = _mm512_fmadd_pd(_mm512_set1_pd(*rk), v, acc.g);
}

struct HalfPairSums512 {
  __m512d neighbours;  // lanes 2m, 2m+1: v_{2m} v_{2m+1} of the first, second row
  __m512d skip4;       // lanes l, l+4 (l < 4): v_l v_{l+4} of the first, second row
  __m512d skip4x;      // lanes l, l+4 (l < 4): v_l v_{(l^1)+4} of the first, second row
};

// The products that fill only half the lanes of one row, for two rows at
// once (w zero when there is no second row).
CN_PNP_INLINE_AVX512 void accumulateTwoRows512(__m512d v, __m512d w, HalfPairSums512& acc) {
  acc.neighbours = _mm512_fmadd_pd(_mm512_maskz_unpacklo_pd(kAllLanes, v, w),
                                   _mm512_maskz_unpackhi_pd(kAllLanes, v, w), acc.neighbours);
  const __m512d lows = shuffleBlocks512<0x44>(v, w);   // v0..3, w0..3
  const __m512d highs = shuffleBlocks512<0xEE>(v, w);  // v4..7, w4..7
  acc.skip4 = _mm512_fmadd_pd(lows, highs, acc.skip4);
  acc.skip4x = _mm512_fmadd_pd(lows, swapPairs512(highs), acc.skip4x);
}

// 5 <= n <= 8: the 36 pairs of eight lanes (n entries and r_k) in 4.5
// products per row instead of the n of the broadcast kernel; the shuffles
// are cheaper than the products they save.
template <int N, bool kWithG>
CN_PNP_TARGET_AVX512 void productsPaired512(const double* J, std::size_t rows, std::size_t step,
                                            const double* r, double* A, double* g) {
  static_assert(N >= 5 && N <= 8, "paired kernel for five to eight columns");
  const __m512d zero = _mm512_setzero_pd();
  PairSums512 even{zero, zero, zero, zero};
  PairSums512 odd{zero, zero, zero, zero};
  HalfPairSums512 half{zero, zero, zero};

  std::size_t k = 0;
  for (; k + 2 <= rows; k += 2) {
    const double* row = J + k * step;
    const __m512d v = rowVector512<N, kWithG>(row, r + k);
    const __m512d w = rowVector512<N, kWithG>(row + step, r + k + 1);
    accumulateRow512<N, kWithG>(v, r + k, even);
    accumulateRow512<N, kWithG>(w, r + k + 1, odd);
    accumulateTwoRows512(v, w, half);
  }
  if (k < rows) {
    const __m512d v = rowVector512<N, kWithG>(J + k * step, r + k);
    accumulateRow512<N, kWithG>(v, r + k, even);
    accumulateTwoRows512(v, zero, half);
  }

  alignas(64) double squares[8], skip2[8], skip2x[8], gSums[8];
  alignas(64) double neighbours[8], skip4[8], skip4x[8];
  _mm512_store_pd(squares, _mm512_add_pd(even.squares, odd.squares));
  _mm512_store_pd(skip2, _mm512_add_pd(even.skip2, odd.skip2));
  _mm512_store_pd(skip2x, _mm512_add_pd(even.skip2x, odd.skip2x));
  _mm512_store_pd(gSums, _mm512_add_pd(even.g, odd.g));
  _mm512_store_pd(neighbours, half.neighbours);
  _mm512_store_pd(skip4, half.skip4);
  _mm512_store_pd(skip4x, half.skip4x);

  // The sum over the rows of v_i v_j, i < j < 8: every such pair sits in
  // exactly one of the accumulators above.
  const auto pair = [&](int i, int j) {
    if ((i >> 1) == (j >> 1)) return neighbours[i] + neighbours[j];  // j = i + 1, i even
    if (i < 4 && j == i + 4) return skip4[i] + skip4[j];
    if (i < 4 && j == (i ^ 1) + 4) return skip4x[i] + skip4x[i + 4];
    if (j == ((i + 2) & 7)) return skip2[i];
    if (i == ((j + 2) & 7)) return skip2[j];
    if (j == (((i ^ 1) + 2) & 7)) return skip2x[i];
    return skip2x[j];  // i == ((j ^ 1) + 2) mod 8
  };
  for (int i = 0; i < N; ++i) {
    A[i * N + i] = squares[i];
    for (int j = 0; j < i; ++j) A[i * N + j] = A[j * N + i] = pair(j, i);
    if constexpr (kWithG) g[i] = N < 8 ? pair(i, N) : gSums[i];
  }
}

template <int N, bool kWithG>
void products512(const double* J, std::size_t rows, std::size_t step, const double* r, double* A,
                 double* g) {
  if constexpr (N <= 4)
    productsBroadcast512<N, kWithG>(J, rows, step, r, A, g);
  else
    productsPaired512<N, kWithG>(J, rows, step, r, A, g);
}

// ---------------------------------------------------------------- AVX2

// The row's values in blocks of four lanes; r_k takes the spare lane after
// the n-th entry when there is one. Row i of the upper triangle (columns
// i..n-1, and r_k) needs only the blocks from i / 4 on: 11 products per
// row for n = 7, A and g together.
template <int N, bool kWithG>
CN_PNP_TARGET_AVX2 void products256(const double* J, std::size_t rows, std::size_t step,
                                    const double* r, double* A, double* g) {
  static_assert(N >= 1 && N <= 8, "small kernel");
  constexpr int kBlocks = (N + 3) / 4;
  constexpr int kTail = N % 4;  // entries in a partial last block
  constexpr bool kGInLane = kWithG && kTail != 0;
  constexpr bool kGApart = kWithG && kTail == 0;
  const __m256i tailMask = _mm256_setr_epi64x(kTail > 0 ? -1 : 0, kTail > 1 ? -1 : 0,
                                              kTail > 2 ? -1 : 0, 0);
  __m256d acc[N][kBlocks];
  __m256d gAcc[kBlocks];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
#pragma GCC unroll 2
    for (int b = 0; b < kBlocks; ++b) acc[i][b] = _mm256_setzero_pd();
#pragma GCC unroll 2
  for (int b = 0; b < kBlocks; ++b) gAcc[b] = _mm256_setzero_pd();

  for (std::size_t k = 0; k < rows; ++k) {
    const double* row = J + k * step;
    __m256d block[kBlocks];
#pragma GCC unroll 2
    for (int b = 0; b < kBlocks; ++b) {
      // Masked loads never touch the entries past the row's end.
      if (b + 1 < kBlocks || kTail == 0)
        block[b] = _mm256_loadu_pd(row + 4 * b);
      else
        block[b] = _mm256_maskload_pd(row + 4 * b, tailMask);
    }
    if constexpr (kGInLane)
      block[kBlocks - 1] =
          _mm256_blend_pd(block[kBlocks - 1], _mm256_broadcast_sd(r + k), 1 << kTail);
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) {
      const __m256d vi = _mm256_broadcast_sd(row + i);
#pragma GCC unroll 2
      for (int b = i / 4; b < kBlocks; ++b) acc[i][b] = _mm256_fmadd_pd(vi, block[b], acc[i][b]);
    }
    if constexpr (kGApart) {
      const __m256d rk = _mm256_broadcast_sd(r + k);
#pragma GCC unroll 2
      for (int b = 0; b < kBlocks; ++b) gAcc[b] = _mm256_fmadd_pd(rk, block[b], gAcc[b]);
    }
  }

  alignas(32) double sums[N][4 * kBlocks];
  alignas(32) double gSums[4 * kBlocks];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
#pragma GCC unroll 2
    for (int b = i / 4; b < kBlocks; ++b) _mm256_store_pd(sums[i] + 4 * b, acc[i][b]);
#pragma GCC unroll 2
  for (int b = 0; b < kBlocks; ++b) _mm256_store_pd(gSums + 4 * b, gAcc[b]);
  for (int i = 0; i < N; ++i) {
    for (int j = i; j < N; ++j) A[i * N + j] = A[j * N + i] = sums[i][j];
    if constexpr (kGInLane) g[i] = sums[i][N];
    if constexpr (kGApart) g[i] = gSums[i];
  }
}

#undef CN_PNP_INLINE_AVX512
#undef CN_PNP_INLINE_AVX2

using SmallKernel = void (*)(const double*, std::size_t, std::size_t, const double*, double*,
                             double*);

template <bool kWithG>
SmallKernel kernelFor(SimdLevel level, std::size_t n) {
  if (level == SimdLevel::Avx512) {
    switch (n) {
      case 1: return &products512<1, kWithG>;
      case 2: return &products512<2, kWithG>;
      case 3: return &products512<3, kWithG>;
      case 4: return &products512<4, kWithG>;
      case 5: return &products512<5, kWithG>;
      case 6: return &products512<6, kWithG>;
      case 7: return &products512<7, kWithG>;
      case 8: return &products512<8, kWithG>;
      default: return nullptr;
    }
  }
  if (level == SimdLevel::Avx2) {
    switch (n) {
      case 1: return &products256<1, kWithG>;
      case 2: return &products256<2, kWithG>;
      case 3: return &products256<3, kWithG>;
      case 4: return &products256<4, kWithG>;
      case 5: return &products256<5, kWithG>;
      case 6: return &products256<6, kWithG>;
      case 7: return &products256<7, kWithG>;
      case 8: return &products256<8, kWithG>;
      default: return nullptr;
    }
  }
  return nullptr;
}

// The narrower of the requested level and what the processor runs.
SimdLevel usableLevel(SimdLevel requested) {
  const SimdLevel have = simdLevel();
  return static_cast<int>(requested) < static_cast<int>(have) ? requested : have;
}

template <bool kWithG>
bool smallProducts(const double* J, std::size_t rows, std::size_t n, std::size_t step,
                   const double* r, double* A, double* g, SimdLevel level) {
  const SmallKernel kernel = kernelFor<kWithG>(usableLevel(level), n);
  if (kernel == nullptr || step < n) return false;
  if (rows == 0) {
    std::fill(A, A + n * n, 0.0);
    if (kWithG) std::fill(g, g + n, 0.0);
    return true;
  }
  kernel(J, rows, step, r, A, g);
  return true;
}

}  // namespace
#endif

bool normalMatrixSmall(const double* J, std::size_t rows, std::size_t n, std::size_t step,
                       double* A, SimdLevel level) {
#ifdef CN_PNP_HAVE_X86_KERNELS
  return smallProducts<false>(J, rows, n, step, nullptr, A, nullptr, level);
#else
  (void)J, (void)rows, (void)n, (void)step, (void)A, (void)level;
  return false;
#endif
}

bool normalEquationsSmall(const double* J, std::size_t rows, std::size_t n, std::size_t step,
                          const double* r, double* A, double* g, SimdLevel level) {
#ifdef CN_PNP_HAVE_X86_KERNELS
  return smallProducts<true>(J, rows, n, step, r, A, g, level);
#else
  (void)J, (void)rows, (void)n, (void)step, (void)r, (void)A, (void)g, (void)level;
  return false;
#endif
}

}  // namespace cn::pnp::detail
