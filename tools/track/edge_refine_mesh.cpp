#include "tools/track/edge_refine_mesh.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "adjust/edges/edge_info.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/utils/progress_callback.h"

namespace ot::track {
namespace {

// A vector of `n` 32-bit indices on the heap: its header, and glibc's
// block (8 bytes of size, 16-byte steps, 32 at least).
std::uint64_t indexListBytes(std::size_t n) {
  const std::uint64_t block = std::max<std::uint64_t>(32, (4 * n + 8 + 15) / 16 * 16);
  return 24 + block;
}

// Bytes to the user: "1.9 GB", "740 MB".
std::string size(std::uint64_t bytes) {
  char text[32];
  const double mb = double(bytes) / (1024.0 * 1024.0);
  if (mb >= 1024.0)
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.0f MB", std::max(1.0, mb));
  return text;
}

class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

}  // namespace

std::uint64_t edgeRefineBytes(const PolyMesh& mesh) {
  // Per face: its polygon three times while the mesh is built (the
  // flattened record, the kept list, the occluders), the sides sorted into
  // edges (12 bytes a corner) and the edges (24 bytes each with their list
  // entry, about half a corner each, twice for the vector's growth), the
  // representative triangle, its plane and list entry, and per pose its
  // side byte, the occluder (80 bytes, 16 a corner, 16 for its cells) and
  // its grid entries (at most 16 a face, and the cells).
  std::uint64_t bytes = 0;
  for (const auto& face : mesh.faces) {
    const std::size_t c = face.size();
    bytes += 3 * indexListBytes(c) + 8 + 12 * c + 24 * c + 12 + 24 + 4 + 1 + 80 + 16 * c + 16 + 4 * 16 + 12;
  }
  // Per point: the flattened and welded copies, the weld's sort and maps,
  // the list entry, and per pose its projection, camera point and image
  // point.
  bytes += std::uint64_t(mesh.points.size()) * (12 + 12 + 8 + 12 + 4 + 8 + 24 + 16);
  if (mesh.faces.size() <= kViewTableFaces)
    bytes += std::uint64_t(mesh.faces.size()) * edges::details::kViewTableBytesPerPolygon;
  return bytes;
}

std::uint64_t availableMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, unit;
    std::uint64_t value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "MemAvailable:") return value * 1024;  // kB
  }
  return 0;
}

void checkEdgeRefineMemory(const PolyMesh& mesh, std::uint64_t budgetBytes) {
  const std::uint64_t budget = budgetBytes > 0 ? budgetBytes : availableMemoryBytes();
  if (budget == 0) return;
  const std::uint64_t need = edgeRefineBytes(mesh);
  if (need <= budget) return;
  throw InputError("The mesh has " + std::to_string(mesh.faces.size()) + " faces and " +
                   std::to_string(mesh.points.size()) + " points: its edge refinement needs about " +
                   size(need) + " of memory beside the tracking's, and " + size(budget) +
                   " is available. Track it without --edge-refine, or refine with a mesh of "
                   "fewer faces.");
}

std::shared_ptr<edges::details::Mesh> makeEdgeRefineMesh(const rg::Geo& geo, std::size_t faceCount,
                                                         bool boundaryEdges, bool occlusion) {
  NoProgress progress;
  return edges::createMesh(geo, rg::FaceIdSet(), progress,
                           edges::details::MeshOptions{boundaryEdges, occlusion,
                                                       faceCount <= kViewTableFaces});
}

}  // namespace ot::track
