/*
 * Converts between positions and surface points, which are three barycentric weights paired with
 * three point indices that run across all meshes of a Geo. Going to a position, the indices are
 * checked and the corners blended by weight. Going back, a face is split into a fan of triangles,
 * math::barycentric computes the weights in each, and the corners are shifted from mesh-local to
 * flat indices. Stream operators write and read the same six fields in the same order.
 */
#include "core/geo/surface_point.h"

#include <istream>
#include <ostream>
#include <string>

#include <glm/geometric.hpp>

#include "core/geo/geo.h"
#include "core/geo/geometry_error.h"

namespace rg {

// Comparison is exact and ordered: the same position with its corners listed in another order is
// not equal.
bool operator==(const SurfacePoint& a, const SurfacePoint& b) {
  return a.barycentric.x == b.barycentric.x && a.barycentric.y == b.barycentric.y &&
         a.barycentric.z == b.barycentric.z && a.pointIdxs == b.pointIdxs;
}

std::ostream& operator<<(std::ostream& os, const SurfacePoint& sp) {
  return os << static_cast<double>(sp.barycentric.x) << ' ' << static_cast<double>(sp.barycentric.y)
            << ' ' << static_cast<double>(sp.barycentric.z) << ' ' << sp.pointIdxs[0] << ' '
            << sp.pointIdxs[1] << ' ' << sp.pointIdxs[2];
}

std::istream& operator>>(std::istream& is, SurfacePoint& sp) {
  // Field by field through a temporary: the stream zeroes a value whose
  // conversion fails, and the field at fault is to keep its old value.
  for (int k = 0; k < 3; ++k) {
    float weight = 0.0f;
    // Fields read before the failure keep their new values, so sp can be partly updated; the
    // stream state tells the caller.
    if (!(is >> weight)) return is;
    sp.barycentric[k] = weight;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    unsigned long long idx = 0;
    if (!(is >> idx)) return is;
    sp.pointIdxs[k] = static_cast<std::size_t>(idx);
  }
  return is;
}

bool barIsInsideTriangle(const glm::vec3& barycentric) {
  // Zero counts as inside, so edges and corners belong to the triangle. No upper bound is needed
  // for weights that sum to 1, and a NaN weight fails.
  return barycentric.x >= 0.0f && barycentric.y >= 0.0f && barycentric.z >= 0.0f;
}

bool pointValid(const Geo& geo, std::size_t flatPointIdx) {
  return flatPointIdx < geo.pointsCount();
}

bool surfacePointValid(const Geo& geo, const SurfacePoint& sp) {
  return pointValid(geo, sp.pointIdxs[0]) && pointValid(geo, sp.pointIdxs[1]) &&
         pointValid(geo, sp.pointIdxs[2]);
}

void checkSurfacePoint(const Geo& geo, const SurfacePoint& sp) {
  for (std::size_t k = 0; k < 3; ++k) {
    if (!pointValid(geo, sp.pointIdxs[k]))
      throw GeometryError("surface point corner " + std::to_string(k) + " names flat point " +
                          std::to_string(sp.pointIdxs[k]) +
                          ", which is out of range (points in the geometry: " +
                          std::to_string(geo.pointsCount()) + ")");
  }
}

glm::vec3 getPoint(const Geo& geo, std::size_t flatPointIdx) { return geo.point(flatPointIdx); }

bool getSurfacePoint(const Geo& geo, const SurfacePoint& sp, glm::vec3& position) {
  // On failure position is left untouched.
  if (!surfacePointValid(geo, sp)) return false;
  const glm::vec3 p0 = getPoint(geo, sp.pointIdxs[0]);
  const glm::vec3 p1 = getPoint(geo, sp.pointIdxs[1]);
  const glm::vec3 p2 = getPoint(geo, sp.pointIdxs[2]);
  // Weights are used as given, without normalising. Weights (0.5, 0.25, 0.25) on corners (0,0,0),
  // (4,0,0), (0,4,0) give (1,1,0).
  position = (sp.barycentric.x * p0 + sp.barycentric.y * p1) + sp.barycentric.z * p2;
  return true;
}

bool getSurfacePoint(const Geo& geo, std::size_t flatFaceIdx, const glm::vec3& point,
                     SurfacePoint& sp) {
  const std::size_t meshIdx = geo.meshIdxOfFace(flatFaceIdx);
  const Mesh& mesh = geo.mesh(meshIdx);
  // The face view wants an index within its mesh: if earlier meshes hold 10 faces, flat face 12 is
  // local face 2.
  const Mesh::ConstFaceView face = mesh.face(flatFaceIdx - geo.cumulativeFacesCount(meshIdx));
  const std::size_t n = face.size();
  if (n < 3) return false;

  const std::size_t pointOffset = geo.cumulativePointsCount(meshIdx);
  const glm::vec3& v0 = mesh.point(face[0]);
  float bestDen = 0.0f;
  bool found = false;
  // Fans the face out from corner 0: five corners give the triangles (0,1,2), (0,2,3) and (0,3,4).
  for (std::size_t k = 1; k + 1 < n; ++k) {
    float u = 0.0f, v = 0.0f, w = 0.0f, den = 0.0f;
    math::barycentric(point, v0, mesh.point(face[k]), mesh.point(face[k + 1]), u, v, w, &den);
    // den grows with the squared area, so the largest triangle containing the point wins and a tie
    // keeps the earlier one. Starting from 0 also rejects degenerate triangles, whose weights come
    // from a division by zero.
    if (den > bestDen && u >= 0.0f && v >= 0.0f && w >= 0.0f) {
      bestDen = den;
      found = true;
      sp.barycentric = glm::vec3(u, v, w);
      sp.pointIdxs = {pointOffset + face[0], pointOffset + face[k], pointOffset + face[k + 1]};
    }
  }
  return found;
}

std::vector<glm::vec3> toObjectPoints(const Geo& geo, const std::vector<SurfacePoint>& sps) {
  std::vector<glm::vec3> points;
  points.reserve(sps.size());
  for (const SurfacePoint& sp : sps) {
    glm::vec3 position;
    // Points with an index out of range are skipped, so the result can be shorter than sps and
    // positions may not line up with it.
    if (getSurfacePoint(geo, sp, position)) points.push_back(position);
  }
  return points;
}

}  // namespace rg

namespace math {

void barycentric(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                 float& u, float& v, float& w, float* d) {
  const glm::vec3 e0 = b - a;
  const glm::vec3 e1 = c - a;
  const glm::vec3 e2 = p - a;
  const float d00 = glm::dot(e0, e0);
  const float d01 = glm::dot(e0, e1);
  const float d11 = glm::dot(e1, e1);
  // This is the squared double area. Corners (0,0,0), (4,0,0), (0,4,0) give 16 * 16 - 0 = 256, and
  // p = (1,1,0) then yields v = w = 16 * 4 / 256 = 0.25 and u = 0.5.
  const float den = d00 * d11 - d01 * d01;
  if (d) *d = den;
  const float inv = 1.0f / den;
  const float d20 = glm::dot(e2, e0);
  const float d21 = glm::dot(e2, e1);
  v = (d11 * d20 - d01 * d21) * inv;
  w = (d00 * d21 - d01 * d20) * inv;
  // Taking u as the remainder makes the weights sum to 1 up to rounding. A point off the plane
  // gets the weights of its projection onto it.
  u = 1.0f - v - w;
}

}  // namespace math
