#pragma once

#include <cmath>

#include <glm/mat4x4.hpp>

namespace ot::merging::mergetest {

// Angle in degrees of the rotation between the upper 3 x 3 blocks of a and
// b, by atan2 of the sine (from the antisymmetric part of Ra^T Rb) and the
// cosine (from its trace), in double: exact to float rounding of the
// matrices even for angles of a hundredth of a degree, where an acos of the
// trace alone loses most digits.
inline double rotationAngleDeg(const glm::mat4& a, const glm::mat4& b) {
  double r[3][3];  // r[c][rw] = (Ra^T Rb)[rw][c]
  for (int c = 0; c < 3; ++c)
    for (int rw = 0; rw < 3; ++rw) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += static_cast<double>(a[rw][k]) * b[c][k];
      r[c][rw] = s;
    }
  const double ax = r[1][2] - r[2][1], ay = r[2][0] - r[0][2], az = r[0][1] - r[1][0];
  const double sine2 = std::sqrt(ax * ax + ay * ay + az * az);  // 2 sin
  const double cosine2 = r[0][0] + r[1][1] + r[2][2] - 1.0;     // 2 cos
  return std::atan2(sine2, cosine2) * 180.0 / M_PI;
}

}  // namespace ot::merging::mergetest
