// Compiled with -mavx2 -ffp-contract=off (tracking/precalc/CMakeLists.txt):
// every float product and sum below rounds as written, in the order written,
// so that each point's arithmetic is that of OpenCV 4.6's 128-bit kernel
// (lkpyramid.cpp, built for SSE2). The integer parts (fixed-point bilinear
// interpolation, products of 16-bit values) are exact and are arranged for
// speed; the float parts keep OpenCV's lanes and order:
//   - the structure tensor: three 4-lane sums, lane k taking columns k and
//     k + 4 of each 8-column block, row by row; the last (width mod 8)
//     columns of each row go to scalar sums of int products; at the end
//     scalar + ((l0 + l2) + (l1 + l3));
//   - the mismatch vector of an iteration: two 4-lane sums of converted
//     int32 pair products (columns k and k + 4), the remaining columns to
//     scalar sums, then scalar + ((s0 + 0) + (s2 + 0)) with s = sum0 + sum1;
//   - the error: a sum of integers below 2^24, exact in float, so an integer
//     sum converted once gives OpenCV's value.
// Two points run at once, one in each 128-bit half of the 256-bit registers
// (AVX2 integer shuffles, packs and multiply-adds work within halves); a
// half whose point finishes takes the next point of the range.

#include "tracking/precalc/lk_tracker_avx2.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace ot::precalc::details::lk {
namespace {

constexpr int kWeightBits = 14;
constexpr float kProductScale = 1.f / (1 << 20);
constexpr int kMaxBlocks = 17;  // 8-column blocks of a window up to 127 wide, plus the tail

struct Weights {
  int w00 = 0, w01 = 0, w10 = 0, w11 = 0;
};

// The fixed-point bilinear weights of a subpixel offset (a, b), rounded as
// OpenCV rounds them (to nearest, ties to even) and summing to 2^14.
Weights weightsOf(float a, float b) {
  Weights w;
  w.w00 = cvRound((1.f - a) * (1.f - b) * (1 << kWeightBits));
  w.w01 = cvRound(a * (1.f - b) * (1 << kWeightBits));
  w.w10 = cvRound((1.f - a) * b * (1 << kWeightBits));
  w.w11 = (1 << kWeightBits) - w.w00 - w.w01 - w.w10;
  return w;
}

// The window corner of a point, floor of each coordinate, when the window
// [corner, corner + window) keeps at least one pixel inside [0, cols) x
// [0, rows) in the sense OpenCV checks (corner >= -window and corner <
// size); false otherwise. Coordinates too large for an int (or NaN) are
// outside, as OpenCV's floor makes them on x86-64.
bool cornerInside(cv::Point2f point, int width, int height, int cols, int rows,
                  cv::Point2i& corner) {
  constexpr float kLimit = 1e9f;
  if (!(std::abs(point.x) < kLimit) || !(std::abs(point.y) < kLimit)) return false;
  corner = cv::Point2i(cvFloor(point.x), cvFloor(point.y));
  return corner.x >= -width && corner.x < cols && corner.y >= -height && corner.y < rows;
}

__m128i pairOf(int first, int second) {
  return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(second) << 16) |
                                         (static_cast<unsigned>(first) & 0xffffu)));
}

// The window cut into 8-column blocks: `blocks` full ones from column 0, and
// when the width is not a multiple of 8 a tail block over the last 8 columns
// whose last `tail` columns are the ones OpenCV sums in scalar. Each block's
// pixels are read with one 16-byte load at `offset` (never past column
// `width`, the last one the border guarantees) and a byte shuffle that pairs
// neighbours: [p, p+1, p+1, p+2, ..., p+7, p+8] for p = the block's column.
struct Geometry {
  int width = 0, height = 0;
  int blocks = 0, tail = 0, tailPairs = 0, allBlocks = 0;
  int intensityStride = 0, derivativeStride = 0, tailStride = 0, patchSize = 0;
  int offset[kMaxBlocks] = {};
  __m128i neighbours[kMaxBlocks];
  __m128i tailSpread[4];
  __m128i tailMask;

