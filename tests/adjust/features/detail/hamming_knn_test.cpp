/*
 * Checks that hammingKnnBothWays finds the same three nearest neighbours, in the same order, as
 * OpenCV's brute-force matcher. For each pair of random descriptor sets the OpenCV lists are
 * computed once in each direction, and the lists from each requested kernel are then compared with
 * them.
 */
#include "adjust/features/detail/hamming_knn.h"

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>

#include "tests/support/random.h"

namespace features::details {
namespace {

// Random descriptors; with `sparse` only a few low bits vary, so that many
// distances tie and the tie order is put to the test.
cv::Mat_<unsigned char> randomDescriptors(int rows, bool sparse, test::Rng& rng) {
  cv::Mat_<unsigned char> m(rows, 61, static_cast<unsigned char>(0));
  // In the sparse case only byte 0 is random and stays within 0 to 7, so two rows differ in at
  // most 3 bits.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < (sparse ? 1 : 61); ++c)
      m(r, c) = static_cast<unsigned char>(rng.uniformInt(0, sparse ? 7 : 255));
  return m;
}

void expectSameAsOpenCv(const std::vector<std::vector<cv::DMatch>>& cvLists,
                        const std::vector<NeighbourList>& ours, bool backward) {
  // A failed ASSERT leaves only this helper, which avoids reading past the shorter list; the
  // calling test goes on.
  ASSERT_EQ(cvLists.size(), ours.size());
  for (std::size_t q = 0; q < ours.size(); ++q) {
    // Lists are shorter than three when the other side has fewer rows: 2 x 5 gives backward lists
    // of two.
    ASSERT_EQ(static_cast<int>(cvLists[q].size()), ours[q].size) << q;
    for (int n = 0; n < ours[q].size; ++n) {
      EXPECT_EQ(cvLists[q][n].trainIdx, ours[q].index[n]) << (backward ? "backward " : "") << q;
      // Distances are at most 61 * 8 = 488, which float holds exactly, so plain equality is
      // enough.
      EXPECT_EQ(cvLists[q][n].distance, float(ours[q].distance[n]));
    }
  }
}

TEST(HammingKnnBothWays, SameListsAsOpenCvBruteForce) {
  struct Case {
    int firstRows;
    int secondRows;
    bool sparse;
  };
  const std::vector<Case> cases = {{1, 1, false},  {2, 5, false},   {300, 700, false},
                                   {700, 300, true}, {129, 3, true}, {5, 2, true}};
  test::Rng rng(4242);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstRows << " x " << c.secondRows << (c.sparse ? " sparse" : ""));
    const auto a = randomDescriptors(c.firstRows, c.sparse, rng);
    const auto b = randomDescriptors(c.secondRows, c.sparse, rng);
    // Cross-checking must stay off, because with it OpenCV accepts only one neighbour per query.
    cv::BFMatcher matcher(cv::NORM_HAMMING, false);
    std::vector<std::vector<cv::DMatch>> f, g;
    matcher.knnMatch(a, b, f, 3);
    matcher.knnMatch(b, a, g, 3);
    for (const HammingKernel kernel : {HammingKernel::Auto, HammingKernel::Generic,
                                       HammingKernel::Popcnt, HammingKernel::Avx512}) {
      SCOPED_TRACE(static_cast<int>(kernel));
      std::vector<NeighbourList> forward, backward;
      hammingKnnBothWays(a, b, forward, backward, kernel);
      expectSameAsOpenCv(f, forward, false);
      expectSameAsOpenCv(g, backward, true);
    }
  }
}

}  // namespace
}  // namespace features::details
