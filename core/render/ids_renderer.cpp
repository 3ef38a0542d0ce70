#include "core/render/ids_renderer.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "core/math/geometry_math.h"

namespace cn::render {
namespace {

// Rounds to the nearest integer, halves away from zero, after clamping to
// [lo, hi] so that the conversion is defined. v must not be NaN.
int roundClamped(float v, int lo, int hi) {
  const double r = std::round(static_cast<double>(v));
  if (r < lo) return lo;
  if (r > hi) return hi;
  return static_cast<int>(r);
}

struct RasterVertex {
  double x;  // whole pixels after rounding
  double y;
  float depth;
};

// Rounds half away from zero without a library call: exact for floats of
// magnitude below 2^29 (v + 0.5 is exact in double there).
int roundHalfAway(float v) {
  const double d = static_cast<double>(v);
  return d >= 0.0 ? static_cast<int>(d + 0.5) : -static_cast<int>(-d + 0.5);
}

// Snapped coordinates up to this magnitude take the integer rasteriser,
// whose products of two coordinates stay far inside 64 bits.
constexpr double kSnappedLimit = 16777216.0;  // 2^24

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {  // b > 0
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Exact walk of an edge's crossings with successive pixel rows: at row
// offset i the edge's x is x0 + i * dx / dy = q + rem / dy, 0 <= rem < dy.
struct EdgeWalker {
  std::int64_t q;
  std::int64_t rem;
  std::int64_t stepQ;
  std::int64_t stepRem;
  std::int64_t dy;
  float invDy;

  void init(std::int64_t x0, std::int64_t dx, std::int64_t edgeDy, std::int64_t i) {
    dy = edgeDy;
    const std::int64_t num = i * dx;
    const std::int64_t whole = floorDiv(num, dy);
    q = x0 + whole;
    rem = num - whole * dy;
    stepQ = floorDiv(dx, dy);
    stepRem = dx - stepQ * dy;
    invDy = 1.0f / static_cast<float>(dy);
  }
  void step() {
    q += stepQ;
    rem += stepRem;
    if (rem >= dy) {
      rem -= dy;
      ++q;
    }
  }
  bool greaterThan(const EdgeWalker& o) const {
    return q > o.q || (q == o.q && rem * o.dy > o.rem * dy);
  }
};

// Depth-tested write of the n pixels of one span: pixel k gets depth
// base + k * step and takes the id when that is strictly smaller than the
// stored depth. Four pixels at a time where SSE2 is available (always on
// x86-64); the same arithmetic in the scalar tail, so the result does not
// depend on where a pixel falls.
using Pixel = IdsRenderer::IdsMat::Pixel;
static_assert(sizeof(Pixel) == 4, "one id per 32-bit lane, as one depth");

void fillSpan(float* depthRow, Pixel* idRow, int n, float base, float step, Pixel id) {
  int k = 0;
#if defined(__SSE2__)
  const __m128 vStep = _mm_set1_ps(step);
  const __m128 vBase = _mm_set1_ps(base);
  const __m128 vFour = _mm_set1_ps(4.0f);
  const __m128i vId = _mm_set1_epi32(static_cast<int>(id));
  __m128 vk = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
  for (; k + 4 <= n; k += 4, vk = _mm_add_ps(vk, vFour)) {
    const __m128 d = _mm_add_ps(vBase, _mm_mul_ps(vk, vStep));
    const __m128 old = _mm_loadu_ps(depthRow + k);
    const __m128 nearer = _mm_cmplt_ps(d, old);
    if (_mm_movemask_ps(nearer) == 0) continue;
    _mm_storeu_ps(depthRow + k, _mm_or_ps(_mm_and_ps(nearer, d), _mm_andnot_ps(nearer, old)));
    const __m128i m = _mm_castps_si128(nearer);
    auto* ids = reinterpret_cast<__m128i*>(idRow + k);
    const __m128i oldIds = _mm_loadu_si128(ids);
    _mm_storeu_si128(ids, _mm_or_si128(_mm_and_si128(m, vId), _mm_andnot_si128(m, oldIds)));
  }
#endif
  for (; k < n; ++k) {
    const float d = base + static_cast<float>(k) * step;
    if (d < depthRow[k]) {
      depthRow[k] = d;
      idRow[k] = id;
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// fillSpan() sixteen pixels at a time with AVX-512 masks: a span of up to
// sixteen pixels (most spans of a finely meshed object) is one masked load,
// compare and store, with no scalar tail. Each pixel's depth is the same
// two roundings as in fillSpan() (k * step, then base +): the barrier keeps
// the compiler from fusing them into one multiply-add, so the ids and
// depths do not depend on the processor.
#define CN_RENDER_AVX512 __attribute__((target("avx512f")))
CN_RENDER_AVX512 inline void fillSpanAvx512(float* depthRow, Pixel* idRow, int n, float base,
                                            float step, Pixel id) {
  const __m512 vStep = _mm512_set1_ps(step);
  const __m512 vBase = _mm512_set1_ps(base);
  const __m512 vSixteen = _mm512_set1_ps(16.0f);
  const __m512i vId = _mm512_set1_epi32(static_cast<int>(id));
  __m512 vk = _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f,
                             11.0f, 12.0f, 13.0f, 14.0f, 15.0f);
  for (int k = 0; k < n; k += 16, vk = _mm512_add_ps(vk, vSixteen)) {
    const int left = n - k;
    const auto live = static_cast<__mmask16>(left >= 16 ? 0xffffu : (1u << left) - 1u);
    __m512 offset = _mm512_mul_ps(vk, vStep);
    __asm__("" : "+v"(offset));
    const __m512 d = _mm512_add_ps(vBase, offset);
    const __m512 old = _mm512_maskz_loadu_ps(live, depthRow + k);
    const __mmask16 nearer = _mm512_mask_cmp_ps_mask(live, d, old, _CMP_LT_OQ);
    if (nearer == 0) continue;
    _mm512_mask_storeu_ps(depthRow + k, nearer, d);
    _mm512_mask_storeu_epi32(idRow + k, nearer, vId);
  }
}

// fillSpan() eight pixels at a time with AVX2 masked loads and stores:
// the same arithmetic and outcome as the other forms.
#define CN_RENDER_AVX2 __attribute__((target("avx2")))
CN_RENDER_AVX2 inline void fillSpanAvx2(float* depthRow, Pixel* idRow, int n, float base,
                                        float step, Pixel id) {
  const __m256 vStep = _mm256_set1_ps(step);
  const __m256 vBase = _mm256_set1_ps(base);
  const __m256 vEight = _mm256_set1_ps(8.0f);
  const __m256i vId = _mm256_set1_epi32(static_cast<int>(id));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 vk = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  for (int k = 0; k < n; k += 8, vk = _mm256_add_ps(vk, vEight)) {
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - k), lanes);
    __m256 offset = _mm256_mul_ps(vk, vStep);
    __asm__("" : "+x"(offset));
    const __m256 d = _mm256_add_ps(vBase, offset);
    const __m256 old = _mm256_maskload_ps(depthRow + k, live);
    const __m256 nearer =
        _mm256_and_ps(_mm256_cmp_ps(d, old, _CMP_LT_OQ), _mm256_castsi256_ps(live));
    if (_mm256_movemask_ps(nearer) == 0) continue;
    const __m256i m = _mm256_castps_si256(nearer);
    _mm256_maskstore_ps(depthRow + k, m, d);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(idRow + k), m, vId);
  }
}

int processorSimdLevel() {
  static const int level = __builtin_cpu_supports("avx512f") ? 2
                           : __builtin_cpu_supports("avx2")  ? 1
                                                             : 0;
  return level;
}
#else
inline void fillSpanAvx512(float*, Pixel*, int, float, float, Pixel) {}
inline void fillSpanAvx2(float*, Pixel*, int, float, float, Pixel) {}
int processorSimdLevel() { return 0; }
#endif

std::atomic<int> simdLimit{2};

// 0: SSE2 and scalar, 1: AVX2, 2: AVX-512.
int activeSimdLevel() {
  return std::min(processorSimdLevel(), simdLimit.load(std::memory_order_relaxed));
}

// Where and how large the rasteriser draws.
struct RasterTarget {
  float* depth;
  Pixel* ids;
  int width;
  int height;
};
struct RasterCorner {
  int x;
  int y;
  float depth;
};

#define RASTER_ALWAYS_INLINE __attribute__((always_inline)) inline

// The rows of one snapped triangle (see IdsRenderer::rasterSnapped()),
// inlined into two functions: one for any x86-64 processor and one
// compiled for AVX-512 with the wide span fill inlined in it, so that the
// fill's constants and call stay out of the loop over the rows.
template <int Level>
RASTER_ALWAYS_INLINE void rasterSnappedRows(const RasterTarget& target, Pixel faceId,
                                            RasterCorner a, RasterCorner b, RasterCorner c) {
  const int width = target.width;
  const int height = target.height;
  if (a.y == b.y && b.y == c.y) return;
  if (a.y > b.y) std::swap(a, b);
  if (a.y > c.y) std::swap(a, c);
  if (b.y > c.y) std::swap(b, c);
  // Rows a.y ... c.y - 1, clamped to the image before the loop.
  const int rowBegin = std::max(a.y, 0);
  const int rowEnd = std::min(c.y, height);
  if (rowBegin >= rowEnd) return;
  if (std::max(a.x, std::max(b.x, c.x)) < 0 || std::min(a.x, std::min(b.x, c.x)) >= width) return;

  // Depth is affine over the snapped triangle: along each edge and then
  // along each span, so its x gradient is one constant. A triangle of zero
  // area only ever yields one-pixel spans, which take their right end's
  // depth.
  const std::int64_t area2 = static_cast<std::int64_t>(b.x - a.x) * (c.y - a.y) -
                             static_cast<std::int64_t>(b.y - a.y) * (c.x - a.x);
  const float dzdx = area2 != 0 ? ((b.depth - a.depth) * static_cast<float>(c.y - a.y) -
                                   (c.depth - a.depth) * static_cast<float>(b.y - a.y)) /
                                      static_cast<float>(area2)
                                : 0.0f;
  const std::int64_t bigH = c.y - a.y;
  const float kAC = (c.depth - a.depth) / static_cast<float>(bigH);
  EdgeWalker ac;
  ac.init(a.x, c.x - a.x, bigH, rowBegin - a.y);

  const auto w = static_cast<std::size_t>(width);
  const std::int64_t lastColumn = width - 1;
  // The upper part of the triangle (edges a-c and a-b), then the lower one
  // (a-c and b-c).
  for (int part = 0; part < 2; ++part) {
    int from;
    int to;
    EdgeWalker other;
    float otherDepth0;
    int otherRow0;
    float otherK;
    if (part == 0) {
      from = rowBegin;
      to = std::min(b.y, rowEnd);
      if (from >= to) continue;
      other.init(a.x, b.x - a.x, b.y - a.y, rowBegin - a.y);
      otherDepth0 = a.depth;
      otherRow0 = a.y;
      otherK = (b.depth - a.depth) / static_cast<float>(b.y - a.y);
    } else {
      from = std::max(b.y, rowBegin);
      to = rowEnd;
      if (from >= to) continue;
      other.init(b.x, c.x - b.x, c.y - b.y, from - b.y);
      otherDepth0 = b.depth;
      otherRow0 = b.y;
      otherK = (c.depth - b.depth) / static_cast<float>(c.y - b.y);
    }
    for (int r = from; r < to; ++r) {
      const EdgeWalker* left = &ac;
      const EdgeWalker* right = &other;
      float leftDepth = a.depth + static_cast<float>(r - a.y) * kAC;
      float rightDepth = otherDepth0 + static_cast<float>(r - otherRow0) * otherK;
      if (left->greaterThan(*right)) {
        std::swap(left, right);
        std::swap(leftDepth, rightDepth);
      }
      const std::int64_t xs = left->q + (left->rem > 0 ? 1 : 0);
      const std::int64_t xe = right->q;
      if (xs <= xe) {
        float* depthRow = target.depth + static_cast<std::size_t>(r) * w;
        Pixel* idRow = target.ids + static_cast<std::size_t>(r) * w;
        if (xs == xe) {
          if (xs >= 0 && xs <= lastColumn && rightDepth < depthRow[xs]) {
            depthRow[xs] = rightDepth;
            idRow[xs] = faceId;
          }
        } else {
          const std::int64_t x0 = std::max<std::int64_t>(xs, 0);
          const std::int64_t x1 = std::min(xe, lastColumn);
          const float frac = static_cast<float>(left->rem) * left->invDy;
          // Depth at x0, then one gradient step per pixel.
          const float base = leftDepth + (static_cast<float>(x0 - left->q) - frac) * dzdx;
          const int n = static_cast<int>(x1 - x0 + 1);
          if constexpr (Level == 2)
            fillSpanAvx512(depthRow + x0, idRow + x0, n, base, dzdx, faceId);
          else if constexpr (Level == 1)
            fillSpanAvx2(depthRow + x0, idRow + x0, n, base, dzdx, faceId);
          else
            fillSpan(depthRow + x0, idRow + x0, n, base, dzdx, faceId);
        }
      }
      ac.step();
      other.step();
    }
  }
}

void rasterSnappedSse2(const RasterTarget& target, Pixel faceId, RasterCorner a,
                       RasterCorner b, RasterCorner c) {
  rasterSnappedRows<0>(target, faceId, a, b, c);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same rows with the span fill inlined in its AVX2 and AVX-512 forms
// (flatten: the fill can only be inlined where the target allows it).
__attribute__((target("avx2"), flatten)) void rasterSnappedAvx2(const RasterTarget& target,
                                                                Pixel faceId, RasterCorner a,
                                                                RasterCorner b, RasterCorner c) {
  rasterSnappedRows<1>(target, faceId, a, b, c);
}
__attribute__((target("avx512f"), flatten)) void rasterSnappedAvx512(const RasterTarget& target,
                                                                     Pixel faceId,
                                                                     RasterCorner a, RasterCorner b,
                                                                     RasterCorner c) {
  rasterSnappedRows<2>(target, faceId, a, b, c);
}
#else
void rasterSnappedAvx2(const RasterTarget& target, Pixel faceId, RasterCorner a,
                       RasterCorner b, RasterCorner c) {
  rasterSnappedRows<0>(target, faceId, a, b, c);
}
void rasterSnappedAvx512(const RasterTarget& target, Pixel faceId, RasterCorner a,
                         RasterCorner b, RasterCorner c) {
  rasterSnappedRows<0>(target, faceId, a, b, c);
}
#endif

}  // namespace

namespace detail {
void setSimdLimit(SimdLevel limit) {
  simdLimit.store(static_cast<int>(limit), std::memory_order_relaxed);
}
SimdLevel simdLevel() { return static_cast<SimdLevel>(activeSimdLevel()); }
}  // namespace detail

// ---------------------------------------------------------------------------
// IdsMat

IdsRenderer::IdsMat::IdsMat(std::size_t rows, std::size_t cols)
    : pixels_(rows * cols, kNoFacePixel), height_(rows), width_(cols) {}

namespace {

// Gives `buffer` room for `count` values. Fresh room of several megabytes is
// asked for in huge pages where the system offers them on request: a render
// walks its rows a full image width apart, one small page per row, more
// pages than the processor's address cache holds, and with 2 MiB pages a
// whole image's buffers take a few dozen entries. Must come before the
// memory is first written (pages already in place are not merged).
template <typename T>
void reserveForImage(std::vector<T>& buffer, std::size_t count) {
  if (buffer.capacity() >= count) return;
  buffer.clear();
  buffer.shrink_to_fit();
  buffer.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t end = begin + count * sizeof(T);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = end & ~(kHuge - 1);
  // Advice only: where it is refused the pages are small ones.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

IdsRenderer::IdsMat::IdsMat(std::size_t rows, std::size_t cols, std::vector<Pixel>&& buffer)
    : pixels_(std::move(buffer)), height_(rows), width_(cols) {
  reserveForImage(pixels_, rows * cols);
  pixels_.assign(rows * cols, kNoFacePixel);
}

namespace {

// The buffers of destroyed renderers, for the next ones (see the class
// comment). Buffers under MIN_BYTES cost little to make and are not kept.
class BufferStore {
 public:
  static constexpr std::size_t MAX_KEPT = 1;
  static constexpr std::size_t MIN_BYTES = std::size_t{1} << 20;

  // The kept buffer with the least capacity that holds `count` values
  // (any content), or an empty one.
  template <typename T>
  std::vector<T> take(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<T>>& kept = pool<T>();
    auto chosen = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->capacity() >= count && (chosen == kept.end() || it->capacity() < chosen->capacity()))
        chosen = it;
    if (chosen == kept.end()) return {};
    std::vector<T> out = std::move(*chosen);
    kept.erase(chosen);
    return out;
  }

  // Keeps `buffer` when it is large enough; beyond MAX_KEPT the one with
  // the least capacity goes.
  // Called from a destructor: never throws (on any failure the buffer is
  // simply freed).
  template <typename T>
  void give(std::vector<T>&& buffer) noexcept {
    if (buffer.capacity() * sizeof(T) < MIN_BYTES) return;
    std::vector<T> dropped;  // freed outside the lock
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::vector<T>>& kept = pool<T>();
      kept.push_back(std::move(buffer));
      if (kept.size() > MAX_KEPT) {
        auto smallest = kept.begin();
        for (auto it = kept.begin(); it != kept.end(); ++it)
          if (it->capacity() < smallest->capacity()) smallest = it;
        dropped = std::move(*smallest);
        kept.erase(smallest);
      }
    } catch (...) {
    }
  }

 private:
  template <typename T>
  std::vector<std::vector<T>>& pool() {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, Pixel>);
    if constexpr (std::is_same_v<T, float>)
      return depths_;
    else
      return ids_;
  }

