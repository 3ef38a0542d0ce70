#include "tracking/precalc/image_conditioning.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/tracking/precalc/precalc_test_support.h"

namespace math {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ImageConditioning, TruncateClampsAndKeepsNaN) {
  // Enough values for the vector paths of any implementation, with the
  // interesting ones at several positions.
  cv::Mat_<float> source(3, 37, 0.5f);
  source(0, 0) = 1.7f;
  source(1, 17) = -0.2f;
  source(2, 36) = kNaN;
  source(2, 5) = kNaN;
  source(0, 9) = 1.0f;
  source(1, 3) = 0.0f;
  cv::Mat_<float> out;
  truncate(source, out);
  ASSERT_EQ(out.size(), source.size());
  EXPECT_EQ(out(0, 0), 1.0f);
  EXPECT_EQ(out(1, 17), 0.0f);
  EXPECT_TRUE(std::isnan(out(2, 36)));
  EXPECT_TRUE(std::isnan(out(2, 5)));
  EXPECT_EQ(out(0, 9), 1.0f);
  EXPECT_EQ(out(1, 3), 0.0f);
  EXPECT_EQ(out(1, 1), 0.5f);
  truncate(source, source);  // in place
  EXPECT_EQ(source(0, 0), 1.0f);
}

TEST(ImageConditioning, AbnormalValues) {
  cv::Mat_<float> gray(4, 5, 0.25f);
  gray(1, 1) = 0.0f;
  gray(2, 2) = 1.0f;
  gray(3, 4) = kNaN;
  EXPECT_FALSE(containsAbnormalValues(gray));
  EXPECT_FALSE(containsAbnormalValues(cv::Mat_<float>()));
  for (float bad : {1.0001f, -0.0001f, std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    cv::Mat_<float> g = gray.clone();
    g(3, 3) = bad;
    EXPECT_TRUE(containsAbnormalValues(g));
  }
  cv::Mat_<cv::Vec3f> colour(3, 4, cv::Vec3f(0.5f, 0.0f, 1.0f));
  colour(0, 0)[1] = kNaN;
  EXPECT_FALSE(containsAbnormalValues(colour));
  for (int channel = 0; channel < 3; ++channel) {
    SCOPED_TRACE(channel);
    cv::Mat_<cv::Vec3f> c = colour.clone();
    c(2, 3)[channel] = channel == 1 ? -0.0001f : 1.0001f;
    EXPECT_TRUE(containsAbnormalValues(c));
  }
}

// A float image with a single bright pixel away from the borders.
cv::Mat_<float> impulse() {
  cv::Mat_<float> image(40, 40, 0.0f);
  image(20, 20) = 1.0f;
  return image;
}

TEST(ImageConditioning, DogWithoutAmountIsTheBaseImage) {
  const cv::Mat_<float> source = impulse();
  cv::Mat_<float> out;
  enhanceContrastWithDog(source, out, 0.0f, false);
  EXPECT_EQ(cv::norm(out, source, cv::NORM_INF), 0.0);
  enhanceContrastWithDog(source, out, 0.0f, true);
  // The 3 x 3 binomial kernel: 4/16 in the centre, 2/16 beside, 1/16 on the
  // diagonals.
  EXPECT_FLOAT_EQ(out(20, 20), 0.25f);
  EXPECT_FLOAT_EQ(out(20, 21), 0.125f);
  EXPECT_FLOAT_EQ(out(19, 20), 0.125f);
  EXPECT_FLOAT_EQ(out(21, 21), 0.0625f);
  EXPECT_FLOAT_EQ(out(20, 22), 0.0f);
}

TEST(ImageConditioning, DogBoostsTheDifferenceOfTheTwoBlurs) {
  const cv::Mat_<float> source = impulse();
  cv::Mat_<float> out;
  enhanceContrastWithDog(source, out, 10.0f, false);
  // Centre: 1 + 10 * (36/256 - (G11 * G5)(0)). The 11-tap kernel of sigma 2
  // has its centre weight g0 = 1 / sum(exp(-k^2 / 8)), k = -5..5; the 5-tap
  // kernel is [1 4 6 4 1] / 16, so (G11 * G5)(0) = (sum over the 5 taps of
  // their weight times g(k))^2 in two dimensions.
  double norm = 0.0;
  for (int k = -5; k <= 5; ++k) norm += std::exp(-k * k / 8.0);
  const double binomial[5] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
  double coarse1d = 0.0;
  for (int k = -2; k <= 2; ++k) coarse1d += binomial[k + 2] * std::exp(-k * k / 8.0) / norm;
  const double expected = 1.0 + 10.0 * (36.0 / 256.0 - coarse1d * coarse1d);
  EXPECT_NEAR(out(20, 20), expected, 1e-5);
  // A constant image has no detail to boost.
  cv::Mat_<float> flat(30, 30, 0.3f);
  enhanceContrastWithDog(flat, out, 10.0f, true);
  EXPECT_LT(cv::norm(out - 0.3f, cv::NORM_INF), 1e-5);
}

TEST(ImageConditioning, PreprocessingGivesAStrongContrastByteImage) {
  // A faint texture (values within 0.45..0.55) with out-of-range spots.
  const cv::Mat_<unsigned char> texture = ot::precalc::test::texturedImage(96, 64, 5);
  cv::Mat_<float> source;
  texture.convertTo(source, CV_32F, 0.1 / 255.0, 0.45);
  source(10, 10) = 7.0f;
  source(20, 20) = -3.0f;
  cv::Mat_<unsigned char> out;
  preprocessForBetterPrecalc(source, out);
  ASSERT_EQ(out.size(), source.size());
  cv::Scalar inMean, inStd, outMean, outStd;
  cv::meanStdDev(source, inMean, inStd);
  cv::meanStdDev(out, outMean, outStd);
  EXPECT_GT(outStd[0], 20.0) << "the equalised image spans the byte range";
  double lo = 0, hi = 0;
  cv::minMaxLoc(out, &lo, &hi);
  EXPECT_GT(hi - lo, 150.0);

  cv::Mat_<unsigned char> empty;
  preprocessForBetterPrecalc(cv::Mat_<float>(), empty);
  EXPECT_TRUE(empty.empty());
}

TEST(ImageConditioning, NaNAndInfinitePixelsGiveAByteImage) {
  cv::Mat_<float> source(48, 64, 0.5f);
  source(10, 10) = kNaN;
  source(30, 40) = std::numeric_limits<float>::infinity();
  source(5, 60) = -std::numeric_limits<float>::infinity();
  cv::Mat_<unsigned char> out;
  preprocessForBetterPrecalc(source, out);
  EXPECT_EQ(out.size(), source.size());
}

TEST(ImageConditioning, ClaheEqualisesInSixteenTiles) {
  cv::Mat_<unsigned char> ramp(64, 64);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c) ramp(r, c) = static_cast<unsigned char>(100 + (r + c) / 8);
  cv::Mat_<unsigned char> ours;
  equalizeHistWithClahe(ramp, ours);
  cv::Mat reference;
  cv::createCLAHE(1.0, cv::Size(16, 16))->apply(ramp, reference);
  EXPECT_EQ(cv::norm(ours, reference, cv::NORM_INF), 0.0);
  cv::Mat other;
  cv::createCLAHE(2.0, cv::Size(8, 8))->apply(ramp, other);
  EXPECT_GT(cv::norm(other, reference, cv::NORM_INF), 0.0) << "the settings matter for this input";
}

