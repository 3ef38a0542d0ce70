#include "adjust/edges/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <immintrin.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/threading/claimed_job.h"
#include "core/threading/hot_team.h"
#include "core/threading/thread_pool.h"

namespace edges::details {
namespace {

// Large buffers kept between fields: a fresh allocation of a frame-sized
// buffer comes back from the system as untouched pages, and faulting them
// in costs more than filling them. A buffer taken is the caller's alone
// until it is given back (thread-safe); the pool keeps a few of them, and
// none over kMaxKeptElements, so that large frames do not stay resident.
template <typename T>
class BufferPool {
 public:
  struct Buffer {
    std::unique_ptr<T[]> data;
    std::size_t size = 0;
  };
  // A buffer of at least `size` elements, its contents whatever it last
  // held: the smallest kept one that is large enough, else a new one.
  Buffer take(std::size_t size) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::size_t best = kept_.size();
      for (std::size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].size >= size && (best == kept_.size() || kept_[i].size < kept_[best].size))
          best = i;
      if (best < kept_.size()) {
        Buffer out = std::move(kept_[best]);
        kept_[best] = std::move(kept_.back());
        kept_.pop_back();
        return out;
      }
    }
    // Regions change size a little from frame to frame: a large buffer
    // rounded up serves the next frame's slightly larger one too.
    const std::size_t rounded =
        size < kGrain ? std::max<std::size_t>(size, 1) : (size + kGrain - 1) / kGrain * kGrain;
    return Buffer{std::unique_ptr<T[]>(new T[rounded]), rounded};
  }
  // Keeps the buffer unless it is too large, or the pool is full of larger
  // ones (it then replaces the smallest).
  void give(Buffer&& buffer) {
    if (buffer.data == nullptr || buffer.size > kMaxKeptElements) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() < kMaxKept) {
      kept_.push_back(std::move(buffer));
      return;
    }
    auto smallest = std::min_element(kept_.begin(), kept_.end(), [](const Buffer& a, const Buffer& b) {
      return a.size < b.size;
    });
    if (smallest->size < buffer.size) *smallest = std::move(buffer);
  }

 private:
  // A 640 x 480 region's two levels keep about 12 MB; buffers over 4 MB
  // (regions over a megapixel) are not kept.
  static constexpr std::size_t kMaxKept = 12;
  static constexpr std::size_t kGrain = std::size_t{1} << 15;
  static constexpr std::size_t kMaxKeptElements = std::size_t{1} << 20;
  std::mutex mutex_;
  std::vector<Buffer> kept_;
};

// Never destroyed: fields may outlive static destruction.
BufferPool<float>& floatPool() {
  static auto* pool = new BufferPool<float>();
  return *pool;
}
BufferPool<std::uint32_t>& countPool() {
  static auto* pool = new BufferPool<std::uint32_t>();
  return *pool;
}

// A buffer of the pool, given back when it goes out of scope.
template <typename T>
class Pooled {
 public:
  Pooled(BufferPool<T>& pool, std::size_t size) : pool_(pool), buffer_(pool.take(size)) {}
  ~Pooled() { pool_.give(std::move(buffer_)); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
  T* data() { return buffer_.data.get(); }

 private:
  BufferPool<T>& pool_;
  typename BufferPool<T>::Buffer buffer_;
};

// A single-channel float image over a pooled buffer (OpenCV writes into it
// in place when asked for an output of its size and type).
cv::Mat floatImageOver(Pooled<float>& buffer, int rows, int cols) {
  return cv::Mat(rows, cols, CV_32F, buffer.data());
}

// The 3x3 Sobel derivatives scaled by 1/8, computed as
// cv::Sobel(image, d, CV_32F, 1, 0 | 0, 1, 3, 0.125, 0, BORDER_DEFAULT)
// computes them, bit for bit, one row at a time while the rows are in cache.
// OpenCV filters rows, then columns:
//   x: rows by (-1, 0, 1), columns by (1, 2, 1) / 8;
//   y: rows by (1, 2, 1) / 8, columns by (-1, 0, 1);
// and adds its delta (+0, which turns -0 into +0) at the end. Its AVX2
// build fuses the multiply-adds; the products by powers of two are exact
// except in the subnormal range, where fused and separate roundings
// differ, so the fields follow whichever build OpenCV dispatches to.
// Borders reflect without repeating the edge pixel (a single pixel is its
// own neighbour), at the borders of the whole image: the neighbours of an
// image that views part of a larger one are that image's pixels, as
// OpenCV reads them. In OpenCV's row pass the last pixel of an odd row is
// summed on its own, with the centre weight 0 of the x filter multiplied
// in: an infinite or NaN centre then gives NaN there.
enum class SobelKernel { OpenCv, Fused, Separate };

// Index i of [0, n) reflected without repeating the border (reflect-101).
int reflect101(int i, int n) {
  if (n == 1) return 0;
  if (i < 0) return -i;
  if (i >= n) return 2 * n - 2 - i;
  return i;
}

// Neighbours of every pixel of a row: ext[c] and ext[c + 2] are the left and
// right neighbours of pixel c (ext holds cols + 2 values); `left` and
// `right` are the offsets from src of the neighbours beyond either end.
void extendRow(const float* src, int cols, std::ptrdiff_t left, std::ptrdiff_t right, float* ext) {
  std::memcpy(ext + 1, src, static_cast<std::size_t>(cols) * sizeof(float));
  ext[0] = src[left];
  ext[cols + 1] = src[right];
}

// The row pass for one image row: rx = right - left, ry = the (1, 2, 1) / 8
// smoothing.
__attribute__((target("avx2,fma"))) void sobelRowsFused(const float* ext, int cols, float* rx,
                                                         float* ry) {
  const int even = cols - (cols & 1);
  const __m256 quarter = _mm256_set1_ps(0.25f), eighth = _mm256_set1_ps(0.125f);
  int c = 0;
  for (; c + 8 <= even; c += 8) {
    const __m256 a = _mm256_loadu_ps(ext + c), x = _mm256_loadu_ps(ext + c + 1),
                 b = _mm256_loadu_ps(ext + c + 2);
    _mm256_storeu_ps(rx + c, _mm256_sub_ps(b, a));
    _mm256_storeu_ps(ry + c,
                     _mm256_fmadd_ps(x, quarter, _mm256_mul_ps(_mm256_add_ps(a, b), eighth)));
  }
  for (; c < even; ++c) {
    const float a = ext[c], x = ext[c + 1], b = ext[c + 2];
    rx[c] = b - a;
    ry[c] = std::fma(x, 0.25f, (a + b) * 0.125f);
  }
  if (cols & 1) {
    const float a = ext[c], x = ext[c + 1], b = ext[c + 2];
    rx[c] = 0.0f * x + (b - a);
    ry[c] = std::fma(b + a, 0.125f, 0.25f * x);
  }
}

void sobelRowsSeparate(const float* ext, int cols, float* rx, float* ry) {
  const int even = cols - (cols & 1);
  const __m128 quarter = _mm_set1_ps(0.25f), eighth = _mm_set1_ps(0.125f);
  int c = 0;
  for (; c + 4 <= even; c += 4) {
    const __m128 a = _mm_loadu_ps(ext + c), x = _mm_loadu_ps(ext + c + 1),
                 b = _mm_loadu_ps(ext + c + 2);
    _mm_storeu_ps(rx + c, _mm_sub_ps(b, a));
    _mm_storeu_ps(ry + c, _mm_add_ps(_mm_mul_ps(x, quarter), _mm_mul_ps(_mm_add_ps(a, b), eighth)));
  }
  for (; c < even; ++c) {
    const float a = ext[c], x = ext[c + 1], b = ext[c + 2];
    rx[c] = b - a;
    ry[c] = x * 0.25f + (a + b) * 0.125f;
  }
  if (cols & 1) {
    const float a = ext[c], x = ext[c + 1], b = ext[c + 2];
    rx[c] = 0.0f * x + (b - a);
    ry[c] = 0.25f * x + 0.125f * (b + a);
  }
}

// The column pass for one output row from the row passes of the rows above
// (0), at (1) and below (2).
__attribute__((target("avx2,fma"))) void sobelColumnsFused(const float* rx0, const float* rx1,
                                                            const float* rx2, const float* ry0,
                                                            const float* ry2, int cols, float* dx,
                                                            float* dy) {
  const __m256 quarter = _mm256_set1_ps(0.25f), eighth = _mm256_set1_ps(0.125f);
  const __m256 zero = _mm256_setzero_ps();
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    const __m256 s = _mm256_add_ps(_mm256_loadu_ps(rx0 + c), _mm256_loadu_ps(rx2 + c));
    const __m256 t = _mm256_mul_ps(_mm256_loadu_ps(rx1 + c), quarter);
    _mm256_storeu_ps(dx + c, _mm256_add_ps(_mm256_fmadd_ps(s, eighth, t), zero));
    _mm256_storeu_ps(dy + c,
                     _mm256_add_ps(_mm256_sub_ps(_mm256_loadu_ps(ry2 + c), _mm256_loadu_ps(ry0 + c)),
                                   zero));
  }
  for (; c < cols; ++c) {
    dx[c] = std::fma(rx0[c] + rx2[c], 0.125f, rx1[c] * 0.25f) + 0.0f;
    dy[c] = (ry2[c] - ry0[c]) + 0.0f;
  }
}