  std::mutex mutex_;
  std::vector<std::vector<Pixel>> ids_;
  std::vector<std::vector<float>> depths_;
};

BufferStore& bufferStore() {
  static BufferStore store;
  return store;
}

}  // namespace

void IdsRenderer::IdsMat::set(int x0, int y0, int x1, int y1, std::size_t id) {
  if (id != kNoFace && id > kMaxId)
    throw std::out_of_range("IdsMat::set: id " + std::to_string(id) +
                            " does not fit the 32-bit id image");
  const Pixel pixel = id == kNoFace ? kNoFacePixel : static_cast<Pixel>(id);
  const auto w = static_cast<long long>(width_);
  const auto h = static_cast<long long>(height_);
  const long long cx0 = std::max<long long>(x0, 0);
  const long long cy0 = std::max<long long>(y0, 0);
  const long long cx1 = std::min<long long>(x1, w);
  const long long cy1 = std::min<long long>(y1, h);
  for (long long y = cy0; y < cy1; ++y)
    std::fill(pixels_.begin() + y * w + cx0, pixels_.begin() + y * w + std::max(cx0, cx1), pixel);
}

namespace {

// std::round of a float of magnitude below 2^30 (halves away from zero),
// without the library call: v - trunc(v) is exact for such a float.
inline long long roundSmall(float v) {
  auto i = static_cast<long long>(v);
  const double frac = static_cast<double>(v) - static_cast<double>(i);
  if (frac >= 0.5)
    ++i;
  else if (frac <= -0.5)
    --i;
  return i;
}

}  // namespace

std::size_t IdsRenderer::IdsMat::findFaceId(const glm::vec2& p) const {
  constexpr float kSmall = 1073741824.0f;  // 2^30
  if (std::fabs(p.x) < kSmall && std::fabs(p.y) < kSmall) {
    const long long x = roundSmall(p.x);
    const long long y = roundSmall(p.y);
    if (x < 0 || y < 0 || static_cast<unsigned long long>(x) >= width_ ||
        static_cast<unsigned long long>(y) >= height_)
      return kNoFace;
    return toId(pixels_[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)]);
  }
  // Far outside the image, or NaN.
  const double x = std::round(static_cast<double>(p.x));
  const double y = std::round(static_cast<double>(p.y));
  // NaN fails both comparisons.
  if (!(x >= 0.0 && x < static_cast<double>(width_))) return kNoFace;
  if (!(y >= 0.0 && y < static_cast<double>(height_))) return kNoFace;
  return toId(pixels_[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)]);
}

