#pragma once

namespace cn::render {

// The residual between a measured and a predicted position: a stippled line
// (factor 1, pattern 0x00FF) from `from` to `to`, then a 3-pixel point at
// `to`, in the caller's colour and matrices. Call outside glBegin/glEnd.
// Leaves line stipple disabled and the point size at 3. Instances for
// glm::vec2 and glm::vec3.
template <typename Point>
void drawResidual(const Point& from, const Point& to);

}  // namespace cn::render
