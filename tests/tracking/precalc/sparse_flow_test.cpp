#include "tracking/precalc/sparse_flow.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "tests/tracking/precalc/precalc_test_support.h"
#include "tracking/precalc/features.h"

namespace ot::precalc::details {
namespace {

// Corners of a textured image, as the analysis finds them.
std::vector<FeatureInfo> cornersOf(const cv::Mat_<unsigned char>& image) {
  Features features(static_cast<unsigned long>(image.total()));
  return features.detectFeaturesAndCorners(image).first;
}

TEST(SparseFlow, EmptyListGivesEmptyList) {
  const cv::Mat_<unsigned char> image = test::texturedImage(64, 64, 1);
  EXPECT_TRUE(moveFeaturesBySparseFlow(image, image, {}).empty());
  // Without features the images are not even looked at.
  EXPECT_TRUE(moveFeaturesBySparseFlow(cv::Mat_<unsigned char>(), image, {}).empty());
}

TEST(SparseFlow, SameImageGivesThePositionsBack) {
  const cv::Mat_<unsigned char> image = test::texturedImage(160, 120, 2);
  const auto features = cornersOf(image);
  ASSERT_GT(features.size(), 50u);
  const auto moved = moveFeaturesBySparseFlow(image, image, features);
  ASSERT_EQ(moved.size(), features.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(moved[i].id, features[i].id);
    EXPECT_EQ(moved[i].quality, features[i].quality);
    EXPECT_TRUE(moved[i].flowQuality.tracked);
    EXPECT_NEAR(moved[i].x, features[i].x, 0.01f);
    EXPECT_NEAR(moved[i].y, features[i].y, 0.01f);
    EXPECT_LT(moved[i].flowQuality.forwardBackwardDistance, 0.01f);
    EXPECT_LT(moved[i].flowQuality.flowError, 0.5f);
  }
}

TEST(SparseFlow, FollowsAKnownShift) {
  const cv::Mat_<unsigned char> image = test::texturedImage(200, 160, 3);
  const double dx = 3.25, dy = -1.5;
  const cv::Mat_<unsigned char> next = test::shifted(image, dx, dy);
  auto features = cornersOf(image);
  // Away from the borders, where the shift brings in no made-up pixels.
  features.erase(std::remove_if(features.begin(), features.end(),
                                [](const FeatureInfo& f) {
                                  return f.x < 20 || f.x > 180 || f.y < 20 || f.y > 140;
                                }),
                 features.end());
  ASSERT_GT(features.size(), 50u);
  const auto moved = moveFeaturesBySparseFlow(image, next, features);
  std::vector<double> errors;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    EXPECT_TRUE(moved[i].flowQuality.tracked);
    errors.push_back(std::hypot(moved[i].x - features[i].x - dx, moved[i].y - features[i].y - dy));
    EXPECT_GE(moved[i].flowQuality.flowError, 0.0f);
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.05) << "median position error in pixels";
}

// `image` moved by (dx, dy) pixels exactly for its sampled signal: a phase
// ramp on its discrete Fourier transform (periodic at the borders).
cv::Mat_<unsigned char> fourierShifted(const cv::Mat_<unsigned char>& image, double dx,
                                       double dy) {
  cv::Mat_<float> values;
  image.convertTo(values, CV_32F);
  cv::Mat spectrum;
  cv::dft(values, spectrum, cv::DFT_COMPLEX_OUTPUT);
  const int rows = image.rows, cols = image.cols;
  for (int r = 0; r < rows; ++r) {
    const double fy = (r <= rows / 2 ? r : r - rows) / double(rows);
    for (int c = 0; c < cols; ++c) {
      const double fx = (c <= cols / 2 ? c : c - cols) / double(cols);
      const double phase = -2.0 * CV_PI * (fx * dx + fy * dy);
      cv::Vec2f& z = spectrum.at<cv::Vec2f>(r, c);
      const double re = z[0] * std::cos(phase) - z[1] * std::sin(phase);
      const double im = z[0] * std::sin(phase) + z[1] * std::cos(phase);
      z = cv::Vec2f(float(re), float(im));
    }
  }
  cv::Mat back;
  cv::dft(spectrum, back, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  cv::Mat_<unsigned char> out;
  back.convertTo(out, CV_8U);
  return out;
}

// Frame-to-frame drift comes from a bias along the motion, not from noise:
// a per-frame bias of a few hundredths of a pixel adds up to pixels over a
// clip. Under a warp whose flow is linear over the window (a shift, an
// in-plane turn about the image centre) the flow carries none beyond the
// bilinear interpolation's own pull towards half-pixel shifts, which is at
// most about 0.015 px on this texture for corners on whole pixels (+ at a
// quarter pixel, - at three quarters, 0 at 0 and a half; it averages out
// over features at mixed sub-pixel positions). The mean error along the
// true motion and across it stays within 0.025 px. (A slip between pyramid
// levels or positions rounded when stored shows as 0.1 px or more.)
TEST(SparseFlow, CarriesNoBiasAlongALinearMotion) {
  constexpr double kBiasPx = 0.025;
  struct Case {
    const char* name;
    double angleDeg;
    double dx, dy;
  };
  const Case cases[] = {
      {"shift 0.4 px right", 0.0, 0.4, 0.0},
      {"shift 0.3 px right, 0.2 px up", 0.0, 0.3, -0.2},
      {"shift 2.6 px left", 0.0, -2.6, 0.0},
      {"shift 0.75 px down", 0.0, 0.0, 0.75},
      {"turn 1 degree about the centre", 1.0, 0.0, 0.0},
      {"turn -0.5 degree and shift 0.5 px down", -0.5, 0.0, 0.5},
  };
  const cv::Mat_<unsigned char> image = test::texturedImage(320, 240, 11);
  const cv::Point2f centre(159.5f, 119.5f);
  auto features = cornersOf(image);
  features.erase(std::remove_if(features.begin(), features.end(),
                                [](const FeatureInfo& f) {
                                  return f.x < 30 || f.x > 290 || f.y < 30 || f.y > 210;
                                }),
                 features.end());
  ASSERT_GT(features.size(), 200u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destination of a source point: turned about the centre, then shifted.
    cv::Mat warp = cv::getRotationMatrix2D(centre, -c.angleDeg, 1.0);
    warp.at<double>(0, 2) += c.dx;
    warp.at<double>(1, 2) += c.dy;
    cv::Mat_<unsigned char> next;
    if (c.angleDeg == 0.0) {
      next = fourierShifted(image, c.dx, c.dy);
    } else {
      cv::warpAffine(image, next, warp, image.size(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    }
    const cv::Matx23d m(warp);
    const auto moved = moveFeaturesBySparseFlow(image, next, features);
    double along = 0.0, across = 0.0;
    int n = 0;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      if (!moved[i].flowQuality.tracked) continue;
      const cv::Point2d p(features[i].x, features[i].y);
      const cv::Point2d truth(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2),
                              m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
      const cv::Point2d motion = truth - p;
      const double length = std::hypot(motion.x, motion.y);
      if (length < 0.1) continue;
      const cv::Point2d u = motion / length;
      const cv::Point2d error = cv::Point2d(moved[i].x, moved[i].y) - truth;
      along += error.dot(u);
      across += u.x * error.y - u.y * error.x;
      ++n;
    }
    ASSERT_GT(n, 150);
    EXPECT_LT(std::fabs(along / n), kBiasPx) << "mean error along the motion (px)";
    EXPECT_LT(std::fabs(across / n), kBiasPx) << "mean error across the motion (px)";
  }
}

TEST(SparseFlow, UntrackableFeatureStaysUntracked) {
  const cv::Mat_<unsigned char> flat(100, 100, static_cast<unsigned char>(128));
  FeatureInfo feature;
  feature.id = 42;
  feature.x = 50.0f;
  feature.y = 50.0f;
  feature.quality = 3.5f;
  const auto moved = moveFeaturesBySparseFlow(flat, flat, {feature, feature});
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& f : moved) {
    EXPECT_FALSE(f.flowQuality.tracked);
    EXPECT_EQ(f.id, 42u);
    EXPECT_EQ(f.quality, 3.5f);
  }
}

TEST(SparseFlow, MatchesTheBareOpenCvCalls) {
  const cv::Mat_<unsigned char> image = test::texturedImage(180, 140, 6);
  const cv::Mat_<unsigned char> next = test::shifted(image, -2.4, 1.7);
  const auto features = cornersOf(image);
  const auto moved = moveFeaturesBySparseFlow(image, next, features);

  std::vector<cv::Point2f> start, forward, back;
  for (const auto& f : features) start.emplace_back(f.x, f.y);
  std::vector<unsigned char> found, foundBack;
  std::vector<float> error, errorBack;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.001f);
  cv::calcOpticalFlowPyrLK(image, next, start, forward, found, error, cv::Size(31, 31), 4,
                           criteria, 0, 1e-4);
  cv::calcOpticalFlowPyrLK(next, image, forward, back, foundBack, errorBack, cv::Size(31, 31), 4,
                           criteria, 0, 1e-4);
  ASSERT_EQ(moved.size(), start.size());
  for (std::size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(moved[i].x, forward[i].x);
    EXPECT_EQ(moved[i].y, forward[i].y);
    EXPECT_EQ(moved[i].flowQuality.tracked, found[i] && foundBack[i]);
    EXPECT_EQ(moved[i].flowQuality.flowError, error[i]);
    const float ddx = back[i].x - start[i].x, ddy = back[i].y - start[i].y;
    EXPECT_EQ(moved[i].flowQuality.forwardBackwardDistance,
              static_cast<float>(std::sqrt(static_cast<double>(ddx * ddx + ddy * ddy))));
  }
}

// Other settings reach OpenCV's flow as given: window, levels and stopping
// rule, both ways.
TEST(SparseFlow, SettingsMatchTheBareOpenCvCalls) {
  const cv::Mat_<unsigned char> image = test::texturedImage(180, 140, 7);
  const cv::Mat_<unsigned char> next = test::shifted(image, 3.1, -1.2);
  const auto features = cornersOf(image);
  FlowSettings settings;
  settings.window = 15;
  settings.levels = 2;
  settings.iterations = 12;
  settings.epsilon = 0.02f;
  const auto moved = moveFeaturesBySparseFlow(image, next, features, settings);

  std::vector<cv::Point2f> start, forward, back;
  for (const auto& f : features) start.emplace_back(f.x, f.y);
  std::vector<unsigned char> found, foundBack;
  std::vector<float> error, errorBack;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 12, 0.02f);
  cv::calcOpticalFlowPyrLK(image, next, start, forward, found, error, cv::Size(15, 15), 2,
                           criteria, 0, 1e-4);
  cv::calcOpticalFlowPyrLK(next, image, forward, back, foundBack, errorBack, cv::Size(15, 15), 2,
                           criteria, 0, 1e-4);
  ASSERT_EQ(moved.size(), start.size());
  std::size_t differentFromDefault = 0;
  const auto byDefault = moveFeaturesBySparseFlow(image, next, features);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(moved[i].x, forward[i].x);
    EXPECT_EQ(moved[i].y, forward[i].y);
    EXPECT_EQ(moved[i].flowQuality.tracked, found[i] && foundBack[i]);
    EXPECT_EQ(moved[i].flowQuality.flowError, error[i]);
    if (moved[i].x != byDefault[i].x) ++differentFromDefault;
  }
  EXPECT_GT(differentFromDefault, 0u) << "the settings were applied";
}