rg::FaceIdSet IdsRenderer::IdsMat::faceIdSet(int x0, int y0, int x1, int y1) const {
  rg::FaceIdSet result;
  const std::size_t cx0 = static_cast<std::size_t>(std::max(x0, 0));
  const std::size_t cy0 = static_cast<std::size_t>(std::max(y0, 0));
  const std::size_t cx1 = std::min(static_cast<std::size_t>(std::max(x1, 0)), width_);
  const std::size_t cy1 = std::min(static_cast<std::size_t>(std::max(y1, 0)), height_);
  if (cx0 >= cx1 || cy0 >= cy1) return result;

  std::size_t maxId = 0;
  bool any = false;
  for (std::size_t y = cy0; y < cy1; ++y) {
    const Pixel* r = row(y);
    for (std::size_t x = cx0; x < cx1; ++x) {
      const Pixel id = r[x];
      if (id != kNoFacePixel) {
        any = true;
        maxId = std::max<std::size_t>(maxId, id);
      }
    }
  }
  if (!any) return result;

  const std::size_t area = (cx1 - cx0) * (cy1 - cy0);
  if (maxId / 16 <= area + 4096) {
    // One byte per possible id: two linear passes, no per-pixel insertion.
    std::vector<std::uint8_t> seen(maxId + 1, 0);
    for (std::size_t y = cy0; y < cy1; ++y) {
      const Pixel* r = row(y);
      for (std::size_t x = cx0; x < cx1; ++x)
        if (r[x] != kNoFacePixel) seen[r[x]] = 1;
    }
    for (std::size_t id = 0; id <= maxId; ++id)
      if (seen[id]) result.add(id);
  } else {
    // Ids far beyond the pixel count (written through set()): a table would
    // be huge, so sort the ids instead.
    std::vector<Pixel> found;
    for (std::size_t y = cy0; y < cy1; ++y) {
      const Pixel* r = row(y);
      for (std::size_t x = cx0; x < cx1; ++x)
        if (r[x] != kNoFacePixel) found.push_back(r[x]);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (Pixel id : found) result.add(id);
  }
  return result;
}

// ---------------------------------------------------------------------------
// IdsRenderer

IdsRenderer::IdsRenderer(int width, int height)
    : ids(static_cast<std::size_t>(std::max(height, 0)),
          static_cast<std::size_t>(std::max(width, 0)),
          bufferStore().take<IdsMat::Pixel>(static_cast<std::size_t>(std::max(height, 0)) *
                                          static_cast<std::size_t>(std::max(width, 0)))),
      touched{INT_MAX, INT_MAX, INT_MIN, INT_MIN},
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {
  const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  depth.rows = height_;
  depth.cols = width_;
  depth.data = bufferStore().take<float>(pixels);
  reserveForImage(depth.data, pixels);
  depth.data.assign(pixels, FLT_MAX);
}

IdsRenderer::~IdsRenderer() {
  BufferStore& store = bufferStore();  // made by the constructor already
  store.give(std::move(ids.pixels_));
  store.give(std::move(depth.data));
}

void IdsRenderer::reset() {
  const int x0 = std::max(touched.x0, 0);
  const int y0 = std::max(touched.y0, 0);
  const int x1 = std::min(touched.x1, width_);
  const int y1 = std::min(touched.y1, height_);
  if (x1 > x0 && y1 > y0) {
    const auto w = static_cast<std::size_t>(width_);
    for (int y = y0; y < y1; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * w;
      std::fill(ids.pixels_.begin() + static_cast<std::ptrdiff_t>(row + x0),
                ids.pixels_.begin() + static_cast<std::ptrdiff_t>(row + x1), IdsMat::kNoFacePixel);
      std::fill(depth.data.begin() + static_cast<std::ptrdiff_t>(row + x0),
                depth.data.begin() + static_cast<std::ptrdiff_t>(row + x1), FLT_MAX);
    }
  }
  touched = {INT_MAX, INT_MAX, INT_MIN, INT_MIN};
  faceBounds_.clear();
}

bool IdsRenderer::showsFace(std::size_t faceId) const {
  if (faceId >= faceBounds_.size() || faceId == kNoFace) return false;
  const FaceBounds& b = faceBounds_[faceId];
  const int x0 = std::max(b.x0, 0);
  const int y0 = std::max(b.y0, 0);
  const int x1 = std::min(b.x1, width_);
  const int y1 = std::min(b.y1, height_);
  if (!(x1 > x0 && y1 > y0)) return false;
  // faceId < faceBounds_.size() <= kMaxFaces: it fits a pixel.
  const auto pixel = static_cast<IdsMat::Pixel>(faceId);
  for (int y = y0; y < y1; ++y) {
    const IdsMat::Pixel* row = ids.row(static_cast<std::size_t>(y));
    for (int x = x0; x < x1; ++x)
      if (row[x] == pixel) return true;
  }
  return false;
}

rg::FaceIdSet IdsRenderer::faceIdSet() const {
  if (touched.x1 < touched.x0 || touched.y1 < touched.y0) return {};
  return ids.faceIdSet(touched.x0, touched.y0, touched.x1, touched.y1);
}

void IdsRenderer::render(const rg::Geo& geo, const glm::mat4& modelView,
                         const glm::mat4& projection, bool backFaceCulling) {
  float d = projection[2][2] + 1.0f;
  if (d == 0.0f) d = -0.0f;
  const MatProjector projector{projection[3][2] / (projection[2][2] - 1.0f), projection[3][2] / d,
                               projection};
  render(geo, modelView, projector, backFaceCulling);
}

void IdsRenderer::checkFaceCount(std::size_t faceCount) {
  if (faceCount > kMaxFaces)
    throw std::length_error("IdsRenderer: a geometry of " + std::to_string(faceCount) +
                            " faces has more than the " + std::to_string(kMaxFaces) +
                            " ids a 32-bit id image holds");
}

bool IdsRenderer::isIdentity(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(m[c][r] == (c == r ? 1.0f : 0.0f))) return false;
  return true;
}

