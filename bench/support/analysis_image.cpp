/*
 * Reduces a float RGB frame to the byte image the analysis works on, in two steps: a weighted grey
 * pass into the caller's scratch, then the library's conditioning, with a range check between
 * them.
 */
#include "bench/support/analysis_image.h"

#include <opencv2/core.hpp>

#include "components/image_input.h"
#include "tracking/precalc/image_conditioning.h"

namespace bench {

bool analysisImageOf(const cv::Mat& rgb, cv::Mat_<float>& grey, cv::Mat_<unsigned char>& image) {
  CV_Assert(rgb.type() == CV_32FC3);
  const float* w = cn::math::RGB_TO_GRAY_COEFFS;
  const float scale = 1.0f / (w[0] + w[1] + w[2]);
  const float w0 = w[0] * scale, w1 = w[1] * scale, w2 = w[2] * scale;
  grey.create(rgb.rows, rgb.cols);
  for (int y = 0; y < rgb.rows; ++y) {
    const cv::Vec3f* in = rgb.ptr<cv::Vec3f>(y);
    float* out = grey[y];
    for (int x = 0; x < rgb.cols; ++x) out[x] = w0 * in[x][0] + w1 * in[x][1] + w2 * in[x][2];
  }
  // The upper bound is exclusive, so the small excess is what admits a grey of exactly 1. NaN and
  // infinite values fail here too.
  if (!cv::checkRange(grey, true, nullptr, 0.0, 1.0 + 1e-7)) return false;
  ::math::preprocessForBetterPrecalc(grey, image);
  return true;
}

}  // namespace bench
