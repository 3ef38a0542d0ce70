#pragma once

// The level tracker of our Lucas-Kanade kernels, written once for any number
// of points at once: one point in each 128-bit lane of a vector register.
// Included only by the kernels' own files (lk_tracker_avx2.cpp,
// lk_tracker_avx512.cpp), each compiled with its instruction set and
// -ffp-contract=off, after defining the vector operations `V` it runs on.
// Everything here is in an unnamed namespace, and the kernels' object files
// define no shared (weak) symbol, so that no code of one instruction set
// stands in for another's.
//
// Every float product and sum below rounds as written, in the order written,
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
// A 128-bit lane holds one point throughout (x86 shuffles, packs and
// multiply-adds work within lanes): the patch extraction takes a new point
// into each lane, the iterations run the lanes' points together, and a lane
// whose point finishes takes the next point started ahead.

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "tracking/precalc/lk_tracker_kernel.h"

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

__m128i bytes(const std::int8_t (&pattern)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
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

  int offset[kMaxBlocks] = {};
  __m128i neighbours[kMaxBlocks];
  // The same pairs zero-extended to 16 bits: the first four ([p, p+1], ...,
  // [p+3, p+4]) and the last four.
  __m128i neighboursLow[kMaxBlocks], neighboursHigh[kMaxBlocks];
  // A tail column's difference d, spread to [d, 0, d, 0] per column for a
  // multiply-add with [Ix, 0, Iy, 0]: two columns per lane.
  __m128i tailSpread[4];
  // Of a tail pair of columns, [Ix, 0, Iy, 0] of each (zero past column 7),
  // taken from the block's columns 0-3 (`first`) or 4-7 (`second`): the two
  // shuffles' results or'ed.
  __m128i tailPairFromFirst[4], tailPairFromSecond[4];
  // [Ix, 0, Ix, 0, Iy, 0, 0, 0] and [Ix, 0, Iy, 0, Iy, 0, 0, 0] of column j
  // of four [Ix, Iy] columns, for the column's (Ix Ix, Ix Iy, Iy Iy).
  __m128i tensorLeft[4], tensorRight[4];
  __m128i tailMask;

  Geometry(int w, int h) : width(w), height(h) {
    blocks = w / 8;
    tail = w - 8 * blocks;
    tailPairs = (tail + 1) / 2;
    allBlocks = blocks + (tail > 0 ? 1 : 0);
    for (int b = 0; b < allBlocks; ++b) {
      const int column = b < blocks ? 8 * b : w - 8;
      offset[b] = std::min(column, w - 15);
      const int shift = column - offset[b];
      std::int8_t pattern[16];
      for (int i = 0; i < 16; ++i) pattern[i] = static_cast<std::int8_t>(shift + (i + 1) / 2);
      neighbours[b] = bytes(pattern);
      std::int8_t low[16], high[16];
      for (int e = 0; e < 8; ++e) {
        low[2 * e] = pattern[e];
        high[2 * e] = pattern[8 + e];
        low[2 * e + 1] = high[2 * e + 1] = -1;
      }
      neighboursLow[b] = bytes(low);
      neighboursHigh[b] = bytes(high);
    }
    for (int k = 0; k < tailPairs; ++k) {
      std::int8_t pattern[16], first[16], second[16];
      for (int c = 0; c < 2; ++c) {
        const int p = 8 - tail + 2 * k + c;  // the column in the block
        for (int r = 0; r < 2; ++r) {        // Ix, Iy
          std::int8_t* q = pattern + 8 * c + 4 * r;
          q[0] = static_cast<std::int8_t>(p < 8 ? 2 * p : -1);
          q[1] = static_cast<std::int8_t>(p < 8 ? 2 * p + 1 : -1);
          q[2] = q[3] = -1;
          std::int8_t* f = first + 8 * c + 4 * r;
          std::int8_t* s = second + 8 * c + 4 * r;
          const int source = 4 * (p % 4) + 2 * r;  // byte of the value in its four columns
          f[0] = static_cast<std::int8_t>(p < 4 ? source : -1);
          f[1] = static_cast<std::int8_t>(p < 4 ? source + 1 : -1);
          s[0] = static_cast<std::int8_t>(p >= 4 && p < 8 ? source : -1);
          s[1] = static_cast<std::int8_t>(p >= 4 && p < 8 ? source + 1 : -1);
          f[2] = f[3] = s[2] = s[3] = -1;
        }
      }
      tailSpread[k] = bytes(pattern);
      tailPairFromFirst[k] = bytes(first);
      tailPairFromSecond[k] = bytes(second);
    }
    for (int j = 0; j < 4; ++j) {
      const auto x0 = static_cast<std::int8_t>(4 * j), x1 = static_cast<std::int8_t>(4 * j + 1);
      const auto y0 = static_cast<std::int8_t>(4 * j + 2), y1 = static_cast<std::int8_t>(4 * j + 3);
      const std::int8_t left[16] = {x0, x1, -1, -1, x0, x1, -1, -1, y0, y1, -1, -1, -1, -1, -1, -1};
      const std::int8_t right[16] = {x0, x1, -1, -1, y0, y1, -1, -1, y0, y1, -1, -1, -1, -1, -1, -1};
      tensorLeft[j] = bytes(left);
      tensorRight[j] = bytes(right);
    }
    alignas(16) std::int16_t mask[8];
    for (int i = 0; i < 8; ++i) mask[i] = static_cast<std::int16_t>(i >= 8 - tail ? -1 : 0);
    tailMask = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  }

};

