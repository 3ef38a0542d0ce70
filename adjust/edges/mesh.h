#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "adjust/edges/edge_info.h"
#include "adjust/edges/face_type_checker.h"
#include "adjust/edges/face_visibility_checker.h"
#include "core/math/geometry_math.h"

namespace rg {
class Geo;
class FaceIdSet;
}  // namespace rg
namespace utils {
class ProgressCallback;
}

namespace edges {
namespace details {

// The tracked geometry prepared once for the edge-based pose adjustment:
// welded vertices, the kept polygons (those not ignored) as one
// representative triangle and one plane each, the edges shared by exactly
// two kept polygons, and (with MeshOptions::viewTables) the per-view
// precalcs of face visibility (built from all polygons, ignored ones
// included, so that they still occlude) and face types (built from the kept
// triangles); without them, an empty visibility checker and a face-type
// composition without tables. Polygon index = position in
// the kept polygon list; `triangles`, `planes` and the face indices of
// `edgeInfos` use it, and the visibility precalc lists the kept polygons
// first in the same order. Read-only once built; safe to share between
// threads.
struct Mesh {
  std::vector<glm::vec3> vertices;
  std::vector<glm::uvec3> triangles;
  std::vector<math::Plane> planes;
  precalc::FaceVisibilityChecker visibilityChecker;
  precalc::FaceTypeCheckerComposition typeChecker;
  std::vector<EdgeInfo> edgeInfos;
  // With MeshOptions::occlusion: every polygon (ignored ones included: they
  // still hide what lies behind them), as occluders of the edge samples.
  // Empty otherwise: no sample is hidden.
  std::vector<std::vector<std::uint32_t>> occluderFaces;
};

// Vertex indices of one polygon in winding order.
using Polygon = std::vector<std::uint32_t>;
// A polygon with its flat face id in the source geometry.
using FaceRecord = std::pair<Polygon, std::uint64_t>;

// How the edge mesh is built. boundaryEdges: the borders of open surfaces
// (edges of one kept polygon) are scored as edges too, where their polygon
// faces the camera and is visible. Right for polygon models of rigid
// objects made of separate or open parts (ViSP's .cao models: a floor, a
// door, a tube-like tower), whose every polygon border is an edge in the
// image; wrong for a face mesh, whose border (the neck, the back of the
// head) is not. Off by default. With occlusion too, the polygons of open
// surfaces (orientSurfaces, surface_sides.h) are two-sided: visible and
// occluding from either side, their borders scored where their polygon is
// visible from whichever side, their contours found on the surface as
// oriented, whichever way their corners were written (EdgeInfo).
//
// occlusion: a sample of an edge counts only where no nearer face of the
// model hides it at the pose being scored (Occluders, against every
// polygon). The face tables only know whole faces hidden from a whole view
// cell; an object of several parts, or a concave one, hides stretches of
// its own edges that the tables keep, and their samples then pull the pose
// towards image edges that are not there. Costs a per-pose occluder grid
// and a test per sample: right for polygon models of a few hundred faces,
// off by default.
//
// viewTables: the per-view precalcs of face visibility and face types
// (FaceVisibilityChecker, FaceTypeCheckerComposition): 642 id renders of
// the mesh and about kViewTableBytesPerPolygon bytes a polygon, which
// spare each pose the side test of the faces its view cell decides and
// leave out faces hidden from the whole cell. Without them (for meshes of
// many polygons, whose tables would take gigabytes) the mesh costs memory
// in proportion to its polygons and corners only; each pose tests every
// face's side against its plane, and only occlusion leaves out what
// nearer faces hide (without occlusion, a contour hidden behind the model
// is scored too). On by default.
struct MeshOptions {
  bool boundaryEdges = false;
  bool occlusion = false;
  bool viewTables = true;
};

// What the view tables take a polygon: a visibility byte and four face
// type bytes for each of 1280 view cells, and about twice as much again in
// the tables' index lists and their blocks; and what they take whatever
// the polygons (the cells' lists). Upper bounds of what the heap holds
// after createMesh, measured on the box cut into 300 to 19,200 faces
// (about 15.2 KB a polygon and 4 to 7 MB besides).
inline constexpr std::size_t kViewTableBytesPerPolygon = 15500;
inline constexpr std::size_t kViewTableFixedBytes = std::size_t{8} << 20;

// The edge mesh of `geo` without the faces listed in `ignoredFaces`; empty
// when `progress` asked to abort during a precalc. Progress: visibility on
// [0, 0.5], face types on [0.5, 1].
std::optional<Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               utils::ProgressCallback& progress,
                               const MeshOptions& options = MeshOptions());

// Every point in flat order (vertex index = flat point index) and every face
// in flat face order with flat point indices and its flat face id. A face
// that names a point outside its mesh is left out (it cannot be drawn).
// Both outputs are replaced.
void flattenGeo(const rg::Geo& geo, std::vector<glm::vec3>& vertices,
                std::vector<FaceRecord>& faces);

// The one weld of the edge mesh and of the lock verdict's edges (
// tools/track/mesh_edges.h), each at its own tolerance: points closer than
// `tolerance` (model units, Euclidean) are one point. The points are sorted
// by their projection on PLANE_NORMAL, and each not-yet-joined point, in
// that order, gathers the not-yet-joined points within the tolerance ahead
// of it (not transitive); the survivor keeps its own position. Returns per
// point the survivor it joined (itself for a survivor). A point with a
// coordinate not finite joins nothing. Computed in the points' precision.
std::vector<std::uint32_t> weldPoints(const std::vector<glm::vec3>& points, float tolerance);
std::vector<std::uint32_t> weldPoints(const std::vector<glm::dvec3>& points, double tolerance);

// Welds vertices closer than `tolerance` (weldPoints) and cleans the faces:
// survivors are renumbered in input order. Faces then lose
// repeated consecutive vertices (and a closing repeat of the first), those
// left with fewer than three are dropped, each is rotated to start at its
// smallest index, and of faces listing the same vertices in the same cyclic
// order only the one with the smallest flat face id stays. Faces come out
// sorted by vertex list, then face id.
void joinVertices(float tolerance, std::vector<glm::vec3>& vertices,
                  std::vector<FaceRecord>& faces);

// Closes the cracks of a surface written as closed: two border sides (a
// polygon side no other polygon has) lying one on the other end to end,
// each end within kCrackOfBorder times the shorter of either end's
// border sides of the other's, become one side (their points joined, the
// faces cleaned as joinVertices does). A tool that writes a tube or a
// revolved surface by angle often leaves its last seam a rounding error
// from its first; without this the seam would be a border, scored as an
// edge, and the surface open. Borders proper (a card, a rim) and parts
// that only touch at a point (a door standing on a floor's corner) are
// kept. Time O(n log n) in the corners.
void closeCracks(std::vector<glm::vec3>& vertices, std::vector<FaceRecord>& faces);

// Edges used by exactly two polygons (with `boundaryEdges` also those of
// one polygon, marked isBoundary), ordered by (smaller, larger) vertex
// index, with the sharpness test applied.
std::vector<EdgeInfo> buildEdgeInfos(const std::vector<glm::vec3>& vertices,
                                     const std::vector<Polygon>& polygons,
                                     bool boundaryEdges = false);

// One representative triangle per polygon (not a triangulation):
// (p[0], p[n/3], p[n - n/3]); fewer than three corners give
// (p[0], last, last), an empty polygon (0, 0, 0).
std::vector<glm::uvec3> triangulateFaces(const std::vector<Polygon>& polygons);

// Plane through vertex i with normal normalize(cross(vj - vi, vk - vi)) per
// triangle (i, j, k); degenerate triangles give NaN normals.
std::vector<math::Plane> buildFacePlanes(const std::vector<glm::vec3>& vertices,
                                         const std::vector<glm::uvec3>& triangles);

// projected is resized to the vertex count (new entries (0, 0)); the listed
// vertices are projected into it as (x / w, y / w) of matrix * (v, 1), the
// others keep their values.
void doProjection(const std::vector<glm::vec3>& vertices, const std::vector<std::uint32_t>& indices,
                  const glm::mat4& matrix, std::vector<glm::vec2>& projected);
void doProjection(const std::vector<glm::vec3>& vertices, const glm::mat4& matrix,
                  std::vector<glm::vec2>& projected);

// types := 0xF1 for a triangle whose projected signed doubled area
// (q - p) x (r - p) is positive or NaN, else 0xF0; one entry per triangle.
void detectTypesOfFaces(const std::vector<glm::uvec3>& triangles,
                        const std::vector<glm::vec2>& projected, std::vector<std::uint8_t>& types);

// For each listed face f: types[f] |= 0xF0, and |= 0x01 when the camera
// centre (model coordinates) lies strictly in front of plane f.
void detectTypesOfUnknownFaces(const std::vector<math::Plane>& planes,
                               const glm::vec3& cameraPosition,
                               const std::vector<std::uint32_t>& faceIndices,
                               std::vector<std::uint8_t>& types);

// The direction along which vertices are sorted for welding.
extern const glm::vec3 PLANE_NORMAL;
// Weld tolerance of createMesh, model units.
inline constexpr float kJoinTolerance = 1e-5f;
// How near another border vertex closes a crack, in border side lengths.
inline constexpr float kCrackOfBorder = 1e-3f;

}  // namespace details

// A shared, newly built edge mesh; null when `progress` asked to abort.
std::shared_ptr<details::Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                          utils::ProgressCallback& progress,
                                          const details::MeshOptions& options = details::MeshOptions());

// A shared default (empty) mesh.
std::shared_ptr<details::Mesh> createEmptyMesh();

}  // namespace edges