// Settings out of range (even or tiny window, negative levels, no
// iterations, no epsilon) fall back to the defaults, bit for bit.
TEST(SparseFlow, SettingsOutOfRangeFallBackToTheDefaults) {
  const cv::Mat_<unsigned char> image = test::texturedImage(120, 100, 8);
  const cv::Mat_<unsigned char> next = test::shifted(image, -1.4, 0.9);
  const auto features = cornersOf(image);
  const auto byDefault = moveFeaturesBySparseFlow(image, next, features);
  for (const FlowSettings bad : {FlowSettings{20, -1, 0, 0.0f}, FlowSettings{3, -5, -2, -1.0f},
                                 FlowSettings{31, 4, 100, std::nanf("")}}) {
    const auto moved = moveFeaturesBySparseFlow(image, next, features, bad);
    ASSERT_EQ(moved.size(), byDefault.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
      EXPECT_EQ(moved[i].x, byDefault[i].x);
      EXPECT_EQ(moved[i].y, byDefault[i].y);
    }
  }
}

TEST(SparseFlow, ImagesOfDifferentSizesAreRefused) {
  const cv::Mat_<unsigned char> a = test::texturedImage(64, 64, 1);
  const cv::Mat_<unsigned char> b = test::texturedImage(64, 63, 1);
  FeatureInfo feature;
  EXPECT_THROW(moveFeaturesBySparseFlow(a, b, {feature}), CalculationException);
}

}  // namespace
}  // namespace ot::precalc::details
