#include "solvers/pnp/inliers.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CN_INLIERS_AVX512 1
#endif

namespace cn {

float computeMaxPnPErr(std::uint64_t width, std::uint64_t height) {
  const double v = std::sqrt(static_cast<double>(width * height) / 100000.0);
  return static_cast<float>(v < 2.0 ? 2.0 : v);
}

namespace {

// One pair's coordinates, and four consecutive pairs' as lanes.
struct Point5 {
  float x, y, z, u, v;
};
#if defined(__SSE2__)
struct Lanes5 {
  __m128 x, y, z, u, v;
};
#endif

// Reads pairs from the pair list.
struct FromPairs {
  const std::vector<pnp::PointPair>& pairs;
  std::size_t size() const { return pairs.size(); }
  Point5 at(std::size_t i) const {
    const glm::vec3& p = pairs[i].objectPoint();
    const glm::vec2& q = pairs[i].imagePoint();
    return {p.x, p.y, p.z, q.x, q.y};
  }
#if defined(__SSE2__)
  Lanes5 lanes(std::size_t i) const {
    const Point5 a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    return {_mm_setr_ps(a.x, b.x, c.x, d.x), _mm_setr_ps(a.y, b.y, c.y, d.y),
            _mm_setr_ps(a.z, b.z, c.z, d.z), _mm_setr_ps(a.u, b.u, c.u, d.u),
            _mm_setr_ps(a.v, b.v, c.v, d.v)};
  }
#endif
};

// Reads pairs from their columns.
struct FromColumns {
  const float *x, *y, *z, *u, *v;
  std::size_t count;
  std::size_t size() const { return count; }
  Point5 at(std::size_t i) const { return {x[i], y[i], z[i], u[i], v[i]}; }
#if defined(__SSE2__)
  Lanes5 lanes(std::size_t i) const {
    return {_mm_loadu_ps(x + i), _mm_loadu_ps(y + i), _mm_loadu_ps(z + i), _mm_loadu_ps(u + i),
            _mm_loadu_ps(v + i)};
  }
#endif
};

// The inlier test of every pair appended to `inliers` (cleared first);
// `needed` > 0 stops early (false) once the count cannot reach it.
template <typename Source>
bool scanInliers(const glm::mat4& m, float threshold, const Source& pairs, std::size_t needed,
                 std::vector<std::size_t>& inliers) {
  inliers.clear();
  const float t2 = threshold * threshold;
  // The rows of M that the projection needs, as scalars (the loop is hot in
  // the consensus: one pass over every pair per sample).
  const float m00 = m[0][0], m10 = m[1][0], m20 = m[2][0], m30 = m[3][0];
  const float m01 = m[0][1], m11 = m[1][1], m21 = m[2][1], m31 = m[3][1];
  const float m03 = m[0][3], m13 = m[1][3], m23 = m[2][3], m33 = m[3][3];
  const std::size_t count = pairs.size();
  // One pair's test; the four-lane path below does the same operations in
  // the same order (separate products and sums, true divisions), so both
  // give the same answer bit for bit.
  const auto test = [&](std::size_t i) {
    const Point5 p = pairs.at(i);
    const float w = m03 * p.x + m13 * p.y + m23 * p.z + m33;
    const float x = (m00 * p.x + m10 * p.y + m20 * p.z + m30) / w;
    const float y = (m01 * p.x + m11 * p.y + m21 * p.z + m31) / w;
    const float dx = x - p.u;
    const float dy = y - p.v;
    if (dx * dx + dy * dy <= t2) inliers.push_back(i);  // false for NaN
  };
#if defined(__SSE2__)
  const __m128 vm00 = _mm_set1_ps(m00), vm10 = _mm_set1_ps(m10), vm20 = _mm_set1_ps(m20),
               vm30 = _mm_set1_ps(m30), vm01 = _mm_set1_ps(m01), vm11 = _mm_set1_ps(m11),
               vm21 = _mm_set1_ps(m21), vm31 = _mm_set1_ps(m31), vm03 = _mm_set1_ps(m03),
               vm13 = _mm_set1_ps(m13), vm23 = _mm_set1_ps(m23), vm33 = _mm_set1_ps(m33),
               vt2 = _mm_set1_ps(t2);
  // Pairs [i, i + 4): the inlier bits of the four lanes, lowest pair first.
  const auto test4 = [&](std::size_t i) {
    const Lanes5 p = pairs.lanes(i);
    const auto row = [&](__m128 a, __m128 b, __m128 c, __m128 d) {
      return _mm_add_ps(
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, p.x), _mm_mul_ps(b, p.y)), _mm_mul_ps(c, p.z)), d);
    };
    const __m128 w = row(vm03, vm13, vm23, vm33);
    const __m128 dx = _mm_sub_ps(_mm_div_ps(row(vm00, vm10, vm20, vm30), w), p.u);
    const __m128 dy = _mm_sub_ps(_mm_div_ps(row(vm01, vm11, vm21, vm31), w), p.v);
    const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
    return _mm_movemask_ps(_mm_cmple_ps(d2, vt2));  // false for NaN
  };
