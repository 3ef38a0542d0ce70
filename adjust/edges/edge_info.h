#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

namespace edges {
namespace details {

// One edge of the edge mesh shared by exactly two kept polygons. Vertex
// indices address the mesh's welded vertex list (vertex0 < vertex1), face
// indices its kept polygon list; face0 is the first polygon in polygon
// order that has the edge, face1 the second. isSharp: the two polygons
// fold by 45 degrees or less (their normals differ by at least 135
// degrees). isBoundary: an edge of one polygon only, the border of an open
// surface (face0 = face1), present only in meshes built with boundary
// edges (MeshOptions); it is scored wherever its polygon is visible and
// faces the camera.
struct EdgeInfo {
  std::uint32_t vertex0 = 0;
  std::uint32_t vertex1 = 0;
  std::uint32_t face0 = 0;
  std::uint32_t face1 = 0;
  bool isSharp = false;
  bool isBoundary = false;
};

}  // namespace details

// One 3D edge sample of a keyframe, all in object space (the geometry's
// own coordinates, before the model matrix):
// - position: the surface point under the centre of the edge pixel;
// - normal: unit normal of the polygon that holds it,
//   normalize(cross(v[n/3] - v[0], v[n - n/3] - v[0])) over its n corners;
// - gradientDirection: a vector in that polygon's plane from `position`
//   towards where the ray through the pixel centre moved one pixel along the
//   image gradient meets the plane. Not unit length: its length is the mean
//   of the distances between corners 0, n/3 and n - n/3, so that its far end
//   projects at a distance comparable with the polygon's size. Only the
//   direction of its projection is meant to be used.
// Nine floats, no padding: the cache blob stores them in this order.
struct EdgePoint {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  glm::vec3 gradientDirection{0.0f};
};

static_assert(sizeof(EdgePoint) == 9 * sizeof(float), "EdgePoint is nine packed floats");

}  // namespace edges
