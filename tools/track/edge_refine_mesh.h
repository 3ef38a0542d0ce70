#pragma once

// The mesh the edge refinement (corvanta_track --edge-refine) works on, and
// the memory it takes: sized before the run, so that a mesh too large for
// the machine is refused with its size named rather than failing midway.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/track/track_types.h"

namespace edges::details {
struct Mesh;
}
namespace rg {
class Geo;
}

namespace ot::track {

// Meshes of more faces than this get no per-view tables
// (edges::details::MeshOptions::viewTables): theirs would cost 12.8 KB a
// face (250 MB here) and 642 renders of the mesh, while the tests every
// pose then makes itself cost it a few milliseconds. Below it the tables
// stay: the refinement of the meshes of a few thousand faces it was tuned
// on is unchanged.
constexpr std::size_t kViewTableFaces = 20000;

// Bytes the edge refinement takes for `mesh` at its peak, besides what the
// tracking takes without it: the refinement's mesh (welded points, the
// faces as polygons, occluders and triangles, the edges and their
// planes), the per-view tables below kViewTableFaces, and the scratch of
// one pose (face sides, every point projected, the occluders and their
// grid), at the sizes of their containers and the allocator's blocks.
// Grows linearly with the faces, their corners and the points.
std::uint64_t edgeRefineBytes(const PolyMesh& mesh);

// The memory the system can give a new run without swapping
// (MemAvailable of /proc/meminfo), in bytes; 0 when it cannot be read.
std::uint64_t availableMemoryBytes();

// Throws InputError when edgeRefineBytes(mesh) exceeds `budgetBytes`
// (0: availableMemoryBytes(), no check when that is unknown): the message
// names the mesh's faces and points, the memory the refinement needs and
// what there is, and the way out (a run without --edge-refine, a mesh of
// fewer faces).
void checkEdgeRefineMemory(const PolyMesh& mesh, std::uint64_t budgetBytes);

// The refinement's mesh of `geo` (the engine's copy of a mesh of
// `faceCount` faces), with the per-view tables up to kViewTableFaces faces.
// `boundaryEdges` and `occlusion` as edges::details::MeshOptions has them.
std::shared_ptr<edges::details::Mesh> makeEdgeRefineMesh(const rg::Geo& geo, std::size_t faceCount,
                                                         bool boundaryEdges, bool occlusion);

}  // namespace ot::track
