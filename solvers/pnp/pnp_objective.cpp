#include "solvers/pnp/pnp_objective.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <boost/make_shared.hpp>
#include <glm/geometric.hpp>

#include "core/math/geometry_math.h"

namespace cn::pnp {
namespace {

// |w| below the float epsilon would blow the perspective division up.
constexpr double MIN_ABS_W = 1.1920928955078125e-07;

inline double clampW(double w) {
  if (std::abs(w) < MIN_ABS_W) return w >= 0.0 ? MIN_ABS_W : -MIN_ABS_W;
  return w;
}

glm::dmat3 skew(const glm::dvec3& v) {
  // [v]x, column-major: [v]x * u = v x u.
  return glm::dmat3(0.0, v.z, -v.y,  //
                    -v.z, 0.0, v.x,  //
                    v.y, -v.x, 0.0);
}

// The rotation matrix of a rotation vector (axis times angle), the same
// matrix as cv::Rodrigues, and optionally dR/dv_k by Gallego and Yezzi's
// formula dR/dv_k = (v_k [v]x + [v x ((I - R) e_k)]x) R / |v|^2, which at
// v = 0 becomes [e_k]x. Written out, as the objective builds it at every
// evaluation and OpenCV's version allocates.
glm::dmat3 rodrigues(const glm::dvec3& v, std::array<glm::dmat3, 3>* derivatives) {
  const double theta2 = glm::dot(v, v);
  const glm::dmat3 identity(1.0);
  const glm::dmat3 k = skew(v);
  glm::dmat3 r;
  if (theta2 < 1e-24) {
    r = identity + k;
    if (derivatives)
      for (int i = 0; i < 3; ++i) {
        glm::dvec3 e(0.0);
        e[i] = 1.0;
        (*derivatives)[i] = skew(e);
      }
    return r;
  }
  const double theta = std::sqrt(theta2);
  const double a = std::sin(theta) / theta;
  const double b = (1.0 - std::cos(theta)) / theta2;
  r = identity + a * k + b * (k * k);
  if (derivatives) {
    const glm::dmat3 iMinusR = identity - r;
    for (int i = 0; i < 3; ++i) {
      glm::dvec3 e(0.0);
      e[i] = 1.0;
      (*derivatives)[i] = (v[i] * k + skew(glm::cross(v, iMinusR * e))) * r / theta2;
    }
  }
  return r;
}

// What a free Jacobian column differentiates by.
enum class ColumnKind { Rotation, Translation, Focal };

// Points per block of the evaluation loops: values are computed across a
// block's points (loops the compiler vectorises), then written out.
constexpr std::size_t kBlock = 8;

// glm's M * (x, y, z, 1) for one row r of M, in glm's order of operations
// ((m0 x + m1 y) + (m2 z + m3 1)), so the blocked loops give the bits of
// the plain matrix product.
#define CN_ROW_TIMES_POINT(m, r, x, y, z) \
  (((m)[0][r] * (x) + (m)[1][r] * (y)) + ((m)[2][r] * (z) + (m)[3][r]))

struct ResidualArgs {
  const double* ox;
  const double* oy;
  const double* oz;
  const double* iu;
  const double* iv;
  std::size_t count;
  const glm::dmat4* pvm;
  double* out;
};

// clampW's value.
__attribute__((always_inline)) inline double clampWValue(double w) {
  const double floor = std::isgreaterequal(w, 0.0) ? MIN_ABS_W : -MIN_ABS_W;
  return std::isless(std::abs(w), MIN_ABS_W) ? floor : w;
}

__attribute__((always_inline)) inline void residualsLoop(const ResidualArgs& a, std::size_t first) {
  const glm::dmat4& m = *a.pvm;
  for (std::size_t i0 = first; i0 < a.count; i0 += kBlock) {
    double rx[kBlock], ry[kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) {
      const std::size_t i = i0 + j;
      const double x = a.ox[i], y = a.oy[i], z = a.oz[i];
      const double invW = 1.0 / clampWValue(CN_ROW_TIMES_POINT(m, 3, x, y, z));
      rx[j] = CN_ROW_TIMES_POINT(m, 0, x, y, z) * invW - a.iu[i];
      ry[j] = CN_ROW_TIMES_POINT(m, 1, x, y, z) * invW - a.iv[i];
    }
    const std::size_t n = std::min(kBlock, a.count - i0);
    for (std::size_t j = 0; j < n; ++j) {
      a.out[2 * (i0 + j)] = rx[j];
      a.out[2 * (i0 + j) + 1] = ry[j];
    }
  }
}

struct JacobianArgs {
  ResidualArgs points;
  std::size_t columns;
  const ColumnKind* kinds;
  const glm::dmat4* rotationMaps;
  const glm::dvec4* translationColumns;
  const glm::dmat4* vm;
  double focalAspect;
  double* J;
  std::size_t rowStride;     // doubles from one Jacobian row to the next
  const double* rowFactors;  // per Jacobian row, or null
};

__attribute__((always_inline)) inline void jacobianLoop(const JacobianArgs& a, std::size_t first) {
  // With (u, v) = clip.xy / w, the quotient rule gives, per column,
  // du = (dclip.x - dclip.w u) / w and dv = (dclip.y - dclip.w v) / w.
  const ResidualArgs& p = a.points;
  const glm::dmat4& m = *p.pvm;
  const glm::dmat4& vm = *a.vm;
  const double invAspect = 1.0 / a.focalAspect;
  for (std::size_t i0 = first; i0 < p.count; i0 += kBlock) {
    double u[kBlock], v[kBlock], invW[kBlock];
    double jx[7][kBlock], jy[7][kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) {
      const std::size_t i = i0 + j;
      const double x = p.ox[i], y = p.oy[i], z = p.oz[i];
      invW[j] = 1.0 / clampWValue(CN_ROW_TIMES_POINT(m, 3, x, y, z));
      u[j] = CN_ROW_TIMES_POINT(m, 0, x, y, z) * invW[j];
      v[j] = CN_ROW_TIMES_POINT(m, 1, x, y, z) * invW[j];
    }
    for (std::size_t k = 0; k < a.columns; ++k) {
      switch (a.kinds[k]) {
        case ColumnKind::Focal:
          for (std::size_t j = 0; j < kBlock; ++j) {
            const std::size_t i = i0 + j;
            const double x = p.ox[i], y = p.oy[i], z = p.oz[i];
            jx[k][j] = CN_ROW_TIMES_POINT(vm, 0, x, y, z) * invW[j];
            jy[k][j] = CN_ROW_TIMES_POINT(vm, 1, x, y, z) * invAspect * invW[j];
          }
          break;
        case ColumnKind::Rotation: {
          const glm::dmat4& r = a.rotationMaps[k];
          for (std::size_t j = 0; j < kBlock; ++j) {
            const std::size_t i = i0 + j;
            const double x = p.ox[i], y = p.oy[i], z = p.oz[i];
            // Column 3 of a rotation map is zero: dR does not act on w = 1.
            const double dx = r[0][0] * x + r[1][0] * y + r[2][0] * z;
            const double dy = r[0][1] * x + r[1][1] * y + r[2][1] * z;
            const double dw = r[0][3] * x + r[1][3] * y + r[2][3] * z;
            jx[k][j] = (dx - dw * u[j]) * invW[j];
            jy[k][j] = (dy - dw * v[j]) * invW[j];
          }
          break;
        }
        case ColumnKind::Translation: {
          const glm::dvec4& d = a.translationColumns[k];
          for (std::size_t j = 0; j < kBlock; ++j) {
            jx[k][j] = (d.x - d.w * u[j]) * invW[j];
            jy[k][j] = (d.y - d.w * v[j]) * invW[j];
          }
          break;
        }
      }
    }
    const std::size_t n = std::min(kBlock, p.count - i0);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = i0 + j;
      p.out[2 * i] = u[j] - p.iu[i];
      p.out[2 * i + 1] = v[j] - p.iv[i];
      double* rowX = a.J + 2 * i * a.rowStride;
      double* rowY = rowX + a.rowStride;
      const double fx = a.rowFactors ? a.rowFactors[2 * i] : 1.0;
      const double fy = a.rowFactors ? a.rowFactors[2 * i + 1] : 1.0;
      for (std::size_t k = 0; k < a.columns; ++k) {
        rowX[k] = jx[k][j] * fx;
        rowY[k] = jy[k][j] * fy;
      }
    }
  }
}

#undef CN_ROW_TIMES_POINT

#if defined(__GNUC__) && defined(__x86_64__)
#define CN_PNP_OBJECTIVE_AVX2 1
// AVX2 kernels, 4 points per step (the rest goes to the loops above). They
// fuse multiply-adds, so their results agree with the loops above to
// rounding, not bit for bit.
#define CN_AVX2 __attribute__((target("avx2,fma")))
#define CN_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

// Row r of m times (x, y, z, 1).
CN_AVX2_INLINE __m256d rowTimes(const glm::dmat4& m, int r, __m256d x, __m256d y, __m256d z) {
  return _mm256_fmadd_pd(
      _mm256_set1_pd(m[0][r]), x,
      _mm256_fmadd_pd(_mm256_set1_pd(m[1][r]), y,
                      _mm256_fmadd_pd(_mm256_set1_pd(m[2][r]), z, _mm256_set1_pd(m[3][r]))));
}

// Row r of m's 3x3 block times (x, y, z).
CN_AVX2_INLINE __m256d row3Times(const glm::dmat4& m, int r, __m256d x, __m256d y, __m256d z) {
  return _mm256_fmadd_pd(
      _mm256_set1_pd(m[0][r]), x,
      _mm256_fmadd_pd(_mm256_set1_pd(m[1][r]), y, _mm256_mul_pd(_mm256_set1_pd(m[2][r]), z)));
}

// 1 / clampW(w).
CN_AVX2_INLINE __m256d inverseClampedW(__m256d w) {
  const __m256d minW = _mm256_set1_pd(MIN_ABS_W);
  const __m256d absW = _mm256_andnot_pd(_mm256_set1_pd(-0.0), w);
  const __m256d small = _mm256_cmp_pd(absW, minW, _CMP_LT_OQ);
  const __m256d nonNegative = _mm256_cmp_pd(w, _mm256_setzero_pd(), _CMP_GE_OQ);
  const __m256d floor = _mm256_blendv_pd(_mm256_set1_pd(-MIN_ABS_W), minW, nonNegative);
  return _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_blendv_pd(w, floor, small));
}

