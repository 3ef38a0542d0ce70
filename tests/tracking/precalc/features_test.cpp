#include "tracking/precalc/features.h"

#include <cmath>
#include <limits>
#include <algorithm>
#include <set>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/random.h"
#include "tests/tracking/precalc/precalc_test_support.h"

namespace ot::precalc::details {
namespace {

FeatureInfo at(float x, float y, float quality, std::uint32_t id = 0) {
  FeatureInfo f;
  f.id = id;
  f.x = x;
  f.y = y;
  f.quality = quality;
  return f;
}

std::vector<std::uint32_t> idsOf(const std::vector<FeatureInfo>& features) {
  std::vector<std::uint32_t> ids;
  for (const auto& f : features) ids.push_back(f.id);
  return ids;
}

TEST(Features, MinDistanceAndPyramidLevelsFollowTheImageSize) {
  const struct {
    unsigned long width, height;
    int minDistance, maxLevel;
  } cases[] = {
      {200, 200, 0, 2}, {223, 224, 0, 2}, {224, 224, 1, 2},   {640, 480, 2, 2},
      {1280, 720, 4, 2}, {1920, 1080, 6, 3}, {3840, 2160, 12, 4}, {1, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const Features features(c.width * c.height);
    EXPECT_EQ(features.minDistance(), c.minDistance);
    EXPECT_EQ(features.maxLevel(), c.maxLevel);
  }
}

// Detection stops at the image's highest pyramid level: levels asked
// beyond it (31 and on doubled an int past its range) find nothing more.
TEST(Features, DetectionLevelsStopAtTheImagesHighestLevel) {
  const struct {
    long long width, height;
    int highest;
  } sizes[] = {{640, 480, 8}, {1920, 1080, 10}, {1, 1, 0}, {40, 1, 0}, {2, 3, 1}, {0, 5, 0},
               {64, 48, 5}, {2147483647LL, 2147483647LL, 30}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(Features::highestLevel(c.width, c.height), c.highest);
  }
  const cv::Mat_<unsigned char> image = test::texturedImage(64, 48, 3);
  Features atHighest(64 * 48, 0, 5);
  const auto expected = atHighest.detectFeaturesAndCorners(image).first;
  ASSERT_FALSE(expected.empty());
  for (const int levels : {6, 31, 40, 1000}) {
    SCOPED_TRACE(levels);
    Features beyond(64 * 48, 0, levels);
    const auto found = beyond.detectFeaturesAndCorners(image).first;
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].x, expected[i].x);
      EXPECT_EQ(found[i].y, expected[i].y);
    }
  }
}

TEST(Features, RoundingHalvesAwayFromZeroAndClamping) {
  const struct {
    float value;
    int count;
    int expected;
  } cases[] = {
      {2.5f, 10, 3},  {2.49f, 10, 2}, {-0.4f, 10, 0}, {-7.0f, 10, 0},  {9.6f, 10, 9},
      {1e30f, 10, 9}, {std::numeric_limits<float>::quiet_NaN(), 10, 0},
      {-std::numeric_limits<float>::infinity(), 10, 0}, {0.5f, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(roundAndClamp(c.value, c.count), c.expected);
  }
}

TEST(Features, MergeOfEmptyListsIsEmpty) {
  const Features features(640 * 480);
  std::vector<FeatureInfo> carried, corners;
  EXPECT_TRUE(features.mergeFeatureLists(carried, corners, cv::Size(640, 480)).empty());
}

TEST(Features, WithoutNewCornersCarriedFeaturesSurviveStrongestFirst) {
  const Features features(640 * 480);  // minDistance 2
  std::vector<FeatureInfo> carried = {
      at(10.0f, 10.0f, 1.0f, 1),  at(50.0f, 50.0f, 3.0f, 2),
      at(51.0f, 51.4f, 2.0f, 3),  // within 2 px of id 2 (rounded (51, 51))
      at(-0.3f, 5.0f, 9.0f, 4),   // outside
      at(639.4f, 5.0f, 9.0f, 5),  // outside: x > columns - 1
      at(5.0f, 479.0f, 0.5f, 6),  // on the last row: inside
      at(std::numeric_limits<float>::quiet_NaN(), 5.0f, 9.0f, 7),
      at(200.0f, 200.0f, -1e-9f, 8),  // tiny negative eigenvalue
  };
  std::vector<FeatureInfo> corners;
  const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(640, 480));
  EXPECT_EQ(idsOf(merged), (std::vector<std::uint32_t>{2, 1, 6, 8}));
}