  Geometry(int w, int h) : width(w), height(h) {
    blocks = w / 8;
    tail = w - 8 * blocks;
    tailPairs = (tail + 1) / 2;
    allBlocks = blocks + (tail > 0 ? 1 : 0);
    intensityStride = (w + 15) / 16 * 16;
    derivativeStride = blocks * 16;
    tailStride = tailPairs * 8;
    patchSize = h * (intensityStride + derivativeStride + tailStride);
    for (int b = 0; b < allBlocks; ++b) {
      const int column = b < blocks ? 8 * b : w - 8;
      offset[b] = std::min(column, w - 15);
      const int shift = column - offset[b];
      alignas(16) std::int8_t pattern[16];
      for (int i = 0; i < 16; ++i) pattern[i] = static_cast<std::int8_t>(shift + (i + 1) / 2);
      neighbours[b] = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
    }
    // A tail column's difference d, spread to [d, 0, d, 0] per column for a
    // multiply-add with [Ix, 0, Iy, 0]: two columns per register.
    for (int k = 0; k < tailPairs; ++k) {
      alignas(16) std::int8_t pattern[16];
      for (int c = 0; c < 2; ++c) {
        const int p = 8 - tail + 2 * k + c;
        for (int r = 0; r < 2; ++r) {
          std::int8_t* q = pattern + 8 * c + 4 * r;
          q[0] = static_cast<std::int8_t>(p < 8 ? 2 * p : -1);
          q[1] = static_cast<std::int8_t>(p < 8 ? 2 * p + 1 : -1);
          q[2] = q[3] = -1;
        }
      }
      tailSpread[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(pattern));
    }
    alignas(16) std::int16_t mask[8];
    for (int i = 0; i < 8; ++i) mask[i] = static_cast<std::int16_t>(i >= 8 - tail ? -1 : 0);
    tailMask = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  }

  std::int16_t* intensities(std::int16_t* patch, int y) const { return patch + y * intensityStride; }
  std::int16_t* derivatives(std::int16_t* patch, int y) const {
    return patch + height * intensityStride + y * derivativeStride;
  }
  std::int16_t* tailDerivatives(std::int16_t* patch, int y) const {
    return patch + height * (intensityStride + derivativeStride) + y * tailStride;
  }
};

// Eight interpolated intensities (scaled by 32) of one row: columns
// p..p+7 of `row` and of the row below, as OpenCV's kernel computes them.
inline __m128i intensities8(const std::uint8_t* row, std::size_t step, __m128i neighbours,
                            __m128i w0, __m128i w1) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 5 - 1));
  const __m128i top = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)),
                                       neighbours);
  const __m128i bottom = _mm_shuffle_epi8(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + step)), neighbours);
  __m128i s0 = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(top, zero), w0), round),
                             _mm_madd_epi16(_mm_unpacklo_epi8(bottom, zero), w1));
  __m128i s1 = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(top, zero), w0), round),
                             _mm_madd_epi16(_mm_unpackhi_epi8(bottom, zero), w1));
  return _mm_packs_epi32(_mm_srai_epi32(s0, kWeightBits - 5), _mm_srai_epi32(s1, kWeightBits - 5));
}

// The same for two points at once, one per 128-bit half.
inline __m256i intensities8x2(const std::uint8_t* rowA, const std::uint8_t* rowB,
                              std::size_t step, __m256i neighbours, __m256i w0, __m256i w1) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(1 << (kWeightBits - 5 - 1));
  const __m256i top = _mm256_shuffle_epi8(
      _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rowA))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowB)), 1),
      neighbours);
  const __m256i bottom = _mm256_shuffle_epi8(
      _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rowA + step))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowB + step)), 1),
      neighbours);
  __m256i s0 = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(top, zero), w0), round),
      _mm256_madd_epi16(_mm256_unpacklo_epi8(bottom, zero), w1));
  __m256i s1 = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi8(top, zero), w0), round),
      _mm256_madd_epi16(_mm256_unpackhi_epi8(bottom, zero), w1));
  return _mm256_packs_epi32(_mm256_srai_epi32(s0, kWeightBits - 5),
                            _mm256_srai_epi32(s1, kWeightBits - 5));
}

