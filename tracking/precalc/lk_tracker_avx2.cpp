// The AVX2 kernel: two points at once, one in each 128-bit half of the
// 256-bit registers. Compiled with -mavx2 -ffp-contract=off
// (tracking/precalc/CMakeLists.txt); see lk_tracker_lanes.h.

#include "tracking/precalc/lk_tracker_lanes.h"

namespace ot::precalc::details::lk {
namespace {

// The set of vector operations that the trackLevel template is instantiated with. Lane 0 is the
// low 128-bit half and lane 1 the high half; no operation here moves data between them, which
// keeps the two points independent.
struct Avx2Lanes {
  static constexpr int kLanes = 2;
  using I = __m256i;
  using F = __m256;

  static I zero() { return _mm256_setzero_si256(); }
  static F zeroF() { return _mm256_setzero_ps(); }
  static I set1(int v) { return _mm256_set1_epi32(v); }
  static I broadcast(__m128i v) { return _mm256_broadcastsi128_si256(v); }
  // The intrinsic takes the high half first, hence v[1] before v[0].
  static I fromLanes(const __m128i (&v)[kLanes]) { return _mm256_set_m128i(v[1], v[0]); }
  // Reads 16 bytes from each of two unrelated addresses, with no alignment needed; loadFull
  // instead reads 32 consecutive bytes from one.
  static I load(const void* const* p) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p[0]))),
        _mm_loadu_si128(static_cast<const __m128i*>(p[1])), 1);
  }
  static I loadFull(const std::int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void storeFull(std::int16_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static void store(I v, void* const* p) {
    _mm_storeu_si128(static_cast<__m128i*>(p[0]), _mm256_castsi256_si128(v));
    _mm_storeu_si128(static_cast<__m128i*>(p[1]), _mm256_extracti128_si256(v, 1));
  }
  static __m128 lane(F v, int k) {
    return k == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1);
  }
  static I shuffle8(I a, I control) { return _mm256_shuffle_epi8(a, control); }
  static I unpacklo8(I a, I b) { return _mm256_unpacklo_epi8(a, b); }
  static I unpackhi8(I a, I b) { return _mm256_unpackhi_epi8(a, b); }
  static I unpacklo16(I a, I b) { return _mm256_unpacklo_epi16(a, b); }
  static I unpackhi16(I a, I b) { return _mm256_unpackhi_epi16(a, b); }
  // Multiplies 16-bit pairs and adds neighbouring products into 32 bits: (2, 3) and (10, 20) give
  // 80.
  static I madd(I a, I b) { return _mm256_madd_epi16(a, b); }
  static I add32(I a, I b) { return _mm256_add_epi32(a, b); }
  // Saturates instead of wrapping: 30000 - (-10000) gives 32767.
  static I subs16(I a, I b) { return _mm256_subs_epi16(a, b); }
  // Packs within each half: four values of a, then four of b, per lane. 40000 saturates to 32767.
  static I packs32(I a, I b) { return _mm256_packs_epi32(a, b); }
  static I bitOr(I a, I b) { return _mm256_or_si256(a, b); }
  template <int n>
  static I srai32(I a) { return _mm256_srai_epi32(a, n); }
  template <int n>
  static I slli32(I a) { return _mm256_slli_epi32(a, n); }
  static F cvt(I a) { return _mm256_cvtepi32_ps(a); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  template <int control>
  static F permute(F a) { return _mm256_permute_ps(a, control); }
};

}  // namespace

// Handles the points from begin up to, not including, end. Call it only where
// ownLucasKanadeKernelAvailable() is true; elsewhere its instructions are illegal.
void trackLevelAvx2(const LevelJob& job, int begin, int end) {
  trackLevel<Avx2Lanes>(job, begin, end);
}

}  // namespace ot::precalc::details::lk
