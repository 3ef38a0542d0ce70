#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace features::details {

// Up to three nearest neighbours of one descriptor, nearest first.
struct NeighbourList {
  std::array<int, 3> index{{-1, -1, -1}};
  std::array<int, 3> distance{{0, 0, 0}};
  int size = 0;
};

// The instruction set of the distance loop. Auto picks the best the
// processor has; the others exist for tests (a kernel the processor lacks
// falls back to Generic).
enum class HammingKernel { Auto, Generic, Popcnt, Avx512 };

// Brute-force Hamming 3-nearest neighbours in both directions from one pass
// over all pairs: forward[i] lists rows of `second` nearest to row i of
// `first`, backward[j] rows of `first` nearest to row j of `second`. Lists
// are what OpenCV's BFMatcher(NORM_HAMMING).knnMatch(k = 3) gives: ascending
// distance, the lower index first among equal distances, min(3, other
// count) entries. Both matrices: 8-bit, one descriptor of at most 64 bytes
// per row, the same column count. Runs on the default worker pool.
//
// Each distance is computed once (not once per direction) on descriptors
// packed into 64-bit words, with the processor's popcount instruction when
// it has one (AVX-512 VPOPCNTDQ: one descriptor per register).
void hammingKnnBothWays(const cv::Mat_<unsigned char>& first,
                        const cv::Mat_<unsigned char>& second,
                        std::vector<NeighbourList>& forward, std::vector<NeighbourList>& backward,
                        HammingKernel kernel = HammingKernel::Auto);

}  // namespace features::details