// Bilinear interpolation of 16-bit values, within each 128-bit half: the
// top row's values `a0` and their right neighbours `a1`, the same below in
// `b0`, `b1`; rounded and shifted right by `shift` bits, packed to 16 bits.
// The unpacked low and high quarters come back in column order per half.
template <int shift>
inline __m256i interpolatePairs(__m256i a0, __m256i a1, __m256i b0, __m256i b1, __m256i w0,
                                __m256i w1) {
  const __m256i round = _mm256_set1_epi32(1 << (shift - 1));
  const __m256i lo = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a0, a1), w0), round),
      _mm256_madd_epi16(_mm256_unpacklo_epi16(b0, b1), w1));
  const __m256i hi = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a0, a1), w0), round),
      _mm256_madd_epi16(_mm256_unpackhi_epi16(b0, b1), w1));
  return _mm256_packs_epi32(_mm256_srai_epi32(lo, shift), _mm256_srai_epi32(hi, shift));
}

// SSE's 4-lane float sum as OpenCV 4.6 reduces it: (l0 + l2) + (l1 + l3).
inline float laneSum(__m128 v) {
  v = _mm_add_ps(v, _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 8)));
  v = _mm_add_ps(v, _mm_castsi128_ps(_mm_srli_si128(_mm_castps_si128(v), 4)));
  return _mm_cvtss_f32(v);
}

// One point's state at one level.
struct Lane {
  int index = -1;
  cv::Point2f corner;  // the window's top-left corner in the next image
  cv::Point2f previousDelta;
  int iteration = 0;
  float a11 = 0.f, a12 = 0.f, a22 = 0.f, inverseDeterminant = 0.f;
  std::int16_t* patch = nullptr;
  const std::uint8_t* window = nullptr;  // this iteration's window in the next image
  Weights weights;
};

class LevelTracker {
 public:
  LevelTracker(const LevelJob& job)
      : job_(job),
        g_(job.windowWidth, job.windowHeight),
        halfWindow_((job.windowWidth - 1) * 0.5f, (job.windowHeight - 1) * 0.5f),
        patches_(2 * static_cast<std::size_t>(g_.patchSize) + 16) {}

  void run(int begin, int end) {
    next_ = begin;
    end_ = end;
    Lane lanes[2];
    lanes[0].patch = patches_.data();
    lanes[1].patch = patches_.data() + g_.patchSize;
    bool live[2] = {false, false};
    for (;;) {
      int ready[2];
      int count = 0;
      for (int k = 0; k < 2; ++k) {
        for (;;) {
          if (!live[k]) {
            if (!startNext(lanes[k])) break;
            live[k] = true;
          }
          if (prepareIteration(lanes[k])) {
            ready[count++] = k;
            break;
          }
          finish(lanes[k]);
          live[k] = false;
        }
      }
      if (count == 0) break;
      float mismatch[2][2];
      iterate(lanes[ready[0]], lanes[ready[count - 1]], mismatch);
      for (int r = 0; r < count; ++r) {
        Lane& lane = lanes[ready[r]];
        if (step(lane, mismatch[r][0], mismatch[r][1])) {
          finish(lane);
          live[ready[r]] = false;
        }
      }
    }
  }

 private:
  // Takes points of the range until one needs iterations; the others end
  // here (outside the image or too flat).
  bool startNext(Lane& lane) {
    while (next_ < end_) {
      if (start(next_++, lane)) return true;
    }
    return false;
  }

  bool start(int index, Lane& lane) {
    const int level = job_.level;
    cv::Point2f previousPoint = job_.start[index] * static_cast<float>(1. / (1 << level));
    cv::Point2f nextPoint;
    if (level == job_.maxLevel)
      nextPoint = previousPoint;
    else
      nextPoint = job_.moved[index] * 2.f;
    job_.moved[index] = nextPoint;

    previousPoint -= halfWindow_;
    cv::Point2i corner;
    const cv::Mat& derivatives = *job_.derivatives;
    if (!cornerInside(previousPoint, g_.width, g_.height, derivatives.cols, derivatives.rows,
                      corner)) {
      if (level == 0) {
        job_.status[index] = 0;
        job_.error[index] = 0;
      }
      return false;
    }
    const Weights w = weightsOf(previousPoint.x - corner.x, previousPoint.y - corner.y);
    float a11, a12, a22;
    extract(corner, w, lane.patch, a11, a12, a22);

    float determinant = a11 * a22 - a12 * a12;
    const float minEigenvalue =
        (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.f * a12 * a12)) /
        (2 * g_.width * g_.height);
    if (minEigenvalue < job_.minEigenThreshold || determinant < FLT_EPSILON) {
      if (level == 0) job_.status[index] = 0;
      return false;
    }
    determinant = 1.f / determinant;
    nextPoint -= halfWindow_;

