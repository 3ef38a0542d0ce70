/*
 * Blends texture layers of one size into a weighted average, with each texel's fourth channel as
 * its weight. addImg sums weighted colours and weights, and normalise divides at the end: values
 * 0.2 and 0.6 with weights 1 and 3 give 2.0 / 4 = 0.5. finalize gives the sums away, while
 * buildResult works on a copy, so more layers can follow.
 */
#include "texture/confidence_blending_merger.h"

#include <string>

#include "core/utils/base_exception.h"

namespace math {
namespace {

void normalise(cv::Mat_<cv::Vec4f>& image, bool keepWeights) {
  for (int r = 0; r < image.rows; ++r) {
    cv::Vec4f* row = image[r];
    for (int c = 0; c < image.cols; ++c) {
      cv::Vec4f& t = row[c];
      const float w = t[3];
      // Texels that no layer covered have weight 0; clearing them avoids a division by zero or by
      // a tiny sum.
      if (w < 1e-7f) {
        t = cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f);
        continue;
      }
      const float inv = 1.0f / w;
      t[0] *= inv;
      t[1] *= inv;
      t[2] *= inv;
      t[3] = keepWeights ? w : inv * w;
    }
  }
}

}  // namespace

ConfidenceBlendingMerger::ConfidenceBlendingMerger(int rows, int cols) {
  if (rows < 0 || cols < 0)
    throw utils::BaseException("texture size " + std::to_string(cols) + " x " +
                               std::to_string(rows) + " is negative");
  accumulator_ = cv::Mat_<cv::Vec4f>(rows, cols, cv::Vec4f(0.0f, 0.0f, 0.0f, 0.0f));
}

void ConfidenceBlendingMerger::addImg(const cv::Mat_<cv::Vec4f>& layer) {
  if (layer.rows != accumulator_.rows || layer.cols != accumulator_.cols)
    throw utils::BaseException("texture layer of " + std::to_string(layer.cols) + " x " +
                               std::to_string(layer.rows) + " texels added to a blend of " +
                               std::to_string(accumulator_.cols) + " x " +
                               std::to_string(accumulator_.rows));
  for (int r = 0; r < accumulator_.rows; ++r) {
    const cv::Vec4f* in = layer[r];
    cv::Vec4f* acc = accumulator_[r];
    for (int c = 0; c < accumulator_.cols; ++c) {
      const float w = in[c][3];
      // More than a shortcut: 0 times a NaN or infinite colour is NaN, which would spoil the sum.
      if (w == 0.0f) continue;
      acc[c][0] += w * in[c][0];
      acc[c][1] += w * in[c][1];
      acc[c][2] += w * in[c][2];
      acc[c][3] += w;
    }
  }
}

cv::Mat_<cv::Vec4f> ConfidenceBlendingMerger::finalize(bool keepWeights) {
  cv::Mat_<cv::Vec4f> result = accumulator_;
  // The matrix copy shares its pixels, so the member lets go of them before they are normalised.
  // The merger is then 0 x 0 and addImg rejects any layer of another size.
  accumulator_ = cv::Mat_<cv::Vec4f>();
  normalise(result, keepWeights);
  return result;
}

cv::Mat_<cv::Vec4f> ConfidenceBlendingMerger::buildResult(bool keepWeights) const {
  // A plain copy would share pixels, and normalise would overwrite the running sums.
  cv::Mat_<cv::Vec4f> result = accumulator_.clone();
  normalise(result, keepWeights);
  return result;
}

cv::Mat_<cv::Vec4f> confidenceBlendingMerge(const std::vector<cv::Mat_<cv::Vec4f>>& layers,
                                            int rows, int cols) {
  ConfidenceBlendingMerger merger(rows, cols);
  for (const auto& layer : layers) merger.addImg(layer);
  return merger.finalize(false);
}

}  // namespace math
