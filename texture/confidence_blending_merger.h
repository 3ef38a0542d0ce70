#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

namespace math {

// Blends per-frame texture layers by confidence. A layer is an RGBA float
// image whose alpha is the confidence of each texel (0 where the frame saw
// nothing). Per texel the merger keeps (sum w*R, sum w*G, sum w*B, sum w)
// over the added layers, w being the layer's alpha, and turns that into the
// weighted mean colour on demand:
// - accumulated weight W below 1e-7: (0, 0, 0, 0);
// - otherwise the colour times 1 / W, and alpha (1 / W) * W (about 1), or W
//   itself when keepWeights is set.
// One merger belongs to one bake on one thread.
class ConfidenceBlendingMerger {
 public:
  // A zeroed accumulator of rows x cols texels. Throws
  // utils::BaseException for a negative size.
  ConfidenceBlendingMerger(int rows, int cols);

  // Accumulates one layer of exactly the accumulator's size (throws
  // utils::BaseException, adding nothing, for any other size). Texels of
  // weight 0 are not touched.
  void addImg(const cv::Mat_<cv::Vec4f>& layer);

  // Normalises the accumulator in place and hands it out; the merger is
  // left with an empty (0 x 0) accumulator.
  cv::Mat_<cv::Vec4f> finalize(bool keepWeights);

  // The normalised blend of the layers added so far, as a new image; the
  // accumulator is untouched.
  cv::Mat_<cv::Vec4f> buildResult(bool keepWeights) const;

  int rows() const { return accumulator_.rows; }
  int cols() const { return accumulator_.cols; }

 private:
  cv::Mat_<cv::Vec4f> accumulator_;
};

// The blend of `layers` (each rows x cols) in one call: added in list order,
// then normalised as finalize(false).
cv::Mat_<cv::Vec4f> confidenceBlendingMerge(const std::vector<cv::Mat_<cv::Vec4f>>& layers,
                                            int rows, int cols);

}  // namespace math