// Eight interpolated intensities (scaled by 32) of one row of one point:
// columns p..p+7 of `row` and of the row below, as OpenCV's kernel computes
// them.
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
  const std::uint8_t* window = nullptr;  // this iteration's window in the next image
  Weights weights;
  // Between the start and the patch extraction: the window's corner in the
  // previous image and its weights.
  cv::Point2i previousCorner;
  Weights previousWeights;
};

// `V` gives the operations on a register of V::kLanes 128-bit lanes: V::I
// (integers) and V::F (floats), each operation applied lane by lane.
// kWidth and kHeight fix the window's size at compile time (0: the job's).
template <class V, int kWidth, int kHeight>
class LevelTracker {
 public:
  static constexpr int N = V::kLanes;
  using I = typename V::I;
  using F = typename V::F;

  // The window's size: kWidth x kHeight, or the job's where they are 0.
  int width() const { return kWidth > 0 ? kWidth : g_.width; }
  int height() const { return kHeight > 0 ? kHeight : g_.height; }
  int blocks() const { return width() / 8; }
  int tail() const { return width() % 8; }
  int tailPairs() const { return (tail() + 1) / 2; }
  int allBlocks() const { return blocks() + (tail() > 0 ? 1 : 0); }
  // Where block b's 16-byte loads of a row start (see Geometry).
  int offset(int b) const { return std::min(b < blocks() ? 8 * b : width() - 8, width() - 15); }

  // A point's patch is a sequence of chunks of eight 16-bit values, per row:
  // the intensities of each block (scaled by 32; the tail block's are those
  // of the last 8 columns), the derivatives of each full block as two chunks
  // [Ix0 Ix4 Iy0 Iy4 Ix1 Ix5 Iy1 Iy5], [Ix2 Ix6 Iy2 Iy6 Ix3 Ix7 Iy3 Iy7], and
  // per pair of tail columns [Ix, 0, Iy, 0] of each.
  int rowChunks() const { return allBlocks() + 2 * blocks() + tailPairs(); }
  int patchChunks() const { return height() * rowChunks(); }
  int intensityChunk(int y, int b) const { return y * rowChunks() + b; }
  int derivativeChunk(int y, int b) const { return y * rowChunks() + allBlocks() + 2 * b; }
  int tailChunk(int y, int t) const { return y * rowChunks() + allBlocks() + 2 * blocks() + t; }

