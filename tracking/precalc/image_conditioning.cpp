#include "tracking/precalc/image_conditioning.h"

#include <algorithm>
#include <numeric>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/threading/parallel_for.h"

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
  if (denoise)
    cv::GaussianBlur(source, base, cv::Size(3, 3), 0.0, 0.0, cv::BORDER_REFLECT_101);
  else
    base = source;
  cv::Mat fine;
  cv::Mat coarse;
  cv::GaussianBlur(source, fine, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REFLECT_101);
  cv::GaussianBlur(fine, coarse, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_REFLECT_101);
  cv::Mat_<float> result(source.rows, source.cols);
  for (int row = 0; row < source.rows; ++row) {
    const float* b = base.ptr<float>(row);
    const float* f = fine.ptr<float>(row);
    const float* c = coarse.ptr<float>(row);
    float* out = result[row];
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

namespace {

// Row strips of an image of `rows` x `cols` for the conditioning's parallel
// steps: each strip's element count is a multiple of 64 (but the last), so
// that element-wise OpenCV conversions split their vector loops and scalar
// tails exactly as on the whole image.
struct Strips {
  Strips(int rows, int cols) : rows(rows) {
    const int unit = 64 / std::gcd(std::max(cols, 1), 64);
    // About two strips per worker, and no strip under 64 rows: a strip is
    // one job of the pool and two OpenCV calls' set-up.
    const int wanted = std::max(64, rows / static_cast<int>(2 * cn::threading::CONCURRENCY_LEVEL));
    height = std::max(unit, (wanted + unit - 1) / unit * unit);
    count = (rows + height - 1) / height;
  }
  cv::Range operator[](std::size_t i) const {
    const int start = static_cast<int>(i) * height;
    return cv::Range(start, std::min(rows, start + height));
  }
  int rows;
  int height;
  std::size_t count;
};

}  // namespace

void preprocessForBetterPrecalc(const cv::Mat_<float>& source,
                                cv::Mat_<unsigned char>& destination) {
  if (source.empty()) {
    destination.release();
    return;
  }
  // The steps of enhanceContrastWithDog (amount 10, denoised), truncate and
  // the 8-bit conversion, in row strips on the worker pool. A filter applied
  // to a strip of a larger image reads the rows around it, so every strip
  // gets exactly the values the whole image would.
  const int rows = source.rows;
  const int cols = source.cols;
  const Strips strips(rows, cols);
  cv::Mat_<float> base(rows, cols);
  cv::Mat_<float> fine(rows, cols);
  cv::Mat_<float> coarse(rows, cols);
  cv::Mat_<float> enhanced(rows, cols);
  cv::Mat_<unsigned char> bytes(rows, cols);
  cn::threading::parallelFor(strips.count, [&](std::size_t i) {
    const cv::Range range = strips[i];
    cv::Mat baseStrip = base.rowRange(range);
    cv::Mat fineStrip = fine.rowRange(range);
    cv::GaussianBlur(source.rowRange(range), baseStrip, cv::Size(3, 3), 0.0, 0.0,
                     cv::BORDER_REFLECT_101);
    cv::GaussianBlur(source.rowRange(range), fineStrip, cv::Size(5, 5), 0.0, 0.0,
                     cv::BORDER_REFLECT_101);
  });
  constexpr float kAmount = 10.0f;
  cn::threading::parallelFor(strips.count, [&](std::size_t i) {
    const cv::Range range = strips[i];
    cv::Mat coarseStrip = coarse.rowRange(range);
    cv::GaussianBlur(fine.rowRange(range), coarseStrip, cv::Size(11, 11), 0.0, 0.0,
                     cv::BORDER_REFLECT_101);
    for (int row = range.start; row < range.end; ++row) {
      const float* b = base[row];
      const float* f = fine[row];
      const float* c = coarse[row];
      float* out = enhanced[row];
      for (int col = 0; col < cols; ++col) {
        const float v = b[col] + kAmount * (f[col] - c[col]);
        out[col] = v > 1.0f ? 1.0f : (v < 0.0f ? 0.0f : v);  // NaN stays NaN
      }
    }
    cv::Mat bytesStrip = bytes.rowRange(range);
    enhanced.rowRange(range).convertTo(bytesStrip, CV_8U, 255.0, 0.0);
  });
  equalizeHistWithClahe(bytes, destination);
}

}  // namespace math