#endif
  constexpr std::size_t BLOCK = 64;  // pairs between the early-exit checks
  for (std::size_t begin = 0; begin < count; begin += BLOCK) {
    if (inliers.size() + (count - begin) < needed) return false;
    const std::size_t end = std::min(count, begin + BLOCK);
    std::size_t i = begin;
#if defined(__SSE2__)
    for (; i + 4 <= end; i += 4) {
      for (int bits = test4(i); bits != 0; bits &= bits - 1)
        inliers.push_back(i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits))));
    }
#endif
    for (; i < end; ++i) test(i);
  }
  return inliers.size() >= needed;
}

#if defined(CN_INLIERS_AVX512)
// a x + b y + c z + d, summed left to right.
__attribute__((target("avx512f"), always_inline)) inline __m512 rowAvx512(__m512 a, __m512 b,
                                                                          __m512 c, __m512 d,
                                                                          __m512 x, __m512 y,
                                                                          __m512 z) {
  return _mm512_add_ps(
      _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(a, x), _mm512_mul_ps(b, y)), _mm512_mul_ps(c, z)),
      d);
}

// scanInliers() on columns, sixteen pairs per step: the same operations in
// the same order per lane (separate products and sums, true divisions; the
// file is built without contracting them into fused multiply-adds), so the
// same pairs count bit for bit. Indices go straight into the list, which is
// sized to the pair count first and cut to the inliers at the end (a
// reused list is mostly that long already, so little is filled).
__attribute__((target("avx512f"))) bool scanInliersAvx512(const glm::mat4& m, float threshold,
                                                          const FromColumns& pairs,
                                                          std::size_t needed,
                                                          std::vector<std::size_t>& inliers) {
  const std::size_t count = pairs.size();
  inliers.resize(count);
  std::size_t* out = inliers.data();
  std::size_t found = 0;
  const float t2 = threshold * threshold;
  const __m512 vm00 = _mm512_set1_ps(m[0][0]), vm10 = _mm512_set1_ps(m[1][0]),
               vm20 = _mm512_set1_ps(m[2][0]), vm30 = _mm512_set1_ps(m[3][0]),
               vm01 = _mm512_set1_ps(m[0][1]), vm11 = _mm512_set1_ps(m[1][1]),
               vm21 = _mm512_set1_ps(m[2][1]), vm31 = _mm512_set1_ps(m[3][1]),
               vm03 = _mm512_set1_ps(m[0][3]), vm13 = _mm512_set1_ps(m[1][3]),
               vm23 = _mm512_set1_ps(m[2][3]), vm33 = _mm512_set1_ps(m[3][3]),
               vt2 = _mm512_set1_ps(t2);
  const __m512i step8 = _mm512_set1_epi64(8);
  constexpr std::size_t BLOCK = 64;  // pairs between the early-exit checks, as scanInliers
  for (std::size_t begin = 0; begin < count; begin += BLOCK) {
    if (found + (count - begin) < needed) {
      inliers.resize(found);
      return false;
    }
    const std::size_t end = std::min(count, begin + BLOCK);
    for (std::size_t i = begin; i < end; i += 16) {
      const std::size_t left = end - i;
      const auto live = static_cast<__mmask16>(left >= 16 ? 0xffffu : (1u << left) - 1u);
      const __m512 x = _mm512_maskz_loadu_ps(live, pairs.x + i);
      const __m512 y = _mm512_maskz_loadu_ps(live, pairs.y + i);
      const __m512 z = _mm512_maskz_loadu_ps(live, pairs.z + i);
      const __m512 u = _mm512_maskz_loadu_ps(live, pairs.u + i);
      const __m512 v = _mm512_maskz_loadu_ps(live, pairs.v + i);
      const __m512 w = rowAvx512(vm03, vm13, vm23, vm33, x, y, z);
      const __m512 dx =
          _mm512_sub_ps(_mm512_div_ps(rowAvx512(vm00, vm10, vm20, vm30, x, y, z), w), u);
      const __m512 dy =
          _mm512_sub_ps(_mm512_div_ps(rowAvx512(vm01, vm11, vm21, vm31, x, y, z), w), v);
      const __m512 d2 = _mm512_add_ps(_mm512_mul_ps(dx, dx), _mm512_mul_ps(dy, dy));
      // Ordered compare: false for NaN, as the scalar test.
      const unsigned bits = _mm512_mask_cmp_ps_mask(live, d2, vt2, _CMP_LE_OQ);
      if (bits == 0) continue;
      const __m512i low = _mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(i)),
                                           _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
      const auto lowBits = static_cast<__mmask8>(bits & 0xffu);
      const auto highBits = static_cast<__mmask8>(bits >> 8);
      _mm512_mask_compressstoreu_epi64(out + found, lowBits, low);
      found += static_cast<std::size_t>(__builtin_popcount(lowBits));
      _mm512_mask_compressstoreu_epi64(out + found, highBits, _mm512_add_epi64(low, step8));
      found += static_cast<std::size_t>(__builtin_popcount(highBits));
    }
  }
  inliers.resize(found);
  return found >= needed;
}