// Stores (a0, b0, a1, b1, a2, b2, a3, b3).
CN_AVX2_INLINE void storeInterleaved(double* out, __m256d a, __m256d b) {
  const __m256d lo = _mm256_unpacklo_pd(a, b), hi = _mm256_unpackhi_pd(a, b);
  _mm256_storeu_pd(out, _mm256_permute2f128_pd(lo, hi, 0x20));
  _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

// The Jacobian rows of 4 points when rows hold 7 entries back to back:
// c[0..6] are the x-row columns and c[7..13] the y-row columns (lane j =
// point j); point j's two rows are the 14 doubles at rows + 14 j. Four
// 4 x 4 transposes and two pairs, one vector store per point and tile.
CN_AVX2_INLINE void storePackedRows(const __m256d* c, double* rows) {
  for (int tile = 0; tile < 3; ++tile) {
    const __m256d* t = c + 4 * tile;
    const __m256d ab0 = _mm256_unpacklo_pd(t[0], t[1]), ab1 = _mm256_unpackhi_pd(t[0], t[1]);
    const __m256d cd0 = _mm256_unpacklo_pd(t[2], t[3]), cd1 = _mm256_unpackhi_pd(t[2], t[3]);
    _mm256_storeu_pd(rows + 4 * tile, _mm256_permute2f128_pd(ab0, cd0, 0x20));
    _mm256_storeu_pd(rows + 14 + 4 * tile, _mm256_permute2f128_pd(ab1, cd1, 0x20));
    _mm256_storeu_pd(rows + 28 + 4 * tile, _mm256_permute2f128_pd(ab0, cd0, 0x31));
    _mm256_storeu_pd(rows + 42 + 4 * tile, _mm256_permute2f128_pd(ab1, cd1, 0x31));
  }
  const __m256d lo = _mm256_unpacklo_pd(c[12], c[13]), hi = _mm256_unpackhi_pd(c[12], c[13]);
  _mm_storeu_pd(rows + 12, _mm256_castpd256_pd128(lo));
  _mm_storeu_pd(rows + 26, _mm256_castpd256_pd128(hi));
  _mm_storeu_pd(rows + 40, _mm256_extractf128_pd(lo, 1));
  _mm_storeu_pd(rows + 54, _mm256_extractf128_pd(hi, 1));
}

// The kernels run over the padding to the end: the last step's lanes past
// the point count are computed and not written (a scalar tail would round
// differently, and the two evaluations must agree).
CN_AVX2 void residualsAvx2(const ResidualArgs& a) {
  const glm::dmat4& m = *a.pvm;
  for (std::size_t i = 0; i < a.count; i += 4) {
    const __m256d x = _mm256_loadu_pd(a.ox + i);
    const __m256d y = _mm256_loadu_pd(a.oy + i);
    const __m256d z = _mm256_loadu_pd(a.oz + i);
    const __m256d invW = inverseClampedW(rowTimes(m, 3, x, y, z));
    // One fused multiply-subtract, as in the Jacobian kernel: both
    // evaluations give the same residuals.
    const __m256d rx = _mm256_fmsub_pd(rowTimes(m, 0, x, y, z), invW, _mm256_loadu_pd(a.iu + i));
    const __m256d ry = _mm256_fmsub_pd(rowTimes(m, 1, x, y, z), invW, _mm256_loadu_pd(a.iv + i));
    if (i + 4 <= a.count) {
      storeInterleaved(a.out + 2 * i, rx, ry);
    } else {
      double last[8];
      storeInterleaved(last, rx, ry);
      std::copy(last, last + 2 * (a.count - i), a.out + 2 * i);
    }
  }
}

CN_AVX2 void jacobianAvx2(const JacobianArgs& a) {
  const ResidualArgs& p = a.points;
  const glm::dmat4& m = *p.pvm;
  const glm::dmat4& vm = *a.vm;
  const __m256d invAspect = _mm256_set1_pd(1.0 / a.focalAspect);
  alignas(32) double jx[7][4], jy[7][4];
  const bool packedRows = a.columns == 7 && a.rowStride == 7;
  for (std::size_t i = 0; i < p.count; i += 4) {
    const std::size_t valid = std::min<std::size_t>(4, p.count - i);
    const __m256d x = _mm256_loadu_pd(p.ox + i);
    const __m256d y = _mm256_loadu_pd(p.oy + i);
    const __m256d z = _mm256_loadu_pd(p.oz + i);
    const __m256d invW = inverseClampedW(rowTimes(m, 3, x, y, z));
    const __m256d cx = rowTimes(m, 0, x, y, z), cy = rowTimes(m, 1, x, y, z);
    const __m256d u = _mm256_mul_pd(cx, invW);
    const __m256d v = _mm256_mul_pd(cy, invW);
    const __m256d rx = _mm256_fmsub_pd(cx, invW, _mm256_loadu_pd(p.iu + i));
    const __m256d ry = _mm256_fmsub_pd(cy, invW, _mm256_loadu_pd(p.iv + i));
    if (valid == 4) {
      storeInterleaved(p.out + 2 * i, rx, ry);
    } else {
      double last[8];
      storeInterleaved(last, rx, ry);
      std::copy(last, last + 2 * valid, p.out + 2 * i);
    }
    for (std::size_t k = 0; k < a.columns; ++k) {
      __m256d dx, dy, dw;
      switch (a.kinds[k]) {
        case ColumnKind::Focal:
          _mm256_store_pd(jx[k], _mm256_mul_pd(rowTimes(vm, 0, x, y, z), invW));
          _mm256_store_pd(jy[k],
                          _mm256_mul_pd(_mm256_mul_pd(rowTimes(vm, 1, x, y, z), invAspect), invW));
          continue;
        case ColumnKind::Rotation:
          dx = row3Times(a.rotationMaps[k], 0, x, y, z);
          dy = row3Times(a.rotationMaps[k], 1, x, y, z);
          dw = row3Times(a.rotationMaps[k], 3, x, y, z);
          break;
        default:
          dx = _mm256_set1_pd(a.translationColumns[k].x);
          dy = _mm256_set1_pd(a.translationColumns[k].y);
          dw = _mm256_set1_pd(a.translationColumns[k].w);
          break;
      }
      _mm256_store_pd(jx[k], _mm256_mul_pd(_mm256_fnmadd_pd(dw, u, dx), invW));
      _mm256_store_pd(jy[k], _mm256_mul_pd(_mm256_fnmadd_pd(dw, v, dy), invW));
    }
    if (a.rowFactors) {
      // The factors of rows 2i .. 2i + 7: x rows at even, y rows at odd
      // entries.
      double padded[8] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
      const double* f = a.rowFactors + 2 * i;
      if (valid < 4) f = std::copy(f, f + 2 * valid, padded) - 2 * valid;
      const __m256d lo = _mm256_loadu_pd(f);
      const __m256d hi = _mm256_loadu_pd(f + 4);
      const __m256d fx = _mm256_permute4x64_pd(_mm256_unpacklo_pd(lo, hi), 0xD8);
      const __m256d fy = _mm256_permute4x64_pd(_mm256_unpackhi_pd(lo, hi), 0xD8);
      for (std::size_t k = 0; k < a.columns; ++k) {
        _mm256_store_pd(jx[k], _mm256_mul_pd(_mm256_load_pd(jx[k]), fx));
        _mm256_store_pd(jy[k], _mm256_mul_pd(_mm256_load_pd(jy[k]), fy));
      }
    }
    if (packedRows && valid == 4) {
      __m256d c[14];
      for (int k = 0; k < 7; ++k) {
        c[k] = _mm256_load_pd(jx[k]);
        c[7 + k] = _mm256_load_pd(jy[k]);
      }
      storePackedRows(c, a.J + 2 * i * 7);
      continue;
    }
    for (std::size_t j = 0; j < valid; ++j) {
      double* rowX = a.J + 2 * (i + j) * a.rowStride;
      double* rowY = rowX + a.rowStride;
      for (std::size_t k = 0; k < a.columns; ++k) {
        rowX[k] = jx[k][j];
        rowY[k] = jy[k][j];
      }
    }
  }
}

// The same kernels 8 points per step in AVX-512 registers.
#define CN_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma")))
#define CN_AVX512_INLINE \
  __attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma"), always_inline)) inline

CN_AVX512_INLINE __m512d rowTimes8(const glm::dmat4& m, int r, __m512d x, __m512d y, __m512d z) {
  return _mm512_fmadd_pd(
      _mm512_set1_pd(m[0][r]), x,
      _mm512_fmadd_pd(_mm512_set1_pd(m[1][r]), y,
                      _mm512_fmadd_pd(_mm512_set1_pd(m[2][r]), z, _mm512_set1_pd(m[3][r]))));
}

CN_AVX512_INLINE __m512d row3Times8(const glm::dmat4& m, int r, __m512d x, __m512d y, __m512d z) {
  return _mm512_fmadd_pd(
      _mm512_set1_pd(m[0][r]), x,
      _mm512_fmadd_pd(_mm512_set1_pd(m[1][r]), y, _mm512_mul_pd(_mm512_set1_pd(m[2][r]), z)));
}

CN_AVX512_INLINE __m512d inverseClampedW8(__m512d w) {
  const __m512d minW = _mm512_set1_pd(MIN_ABS_W);
  const __mmask8 small = _mm512_cmp_pd_mask(_mm512_abs_pd(w), minW, _CMP_LT_OQ);
  const __mmask8 nonNegative = _mm512_cmp_pd_mask(w, _mm512_setzero_pd(), _CMP_GE_OQ);
  const __m512d floor = _mm512_mask_blend_pd(nonNegative, _mm512_set1_pd(-MIN_ABS_W), minW);
  return _mm512_div_pd(_mm512_set1_pd(1.0), _mm512_mask_blend_pd(small, w, floor));
}

// Stores (a0, b0, a1, b1, ..., a7, b7): `count` pairs (the first ones).
CN_AVX512_INLINE void storeInterleaved8(double* out, __m512d a, __m512d b, std::size_t count) {
  // The zero-masked forms: GCC 12's plain ones read an undefined register
  // and warn about it.
  const __m512d lo = _mm512_maskz_unpacklo_pd(0xFF, a, b);  // a0 b0 a2 b2 a4 b4 a6 b6
  const __m512d hi = _mm512_maskz_unpackhi_pd(0xFF, a, b);  // a1 b1 a3 b3 a5 b5 a7 b7
  const __m512d first = _mm512_permutex2var_pd(lo, _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0), hi);
  const __m512d second =
      _mm512_permutex2var_pd(lo, _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4), hi);
  if (count == 8) {
    _mm512_storeu_pd(out, first);
    _mm512_storeu_pd(out + 8, second);
    return;
  }
  double pairs[16];
  _mm512_storeu_pd(pairs, first);
  _mm512_storeu_pd(pairs + 8, second);
  std::copy(pairs, pairs + 2 * count, out);
}

