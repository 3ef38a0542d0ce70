#include "tracking/merging/pass_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/random.h"

namespace ot::merging {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AbsoluteMeasures, MapErrorsAt1920x1080) {
  struct Case {
    double error;
    double quality;
    double tolerance;
  };
  const Case cases[] = {
      {0.0, 1.0, 0.0},             // keyframe
      {0.5, 1.0, 0.0},             // below t / 3
      {1.0, 1.0, 0.0},             // the curve is exactly 1 at 1 px
      {0.95, 1.008853, 1e-6},      // between t / 3 and 1 px: slightly above 1
      {2.732, 0.744255, 1e-6},     // the error threshold t itself
      {5.464416, 0.474568, 1e-6},  // 2 t
      {16.4, 0.0, 0.0},            // just beyond 6 t
      {40.0, 0.0, 0.0},
  };
  std::vector<double> first;
  for (const Case& c : cases) first.push_back(c.error);
  std::vector<double> second(first.rbegin(), first.rend());
  const double threshold = preprocessMeasures(first, second, 1920ul * 1080ul);
  EXPECT_NEAR(threshold, 0.7442296, 1e-6);
  const std::size_t n = std::size(cases);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("error " + std::to_string(cases[i].error));
    EXPECT_NEAR(first[i], cases[i].quality, cases[i].tolerance);
    EXPECT_EQ(second[n - 1 - i], first[i]);  // the second series maps alike
  }
}

TEST(AbsoluteMeasures, SmallFormatsShareTheLowestErrorThreshold) {
  const std::pair<const char*, unsigned long> formats[] = {
      {"640x480", 640ul * 480ul}, {"320x240", 320ul * 240ul},        {"one pixel", 1ul},
      {"no pixels", 0ul},         {"exactly 400000", 800ul * 500ul},
  };
  for (const auto& [name, pixels] : formats) {
    SCOPED_TRACE(name);
    std::vector<double> first{0.0, 0.39, 0.41, 7.19, 7.21};
    std::vector<double> second{0.0, 0.0, 0.0, 0.0, 0.0};
    EXPECT_NEAR(preprocessMeasures(first, second, pixels), 0.9467041, 1e-6);
    // t = 1.2 px: lower bound 0.4 px, upper 7.2 px.
    EXPECT_EQ(first[1], 1.0);
    EXPECT_GT(first[2], 1.0);
    EXPECT_GT(first[3], 0.0);
    EXPECT_EQ(first[4], 0.0);
  }
  // Just above 400,000 pixels the threshold in pixels grows.
  std::vector<double> first{1.21}, second{0.0};
  const double above = preprocessMeasures(first, second, 2000ul * 1000ul);
  EXPECT_LT(above, 0.9467);
}

TEST(AbsoluteMeasures, NonFiniteErrorsAreTheWorstQuality) {
  std::vector<double> first{0.0, kNaN, 2.0, kInf, 0.0};
  std::vector<double> second{0.0, -kInf, 3.0, kNaN, 0.0};
  const double threshold = preprocessMeasures(first, second, 1920ul * 1080ul);
  EXPECT_NEAR(threshold, 0.7442296, 1e-6);
  const std::vector<double> expectFirst{1.0, 0.0, first[2], 0.0, 1.0};
  const std::vector<double> expectSecond{1.0, 0.0, second[2], 0.0, 1.0};
  EXPECT_EQ(first, expectFirst);
  EXPECT_EQ(second, expectSecond);
  EXPECT_GT(first[2], threshold);  // 2 px < t: still trusted
}

TEST(RelativeMeasures, RescaleBetweenLowestAndHighest) {
  std::vector<double> first{0.0, 3.0, 6.0, 0.0};
  std::vector<double> second{0.0, 9.0, 12.0, 0.0};
  // Sorted: 0 0 0 0 3 6 9 12; position 8 / 3 = 2 holds 0.
  EXPECT_EQ(preprocessMeasures(first, second), 1.0);
  EXPECT_EQ(first, (std::vector<double>{1.0, 0.75, 0.5, 1.0}));
  EXPECT_EQ(second, (std::vector<double>{1.0, 0.25, 0.0, 1.0}));
}

TEST(RelativeMeasures, EqualMeasuresGiveQualityOneAndThresholdOne) {
  const std::pair<const char*, double> cases[] = {{"zeros", 0.0}, {"ones", 1.0}, {"large", 3e5}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    std::vector<double> first(4, value), second(4, value);
    EXPECT_EQ(preprocessMeasures(first, second), 1.0);
    EXPECT_EQ(first, std::vector<double>(4, 1.0));
    EXPECT_EQ(second, std::vector<double>(4, 1.0));
  }
}

TEST(RelativeMeasures, NonFiniteMeasuresAreTheWorstQuality) {
  std::vector<double> first{0.0, kNaN, 4.0, 0.0};
  std::vector<double> second{0.0, 8.0, kInf, -kInf};
  // The finite measures span [0, 8]; sorted with the non-finite ones last:
  // 0 0 0 4 8 x x x, position 2 holds 0.
  EXPECT_EQ(preprocessMeasures(first, second), 1.0);
  EXPECT_EQ(first, (std::vector<double>{1.0, 0.0, 0.5, 1.0}));
  EXPECT_EQ(second, (std::vector<double>{1.0, 0.0, 0.0, 0.0}));

  // Most measures non-finite: the threshold is the worst quality, not NaN.
  std::vector<double> a{0.0, kNaN, kNaN}, b{kInf, kNaN, 0.0};
  EXPECT_EQ(preprocessMeasures(a, b), 0.0);
  EXPECT_EQ(a, (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(b, (std::vector<double>{0.0, 0.0, 1.0}));
}

// With the relative variant a frame lies below the threshold exactly when its
// error exceeds the error at the lower third of all errors of both passes.
TEST(RelativeMeasures, ThresholdSplitsAtTheLowerThird) {
  test::Rng rng(2107);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = static_cast<std::size_t>(rng.uniformInt(3, 40));
    std::vector<double> first(n), second(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct values, so ties at the split are common.
      first[i] = static_cast<double>(rng.uniformInt(0, 6)) * 0.5;
      second[i] = static_cast<double>(rng.uniformInt(0, 6)) * 0.5;
    }
    first.front() = second.front() = first.back() = second.back() = 0.0;
    std::vector<double> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::vector<double> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    const double split = sorted[sorted.size() / 3];

    std::vector<double> q1 = first, q2 = second;
    const double threshold = preprocessMeasures(q1, q2);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(q1[i]<threshold, first[i]> split) << "first " << i;
      EXPECT_EQ(q2[i]<threshold, second[i]> split) << "second " << i;
      EXPECT_GE(q1[i], 0.0);
      EXPECT_LE(q1[i], 1.0);
    }
    EXPECT_EQ(q1.front(), 1.0);  // the keyframes
    EXPECT_EQ(q2.back(), 1.0);
  }
}

}  // namespace
}  // namespace ot::merging