  explicit LevelTracker(const LevelJob& job)
      : job_(job),
        g_(job.windowWidth, job.windowHeight),
        halfWindow_((job.windowWidth - 1) * 0.5f, (job.windowHeight - 1) * 0.5f),
        lanePatches_(new std::int16_t[static_cast<std::size_t>(patchChunks()) * N * 8]),
        aheadPatches_(new std::int16_t[static_cast<std::size_t>(patchChunks()) * N * 8]) {}

  void run(int begin, int end) {
    next_ = begin;
    end_ = end;
    aheadCount_ = aheadTaken_ = 0;
    // N lanes iterate; up to N more points wait, started together (their
    // patches extracted at once). A lane whose point ends takes the next
    // waiting one.
    bool live[N] = {};
    for (;;) {
      bool ready[N] = {};
      int first = -1;
      for (int k = 0; k < N; ++k) {
        for (;;) {
          if (!live[k]) {
            if (!takeStarted(k)) break;
            live[k] = true;
          }
          if (prepareIteration(lanes_[k])) {
            ready[k] = true;
            if (first < 0) first = k;
            break;
          }
          finish(k);
          live[k] = false;
        }
      }
      if (first < 0) break;
      // A lane without a point reads another's image window (its patch is
      // stale); its result is dropped.
      const Lane* group[N];
      for (int k = 0; k < N; ++k) group[k] = &lanes_[ready[k] ? k : first];
      float mismatch[N][2];
      iterate(group, mismatch);
      for (int k = 0; k < N; ++k) {
        if (ready[k] && step(lanes_[k], mismatch[k][0], mismatch[k][1])) {
          finish(k);
          live[k] = false;
        }
      }
    }
  }

 private:
  // The patches of N points, chunk by chunk, the N points' chunks side by
  // side: a register's lane k reads point k's chunk with the others'.
  static std::int16_t* chunk(const std::unique_ptr<std::int16_t[]>& patches, int c) {
    return patches.get() + static_cast<std::ptrdiff_t>(c) * (N * 8);
  }

  // Hands the next started point to lane k (its state and its patch),
  // starting up to N more when none waits; false when the range has no
  // point left that needs iterations.
  bool takeStarted(int k) {
    while (aheadTaken_ == aheadCount_) {
      if (!startAhead()) return false;
    }
    const int j = aheadSlots_[aheadTaken_++];
    lanes_[k] = ahead_[j];
    const std::int16_t* from = aheadPatches_.get() + 8 * j;
    std::int16_t* to = lanePatches_.get() + 8 * k;
    for (int c = 0; c < patchChunks(); ++c, from += N * 8, to += N * 8)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    return true;
  }

  // Starts the next points of the range, up to N whose window lies inside,
  // extracting their patches together; keeps those the eigenvalue test
  // passes. False when the range is spent.
  bool startAhead() {
    int count = 0;
    while (count < N && next_ < end_) {
      if (startPoint(next_++, ahead_[count])) ++count;
    }
    if (count == 0) return false;
    const Lane* group[N];
    for (int k = 0; k < N; ++k) group[k] = &ahead_[k < count ? k : 0];
    float tensor[N][3];
    extract(group, tensor);
    aheadCount_ = aheadTaken_ = 0;
    for (int k = 0; k < count; ++k) {
      if (accept(ahead_[k], tensor[k][0], tensor[k][1], tensor[k][2]))
        aheadSlots_[aheadCount_++] = k;
    }
    return true;
  }

  // The point's start at this level: its position in the next image from
  // the coarser level's result and its window in the previous image; false
  // (and the point ends here) when that window is outside.
  bool startPoint(int index, Lane& lane) {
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
    if (!cornerInside(previousPoint, width(), height(), derivatives.cols, derivatives.rows,
                      corner)) {
      if (level == 0) {
        job_.status[index] = 0;
        job_.error[index] = 0;
      }
      return false;
    }
    lane.index = index;
    lane.previousCorner = corner;
    lane.previousWeights = weightsOf(previousPoint.x - corner.x, previousPoint.y - corner.y);
    lane.corner = nextPoint - halfWindow_;
    return true;
  }

