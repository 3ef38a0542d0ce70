#include "tracking/merging/detail/transform_ops.h"

#include <cmath>

#include <glm/gtc/constants.hpp>
#include <glm/gtx/matrix_interpolation.hpp>
#include <glm/mat3x3.hpp>

namespace ot::merging::detail {

TransformDifference subtract(const glm::mat4& a, const glm::mat4& b) {
  TransformDifference d;
  d.translation = glm::vec3(a[3]) - glm::vec3(b[3]);
  const glm::mat3 r = glm::transpose(glm::mat3(b)) * glm::mat3(a);
  axisAngle(glm::mat4(r), d.axis, d.angle);
  return d;
}

glm::mat4 makeLinearInterpolation(const glm::mat4& a, const glm::mat4& b, float t) {
  if (t == 0.0f) return a;
  if (t == 1.0f) return b;
  // ra = rot(a) with no translation and 1 in the corner. The products below
  // skip the terms that multiply ra's zero translation and projective row:
  // the same sums as the full 4 x 4 products, a third of the work.
  const glm::mat3 ra(a);
  const glm::mat3 delta = glm::mat3(b) * glm::transpose(ra);
  glm::vec3 axis;
  float angle;
  axisAngle(glm::mat4(delta), axis, angle);
  const glm::mat4 turn = axisAngleMatrix(axis, angle * t);
  glm::mat4 out;
  for (int c = 0; c < 3; ++c) out[c] = turn[0] * ra[c][0] + turn[1] * ra[c][1] + turn[2] * ra[c][2];
  // Whole-column arithmetic (the same per-element sums) keeps the compiler
  // from writing the column piecewise and reading it back whole.
  out[3] = a[3] + t * (b[3] - a[3]);
  out[3][3] = 1.0f;
  return out;
}

glm::mat4 applyFraction(const glm::mat4& x, float f, const TransformDifference& d) {
  if (f == 0.0f) return x;
  // x * R for a rotation R: the columns of x's 3 x 3 part turn, its
  // translation column stays (the product's terms with R's zero entries
  // left out).
  const glm::mat4 r = axisAngleMatrix(d.axis, f * d.angle);
  glm::mat4 out;
  for (int c = 0; c < 3; ++c) out[c] = x[0] * r[c][0] + x[1] * r[c][1] + x[2] * r[c][2];
  out[3] = x[3] + glm::vec4(f * d.translation, 0.0f);
  return out;
}

}  // namespace ot::merging::detail
