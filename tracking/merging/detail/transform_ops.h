#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "tracking/common/axis_angle.h"

// Rigid-transform arithmetic of the pass merger, private to the merging
// module. Transforms are column-major GLM matrices (m[c][r] is column c,
// row r) of a rotation and a translation; rot(x) is the upper-left 3 x 3
// block of x and its translation is (x[3][0], x[3][1], x[3][2]).
namespace ot::merging::detail {

// The difference of a relative to b: rot(a) = rot(b) * R(axis, angle), the
// rotation R applied on b's own side, and a's translation minus b's.
struct TransformDifference {
  glm::vec3 translation{0.0f};
  glm::vec3 axis{1.0f, 0.0f, 0.0f};
  float angle = 0.0f;  // radians, in [0, pi]
};

// The shared rotation helpers (tracking/common/axis_angle.h): small
// rotations keep their angle.
using ot::tracking::axisAngle;
using ot::tracking::axisAngleMatrix;

// a relative to b (see TransformDifference).
TransformDifference subtract(const glm::mat4& a, const glm::mat4& b);

// The transform a fraction t of the way from a to b: the rotation turns from
// rot(a) at a constant rate about one fixed axis (that of rot(b) rot(a)^T),
// the translation moves linearly, the bottom row is (0, 0, 0, 1). t = 0
// returns a and t = 1 returns b, bit for bit.
glm::mat4 makeLinearInterpolation(const glm::mat4& a, const glm::mat4& b, float t);

// x moved by the fraction f of d: x * axisAngleMatrix(d.axis, f d.angle)
// (turns x about its own origin, leaves its translation column), then f
// d.translation added to the translation. f = 0 returns x unchanged.
glm::mat4 applyFraction(const glm::mat4& x, float f, const TransformDifference& d);

}  // namespace ot::merging::detail
