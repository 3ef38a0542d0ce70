#include "adjust/features/feature_calculator.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "adjust/features/frame_detection_data.h"
#include "tests/adjust/features/support/planar_scenes.h"

namespace features::details {
namespace {

// Saturation s, value v as an RGB colour (hue 0: red channel = v).
cv::Vec3f colourOf(float s, float v) { return cv::Vec3f(v, v * (1.0f - s), v * (1.0f - s)); }

int binOf(float s, float v) {
  const float upper = 1.00000095f;
  return std::min(int(s / upper * 16), 15) * 16 + std::min(int(v / upper * 16), 15);
}

cv::Mat_<cv::Vec3f> textured() {
  cv::Mat_<cv::Vec3f> img = test::features::loadSampleRgb("graf1.png");
  if (img.empty()) return img;
  cv::Mat_<cv::Vec3f> small;
  cv::resize(img, small, cv::Size(320, 256), 0, 0, cv::INTER_AREA);
  return small;
}

TEST(FeatureCalculator, FlatImageHasNoKeyPoints) {
  for (const cv::Size size : {cv::Size(64, 48), cv::Size(3, 3), cv::Size(0, 0)}) {
    SCOPED_TRACE(size);
    const cv::Mat_<cv::Vec3f> flat(size, cv::Vec3f(0.3f, 0.4f, 0.5f));
    const FrameDetectionData data = computeKeyFrameData(flat, {});
    EXPECT_TRUE(data.keyPoints.empty());
    EXPECT_EQ(data.descriptors.rows, 0);
    EXPECT_EQ(data.histDescriptors.rows, 0);
  }
}

TEST(FeatureCalculator, TexturedImageGivesWellFormedFiniteData) {
  const cv::Mat_<cv::Vec3f> img = textured();
  if (img.empty()) GTEST_SKIP() << "opencv-doc samples are not installed";
  const FrameDetectionData data = computeKeyFrameData(img, {});
  ASSERT_GT(data.keyPoints.size(), 50u);
  EXPECT_TRUE(FrameData(data).isWellFormed());
  EXPECT_TRUE(data.descriptors.isContinuous());
  for (int i = 0; i < data.histDescriptors.rows; ++i) {
    const double sum = cv::sum(data.histDescriptors.row(i))[0];
    EXPECT_TRUE(std::abs(sum - 1.0) < 1e-4 || sum == 0.0) << i;
  }
  EXPECT_TRUE(cv::checkRange(data.histDescriptors));
  // Non-finite pixels are taken as 0: same shape of result, nothing NaN.
  cv::Mat_<cv::Vec3f> spoiled = img.clone();
  spoiled(10, 10) = cv::Vec3f(std::nanf(""), INFINITY, -INFINITY);
  const FrameDetectionData s = computeKeyFrameData(spoiled, {});
  EXPECT_TRUE(FrameData(s).isWellFormed());
  EXPECT_TRUE(cv::checkRange(s.histDescriptors));
}

TEST(FeatureCalculator, MaskDropsKeyPointsOnNonZeroPixels) {
  const cv::Mat_<cv::Vec3f> img = textured();
  if (img.empty()) GTEST_SKIP() << "opencv-doc samples are not installed";
  const FrameDetectionData all = computeKeyFrameData(img, {});
  ASSERT_FALSE(all.keyPoints.empty());
  const cv::Mat_<unsigned char> zeros(img.size(), static_cast<unsigned char>(0));
  EXPECT_EQ(computeKeyFrameData(img, zeros).keyPoints.size(), all.keyPoints.size());

  // One non-zero pixel under keypoint 0 (x and y rounded half away from
  // zero): that keypoint and any other on the same pixel go.
  const cv::Point2f p = all.keyPoints[0].pt;
  const int x = int(std::lround(p.x)), y = int(std::lround(p.y));
  std::size_t onPixel = 0;
  for (const cv::KeyPoint& kp : all.keyPoints)
    onPixel += std::lround(kp.pt.x) == x && std::lround(kp.pt.y) == y;
  cv::Mat_<unsigned char> one = zeros.clone();
  one(y, x) = 255;
  const FrameDetectionData masked = computeKeyFrameData(img, one);
  EXPECT_EQ(masked.keyPoints.size(), all.keyPoints.size() - onPixel);
  // The rest keep their order and descriptors.
  std::size_t k = 0;
  for (std::size_t i = 0; i < all.keyPoints.size() && k < masked.keyPoints.size(); ++i) {
    if (std::lround(all.keyPoints[i].pt.x) == x && std::lround(all.keyPoints[i].pt.y) == y) continue;
    EXPECT_EQ(all.keyPoints[i].pt, masked.keyPoints[k].pt);
    EXPECT_EQ(cv::norm(all.descriptors.row(int(i)), masked.descriptors.row(int(k)), cv::NORM_HAMMING), 0.0);
    ++k;
  }
}

TEST(FeatureCalculator, HistogramPatchRadiusAndCentre) {
  // Colour A on a 5 x 5 square centred on (20, 20), colour B elsewhere, and
  // colour C on column 23.
  const cv::Vec3f a = colourOf(1.0f, 1.0f), b = colourOf(0.0f, 0.5f), c = colourOf(0.5f, 0.25f);
  cv::Mat_<cv::Vec3f> img(80, 80, b);
  img(cv::Rect(18, 18, 5, 5)).setTo(a);
  img.col(23).setTo(c);
  const FeatureCalculator calc(img, {});
  struct Case {
    const char* name;
    cv::KeyPoint kp;
    std::vector<std::pair<int, float>> expected;  // bin, value
  };
  const std::vector<Case> cases = {
      // size 2 -> radius 1, raised to 2: the 5 x 5 square exactly; S = V = 1
      // falls into the last bins.
      {"size 2", cv::KeyPoint(20.0f, 20.0f, 2.0f), {{255, 1.0f}}},
      {"size 6: radius 3", cv::KeyPoint(20.0f, 20.0f, 6.0f),
       {{binOf(1, 1), 25.0f / 49.0f}, {binOf(0.5f, 0.25f), 7.0f / 49.0f}, {binOf(0, 0.5f), 17.0f / 49.0f}}},
      // x = 20.5 rounds to 20 (ties to even): columns 18..22, no colour C.
      {"tie rounds to even, down", cv::KeyPoint(20.5f, 20.0f, 4.0f), {{255, 1.0f}}},
      // x = 21.5 rounds to 22: columns 20..24 hold C on column 23.
      {"tie rounds to even, up", cv::KeyPoint(21.5f, 20.0f, 4.0f),
       {{255, 15.0f / 25.0f}, {binOf(0.5f, 0.25f), 5.0f / 25.0f}, {binOf(0, 0.5f), 5.0f / 25.0f}}},
      // size 100 -> radius 32, cut by the image: rows and columns 0..52.
      {"size 100 at the corner", cv::KeyPoint(20.0f, 20.0f, 100.0f),
       {{255, 25.0f / 2809.0f}, {binOf(0.5f, 0.25f), 53.0f / 2809.0f}, {binOf(0, 0.5f), 2731.0f / 2809.0f}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const cv::Mat_<float> h = calc.computeHistDescriptors({cs.kp});
    ASSERT_EQ(h.rows, 1);
    ASSERT_EQ(h.cols, 256);
    float total = 0.0f;
    for (const auto& [bin, value] : cs.expected) {
      EXPECT_NEAR(h(0, bin), value, 1e-6f) << "bin " << bin;
      total += h(0, bin);
    }
    EXPECT_NEAR(cv::sum(h)[0], total, 1e-5);
  }
}

TEST(FeatureCalculator, PatchOutsideTheHistogramRangeGivesZeros) {
  // Values above 1: no pixel is counted; the row stays zero, not NaN.
  const cv::Mat_<cv::Vec3f> img(40, 40, cv::Vec3f(3.0f, 3.0f, 3.0f));
  const FeatureCalculator calc(img, {});
  const cv::Mat_<float> h = calc.computeHistDescriptors({cv::KeyPoint(20.0f, 20.0f, 8.0f)});
  EXPECT_TRUE(cv::checkRange(h));
  EXPECT_EQ(cv::countNonZero(h), 0);
}

}  // namespace
}  // namespace features::details
