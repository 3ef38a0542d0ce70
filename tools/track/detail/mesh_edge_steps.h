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
};

// The points welded by the edge mesh's weld (adjust/edges/mesh.h
// weldPoints) within sqrt(3) kWeldOfSize times the finite points' box
// diagonal: points within kWeldOfSize of it in every coordinate are one
// point. Welded points are numbered in the order their first point comes,
// each at its survivor's position. A point that is not finite is a point of
// its own, matching nothing.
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

// Each connected surface given one orientation, a closed one turned
// outwards: what an image shows (adjust/edges/surface_sides.h, shared with
// the edge refinement's mesh, which keeps closed surfaces as written).
using ::edges::details::ClosedSurfaces;
using ::edges::details::orientSurfaces;
using ::edges::details::SurfaceOrientation;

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