CN_AVX512 void residualsAvx512(const ResidualArgs& a) {
  const glm::dmat4& m = *a.pvm;
  for (std::size_t i = 0; i < a.count; i += 8) {
    const __m512d x = _mm512_loadu_pd(a.ox + i);
    const __m512d y = _mm512_loadu_pd(a.oy + i);
    const __m512d z = _mm512_loadu_pd(a.oz + i);
    const __m512d invW = inverseClampedW8(rowTimes8(m, 3, x, y, z));
    const __m512d rx = _mm512_fmsub_pd(rowTimes8(m, 0, x, y, z), invW, _mm512_loadu_pd(a.iu + i));
    const __m512d ry = _mm512_fmsub_pd(rowTimes8(m, 1, x, y, z), invW, _mm512_loadu_pd(a.iv + i));
    storeInterleaved8(a.out + 2 * i, rx, ry, std::min<std::size_t>(8, a.count - i));
  }
}

CN_AVX512 void jacobianAvx512(const JacobianArgs& a) {
  const ResidualArgs& p = a.points;
  const glm::dmat4& m = *p.pvm;
  const glm::dmat4& vm = *a.vm;
  const __m512d invAspect = _mm512_set1_pd(1.0 / a.focalAspect);
  const bool packedRows = a.columns == 7 && a.rowStride == 7;
  // Column k's values of the step's 8 points (lane j = point i + j).
  alignas(64) double lanesX[7][8], lanesY[7][8];
  for (std::size_t i = 0; i < p.count; i += 8) {
    const std::size_t valid = std::min<std::size_t>(8, p.count - i);
    const __m512d x = _mm512_loadu_pd(p.ox + i);
    const __m512d y = _mm512_loadu_pd(p.oy + i);
    const __m512d z = _mm512_loadu_pd(p.oz + i);
    const __m512d invW = inverseClampedW8(rowTimes8(m, 3, x, y, z));
    const __m512d cx = rowTimes8(m, 0, x, y, z), cy = rowTimes8(m, 1, x, y, z);
    const __m512d u = _mm512_mul_pd(cx, invW);
    const __m512d v = _mm512_mul_pd(cy, invW);
    storeInterleaved8(p.out + 2 * i, _mm512_fmsub_pd(cx, invW, _mm512_loadu_pd(p.iu + i)),
                      _mm512_fmsub_pd(cy, invW, _mm512_loadu_pd(p.iv + i)), valid);
    for (std::size_t k = 0; k < a.columns; ++k) {
      __m512d dx, dy, dw;
      switch (a.kinds[k]) {
        case ColumnKind::Focal:
          _mm512_store_pd(lanesX[k], _mm512_mul_pd(rowTimes8(vm, 0, x, y, z), invW));
          _mm512_store_pd(lanesY[k],
                          _mm512_mul_pd(_mm512_mul_pd(rowTimes8(vm, 1, x, y, z), invAspect), invW));
          continue;
        case ColumnKind::Rotation:
          dx = row3Times8(a.rotationMaps[k], 0, x, y, z);
          dy = row3Times8(a.rotationMaps[k], 1, x, y, z);
          dw = row3Times8(a.rotationMaps[k], 3, x, y, z);
          break;
        default:
          dx = _mm512_set1_pd(a.translationColumns[k].x);
          dy = _mm512_set1_pd(a.translationColumns[k].y);
          dw = _mm512_set1_pd(a.translationColumns[k].w);
          break;
      }
      _mm512_store_pd(lanesX[k], _mm512_mul_pd(_mm512_fnmadd_pd(dw, u, dx), invW));
      _mm512_store_pd(lanesY[k], _mm512_mul_pd(_mm512_fnmadd_pd(dw, v, dy), invW));
    }
    if (a.rowFactors) {
      // Factors of rows 2i .. 2i + 15: x rows at even, y rows at odd entries.
      const double* f = a.rowFactors + 2 * i;
      double padded[16];
      if (valid < 8) {
        std::fill(padded, padded + 16, 1.0);
        std::copy(f, f + 2 * valid, padded);
        f = padded;
      }
      const __m512d lo = _mm512_loadu_pd(f), hi = _mm512_loadu_pd(f + 8);
      const __m512d fx =
          _mm512_permutex2var_pd(lo, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), hi);
      const __m512d fy =
          _mm512_permutex2var_pd(lo, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), hi);
      for (std::size_t k = 0; k < a.columns; ++k) {
        _mm512_store_pd(lanesX[k], _mm512_mul_pd(_mm512_load_pd(lanesX[k]), fx));
        _mm512_store_pd(lanesY[k], _mm512_mul_pd(_mm512_load_pd(lanesY[k]), fy));
      }
    }
    // The halves through memory: GCC 12's 512-to-256-bit casts read an
    // undefined register and warn about it.
    if (packedRows && valid == 8) {
      __m256d c[14];
      for (std::size_t half = 0; half < 2; ++half) {
        for (int k = 0; k < 7; ++k) {
          c[k] = _mm256_load_pd(lanesX[k] + 4 * half);
          c[7 + k] = _mm256_load_pd(lanesY[k] + 4 * half);
        }
        storePackedRows(c, a.J + 2 * (i + 4 * half) * 7);
      }
      continue;
    }
    for (std::size_t j = 0; j < valid; ++j) {
      double* rowX = a.J + 2 * (i + j) * a.rowStride;
      double* rowY = rowX + a.rowStride;
      for (std::size_t k = 0; k < a.columns; ++k) {
        rowX[k] = lanesX[k][j];
        rowY[k] = lanesY[k][j];
      }
    }
  }
}