    lane.index = index;
    lane.corner = nextPoint;
    lane.previousDelta = cv::Point2f();
    lane.iteration = 0;
    lane.a11 = a11;
    lane.a12 = a12;
    lane.a22 = a22;
    lane.inverseDeterminant = determinant;
    return true;
  }

  // The previous image's patch around the point (intensities scaled by 32,
  // derivatives, in the layouts the iterations read) and its structure
  // tensor. One point, 256-bit integer work: intensities 16 columns at a
  // time, derivatives 8 columns at a time (columns 0-3 in the low half,
  // 4-7 in the high half, which are OpenCV's two 4-lane steps in order).
  __attribute__((noinline)) void extract(cv::Point2i corner, const Weights& w,
                                         std::int16_t* patch, float& a11, float& a12,
                                         float& a22) const {
    const cv::Mat& image = *job_.previous;
    const cv::Mat& derivatives = *job_.derivatives;
    const __m256i w0 = _mm256_broadcastsi128_si256(pairOf(w.w00, w.w01));
    const __m256i w1 = _mm256_broadcastsi128_si256(pairOf(w.w10, w.w11));
    // [Ix, 0, Ix, 0, Iy, 0, 0, 0] and [Ix, 0, Iy, 0, Iy, 0, 0, 0] of a column
    // for its (Ix Ix, Ix Iy, Iy Iy) products; [Ix0 0 Iy0 0 Ix1 0 Iy1 0] of
    // two columns for the iterations.
    const __m128i tensorLeft = _mm_setr_epi8(0, 1, -1, -1, 0, 1, -1, -1, 2, 3, -1, -1, -1, -1, -1, -1);
    const __m128i tensorRight = _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, 2, 3, -1, -1, -1, -1, -1, -1);
    const __m128i spread = _mm_setr_epi8(0, 1, -1, -1, 2, 3, -1, -1, 4, 5, -1, -1, 6, 7, -1, -1);
    const std::ptrdiff_t imageStep = static_cast<std::ptrdiff_t>(image.step);
    const std::ptrdiff_t derivativeStep =
        static_cast<std::ptrdiff_t>(derivatives.step / sizeof(std::int16_t));
    __m128 s11 = _mm_setzero_ps(), s12 = _mm_setzero_ps(), s22 = _mm_setzero_ps();
    __m128 tailSum = _mm_setzero_ps();  // (A11, A12, A22) of the tail columns
    alignas(32) std::int16_t tailValues[32] = {};

    for (int y = 0; y < g_.height; ++y) {
      const std::uint8_t* row = image.data + (y + corner.y) * imageStep + corner.x;
      const std::int16_t* drow = reinterpret_cast<const std::int16_t*>(derivatives.data) +
                                 (y + corner.y) * derivativeStep + 2 * corner.x;
      std::int16_t* intensityOut = g_.intensities(patch, y);
      std::int16_t* derivativeOut = g_.derivatives(patch, y);
      for (int c = 0;; c += 16) {
        if (c + 16 > g_.width) c = g_.width - 16;
        const __m256i a0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c)));
        const __m256i a1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 1)));
        const __m256i b0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + imageStep + c)));
        const __m256i b1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + imageStep + c + 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(intensityOut + c),
                            interpolatePairs<kWeightBits - 5>(a0, a1, b0, b1, w0, w1));
        if (c + 16 >= g_.width) break;
      }
      for (int b = 0; b < g_.allBlocks; ++b) {
        const int column = b < g_.blocks ? 8 * b : g_.width - 8;
        const std::int16_t* d = drow + 2 * column;
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 2));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + derivativeStep));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + derivativeStep + 2));
        // [Ix Iy] of columns 0-3 | 4-7
        const __m256i values = interpolatePairs<kWeightBits>(a0, a1, b0, b1, w0, w1);
        if (b < g_.blocks) {
          const __m256 fx = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(values, 16), 16));
          const __m256 fy = _mm256_cvtepi32_ps(_mm256_srai_epi32(values, 16));
          const __m256 xx = _mm256_mul_ps(fx, fx);
          const __m256 xy = _mm256_mul_ps(fx, fy);
          const __m256 yy = _mm256_mul_ps(fy, fy);
          s22 = _mm_add_ps(_mm256_castps256_ps128(yy), s22);
          s12 = _mm_add_ps(_mm256_castps256_ps128(xy), s12);
          s11 = _mm_add_ps(_mm256_castps256_ps128(xx), s11);
          s22 = _mm_add_ps(_mm256_extractf128_ps(yy, 1), s22);
          s12 = _mm_add_ps(_mm256_extractf128_ps(xy, 1), s12);
          s11 = _mm_add_ps(_mm256_extractf128_ps(xx, 1), s11);
          // Columns k and k + 4 side by side, as the iterations pair them.
          const __m256i swapped = _mm256_permute4x64_epi64(values, 0x4E);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(derivativeOut + 16 * b),
                           _mm256_castsi256_si128(_mm256_unpacklo_epi16(values, swapped)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(derivativeOut + 16 * b + 8),
                           _mm256_castsi256_si128(_mm256_unpackhi_epi16(values, swapped)));
        } else {
          _mm256_store_si256(reinterpret_cast<__m256i*>(tailValues), values);
          // Column by column, in OpenCV's scalar order.
          for (int p = 8 - g_.tail; p < 8; ++p) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tailValues + 2 * p));
            tailSum = _mm_add_ps(tailSum, _mm_cvtepi32_ps(_mm_madd_epi16(
                                              _mm_shuffle_epi8(v, tensorLeft),
                                              _mm_shuffle_epi8(v, tensorRight))));
          }
          std::int16_t* tailOut = g_.tailDerivatives(patch, y);
          for (int k = 0; k < g_.tailPairs; ++k) {
            const __m128i v = _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(tailValues + 2 * (8 - g_.tail + 2 * k)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tailOut + 8 * k), _mm_shuffle_epi8(v, spread));
          }
        }
      }
    }
    alignas(16) float tail[4];
    _mm_store_ps(tail, tailSum);
    a11 = (tail[0] + laneSum(s11)) * kProductScale;
    a12 = (tail[1] + laneSum(s12)) * kProductScale;
    a22 = (tail[2] + laneSum(s22)) * kProductScale;
  }

  // The window of the next iteration; false when the point has no further
  // iteration (iterations spent, or the window left the image).
  bool prepareIteration(Lane& lane) const {
    if (lane.iteration >= job_.maxCount) return false;
    const cv::Mat& image = *job_.next;
    cv::Point2i corner;
    if (!cornerInside(lane.corner, g_.width, g_.height, image.cols, image.rows, corner)) {
      if (job_.level == 0) job_.status[lane.index] = 0;
      return false;
    }
    lane.weights = weightsOf(lane.corner.x - corner.x, lane.corner.y - corner.y);
    lane.window = image.data +
                  static_cast<std::ptrdiff_t>(corner.y) * static_cast<std::ptrdiff_t>(image.step) +
                  corner.x;
    return true;
  }

  // One iteration's mismatch vector (b1, b2) for two points at once (the
  // same lane twice when one point is left).
  __attribute__((noinline)) void iterate(const Lane& a, const Lane& b, float mismatch[2][2]) const {
    const std::size_t step = job_.next->step;
    const __m256i w0 = _mm256_set_m128i(pairOf(b.weights.w00, b.weights.w01),
                                        pairOf(a.weights.w00, a.weights.w01));
    const __m256i w1 = _mm256_set_m128i(pairOf(b.weights.w10, b.weights.w11),
                                        pairOf(a.weights.w10, a.weights.w11));
    // [d0 d4 d0 d4 d1 d5 d1 d5] and [d2 d6 d2 d6 d3 d7 d3 d7] of a block's
    // differences, to meet the derivatives stored as [Ix0 Ix4 Iy0 Iy4 ...].
    const __m256i spreadLow = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 1, 8, 9, 0, 1, 8, 9, 2, 3, 10, 11, 2, 3, 10, 11));
    const __m256i spreadHigh = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(4, 5, 12, 13, 4, 5, 12, 13, 6, 7, 14, 15, 6, 7, 14, 15));
    __m256i neighbours[kMaxBlocks];
    for (int k = 0; k < g_.allBlocks; ++k)
      neighbours[k] = _mm256_broadcastsi128_si256(g_.neighbours[k]);
    __m256i tailSpread[4];
    for (int k = 0; k < g_.tailPairs; ++k)
      tailSpread[k] = _mm256_broadcastsi128_si256(g_.tailSpread[k]);

    __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps(), tailSum = _mm256_setzero_ps();
    const std::uint8_t* rowA = a.window;
    const std::uint8_t* rowB = b.window;
    for (int y = 0; y < g_.height; ++y, rowA += step, rowB += step) {
      const std::int16_t* intensityA = g_.intensities(a.patch, y);
      const std::int16_t* intensityB = g_.intensities(b.patch, y);
      const std::int16_t* derivativeA = g_.derivatives(a.patch, y);
      const std::int16_t* derivativeB = g_.derivatives(b.patch, y);
      for (int k = 0; k < g_.blocks; ++k) {
        const __m256i next = intensities8x2(rowA + g_.offset[k], rowB + g_.offset[k], step,
                                            neighbours[k], w0, w1);
        const __m256i previous = load2(intensityA + 8 * k, intensityB + 8 * k);
        const __m256i difference = _mm256_subs_epi16(next, previous);
        const __m256i low = _mm256_shuffle_epi8(difference, spreadLow);
        const __m256i high = _mm256_shuffle_epi8(difference, spreadHigh);
        sum0 = _mm256_add_ps(sum0, _mm256_cvtepi32_ps(_mm256_madd_epi16(
                                       low, load2(derivativeA + 16 * k, derivativeB + 16 * k))));
        sum1 = _mm256_add_ps(
            sum1, _mm256_cvtepi32_ps(_mm256_madd_epi16(
                      high, load2(derivativeA + 16 * k + 8, derivativeB + 16 * k + 8))));
      }
      if (g_.tail > 0) {
        const int k = g_.blocks;
        const __m256i next = intensities8x2(rowA + g_.offset[k], rowB + g_.offset[k], step,
                                            neighbours[k], w0, w1);
        const __m256i previous = load2(intensityA + g_.width - 8, intensityB + g_.width - 8);
        const __m256i difference = _mm256_subs_epi16(next, previous);
        const std::int16_t* tailA = g_.tailDerivatives(a.patch, y);
        const std::int16_t* tailB = g_.tailDerivatives(b.patch, y);
        // Column by column, each column's (d Ix, d Iy) added to lanes 0 and 1
        // in order, as OpenCV's scalar loop adds them.
        for (int t = 0; t < g_.tailPairs; ++t) {
          const __m256 products = _mm256_cvtepi32_ps(_mm256_madd_epi16(
              _mm256_shuffle_epi8(difference, tailSpread[t]), load2(tailA + 8 * t, tailB + 8 * t)));
          tailSum = _mm256_add_ps(tailSum, products);
          if (8 - g_.tail + 2 * t + 1 < 8)
            tailSum = _mm256_add_ps(tailSum, _mm256_permute_ps(products, _MM_SHUFFLE(3, 2, 3, 2)));
        }
      }
    }

    for (int half = 0; half < 2; ++half) {
      const __m128 s0 = half == 0 ? _mm256_castps256_ps128(sum0) : _mm256_extractf128_ps(sum0, 1);
      const __m128 s1 = half == 0 ? _mm256_castps256_ps128(sum1) : _mm256_extractf128_ps(sum1, 1);
      const __m128 t = half == 0 ? _mm256_castps256_ps128(tailSum)
                                 : _mm256_extractf128_ps(tailSum, 1);
      // [x0 y0 x1 y1] -> [x0 x1 0 0] and [y0 y1 0 0]
      const __m128 s = _mm_castsi128_ps(
          _mm_shuffle_epi32(_mm_castps_si128(_mm_add_ps(s0, s1)), _MM_SHUFFLE(3, 1, 2, 0)));
      const __m128 zero = _mm_setzero_ps();
      const __m128 xs = _mm_castpd_ps(_mm_unpacklo_pd(_mm_castps_pd(s), _mm_castps_pd(zero)));
      const __m128 ys = _mm_castpd_ps(_mm_unpackhi_pd(_mm_castps_pd(s), _mm_castps_pd(zero)));
      float b1 = g_.tail > 0 ? _mm_cvtss_f32(t) : 0.f;
      float b2 = g_.tail > 0 ? _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))) : 0.f;
      b1 += laneSum(xs);
      b2 += laneSum(ys);
      mismatch[half][0] = b1 * kProductScale;
      mismatch[half][1] = b2 * kProductScale;
    }
  }

  static __m256i load2(const std::int16_t* a, const std::int16_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
  }

  // Moves the point by one Gauss-Newton step; true when it stops (converged
  // or oscillating).
  bool step(Lane& lane, float b1, float b2) const {
    const cv::Point2f delta(static_cast<float>((lane.a12 * b2 - lane.a22 * b1) * lane.inverseDeterminant),
                            static_cast<float>((lane.a12 * b1 - lane.a11 * b2) * lane.inverseDeterminant));
    lane.corner += delta;
    cv::Point2f& moved = job_.moved[lane.index];
    moved = lane.corner + halfWindow_;
    if (delta.ddot(delta) <= job_.squaredEpsilon) return true;
    if (lane.iteration > 0 && std::abs(delta.x + lane.previousDelta.x) < 0.01 &&
        std::abs(delta.y + lane.previousDelta.y) < 0.01) {
      moved -= delta * 0.5f;
      return true;
    }
    lane.previousDelta = delta;
    ++lane.iteration;
    return false;
  }

  // At level 0: the mean absolute difference between the patch and the
  // next image at the final position, or lost when that window has left
  // the image.
  __attribute__((noinline)) void finish(const Lane& lane) const {
    const int index = lane.index;
    if (job_.level != 0 || !job_.status[index]) return;
    const cv::Mat& image = *job_.next;
    const cv::Point2f point = job_.moved[index] - halfWindow_;
    cv::Point2i corner;
    if (!cornerInside(point, g_.width, g_.height, image.cols, image.rows, corner)) {
      job_.status[index] = 0;
      return;
    }
    const Weights w = weightsOf(point.x - corner.x, point.y - corner.y);
    const __m128i w0 = pairOf(w.w00, w.w01);
    const __m128i w1 = pairOf(w.w10, w.w11);
    const __m128i ones = _mm_set1_epi16(1);
    const std::size_t step = image.step;
    const std::uint8_t* row =
        image.data + static_cast<std::ptrdiff_t>(corner.y) * static_cast<std::ptrdiff_t>(step) + corner.x;
    __m128i total = _mm_setzero_si128();
    for (int y = 0; y < g_.height; ++y, row += step) {
      const std::int16_t* previous = g_.intensities(lane.patch, y);
      for (int k = 0; k < g_.allBlocks; ++k) {
        __m128i difference = _mm_abs_epi16(_mm_sub_epi16(
            intensities8(row + g_.offset[k], step, g_.neighbours[k], w0, w1),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                previous + (k < g_.blocks ? 8 * k : g_.width - 8)))));
        if (k == g_.blocks) difference = _mm_and_si128(difference, g_.tailMask);
        total = _mm_add_epi32(total, _mm_madd_epi16(difference, ones));
      }
    }
    total = _mm_add_epi32(total, _mm_srli_si128(total, 8));
    total = _mm_add_epi32(total, _mm_srli_si128(total, 4));
    // Every partial sum is an integer under 2^24: OpenCV's float sum of the
    // same terms is exact and equals this one.
    const float sum = static_cast<float>(_mm_cvtsi128_si32(total));
    job_.error[index] = sum * 1.f / (32 * g_.width * 1 * g_.height);
  }

  const LevelJob& job_;
  const Geometry g_;
  const cv::Point2f halfWindow_;
  std::vector<std::int16_t> patches_;
  int next_ = 0;
  int end_ = 0;
};

}  // namespace

void trackLevelAvx2(const LevelJob& job, int begin, int end) {
  if (begin >= end) return;
  LevelTracker(job).run(begin, end);
}

}  // namespace ot::precalc::details::lk
