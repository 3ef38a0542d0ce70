/*
 * Checks histogram equalization on tiny images whose results can be worked out by hand. Each
 * expected output is the share of pixels in the same or a lower bin, with bins spread over the
 * image's own value range. Further tests cover aliased buffers, rejected bin counts, non-finite
 * pixels and empty input.
 */
#include "adjust/edges/equalize_hist.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace math {
namespace {

TEST(EqualizeHist, WorkedExamples) {
  {
    SCOPED_TRACE("constant image");
    cv::Mat_<float> src(4, 5, 0.3f), dst;
    equalizeHist(src, dst, 8192);
    for (const float v : dst) EXPECT_FLOAT_EQ(v, 1.0f);
  }
  {
    SCOPED_TRACE("half 0.2, half 0.7");
    cv::Mat_<float> src(2, 4, 0.2f), dst;
    src.row(1).setTo(0.7f);
    equalizeHist(src, dst, 8192);
    for (int c = 0; c < 4; ++c) {
      EXPECT_FLOAT_EQ(dst(0, c), 0.5f);
      EXPECT_FLOAT_EQ(dst(1, c), 1.0f);
    }
  }
  {
    SCOPED_TRACE("four bins");
    cv::Mat_<float> src(1, 4), dst;
    // Bins are 0.25 wide: 0 and 0.24 share the first (2/4), 0.25 opens the second (3/4), and the
    // maximum reaches 4/4.
    src << 0.0f, 0.24f, 0.25f, 1.0f;
    equalizeHist(src, dst, 4);
    EXPECT_FLOAT_EQ(dst(0, 0), 0.5f);
    EXPECT_FLOAT_EQ(dst(0, 1), 0.5f);
    EXPECT_FLOAT_EQ(dst(0, 2), 0.75f);
    EXPECT_FLOAT_EQ(dst(0, 3), 1.0f);
  }
}

TEST(EqualizeHist, InPlaceAndBadBins) {
  cv::Mat_<float> img(1, 4);
  img << 0.0f, 0.24f, 0.25f, 1.0f;
  equalizeHist(img, img, 4);
  EXPECT_FLOAT_EQ(img(0, 2), 0.75f);
  // The 7 is a sentinel: a rejected call must leave the destination untouched.
  cv::Mat_<float> dst(1, 1, 7.0f);
  EXPECT_THROW(equalizeHist(img, dst, 0), HistogramError);
  EXPECT_EQ(dst(0, 0), 7.0f);
}

TEST(EqualizeHist, NonFinitePixelsCountAsTheMinimum) {
  struct Case {
    const char* name;
    float bad;
  };
  for (const Case c :
       {Case{"NaN", std::nanf("")}, Case{"+inf", std::numeric_limits<float>::infinity()},
        Case{"-inf", -std::numeric_limits<float>::infinity()}}) {
    SCOPED_TRACE(c.name);
    cv::Mat_<float> src(1, 3), dst;
    // The finite pixels alone set the range 0 to 1; the bad one joins 0 in the lower bin, giving
    // 2/3.
    src << c.bad, 0.0f, 1.0f;
    equalizeHist(src, dst, 2);
    EXPECT_FLOAT_EQ(dst(0, 0), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(dst(0, 1), 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(dst(0, 2), 1.0f);
  }
  // Extreme finite values whose range overflows a float.
  cv::Mat_<float> src(1, 2), dst;
  src << -std::numeric_limits<float>::max(), std::numeric_limits<float>::max();
  equalizeHist(src, dst, 8192);
  EXPECT_FLOAT_EQ(dst(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(dst(0, 1), 1.0f);
}

TEST(EqualizeHist, EmptyImageGivesEmpty) {
  // Starts non-empty so that stale contents would show.
  cv::Mat_<float> dst(2, 2, 1.0f);
  equalizeHist(cv::Mat_<float>(), dst, 16);
  EXPECT_TRUE(dst.empty());
}

}  // namespace
}  // namespace math