  // The eigenvalue test of the point's structure tensor; false (the point
  // ends here) when too flat.
  bool accept(Lane& lane, float a11, float a12, float a22) const {
    float determinant = a11 * a22 - a12 * a12;
    const float minEigenvalue =
        (a22 + a11 - std::sqrt((a11 - a22) * (a11 - a22) + 4.f * a12 * a12)) /
        (2 * width() * height());
    if (minEigenvalue < job_.minEigenThreshold || determinant < FLT_EPSILON) {
      if (job_.level == 0) job_.status[lane.index] = 0;
      return false;
    }
    lane.previousDelta = cv::Point2f();
    lane.iteration = 0;
    lane.a11 = a11;
    lane.a12 = a12;
    lane.a22 = a22;
    lane.inverseDeterminant = 1.f / determinant;
    return true;
  }

  // Sixteen bytes per lane from each lane's pointer plus `offset` values.
  template <typename T>
  static I load(const T* const (&p)[N], std::ptrdiff_t offset) {
    const void* at[N];
    for (int k = 0; k < N; ++k) at[k] = p[k] + offset;
    return V::load(at);
  }

  // Eight interpolated intensities (scaled by 32) per lane: columns p..p+7
  // of each lane's row and the row below (`low` and `high` pair the loaded
  // bytes of the first and last four columns, as 16-bit values).
  static I intensities(const std::uint8_t* const (&rows)[N], int offset, std::size_t step, I low,
                       I high, I w0, I w1) {
    const I round = V::set1(1 << (kWeightBits - 5 - 1));
    const I top = load(rows, offset);
    const I bottom = load(rows, offset + static_cast<std::ptrdiff_t>(step));
    const I s0 = V::add32(V::add32(V::madd(V::shuffle8(top, low), w0), round),
                          V::madd(V::shuffle8(bottom, low), w1));
    const I s1 = V::add32(V::add32(V::madd(V::shuffle8(top, high), w0), round),
                          V::madd(V::shuffle8(bottom, high), w1));
    return V::packs32(V::template srai32<kWeightBits - 5>(s0),
                      V::template srai32<kWeightBits - 5>(s1));
  }

  // The interpolated derivatives [Ix, Iy] of four columns per lane, from
  // each lane's derivative row at `offset` values (a column is two values)
  // and the row `step` values below.
  static I derivatives4(const std::int16_t* const (&rows)[N], std::ptrdiff_t offset,
                        std::ptrdiff_t step, I w0, I w1) {
    const I round = V::set1(1 << (kWeightBits - 1));
    const I a0 = load(rows, offset), a1 = load(rows, offset + 2);
    const I b0 = load(rows, offset + step), b1 = load(rows, offset + step + 2);
    const I lo = V::add32(V::add32(V::madd(V::unpacklo16(a0, a1), w0), round),
                          V::madd(V::unpacklo16(b0, b1), w1));
    const I hi = V::add32(V::add32(V::madd(V::unpackhi16(a0, a1), w0), round),
                          V::madd(V::unpackhi16(b0, b1), w1));
    return V::packs32(V::template srai32<kWeightBits>(lo), V::template srai32<kWeightBits>(hi));
  }

