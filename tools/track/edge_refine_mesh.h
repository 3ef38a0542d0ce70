#pragma once

// The mesh the edge refinement (corvanta_track --edge-refine) works on, and
// the memory it takes: sized before the run, so that a mesh too large for
// the machine is refused with its size named rather than failing midway.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "adjust/edges/mesh_memory.h"
#include "tools/track/track_types.h"

namespace rg {
class Geo;
}

namespace ot::track {

// Meshes of more faces than this get no per-view tables (the edge mesh's
// own limit, edges::kViewTableFaces).
inline constexpr std::size_t kViewTableFaces = edges::kViewTableFaces;

// Bytes the edge refinement takes for `mesh` at its peak, besides what the
// tracking takes without it (edges::meshBytes() of the mesh as the engine
// will hold it): grows linearly with the faces, their corners and the
// points.
std::uint64_t edgeRefineBytes(const PolyMesh& mesh);

// Throws InputError when edgeRefineBytes(mesh) exceeds `budgetBytes`
// (0: edges::availableMemoryBytes(), no check when that is unknown): the message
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