bool IdsRenderer::isProjective(const glm::mat4& m) {
  return !math::detail::noProjectionTransformation(m);
}

void IdsRenderer::toView(const rg::Mesh& mesh, const glm::mat4& modelView, bool identity,
                         bool projective) {
  if (identity) {
    viewPoints_.assign(mesh.pBegin(), mesh.pEnd());
    return;
  }
  viewPoints_.resize(mesh.pointsCount());
  glm::vec3* out = viewPoints_.data();
  if (projective) {
    for (auto it = mesh.pBegin(); it != mesh.pEnd(); ++it, ++out) {
      const glm::vec4 v = modelView * glm::vec4(*it, 1.0f);
      *out = glm::vec3(v.x / v.w, v.y / v.w, v.z / v.w);
    }
  } else {
    for (auto it = mesh.pBegin(); it != mesh.pEnd(); ++it, ++out)
      *out = glm::vec3(modelView * glm::vec4(*it, 1.0f));
  }
}

void IdsRenderer::computeCodes(const ClippingBox& zBox, const ClippingBox& imageBox) {
  const std::size_t n = viewPoints_.size();
  zCodes_.resize(n);
  imageCodes_.resize(n);
  pixelX_.resize(n);
  pixelY_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec3& p = projectedPoints_[i];
    zCodes_[i] = static_cast<std::uint8_t>(outcode(zBox, viewPoints_[i]));
    std::uint32_t code = outcode(imageBox, p);
    // NaN sets no outcode bit; mark it so that such points take the
    // checked path.
    if (std::isnan(p.x) || std::isnan(p.y)) code |= 64u;
    imageCodes_[i] = static_cast<std::uint8_t>(code);
    // Inside the image box, snapping stays within [0, size].
    pixelX_[i] = code == 0 ? roundHalfAway(p.x) : 0;
    pixelY_[i] = code == 0 ? roundHalfAway(p.y) : 0;
  }
}