void sobelColumnsSeparate(const float* rx0, const float* rx1, const float* rx2, const float* ry0,
                          const float* ry2, int cols, float* dx, float* dy) {
  const __m128 quarter = _mm_set1_ps(0.25f), eighth = _mm_set1_ps(0.125f);
  const __m128 zero = _mm_setzero_ps();
  int c = 0;
  for (; c + 4 <= cols; c += 4) {
    const __m128 s = _mm_add_ps(_mm_loadu_ps(rx0 + c), _mm_loadu_ps(rx2 + c));
    const __m128 t = _mm_mul_ps(_mm_loadu_ps(rx1 + c), quarter);
    _mm_storeu_ps(dx + c, _mm_add_ps(_mm_add_ps(_mm_mul_ps(s, eighth), t), zero));
    _mm_storeu_ps(dy + c, _mm_add_ps(_mm_sub_ps(_mm_loadu_ps(ry2 + c), _mm_loadu_ps(ry0 + c)), zero));
  }
  for (; c < cols; ++c) {
    dx[c] = ((rx0[c] + rx2[c]) * 0.125f + rx1[c] * 0.25f) + 0.0f;
    dy[c] = (ry2[c] - ry0[c]) + 0.0f;
  }
}

// The Sobel rows [rowBegin, rowEnd) of the image into dx and dy (each
// `cols` floats per row, row r at r * cols), calling perRow(r) once each
// row is complete, while it is still in cache. `work` holds
// 7 * (cols + 2) floats.
template <typename PerRow>
void sobelRows(const cv::Mat_<float>& image, SobelKernel kernel, int rowBegin, int rowEnd,
               float* dx, float* dy, float* work, PerRow&& perRow) {
  const int cols = image.cols;
  const std::size_t stride = static_cast<std::size_t>(cols) + 2;
  // The whole image this one may view part of, where the borders lie.
  cv::Size whole;
  cv::Point offset;
  image.locateROI(whole, offset);
  const std::ptrdiff_t left = reflect101(offset.x - 1, whole.width) - offset.x;
  const std::ptrdiff_t right = reflect101(offset.x + cols, whole.width) - offset.x;
  const auto rowAt = [&](int r) {  // r may lie outside [0, rows)
    return reinterpret_cast<const float*>(image.data +
                                          static_cast<std::ptrdiff_t>(r) *
                                              static_cast<std::ptrdiff_t>(image.step[0]));
  };
  float* ext = work;
  // Row passes of three source rows, by source row modulo 3.
  float* rx[3] = {work + stride, work + 2 * stride, work + 3 * stride};
  float* ry[3] = {work + 4 * stride, work + 5 * stride, work + 6 * stride};
  constexpr int kNone = std::numeric_limits<int>::min();
  int held[3] = {kNone, kNone, kNone};
  const auto rowPass = [&](int source) {
    const int slot = (source % 3 + 3) % 3;
    if (held[slot] == source) return slot;
    extendRow(rowAt(source), cols, left, right, ext);
    if (kernel == SobelKernel::Fused)
      sobelRowsFused(ext, cols, rx[slot], ry[slot]);
    else
      sobelRowsSeparate(ext, cols, rx[slot], ry[slot]);
    held[slot] = source;
    return slot;
  };
  for (int r = rowBegin; r < rowEnd; ++r) {
    const int above = reflect101(offset.y + r - 1, whole.height) - offset.y;
    const int below = reflect101(offset.y + r + 1, whole.height) - offset.y;
    // The three sources differ modulo 3 (at the borders two are the same
    // row), so none evicts another.
    const int s1 = rowPass(r), s0 = rowPass(above), s2 = rowPass(below);
    float* outX = dx + static_cast<std::size_t>(r) * cols;
    float* outY = dy + static_cast<std::size_t>(r) * cols;
    if (kernel == SobelKernel::Fused)
      sobelColumnsFused(rx[s0], rx[s1], rx[s2], ry[s0], ry[s2], cols, outX, outY);
    else
      sobelColumnsSeparate(rx[s0], rx[s1], rx[s2], ry[s0], ry[s2], cols, outX, outY);
    perRow(r);
  }
}

