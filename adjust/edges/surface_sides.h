#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "adjust/edges/edge_info.h"

namespace edges::details {

// One side of a polygon: its vertices (a < b), the polygon, and whether
// the polygon runs along it from a to b.
struct FaceSide {
  std::uint32_t a = 0, b = 0, face = 0;
  bool up = false;
};
// Every side of every polygon of three or more corners (a side from a
// vertex to itself left out), sorted by (a, b, face): the sides of one
// edge lie together, in polygon order.
std::vector<FaceSide> sortedSides(const std::vector<std::vector<std::uint32_t>>& faces);
// The end of the run of `sides` on the edge of sides[i].
std::size_t edgeEnd(const std::vector<FaceSide>& sides, std::size_t i);

// The polygons meeting two at an edge, per polygon (polygons
// [first[f], first[f+1]) of `links`), and whether the two run along it in
// opposite directions as written. An edge of one polygon makes its polygon
// a border face; an edge of more than two links none of them and makes
// each a branch face.
struct FaceLinks {
  struct Link {
    std::uint32_t other = 0;
    bool agree = false;
  };
  std::vector<std::uint32_t> first;  // faces + 1 entries
  std::vector<Link> links;
  std::vector<std::uint8_t> border, branch;  // per face
};
FaceLinks linkFaces(const std::vector<FaceSide>& sides, std::size_t faceCount);

// Which way round each connected surface of a polygon model is drawn, and
// which surfaces show both sides in an image.
//
// Polygons are linked where exactly two of them share an edge (welded
// vertex indices); a surface is a set of polygons reached through links.
// A surface with an edge of one polygon (a border), or one that cannot be
// oriented consistently (it meets a polygon both ways round), has no closed
// inside: an image shows both its sides, so its polygons are two-sided.
//
// Two-sided surfaces are oriented from their first polygon on, each
// polygon turned round (its corners reversed) when it disagrees with the
// neighbour it was reached from; the surface then keeps the way most of
// its area was written. A closed orientable surface is one-sided and left
// as written, even where a tool wrote some of its faces the other way
// round, as the refinement has always taken it: assimp's NFF cylinder, one
// cap written inwards, refines from its true pose within 1.4 % of its
// depth so, and 2.8 % off turned outwards (its rims then folds of 90
// degrees, which the refinement does not score, and only its outline
// left to hold it).
// Polygons with fewer than three corners take part in nothing.
//
// Returns one byte per polygon: 1 two-sided, 0 not. `polygons` keep their
// order; only the corner order of turned polygons changes. O(n log n) in
// the corners.
std::vector<std::uint8_t> orientSurfaces(const std::vector<glm::vec3>& vertices,
                                         std::vector<std::vector<std::uint32_t>>& polygons);

// Sets each edge's twoSided (its first polygon is two-sided) and
// facesDisagree (its two polygons run along it the same way: a surface
// without a consistent orientation) from the polygons as oriented.
// Returns whether some edge has facesDisagree.
bool markTwoSidedEdges(const std::vector<std::vector<std::uint32_t>>& polygons,
                       const std::vector<std::uint8_t>& twoSided, std::vector<EdgeInfo>& edges);

}  // namespace edges::details
