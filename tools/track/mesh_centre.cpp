/*
 * Splits large coordinates into small points and one offset. Centring subtracts the box's centre
 * from the points and adds it to the mesh's stored centre, which callers then pass to the pose
 * conversions. A zero centre marks an unmoved mesh.
 */
#include "tools/track/mesh_centre.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include "tools/track/pose_geometry.h"

namespace ot::track {

bool farFromOrigin(const glm::dvec3& lo, const glm::dvec3& hi) {
  // Halving before adding keeps the sum of two huge bounds from overflowing.
  const glm::dvec3 mid = 0.5 * lo + 0.5 * hi;
  const double out = std::max({std::fabs(mid.x), std::fabs(mid.y), std::fabs(mid.z)});
  // A unit cube's diagonal is about 1.73, so its centre must pass 173.2 along one axis; (150, 150,
  // 150) still counts as near.
  return out > kFarFromOriginRatio * glm::length(hi - lo);
}

glm::dvec3 boxCentre(const PolyMesh& mesh) {
  glm::dvec3 lo(1e300), hi(-1e300);
  for (const glm::dvec3& p : mesh.points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  return mesh.points.empty() ? glm::dvec3(0.0) : 0.5 * (lo + hi);
}

void centreFarMesh(PolyMesh& mesh) {
  if (mesh.points.empty()) return;
  glm::dvec3 lo(std::numeric_limits<double>::max()), hi(-std::numeric_limits<double>::max());
  for (const glm::dvec3& p : mesh.points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  if (!farFromOrigin(lo, hi)) return;
  const glm::dvec3 mid = 0.5 * lo + 0.5 * hi;
  for (glm::dvec3& p : mesh.points) p -= mid;
  // Added, not assigned, so point plus centre still gives the file's position if a centre was
  // already held.
  mesh.centre += mid;
}

Pose poseFromFileFrame(const Pose& camFromFile, const glm::dvec3& centre) {
  if (centre == glm::dvec3(0.0)) return camFromFile;
  Pose out = camFromFile;
  // With no rotation, centre z 1000 and translation z -995 give 5.
  out.translation += rotationMatrix(camFromFile.rotation) * centre;
  return out;
}

Pose poseToFileFrame(const Pose& camFromCentred, const glm::dvec3& centre) {
  if (centre == glm::dvec3(0.0)) return camFromCentred;
  Pose out = camFromCentred;
  out.translation -= rotationMatrix(camFromCentred.rotation) * centre;
  return out;
}

// At 9 digits 1234567.1234 would be written as 1234567.12.
int fileDigits(const glm::dvec3& centre) { return centre == glm::dvec3(0.0) ? 9 : 17; }

}  // namespace ot::track