bool sameFloats(const cv::Mat& a, const float* b) {
  for (int r = 0; r < a.rows; ++r)
    for (int c = 0; c < a.cols; ++c) {
      const float x = a.ptr<float>(r)[c], y = b[static_cast<std::size_t>(r) * a.cols + c];
      if (std::isnan(x) && std::isnan(y)) continue;
      if (std::memcmp(&x, &y, sizeof(float)) != 0) return false;
    }
  return true;
}

// How this process computes the Sobel field: the kernel that matches
// OpenCV's build and dispatch, confirmed once against cv::Sobel on an image
// that tells the variants apart (subnormal values, infinities, odd widths
// and heights); OpenCV's own calls when neither matches.
SobelKernel sobelKernel() {
  static const SobelKernel chosen = [] {
    const bool avx2 = cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3) &&
                      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const SobelKernel candidate = avx2 ? SobelKernel::Fused : SobelKernel::Separate;
    for (const cv::Size size : {cv::Size(37, 9), cv::Size(1, 3), cv::Size(2, 1), cv::Size(3, 2)}) {
      cv::Mat_<float> probe(size);
      std::uint32_t state = 12345u;
      for (float& v : probe) {
        state = state * 1664525u + 1013904223u;
        std::uint32_t bits = state;
        if ((bits & 3u) == 0u) bits &= 0x80ffffffu;  // subnormal or tiny
        std::memcpy(&v, &bits, sizeof(float));
        if (!std::isfinite(v)) v = 0.5f;
      }
      probe(probe.rows - 1, probe.cols - 1) = std::numeric_limits<float>::infinity();
      cv::Mat refX, refY;
      cv::Sobel(probe, refX, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
      cv::Sobel(probe, refY, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
      std::vector<float> dx(probe.total()), dy(probe.total()),
          work(7 * (static_cast<std::size_t>(probe.cols) + 2));
      sobelRows(probe, candidate, 0, probe.rows, dx.data(), dy.data(), work.data(), [](int) {});
      if (!sameFloats(refX, dx.data()) || !sameFloats(refY, dy.data())) return SobelKernel::OpenCv;
    }
    return candidate;
  }();
  return chosen;
}

// dx, dy of the image (scaled to 1 on a unit ramp) by OpenCV's filters.
void calcDerivatives(const cv::Mat_<float>& image, Gradient::DerivationMethod derivation,
                     cv::Mat& dx, cv::Mat& dy) {
  // The scale is a power of two, so applying it inside the filter rounds
  // exactly as multiplying the raw result would.
  if (derivation == Gradient::DerivationMethod::Scharr) {
    cv::Scharr(image, dx, CV_32F, 1, 0, 0.03125, 0.0, cv::BORDER_DEFAULT);
    cv::Scharr(image, dy, CV_32F, 0, 1, 0.03125, 0.0, cv::BORDER_DEFAULT);
  } else {
    cv::Sobel(image, dx, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(image, dy, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
  }
}

float magnitudeOf(float x, float y) { return std::sqrt(x * x + y * y); }

// Magnitudes are never negative (NaN was replaced by 0, and -0 cannot
// arise), so their bit patterns sort as the values do and the sign bit is
// clear; the top 16 bits name a bucket.
constexpr int kBucketShift = 16;
constexpr std::size_t kBuckets = std::size_t{1} << (31 - kBucketShift);
// Neighbouring pixels mostly fall in one bucket; counting them in
// alternating tables spares each count the wait for the one before.
constexpr std::size_t kCountTables = 4;

std::uint32_t bitsOf(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits;
}

// Whether the processor runs AVX2: the row loops below then take eight
// pixels at a time, with the same IEEE operations lane by lane (no fused
// multiply-add), so the fields are the same bits either way.
bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// magnitudesOfRow's vector loop eight pixels at a time, over the first
// multiple of eight pixels; returns how many it did and their maximum.
__attribute__((target("avx2"))) int magnitudesOfRowAvx2(const float* px, const float* py, float* m,
                                                         int cols, float& largestOut) {
  int c = 0;
  __m256 largest = _mm256_setzero_ps();
  for (; c + 8 <= cols; c += 8) {
    const __m256 x = _mm256_loadu_ps(px + c);
    const __m256 y = _mm256_loadu_ps(py + c);
    __m256 v = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y)));
    v = _mm256_andnot_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q), v);
    largest = _mm256_max_ps(largest, v);
    _mm256_storeu_ps(m + c, v);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  largestOut = *std::max_element(lanes, lanes + 8);
  return c;
}