namespace {

// Grows the rectangle `b` (x0, y0 inclusive; x1, y1 exclusive) by the pixel
// of the window point `p`. The rasteriser rounds corners to the nearest
// pixel, so the rectangle is grown with the same rounding: every pixel a
// triangle writes lies within the rounded bounds of its corners.
template <typename Rect>
void growRounded(Rect& b, const glm::vec3& p, int width, int height) {
  if (std::isnan(p.x) || std::isnan(p.y)) return;
  const int x = roundClamped(p.x, -1, width + 1);
  const int y = roundClamped(p.y, -1, height + 1);
  b.x0 = std::min(b.x0, x);
  b.y0 = std::min(b.y0, y);
  b.x1 = std::max(b.x1, x + 1);
  b.y1 = std::max(b.y1, y + 1);
}

}  // namespace

void IdsRenderer::growTouched(const glm::vec3& p) { growRounded(touched, p, width_, height_); }

void IdsRenderer::growBounds(FaceBounds& b, const glm::vec3& p) const {
  growRounded(b, p, width_, height_);
}

void IdsRenderer::finishTouched() {
  if (touched.x1 < touched.x0 || touched.y1 < touched.y0) return;
  touched.x0 = std::max(touched.x0, 0);
  touched.y0 = std::max(touched.y0, 0);
  touched.x1 = std::min(touched.x1, width_);
  touched.y1 = std::min(touched.y1, height_);
}

