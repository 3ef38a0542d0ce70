#pragma once

// How far apart two poses draw a mesh: the image distance of its corners,
// the ones a pose shows.

#include <cstddef>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "tools/track/pose_geometry.h"
#include "tools/track/track_types.h"

namespace ot::track {

// The pixel a point of the object projects to at the pose.
inline glm::dvec2 projected(const Intrinsics& k, const Pose& pose, const glm::dvec3& pointInObject) {
  const glm::dvec3 c = rotationMatrix(pose.rotation) * pointInObject + pose.translation;
  return {k.fx * c.x / c.z + k.cx, k.fy * c.y / c.z + k.cy};
}

// The mean image distance of the given mesh points between two poses.
inline double cornersOffPx(const PolyMesh& m, const Intrinsics& k, const Pose& a, const Pose& b,
                           const std::vector<std::size_t>& corners) {
  double sum = 0.0;
  for (const std::size_t i : corners)
    sum += glm::length(projected(k, a, m.points[i]) - projected(k, b, m.points[i]));
  return sum / double(corners.size());
}

// The mesh points the pose shows: an end of a visible edge.
inline std::vector<std::size_t> visibleCorners(const PolyMesh& m, const Intrinsics& k, const Pose& pose) {
  const auto edges = visibleEdges(m, k, pose);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < m.points.size(); ++i) {
    const glm::dvec2 q = projected(k, pose, m.points[i]);
    for (const auto& [a, b] : edges)
      if (glm::length(a - q) < 1.0 || glm::length(b - q) < 1.0) {
        out.push_back(i);
        break;
      }
  }
  return out;
}

}  // namespace ot::track