// Magnitudes of (dx, dy) into `m` (NaN as 0), their maximum, and when
// `histogram` is not null the count of each bucket, added to its
// kCountTables tables `tableStride` counts apart (summed once every row is
// counted; stride 0 counts into one table). Four pixels at a time
// with the same IEEE operations as magnitudeOf, so the values are the same.
float magnitudesOfRow(const float* px, const float* py, float* m, int cols,
                      std::uint32_t* histogram, std::size_t tableStride) {
  int c = 0;
  __m128 largest = _mm_setzero_ps();
  if (haveAvx2()) {
    float wide = 0.0f;
    c = magnitudesOfRowAvx2(px, py, m, cols, wide);
    largest = _mm_set1_ps(wide);
  }
  for (; c + 4 <= cols; c += 4) {
    const __m128 x = _mm_loadu_ps(px + c);
    const __m128 y = _mm_loadu_ps(py + c);
    __m128 v = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)));
    v = _mm_andnot_ps(_mm_cmpunord_ps(v, v), v);
    largest = _mm_max_ps(largest, v);
    _mm_storeu_ps(m + c, v);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, largest);
  float result = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; c < cols; ++c) {
    const float v = magnitudeOf(px[c], py[c]);
    m[c] = std::isnan(v) ? 0.0f : v;
    result = std::max(result, m[c]);
  }
  if (histogram) {
    // kCountTables tables of kBuckets counts, pixel k in table k % 4.
    int k = 0;
    for (; k + 4 <= cols; k += 4) {
      ++histogram[bitsOf(m[k]) >> kBucketShift];
      ++histogram[tableStride + (bitsOf(m[k + 1]) >> kBucketShift)];
      ++histogram[2 * tableStride + (bitsOf(m[k + 2]) >> kBucketShift)];
      ++histogram[3 * tableStride + (bitsOf(m[k + 3]) >> kBucketShift)];
    }
    for (; k < cols; ++k) ++histogram[bitsOf(m[k]) >> kBucketShift];
  }
  return result;
}

// The selection of ranks kLo <= kHi (0-based, ascending) of n magnitudes
// (NaN already 0): exactly what partial selections at those ranks give.
// The buckets of the two ranks are found from the histogram, and only the
// members of those buckets are selected among.
struct RankBuckets {
  std::size_t lo = 0, hi = 0;              // the ranks' buckets
  std::size_t beforeLo = 0, beforeHi = 0;  // magnitudes in lower buckets
};

RankBuckets rankBuckets(const std::uint32_t* histogram, std::size_t kLo, std::size_t kHi) {
  auto bucketOf = [histogram](std::size_t rank, std::size_t& before) {
    std::size_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      if (seen + histogram[b] > rank) {
        before = seen;
        return b;
      }
      seen += histogram[b];
    }
    before = seen;
    return kBuckets - 1;
  };
  RankBuckets r;
  r.lo = bucketOf(kLo, r.beforeLo);
  r.hi = bucketOf(kHi, r.beforeHi);
  return r;
}

// The members of the two buckets among m[0, n), appended to lo and hi
// (members of one bucket for both go to lo); four magnitudes at a time are
// tested for either bucket.
void collectRankMembers(const float* m, std::size_t n, const RankBuckets& buckets,
                        std::vector<float>& lo, std::vector<float>& hi) {
  const auto take = [&](float v) {
    const std::size_t b = bitsOf(v) >> kBucketShift;
    if (b == buckets.lo)
      lo.push_back(v);
    else if (b == buckets.hi)
      hi.push_back(v);
  };
  const __m128i wantLo = _mm_set1_epi32(static_cast<int>(buckets.lo));
  const __m128i wantHi = _mm_set1_epi32(static_cast<int>(buckets.hi));
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i b = _mm_srli_epi32(_mm_castps_si128(_mm_loadu_ps(m + i)), kBucketShift);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi32(b, wantLo), _mm_cmpeq_epi32(b, wantHi));
    if (_mm_movemask_epi8(hit) == 0) continue;
    for (std::size_t k = i; k < i + 4; ++k) take(m[k]);
  }
  for (; i < n; ++i) take(m[i]);
}

// The values at ranks kLo and kHi from every member of their buckets (in
// any order: the value at a rank does not depend on it).
std::pair<float, float> selectRanks(std::vector<float>& lo, std::vector<float>& hi,
                                    const RankBuckets& buckets, std::size_t kLo, std::size_t kHi) {
  std::nth_element(lo.begin(), lo.begin() + static_cast<std::ptrdiff_t>(kLo - buckets.beforeLo),
                   lo.end());
  const float loValue = lo[kLo - buckets.beforeLo];
  if (buckets.hi == buckets.lo) {
    std::nth_element(lo.begin(), lo.begin() + static_cast<std::ptrdiff_t>(kHi - buckets.beforeLo),
                     lo.end());
    return {loValue, lo[kHi - buckets.beforeLo]};
  }
  std::nth_element(hi.begin(), hi.begin() + static_cast<std::ptrdiff_t>(kHi - buckets.beforeHi),
                   hi.end());
  return {loValue, hi[kHi - buckets.beforeHi]};
}

