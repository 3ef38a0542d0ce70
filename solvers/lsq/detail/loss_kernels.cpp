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
// Half-widths of the bands around the hint, relative to the hint, tried in
// turn: the narrow one when the median barely moved since the last
// selection (a solver's trials near convergence), the wide one otherwise.
// For residuals of a normal law about 1.5 % and 6 % of them fall into them
// around the median.
constexpr double kNarrowBandHalfWidth = 1.0 / 64.0;
constexpr double kBandHalfWidth = 1.0 / 16.0;

// ------------------------------------------------------------- selection

// The result of a banded pass: `below` values under the band's lower end
// (NaN never counts as below), `inBand` values gathered into the band
// buffer.
struct BandPass {
  std::size_t below = 0;
  std::size_t inBand = 0;
};

BandPass bandScalar(const double* r, std::size_t n, double lo, double hi, double* band) {
  BandPass pass;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::abs(r[i]);
    band[pass.inBand] = a;
    pass.inBand += static_cast<std::size_t>(a >= lo && a <= hi);
    pass.below += static_cast<std::size_t>(a < lo);
  }
  return pass;
}

#ifdef CN_PNP_HAVE_X86_KERNELS

CN_PNP_TARGET_AVX512 BandPass bandAvx512(const double* r, std::size_t n, double lo, double hi,
                                         double* band) {
  const __m512d vlo = _mm512_set1_pd(lo);
  const __m512d vhi = _mm512_set1_pd(hi);
  std::size_t inBand = 0;
  std::size_t notBelow = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d a = _mm512_abs_pd(_mm512_loadu_pd(r + i));
    // Ordered comparisons: NaN is neither below nor in the band.
    const __mmask8 below = _mm512_cmp_pd_mask(a, vlo, _CMP_LT_OQ);
    const __mmask8 in =
        _mm512_cmp_pd_mask(a, vlo, _CMP_GE_OQ) & _mm512_cmp_pd_mask(a, vhi, _CMP_LE_OQ);
    // Compressed in a register and stored whole into the buffer's slack
    // (a compressing store to memory is many times slower).
    if (in) _mm512_storeu_pd(band + inBand, _mm512_maskz_compress_pd(in, a));
    inBand += static_cast<std::size_t>(__builtin_popcount(in));
    notBelow += static_cast<std::size_t>(8 - __builtin_popcount(below));
  }
  const BandPass tail = bandScalar(r + i, n - i, lo, hi, band + inBand);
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
CN_PNP_TARGET_AVX2 BandPass bandAvx2(const double* r, std::size_t n, double lo, double hi,
                                     double* band) {
  const __m256d vlo = _mm256_set1_pd(lo);
  const __m256d vhi = _mm256_set1_pd(hi);
  const __m256d signMask = _mm256_set1_pd(-0.0);
  std::size_t inBand = 0;
  std::size_t below = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d a = _mm256_andnot_pd(signMask, _mm256_loadu_pd(r + i));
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
  const BandPass tail = bandScalar(r + i, n - i, lo, hi, band + inBand);
  return {below + tail.below, inBand + tail.inBand};
}

#endif  // CN_PNP_HAVE_X86_KERNELS

double selectWhole(const double* r, std::size_t n, std::size_t rank, std::vector<double>& scratch) {
  scratch.resize(n);
  for (std::size_t i = 0; i < n; ++i) scratch[i] = std::abs(r[i]);
  return selectNonNegative(scratch, rank);
}

// ---------------------------------------------------------------- weights

// The weight of each loss as a function of a = |r|, in scalar and vector
// forms that perform the same correctly rounded operations per lane.
struct Huber {
  double t, t2;
  double scalar(double a) const { return t2 >= a * a ? 1.0 : std::sqrt(t / a); }
#ifdef CN_PNP_HAVE_X86_KERNELS
  CN_PNP_INLINE_AVX512 __m512d v512(__m512d a) const {
    const __m512d one = _mm512_set1_pd(1.0);
    // Not (t2 >= a^2), NaN included: those lanes take sqrt(t / a).
    const __mmask8 out = _mm512_cmp_pd_mask(_mm512_set1_pd(t2), _mm512_mul_pd(a, a), _CMP_NGE_UQ);
    if (!out) return one;
    return _mm512_mask_sqrt_pd(one, out, _mm512_maskz_div_pd(out, _mm512_set1_pd(t), a));
  }
  CN_PNP_INLINE_AVX2 __m256d v256(__m256d a) const {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d in = _mm256_cmp_pd(_mm256_set1_pd(t2), _mm256_mul_pd(a, a), _CMP_GE_OQ);
    if (_mm256_movemask_pd(in) == 0xF) return one;
    return _mm256_blendv_pd(_mm256_sqrt_pd(_mm256_div_pd(_mm256_set1_pd(t), a)), one, in);
  }
#endif
};