#undef CN_AVX512
#undef CN_AVX512_INLINE

bool haveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512dq") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma");
  return have;
}

#undef CN_AVX2
#undef CN_AVX2_INLINE

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}
#endif

void residualsBaseline(const ResidualArgs& a) { residualsLoop(a, 0); }
void jacobianBaseline(const JacobianArgs& a) { jacobianLoop(a, 0); }

std::atomic<int>& kernelCap() {
  static std::atomic<int> cap{2};
  return cap;
}

void computeResiduals(const ResidualArgs& a) {
#ifdef CN_PNP_OBJECTIVE_AVX2
  const int cap = kernelCap().load(std::memory_order_relaxed);
  if (cap >= 2 && haveAvx512()) return residualsAvx512(a);
  if (cap >= 1 && haveAvx2()) return residualsAvx2(a);
#endif
  residualsBaseline(a);
}

void computeJacobian(const JacobianArgs& a) {
#ifdef CN_PNP_OBJECTIVE_AVX2
  const int cap = kernelCap().load(std::memory_order_relaxed);
  if (cap >= 2 && haveAvx512()) return jacobianAvx512(a);
  if (cap >= 1 && haveAvx2()) return jacobianAvx2(a);
#endif
  jacobianBaseline(a);
}

}  // namespace