// The normalisation of one row where lo <= hi are both in use (see the
// constructor's scalar loop, which this repeats four pixels at a time with
// the same IEEE operations, selecting instead of branching).
// `magnitudes` holds the row's magnitudes as magnitudesOfRow gives them (NaN
// as 0): equal to the recomputed ones wherever (dx, dy) is a number.
// normaliseRowVector's loop eight pixels at a time over the first multiple
// of eight pixels; returns how many it did.
__attribute__((target("avx2"))) int normaliseRowAvx2(const float* px, const float* py,
                                                      const float* magnitudes, float* o, int cols,
                                                      float loF, float hiF, float invD) {
  const __m256 lo = _mm256_set1_ps(loF), hi = _mm256_set1_ps(hiF), inv = _mm256_set1_ps(invD);
  const bool subtract = loF > 0.0f;
  int c = 0;
  for (; c + 8 <= cols; c += 8) {
    __m256 gx = _mm256_loadu_ps(px + c);
    __m256 gy = _mm256_loadu_ps(py + c);
    const __m256 m = _mm256_loadu_ps(magnitudes + c);
    const __m256 keep = _mm256_and_ps(_mm256_cmp_ps(m, lo, _CMP_GE_OQ), _mm256_cmp_ps(gx, gy, _CMP_ORD_Q));
    if (_mm256_movemask_ps(keep) == 0) {
      _mm256_storeu_ps(o + 2 * c, _mm256_setzero_ps());
      _mm256_storeu_ps(o + 2 * c + 8, _mm256_setzero_ps());
      continue;
    }
    if (subtract) {
      gx = _mm256_sub_ps(gx, _mm256_div_ps(_mm256_mul_ps(lo, gx), m));
      gy = _mm256_sub_ps(gy, _mm256_div_ps(_mm256_mul_ps(lo, gy), m));
    }
    gx = _mm256_mul_ps(gx, inv);
    gy = _mm256_mul_ps(gy, inv);
    const __m256 above = _mm256_cmp_ps(m, hi, _CMP_GT_OQ);
    if (_mm256_movemask_ps(above) != 0) {
      const __m256 len = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy)));
      gx = _mm256_blendv_ps(gx, _mm256_div_ps(gx, len), above);
      gy = _mm256_blendv_ps(gy, _mm256_div_ps(gy, len), above);
    }
    gx = _mm256_and_ps(keep, gx);
    gy = _mm256_and_ps(keep, gy);
    // Interleaved (x, y) per pixel: unpack works within each half, so the
    // halves are put back in order.
    const __m256 a = _mm256_unpacklo_ps(gx, gy);  // pixels 0 1 | 4 5
    const __m256 b = _mm256_unpackhi_ps(gx, gy);  // pixels 2 3 | 6 7
    _mm256_storeu_ps(o + 2 * c, _mm256_permute2f128_ps(a, b, 0x20));
    _mm256_storeu_ps(o + 2 * c + 8, _mm256_permute2f128_ps(a, b, 0x31));
  }
  return c;
}

int normaliseRowVector(const float* px, const float* py, const float* magnitudes, float* o,
                       int cols, float loF, float hiF, float invD) {
  const __m128 lo = _mm_set1_ps(loF), hi = _mm_set1_ps(hiF), inv = _mm_set1_ps(invD);
  const bool subtract = loF > 0.0f;
  int c = haveAvx2() ? normaliseRowAvx2(px, py, magnitudes, o, cols, loF, hiF, invD) : 0;
  for (; c + 4 <= cols; c += 4) {
    __m128 gx = _mm_loadu_ps(px + c);
    __m128 gy = _mm_loadu_ps(py + c);
    const __m128 m = _mm_loadu_ps(magnitudes + c);
    // Below lo, or a NaN derivative (whose magnitude was kept as 0): zero.
    const __m128 keep = _mm_and_ps(_mm_cmpge_ps(m, lo), _mm_cmpord_ps(gx, gy));
    if (_mm_movemask_ps(keep) == 0) {
      _mm_storeu_ps(o + 2 * c, _mm_setzero_ps());
      _mm_storeu_ps(o + 2 * c + 4, _mm_setzero_ps());
      continue;
    }
    if (subtract) {
      gx = _mm_sub_ps(gx, _mm_div_ps(_mm_mul_ps(lo, gx), m));
      gy = _mm_sub_ps(gy, _mm_div_ps(_mm_mul_ps(lo, gy), m));
    }
    gx = _mm_mul_ps(gx, inv);
    gy = _mm_mul_ps(gy, inv);
    const __m128 above = _mm_cmpgt_ps(m, hi);
    if (_mm_movemask_ps(above) != 0) {  // few pixels are: the divisions only then
      const __m128 len = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(gx, gx), _mm_mul_ps(gy, gy)));
      gx = _mm_or_ps(_mm_and_ps(above, _mm_div_ps(gx, len)), _mm_andnot_ps(above, gx));
      gy = _mm_or_ps(_mm_and_ps(above, _mm_div_ps(gy, len)), _mm_andnot_ps(above, gy));
    }
    gx = _mm_and_ps(keep, gx);
    gy = _mm_and_ps(keep, gy);
    _mm_storeu_ps(o + 2 * c, _mm_unpacklo_ps(gx, gy));
    _mm_storeu_ps(o + 2 * c + 4, _mm_unpackhi_ps(gx, gy));
  }
  return c;
}

// A field's derivative image over a pooled buffer, given back to the pool
// when the last field sharing it goes.
std::shared_ptr<Gradient::Derivatives> pooledDerivatives(int rows, int cols) {
  struct Held {
    BufferPool<float>::Buffer storage;
    Gradient::Derivatives image;
  };
  auto held = std::make_unique<Held>();
  held->storage = floatPool().take(2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  held->image = Gradient::Derivatives(rows, cols, reinterpret_cast<cv::Vec2f*>(held->storage.data.get()));
  Gradient::Derivatives* image = &held->image;
  return std::shared_ptr<Gradient::Derivatives>(image, [h = held.release()](Gradient::Derivatives*) {
    floatPool().give(std::move(h->storage));
    delete h;
  });
}

}  // namespace

Gradient::Gradient() = default;

Gradient::Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
                   DerivationMethod derivation)
    : Gradient(image, normalize, interpolation, derivation, nullptr, 1) {}

