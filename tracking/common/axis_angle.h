#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace ot::tracking {

// Axis and angle of the rotation in the upper 3 x 3 block of m (column-major,
// m[c][r] is column c, row r), angle in [0, pi]:
// - a rotation within float rounding of the identity (antisymmetric part
//   below 1e-6) gives angle 0 and axis (1, 0, 0);
// - a nearly symmetric block (antisymmetric part below 0.01) that is not
//   close to the identity is a half turn: angle pi, the axis from the
//   diagonal with the fallbacks (0, 0.7071, 0.7071), (0.7071, 0, 0.7071),
//   (0.7071, 0.7071, 0) when its largest entry is degenerate;
// - otherwise axis = antisymmetric part / its length and angle = acos((trace
//   - 1) / 2), computed as atan2 of the sine (half the antisymmetric part's
//   length) and that cosine, which keeps float's digits at small angles and
//   gives no NaN for a block that is not quite orthonormal.
// Small rotations near the identity (below about 0.3 to 0.5 degrees, where
// the antisymmetric part is below 0.01) keep their true angle the same way;
// they are not rounded to 0. R(axis, angle) (axisAngleMatrix) gives the
// block back.
void axisAngle(const glm::mat4& m, glm::vec3& axis, float& angle);

// The rotation by angle (radians) about the normalised axis, counter-
// clockwise looking down the axis (GLM's axisAngleMatrix).
glm::mat4 axisAngleMatrix(const glm::vec3& axis, float angle);

}  // namespace ot::tracking