bool haveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
}
#endif

}  // namespace

void findInliers(const glm::mat4& m, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::vector<std::size_t>& inliers) {
  scanInliers(m, threshold, FromPairs{pairs}, 0, inliers);
}

namespace detail {

bool findInliersReaching(const glm::mat4& m, float threshold,
                         const std::vector<pnp::PointPair>& pairs, std::size_t needed,
                         std::vector<std::size_t>& inliers) {
  return scanInliers(m, threshold, FromPairs{pairs}, needed, inliers);
}

PairColumns::PairColumns(const std::vector<pnp::PointPair>& pairs) {
  const std::size_t n = pairs.size();
  x_.resize(n);
  y_.resize(n);
  z_.resize(n);
  u_.resize(n);
  v_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    x_[i] = pairs[i].objectPoint().x;
    y_[i] = pairs[i].objectPoint().y;
    z_[i] = pairs[i].objectPoint().z;
    u_[i] = pairs[i].imagePoint().x;
    v_[i] = pairs[i].imagePoint().y;
  }
}

bool findInliersReaching(const glm::mat4& m, float threshold, const PairColumns& pairs,
                         std::size_t needed, std::vector<std::size_t>& inliers) {
  const FromColumns columns{pairs.x_.data(), pairs.y_.data(), pairs.z_.data(),
                            pairs.u_.data(), pairs.v_.data(), pairs.size()};
#if defined(CN_INLIERS_AVX512)
  if (haveAvx512()) return scanInliersAvx512(m, threshold, columns, needed, inliers);
#endif
  return scanInliers(m, threshold, columns, needed, inliers);
}

}  // namespace detail

}  // namespace cn