Gradient::Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
                   DerivationMethod derivation, cn::threading::HotTeam* team, int bands)
    : interpolation_(interpolation) {
  if (image.empty()) {
    maxMagnitudeValue_ = normalize ? 1.0f : 0.0f;
    return;
  }
  const int rows = image.rows, cols = image.cols;
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  bands = std::clamp(bands, 1, rows);
  const std::size_t bandCount = static_cast<std::size_t>(bands);
  // Runs body(i) for i in [0, count): on the team, or in turn.
  const auto run = [team](std::size_t count, auto&& body) {
    if (team != nullptr && count > 1)
      team->run(count, body);
    else
      for (std::size_t i = 0; i < count; ++i) body(i);
  };
  const auto firstRow = [rows, bands](std::size_t band) {
    return static_cast<int>(static_cast<long long>(rows) * static_cast<long long>(band) / bands);
  };

  Pooled<float> dxBuffer(floatPool(), n), dyBuffer(floatPool(), n);
  // A normalised field keeps every magnitude for the selection of its
  // ranks; a plain one needs a row's (a band's) at a time.
  const bool keepMagnitudes = normalize || bands > 1;
  Pooled<float> magnitudes(floatPool(), keepMagnitudes ? n : static_cast<std::size_t>(cols));
  // The buckets: kCountTables tables in turn, one table per band when split.
  const std::size_t tables = bands == 1 ? kCountTables : bandCount;
  Pooled<std::uint32_t> histogram(countPool(), normalize ? tables * kBuckets : 1);
  const float* dx = dxBuffer.data();
  const float* dy = dyBuffer.data();

  const SobelKernel kernel =
      derivation == DerivationMethod::Scharr ? SobelKernel::OpenCv : sobelKernel();
  if (kernel == SobelKernel::OpenCv) {
    cv::Mat dxImage = floatImageOver(dxBuffer, rows, cols), dyImage = floatImageOver(dyBuffer, rows, cols);
    calcDerivatives(image, derivation, dxImage, dyImage);
    // OpenCV fills an output of the right size and type in place.
    CV_Assert(dxImage.ptr<float>() == dx && dyImage.ptr<float>() == dy);
  }
  // The largest magnitude (NaN counts as 0) and, for a normalised field,
  // the magnitudes' buckets, row by row as the derivatives come.
  std::vector<float> largest(bandCount, 0.0f);
  const std::size_t workFloats = 7 * (static_cast<std::size_t>(cols) + 2);
  Pooled<float> work(floatPool(), workFloats * bandCount);
  run(bandCount, [&](std::size_t band) {
    std::uint32_t* counts = nullptr;
    if (normalize) {
      counts = histogram.data() + (bands == 1 ? 0 : band * kBuckets);
      std::fill_n(counts, bands == 1 ? kCountTables * kBuckets : kBuckets, 0u);
    }
    float bandLargest = 0.0f;
    const auto magnitudesOf = [&](int r) {
      const std::size_t at = static_cast<std::size_t>(r) * cols;
      float* m = magnitudes.data() + (keepMagnitudes ? at : 0);
      bandLargest = std::max(bandLargest, magnitudesOfRow(dx + at, dy + at, m, cols, counts,
                                                          bands == 1 ? kBuckets : 0));
    };
    const int begin = firstRow(band), end = firstRow(band + 1);
    if (kernel == SobelKernel::OpenCv) {
      for (int r = begin; r < end; ++r) magnitudesOf(r);
    } else {
      sobelRows(image, kernel, begin, end, dxBuffer.data(), dyBuffer.data(),
                work.data() + band * workFloats, magnitudesOf);
    }
    largest[band] = bandLargest;
  });
  const float maxMagnitude = *std::max_element(largest.begin(), largest.end());

  if (normalize) {
    // Each part of the buckets summed over the tables.
    std::uint32_t* counts = histogram.data();
    run(bandCount, [&](std::size_t part) {
      const std::size_t begin = kBuckets * part / bandCount, end = kBuckets * (part + 1) / bandCount;
      for (std::size_t t = 1; t < tables; ++t)
        for (std::size_t b = begin; b < end; ++b) counts[b] += counts[t * kBuckets + b];
    });
  }
  const std::shared_ptr<Derivatives> out = pooledDerivatives(rows, cols);

  // Plain field: the derivatives as they are.
  double lo = 0.0, hi = 0.0;
  bool scale = false, onlyDivide = false;
  float d = 0.0f;
  if (!normalize) {
    maxMagnitudeValue_ = maxMagnitude;
  } else {
    maxMagnitudeValue_ = 1.0f;
    const std::size_t kLo = static_cast<std::size_t>(0.1 * static_cast<double>(n));
    const std::size_t kHi = static_cast<std::size_t>(0.995 * static_cast<double>(n));
    const RankBuckets buckets = rankBuckets(histogram.data(), kLo, kHi);
    std::vector<std::vector<float>> loMembers(bandCount), hiMembers(bandCount);
    run(bandCount, [&](std::size_t band) {
      const std::size_t begin = static_cast<std::size_t>(firstRow(band)) * cols;
      const std::size_t end = static_cast<std::size_t>(firstRow(band + 1)) * cols;
      collectRankMembers(magnitudes.data() + begin, end - begin, buckets, loMembers[band],
                         hiMembers[band]);
    });
    for (std::size_t band = 1; band < bandCount; ++band) {
      loMembers[0].insert(loMembers[0].end(), loMembers[band].begin(), loMembers[band].end());
      hiMembers[0].insert(hiMembers[0].end(), hiMembers[band].begin(), hiMembers[band].end());
    }
    const auto [atLo, atHi] = selectRanks(loMembers[0], hiMembers[0], buckets, kLo, kHi);
    lo = static_cast<double>(0.99f * atLo);
    hi = static_cast<double>(atHi);
    if (!(std::fabs(static_cast<float>(hi)) < 1e-5f)) {
      scale = true;
      d = static_cast<float>(hi) - static_cast<float>(lo);
      onlyDivide = std::fabs(d) < 1e-5f;
    }
  }

  const float loF = static_cast<float>(lo);
  const float invHi = 1.0f / static_cast<float>(hi);
  const float invD = 1.0f / d;
  const auto normaliseRow = [&](int r) {
    const float* px = dx + static_cast<std::size_t>(r) * cols;
    const float* py = dy + static_cast<std::size_t>(r) * cols;
    cv::Vec2f* o = out->ptr<cv::Vec2f>(r);
    if (!scale) {
      for (int c = 0; c < cols; ++c) o[c] = cv::Vec2f(px[c], py[c]);
    } else if (onlyDivide) {
      for (int c = 0; c < cols; ++c) o[c] = cv::Vec2f(px[c] * invHi, py[c] * invHi);
    } else {
      for (int c = normaliseRowVector(px, py, magnitudes.data() + static_cast<std::size_t>(r) * cols,
                                      reinterpret_cast<float*>(o), cols, loF,
                                      static_cast<float>(hi), invD);
           c < cols; ++c) {
        const float m = magnitudeOf(px[c], py[c]);
        if (!(static_cast<double>(m) >= lo)) {  // below lo, or NaN
          o[c] = cv::Vec2f(0.0f, 0.0f);
          continue;
        }
        float gx = px[c], gy = py[c];
        if (lo > 0.0) {
          gx -= loF * gx / m;
          gy -= loF * gy / m;
        }
        gx *= invD;
        gy *= invD;
        if (static_cast<double>(m) > hi) {
          const float len = magnitudeOf(gx, gy);
          gx /= len;
          gy /= len;
        }
        o[c] = cv::Vec2f(gx, gy);
      }
    }
  };
  run(bandCount, [&](std::size_t band) {
    for (int r = firstRow(band), end = firstRow(band + 1); r < end; ++r) normaliseRow(r);
  });

  derivatives_ = std::move(out);
  data_ = reinterpret_cast<const float*>(derivatives_->data);
  stride_ = derivatives_->step[0] / sizeof(float);
  rows_ = rows;
  cols_ = cols;
}