struct Tukey {
  double t2;
  double scalar(double a) const {
    const double sq = a * a;
    return sq >= t2 ? 0.0 : 1.0 - sq / t2;
  }
#ifdef CN_PNP_HAVE_X86_KERNELS
  CN_PNP_INLINE_AVX512 __m512d v512(__m512d a) const {
    const __m512d vt2 = _mm512_set1_pd(t2);
    const __m512d sq = _mm512_mul_pd(a, a);
    const __mmask8 kept = _mm512_cmp_pd_mask(sq, vt2, _CMP_NGE_UQ);
    return _mm512_maskz_sub_pd(kept, _mm512_set1_pd(1.0), _mm512_maskz_div_pd(kept, sq, vt2));
  }
  CN_PNP_INLINE_AVX2 __m256d v256(__m256d a) const {
    const __m256d vt2 = _mm256_set1_pd(t2);
    const __m256d sq = _mm256_mul_pd(a, a);
    const __m256d rejected = _mm256_cmp_pd(sq, vt2, _CMP_GE_OQ);
    return _mm256_andnot_pd(rejected, _mm256_sub_pd(_mm256_set1_pd(1.0), _mm256_div_pd(sq, vt2)));
  }
#endif
};

// Cauchy with t2 != 0 (t2 = 0 gives 0.5 everywhere, set apart).
struct Cauchy {
  double t2;
  double scalar(double a) const { return std::sqrt(1.0 / (a * a / t2 + 1.0)); }
#ifdef CN_PNP_HAVE_X86_KERNELS
  CN_PNP_INLINE_AVX512 __m512d v512(__m512d a) const {
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d q = _mm512_add_pd(_mm512_div_pd(_mm512_mul_pd(a, a), _mm512_set1_pd(t2)), one);
    // The zero-masked form: GCC 12's plain _mm512_sqrt_pd reads an
    // undefined register and warns about it.
    return _mm512_maskz_sqrt_pd(0xFF, _mm512_div_pd(one, q));
  }
  CN_PNP_INLINE_AVX2 __m256d v256(__m256d a) const {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d q = _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(a, a), _mm256_set1_pd(t2)), one);
    return _mm256_sqrt_pd(_mm256_div_pd(one, q));
  }
#endif
};

// w_i = weight(|r_i|) and, when scaled is set, scaled_i = r_i w_i.
template <typename Weight>
void weighScalar(const Weight& weight, const double* r, std::size_t n, double* w, double* scaled) {
  for (std::size_t i = 0; i < n; ++i) {
    const double x = r[i];
    const double wi = weight.scalar(std::abs(x));
    w[i] = wi;
    if (scaled) scaled[i] = x * wi;
  }
}

#ifdef CN_PNP_HAVE_X86_KERNELS

template <typename Weight>
CN_PNP_TARGET_AVX512 void weighAvx512(const Weight& weight, const double* r, std::size_t n,
                                      double* w, double* scaled) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_loadu_pd(r + i);
    const __m512d wi = weight.v512(_mm512_abs_pd(x));
    _mm512_storeu_pd(w + i, wi);
    if (scaled) _mm512_storeu_pd(scaled + i, _mm512_mul_pd(x, wi));
  }
  weighScalar(weight, r + i, n - i, w + i, scaled ? scaled + i : nullptr);
}