namespace detail {

void capPnPObjectiveKernels(int level) { kernelCap().store(level, std::memory_order_relaxed); }

}  // namespace detail

PnPObjective::PnPObjective(const std::vector<glm::vec3>& objectPoints,
                           const std::vector<glm::vec2>& imagePoints, const glm::mat4& viewMatrix,
                           const glm::mat4& projectionMatrix,
                           const ParametersFixer& parametersFixer, bool useRodrigues,
                           const boost::shared_ptr<LossFunction>& loss,
                           const std::vector<double>& helperTolerances)
    : ObjectiveFunctionWithLoss(parametersFixer.notFixedSize(), 2 * objectPoints.size(),
                                boost::make_shared<HelpersLoss>(helperTolerances, loss)),
      objectPoints_(objectPoints),
      imagePoints_(imagePoints),
      useRodrigues_(useRodrigues),
      viewMatrix_(viewMatrix),
      projectionMatrix_(projectionMatrix),
      parametersFixer_(&parametersFixer),
      focalAspect_(static_cast<double>(projectionMatrix[0][0] / projectionMatrix[1][1])) {
  // The points by coordinate, in double, padded to whole blocks (padding
  // points are evaluated, at the origin, and never written out).
  const std::size_t count = std::min(objectPoints.size(), imagePoints.size());
  // One spare block: the vector kernels hand the loops tails that start
  // off a block boundary.
  const std::size_t padded = (count + kBlock - 1) / kBlock * kBlock + kBlock;
  for (auto* v : {&ox_, &oy_, &oz_, &iu_, &iv_}) v->assign(padded, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    ox_[i] = static_cast<double>(objectPoints[i].x);
    oy_[i] = static_cast<double>(objectPoints[i].y);
    oz_[i] = static_cast<double>(objectPoints[i].z);
    iu_[i] = static_cast<double>(imagePoints[i].x);
    iv_[i] = static_cast<double>(imagePoints[i].y);
  }
}