void Gradient::acrossInside(const glm::vec2& point, const glm::vec2& normal, int steps,
                            float* values) const {
  const int count = 2 * steps + 1;
  const __m128 pointX = _mm_set1_ps(point.x), pointY = _mm_set1_ps(point.y);
  const __m128 normalX = _mm_set1_ps(normal.x), normalY = _mm_set1_ps(normal.y);
  const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
  const __m128 sign = _mm_set1_ps(-0.0f);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 t =
        _mm_cvtepi32_ps(_mm_setr_epi32(i - steps, i + 1 - steps, i + 2 - steps, i + 3 - steps));
    // As atInside: the position, shifted to pixel corners; inside the
    // field it is not negative, so truncation is the floor.
    const __m128 x = _mm_sub_ps(_mm_add_ps(pointX, _mm_mul_ps(t, normalX)), half);
    const __m128 y = _mm_sub_ps(_mm_add_ps(pointY, _mm_mul_ps(t, normalY)), half);
    const __m128i ci = _mm_cvttps_epi32(x), ri = _mm_cvttps_epi32(y);
    const __m128 fx = _mm_sub_ps(x, _mm_cvtepi32_ps(ci));
    const __m128 fy = _mm_sub_ps(y, _mm_cvtepi32_ps(ri));
    alignas(16) std::int32_t c[4], r[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), ci);
    _mm_store_si128(reinterpret_cast<__m128i*>(r), ri);
    __m128 a[4], b[4];  // per position: x and y derivative of the pixel and its right neighbour
    for (int k = 0; k < 4; ++k) {
      const float* p0 =
          data_ + static_cast<std::size_t>(r[k]) * stride_ + 2 * static_cast<std::size_t>(c[k]);
      a[k] = _mm_loadu_ps(p0);
      b[k] = _mm_loadu_ps(p0 + stride_);
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    const __m128 gx0 = _mm_sub_ps(one, fx), gy0 = _mm_sub_ps(one, fy);
    const __m128 gx =
        _mm_add_ps(_mm_mul_ps(gy0, _mm_add_ps(_mm_mul_ps(gx0, a[0]), _mm_mul_ps(fx, a[2]))),
                   _mm_mul_ps(fy, _mm_add_ps(_mm_mul_ps(gx0, b[0]), _mm_mul_ps(fx, b[2]))));
    const __m128 gy =
        _mm_add_ps(_mm_mul_ps(gy0, _mm_add_ps(_mm_mul_ps(gx0, a[1]), _mm_mul_ps(fx, a[3]))),
                   _mm_mul_ps(fy, _mm_add_ps(_mm_mul_ps(gx0, b[1]), _mm_mul_ps(fx, b[3]))));
    const __m128 across = _mm_add_ps(_mm_mul_ps(gx, normalX), _mm_mul_ps(gy, normalY));
    _mm_storeu_ps(values + i, _mm_andnot_ps(sign, across));
  }
  for (; i < count; ++i) {
    const glm::vec2 g = atInside(point + static_cast<float>(i - steps) * normal);
    values[i] = std::fabs(g.x * normal.x + g.y * normal.y);
  }
}

const Gradient::Derivatives& Gradient::derivatives() const {
  static const Derivatives empty;
  return derivatives_ ? *derivatives_ : empty;
}

void sobelDerivatives(const cv::Mat_<float>& image, cv::Mat_<float>& dx, cv::Mat_<float>& dy,
                      bool* rowWise) {
  const SobelKernel kernel = sobelKernel();
  if (rowWise != nullptr) *rowWise = kernel != SobelKernel::OpenCv;
  // Views into other images are replaced rather than filled.
  if (!dx.isContinuous()) dx.release();
  if (!dy.isContinuous()) dy.release();
  dx.create(image.rows, image.cols);
  dy.create(image.rows, image.cols);
  if (image.empty()) return;
  if (kernel == SobelKernel::OpenCv) {
    cv::Mat x = dx, y = dy;
    calcDerivatives(image, Gradient::DerivationMethod::Sobel, x, y);
    return;
  }
  CV_Assert(dx.isContinuous() && dy.isContinuous());
  std::vector<float> work(7 * (static_cast<std::size_t>(image.cols) + 2));
  sobelRows(image, kernel, 0, image.rows, dx[0], dy[0], work.data(), [](int) {});
}

namespace {

// The image blurred by 5x5 then 11x11 Gaussians (sigmas from the kernel
// sizes, reflect-101 borders) into `once` and `twice`, pooled buffers of
// the image's size.
void blurTwice(const cv::Mat_<float>& image, Pooled<float>& once, Pooled<float>& twice,
               cv::Mat_<float>& onceImage, cv::Mat_<float>& twiceImage) {
  cv::Mat b1 = floatImageOver(once, image.rows, image.cols);
  cv::Mat b2 = floatImageOver(twice, image.rows, image.cols);
  cv::GaussianBlur(image, b1, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_DEFAULT);
  cv::GaussianBlur(b1, b2, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_DEFAULT);
  onceImage = b1;
  twiceImage = b2;
}

}  // namespace