// Huber's weight needs a division and a square root only outside the
// threshold, where typically a minority of the residuals lie; whole-vector
// masked operations would pay for them on all 8 lanes whenever one lane is
// outside. So the outside magnitudes are first gathered (compressed) with
// their positions, chunk by chunk, and weighed in full vectors. Each weight
// is the same correctly rounded sqrt(t / |r|) as in the scalar form.
CN_PNP_TARGET_AVX512 void weighAvx512(const Huber& weight, const double* r, std::size_t n,
                                      double* w, double* scaled) {
  constexpr std::size_t kChunk = 512;
  // Room for a whole vector stored at the last position.
  alignas(64) double far[kChunk + 8];
  alignas(64) long long where[kChunk + 8];
  const __m512d vt2 = _mm512_set1_pd(weight.t2);
  const __m512d vt = _mm512_set1_pd(weight.t);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512i lanes = _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  // In place, the residuals inside the threshold keep their value.
  double* const copyTo = scaled == r ? nullptr : scaled;
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t end = i + std::min(kChunk, (n - i) / 8 * 8);
    std::size_t m = 0;
    for (; i < end; i += 8) {
      const __m512d x = _mm512_loadu_pd(r + i);
      const __m512d a = _mm512_abs_pd(x);
      // Not (t2 >= a^2), NaN included: those lanes take sqrt(t / a).
      const __mmask8 out = _mm512_cmp_pd_mask(vt2, _mm512_mul_pd(a, a), _CMP_NGE_UQ);
      _mm512_storeu_pd(w + i, one);
      if (copyTo) _mm512_storeu_pd(copyTo + i, x);
      if (out) {
        // Compressed in registers and stored whole (compressing stores to
        // memory are many times slower); the lanes past the count are
        // overwritten by the next store or never read.
        _mm512_storeu_pd(far + m, _mm512_maskz_compress_pd(out, a));
        _mm512_storeu_si512(
            where + m,
            _mm512_maskz_compress_epi64(
                out, _mm512_add_epi64(lanes, _mm512_set1_epi64(static_cast<long long>(i)))));
        m += static_cast<std::size_t>(__builtin_popcount(out));
      }
    }
    for (std::size_t j = 0; j < m; j += 8) {
      const __mmask8 valid =
          m - j >= 8 ? static_cast<__mmask8>(0xFF) : static_cast<__mmask8>((1u << (m - j)) - 1u);
      const __m512d a = _mm512_maskz_loadu_pd(valid, far + j);
      _mm512_mask_storeu_pd(far + j, valid,
                            _mm512_maskz_sqrt_pd(valid, _mm512_maskz_div_pd(valid, vt, a)));
    }
    for (std::size_t j = 0; j < m; ++j) {
      const auto k = static_cast<std::size_t>(where[j]);
      w[k] = far[j];
      if (scaled) scaled[k] = r[k] * far[j];
    }
  }
  weighScalar(weight, r + i, n - i, w + i, scaled ? scaled + i : nullptr);
}

template <typename Weight>
CN_PNP_TARGET_AVX2 void weighAvx2(const Weight& weight, const double* r, std::size_t n, double* w,
                                  double* scaled) {
  const __m256d signMask = _mm256_set1_pd(-0.0);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d x = _mm256_loadu_pd(r + i);
    const __m256d wi = weight.v256(_mm256_andnot_pd(signMask, x));
    _mm256_storeu_pd(w + i, wi);
    if (scaled) _mm256_storeu_pd(scaled + i, _mm256_mul_pd(x, wi));
  }
  weighScalar(weight, r + i, n - i, w + i, scaled ? scaled + i : nullptr);
}

#endif  // CN_PNP_HAVE_X86_KERNELS

template <typename Weight>
void weigh(const Weight& weight, const double* r, std::size_t n, double* w, double* scaled,
           SimdLevel level) {
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return weighAvx512(weight, r, n, w, scaled);
    case SimdLevel::Avx2:
      return weighAvx2(weight, r, n, w, scaled);
#endif
    default:
      return weighScalar(weight, r, n, w, scaled);
  }
}

// One banded pass over |r|: the values in [lo, hi] gathered and counted,
// those below counted. When the value of `rank` lies in the band, it is
// selected among the gathered ones into `result`.
bool selectInBand(const double* r, std::size_t n, std::size_t rank, double lo, double hi,
                  std::vector<double>& scratch, SimdLevel level, double& result) {
  // The band buffer may hold every value, plus the slack of a vector store.
  scratch.resize(n + 8);
  BandPass pass;
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      pass = bandAvx512(r, n, lo, hi, scratch.data());
      break;
    case SimdLevel::Avx2:
      pass = bandAvx2(r, n, lo, hi, scratch.data());
      break;
#endif
    default:
      pass = bandScalar(r, n, lo, hi, scratch.data());
      break;
  }
  if (rank < pass.below || rank - pass.below >= pass.inBand) return false;
  const auto first = scratch.begin();
  const auto nth = first + static_cast<std::ptrdiff_t>(rank - pass.below);
  std::nth_element(first, nth, first + static_cast<std::ptrdiff_t>(pass.inBand));
  result = *nth;
  return true;
}