  // The previous image's patches of the group's points into the waiting
  // points' patches (lane k to slot k), and their structure tensors (a11,
  // a12, a22).
  __attribute__((noinline)) void extract(const Lane* const (&lanes)[N], float tensor[N][3]) {
    const cv::Mat& image = *job_.previous;
    const cv::Mat& derivatives = *job_.derivatives;
    const std::ptrdiff_t imageStep = static_cast<std::ptrdiff_t>(image.step);
    const std::ptrdiff_t derivativeStep =
        static_cast<std::ptrdiff_t>(derivatives.step / sizeof(std::int16_t));
    __m128i w0s[N], w1s[N];
    const std::uint8_t* rows[N];
    const std::int16_t* drows[N];
    for (int k = 0; k < N; ++k) {
      const Weights& w = lanes[k]->previousWeights;
      const cv::Point2i corner = lanes[k]->previousCorner;
      w0s[k] = pairOf(w.w00, w.w01);
      w1s[k] = pairOf(w.w10, w.w11);
      rows[k] = image.data + corner.y * imageStep + corner.x;
      drows[k] = reinterpret_cast<const std::int16_t*>(derivatives.data) +
                 corner.y * derivativeStep + 2 * corner.x;
    }
    const I w0 = V::fromLanes(w0s), w1 = V::fromLanes(w1s);
    I low[kMaxBlocks], high[kMaxBlocks];
    for (int b = 0; b < allBlocks(); ++b) {
      low[b] = V::broadcast(g_.neighboursLow[b]);
      high[b] = V::broadcast(g_.neighboursHigh[b]);
    }
    I tensorLeft[4], tensorRight[4];
    for (int j = 0; j < 4; ++j) {
      tensorLeft[j] = V::broadcast(g_.tensorLeft[j]);
      tensorRight[j] = V::broadcast(g_.tensorRight[j]);
    }

    F s11 = V::zeroF(), s12 = V::zeroF(), s22 = V::zeroF();
    F tailSum = V::zeroF();  // (A11, A12, A22) of the tail columns
    for (int y = 0; y < height(); ++y) {
      for (int b = 0; b < allBlocks(); ++b) {
        const bool full = b < blocks();
        const int column = full ? 8 * b : width() - 8;
        V::storeFull(chunk(aheadPatches_, intensityChunk(y, b)),
                     intensities(rows, offset(b), static_cast<std::size_t>(imageStep), low[b],
                                 high[b], w0, w1));
        // [Ix Iy] of the block's columns 0-3 and 4-7: OpenCV's two 4-lane steps.
        const I first = derivatives4(drows, 2 * column, derivativeStep, w0, w1);
        const I second = derivatives4(drows, 2 * column + 8, derivativeStep, w0, w1);
        if (full) {
          auto accumulate = [&s11, &s12, &s22](I values) {
            const F fx = V::cvt(V::template srai32<16>(V::template slli32<16>(values)));
            const F fy = V::cvt(V::template srai32<16>(values));
            s22 = V::add(V::mul(fy, fy), s22);
            s12 = V::add(V::mul(fx, fy), s12);
            s11 = V::add(V::mul(fx, fx), s11);
          };
          accumulate(first);
          accumulate(second);
          // Columns k and k + 4 side by side, as the iterations pair them.
          const int c = derivativeChunk(y, b);
          V::storeFull(chunk(aheadPatches_, c), V::unpacklo16(first, second));
          V::storeFull(chunk(aheadPatches_, c + 1), V::unpackhi16(first, second));
        } else {
          // Column by column, in OpenCV's scalar order.
          for (int p = 8 - tail(); p < 8; ++p) {
            const I& values = p < 4 ? first : second;
            tailSum = V::add(tailSum, V::cvt(V::madd(V::shuffle8(values, tensorLeft[p % 4]),
                                                     V::shuffle8(values, tensorRight[p % 4]))));
          }
          for (int t = 0; t < tailPairs(); ++t) {
            V::storeFull(chunk(aheadPatches_, tailChunk(y, t)),
                         V::bitOr(V::shuffle8(first, V::broadcast(g_.tailPairFromFirst[t])),
                                  V::shuffle8(second, V::broadcast(g_.tailPairFromSecond[t]))));
          }
        }
      }
      for (int k = 0; k < N; ++k) {
        rows[k] += imageStep;
        drows[k] += derivativeStep;
      }
    }
    for (int k = 0; k < N; ++k) {
      alignas(16) float tailTensor[4];
      _mm_store_ps(tailTensor, V::lane(tailSum, k));
      tensor[k][0] = (tailTensor[0] + laneSum(V::lane(s11, k))) * kProductScale;
      tensor[k][1] = (tailTensor[1] + laneSum(V::lane(s12, k))) * kProductScale;
      tensor[k][2] = (tailTensor[2] + laneSum(V::lane(s22, k))) * kProductScale;
    }
  }

