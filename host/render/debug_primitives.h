#pragma once

namespace cn::render {

// A residual: a stippled line (factor 1, pattern 0x00FF) from `from` to `to`
// and a dot of size 3 at `to`, in the caller's colour and matrices. Leaves
// line stipple disabled and the point size at 3. Instantiated for glm::vec2
// and glm::vec3.
template <typename Point>
void drawResidual(const Point& from, const Point& to);

}  // namespace cn::render