// A band that holds the value of `rank` of |r| with high probability, from
// a regular sample: the sample's order statistics about the matching rank,
// three standard deviations of a sample quantile either side.
std::pair<double, double> sampledBand(const double* r, std::size_t n, std::size_t rank,
                                      std::vector<double>& sample) {
  // Odd, so that interleaved residuals (x, y, x, y, ...) are all sampled.
  constexpr std::size_t kStride = 15;
  const std::size_t m = n / kStride;
  sample.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double a = std::abs(r[j * kStride]);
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

// ------------------------------------------------------ Huber trial norm

double huberSquaredNormScalar(double t, double t2, const double* r, std::size_t n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double a = std::abs(r[i]);
    const double sq = a * a;
    s[i % 4] += t2 >= sq ? sq : t * a;
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

#ifdef CN_PNP_HAVE_X86_KERNELS

CN_PNP_TARGET_AVX512 double huberSquaredNormAvx512(double t, double t2, const double* r,
                                                   std::size_t n) {
  const __m512d vt = _mm512_set1_pd(t);
  const __m512d vt2 = _mm512_set1_pd(t2);
  __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512d a0 = _mm512_abs_pd(_mm512_loadu_pd(r + i));
    const __m512d a1 = _mm512_abs_pd(_mm512_loadu_pd(r + i + 8));
    const __m512d q0 = _mm512_mul_pd(a0, a0), q1 = _mm512_mul_pd(a1, a1);
    // Not (t2 >= a^2), NaN included: those lanes take t |r|.
    const __mmask8 o0 = _mm512_cmp_pd_mask(vt2, q0, _CMP_NGE_UQ);
    const __mmask8 o1 = _mm512_cmp_pd_mask(vt2, q1, _CMP_NGE_UQ);
    s0 = _mm512_add_pd(s0, _mm512_mask_mul_pd(q0, o0, vt, a0));
    s1 = _mm512_add_pd(s1, _mm512_mask_mul_pd(q1, o1, vt, a1));
  }
  // Summed through memory: GCC 12's reduction intrinsic reads an undefined
  // register and warns about it.
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, _mm512_add_pd(s0, s1));
  return (((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
          ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]))) +
         huberSquaredNormScalar(t, t2, r + i, n - i);
}

CN_PNP_TARGET_AVX2 double huberSquaredNormAvx2(double t, double t2, const double* r,
                                               std::size_t n) {
  const __m256d vt = _mm256_set1_pd(t);
  const __m256d vt2 = _mm256_set1_pd(t2);
  const __m256d signMask = _mm256_set1_pd(-0.0);
  __m256d s = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d a = _mm256_andnot_pd(signMask, _mm256_loadu_pd(r + i));
    const __m256d q = _mm256_mul_pd(a, a);
    const __m256d in = _mm256_cmp_pd(vt2, q, _CMP_GE_OQ);
    s = _mm256_add_pd(s, _mm256_blendv_pd(_mm256_mul_pd(vt, a), q, in));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, s);
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
         huberSquaredNormScalar(t, t2, r + i, n - i);
}

#endif  // CN_PNP_HAVE_X86_KERNELS

}  // namespace

double selectAbs(const double* r, std::size_t n, std::size_t rank, double hint,
                 std::vector<double>& scratch, SimdLevel level) {
  if (n < kMinBandedSize) return selectWhole(r, n, rank, scratch);
  double result = 0.0;
  const bool hintUsable = hint > 0.0 && hint < std::numeric_limits<double>::infinity();
  if (hintUsable) {
    for (const double halfWidth : {kNarrowBandHalfWidth, kBandHalfWidth})
      if (selectInBand(r, n, rank, hint * (1.0 - halfWidth), hint * (1.0 + halfWidth), scratch,
                       level, result))
        return result;
  }
  // The value lies away from the hint (or there is none): a band from a
  // sample, and failing that the whole selection.
  thread_local std::vector<double> sample;
  const auto [lo, hi] = sampledBand(r, n, rank, sample);
  if (selectInBand(r, n, rank, lo, hi, scratch, level, result)) return result;
  return selectWhole(r, n, rank, scratch);
}

void huberWeights(const double* r, std::size_t n, double t2, double* w, double* scaled,
                  SimdLevel level) {
  weigh(Huber{std::sqrt(t2), t2}, r, n, w, scaled, level);
}

double huberSquaredNorm(const double* r, std::size_t n, double t2, SimdLevel level) {
  const double t = std::sqrt(t2);
  switch (simdLevelCappedAt(level)) {
#ifdef CN_PNP_HAVE_X86_KERNELS
    case SimdLevel::Avx512:
      return huberSquaredNormAvx512(t, t2, r, n);
    case SimdLevel::Avx2:
      return huberSquaredNormAvx2(t, t2, r, n);
#endif
    default:
      return huberSquaredNormScalar(t, t2, r, n);
  }
}

void tukeyWeights(const double* r, std::size_t n, double t2, double* w, double* scaled,
                  SimdLevel level) {
  weigh(Tukey{t2}, r, n, w, scaled, level);
}

void cauchyWeights(const double* r, std::size_t n, double t2, double* w, double* scaled,
                   SimdLevel level) {
  if (t2 == 0.0) {
    std::fill(w, w + n, 0.5);
    if (scaled)
      for (std::size_t i = 0; i < n; ++i) scaled[i] = r[i] * 0.5;
    return;
  }
  weigh(Cauchy{t2}, r, n, w, scaled, level);
}

}  // namespace cn::pnp::detail