void IdsRenderer::renderMesh(const rg::Mesh& mesh, std::size_t firstFaceId, ProjectFn project,
                             const void* projector, const ClippingBox& zBox,
                             const ClippingBox& imageBox, bool backFaceCulling) {
  const glm::vec3* projected = projectedPoints_.data();
  const std::uint8_t* zCodes = zCodes_.data();
  const std::uint8_t* imageCodes = imageCodes_.data();
  const int* pixelX = pixelX_.data();
  const int* pixelY = pixelY_.data();
  if (faceBounds_.size() < firstFaceId + mesh.facesCount())
    faceBounds_.resize(firstFaceId + mesh.facesCount());
  std::size_t faceId = firstFaceId;
  for (const auto face : mesh.faces()) {
    const auto corners = face.begin();  // random access; may equal end() for an empty face
    const auto n = static_cast<std::size_t>(face.end() - face.begin());
    const std::size_t id = faceId++;
    if (n >= 3) {
      unsigned zOr = 0, zAnd = 0xff, iOr = 0, iAnd = 0xff;
      for (std::size_t k = 0; k < n; ++k) {
        const unsigned zc = zCodes[corners[k]];
        const unsigned ic = imageCodes[corners[k]];
        zOr |= zc;
        zAnd &= zc;
        iOr |= ic;
        iAnd &= ic;
      }
      if (zOr == 0) {
        // Within the depth range, so the depth clip changes nothing and the
        // projected corners are the ones computed per point.
        if (iOr == 0) {
          // Inside the image too: corners are snapped already, and every
          // pixel written lies within their snapped bounds.
          FaceBounds& bounds = faceBounds_[id];
          for (std::size_t k = 0; k < n; ++k) {
            const int x = pixelX[corners[k]];
            const int y = pixelY[corners[k]];
            bounds.x0 = std::min(bounds.x0, x);
            bounds.y0 = std::min(bounds.y0, y);
            bounds.x1 = std::max(bounds.x1, x + 1);
            bounds.y1 = std::max(bounds.y1, y + 1);
          }
          touched.x0 = std::min(touched.x0, bounds.x0);
          touched.y0 = std::min(touched.y0, bounds.y0);
          touched.x1 = std::max(touched.x1, bounds.x1);
          touched.y1 = std::max(touched.y1, bounds.y1);
          const std::uint32_t c0 = corners[0];
          const glm::vec3& p0 = projected[c0];
          const SnappedCorner s0{pixelX[c0], pixelY[c0], p0.z};
          for (std::size_t j = 2; j < n; ++j) {
            const std::uint32_t c1 = corners[j - 1];
            const std::uint32_t c2 = corners[j];
            const glm::vec3& p1 = projected[c1];
            const glm::vec3& p2 = projected[c2];
            if (backFaceCulling &&
                !((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x) > 0.0f))
              continue;
            rasterSnapped(id, s0, {pixelX[c1], pixelY[c1], p1.z}, {pixelX[c2], pixelY[c2], p2.z});
          }
          continue;
        }
        if (iAnd != 0) continue;  // entirely outside one side of the image
        polygon_.resize(n);
        for (std::size_t k = 0; k < n; ++k) polygon_[k] = projected[corners[k]];
        detail::clipPolygon(imageBox, polygon_, nullptr, clipScratch_, uvScratch_);
        for (const glm::vec3& p : polygon_) {
          growTouched(p);
          growBounds(faceBounds_[id], p);
        }
        for (std::size_t j = 2; j < polygon_.size(); ++j)
          renderTriangle(id, polygon_[0], polygon_[j - 1], polygon_[j], backFaceCulling);
        continue;
      }
      if (zAnd != 0) continue;  // entirely beyond the near or the far plane
    }
    polygon_.resize(n);
    for (std::size_t k = 0; k < n; ++k) polygon_[k] = viewPoints_[corners[k]];
    renderClipped(id, project, projector, zBox, imageBox, backFaceCulling);
  }
}

