// Our Lucas-Kanade kernel against cv::calcOpticalFlowPyrLK on the same
// pyramids: every point's position, status and error must be the same bits.
// Real footage at several sizes, points spread over the whole frame and
// beyond it (windows across the border, points outside, flat areas that the
// eigenvalue test rejects, points that the flow loses), and window sides
// that leave every remainder of the 8-column blocks.

#include "tracking/precalc/lk_tracker.h"

#include <algorithm>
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

// Our kernels this processor runs: the widest one (Automatic) and, where
// that is the four-point one, the two-point one as well.
std::vector<LucasKanadeKernel> ownKernels() {
  std::vector<LucasKanadeKernel> kernels{LucasKanadeKernel::Automatic};
  if (wideLucasKanadeKernelAvailable()) kernels.push_back(LucasKanadeKernel::Avx2);
  return kernels;
}

const char* nameOf(LucasKanadeKernel kernel) {
  return kernel == LucasKanadeKernel::Avx2 ? "two-point kernel" : "widest kernel";
}

// Restores the automatic choice when a test ends.
struct KernelChoice {
  explicit KernelChoice(LucasKanadeKernel kernel) { setLucasKanadeKernel(kernel); }
  ~KernelChoice() { setLucasKanadeKernel(LucasKanadeKernel::Automatic); }
};

struct Flow {
  std::vector<cv::Point2f> moved;
  std::vector<unsigned char> found;
  std::vector<float> error;
};

// Points whose position, status or error differ in any bit between ours
// and OpenCV's (`expected`); the first few are reported.
int differingPoints(const std::vector<cv::Point2f>& from, const Flow& ours, const Flow& expected) {
  EXPECT_EQ(ours.moved.size(), from.size());
  EXPECT_EQ(ours.found.size(), from.size());
  EXPECT_EQ(ours.error.size(), from.size());
  if (ours.moved.size() != from.size() || ours.found.size() != from.size() ||
      ours.error.size() != from.size())
    return static_cast<int>(from.size());
  int differing = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const bool same = ours.found[i] == expected.found[i] &&
                      bitsOf(ours.moved[i].x) == bitsOf(expected.moved[i].x) &&
                      bitsOf(ours.moved[i].y) == bitsOf(expected.moved[i].y) &&
                      bitsOf(ours.error[i]) == bitsOf(expected.error[i]);
    if (!same && ++differing <= 5)
      ADD_FAILURE() << "point " << i << " from " << from[i] << ": ours " << ours.moved[i] << " "
                    << int(ours.found[i]) << " " << ours.error[i] << ", OpenCV "
                    << expected.moved[i] << " " << int(expected.found[i]) << " "
                    << expected.error[i];
  }
  return differing;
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
    Flow expected;
    cv::calcOpticalFlowPyrLK(a, b, from, expected.moved, expected.found, expected.error, window,
                             c.maxLevel, criteria, 0, 1e-4);
    for (const LucasKanadeKernel kernel : ownKernels()) {
      SCOPED_TRACE(nameOf(kernel));
      const KernelChoice choice(kernel);
      Flow ours;
      calcPyramidalLucasKanade(a, b, from, ours.moved, ours.found, ours.error, window,
                               c.maxLevel, criteria, 1e-4);
      EXPECT_EQ(differingPoints(from, ours, expected), 0) << "of " << from.size() << " points";
    }
    // The point set reaches both outcomes.
    const int lost = static_cast<int>(std::count(expected.found.begin(), expected.found.end(), 0));
    EXPECT_GT(lost, 20);
    EXPECT_GT(static_cast<int>(from.size()) - lost, 200);
    from = expected.moved;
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

// The kernels run several points at once and start them in groups: counts
// that fill part of a group, single points, and points that end at once
// (outside, flat) between ones that iterate.
TEST(OwnLucasKanadeFewPoints, EveryCountGivesOpenCvsBits) {
  if (!ownLucasKanadeKernelAvailable()) GTEST_SKIP() << "this processor has no AVX2";
  const std::vector<cv::Mat> frames = framePair("cube", 60, 2, {});
  if (frames.size() != 2) GTEST_SKIP() << "the cube sequence is not installed";
  const cv::Size window(31, 31);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 0.001);
  std::vector<cv::Mat> previous, next;
  cv::buildOpticalFlowPyramid(frames[0], previous, window, 4, true);
  cv::buildOpticalFlowPyramid(frames[1], next, window, 4, true);
  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(frames[0], corners, 40, 0.01, 10.0);
  ASSERT_GE(corners.size(), 20u);
  // Corners with an outside point and a flat one (the sky above the cube)
  // between them.
  std::vector<cv::Point2f> pool;
  for (std::size_t i = 0; i < 20; ++i) {
    pool.push_back(corners[i]);
    if (i % 3 == 1) pool.emplace_back(-100.f, 50.f);
    if (i % 4 == 2) pool.emplace_back(5.f, 5.f);
  }
  for (std::size_t count = 1; count <= 11; ++count) {
    for (const std::size_t first : {std::size_t{0}, std::size_t{7}}) {
      const std::vector<cv::Point2f> from(pool.begin() + first, pool.begin() + first + count);
      SCOPED_TRACE(testing::Message() << count << " points from " << first);
      Flow expected;
      cv::calcOpticalFlowPyrLK(previous, next, from, expected.moved, expected.found,
                               expected.error, window, 4, criteria, 0, 1e-4);
      for (const LucasKanadeKernel kernel : ownKernels()) {
        SCOPED_TRACE(nameOf(kernel));
        const KernelChoice choice(kernel);
        Flow ours;
        calcPyramidalLucasKanade(previous, next, from, ours.moved, ours.found, ours.error, window,
                                 4, criteria, 1e-4);
        EXPECT_EQ(differingPoints(from, ours, expected), 0);
      }
    }
  }
}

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