  // The window of the next iteration; false when the point has no further
  // iteration (iterations spent, or the window left the image).
  bool prepareIteration(Lane& lane) const {
    if (lane.iteration >= job_.maxCount) return false;
    const cv::Mat& image = *job_.next;
    cv::Point2i corner;
    if (!cornerInside(lane.corner, width(), height(), image.cols, image.rows, corner)) {
      if (job_.level == 0) job_.status[lane.index] = 0;
      return false;
    }
    lane.weights = weightsOf(lane.corner.x - corner.x, lane.corner.y - corner.y);
    lane.window = image.data +
                  static_cast<std::ptrdiff_t>(corner.y) * static_cast<std::ptrdiff_t>(image.step) +
                  corner.x;
    return true;
  }

  // One iteration's mismatch vector (b1, b2) of each lane: the next image
  // at the window of group[k], against lane k's patch.
  __attribute__((noinline)) void iterate(const Lane* const (&group)[N], float mismatch[N][2]) const {
    const std::size_t step = job_.next->step;
    __m128i w0s[N], w1s[N];
    const std::uint8_t* rows[N];
    for (int k = 0; k < N; ++k) {
      w0s[k] = pairOf(group[k]->weights.w00, group[k]->weights.w01);
      w1s[k] = pairOf(group[k]->weights.w10, group[k]->weights.w11);
      rows[k] = group[k]->window;
    }
    const I w0 = V::fromLanes(w0s), w1 = V::fromLanes(w1s);
    // [d0 d4 d0 d4 d1 d5 d1 d5] and [d2 d6 d2 d6 d3 d7 d3 d7] of a block's
    // differences, to meet the derivatives stored as [Ix0 Ix4 Iy0 Iy4 ...].
    const I spreadLow = V::broadcast(_mm_setr_epi8(0, 1, 8, 9, 0, 1, 8, 9, 2, 3, 10, 11, 2, 3, 10, 11));
    const I spreadHigh =
        V::broadcast(_mm_setr_epi8(4, 5, 12, 13, 4, 5, 12, 13, 6, 7, 14, 15, 6, 7, 14, 15));
    I low[kMaxBlocks], high[kMaxBlocks];
    for (int b = 0; b < allBlocks(); ++b) {
      low[b] = V::broadcast(g_.neighboursLow[b]);
      high[b] = V::broadcast(g_.neighboursHigh[b]);
    }
    I tailSpread[4];
    for (int t = 0; t < tailPairs(); ++t) tailSpread[t] = V::broadcast(g_.tailSpread[t]);

    F sum0 = V::zeroF(), sum1 = V::zeroF(), tailSum = V::zeroF();
    const std::int16_t* patch = lanePatches_.get();
    for (int y = 0; y < height(); ++y) {
      for (int b = 0; b < blocks(); ++b) {
        const I next = intensities(rows, offset(b), step, low[b], high[b], w0, w1);
        const I previous = V::loadFull(patch);
        patch += N * 8;
        const I difference = V::subs16(next, previous);
        const I low = V::shuffle8(difference, spreadLow);
        const I high = V::shuffle8(difference, spreadHigh);
        const std::int16_t* d = chunk(lanePatches_, derivativeChunk(y, b));
        sum0 = V::add(sum0, V::cvt(V::madd(low, V::loadFull(d))));
        sum1 = V::add(sum1, V::cvt(V::madd(high, V::loadFull(d + N * 8))));
      }
      if (tail() > 0) {
        const int b = blocks();
        const I next = intensities(rows, offset(b), step, low[b], high[b], w0, w1);
        const I previous = V::loadFull(patch);
        const I difference = V::subs16(next, previous);
        const std::int16_t* tailDerivatives = chunk(lanePatches_, tailChunk(y, 0));
        // Column by column, each column's (d Ix, d Iy) added to lanes 0 and 1
        // in order, as OpenCV's scalar loop adds them.
        for (int t = 0; t < tailPairs(); ++t, tailDerivatives += N * 8) {
          const F products =
              V::cvt(V::madd(V::shuffle8(difference, tailSpread[t]), V::loadFull(tailDerivatives)));
          tailSum = V::add(tailSum, products);
          if (8 - tail() + 2 * t + 1 < 8)
            tailSum = V::add(tailSum, V::template permute<_MM_SHUFFLE(3, 2, 3, 2)>(products));
        }
      }
      patch = chunk(lanePatches_, intensityChunk(y + 1, 0));
      for (int k = 0; k < N; ++k) rows[k] += step;
    }

    for (int k = 0; k < N; ++k) {
      const __m128 s0 = V::lane(sum0, k);
      const __m128 s1 = V::lane(sum1, k);
      const __m128 t = V::lane(tailSum, k);
      // [x0 y0 x1 y1] -> [x0 x1 0 0] and [y0 y1 0 0]
      const __m128 s = _mm_castsi128_ps(
          _mm_shuffle_epi32(_mm_castps_si128(_mm_add_ps(s0, s1)), _MM_SHUFFLE(3, 1, 2, 0)));
      const __m128 zero = _mm_setzero_ps();
      const __m128 xs = _mm_castpd_ps(_mm_unpacklo_pd(_mm_castps_pd(s), _mm_castps_pd(zero)));
      const __m128 ys = _mm_castpd_ps(_mm_unpackhi_pd(_mm_castps_pd(s), _mm_castps_pd(zero)));
      float b1 = tail() > 0 ? _mm_cvtss_f32(t) : 0.f;
      float b2 = tail() > 0 ? _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1))) : 0.f;
      b1 += laneSum(xs);
      b2 += laneSum(ys);
      mismatch[k][0] = b1 * kProductScale;
      mismatch[k][1] = b2 * kProductScale;
    }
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

  // At level 0, for lane k's point: the mean absolute difference between
  // its patch and the next image at the final position, or lost when that
  // window has left the image.
  __attribute__((noinline)) void finish(int k) const {
    const int index = lanes_[k].index;
    if (job_.level != 0 || !job_.status[index]) return;
    const cv::Mat& image = *job_.next;
    const cv::Point2f point = job_.moved[index] - halfWindow_;
    cv::Point2i corner;
    if (!cornerInside(point, width(), height(), image.cols, image.rows, corner)) {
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
    for (int y = 0; y < height(); ++y, row += step) {
      for (int b = 0; b < allBlocks(); ++b) {
        const std::int16_t* previous = chunk(lanePatches_, intensityChunk(y, b)) + 8 * k;
        __m128i difference = _mm_abs_epi16(_mm_sub_epi16(
            intensities8(row + offset(b), step, g_.neighbours[b], w0, w1),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous))));
        if (b == blocks()) difference = _mm_and_si128(difference, g_.tailMask);
        total = _mm_add_epi32(total, _mm_madd_epi16(difference, ones));
      }
    }
    total = _mm_add_epi32(total, _mm_srli_si128(total, 8));
    total = _mm_add_epi32(total, _mm_srli_si128(total, 4));
    // Every partial sum is an integer under 2^24: OpenCV's float sum of the
    // same terms is exact and equals this one.
    const float sum = static_cast<float>(_mm_cvtsi128_si32(total));
    job_.error[index] = sum * 1.f / (32 * width() * 1 * height());
  }

  const LevelJob& job_;
  const Geometry g_;
  const cv::Point2f halfWindow_;
  // Not cleared: a lane without a point may read a stale or unwritten
  // patch, whose result is dropped.
  std::unique_ptr<std::int16_t[]> lanePatches_;   // the iterating points'
  std::unique_ptr<std::int16_t[]> aheadPatches_;  // the waiting points'
  Lane lanes_[N];
  Lane ahead_[N];
  int aheadSlots_[N] = {};  // the waiting points, by slot
  int aheadCount_ = 0;
  int aheadTaken_ = 0;
  int next_ = 0;
  int end_ = 0;
};

template <class V>
void trackLevel(const LevelJob& job, int begin, int end) {
  if (begin >= end) return;
  // The analysis's window, unrolled; any other as it comes.
  if (job.windowWidth == 31 && job.windowHeight == 31)
    LevelTracker<V, 31, 31>(job).run(begin, end);
  else
    LevelTracker<V, 0, 0>(job).run(begin, end);
}

}  // namespace
}  // namespace ot::precalc::details::lk
