#pragma once

// The edges of a polygon mesh that an image can show, worked out once per
// mesh: which faces meet at each edge and at what angle. Whether an edge is
// drawn at a pose (an outline, a border, a crease) follows from these and
// the faces' sides turned to the camera (pose_geometry.h).
//
// Meshes arrive as modelling tools write them: triangulated, cut into fine
// grids, with their points split where texture seams run. Edges are matched
// by their points' positions, not their indices: points closer than
// kWeldOfSize times the mesh's size (its box's diagonal) are one point, so
// that the two copies of a seam's edge meet as one edge with two faces.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "tools/track/track_types.h"

namespace ot::track {

// Points this close, relative to the mesh's box diagonal, are one point.
constexpr double kWeldOfSize = 1e-6;
// Two faces whose normals differ by more than this make a crease, which an
// image shows as a line whatever the pose; below it they continue one
// surface (a quad cut into triangles, a grid of subdivisions, the facets of
// a smooth surface tessellated at 30 or more segments a turn), whose edges
// lie across unbroken surface and show only as the outline.
constexpr double kCreaseDeg = 35.0;

struct MeshEdges {
  static constexpr std::uint32_t kNoFace = 0xffffffffu;
  enum class Kind : std::uint8_t {
    Smooth,  // two faces continuing one surface: shown only as an outline
    Crease,  // two faces at more than kCreaseDeg, or more than two faces
    Border,  // one face: the border of an open surface
  };
  struct Edge {
    std::uint32_t a = 0, b = 0;                  // welded points, a < b
    std::uint32_t faces[2] = {kNoFace, kNoFace};  // of the mesh; the second kNoFace for a border
    Kind kind = Kind::Smooth;
  };
  std::vector<glm::dvec3> points;  // welded, object frame
  // Per face of the mesh, its corners as welded points (repeats next to
  // each other dropped); fewer than three for a face that has no area.
  std::vector<std::vector<std::uint32_t>> faces;
  // Per face, its unit normal by Newell's method (any polygon, planar or
  // not), object frame; zero for a face without area.
  std::vector<glm::dvec3> normals;
  std::vector<Edge> edges;  // each edge once
  // Every edge has two faces: a closed surface, whose faces turned away
  // lie behind those turned to the camera and hide nothing of them.
  bool closed = false;
};

// Works the edges out: O(n log n) in the mesh's corners. Face corner
// indices out of range are left out (the readers never make them).
MeshEdges findMeshEdges(const PolyMesh& mesh);

// findMeshEdges of `mesh`, worked out once and kept for the meshes used
// lately, each beside a copy of its contents: a mesh is found by comparing
// its contents bit for bit (a memory compare, cheap beside the verdict), so
// that a mesh changed in place is worked out again. Thread-safe.
std::shared_ptr<const MeshEdges> meshEdgesOf(const PolyMesh& mesh);

}  // namespace ot::track
