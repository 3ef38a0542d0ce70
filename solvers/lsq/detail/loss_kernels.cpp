#include "solvers/lsq/detail/loss_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "solvers/lsq/detail/select.h"
#include "solvers/lsq/detail/simd.h"

#ifdef CN_PNP_HAVE_X86_KERNELS
#include <immintrin.h>
#endif

namespace cn::pnp::detail {
namespace {

// Below this many residuals the whole selection is cheap already.
constexpr std::size_t kMinBandedSize = 64;
// Half-width of the band around the hint, relative to the hint. For
// residuals of a normal law about 6 % of them fall into it around the median.
constexpr double kBandHalfWidth = 1.0 / 16.0;

// ------------------------------------------------------------- selection

// The result of a banded pass: `below` values under the band's lower end
// (NaN never counts as below), `inBand` values gathered into the band
// buffer.
struct BandPass {
  std::size_t below = 0;
  std::size_t inBand = 0;
};

BandPass absAndBandScalar(const double* r, std::size_t n, double lo, double hi, double* absOut,
                          double* band) {
  BandPass pass;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::abs(r[i]);
    absOut[i] = a;
    band[pass.inBand] = a;
    pass.inBand += static_cast<std::size_t>(a >= lo && a <= hi);
    pass.below += static_cast<std::size_t>(a < lo);
  }
  return pass;
}

#ifdef CN_PNP_HAVE_X86_KERNELS

CN_PNP_TARGET_AVX512 BandPass absAndBandAvx512(const double* r, std::size_t n, double lo, double hi,
                                               double* absOut, double* band) {
  const __m512d vlo = _mm512_set1_pd(lo);
  const __m512d vhi = _mm512_set1_pd(hi);
  std::size_t inBand = 0;
  std::size_t notBelow = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d a = _mm512_abs_pd(_mm512_loadu_pd(r + i));
    _mm512_storeu_pd(absOut + i, a);
    // Ordered comparisons: NaN is neither below nor in the band.
    const __mmask8 below = _mm512_cmp_pd_mask(a, vlo, _CMP_LT_OQ);
    const __mmask8 in =
        _mm512_cmp_pd_mask(a, vlo, _CMP_GE_OQ) & _mm512_cmp_pd_mask(a, vhi, _CMP_LE_OQ);
    _mm512_mask_compressstoreu_pd(band + inBand, in, a);
    inBand += static_cast<std::size_t>(__builtin_popcount(in));
    notBelow += static_cast<std::size_t>(8 - __builtin_popcount(below));
  }
  const BandPass tail = absAndBandScalar(r + i, n - i, lo, hi, absOut + i, band + inBand);
  return {i - notBelow + tail.below, inBand + tail.inBand};
}

// For a 4-bit mask, the 32-bit lane indices that move the selected 64-bit
// lanes to the front, in order.
constexpr std::array<std::array<std::int32_t, 8>, 16> makeCompressTable() {
  std::array<std::array<std::int32_t, 8>, 16> table{};
  for (int mask = 0; mask < 16; ++mask) {
    int out = 0;
    for (int lane = 0; lane < 4; ++lane)
      if (mask & (1 << lane)) {
        table[mask][2 * out] = 2 * lane;
        table[mask][2 * out + 1] = 2 * lane + 1;
        ++out;
      }
    for (; out < 4; ++out) {
      table[mask][2 * out] = 0;
      table[mask][2 * out + 1] = 1;
    }
  }
  return table;
}

constexpr auto kCompressTable = makeCompressTable();

// The band buffer needs 3 entries of slack past n: each step stores a
// whole vector at the write position.
CN_PNP_TARGET_AVX2 BandPass absAndBandAvx2(const double* r, std::size_t n, double lo, double hi,
                                           double* absOut, double* band) {
  const __m256d vlo = _mm256_set1_pd(lo);
  const __m256d vhi = _mm256_set1_pd(hi);
  const __m256d signMask = _mm256_set1_pd(-0.0);
  std::size_t inBand = 0;
  std::size_t below = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d a = _mm256_andnot_pd(signMask, _mm256_loadu_pd(r + i));
    _mm256_storeu_pd(absOut + i, a);
    const int belowMask = _mm256_movemask_pd(_mm256_cmp_pd(a, vlo, _CMP_LT_OQ));
    const int inMask = _mm256_movemask_pd(
        _mm256_and_pd(_mm256_cmp_pd(a, vlo, _CMP_GE_OQ), _mm256_cmp_pd(a, vhi, _CMP_LE_OQ)));
    const __m256i perm = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(kCompressTable[static_cast<std::size_t>(inMask)].data()));
    const __m256d packed = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(a), perm));
    _mm256_storeu_pd(band + inBand, packed);
    inBand += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(inMask)));
    below += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(belowMask)));
  }
  const BandPass tail = absAndBandScalar(r + i, n - i, lo, hi, absOut + i, band + inBand);
  return {below + tail.below, inBand + tail.inBand};
}

#endif  // CN_PNP_HAVE_X86_KERNELS

