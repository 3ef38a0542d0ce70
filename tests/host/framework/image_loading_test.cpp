/*
 * Compares matrices loaded from an image operator with the source pixels behind it. The fixture
 * serves a 37 by 23 random RGBA matrix as a node, whose Iop goes to loadMat for a weighted single
 * plane or to loadRgbMat and loadRgbaMat for colour. The remaining tests cover buffer reuse, an
 * aborted operator, an oversized format and a null operator.
 */
#include "host/framework/image_loading.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "host/framework/host_layer_error.h"
#include "ndk/Iop.h"
#include "ndk/testing/TestHost.h"
#include "tests/support/random.h"

namespace cn {
namespace {

using namespace DD::Image;

// The same seed gives the same pixels on each run. Values lie from 0 up to but not including 1, so
// the markers -1 and 9 used below cannot be mistaken for image data.
cv::Mat randomRgba(int w, int h, std::uint64_t seed) {
  cv::Mat m(h, w, CV_32FC4);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0.0, 1.0);
  return m;
}

// These weights add up to 1 over red, green and blue, so dividing by their sum changes nothing.
float quarterHalfQuarter(Channel c) { return c == Chan_Green ? 0.5f : 0.25f; }
float two(Channel) { return 2.0f; }
float zero(Channel) { return 0.0f; }
// Red and green cancel to a sum of 0, although neither weight is 0.
float plusMinus(Channel c) { return c == Chan_Red ? 1.0f : (c == Chan_Green ? -1.0f : 0.0f); }

class ImageLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    src = randomRgba(37, 23, 3);
    Format f;
    // Right minus left is 42 - 5 = 37 and top minus bottom is 30 - 7 = 23, matching the matrix.
    // Code that took the origin as 0 would read the wrong pixels.
    f.set(5, 7, 5 + 37, 7 + 23);  // origin not at 0
    node = host.imageSource([this](double) { return src; }, f, {1, 10});
  }
  Iop* iop() { return dynamic_cast<Iop*>(node->uiOp()); }

  ndk::testing::TestHost host;
  cv::Mat src;
  ndk::testing::NodeRef node = nullptr;
};

