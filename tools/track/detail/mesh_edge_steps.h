#pragma once

// The steps findMeshEdges (mesh_edges.h) takes, in order: weld the points,
// take each face's corners as welded points, leave out faces that repeat
// another's, link the faces that meet two at an edge, orient each
// connected surface, and say of each edge what kind it is. Each works on
// the output of those before it; all are O(n log n) in the mesh's corners.

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

#include "adjust/edges/surface_sides.h"
#include "tools/track/mesh_edges.h"
#include "tools/track/track_types.h"

namespace ot::track::detail {

struct WeldedPoints {
  std::vector<glm::dvec3> points;  // welded, object frame
  std::vector<std::uint32_t> of;   // per point of the mesh, its welded point
  // The least corner of the finite points' box: the reference point of the
  // volumes orientSurfaces sums (any point gives the same volume; a near
  // one keeps rounding small).
  glm::dvec3 lo{0.0};
};

// Each point to the first point within kWeldOfSize times the finite
// points' box diagonal of it (every coordinate; a hash of cells that wide,
// so that a point looks in the 27 cells around its own). A point that is
// not finite is a point of its own, matching nothing.
WeldedPoints weldPoints(const std::vector<glm::dvec3>& points);

// Per face of the mesh, its corners as welded points: corners out of range
// left out, repeats next to each other (and of the first at the end)
// dropped; cleared when fewer than three are left or the polygon has no
// area.
std::vector<std::vector<std::uint32_t>> weldedFaces(const PolyMesh& mesh, const WeldedPoints& welded);

// Clears each face whose corners repeat an earlier face's, whatever corner
// either starts at and whichever way round either runs: a face stored twice
// (a double-sided export) is one surface.
void dropRepeatedFaces(std::vector<std::vector<std::uint32_t>>& faces);

// The faces' sides sorted by edge, and the faces meeting two at an edge
// (adjust/edges/surface_sides.h, shared with the edge refinement's mesh).
using ::edges::details::FaceLinks;
using ::edges::details::FaceSide;
using ::edges::details::linkFaces;
using ::edges::details::sortedSides;

// Each connected surface (faces reached through links) given one
// orientation, from its first face on: a face is turned round when it
// disagrees with the neighbour it was reached from. A surface that meets a
// face both ways round has no consistent orientation (sided 0). A surface
// whose every face is linked at all its sides is closed and turned
// outwards (its enclosed volume positive); any other keeps the way most
// of its area was written. A surface with a border, or without a
// consistent orientation, has no closed inside: an image shows both its
// sides (twoSided 1).
struct SurfaceOrientation {
  std::vector<std::uint8_t> turned;    // per face: its tool's order reversed
  std::vector<std::uint8_t> sided;     // per face: its surface is consistently oriented
  std::vector<std::uint8_t> twoSided;  // per face: both of its surface's sides can show
  // Every surface closed and consistently oriented, and some face kept.
  bool closed = false;
};
SurfaceOrientation orientSurfaces(const std::vector<std::vector<std::uint32_t>>& faces,
                                  const WeldedPoints& welded, const FaceLinks& links);

// Newell's normal of the polygon, unit length; zero for one without area.
glm::dvec3 newellNormal(const std::vector<std::uint32_t>& corners,
                        const std::vector<glm::dvec3>& points);

// Each edge once, in the order of `sides`: a Border where one face has it,
// a Crease where more than two have it or two meet at more than
// kCreaseDeg, else Smooth; facesAgree as the faces are oriented (`turned`),
// the angle taken between their oriented `normals`.
std::vector<MeshEdges::Edge> classifyEdges(const std::vector<FaceSide>& sides,
                                           const std::vector<std::uint8_t>& turned,
                                           const std::vector<glm::dvec3>& normals);

}  // namespace ot::track::detail