// The analysis image is the composition of the documented steps, to the
// byte, whatever the size: the element-wise steps run fused in one pass,
// NaN and values out of range included.
TEST(ImageConditioning, PreprocessingIsTheCompositionOfItsStepsAtAnySize) {
  const cv::Size sizes[] = {{1, 1}, {3, 200}, {97, 61}, {721, 533}, {640, 480}, {1283, 37}};
  for (const cv::Size& size : sizes) {
    const cv::Mat_<unsigned char> texture =
        ot::precalc::test::texturedImage(size.width, size.height, 11u + size.width);
    cv::Mat_<float> source;
    texture.convertTo(source, CV_32F, 1.0 / 255.0);
    source(0, 0) = kNaN;
    source(size.height / 2, size.width - 1) = 1.5f;

    cv::Mat_<float> enhanced;
    enhanceContrastWithDog(source, enhanced, 10.0f, true);
    truncate(enhanced, enhanced);
    cv::Mat_<unsigned char> bytes;
    enhanced.convertTo(bytes, CV_8U, 255.0, 0.0);
    cv::Mat_<unsigned char> expected;
    equalizeHistWithClahe(bytes, expected);

    cv::Mat_<unsigned char> out;
    preprocessForBetterPrecalc(source, out);
    ASSERT_EQ(out.size(), size);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0) << size;
  }
}

}  // namespace
}  // namespace math