bool PnPObjective::computeImpl(const std::vector<double>& params, ResidualRange residuals,
                               MatrixCv<double>& jacobian, bool needJacobian) const {
  return evaluate(params, residuals, jacobian, needJacobian, nullptr);
}

bool PnPObjective::computeImplScaled(const std::vector<double>& params, ResidualRange residuals,
                                     MatrixCv<double>& jacobian, const double* rowFactors) const {
  return evaluate(params, residuals, jacobian, true, rowFactors);
}

bool PnPObjective::evaluate(const std::vector<double>& params, ResidualRange residuals,
                            MatrixCv<double>& jacobian, bool needJacobian,
                            const double* rowFactors) const {
  const std::vector<double> full = parametersFixer_->mergeParams(params);
  const glm::dvec3 rotation(full[0], full[1], full[2]);
  const glm::dvec3 translation(full[3], full[4], full[5]);
  glm::dmat4 projection = projectionMatrix_;
  if (full.size() == 7) {
    projection[0][0] = full[6];
    projection[1][1] = full[6] / focalAspect_;
  }
  fillErrorAndJacobian(rotation, translation, projection, residuals, jacobian, needJacobian,
                       rowFactors);
  return true;
}

void PnPObjective::fillErrorAndJacobian(const glm::dvec3& rotation, const glm::dvec3& translation,
                                        const glm::dmat4& projection, ResidualRange residuals,
                                        MatrixCv<double>& jacobian, bool needJacobian,
                                        const double* rowFactors) const {
  std::optional<std::array<glm::dmat3, 3>> differential;
  const glm::dmat4 model =
      createModelAndDifferential(rotation, translation, needJacobian, useRodrigues_, &differential);
  const glm::dmat4 pv = projection * viewMatrix_;
  const glm::dmat4 pvm = pv * model;
  const std::size_t count = std::min(objectPoints_.size(), ox_.size());
  if (count == 0) return;
  const ResidualArgs points{ox_.data(), oy_.data(), oz_.data(), iu_.data(),
                            iv_.data(), count,      &pvm,       &*residuals.begin()};

  if (!needJacobian) {
    computeResiduals(points);
    return;
  }

  // Per free column: d clip = A_k (X, 1) for a rotation parameter (A_k =
  // P V [dR/dr_k | 0]), the constant column k of P V for a translation, and
  // c.x, c.y / aspect (c = V M X) for the focal length.
  const std::size_t columns = paramCount();
  std::array<ColumnKind, 7> kinds{};
  std::array<glm::dmat4, 7> rotationMaps{};
  std::array<glm::dvec4, 7> translationColumns{};
  for (std::size_t k = 0; k < columns; ++k) {
    const std::size_t p = parametersFixer_->notFixedToAllIdx(k);
    if (p < 3) {
      kinds[k] = ColumnKind::Rotation;
      glm::dmat4 d(0.0);
      for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) d[c][r] = (*differential)[p][c][r];
      rotationMaps[k] = pv * d;
    } else if (p < 6) {
      kinds[k] = ColumnKind::Translation;
      translationColumns[k] = pv[static_cast<int>(p - 3)];
    } else {
      kinds[k] = ColumnKind::Focal;
    }
  }
  const glm::dmat4 vm = viewMatrix_ * model;
  const JacobianArgs args{
      points, columns,      kinds.data(),       rotationMaps.data(), translationColumns.data(),
      &vm,    focalAspect_, jacobian.rowPtr(0), jacobian.step(),     rowFactors};
  computeJacobian(args);
}

