#include "adjust/edges/mesh_memory.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "adjust/edges/face_visibility_checker.h"
#include "core/geo/geo.h"
#include "core/threading/thread_pool.h"

namespace edges {
namespace {

// A vector of `n` 32-bit indices on the heap: its header, and glibc's
// block (8 bytes of size, 16-byte steps, 32 at least).
std::uint64_t indexListBytes(std::size_t n) {
  const std::uint64_t block = std::max<std::uint64_t>(32, (4 * n + 8 + 15) / 16 * 16);
  return 24 + block;
}

}  // namespace

details::MeshOptions meshOptionsFor(std::size_t faceCount, bool boundaryEdges, bool occlusion) {
  return details::MeshOptions{boundaryEdges, occlusion, faceCount <= kViewTableFaces};
}

std::uint64_t meshFaceBytes(std::size_t corners) {
  const std::uint64_t c = corners;
  // The polygon three times; triangle, plane and list entry.
  const std::uint64_t mesh = 3 * indexListBytes(corners) + 8 + 12 + 24 + 4;
  // The steps' buffers, each freed before the next step: closeCracks' sides
  // (8 bytes a corner) and border sides both ways round (16 a corner where
  // every side is one); orientSurfaces' sorted sides (16 a corner), links
  // (8 a corner), and per face its first link (4), its border, branch,
  // turn, sides, reach and two-sided bytes and its entry in the surface's
  // list (4); the edges' sorted sides (12 a corner) and the edges (24 a
  // corner with their list entries, about half a corner each, twice for
  // the vector's growth), which stay to the build's end.
  const std::uint64_t cracks = 8 * c + 16 * c;
  const std::uint64_t sides = 16 * c + 8 * c + 4 + 6 + 4;
  const std::uint64_t edges = 12 * c + 24 * c;
  // Per pose the side byte, the occluder (80 bytes, 16 a corner, 16 for
  // its cells) and its grid entries (at most 16 a face, and the cells).
  const std::uint64_t pose = 1 + 80 + 16 * c + 16 + 4 * 16 + 12;
  return mesh + std::max({cracks, sides, edges}) + pose;
}

std::uint64_t meshPointBytes() {
  // The flattened and welded copies and the list entry; the largest of the
  // steps' buffers: the weld's sort and maps (20), or closeCracks' reach,
  // sort, a near pair, joined set and maps (32); per pose its projection,
  // camera point and image point.
  return 12 + 12 + 4 + std::max<std::uint64_t>(20, 4 + 8 + 8 + 4 + 8) + 8 + 24 + 16;
}

std::uint64_t viewTableBytes(std::size_t faceCount) {
  if (faceCount > kViewTableFaces) return 0;
  // Each worker that renders the directions holds an id and a depth image
  // (four bytes a pixel each) and a byte a face of the ids seen.
  const std::uint64_t pixels = std::uint64_t(details::precalc::kVisibilityRenderSize) *
                               std::uint64_t(details::precalc::kVisibilityRenderSize);
  const std::uint64_t renders =
      std::uint64_t(cn::threading::CONCURRENCY_LEVEL) * (8 * pixels + faceCount);
  return std::uint64_t(faceCount) * details::kViewTableBytesPerPolygon +
         details::kViewTableFixedBytes + renders;
}

std::uint64_t meshBytes(const rg::Geo& geo) {
  std::uint64_t bytes = 0;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    for (const auto face : geo.mesh(m).faces()) bytes += meshFaceBytes(face.size());
  bytes += std::uint64_t(geo.pointsCount()) * meshPointBytes();
  return bytes + viewTableBytes(geo.facesCount());
}

std::uint64_t availableMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint64_t value = 0;
    if (!(fields >> key >> value)) continue;
    if (key == "MemAvailable:") return value * 1024;  // kB
  }
  return 0;
}

std::string memoryText(std::uint64_t bytes) {
  char text[32];
  const double mb = double(bytes) / (1024.0 * 1024.0);
  if (mb >= 1024.0)
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
  else
    std::snprintf(text, sizeof text, "%.0f MB", std::max(1.0, mb));
  return text;
}

MeshTooLargeError::MeshTooLargeError(std::size_t faceCount, std::size_t pointCount,
                                     std::uint64_t need, std::uint64_t available)
    : utils::BaseException(
          "The mesh has " + std::to_string(faceCount) + " faces and " +
          std::to_string(pointCount) + " points: its edge refinement needs about " +
          memoryText(need) + " of memory, and " + memoryText(available) +
          " is available. Ignore faces the refinement does not need, or use a mesh of fewer "
          "faces."),
      faces(faceCount),
      points(pointCount),
      needBytes(need),
      availableBytes(available) {}

void checkMeshMemory(std::size_t faces, std::size_t points, std::uint64_t needBytes,
                     std::uint64_t budgetBytes) {
  const std::uint64_t budget = budgetBytes > 0 ? budgetBytes : availableMemoryBytes();
  if (budget == 0 || needBytes <= budget) return;
  throw MeshTooLargeError(faces, points, needBytes, budget);
}

void checkMeshMemory(const rg::Geo& geo, std::uint64_t budgetBytes) {
  checkMeshMemory(geo.facesCount(), geo.pointsCount(), meshBytes(geo), budgetBytes);
}

}  // namespace edges
