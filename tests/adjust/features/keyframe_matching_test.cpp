#include "adjust/features/keyframe_matching.h"

#include <gtest/gtest.h>

namespace features::details {
namespace {

// A descriptor with the given bits set (bit b is bit b % 8 of byte b / 8),
// so that Hamming distances are counts of differing bit indices.
cv::Mat_<unsigned char> descriptor(const std::vector<int>& bits) {
  cv::Mat_<unsigned char> d(1, 61, static_cast<unsigned char>(0));
  for (const int b : bits) d(0, b / 8) |= static_cast<unsigned char>(1u << (b % 8));
  return d;
}

std::vector<int> range(int from, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A histogram row: `shape` picks one of a few patterns; equal shapes
// correlate 1, shape 1 against 2 correlates negatively, 0 is all zeros.
cv::Mat_<float> histogram(int shape) {
  cv::Mat_<float> h(1, 256, 0.0f);
  if (shape == 0) return h;
  for (int b = 0; b < 256; ++b) {
    const bool low = b < 128;
    h(0, b) = shape == 1 ? (low ? 2.0f : 0.0f) : shape == 2 ? (low ? 0.0f : 2.0f) : float(b % 5 + 1);
  }
  return h / 256.0f;
}

struct Point {
  std::vector<int> bits;
  int hist = 3;
};

FrameData frameOf(const std::vector<Point>& points) {
  FrameData f;
  f.descriptors.create(0, 61);
  f.histDescriptors.create(0, 256);
  for (std::size_t i = 0; i < points.size(); ++i) {
    f.keyPoints.emplace_back(float(i), 0.0f, 4.0f);
    f.descriptors.push_back(descriptor(points[i].bits));
    f.histDescriptors.push_back(histogram(points[i].hist));
  }
  return f;
}

// The match of first keypoint i, or -1.
int partnerOf(const std::vector<Match>& matches, std::size_t i) {
  for (const Match& m : matches)
    if (m.firstIdx == i) return static_cast<int>(m.secondIdx);
  return -1;
}

TEST(FindMatches, RatioTestTable) {
  struct Case {
    const char* name;
    int nearest;
    int second;
    bool matched;
  };
  // 0.85f * 20 rounds to exactly 17.0f in single precision.
  const std::vector<Case> cases = {
      {"16 vs 20 passes", 16, 20, true},
      {"17 vs 20 is exactly the ratio", 17, 20, false},
      {"equal nearest distances", 20, 20, false},
      {"0 vs 1 passes", 0, 1, true},
      {"0 vs 0", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is all zeros; the two candidates set disjoint bits.
    const FrameData first = frameOf({{{}}});
    const FrameData second = frameOf({{range(0, c.nearest)}, {range(200, c.second)}});
    const auto matches = findMatches(first, second);
    EXPECT_EQ(partnerOf(matches, 0), c.matched ? 0 : -1);
    if (c.matched) {
      EXPECT_EQ(matches[0].descriptorDistance, float(c.nearest));
    }
  }
}

TEST(FindMatches, EmptyOrSingleKeyPointSecondGivesNothing) {
  const FrameData some = frameOf({{{}}, {range(0, 30)}});
  EXPECT_TRUE(findMatches(FrameData(), some).empty());
  EXPECT_TRUE(findMatches(some, FrameData()).empty());
  EXPECT_TRUE(findMatches(some, frameOf({{{}}})).empty());
}

TEST(FindMatches, OnlyMutualNeighboursMatch) {
  // Query 0 (no bits) has nearest j0 (10 bits) and then j1 (40 bits). Three
  // other queries lie 1 bit from j0, so j0's three backward neighbours
  // leave query 0 out: query 0 can only take j1, which lists it.
  const std::vector<Point> firstPoints = {
      {{}}, {join(range(0, 10), {300})}, {join(range(0, 10), {301})}, {join(range(0, 10), {302})}};
  const FrameData first = frameOf(firstPoints);
  const FrameData second = frameOf({{range(0, 10)}, {range(100, 40)}});
  const auto matches = findMatches(first, second);
  EXPECT_EQ(partnerOf(matches, 0), 1);
  EXPECT_EQ(partnerOf(matches, 1), 0);
  // Several first keypoints may share one second keypoint.
  EXPECT_EQ(partnerOf(matches, 2), 0);
  EXPECT_EQ(partnerOf(matches, 3), 0);
  for (std::size_t k = 1; k < matches.size(); ++k)
    EXPECT_LE(matches[k - 1].descriptorDistance, matches[k].descriptorDistance);
}

TEST(FindMatches, HistogramCorrelationChoosesAndMustBePositive) {
  struct Case {
    const char* name;
    int queryHist;
    int nearHist;
    int farHist;
    int expected;
  };
  const std::vector<Case> cases = {
      {"equal correlation: the nearer wins", 3, 3, 3, 0},
      {"better colour beats nearer descriptor", 1, 2, 1, 1},
      {"negative correlation only", 1, 2, 2, -1},
      {"zero histogram row carries no colour", 0, 3, 3, -1},
      {"zero rows on the candidates", 3, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // j0 at 10 bits, j1 at 20 bits (10 < 0.85 * 20), and j2 far at 100
    // bits with a zero histogram, which never wins on colour.
    const FrameData first = frameOf({{{}, c.queryHist}});
    const FrameData second = frameOf(
        {{range(0, 10), c.nearHist}, {range(100, 20), c.farHist}, {range(300, 100), 0}});
    const auto matches = findMatches(first, second);
    EXPECT_EQ(partnerOf(matches, 0), c.expected);
    if (c.expected >= 0) {
      EXPECT_GT(matches[0].histCorrelation, 0.0);
      EXPECT_TRUE(std::isfinite(matches[0].histCorrelation));
    }
  }
}

TEST(FindMatches, SortedByDescriptorDistanceNotByIndex) {
  // Query 0 matches at distance 12, query 1 at distance 3.
  const FrameData first = frameOf({{range(0, 12)}, {range(300, 3)}});
  // Second keypoint 0 is 12 bits from query 0, keypoint 1 is 3 bits from
  // query 1; keypoint 2 is far from both.
  const FrameData second2 = frameOf({{range(0, 24)}, {range(300, 6)}, {range(200, 60)}});
  const auto matches = findMatches(first, second2);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].firstIdx, 1u);
  EXPECT_EQ(matches[1].firstIdx, 0u);
  EXPECT_EQ(matches[0].descriptorDistance, 3.0f);
  EXPECT_EQ(matches[1].descriptorDistance, 12.0f);
}

TEST(FindMatches, MalformedDataGivesNothing) {
  FrameData first = frameOf({{{}}, {range(0, 30)}});
  const FrameData second = frameOf({{range(0, 5)}, {range(100, 40)}});
  ASSERT_FALSE(findMatches(first, second).empty());
  first.histDescriptors = first.histDescriptors.rowRange(0, 1).clone();
  EXPECT_TRUE(findMatches(first, second).empty());
}

}  // namespace
}  // namespace features::details
