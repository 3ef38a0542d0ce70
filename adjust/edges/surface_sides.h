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

// How orientSurfaces takes a closed surface it can orient consistently
// (no border, each edge of two polygons running along it in opposite
// directions once oriented).
enum class ClosedSurfaces : std::uint8_t {
  // Left as written, each polygon as its tool wrote it, even where a tool
  // wrote some of them the other way round: the edge refinement's rule.
  // The refinement does not score folds of 90 degrees; assimp's NFF
  // cylinder (one cap written inwards) keeps its rims as contours as
  // written, and from its true pose refines within 1.4 % of its depth so,
  // against 2.8 % off turned outwards, only its outline left to hold it.
  AsWritten,
  // Oriented consistently and turned outwards (its enclosed volume
  // positive): the rule of what an image shows, which faces of a closed
  // surface face the camera and so where its outline runs and which faces
  // hide the others (the lock verdict's edges, the truth clip's renders).
  Outwards,
};

// Which way round each connected surface of a polygon model is drawn, and
// which surfaces show both sides in an image.
//
// Polygons are linked where exactly two of them share an edge (`links`,
// from linkFaces of the welded polygons); a surface is a set of polygons
// reached through links. It is oriented from its first polygon on, each
// polygon turned round (its corners reversed) when it disagrees with the
// neighbour it was reached from; a surface that meets a polygon both ways
// round has no consistent orientation. A surface with a border (an edge
// of one polygon), or one without a consistent orientation, has no closed
// inside: an image shows both its sides, so its polygons are two-sided.
//
// Then, for the whole surface at once: a consistently oriented surface
// without a border is taken as `closedSurfaces` says (a branching one,
// with an edge of more than two polygons, keeps the way most of its area
// was written when turned outwards); any other surface without a border
// or a branch is turned outwards (its enclosed volume positive), and the
// rest keep the way most of their area was written. A surface's turn as a
// whole leaves its outline, borders and folds where they are: it decides
// only which of its faces count as facing the camera.
// Polygons with fewer than three corners take part in nothing. O(n log n)
// in the corners.
struct SurfaceOrientation {
  std::vector<std::uint8_t> turned;    // per polygon: its corners to be reversed
  std::vector<std::uint8_t> sided;     // per polygon: its surface is consistently oriented
  std::vector<std::uint8_t> twoSided;  // per polygon: both of its surface's sides can show
  // Every surface closed (no border, no branch) and consistently oriented,
  // and some polygon kept.
  bool closed = false;
};
SurfaceOrientation orientSurfaces(const std::vector<std::vector<std::uint32_t>>& polygons,
                                  const std::vector<glm::dvec3>& points, const FaceLinks& links,
                                  ClosedSurfaces closedSurfaces);
SurfaceOrientation orientSurfaces(const std::vector<std::vector<std::uint32_t>>& polygons,
                                  const std::vector<glm::vec3>& points, const FaceLinks& links,
                                  ClosedSurfaces closedSurfaces);

// The edge refinement's orientation (ClosedSurfaces::AsWritten) applied to
// `polygons`: the corners of each turned polygon reversed, the polygons
// kept in their order. Returns one byte per polygon: 1 two-sided, 0 not.
std::vector<std::uint8_t> orientSurfaces(const std::vector<glm::vec3>& vertices,
                                         std::vector<std::vector<std::uint32_t>>& polygons);

// Sets each edge's twoSided (its first polygon is two-sided) and
// facesDisagree (its two polygons run along it the same way: a surface
// without a consistent orientation) from the polygons as oriented.
// Returns whether some edge has facesDisagree.
bool markTwoSidedEdges(const std::vector<std::vector<std::uint32_t>>& polygons,
                       const std::vector<std::uint8_t>& twoSided, std::vector<EdgeInfo>& edges);

}  // namespace edges::details