TEST_F(ImageLoading, WeightedSumOfChannelsRowsBottomUp) {
  // The loader divides by the sum of the weights: with 2 for each channel the sum is 6, so each
  // one counts 2 / 6 = 1 / 3.
  const struct {
    const char* name;
    float (*weight)(Channel);
    float r, g, b;
  } cases[] = {
      {"0.25 0.5 0.25", &quarterHalfQuarter, 0.25f, 0.5f, 0.25f},
      {"2 2 2: the mean", &two, 1.0f / 3, 1.0f / 3, 1.0f / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat_<float> out;
    ASSERT_TRUE(loadMat(iop(), Mask_RGB, c.weight, out));
    ASSERT_EQ(out.rows, 23);
    ASSERT_EQ(out.cols, 37);
    for (int k = 0; k < out.rows; ++k)
      for (int i = 0; i < out.cols; ++i) {
        const cv::Vec4f p = src.at<cv::Vec4f>(k, i);  // image line 7 + k, column 5 + i
        ASSERT_NEAR(out(k, i), c.r * p[0] + c.g * p[1] + c.b * p[2], 1e-5) << k << "," << i;
      }
  }
}

TEST_F(ImageLoading, SingleChannelAndDegenerateWeights) {
  cv::Mat_<float> alpha;
  ASSERT_TRUE(loadMat(iop(), Mask_Alpha, &two, alpha));
  // With one channel the weight of 2 is divided by itself, so alpha comes out unscaled.
  EXPECT_FLOAT_EQ(alpha(3, 4), src.at<cv::Vec4f>(3, 4)[3]);

  // Both weightings sum to 0, where a plain division would give infinities or NaN. The result must
  // be all zeros, and checkRange confirms that the values are finite.
  for (auto* w : {&zero, &plusMinus}) {
    cv::Mat_<float> out;
    ASSERT_TRUE(loadMat(iop(), ChannelSet(Mask_Red) += ChannelSet(Mask_Green), w, out));
    EXPECT_EQ(cv::countNonZero(out), 0);
    EXPECT_TRUE(cv::checkRange(out));
  }
  cv::Mat_<float> none;
  // An empty channel set still succeeds and gives a zero matrix of the full image size.
  ASSERT_TRUE(loadMat(iop(), ChannelSet(), &two, none));
  EXPECT_EQ(none.rows, 23);
  EXPECT_EQ(cv::countNonZero(none), 0);
}

TEST_F(ImageLoading, ColourVariantsKeepRedFirst) {
  cv::Mat_<cv::Vec3f> rgb;
  ASSERT_TRUE(loadRgbMat(iop(), rgb));
  cv::Mat_<cv::Vec4f> rgba;
  ASSERT_TRUE(loadRgbaMat(iop(), rgba));
  ASSERT_EQ(rgb.size(), cv::Size(37, 23));
  for (int k = 0; k < 23; k += 5)
    for (int i = 0; i < 37; i += 3) {
      const cv::Vec4f p = src.at<cv::Vec4f>(k, i);
      EXPECT_EQ(rgb(k, i), cv::Vec3f(p[0], p[1], p[2]));
      EXPECT_EQ(rgba(k, i), p);
    }
}

// Reading frame after frame: into the caller's matrix when nobody else
// holds it, into a new one when somebody does, or in place in a plane the
// caller keeps. All read the same pixels.
TEST_F(ImageLoading, RgbaReadsReuseOrShareOnlyWhatIsSafe) {
  cv::Mat_<cv::Vec4f> first;
  ASSERT_TRUE(loadRgbaMat(iop(), first));
  const uchar* const buffer = first.data;
  ASSERT_TRUE(loadRgbaMat(iop(), first));
  EXPECT_EQ(first.data, buffer);  // held by nobody else: reused

  // Copying a cv::Mat shares its pixels, so the write through first on the next line shows in kept
  // too. The load after it must then move first to a new buffer.
  const cv::Mat_<cv::Vec4f> kept = first;
  first(0, 0) = cv::Vec4f(-1, -1, -1, -1);
  ASSERT_TRUE(loadRgbaMat(iop(), first));
  EXPECT_NE(first.data, kept.data);  // shared: the other holder keeps its pixels
  EXPECT_EQ(kept(0, 0), cv::Vec4f(-1, -1, -1, -1));

  // Declared before inPlace so that it is destroyed after it, since the matrix points into the
  // plane's memory.
  ImagePlane storage;
  cv::Mat_<cv::Vec4f> inPlace;
  ASSERT_TRUE(loadRgbaMat(iop(), inPlace, storage));
  ASSERT_NE(storage.readable(), nullptr);
  EXPECT_EQ(static_cast<const void*>(inPlace.data), static_cast<const void*>(storage.readable()));
  for (const cv::Mat_<cv::Vec4f>* m : {&first, &inPlace}) {
    ASSERT_EQ(m->size(), cv::Size(37, 23));
    for (int k = 0; k < 23; ++k)
      for (int i = 0; i < 37; ++i) {
        ASSERT_EQ((*m)(k, i), src.at<cv::Vec4f>(k, i)) << k << "," << i;
      }
  }
}

TEST_F(ImageLoading, AbortLeavesTheOutputUnchanged) {
  cv::Mat_<float> grey(2, 2, 9.0f);
  cv::Mat_<cv::Vec3f> rgb(2, 2, cv::Vec3f(9, 9, 9));
  // An abort is reported by returning false, not by an exception, and the outputs keep both their
  // size and their pixels.
  iop()->abort();
  EXPECT_FALSE(loadMat(iop(), Mask_RGB, &two, grey));
  EXPECT_FALSE(loadRgbMat(iop(), rgb));
  EXPECT_EQ(grey.rows, 2);
  EXPECT_EQ(grey(1, 1), 9.0f);
  EXPECT_EQ(rgb(0, 0), cv::Vec3f(9, 9, 9));
}

TEST_F(ImageLoading, HostileFormatIsRefusedAndLeavesTheOutput) {
  // 65536 by 65536 is 2^32 pixels, more than a 32-bit int can count and 16 GiB for a single float
  // channel. The refusal comes as an exception, unlike an abort.
  Format huge(1 << 16, 1 << 16);
  auto big = host.imageSource([this](double) { return src; }, huge, {1, 10});
  cv::Mat_<float> grey(2, 2, 9.0f);
  EXPECT_THROW(loadMat(dynamic_cast<Iop*>(big->uiOp()), Mask_RGB, &two, grey), HostLayerError);
  cv::Mat_<cv::Vec4f> rgba(1, 1, cv::Vec4f(9, 9, 9, 9));
  EXPECT_THROW(loadRgbaMat(dynamic_cast<Iop*>(big->uiOp()), rgba), HostLayerError);
  EXPECT_EQ(grey(1, 1), 9.0f);
  EXPECT_EQ(rgba(0, 0), cv::Vec4f(9, 9, 9, 9));
}

TEST(ImageLoadingNull, NoOperatorIsAnError) {
  cv::Mat_<float> out;
  EXPECT_THROW(loadMat(nullptr, Mask_RGB, &two, out), HostLayerError);
}

}  // namespace
}  // namespace cn
