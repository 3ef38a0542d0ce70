#include "adjust/edges/gradient.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace edges::details {
namespace {

// dx, dy of the image (scaled to 1 on a unit ramp).
void calcDerivatives(const cv::Mat_<float>& image, Gradient::DerivationMethod derivation,
                     cv::Mat& dx, cv::Mat& dy) {
  // The scale is a power of two, so applying it inside the filter rounds
  // exactly as multiplying the raw result would.
  if (derivation == Gradient::DerivationMethod::Scharr) {
    cv::Scharr(image, dx, CV_32F, 1, 0, 0.03125, 0.0, cv::BORDER_DEFAULT);
    cv::Scharr(image, dy, CV_32F, 0, 1, 0.03125, 0.0, cv::BORDER_DEFAULT);
  } else {
    cv::Sobel(image, dx, CV_32F, 1, 0, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(image, dy, CV_32F, 0, 1, 3, 0.125, 0.0, cv::BORDER_DEFAULT);
  }
}

float magnitudeOf(float x, float y) { return std::sqrt(x * x + y * y); }

}  // namespace

Gradient::Gradient() = default;

Gradient::Gradient(const cv::Mat_<float>& image, bool normalize, InterpolationMethod interpolation,
                   DerivationMethod derivation)
    : interpolation_(interpolation) {
  if (image.empty()) {
    maxMagnitudeValue_ = normalize ? 1.0f : 0.0f;
    return;
  }
  cv::Mat dx, dy;
  calcDerivatives(image, derivation, dx, dy);
  const int rows = image.rows, cols = image.cols;
  auto out = std::make_shared<Derivatives>(rows, cols);

  // Magnitudes, in one row for the selections (NaN ranks as 0).
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  std::vector<float> magnitudes(n);
  float maxMagnitude = 0.0f;
  for (int r = 0; r < rows; ++r) {
    const float* px = dx.ptr<float>(r);
    const float* py = dy.ptr<float>(r);
    float* m = magnitudes.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    for (int c = 0; c < cols; ++c) {
      const float v = magnitudeOf(px[c], py[c]);
      m[c] = std::isnan(v) ? 0.0f : v;
      maxMagnitude = std::max(maxMagnitude, m[c]);
    }
  }

  // Plain field: the derivatives as they are.
  double lo = 0.0, hi = 0.0;
  bool scale = false, onlyDivide = false;
  float d = 0.0f;
  if (!normalize) {
    maxMagnitudeValue_ = maxMagnitude;
  } else {
    maxMagnitudeValue_ = 1.0f;
    const std::size_t kLo = static_cast<std::size_t>(0.1 * static_cast<double>(n));
    const std::size_t kHi = static_cast<std::size_t>(0.995 * static_cast<double>(n));
    std::nth_element(magnitudes.begin(), magnitudes.begin() + kLo, magnitudes.end());
    if (kHi > kLo)
      std::nth_element(magnitudes.begin() + kLo + 1, magnitudes.begin() + kHi, magnitudes.end());
    lo = static_cast<double>(0.99f * magnitudes[kLo]);
    hi = static_cast<double>(magnitudes[kHi]);
    if (!(std::fabs(static_cast<float>(hi)) < 1e-5f)) {
      scale = true;
      d = static_cast<float>(hi) - static_cast<float>(lo);
      onlyDivide = std::fabs(d) < 1e-5f;
    }
  }

  const float loF = static_cast<float>(lo);
  const float invHi = 1.0f / static_cast<float>(hi);
  const float invD = 1.0f / d;
  for (int r = 0; r < rows; ++r) {
    const float* px = dx.ptr<float>(r);
    const float* py = dy.ptr<float>(r);
    cv::Vec2f* o = out->ptr<cv::Vec2f>(r);
    if (!scale) {
      for (int c = 0; c < cols; ++c) o[c] = cv::Vec2f(px[c], py[c]);
    } else if (onlyDivide) {
      for (int c = 0; c < cols; ++c) o[c] = cv::Vec2f(px[c] * invHi, py[c] * invHi);
    } else {
      for (int c = 0; c < cols; ++c) {
        const float m = magnitudeOf(px[c], py[c]);
        if (!(static_cast<double>(m) >= lo)) {  // below lo, or NaN
          o[c] = cv::Vec2f(0.0f, 0.0f);
          continue;
        }
        float gx = px[c], gy = py[c];
        if (lo > 0.0) {
          gx -= loF * gx / m;
          gy -= loF * gy / m;
        }
        gx *= invD;
        gy *= invD;
        if (static_cast<double>(m) > hi) {
          const float len = magnitudeOf(gx, gy);
          gx /= len;
          gy /= len;
        }
        o[c] = cv::Vec2f(gx, gy);
      }
    }
  }

  derivatives_ = std::move(out);
  data_ = reinterpret_cast<const float*>(derivatives_->data);
  stride_ = derivatives_->step[0] / sizeof(float);
  rows_ = rows;
  cols_ = cols;
}

const Gradient::Derivatives& Gradient::derivatives() const {
  static const Derivatives empty;
  return derivatives_ ? *derivatives_ : empty;
}

GradientLvls buildGradientLvls(const cv::Mat_<float>& image) {
  cv::Mat_<float> b1, b2;
  cv::GaussianBlur(image, b1, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_DEFAULT);
  cv::GaussianBlur(b1, b2, cv::Size(11, 11), 0.0, 0.0, cv::BORDER_DEFAULT);
  using G = Gradient;
  return {G(image, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel),
          G(b1, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel),
          G(b2, true, G::InterpolationMethod::Bilinear, G::DerivationMethod::Sobel)};
}

}  // namespace edges::details
