#pragma once

#include <glm/mat4x4.hpp>

#include "tracking/merging/detail/transform_ops.h"

// The four element operations of the pass merger, per element type. The
// merger's fractions and weights are doubles; they are narrowed to float
// before they scale a difference, so float results keep float precision
// whatever the platform's intermediate precision.
namespace ot::merging::detail {

template <typename T>
struct ElementOps;

template <>
struct ElementOps<float> {
  using Difference = float;
  static float midpoint(float a, float b) { return a + (b - a) * 0.5f; }
  // b relative to a.
  static float difference(float a, float b) { return b - a; }
  static float apply(float x, double f, float d) { return x + static_cast<float>(f) * d; }
  // w = 1 gives b itself: a + (b - a) can miss it by a rounding.
  static float blend(float a, float b, double w) {
    return w == 1.0 ? b : a + static_cast<float>(w) * (b - a);
  }
};

template <>
struct ElementOps<glm::mat4> {
  using Difference = TransformDifference;
  static glm::mat4 midpoint(const glm::mat4& a, const glm::mat4& b) {
    return makeLinearInterpolation(a, b, 0.5f);
  }
  static TransformDifference difference(const glm::mat4& a, const glm::mat4& b) {
    return subtract(b, a);
  }
  static glm::mat4 apply(const glm::mat4& x, double f, const TransformDifference& d) {
    return applyFraction(x, static_cast<float>(f), d);
  }
  static glm::mat4 blend(const glm::mat4& a, const glm::mat4& b, double w) {
    return makeLinearInterpolation(a, b, static_cast<float>(w));
  }
};

}  // namespace ot::merging::detail