glm::dmat4 PnPObjective::createModelAndDifferential(
    const glm::dvec3& rotation, const glm::dvec3& translation, bool needDifferential,
    bool useRodrigues, std::optional<std::array<glm::dmat3, 3>>* differential) {
  if (differential) differential->reset();
  if (useRodrigues) {
    std::array<glm::dmat3, 3> d;
    const glm::dmat3 r = rodrigues(rotation, needDifferential && differential ? &d : nullptr);
    glm::dmat4 m(r);
    m[3] = glm::dvec4(translation, 1.0);
    if (needDifferential && differential) *differential = d;
    return m;
  }
  if (needDifferential && differential) {
    const auto e = eulerJacobian(rotation);
    std::array<glm::dmat3, 3> d;
    for (int k = 0; k < 3; ++k)
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) d[k][col][row] = e[k][3 * row + col];
    *differential = d;
  }
  return math::toMat4<double>(rotation, translation);
}

std::array<std::array<double, 9>, 3> PnPObjective::eulerJacobian(const glm::dvec3& angles) {
  const double cx = std::cos(angles.x), sx = std::sin(angles.x);
  const double cy = std::cos(angles.y), sy = std::sin(angles.y);
  const double cz = std::cos(angles.z), sz = std::sin(angles.z);
  return {{
      {0.0, sx * sz + cx * sy * cz, cx * sz - sx * sy * cz, 0.0, cx * sy * sz - sx * cz,
       -sx * sy * sz - cx * cz, 0.0, cx * cy, -sx * cy},
      {-sy * cz, sx * cy * cz, cx * cy * cz, -sy * sz, sx * cy * sz, cx * cy * sz, -cy, -sx * sy,
       -cx * sy},
      {-cy * sz, -sx * sy * sz - cx * cz, sx * cz - cx * sy * sz, cy * cz, sx * sy * cz - cx * sz,
       sx * sz + cx * sy * cz, 0.0, 0.0, 0.0},
  }};
}

}  // namespace cn::pnp
