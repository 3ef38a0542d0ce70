#include "adjust/features/detail/hamming_knn.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "core/threading/parallel_for.h"

namespace features::details {
namespace {

constexpr int WORDS = 8;  // 64 bytes per packed descriptor
constexpr std::size_t ROWS_PER_TASK = 64;

std::vector<std::uint64_t> pack(const cv::Mat_<unsigned char>& m) {
  std::vector<std::uint64_t> words(static_cast<std::size_t>(m.rows) * WORDS, 0);
  for (int r = 0; r < m.rows; ++r)
    std::memcpy(&words[static_cast<std::size_t>(r) * WORDS], m.ptr(r),
                static_cast<std::size_t>(std::min(m.cols, WORDS * 8)));
  return words;
}

// Inserts (index, distance) when strictly nearer than the current third:
// among equal distances the earlier inserted (lower index) stays ahead.
__attribute__((always_inline)) inline void insert(NeighbourList& list, int index, int distance) {
  if (list.size == 3 && distance >= list.distance[2]) return;
  int at = list.size < 3 ? list.size : 2;
  while (at > 0 && distance < list.distance[at - 1]) {
    list.index[at] = list.index[at - 1];
    list.distance[at] = list.distance[at - 1];
    --at;
  }
  list.index[at] = index;
  list.distance[at] = distance;
  if (list.size < 3) ++list.size;
}

// The scan of rows [begin, end) of `a` against all of `b`. Always inlined,
// so that each wrapper below compiles it with its own instruction set.
__attribute__((always_inline)) inline void scanRows(const std::vector<std::uint64_t>& a,
                                                    const std::vector<std::uint64_t>& b,
                                                    std::size_t begin, std::size_t end,
                                                    std::size_t bCount,
                                                    std::vector<NeighbourList>& forward,
                                                    std::vector<NeighbourList>& columns) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint64_t* ai = &a[i * WORDS];
    NeighbourList row;
    for (std::size_t j = 0; j < bCount; ++j) {
      const std::uint64_t* bj = &b[j * WORDS];
      int d = 0;
      for (int w = 0; w < WORDS; ++w) d += __builtin_popcountll(ai[w] ^ bj[w]);
      if (row.size < 3 || d < row.distance[2]) insert(row, static_cast<int>(j), d);
      NeighbourList& col = columns[j];
      if (col.size < 3 || d < col.distance[2]) insert(col, static_cast<int>(i), d);
    }
    forward[i] = row;
  }
}

void scanRowsGeneric(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                     std::size_t begin, std::size_t end, std::size_t bCount,
                     std::vector<NeighbourList>& forward, std::vector<NeighbourList>& columns) {
  scanRows(a, b, begin, end, bCount, forward, columns);
}

__attribute__((target("popcnt"))) void scanRowsPopcnt(
    const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b, std::size_t begin,
    std::size_t end, std::size_t bCount, std::vector<NeighbourList>& forward,
    std::vector<NeighbourList>& columns) {
  scanRows(a, b, begin, end, bCount, forward, columns);
}

// The sum of the eight 64-bit lanes: halves, then quarters, then the two
// words of the low lane. (The zero-masked forms keep GCC 12 from warning
// about the undefined pass-through operand of the plain ones.)
__attribute__((target("avx512f"), always_inline)) inline int sum8(__m512i v) {
  v = _mm512_add_epi64(v, _mm512_maskz_shuffle_i64x2(0xff, v, v, 0x4e));
  v = _mm512_add_epi64(v, _mm512_maskz_shuffle_i64x2(0xff, v, v, 0xb1));
  const __m128i low = _mm512_maskz_extracti32x4_epi32(0xf, v, 0);
  return static_cast<int>(_mm_cvtsi128_si64(_mm_add_epi64(low, _mm_unpackhi_epi64(low, low))));
}

// One descriptor in one 512-bit register: XOR, per-word popcount, sum.
__attribute__((target("avx512f,avx512vpopcntdq"))) void scanRowsAvx512(
    const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b, std::size_t begin,
    std::size_t end, std::size_t bCount, std::vector<NeighbourList>& forward,
    std::vector<NeighbourList>& columns) {
  for (std::size_t i = begin; i < end; ++i) {
    const __m512i ai = _mm512_loadu_si512(&a[i * WORDS]);
    NeighbourList row;
    for (std::size_t j = 0; j < bCount; ++j) {
      const __m512i x = _mm512_xor_si512(ai, _mm512_loadu_si512(&b[j * WORDS]));
      const int d = sum8(_mm512_popcnt_epi64(x));
      if (row.size < 3 || d < row.distance[2]) insert(row, static_cast<int>(j), d);
      NeighbourList& col = columns[j];
      if (col.size < 3 || d < col.distance[2]) insert(col, static_cast<int>(i), d);
    }
    forward[i] = row;
  }
}

bool hasAvx512Popcnt() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
  return has;
}

bool hasPopcnt() {
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}

}  // namespace

void hammingKnnBothWays(const cv::Mat_<unsigned char>& first,
                        const cv::Mat_<unsigned char>& second,
                        std::vector<NeighbourList>& forward, std::vector<NeighbourList>& backward,
                        HammingKernel kernel) {
  const auto aCount = static_cast<std::size_t>(first.rows);
  const auto bCount = static_cast<std::size_t>(second.rows);
  forward.assign(aCount, NeighbourList());
  backward.assign(bCount, NeighbourList());
  if (aCount == 0 || bCount == 0) return;
  const std::vector<std::uint64_t> a = pack(first);
  const std::vector<std::uint64_t> b = pack(second);

  // Each task scans a contiguous block of rows of `first` and keeps its own
  // column lists; merging them in block order keeps the lower row first
  // among equal distances, as one sequential scan would.
  const std::size_t tasks = (aCount + ROWS_PER_TASK - 1) / ROWS_PER_TASK;
  const std::size_t blocks = std::min<std::size_t>(
      tasks, std::max<std::size_t>(1, cn::threading::CONCURRENCY_LEVEL));
  const std::size_t rowsPerBlock = (aCount + blocks - 1) / blocks;
  std::vector<std::vector<NeighbourList>> columns(blocks);
  const bool avx512 = hasAvx512Popcnt() &&
                      (kernel == HammingKernel::Auto || kernel == HammingKernel::Avx512);
  const bool popcnt = hasPopcnt() && !avx512 &&
                      (kernel == HammingKernel::Auto || kernel == HammingKernel::Popcnt);
  cn::threading::parallelFor(blocks, [&](std::size_t k) {
    const std::size_t begin = k * rowsPerBlock;
    const std::size_t end = std::min(aCount, begin + rowsPerBlock);
    columns[k].assign(bCount, NeighbourList());
    if (begin >= end) return;
    if (avx512)
      scanRowsAvx512(a, b, begin, end, bCount, forward, columns[k]);
    else if (popcnt)
      scanRowsPopcnt(a, b, begin, end, bCount, forward, columns[k]);
    else
      scanRowsGeneric(a, b, begin, end, bCount, forward, columns[k]);
  });
  for (std::size_t j = 0; j < bCount; ++j) {
    NeighbourList merged;
    for (std::size_t k = 0; k < blocks; ++k) {
      const NeighbourList& part = columns[k].empty() ? NeighbourList() : columns[k][j];
      for (int n = 0; n < part.size; ++n) insert(merged, part.index[n], part.distance[n]);
    }
    backward[j] = merged;
  }
}

}  // namespace features::details