int sharpestAndBlurredBands(const cv::Mat_<float>& image) {
  // At most kMaxThreads threads: on a 620 x 460 castle region, 8 threads
  // gained nothing over 4 (the stages stream through memory), and the other
  // workers stay free for other work.
  constexpr unsigned kMaxThreads = 4;
  const unsigned threads = std::min(cn::threading::usableProcessors(), kMaxThreads);
  // A small region is done sooner in turn than the hand-over to workers
  // costs on a busy machine, and on one processor always; bands of fewer
  // than kMinBandRows rows share out less than they cost. One band a
  // thread: on that region, at load 5 of 8 processors, 4 bands took 1.4 ms
  // on average against 1.8 ms for the two levels side by side (one worker)
  // and 1.6-2.0 ms in turn; at load 9-10 every split did worse on average
  // than the levels in turn.
  constexpr long long kSplitPixels = 60000;
  constexpr int kMinBandRows = 24;
  const int rows = image.rows;
  return threads < 2 || static_cast<long long>(rows) * image.cols < kSplitPixels
             ? 1
             : std::clamp(static_cast<int>(threads), 1, std::max(1, rows / kMinBandRows));
}

namespace {

// A team of pool workers for `bands` bands of rows beside the calling thread.
cn::threading::HotTeam bandTeam(int bands) {
  cn::threading::ThreadPool& pool = cn::threading::defaultThreadPool();
  const unsigned threads =
      std::min(cn::threading::usableProcessors(), static_cast<unsigned>(bands));
  return cn::threading::HotTeam(
      pool, std::min({pool.size(), threads - 1, static_cast<unsigned>(bands - 1)}));
}

}  // namespace

Gradient buildBlurredGradient(const cv::Mat_<float>& image, int bands,
                              cn::threading::HotTeam* team) {
  using G = Gradient;
  const int rows = image.rows;
  bands = std::clamp(bands, 1, std::max(1, rows));
  if (bands == 1 || image.empty() || team == nullptr) {
    const std::size_t n = image.total();
    Pooled<float> once(floatPool(), n), twice(floatPool(), n);
    cv::Mat_<float> b1, b2;
    blurTwice(image, once, twice, b1, b2);
    return G(b2, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
  }
  // Every stage in bands of rows on the team and this thread. A band of a
  // filter reads its neighbours from the whole image as the whole image's
  // filter does, so the bands' results are those of the whole; the 11x11
  // blur starts once every band of the 5x5 one is done.
  const auto firstRow = [rows, bands](int band) {
    return static_cast<int>(static_cast<long long>(rows) * band / bands);
  };
  const std::size_t n = image.total();
  Pooled<float> once(floatPool(), n), twice(floatPool(), n);
  const cv::Mat b1 = floatImageOver(once, rows, image.cols), b2 = floatImageOver(twice, rows, image.cols);
  const auto blurBands = [&](const cv::Mat& from, const cv::Mat& to, int kernel) {
    team->run(static_cast<std::size_t>(bands), [&](std::size_t band) {
      const cv::Range range(firstRow(static_cast<int>(band)), firstRow(static_cast<int>(band) + 1));
      cv::Mat part = to.rowRange(range);
      cv::GaussianBlur(from.rowRange(range), part, cv::Size(kernel, kernel), 0.0, 0.0,
                       cv::BORDER_DEFAULT);
      // A view of the same size and type is filled in place.
      CV_Assert(part.data == to.rowRange(range).data);
    });
  };
  blurBands(image, b1, 5);
  blurBands(b1, b2, 11);
  return G(cv::Mat_<float>(b2), true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel,
           team, bands);
}

Gradient buildSharpestGradient(const cv::Mat_<float>& image) {
  using G = Gradient;
  return G(image, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel);
}

struct BlurredThenSharpest::Ahead {
  cn::threading::ClaimedJob<Gradient> job;
};

BlurredThenSharpest::BlurredThenSharpest(const cv::Mat_<float>& image) {
  const int bands = sharpestAndBlurredBands(image);
  // The sharpest level on one worker takes about as long as the blurred one
  // in bands: on a 620 x 460 castle region it is ready before the search
  // asks for it (castle frames about 9 % faster); on the 270 x 250 regions
  // of the rendered clips it made no measurable difference, and smaller
  // regions keep both levels in bands.
  constexpr long long kBesidePixels = 150000;
  if (bands <= 1 || image.empty() || static_cast<long long>(image.rows) * image.cols < kBesidePixels) {
    auto both = buildSharpestAndBlurredGradients(image, bands);
    inTurn_ = std::move(both[0]);
    blurred_ = std::move(both[1]);
    return;
  }
  // The job reads `image` only; ahead_ waits for it (or drops it) when the
  // blurred field throws.
  ahead_ = std::make_unique<Ahead>(Ahead{cn::threading::ClaimedJob<Gradient>(
      [&image] { return buildSharpestGradient(image); }, cn::threading::defaultThreadPool())});
  cn::threading::HotTeam team = bandTeam(bands);
  blurred_ = buildBlurredGradient(image, bands, &team);
}

BlurredThenSharpest::~BlurredThenSharpest() = default;

const Gradient& BlurredThenSharpest::sharpest() const {
  return ahead_ ? ahead_->job.get() : inTurn_;
}

std::array<Gradient, 2> buildSharpestAndBlurredGradients(const cv::Mat_<float>& image, int bands) {
  using G = Gradient;
  if (bands <= 0) bands = sharpestAndBlurredBands(image);
  bands = std::clamp(bands, 1, std::max(1, image.rows));
  if (bands == 1 || image.empty()) {
    Gradient blurred = buildBlurredGradient(image, 1, nullptr);
    return {buildSharpestGradient(image), std::move(blurred)};
  }
  cn::threading::HotTeam team = bandTeam(bands);
  G blurred = buildBlurredGradient(image, bands, &team);
  G sharpest(image, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel, &team, bands);
  return {std::move(sharpest), std::move(blurred)};
}

GradientLvls buildGradientLvls(const cv::Mat_<float>& image) {
  const std::size_t n = image.total();
  Pooled<float> once(floatPool(), n), twice(floatPool(), n);
  cv::Mat_<float> b1, b2;
  blurTwice(image, once, twice, b1, b2);
  using G = Gradient;
  return {G(image, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel),
          G(b1, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel),
          G(b2, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel)};
}

}  // namespace edges::details
