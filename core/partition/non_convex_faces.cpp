#include "core/partition/non_convex_faces.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/ext/vector_double2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/mesh_builder.h"
#include "core/partition/convex_partition.h"
#include "ndk/Box.h"

namespace rg::detail {
namespace {

using Corners = std::vector<std::size_t>;  // positions within one face
using PointsRange = utils::Range<Mesh::ConstPointsIt>;

DD::Image::Vector3 toVector3(const glm::vec3& p) { return {p.x, p.y, p.z}; }
glm::vec3 toVec3(const DD::Image::Vector3& v) { return {v.x, v.y, v.z}; }

// Positions of the corners kept: each corner whose point differs from that
// of the corner kept before it, then without a last one equal to the first.
void uniqueCorners(Mesh::ConstFaceView face, PointsRange points, Corners& corners) {
  corners.clear();
  const std::size_t n = face.size();
  if (n == 0) return;
  corners.push_back(0);
  for (std::size_t k = 1; k < n; ++k)
    if (points[face[k]] != points[face[corners.back()]]) corners.push_back(k);
  if (points[face[corners.back()]] == points[face[corners.front()]]) corners.pop_back();
}

// The corners in the plane of the box's two largest extents (the smallest
// dropped; ties drop X before Y before Z), centred on the box and scaled by
// one over its diagonal.
void toPlaneFace(Mesh::ConstFaceView face, const Corners& corners, PointsRange points,
                 const DD::Image::Box3& box, std::vector<glm::vec2>& plane) {
  const glm::vec3 lo = toVec3(box.min());
  const glm::vec3 hi = toVec3(box.max());
  const glm::vec3 c = (lo + hi) * 0.5f;
  const glm::vec3 d = hi - lo;
  int u;
  int v;
  if (d.x <= d.y && d.x <= d.z) {
    u = 2;
    v = 1;
  } else if (d.y <= d.z) {
    u = 0;
    v = 2;
  } else {
    u = 0;
    v = 1;
  }
  const float s = 0.5f / (0.5f * std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
  plane.clear();
  for (const std::size_t k : corners) {
    const glm::vec3& p = points[face[k]];
    plane.emplace_back((p[u] - c[u]) * s, (p[v] - c[v]) * s);
  }
}

// The four plane corners turn the same way at every corner, each turn by
// far more than the rounding of the partition's orientation tests (the
// corners are within about 0.5 of the origin, so a cross product is off by
// less than 1e-15). The exact and the rounded tests then agree on every
// triple of corners, and the optimal partition of such a quad is the quad
// itself, its corners in order.
bool clearlyConvexQuad(const std::vector<glm::vec2>& plane) {
  constexpr double kMargin = 1e-10;
  int positive = 0;
  int negative = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const glm::dvec2 a(plane[k]);
    const glm::dvec2 b(plane[(k + 1) % 4]);
    const glm::dvec2 c(plane[(k + 2) % 4]);
    const double turn = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    if (turn > kMargin)
      ++positive;
    else if (turn < -kMargin)
      ++negative;
  }
  return positive == 4 || negative == 4;
}

// Convex pieces of the face as lists of corner positions; empty when the
// face is to stay whole.
// `plane` is scratch space.
std::vector<Corners> toConvexFaces(Mesh::ConstFaceView face, const Corners& corners,
                                   PointsRange points, std::vector<glm::vec2>& plane) {
  DD::Image::Box3 box(toVector3(points[face[corners[0]]]));
  for (std::size_t k = 1; k < corners.size(); ++k) box.expand(toVector3(points[face[corners[k]]]));
  const float halfDiagonal = 0.5f * glm::length(toVec3(box.max()) - toVec3(box.min()));
  if (halfDiagonal == 0.0f) return {};

  toPlaneFace(face, corners, points, box, plane);
  // The common case of a quad mesh, without building the partition (whose
  // single piece would be the face as it is).
  if (corners.size() == 4 && clearlyConvexQuad(plane)) return {};
  partition::TPPLPoly poly;
  poly.Init(corners.size());
  for (std::size_t k = 0; k < corners.size(); ++k) {
    poly[k].x = static_cast<double>(plane[k].x);
    poly[k].y = static_cast<double>(plane[k].y);
    poly[k].id = static_cast<int>(corners[k]);
  }
  const int orientation = poly.GetOrientation();
  if (orientation == 0) return {};
  const bool turned = orientation == partition::TPPL_CW;
  if (turned) poly.Invert();

  std::list<partition::TPPLPoly> parts;
  if (partition::TPPLPartition().ConvexPartition_OPT(&poly, &parts) == 0) return {};
  std::vector<Corners> result;
  result.reserve(parts.size());
  for (const partition::TPPLPoly& part : parts) {
    Corners piece;
    piece.reserve(part.GetNumPoints());
    for (std::size_t k = 0; k < part.GetNumPoints(); ++k)
      piece.push_back(static_cast<std::size_t>(part[k].id));
    if (turned) std::reverse(piece.begin(), piece.end());
    result.push_back(std::move(piece));
  }
  return result;
}

// `indices` is scratch space.
void addConvexFace(const Mesh& mesh, std::size_t f, const Corners& corners,
                   std::vector<glm::vec3>& normals, std::vector<glm::vec2>& uvs,
                   std::vector<std::uint32_t>& indices, MeshBuilder& builder) {
  if (mesh.normalsAttribute() == VERTEX_BASED)
    for (const std::size_t k : corners) normals.push_back(mesh.normal(f, k));
  if (mesh.uvsAttribute() == VERTEX_BASED)
    for (const std::size_t k : corners) uvs.push_back(mesh.uv(f, k));
  indices.clear();
  for (const std::size_t k : corners) indices.push_back(mesh.facePoint(f, k));
  builder.addFace(indices);
}

Mesh transformNonConvexFaces(const Mesh& mesh) {
  MeshBuilder builder(mesh, MeshBuilder::COPY_POINTS | MeshBuilder::COPY_POINT_BASED_ATTRIBUTES);
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  const PointsRange points(mesh.pBegin(), mesh.pEnd());
  builder.reserve(0, mesh.facesCount(), mesh.verticesCount());
  Corners corners;
  std::vector<glm::vec2> plane;
  std::vector<std::uint32_t> indices;
  for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
    const Mesh::ConstFaceView face = mesh.face(f);
    uniqueCorners(face, points, corners);
    if (corners.size() >= 4) {
      const std::vector<Corners> parts = toConvexFaces(face, corners, points, plane);
      if (!parts.empty()) {
        for (const Corners& part : parts)
          addConvexFace(mesh, f, part, normals, uvs, indices, builder);
        continue;
      }
    }
    addConvexFace(mesh, f, corners, normals, uvs, indices, builder);
  }
  if (mesh.normalsAttribute() == VERTEX_BASED)
    builder.setNormalsAttribute(VERTEX_BASED, std::move(normals));
  if (mesh.uvsAttribute() == VERTEX_BASED) builder.setUvsAttribute(VERTEX_BASED, std::move(uvs));
  return builder.mesh();
}

}  // namespace

Geo transformNonConvexFaces(const Geo& geo) {
  Geo result;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    result.addMesh(transformNonConvexFaces(geo.mesh(m)));
  return result;
}

}  // namespace rg::detail
