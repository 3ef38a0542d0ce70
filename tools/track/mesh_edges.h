#pragma once

// The edges of a polygon mesh that an image can show, worked out once per
// mesh: which faces meet at each edge and at what angle. Whether an edge is
// drawn at a pose (an outline, a border, a crease) follows from these and
// the faces' sides turned to the camera (pose_geometry.h).
//
// Meshes arrive as modelling tools write them: triangulated, cut into fine
// grids, with their points split where texture seams run, faces stored
// twice (double-sided exports: once each way round), and corners written in
// either order (scans, CAD exports). Edges are matched by their points'
// positions, not their indices: points within kWeldOfSize times the mesh's
// size (its box's diagonal) of each other in every coordinate are one point
// (the edge refinement's weld, adjust/edges/mesh.h, at sqrt(3) times that
// distance), so that the two copies of a seam's edge meet as one edge with
// two faces. A face whose corners
// repeat an earlier face's, in either order, is the same surface and is
// left out. The order a tool wrote a face's corners in is not trusted face
// by face: each connected surface is given one consistent orientation
// where it has one (two faces meeting at an edge run along it in opposite
// directions), a closed one turned outwards, an open one (which has no
// outside) the way most of its area was written. A surface without a
// closed inside (a plane, a card, a terrain, a cup without its lid: one
// with a border) shows an image both of its sides, whichever way its faces
// were written: its border shows from either side, and its outline is
// where it turns from the camera (between a face turned to the camera and
// one turned away, as oriented). Where a surface has no consistent
// orientation, which side of a face the camera sees is not known, and an
// edge is judged by where its two faces lie, not by their normals.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "tools/track/track_types.h"

namespace ot::track {

// Points this close in every coordinate, relative to the mesh's box
// diagonal, are one point.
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
    // The two faces, as oriented in `faces`, run along the edge in
    // opposite directions. False only where their surface has no
    // consistent orientation: the edge is then an outline when both faces
    // show the camera the same side, not different ones.
    bool facesAgree = true;
  };
  std::vector<glm::dvec3> points;  // welded, object frame
  // Per face of the mesh, its corners as welded points (repeats next to
  // each other dropped), in the order of its surface's orientation (the
  // tool's order reversed where it disagrees); fewer than three for a face
  // that has no area or repeats an earlier face's corners.
  std::vector<std::vector<std::uint32_t>> faces;
  // Per face, its unit normal by Newell's method (any polygon, planar or
  // not) in the order of `faces`, object frame; zero for a face left out.
  std::vector<glm::dvec3> normals;
  // Per face, 1 when its surface has a consistent orientation: its normal
  // says which side the camera sees. 0 for the faces of a surface without
  // one.
  std::vector<std::uint8_t> sided;
  // Per face, 1 when an image can show both sides of its surface: one
  // with a border, or without a consistent orientation. Such a face is
  // drawn and hides what lies behind it from either side, and its borders
  // and creases show from either side (what hides them is left to the
  // faces in front); 0 for a face of a closed, consistently oriented
  // surface, whose side turned away lies behind its other faces.
  std::vector<std::uint8_t> twoSided;
  std::vector<Edge> edges;  // each edge once
  // Every edge has two faces and every surface a consistent orientation: a
  // closed surface, turned outwards, whose faces turned away lie behind
  // those turned to the camera and hide nothing of them.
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