double selectWhole(const double* absValues, std::size_t n, std::size_t rank,
                   std::vector<double>& scratch) {
  scratch.assign(absValues, absValues + n);
  return selectNonNegative(scratch, rank);
}

// ---------------------------------------------------------------- weights

inline double huberScalar(double a, double t, double t2) {
  return t2 >= a * a ? 1.0 : std::sqrt(t / a);
}

inline double tukeyScalar(double a, double t2) {
  const double sq = a * a;
  return sq >= t2 ? 0.0 : 1.0 - sq / t2;
}

inline double cauchyScalar(double a, double t2) { return std::sqrt(1.0 / (a * a / t2 + 1.0)); }

#ifdef CN_PNP_HAVE_X86_KERNELS

CN_PNP_TARGET_AVX512 void huberAvx512(const double* a, std::size_t n, double t, double t2,
                                      double* w) {
  const __m512d vt = _mm512_set1_pd(t);
  const __m512d vt2 = _mm512_set1_pd(t2);
  const __m512d one = _mm512_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_loadu_pd(a + i);
    // Not (t2 >= a^2), NaN included: those lanes take sqrt(t / a).
    const __mmask8 out = _mm512_cmp_pd_mask(vt2, _mm512_mul_pd(x, x), _CMP_NGE_UQ);
    __m512d result = one;
    if (out) result = _mm512_mask_sqrt_pd(one, out, _mm512_maskz_div_pd(out, vt, x));
    _mm512_storeu_pd(w + i, result);
  }
  for (; i < n; ++i) w[i] = huberScalar(a[i], t, t2);
}

CN_PNP_TARGET_AVX2 void huberAvx2(const double* a, std::size_t n, double t, double t2, double* w) {
  const __m256d vt = _mm256_set1_pd(t);
  const __m256d vt2 = _mm256_set1_pd(t2);
  const __m256d one = _mm256_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    const __m256d in = _mm256_cmp_pd(vt2, _mm256_mul_pd(x, x), _CMP_GE_OQ);
    __m256d result = one;
    if (_mm256_movemask_pd(in) != 0xF)
      result = _mm256_blendv_pd(_mm256_sqrt_pd(_mm256_div_pd(vt, x)), one, in);
    _mm256_storeu_pd(w + i, result);
  }
  for (; i < n; ++i) w[i] = huberScalar(a[i], t, t2);
}

CN_PNP_TARGET_AVX512 void tukeyAvx512(const double* a, std::size_t n, double t2, double* w) {
  const __m512d vt2 = _mm512_set1_pd(t2);
  const __m512d one = _mm512_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_loadu_pd(a + i);
    const __m512d sq = _mm512_mul_pd(x, x);
    const __mmask8 kept = _mm512_cmp_pd_mask(sq, vt2, _CMP_NGE_UQ);
    _mm512_storeu_pd(w + i, _mm512_maskz_sub_pd(kept, one, _mm512_maskz_div_pd(kept, sq, vt2)));
  }
  for (; i < n; ++i) w[i] = tukeyScalar(a[i], t2);
}

CN_PNP_TARGET_AVX2 void tukeyAvx2(const double* a, std::size_t n, double t2, double* w) {
  const __m256d vt2 = _mm256_set1_pd(t2);
  const __m256d one = _mm256_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    const __m256d sq = _mm256_mul_pd(x, x);
    const __m256d rejected = _mm256_cmp_pd(sq, vt2, _CMP_GE_OQ);
    const __m256d kept = _mm256_sub_pd(one, _mm256_div_pd(sq, vt2));
    _mm256_storeu_pd(w + i, _mm256_andnot_pd(rejected, kept));
  }
  for (; i < n; ++i) w[i] = tukeyScalar(a[i], t2);
}

CN_PNP_TARGET_AVX512 void cauchyAvx512(const double* a, std::size_t n, double t2, double* w) {
  const __m512d vt2 = _mm512_set1_pd(t2);
  const __m512d one = _mm512_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_loadu_pd(a + i);
    const __m512d q = _mm512_add_pd(_mm512_div_pd(_mm512_mul_pd(x, x), vt2), one);
    // The zero-masked form: GCC 12's plain _mm512_sqrt_pd reads an
    // undefined register and warns about it.
    _mm512_storeu_pd(w + i, _mm512_maskz_sqrt_pd(0xFF, _mm512_div_pd(one, q)));
  }
  for (; i < n; ++i) w[i] = cauchyScalar(a[i], t2);
}

CN_PNP_TARGET_AVX2 void cauchyAvx2(const double* a, std::size_t n, double t2, double* w) {
  const __m256d vt2 = _mm256_set1_pd(t2);
  const __m256d one = _mm256_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(a + i);
    const __m256d q = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(x, x), vt2), one);
    _mm256_storeu_pd(w + i, _mm256_sqrt_pd(_mm256_div_pd(one, q)));
  }
  for (; i < n; ++i) w[i] = cauchyScalar(a[i], t2);
}

#endif  // CN_PNP_HAVE_X86_KERNELS

}  // namespace

