// Our Lucas-Kanade kernel against cv::calcOpticalFlowPyrLK on the same
// pyramids: every point's position, status and error must be the same bits.
// Real footage at several sizes, points spread over the whole frame and
// beyond it (windows across the border, points outside, flat areas that the
// eigenvalue test rejects, points that the flow loses), and window sides
// that leave every remainder of the 8-column blocks.

#include "tracking/precalc/lk_tracker.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include "tests/tracking/precalc/precalc_test_support.h"

namespace ot::precalc::details {
namespace {

const std::string kData = "/usr/share/doc/opencv-doc/examples/data/";

// Frames `first` and `first + gap` of a clip, grey, at `size` (native when
// empty); empty when the clip is not installed.
std::vector<cv::Mat> framePair(const std::string& clip, int first, int gap, cv::Size size) {
  std::vector<cv::Mat> grey;
  if (clip == "cube") {
    const auto frames = test::cubeFrames(first + gap + 1);
    if (static_cast<int>(frames.size()) <= first + gap) return {};
    for (int f : {first, first + gap}) {
      cv::Mat g;
      frames[f].convertTo(g, CV_8U, 255.0);
      grey.push_back(g);
    }
  } else {
    cv::VideoCapture capture(kData + clip);
    if (!capture.isOpened()) return {};
    cv::Mat frame;
    for (int f = 0; f <= first + gap; ++f) {
      if (!capture.read(frame)) return {};
      if (f == first || f == first + gap) {
        cv::Mat g;
        cv::cvtColor(frame, g, cv::COLOR_BGR2GRAY);
        grey.push_back(g);
      }
    }
  }
  if (!size.empty())
    for (cv::Mat& g : grey) cv::resize(g, g, size, 0, 0, cv::INTER_LINEAR);
  return grey;
}

// Corners, plus a grid from 45 pixels outside the frame to 45 beyond it
// (flat areas, border windows, points outside), plus points just around the
// edges, at fractional positions, and a few far outside.
std::vector<cv::Point2f> pointsFor(const cv::Mat& image) {
  std::vector<cv::Point2f> points;
  cv::goodFeaturesToTrack(image, points, 4000, 0.001, 3.0);
  for (float y = -45.25f; y < image.rows + 45; y += 9.5f)
    for (float x = -45.75f; x < image.cols + 45; x += 11.25f) points.emplace_back(x, y);
  const float w = static_cast<float>(image.cols), h = static_cast<float>(image.rows);
  for (float e : {-31.f, -16.5f, -15.f, -0.5f, 0.f, 0.25f, 14.9f, 15.f}) {
    points.emplace_back(e, h * 0.5f);
    points.emplace_back(w - 1 - e, h * 0.5f);
    points.emplace_back(w * 0.5f, e);
    points.emplace_back(w * 0.5f, h - 1 - e);
    points.emplace_back(e, e);
    points.emplace_back(w - 1 - e, h - 1 - e);
  }
  // Far outside, beyond an int, and not a number.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const cv::Point2f p : {cv::Point2f(1e20f, 5.f), cv::Point2f(-1e20f, 5.f),
                              cv::Point2f(5.f, 3e9f), cv::Point2f(-5e4f, -5e4f),
                              cv::Point2f(nan, 10.f), cv::Point2f(10.f, nan)})
    points.push_back(p);
  return points;
}