TEST(Features, CandidatesCloserThanMinDistanceKeepTheFirstTried) {
  {
    const Features features(640 * 480);  // minDistance 2
    std::vector<FeatureInfo> carried;
    std::vector<FeatureInfo> corners = {at(100, 100, 5, 1), at(102, 100, 4, 2), at(103, 100, 3, 3),
                                        at(100.4f, 97.6f, 2, 4)};
    const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(640, 480));
    // id 2 lies 2 px away (on the disc of id 1), id 4 rounds to (100, 98),
    // also 2 px away; id 3 is 3 px away.
    std::set<std::uint32_t> kept;
    for (const auto& f : merged) kept.insert(f.id);
    EXPECT_TRUE(kept.count(1));
    EXPECT_FALSE(kept.count(2));
    EXPECT_TRUE(kept.count(3));
    EXPECT_FALSE(kept.count(4));
  }
  {
    const Features features(100 * 100);  // minDistance 0: same pixel only
    std::vector<FeatureInfo> carried;
    std::vector<FeatureInfo> corners = {at(10.2f, 10.0f, 5, 1), at(9.6f, 10.4f, 4, 2),
                                        at(11.0f, 10.0f, 3, 3)};
    const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(100, 100));
    EXPECT_EQ(idsOf(merged), (std::vector<std::uint32_t>{1, 3}));
  }
}

TEST(Features, CarriedFeaturesAboveTheThresholdKeepTheirPlace) {
  const Features features(640 * 480);  // minDistance 2
  // New corners of qualities 10 and 2: the threshold is the weakest, 2.
  std::vector<FeatureInfo> corners = {at(100, 100, 10, 1), at(300, 300, 2, 2)};
  // A carried feature of quality 3 next to the strong new corner wins; one of
  // quality 1 next to the weak new corner loses to it.
  std::vector<FeatureInfo> carried = {at(101, 100, 3, 10), at(301, 300, 1, 11),
                                      at(400, 400, 1, 12)};
  const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(640, 480));
  EXPECT_EQ(idsOf(merged), (std::vector<std::uint32_t>{10, 2, 12}));
}

// The threshold is (nearly) the weakest new corner, not a middle one: a
// carried feature weaker than most new corners but stronger than the
// weakest still goes before all of them and keeps its place against a
// stronger new corner next to it.
TEST(Features, CarriedFeaturesAboveTheWeakestNewCornerGoFirst) {
  const Features features(640 * 480);  // minDistance 2
  std::vector<FeatureInfo> corners;
  for (std::uint32_t q = 1; q <= 10; ++q) corners.push_back(at(50.0f * q, 100, float(q), q));
  // Quality 2, one pixel from the new corner of quality 5.
  std::vector<FeatureInfo> carried = {at(251, 100, 2, 100)};
  const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(640, 480));
  EXPECT_EQ(idsOf(merged), (std::vector<std::uint32_t>{100, 10, 9, 8, 7, 6, 4, 3, 2, 1}));
}

TEST(Features, PhaseThreeInterleavesByQuality) {
  const Features features(40000);  // minDistance 0
  // 20000 corners on distinct pixels, qualities 20000 down to 1: the
  // threshold is the quality at index floor(20000 * 0.9999) = 19998, that
  // is 2, so the weakest corner (quality 1, pixel (199, 99)) is left for
  // phase 3.
  std::vector<FeatureInfo> corners;
  for (int i = 0; i < 20000; ++i)
    corners.push_back(at(static_cast<float>(i % 200), static_cast<float>(i / 200),
                         static_cast<float>(20000 - i), static_cast<std::uint32_t>(i)));
  // Below the threshold: tried in phase 3, by quality against that corner.
  std::vector<FeatureInfo> carried = {at(0.0f, 150.0f, 0.5f, 30001),
                                      at(199.0f, 99.0f, 1.5f, 30000)};
  const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(200, 200));
  ASSERT_EQ(merged.size(), 20001u);
  EXPECT_EQ(merged[19998].id, 19998u);
  EXPECT_EQ(merged[19999].id, 30000u) << "stronger than the weakest corner on its pixel";
  EXPECT_EQ(merged[20000].id, 30001u);
}

// The merge marks each accepted feature's disc by spans; the marked pixels
// must be exactly those of cv::circle (filled, 8-connected), clipped at
// every border, for every radius the analysis uses.
TEST(Features, DiscMarksTheSamePixelsAsOpenCVsFilledCircle) {
  const cv::Size size(41, 29);
  for (int radius = 0; radius <= 13; ++radius) {
    const Disc disc(radius);
    for (const cv::Point centre : {cv::Point(20, 14), cv::Point(0, 0), cv::Point(40, 28),
                                   cv::Point(2, 27), cv::Point(39, 1), cv::Point(20, 0),
                                   cv::Point(0, 14)}) {
      cv::Mat_<unsigned char> expected(size, static_cast<unsigned char>(0));
      cv::circle(expected, centre, radius, cv::Scalar(255), cv::FILLED, cv::LINE_8);
      cv::Mat_<unsigned char> marked(size, static_cast<unsigned char>(0));
      disc.mark(marked, centre.y, centre.x);
      EXPECT_EQ(cv::norm(marked, expected, cv::NORM_INF), 0.0)
          << "radius " << radius << " at " << centre;
    }
  }
}

