#include "tools/track/lock/detail/mask_pieces.h"

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace ot::track::lock::detail {
namespace {

// A mask of `rows` x `cols` whose pixels are set with probability `density`.
cv::Mat noise(int rows, int cols, double density, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution set(density);
  cv::Mat mask(rows, cols, CV_8U, cv::Scalar(0));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) mask.at<std::uint8_t>(y, x) = set(rng) ? 255 : 0;
  return mask;
}

cv::Mat drawn(int rows, int cols, const std::vector<std::vector<cv::Point>>& polylines) {
  cv::Mat mask(rows, cols, CV_8U, cv::Scalar(0));
  cv::polylines(mask, polylines, false, cv::Scalar(255), 1, cv::LINE_8);
  return mask;
}

// The pieces and their boxes are OpenCV's (8-connected), label for label
// up to the numbering, which follows the pieces' first pixels: on noise
// near and away from where pieces join up, a U whose arms meet only at its
// foot, a staircase joined only at corners, a checkerboard (one piece by
// its corners), rows and columns of one pixel, and an empty mask.
TEST(MaskPieces, FindsOpenCvsPiecesAndBoxes) {
  cv::Mat checker(9, 12, CV_8U, cv::Scalar(0));
  for (int y = 0; y < checker.rows; ++y)
    for (int x = (y % 2); x < checker.cols; x += 2) checker.at<std::uint8_t>(y, x) = 255;
  const std::pair<std::string, cv::Mat> cases[] = {
      {"sparse noise", noise(60, 80, 0.1, 1)},
      {"noise near joining up", noise(120, 90, 0.42, 2)},
      {"dense noise", noise(50, 70, 0.8, 3)},
      {"U", drawn(20, 20, {{{2, 2}, {2, 17}, {17, 17}, {17, 2}}})},
      {"staircase and a W", drawn(30, 30, {{{1, 1}, {10, 10}}, {{20, 1}, {13, 8}}, {{2, 25}, {6, 21}, {10, 25}, {14, 21}, {18, 25}}})},
      {"checkerboard", checker},
      {"one row", noise(1, 200, 0.5, 4)},
      {"one column", noise(200, 1, 0.5, 5)},
      {"long runs, 8-byte steps", noise(40, 333, 0.97, 6)},
      {"empty", cv::Mat(7, 9, CV_8U, cv::Scalar(0))},
  };
  for (const auto& [name, mask] : cases) {
    SCOPED_TRACE(name);
    cv::Mat cvLabels, stats, centroids;
    const MaskPieces pieces(mask);
    const int cvCount = cv::connectedComponentsWithStats(mask, cvLabels, stats, centroids, 8, CV_32S);
    ASSERT_EQ(pieces.count() + 1, cvCount);
    EXPECT_EQ(pieces.pieceAt(-1, 0), 0);
    EXPECT_EQ(pieces.pieceAt(0, mask.rows), 0);
    std::map<int, int> toCv, fromCv;
    int nextFirst = 1;
    for (int y = 0; y < mask.rows; ++y)
      for (int x = 0; x < mask.cols; ++x) {
        const int ours = pieces.pieceAt(x, y), theirs = cvLabels.at<int>(y, x);
        ASSERT_EQ(ours == 0, theirs == 0) << x << "," << y;
        if (ours == 0) continue;
        if (!toCv.count(ours)) {
          ASSERT_EQ(ours, nextFirst++) << "numbered in the order of first pixels";
          ASSERT_FALSE(fromCv.count(theirs));
          toCv[ours] = theirs;
          fromCv[theirs] = ours;
        }
        ASSERT_EQ(toCv[ours], theirs) << x << "," << y;
      }
    for (const auto& [ours, theirs] : toCv) {
      const cv::Vec4i& b = pieces.box(ours);
      EXPECT_EQ(b[0], stats.at<int>(theirs, cv::CC_STAT_LEFT));
      EXPECT_EQ(b[1], stats.at<int>(theirs, cv::CC_STAT_TOP));
      EXPECT_EQ(b[2] - b[0] + 1, stats.at<int>(theirs, cv::CC_STAT_WIDTH));
      EXPECT_EQ(b[3] - b[1] + 1, stats.at<int>(theirs, cv::CC_STAT_HEIGHT));
    }
  }
}

}  // namespace
}  // namespace ot::track::lock::detail
