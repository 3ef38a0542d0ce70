/*
 * Builds small open meshes by listing points in a fixed order and then faces that index into it,
 * so a builder's point loops and its index formula must change together. The meshes sit around the
 * origin, which is where the pose built here aims its camera.
 */
#include "tests/tools/track/support/open_surfaces.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "tools/track/pose_geometry.h"

namespace ot::track {

PolyMesh unitQuad() {
  PolyMesh m;
  m.points = {{-0.5, -0.5, 0.0}, {0.5, -0.5, 0.0}, {0.5, 0.5, 0.0}, {-0.5, 0.5, 0.0}};
  m.faces = {{0, 1, 2, 3}};
  return m;
}

PolyMesh terrainPatch(int n) {
  PolyMesh m;
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) {
      const double x = -1.0 + 2.0 * i / n, y = -1.0 + 2.0 * j / n;
      m.points.emplace_back(x, y, 0.15 * std::sin(2.5 * x) * std::cos(2.0 * y));
    }
  // Rows of n + 1 points follow one another, as the loop above adds them: with n = 8, at(1, 2) is
  // 2 * 9 + 1 = 19.
  const auto at = [n](int i, int j) { return std::uint32_t(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      m.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  return m;
}

PolyMesh openCup(int segments) {
  const double radius[3] = {0.35, 0.45, 0.5}, height[3] = {0.5, 0.0, -0.5};
  PolyMesh m;
  m.points.emplace_back(0.0, height[0], 0.0);
  for (int ring = 0; ring < 3; ++ring)
    for (int s = 0; s < segments; ++s) {
      const double a = 2.0 * M_PI * s / segments;
      m.points.emplace_back(radius[ring] * std::cos(a), height[ring], radius[ring] * std::sin(a));
    }
  // Point 0 is the bottom's centre, so the rings start at 1. The modulo joins the last step to the
  // first: with 24 segments, at(0, 24) is 1, the same as at(0, 0).
  const auto at = [segments](int ring, int s) {
    return std::uint32_t(1 + ring * segments + (s % segments));
  };
  // Seen from below (+y, outside the bottom) the bottom's corners run
  // counter-clockwise; the wall's seen from outside.
  for (int s = 0; s < segments; ++s) m.faces.push_back({0, at(0, s + 1), at(0, s)});
  for (int ring = 0; ring < 2; ++ring)
    for (int s = 0; s < segments; ++s)
      m.faces.push_back({at(ring, s), at(ring, s + 1), at(ring + 1, s + 1), at(ring + 1, s)});
  return m;
}

PolyMesh turnedRound(const PolyMesh& mesh) {
  PolyMesh out = mesh;
  for (auto& f : out.faces) std::reverse(f.begin(), f.end());
  return out;
}

Pose lookingFrom(const glm::dvec3& direction, double distance) {
  const glm::dvec3 forward = -glm::normalize(direction);
  // Close to the y axis the cross product below would shrink towards zero and could not be
  // normalised, so z takes over as the reference.
  const glm::dvec3 down = std::fabs(forward.y) < 0.99 ? glm::dvec3(0.0, 1.0, 0.0) : glm::dvec3(0.0, 0.0, 1.0);
  const glm::dvec3 x = glm::normalize(glm::cross(down, forward));
  const glm::dvec3 y = glm::cross(forward, x);
  // Rows of camFromObject: the camera's axes in the object's frame.
  const glm::dmat3 r = glm::transpose(glm::dmat3(x, y, forward));
  Pose pose;
  pose.rotation = rotationVector(r);
  // The camera stands at -forward * distance, which is (0, 0, -distance) along its own axes, so
  // the translation comes to (0, 0, distance).
  pose.translation = -(r * (-forward * distance));
  return pose;
}

}  // namespace ot::track
