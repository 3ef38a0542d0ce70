/*
 * Checks that layers are blended as an average weighted by their alpha channel, and that the
 * accumulator can be read midway, finalised and protected from layers of the wrong size. The tests
 * feed constant layers, so the expected texels can be worked out by hand. The last test covers the
 * function that blends a whole list in one call.
 */
#include "texture/confidence_blending_merger.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/utils/base_exception.h"

namespace math {
namespace {

cv::Mat_<cv::Vec4f> filled(int rows, int cols, cv::Vec4f value) {
  return cv::Mat_<cv::Vec4f>(rows, cols, value);
}

void expectTexel(const cv::Vec4f& actual, const cv::Vec4f& expected, float tolerance = 1e-6f) {
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "channel " << k;
}

TEST(ConfidenceBlendingMerger, NormalisesOneTexelByItsWeight) {
  struct Case {
    const char* name;
    cv::Vec4f layer;
    bool keepWeights;
    cv::Vec4f expected;
  };
  // A single layer is multiplied by its weight and divided by it again: 0.2 * 0.25 / 0.25 = 0.2.
  // Weights of 1e-8 and 0 must give a zero texel, not a division by a tiny sum.
  const Case cases[] = {
      {"one layer, alpha cancels", {0.2f, 0.4f, 0.6f, 0.25f}, false, {0.2f, 0.4f, 0.6f, 1.0f}},
      {"keepWeights keeps alpha", {0.2f, 0.4f, 0.6f, 0.25f}, true, {0.2f, 0.4f, 0.6f, 0.25f}},
      {"weight 1e-8 is nothing", {0.2f, 0.4f, 0.6f, 1e-8f}, false, {0, 0, 0, 0}},
      {"weight 1e-8, keepWeights", {0.2f, 0.4f, 0.6f, 1e-8f}, true, {0, 0, 0, 0}},
      {"weight 0 adds nothing", {0.2f, 0.4f, 0.6f, 0.0f}, false, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfidenceBlendingMerger merger(2, 3);
    merger.addImg(filled(2, 3, c.layer));
    const cv::Mat_<cv::Vec4f> result = merger.finalize(c.keepWeights);
    ASSERT_EQ(result.rows, 2);
    ASSERT_EQ(result.cols, 3);
    expectTexel(result(1, 2), c.expected);
    // Finalising leaves the merger empty, which shows as a row count of 0.
    EXPECT_EQ(merger.rows(), 0);
  }
}

TEST(ConfidenceBlendingMerger, WeighsLayersByAlpha) {
  ConfidenceBlendingMerger merger(1, 2);
  cv::Mat_<cv::Vec4f> a = filled(1, 2, {1.0f, 0.0f, 0.0f, 3.0f});
  cv::Mat_<cv::Vec4f> b = filled(1, 2, {0.0f, 1.0f, 0.0f, 1.0f});
  b(0, 1)[3] = 0.0f;  // the second layer did not see texel 1
  merger.addImg(a);
  // Read between the two layers on purpose: alpha 3 is the weight gathered so far, and the later
  // results show that reading it changed nothing.
  const cv::Mat_<cv::Vec4f> before = merger.buildResult(true);
  merger.addImg(b);
  const cv::Mat_<cv::Vec4f> middle = merger.buildResult(false);
  const cv::Mat_<cv::Vec4f> result = merger.finalize(false);
  expectTexel(before(0, 0), {1.0f, 0.0f, 0.0f, 3.0f});
  // Weights 3 and 1 give red 3 / 4 = 0.75 and green 1 / 4 = 0.25. At texel 1 the second weight is
  // 0, so the first layer's colour remains unchanged.
  expectTexel(result(0, 0), {0.75f, 0.25f, 0.0f, 1.0f});
  expectTexel(result(0, 1), {1.0f, 0.0f, 0.0f, 1.0f});
  // buildResult neither disturbs the accumulation nor shares its memory.
  expectTexel(middle(0, 0), result(0, 0));
  EXPECT_NE(middle.data, result.data);
}

TEST(ConfidenceBlendingMerger, RefusesLayersOfAnotherSize) {
  ConfidenceBlendingMerger merger(4, 4);
  // One dimension differs at a time, smaller or larger, so a check of only rows or only columns
  // would be caught; the last case is an empty layer.
  const std::pair<int, int> sizes[] = {{3, 4}, {4, 3}, {5, 4}, {0, 0}};
  for (const auto& [rows, cols] : sizes) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    EXPECT_THROW(merger.addImg(filled(rows, cols, {1, 1, 1, 1})), utils::BaseException);
  }
  // Nothing was added.
  expectTexel(merger.finalize(true)(3, 3), {0, 0, 0, 0});
  EXPECT_THROW(ConfidenceBlendingMerger(-1, 4), utils::BaseException);
}

TEST(ConfidenceBlendingMerge, BlendsAListOrNothing) {
  const cv::Mat_<cv::Vec4f> empty = confidenceBlendingMerge({}, 3, 5);
  ASSERT_EQ(empty.rows, 3);
  ASSERT_EQ(empty.cols, 5);
  // countNonZero accepts one channel only, so the four channels are first viewed as extra columns.
  EXPECT_EQ(cv::countNonZero(empty.reshape(1)), 0);
  const cv::Mat_<cv::Vec4f> two = confidenceBlendingMerge(
      {filled(3, 5, {1, 1, 1, 1}), filled(3, 5, {0, 0, 0, 1})}, 3, 5);
  // Equal weights of 1 average white and black to 0.5, and without keepWeights the alpha comes out
  // as 1, not the sum 2.
  expectTexel(two(2, 4), {0.5f, 0.5f, 0.5f, 1.0f});
}

}  // namespace
}  // namespace math
