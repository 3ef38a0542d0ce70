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
// faces the camera. twoSided: its polygons belong to a surface without a
// closed inside (one with a border, or without a consistent orientation),
// whose both sides show (orientSurfaces, surface_sides.h); facesDisagree:
// its two polygons run along it the same way, so that their sides as
// written differ where the surface does not turn (a surface without a
// consistent orientation).
struct EdgeInfo {
  std::uint32_t vertex0 = 0;
  std::uint32_t vertex1 = 0;
  std::uint32_t face0 = 0;
  std::uint32_t face1 = 0;
  bool isSharp = false;
  bool isBoundary = false;
  bool twoSided = false;
  bool facesDisagree = false;
};

// Whether an edge shows in the image at a pose, from its polygons' face
// type bytes (face_type_checker.h: bit 0 faces the camera, bit 1 hidden).
// One-sided: a contour (a visible polygon facing the camera beside one
// that does not), a sharp edge between two visible polygons facing the
// camera, or a border whose visible polygon faces the camera. Two-sided:
// a contour where the surface turns from the camera (one polygon's side
// differs from the other's, as oriented) and either is visible, a sharp
// edge where neither is hidden and the surface does not turn, a border
// whose polygon is visible from whichever side.
inline bool isShownEdge(const EdgeInfo& e, std::uint8_t t0, std::uint8_t t1) {
  constexpr std::uint8_t kVisibleFront = 0xF1;
  if (!e.twoSided) {
    const bool contour =
        (t0 == kVisibleFront && !(t1 & 1u)) || (t1 == kVisibleFront && !(t0 & 1u));
    const bool sharp = e.isSharp && t0 == kVisibleFront && t1 == kVisibleFront;
    const bool border = e.isBoundary && t0 == kVisibleFront;
    return contour || sharp || border;
  }
  const bool visible0 = !(t0 & 2u), visible1 = !(t1 & 2u);
  if (e.isBoundary) return visible0;
  const bool turns = ((t0 & 1u) != (t1 & 1u)) != e.facesDisagree;
  if (turns) return visible0 || visible1;
  return e.isSharp && visible0 && visible1;
}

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
