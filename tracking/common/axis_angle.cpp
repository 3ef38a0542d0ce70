#include "tracking/common/axis_angle.h"

#include <cmath>

#include <glm/gtc/constants.hpp>
#include <glm/gtx/matrix_interpolation.hpp>

namespace ot::tracking {

void axisAngle(const glm::mat4& m, glm::vec3& axis, float& angle) {
  constexpr float kSymmetric = 0.01f;    // antisymmetric part: no well-defined axis
  constexpr float kIdentity = 0.1f;      // symmetric part and trace: near the identity
  constexpr float kExactlyZero = 1e-6f;  // antisymmetric part of float rounding only

  // The antisymmetric part is 2 sin(angle) * axis.
  const float ax = m[1][2] - m[2][1];
  const float ay = m[2][0] - m[0][2];
  const float az = m[0][1] - m[1][0];
  const float trace = m[0][0] + m[1][1] + m[2][2];

  if (std::abs(ax) < kSymmetric && std::abs(ay) < kSymmetric && std::abs(az) < kSymmetric) {
    if (std::abs(m[1][0] + m[0][1]) < kIdentity && std::abs(m[2][0] + m[0][2]) < kIdentity &&
        std::abs(m[2][1] + m[1][2]) < kIdentity && std::abs(trace - 3.0f) < kIdentity) {
      // Near the identity. A bare angle-0 answer here would make every
      // rotation below half a degree vanish from the blends and the bends,
      // so the small angle is kept: sin = |a| / 2, cos = (trace - 1) / 2.
      const float s = std::sqrt(ax * ax + ay * ay + az * az);
      if (s < kExactlyZero) {
        angle = 0.0f;
        axis = glm::vec3(1.0f, 0.0f, 0.0f);
        return;
      }
      angle = std::atan2(0.5f * s, 0.5f * (trace - 1.0f));
      axis = glm::vec3(ax / s, ay / s, az / s);
      return;
    }
    // A half turn: R = 2 n n^T - I, so n comes from the diagonal and the
    // symmetric off-diagonal entries.
    angle = glm::pi<float>();
    const float xx = (m[0][0] + 1.0f) / 2.0f;
    const float yy = (m[1][1] + 1.0f) / 2.0f;
    const float zz = (m[2][2] + 1.0f) / 2.0f;
    const float xy = (m[1][0] + m[0][1]) / 4.0f;
    const float xz = (m[2][0] + m[0][2]) / 4.0f;
    const float yz = (m[2][1] + m[1][2]) / 4.0f;
    if (xx > yy && xx > zz) {
      if (xx < kSymmetric) {
        axis = glm::vec3(0.0f, 0.7071f, 0.7071f);
      } else {
        const float x = std::sqrt(xx);
        axis = glm::vec3(x, xy / x, xz / x);
      }
    } else if (yy > zz) {
      if (yy < kSymmetric) {
        axis = glm::vec3(0.7071f, 0.0f, 0.7071f);
      } else {
        const float y = std::sqrt(yy);
        axis = glm::vec3(xy / y, y, yz / y);
      }
    } else {
      if (zz < kSymmetric) {
        axis = glm::vec3(0.7071f, 0.7071f, 0.0f);
      } else {
        const float z = std::sqrt(zz);
        axis = glm::vec3(xz / z, yz / z, z);
      }
    }
    return;
  }

  float s = std::sqrt(ax * ax + ay * ay + az * az);
  if (std::abs(s) < 0.001f) s = 1.0f;
  // The angle whose cosine is (trace - 1) / 2, taken with its sine s / 2:
  // acos alone loses a third of float's digits at a degree, and a block that
  // is not quite orthonormal could push its argument out of [-1, 1].
  angle = std::atan2(0.5f * s, 0.5f * (trace - 1.0f));
  axis = glm::vec3(ax / s, ay / s, az / s);
}

glm::mat4 axisAngleMatrix(const glm::vec3& axis, float angle) {
  return glm::axisAngleMatrix(axis, angle);
}

}  // namespace ot::tracking
