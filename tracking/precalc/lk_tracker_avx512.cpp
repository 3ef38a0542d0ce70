// The AVX-512 kernel: four points at once, one in each 128-bit lane of the
// 512-bit registers. Compiled with -mavx512f -mavx512bw -mavx512vl
// -ffp-contract=off (tracking/precalc/CMakeLists.txt); see
// lk_tracker_lanes.h.

// GCC 12's AVX-512 headers fill "undefined" operands with a self-initialised
// variable, which -Wuninitialized reports wherever such an intrinsic is
// inlined. The same code compiled for AVX2 (lk_tracker_avx2.cpp) keeps the
// warning for our own variables.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tracking/precalc/lk_tracker_lanes.h"

namespace ot::precalc::details::lk {
namespace {

// Supplies the vector operations that the LevelTracker template runs on, here with four 128-bit
// lanes per register, and instantiates that tracker for the AVX-512 entry point. Data enters
// through the load functions, per-lane values through fromLanes and constants shared by the lanes
// through broadcast or set1; lane takes single points' sums back out at the end. The functions
// hold no state. Shuffles, unpacks and packs must stay within their 128-bit lane, or the points'
// values would mix.
struct Avx512Lanes {
  static constexpr int kLanes = 4;
  using I = __m512i;
  using F = __m512;

  static I zero() { return _mm512_setzero_si512(); }
  static F zeroF() { return _mm512_setzero_ps(); }
  static I set1(int v) { return _mm512_set1_epi32(v); }
  static I broadcast(__m128i v) { return _mm512_broadcast_i32x4(v); }
  // v[k] lands in lane k. The widening casts leave the upper bits undefined, and the inserts then
  // overwrite all of them.
  static I fromLanes(const __m128i (&v)[kLanes]) {
    const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(v[0]), v[1], 1);
    const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(v[2]), v[3], 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
  }
  // The four pointers are independent and need no alignment, but 16 bytes must be readable at
  // each.
  static I load(const void* const* p) {
    const __m256i low = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p[0]))),
        _mm_loadu_si128(static_cast<const __m128i*>(p[1])), 1);
    const __m256i high = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p[2]))),
        _mm_loadu_si128(static_cast<const __m128i*>(p[3])), 1);
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
  }
  static I loadFull(const std::int16_t* p) { return _mm512_loadu_si512(p); }
  static void storeFull(std::int16_t* p, I v) { _mm512_storeu_si512(p, v); }
  static void store(I v, void* const* p) {
    _mm_storeu_si128(static_cast<__m128i*>(p[0]), _mm512_castsi512_si128(v));
    _mm_storeu_si128(static_cast<__m128i*>(p[1]), _mm512_extracti32x4_epi32(v, 1));
    _mm_storeu_si128(static_cast<__m128i*>(p[2]), _mm512_extracti32x4_epi32(v, 2));
    _mm_storeu_si128(static_cast<__m128i*>(p[3]), _mm512_extracti32x4_epi32(v, 3));
  }
  // The extract intrinsics need a constant index, hence the switch; k must be 0 to 3.
  static __m128 lane(F v, int k) {
    switch (k) {
      case 0: return _mm512_castps512_ps128(v);
      case 1: return _mm512_extractf32x4_ps(v, 1);
      case 2: return _mm512_extractf32x4_ps(v, 2);
      default: return _mm512_extractf32x4_ps(v, 3);
    }
  }
  // A control byte of -1 writes zero, which is how the tracker widens pixels to 16 bits.
  static I shuffle8(I a, I control) { return _mm512_shuffle_epi8(a, control); }
  static I unpacklo8(I a, I b) { return _mm512_unpacklo_epi8(a, b); }
  static I unpackhi8(I a, I b) { return _mm512_unpackhi_epi8(a, b); }
  static I unpacklo16(I a, I b) { return _mm512_unpacklo_epi16(a, b); }
  static I unpackhi16(I a, I b) { return _mm512_unpackhi_epi16(a, b); }
  // Pixels 100 and 200 with weights 8192 and 8192 give 2457600; adding 256 and shifting right by 9
  // gives 4800, which is 150 scaled by 32.
  static I madd(I a, I b) { return _mm512_madd_epi16(a, b); }
  static I add32(I a, I b) { return _mm512_add_epi32(a, b); }
  static I subs16(I a, I b) { return _mm512_subs_epi16(a, b); }
  static I packs32(I a, I b) { return _mm512_packs_epi32(a, b); }
  static I bitOr(I a, I b) { return _mm512_or_si512(a, b); }
  // Copies the sign bit in, so shifting left then right by 16 sign-extends the low half.
  template <int n>
  static I srai32(I a) { return _mm512_srai_epi32(a, n); }
  template <int n>
  static I slli32(I a) { return _mm512_slli_epi32(a, n); }
  static F cvt(I a) { return _mm512_cvtepi32_ps(a); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  template <int control>
  static F permute(F a) { return _mm512_permute_ps(a, control); }
};

}  // namespace

// Results are written by point index and each call builds its own tracker, so calls on disjoint
// ranges write different elements.
void trackLevelAvx512(const LevelJob& job, int begin, int end) {
  trackLevel<Avx512Lanes>(job, begin, end);
}

}  // namespace ot::precalc::details::lk
