#pragma once

#include <glm/vec3.hpp>

namespace edges::details::precalc {

// The orthographic projection of the visibility precalculation: x and y of
// a view-space point pass unchanged, and its depth maps linearly so that
// the geometry's upper view-space depth (nearest to the camera) goes to -1
// and its lower depth to 1:
//   (p.x, p.y, (p.z - lower) * (-2) / (upper - lower) + 1).
// Equal depths give non-finite depths. Wrapped in a
// cn::render::StretchingProjector set to the geometry's x-y range in view
// space, 800 x 800 pixels, near = -upper and far = -lower.
struct OrthoProjector {
  float lower;
  float upper;

  glm::vec3 operator()(const glm::vec3& pointInView) const;
};

}  // namespace edges::details::precalc