void IdsRenderer::renderClipped(std::size_t faceId, ProjectFn project, const void* projector,
                                const ClippingBox& zBox, const ClippingBox& imageBox,
                                bool backFaceCulling) {
  detail::clipPolygon(zBox, polygon_, nullptr, clipScratch_, uvScratch_);
  for (glm::vec3& p : polygon_) p = project(projector, p);
  detail::clipPolygon(imageBox, polygon_, nullptr, clipScratch_, uvScratch_);
  for (const glm::vec3& p : polygon_) {
    growTouched(p);
    growBounds(faceBounds_[faceId], p);
  }
  for (std::size_t j = 2; j < polygon_.size(); ++j)
    renderTriangle(faceId, polygon_[0], polygon_[j - 1], polygon_[j], backFaceCulling);
}

void IdsRenderer::renderTriangle(std::size_t faceId, glm::vec3 a, glm::vec3 b, glm::vec3 c,
                                 bool backFaceCulling) {
  if (faceId > kMaxId)
    throw std::out_of_range("IdsRenderer::renderTriangle: face id " + std::to_string(faceId) +
                            " does not fit the 32-bit id image");
  if (!(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(b.x) && std::isfinite(b.y) &&
        std::isfinite(c.x) && std::isfinite(c.y)))
    return;
  if (backFaceCulling) {
    const float s = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (!(s > 0.0f)) return;
  }
  const double ax = std::round(static_cast<double>(a.x));
  const double ay = std::round(static_cast<double>(a.y));
  const double bx = std::round(static_cast<double>(b.x));
  const double by = std::round(static_cast<double>(b.y));
  const double cx = std::round(static_cast<double>(c.x));
  const double cy = std::round(static_cast<double>(c.y));
  const auto small = [](double v) { return std::abs(v) <= kSnappedLimit; };
  if (small(ax) && small(ay) && small(bx) && small(by) && small(cx) && small(cy)) {
    rasterSnapped(faceId, {static_cast<int>(ax), static_cast<int>(ay), a.z},
                  {static_cast<int>(bx), static_cast<int>(by), b.z},
                  {static_cast<int>(cx), static_cast<int>(cy), c.z});
  } else {
    rasterLarge(faceId, ax, ay, a.z, bx, by, b.z, cx, cy, c.z);
  }
}

