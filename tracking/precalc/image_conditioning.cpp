/*
 * Prepares float frames for tracking by boosting local contrast and reducing them to 8 bits.
 * preprocessForBetterPrecalc does this whole chain: three blurs, one loop that boosts and clamps,
 * the conversion, then equalizeHistWithClahe. enhanceContrastWithDog and truncate offer the boost
 * and the clamp as separate steps, so a change to either formula has to be made in the combined
 * loop too. Results are built in local matrices and assigned at the end, which is what lets a
 * destination be its own source.
 */
#include "tracking/precalc/image_conditioning.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace math {

bool containsAbnormalValues(const cv::Mat_<float>& image) {
  for (int row = 0; row < image.rows; ++row) {
    const float* values = image[row];
    for (int col = 0; col < image.cols; ++col)
      if (values[col] < 0.0f || values[col] > 1.0f) return true;
  }
  return false;
}

bool containsAbnormalValues(const cv::Mat_<cv::Vec<float, 3>>& image) {
  for (int row = 0; row < image.rows; ++row) {
    // The three floats of a pixel lie side by side, so a row is scanned as one run of cols * 3
    // values: 1920 for a width of 640. The pointer is fetched again for each row because rows may
    // be padded or belong to a larger image.
    const float* values = image[row][0].val;
    for (int i = 0; i < image.cols * 3; ++i)
      if (values[i] < 0.0f || values[i] > 1.0f) return true;
  }
  return false;
}

void truncate(const cv::Mat_<float>& source, cv::Mat_<float>& destination) {
  // A plain loop rather than OpenCV's thresholds: their vector paths do not
  // promise to keep NaN.
  cv::Mat_<float> result(source.rows, source.cols);
  for (int row = 0; row < source.rows; ++row) {
    const float* in = source[row];
    float* out = result[row];
    for (int col = 0; col < source.cols; ++col) {
      const float v = in[col];
      // NaN fails both comparisons and falls through to v; 1.3 gives 1 and -0.2 gives 0.
      out[col] = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);
    }
  }
  destination = result;
}

void enhanceContrastWithDog(const cv::Mat_<float>& source, cv::Mat_<float>& destination,
                            float amount, bool denoise) {
  if (source.empty()) {
    destination.release();
    return;
  }
  cv::Mat base;
  // Without denoising, `base` shares the source's pixels instead of copying them, so it must stay
  // read-only.
  if (denoise)
    cv::GaussianBlur(source, base, cv::Size(3, 3), 0.0, 0.0, cv::BORDER_REFLECT_101);
  else
    base = source;
  cv::Mat fine;
  cv::Mat coarse;
  cv::GaussianBlur(source, fine, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REFLECT_101);
  // Blurs `fine`, not the source. With sigma 0 OpenCV derives it from the kernel size: 0.3 * ((11
  // - 1) / 2 - 1) + 0.8 = 2.
  cv::GaussianBlur(fine, coarse, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Mat_<float> result(source.rows, source.cols);
  for (int row = 0; row < source.rows; ++row) {
    const float* b = base.ptr<float>(row);
    const float* f = fine.ptr<float>(row);
    const float* c = coarse.ptr<float>(row);
    float* out = result[row];
    // Flat areas have f equal to c and keep their value. The result is not clamped here: b 0.9, f
    // 0.55, c 0.5 and amount 10 give 1.4.
    for (int col = 0; col < source.cols; ++col) out[col] = b[col] + amount * (f[col] - c[col]);
  }
  destination = result;
}

void equalizeHistWithClahe(const cv::Mat_<unsigned char>& source,
                           cv::Mat_<unsigned char>& destination) {
  if (source.empty()) {
    destination.release();
    return;
  }
  // A fresh object per call: it is small, and a per-thread cache would
  // outlive the plug-in on the host's threads.
  const cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(1.0, cv::Size(16, 16));
  cv::Mat result;
  clahe->apply(source, result);
  destination = result;
}

void preprocessForBetterPrecalc(const cv::Mat_<float>& source,
                                cv::Mat_<unsigned char>& destination) {
  if (source.empty()) {
    destination.release();
    return;
  }
  // The steps of enhanceContrastWithDog (amount 10, denoised), truncate and
  // the 8-bit conversion, the element-wise ones in one pass: the same
  // operations on every value, without the intermediate images.
  const int rows = source.rows;
  const int cols = source.cols;
  cv::Mat base;
  cv::Mat fine;
  cv::Mat coarse;
  cv::GaussianBlur(source, base, cv::Size(3, 3), 0.0, 0.0, cv::BORDER_REFLECT_101);
  cv::GaussianBlur(source, fine, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REFLECT_101);
  cv::GaussianBlur(fine, coarse, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_REFLECT_101);
  constexpr float kAmount = 10.0f;
  cv::Mat_<float> enhanced(rows, cols);
  for (int row = 0; row < rows; ++row) {
    const float* b = base.ptr<float>(row);
    const float* f = fine.ptr<float>(row);
    const float* c = coarse.ptr<float>(row);
    float* out = enhanced[row];
    for (int col = 0; col < cols; ++col) {
      const float v = b[col] + kAmount * (f[col] - c[col]);
      out[col] = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);  // NaN stays NaN
    }
  }
  cv::Mat_<unsigned char> bytes;
  // Values are rounded to the nearest integer, so 0.2 becomes 51 and 1 becomes 255.
  enhanced.convertTo(bytes, CV_8U, 255.0, 0.0);
  equalizeHistWithClahe(bytes, destination);
}

}  // namespace math