namespace {

// One banded pass over the values: |r| into absOut, the values in [lo, hi]
// gathered and counted, those below counted. When the value of `rank` lies
// in the band, it is selected among the gathered ones into `result`.
bool selectInBand(const double* r, std::size_t n, std::size_t rank, double lo, double hi,
                  double* absOut, std::vector<double>& scratch, SimdLevel level, double& result) {
  // The band buffer may hold every value, plus the slack of a vector store.
  scratch.resize(n + 8);
  BandPass pass;
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      pass = absAndBandAvx512(r, n, lo, hi, absOut, scratch.data());
      break;
    case SimdLevel::Avx2:
      pass = absAndBandAvx2(r, n, lo, hi, absOut, scratch.data());
      break;
#endif
    default:
      pass = absAndBandScalar(r, n, lo, hi, absOut, scratch.data());
      break;
  }
  if (rank < pass.below || rank - pass.below >= pass.inBand) return false;
  const auto first = scratch.begin();
  const auto nth = first + static_cast<std::ptrdiff_t>(rank - pass.below);
  std::nth_element(first, nth, first + static_cast<std::ptrdiff_t>(pass.inBand));
  result = *nth;
  return true;
}

// A band that holds the value of `rank` with high probability, from a
// regular sample of the absolute values: the sample's order statistics
// about the matching rank, three standard deviations of a sample quantile
// either side.
std::pair<double, double> sampledBand(const double* absValues, std::size_t n, std::size_t rank,
                                      std::vector<double>& sample) {
  // Odd, so that interleaved residuals (x, y, x, y, ...) are all sampled.
  constexpr std::size_t kStride = 15;
  const std::size_t m = n / kStride;
  sample.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double a = absValues[j * kStride];
    sample[j] = std::isnan(a) ? std::numeric_limits<double>::infinity() : a;
  }
  const std::size_t centre = rank * m / n;
  const auto margin = static_cast<std::size_t>(1.5 * std::sqrt(static_cast<double>(m))) + 1;
  double lo = 0.0;
  auto upperFrom = sample.begin();
  if (centre > margin) {
    const auto loIt = sample.begin() + static_cast<std::ptrdiff_t>(centre - margin);
    std::nth_element(sample.begin(), loIt, sample.end());
    lo = *loIt;
    upperFrom = loIt;
  }
  double hi = std::numeric_limits<double>::infinity();
  if (centre + margin < m) {
    const auto hiIt = sample.begin() + static_cast<std::ptrdiff_t>(centre + margin);
    std::nth_element(upperFrom, hiIt, sample.end());
    hi = *hiIt;
  }
  return {lo, hi};
}

}  // namespace

double absAndSelect(const double* r, std::size_t n, std::size_t rank, double hint, double* absOut,
                    std::vector<double>& scratch, SimdLevel level) {
  if (n < kMinBandedSize) {
    for (std::size_t i = 0; i < n; ++i) absOut[i] = std::abs(r[i]);
    return selectWhole(absOut, n, rank, scratch);
  }
  double result = 0.0;
  const bool hintUsable = hint > 0.0 && hint < std::numeric_limits<double>::infinity();
  if (hintUsable) {
    if (selectInBand(r, n, rank, hint * (1.0 - kBandHalfWidth), hint * (1.0 + kBandHalfWidth),
                     absOut, scratch, level, result))
      return result;
  } else {
    for (std::size_t i = 0; i < n; ++i) absOut[i] = std::abs(r[i]);
  }
  // The value lies away from the hint (or there is none): a band from a
  // sample, over the absolute values now in absOut, and failing that the
  // whole selection.
  thread_local std::vector<double> sample;
  const auto [lo, hi] = sampledBand(absOut, n, rank, sample);
  if (selectInBand(absOut, n, rank, lo, hi, absOut, scratch, level, result)) return result;
  return selectWhole(absOut, n, rank, scratch);
}

void huberWeights(const double* a, std::size_t n, double t2, double* w, SimdLevel level) {
  const double t = std::sqrt(t2);
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return huberAvx512(a, n, t, t2, w);
    case SimdLevel::Avx2:
      return huberAvx2(a, n, t, t2, w);
#endif
    default:
      for (std::size_t i = 0; i < n; ++i) w[i] = huberScalar(a[i], t, t2);
  }
}

void tukeyWeights(const double* a, std::size_t n, double t2, double* w, SimdLevel level) {
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return tukeyAvx512(a, n, t2, w);
    case SimdLevel::Avx2:
      return tukeyAvx2(a, n, t2, w);
#endif
    default:
      for (std::size_t i = 0; i < n; ++i) w[i] = tukeyScalar(a[i], t2);
  }
}

void cauchyWeights(const double* a, std::size_t n, double t2, double* w, SimdLevel level) {
  if (t2 == 0.0) {
    std::fill(w, w + n, 0.5);
    return;
  }
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return cauchyAvx512(a, n, t2, w);
    case SimdLevel::Avx2:
      return cauchyAvx2(a, n, t2, w);
#endif
    default:
      for (std::size_t i = 0; i < n; ++i) w[i] = cauchyScalar(a[i], t2);
  }
}

}  // namespace cn::pnp::detail