TEST(Features, MergeCapsAtFiftyThousand) {
  const Features features(40000);  // minDistance 0
  std::vector<FeatureInfo> carried, corners;
  for (int i = 0; i < 90000; ++i) {
    auto& list = i % 2 ? carried : corners;
    list.push_back(at(static_cast<float>(i % 300), static_cast<float>(i / 300),
                      static_cast<float>(i % 977), static_cast<std::uint32_t>(i)));
  }
  const auto merged = features.mergeFeatureLists(carried, corners, cv::Size(300, 300));
  EXPECT_EQ(merged.size(), Features::MAX_FEATURES);
}

// Corners of a checkerboard lie where four squares meet.
cv::Mat_<unsigned char> checkerboard(int width, int height, int square) {
  cv::Mat_<unsigned char> board(height, width);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      board(r, c) = ((r / square + c / square) % 2) ? 220 : 30;
  cv::GaussianBlur(board, board, cv::Size(3, 3), 0.0);
  return board;
}

TEST(Features, DetectsCornersWithIdsQualitiesAndTheEigenMap) {
  const cv::Mat_<unsigned char> board = checkerboard(320, 240, 20);
  Features features(320 * 240);  // minDistance 1, levels 0..2
  const auto [corners, eigen] = features.detectFeaturesAndCorners(board);
  ASSERT_FALSE(corners.empty());
  cv::Mat reference;
  cv::cornerMinEigenVal(board, reference, 6, 3, cv::BORDER_REFLECT_101);
  EXPECT_EQ(cv::norm(eigen, reference, cv::NORM_INF), 0.0);

  for (std::size_t i = 0; i < corners.size(); ++i) {
    const FeatureInfo& f = corners[i];
    EXPECT_EQ(f.id, i) << "ids follow the detection order from 0";
    ASSERT_GE(f.x, 0.0f);
    ASSERT_LE(f.x, 319.0f);
    ASSERT_GE(f.y, 0.0f);
    ASSERT_LE(f.y, 239.0f);
    EXPECT_EQ(f.quality, eigen(static_cast<int>(std::lround(f.y)), static_cast<int>(std::lround(f.x))));
    EXPECT_TRUE(f.flowQuality.tracked);
    EXPECT_EQ(f.flowQuality.forwardBackwardDistance, 0.0f);
    EXPECT_EQ(f.flowQuality.flowError, 0.0f);
  }
  // The quality level is low (1e-4 of a cell's best), so edges come too;
  // the strongest responses are the 15 x 11 inner corners of the board.
  std::vector<FeatureInfo> strongest = corners;
  std::sort(strongest.begin(), strongest.end(),
            [](const FeatureInfo& a, const FeatureInfo& b) { return a.quality > b.quality; });
  std::set<std::pair<int, int>> boardCorners;
  for (std::size_t i = 0; i < 150; ++i) {
    const FeatureInfo& f = strongest[i];
    const float gx = 20.0f * std::round(f.x / 20.0f);
    const float gy = 20.0f * std::round(f.y / 20.0f);
    EXPECT_LE(std::abs(f.x - gx), 3.0f);
    EXPECT_LE(std::abs(f.y - gy), 3.0f);
    boardCorners.insert({static_cast<int>(gx), static_cast<int>(gy)});
  }
  EXPECT_GE(boardCorners.size(), 120u) << "spread over the board, not piled on a few";

  // The counter continues; the same image gives the same corners in the same
  // order.
  const auto again = features.detectFeaturesAndCorners(board).first;
  ASSERT_EQ(again.size(), corners.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].id, corners.size() + i);
    EXPECT_EQ(again[i].x, corners[i].x);
    EXPECT_EQ(again[i].y, corners[i].y);
  }
  EXPECT_EQ(features.nextId(), 2 * corners.size());
}

TEST(Features, GridSpreadsCornersOverTheImage) {
  // Texture only in the left half; the right half is flat apart from one
  // faint spot that a global quality threshold would drop.
  cv::Mat_<unsigned char> image = test::texturedImage(256, 256, 4);
  image(cv::Rect(128, 0, 128, 256)).setTo(100);
  cv::circle(image, cv::Point(200, 200), 3, cv::Scalar(103), cv::FILLED);
  Features features(256 * 256);
  const auto corners = features.detectFeaturesAndCorners(image).first;
  bool faintFound = false;
  for (const auto& f : corners)
    if (std::abs(f.x - 200.0f) < 6 && std::abs(f.y - 200.0f) < 6) faintFound = true;
  EXPECT_TRUE(faintFound) << "each cell has its own quality threshold";
}

TEST(Features, TinyAndEmptyImages) {
  Features features(16);
  EXPECT_TRUE(features.detectFeaturesAndCorners(cv::Mat()).first.empty());
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(40, 1), cv::Size(17, 15)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const cv::Mat_<unsigned char> image = test::texturedImage(size.width, size.height, 2);
    const auto [corners, eigen] = features.detectFeaturesAndCorners(image);
    EXPECT_EQ(eigen.size(), size);
    for (const auto& f : corners) {
      EXPECT_LE(f.x, static_cast<float>(size.width - 1));
      EXPECT_LE(f.y, static_cast<float>(size.height - 1));
    }
  }
}

}  // namespace
}  // namespace ot::precalc::details