std::uint32_t bitsOf(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct FlowCase {
  const char* clip;
  int first, gap;
  cv::Size size;
  int window, maxLevel, iterations;
  double epsilon;
};

void PrintTo(const FlowCase& c, std::ostream* os) {
  *os << c.clip << " frames " << c.first << "+" << c.gap << " at " << c.size << " window "
      << c.window << " level " << c.maxLevel << " iterations " << c.iterations << " eps "
      << c.epsilon;
}

class OwnLucasKanade : public ::testing::TestWithParam<FlowCase> {};

TEST_P(OwnLucasKanade, GivesOpenCvsBitsForEveryPoint) {
  if (!ownLucasKanadeKernelAvailable()) GTEST_SKIP() << "this processor has no AVX2";
  const FlowCase& c = GetParam();
  const std::vector<cv::Mat> frames = framePair(c.clip, c.first, c.gap, c.size);
  if (frames.size() != 2) GTEST_SKIP() << c.clip << " is not installed";
  const cv::Size window(c.window, c.window);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, c.iterations,
                                  c.epsilon);

  std::vector<cv::Mat> previous, next;
  cv::buildOpticalFlowPyramid(frames[0], previous, window, c.maxLevel, true);
  cv::buildOpticalFlowPyramid(frames[1], next, window, c.maxLevel, true);
  const std::vector<cv::Point2f> start = pointsFor(frames[0]);

  // Forward, then back from where the forward flow went, as the analysis
  // runs it.
  std::vector<cv::Point2f> from = start;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "forward" : "backward");
    const auto& a = pass == 0 ? previous : next;
    const auto& b = pass == 0 ? next : previous;
    std::vector<cv::Point2f> expected, moved;
    std::vector<unsigned char> expectedFound, found;
    std::vector<float> expectedError, error;
    cv::calcOpticalFlowPyrLK(a, b, from, expected, expectedFound, expectedError, window,
                             c.maxLevel, criteria, 0, 1e-4);
    calcPyramidalLucasKanade(a, b, from, moved, found, error, window, c.maxLevel, criteria, 1e-4);
    ASSERT_EQ(moved.size(), from.size());
    ASSERT_EQ(found.size(), from.size());
    ASSERT_EQ(error.size(), from.size());

    int differing = 0, lost = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
      lost += expectedFound[i] == 0;
      const bool same = found[i] == expectedFound[i] &&
                        bitsOf(moved[i].x) == bitsOf(expected[i].x) &&
                        bitsOf(moved[i].y) == bitsOf(expected[i].y) &&
                        bitsOf(error[i]) == bitsOf(expectedError[i]);
      if (!same && ++differing <= 5)
        ADD_FAILURE() << "point " << i << " from " << from[i] << ": ours " << moved[i] << " "
                      << int(found[i]) << " " << error[i] << ", OpenCV " << expected[i] << " "
                      << int(expectedFound[i]) << " " << expectedError[i];
    }
    EXPECT_EQ(differing, 0) << "of " << from.size() << " points";
    // The point set reaches both outcomes.
    EXPECT_GT(lost, 20);
    EXPECT_GT(static_cast<int>(from.size()) - lost, 200);
    from = expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealFrames, OwnLucasKanade,
    ::testing::Values(
        // The analysis's settings: window 31 (a 7-column remainder), level 4.
        FlowCase{"cube", 0, 1, {}, 31, 4, 100, 0.001f},
        FlowCase{"cube", 40, 5, {1920, 1080}, 31, 4, 100, 0.001f},
        FlowCase{"cube", 100, 3, {333, 251}, 31, 4, 100, 0.001f},
        FlowCase{"vtest.avi", 10, 2, {}, 31, 4, 100, 0.001f},
        FlowCase{"Megamind.avi", 20, 4, {}, 31, 4, 100, 0.001f},
        FlowCase{"vtest.avi", 30, 8, {160, 120}, 31, 4, 100, 0.001f},
        // OpenCV's default settings, and windows of every remainder.
        FlowCase{"Megamind.avi", 50, 1, {}, 21, 3, 30, 0.01},
        FlowCase{"cube", 150, 2, {}, 23, 2, 20, 0.03},
        // Too narrow for our kernel: OpenCV's own.
        FlowCase{"cube", 160, 2, {}, 15, 2, 20, 0.03},
        FlowCase{"vtest.avi", 60, 3, {}, 16, 3, 50, 0.001},
        FlowCase{"cube", 200, 4, {800, 600}, 17, 5, 100, 0.001},
        FlowCase{"Megamind.avi", 5, 6, {}, 19, 4, 100, 0.0001},
        FlowCase{"vtest.avi", 90, 1, {}, 45, 3, 40, 0.005},
        FlowCase{"cube", 10, 2, {}, 27, 0, 100, 0.001f}));

TEST(LucasKanadeKernelSwitch, OpenCvKernelOnRequest) {
  setLucasKanadeKernel(LucasKanadeKernel::OpenCv);
  EXPECT_EQ(lucasKanadeKernel(), LucasKanadeKernel::OpenCv);
  const cv::Mat image = test::texturedImage(120, 90, 4);
  std::vector<cv::Mat> pyramid;
  cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(31, 31), 4, true);
  std::vector<cv::Point2f> moved;
  std::vector<unsigned char> found;
  std::vector<float> error;
  calcPyramidalLucasKanade(pyramid, pyramid, {{60.f, 45.f}}, moved, found, error,
                           cv::Size(31, 31), 4,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100,
                                            0.001),
                           1e-4);
  setLucasKanadeKernel(LucasKanadeKernel::Automatic);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(found[0], 1);
  EXPECT_NEAR(moved[0].x, 60.f, 1e-3f);
}

}  // namespace
}  // namespace ot::precalc::details
