#pragma once

#include <algorithm>
#include <cstdint>

#include <glm/vec2.hpp>
#include <opencv2/core.hpp>

namespace ot::track::lock::detail {

// Bilinear grey level at (x, y); the caller keeps the point inside the frame.
inline float greyAt(const cv::Mat& grey, double x, double y) {
  const int c = std::min(int(x), grey.cols - 2), r = std::min(int(y), grey.rows - 2);
  const float fx = float(x - c), fy = float(y - r);
  const std::uint8_t* a = grey.ptr<std::uint8_t>(r) + c;
  const std::uint8_t* b = grey.ptr<std::uint8_t>(r + 1) + c;
  return (1.0f - fy) * ((1.0f - fx) * a[0] + fx * a[1]) + fy * ((1.0f - fx) * b[0] + fx * b[1]);
}

// The grey-level derivatives at q across the drawn edge (along its normal
// n, averaged over 5 pixels along its tangent e) and along it (averaged
// over 3 pixels across), in levels per pixel.
struct Derivatives {
  float across = 0.0f, along = 0.0f;
};

Derivatives derivativesAt(const cv::Mat& grey, const glm::dvec2& q, const glm::dvec2& n,
                          const glm::dvec2& e);

}  // namespace ot::track::lock::detail