void IdsRenderer::rasterSnapped(std::size_t faceId, SnappedCorner a, SnappedCorner b,
                                SnappedCorner c) {
  // faceId <= kMaxId: render() and renderTriangle() check it.
  const RasterTarget target{depth.data.data(), ids.pixels_.data(), width_, height_};
  const auto pixel = static_cast<IdsMat::Pixel>(faceId);
  const RasterCorner ra{a.x, a.y, a.depth};
  const RasterCorner rb{b.x, b.y, b.depth};
  const RasterCorner rc{c.x, c.y, c.depth};
  switch (activeSimdLevel()) {
    case 2:
      rasterSnappedAvx512(target, pixel, ra, rb, rc);
      break;
    case 1:
      rasterSnappedAvx2(target, pixel, ra, rb, rc);
      break;
    default:
      rasterSnappedSse2(target, pixel, ra, rb, rc);
  }
}

void IdsRenderer::rasterLarge(std::size_t faceId, double ax, double ay, float ad, double bx,
                              double by, float bd, double cx, double cy, float cd) {
  RasterVertex va{ax, ay, ad};
  RasterVertex vb{bx, by, bd};
  RasterVertex vc{cx, cy, cd};
  if (va.y == vb.y && vb.y == vc.y) return;
  if (va.y > vb.y) std::swap(va, vb);
  if (va.y > vc.y) std::swap(va, vc);
  if (vb.y > vc.y) std::swap(vb, vc);

  // Rows a.y ... c.y - 1, clamped to the image before the loop.
  const double rowBegin = std::max(va.y, 0.0);
  const double rowEnd = std::min(vc.y, static_cast<double>(height_));
  if (!(rowBegin < rowEnd)) return;
  const double minX = std::min(va.x, std::min(vb.x, vc.x));
  const double maxX = std::max(va.x, std::max(vb.x, vc.x));
  const double lastColumn = static_cast<double>(width_) - 1.0;
  if (maxX < 0.0 || minX > lastColumn) return;

  const double bigH = vc.y - va.y;
  const double h1 = vb.y - va.y;
  const double h2 = vc.y - vb.y;
  const double dxAC = vc.x - va.x;
  const double dxAB = vb.x - va.x;
  const double dxBC = vc.x - vb.x;
  const float ddAC = vc.depth - va.depth;
  const float ddAB = vb.depth - va.depth;
  const float ddBC = vc.depth - vb.depth;
  const auto fH = static_cast<float>(bigH);
  const auto fh1 = static_cast<float>(h1);
  const auto fh2 = static_cast<float>(h2);

  const auto w = static_cast<std::size_t>(width_);
  const auto pixel = static_cast<IdsMat::Pixel>(faceId);  // <= kMaxId, as above
  const int r0 = static_cast<int>(rowBegin);
  const int r1 = static_cast<int>(rowEnd);
  for (int r = r0; r < r1; ++r) {
    const double i = static_cast<double>(r) - va.y;
    const auto fi = static_cast<float>(i);
    // (i * dx) / H is exact whenever the edge crosses the row on a pixel
    // centre, so ceil and floor below never lose or gain a pixel there.
    double ax = va.x + (i * dxAC) / bigH;
    float ad = va.depth + (fi / fH) * ddAC;
    double bx;
    float bd;
    if (i > h1 || h1 == 0.0) {
      const double j = i - h1;
      bx = vb.x + (j * dxBC) / h2;
      bd = vb.depth + (static_cast<float>(j) / fh2) * ddBC;
    } else {
      bx = va.x + (i * dxAB) / h1;
      bd = va.depth + (fi / fh1) * ddAB;
    }
    if (ax > bx) {
      std::swap(ax, bx);
      std::swap(ad, bd);
    }
    const double xs = std::ceil(ax);
    const double xe = std::floor(bx);
    if (xs > xe) continue;
    float* depthRow = depth.data.data() + static_cast<std::size_t>(r) * w;
    IdsMat::Pixel* idRow = ids.row(static_cast<std::size_t>(r));
    if (xs == xe) {
      if (xs >= 0.0 && xs <= lastColumn) {
        const auto x = static_cast<std::size_t>(xs);
        if (bd < depthRow[x]) {
          depthRow[x] = bd;
          idRow[x] = pixel;
        }
      }
      continue;
    }
    const double cs = std::max(xs, 0.0);
    const double ce = std::min(xe, lastColumn);
    if (cs > ce) continue;
    const float slope = (bd - ad) / static_cast<float>(bx - ax);
    const auto fax = static_cast<float>(ax);
    const int x0 = static_cast<int>(cs);
    const int x1 = static_cast<int>(ce);
    for (int x = x0; x <= x1; ++x) {
      const float d = ad + (static_cast<float>(x) - fax) * slope;
      if (d < depthRow[x]) {
        depthRow[x] = d;
        idRow[x] = pixel;
      }
    }
  }
}

}  // namespace cn::render
