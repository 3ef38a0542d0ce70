#pragma once

#include <algorithm>
#include <cmath>

#include <glm/mat3x3.hpp>

#include "tools/track/pose_geometry.h"
#include "tools/track/track_types.h"

namespace ot::track {

// The mean distance (pixels) between the mesh's points drawn at pose `a`
// and at pose `b`.
inline double drawnApartPx(const PolyMesh& mesh, const Intrinsics& k, const Pose& a, const Pose& b) {
  const glm::dmat3 ra = rotationMatrix(a.rotation), rb = rotationMatrix(b.rotation);
  double sum = 0.0;
  for (const glm::dvec3& p : mesh.points) {
    const glm::dvec3 ca = ra * p + a.translation, cb = rb * p + b.translation;
    sum += std::hypot(k.fx * (ca.x / ca.z - cb.x / cb.z), k.fy * (ca.y / ca.z - cb.y / cb.z));
  }
  return sum / double(std::max<std::size_t>(1, mesh.points.size()));
}

}  // namespace ot::track
