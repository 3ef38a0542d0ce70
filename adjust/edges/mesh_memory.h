#pragma once

// What the edge mesh (createMesh) and the refinement's work on one pose
// take in memory, sized before the mesh is built, so that a mesh too large
// for the machine is refused with its size named rather than failing
// midway; and the face count above which the mesh goes without its
// per-view tables. Shared by the node's automatic keyframe and tracking
// refinement and by the engine program.

#include <cstddef>
#include <cstdint>
#include <string>

#include "adjust/edges/mesh.h"
#include "core/utils/base_exception.h"

namespace rg {
class Geo;
}

namespace edges {

// Meshes of more faces than this get no per-view tables
// (details::MeshOptions::viewTables): theirs would cost
// kViewTableBytesPerPolygon (about 15 KB) a face (300 MB here) and 642
// renders of the mesh, while the tests every pose then makes itself cost it a few
// milliseconds. Below it the tables stay: the refinement of the meshes of a
// few thousand faces it was tuned on is unchanged.
inline constexpr std::size_t kViewTableFaces = 20000;

// The options for a mesh of `faceCount` faces: the per-view tables up to
// kViewTableFaces faces, boundaryEdges and occlusion as given.
details::MeshOptions meshOptionsFor(std::size_t faceCount, bool boundaryEdges, bool occlusion);

// Bytes at the refinement's peak, besides what the tracking takes without
// it, for one face of `corners` corners: its polygon three times while the
// mesh is built (the flattened record, the kept list, the occluders), the
// buffers of closeCracks and of orientSurfaces (sides, links, per-face
// bytes), the sides sorted into edges and the edges, the representative
// triangle, its plane and list entry, and per pose its side byte, the
// occluder and its grid entries; at the sizes of their containers and the
// allocator's blocks (glibc's: 8 bytes of size, 16-byte steps, 32 at
// least). The build's steps free their buffers before the next: the
// largest of them is counted.
std::uint64_t meshFaceBytes(std::size_t corners);
// The same for one point: the flattened and welded copies, the weld's sort
// and maps or the buffers of closeCracks (a near pair a point), the list
// entry, and per pose its projection, camera point and image point.
std::uint64_t meshPointBytes();
// The per-view tables of a mesh of `faceCount` faces (per polygon and
// fixed, see details::kViewTableBytesPerPolygon), and the images and id
// bytes each worker renders the directions into while they are built
// (details::precalc::kVisibilityRenderSize squared, 8 bytes a pixel, a worker per
// cn::threading::CONCURRENCY_LEVEL): 0 above kViewTableFaces.
std::uint64_t viewTableBytes(std::size_t faceCount);
// All of it for the faces and points of `geo`: grows linearly with the
// faces, their corners and the points.
std::uint64_t meshBytes(const rg::Geo& geo);

// The memory the system can give without swapping (MemAvailable of
// /proc/meminfo), in bytes; 0 when it cannot be read.
std::uint64_t availableMemoryBytes();

// Bytes to a reader: "1.9 GB", "740 MB" (1 MB at least).
std::string memoryText(std::uint64_t bytes);

// A mesh whose edge refinement needs more memory than there is.
class MeshTooLargeError : public utils::BaseException {
 public:
  MeshTooLargeError(std::size_t faces, std::size_t points, std::uint64_t needBytes,
                    std::uint64_t availableBytes);
  std::size_t faces;
  std::size_t points;
  std::uint64_t needBytes;
  std::uint64_t availableBytes;
};

// Throws MeshTooLargeError when `needBytes` exceeds `budgetBytes` (0:
// availableMemoryBytes(), no check when that is unknown). Its message names
// the faces and points, the memory needed and what there is, and the way
// out (ignoring faces, a mesh of fewer faces).
void checkMeshMemory(std::size_t faces, std::size_t points, std::uint64_t needBytes,
                     std::uint64_t budgetBytes);
// The same for meshBytes(geo).
void checkMeshMemory(const rg::Geo& geo, std::uint64_t budgetBytes);

}  // namespace edges
