#include "tools/track/mesh_edges.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "tools/track/detail/mesh_edge_steps.h"

namespace ot::track {

// The steps, each in detail/mesh_edge_steps.h.
MeshEdges findMeshEdges(const PolyMesh& mesh) {
  MeshEdges out;
  detail::WeldedPoints welded = detail::weldPoints(mesh.points);
  out.faces = detail::weldedFaces(mesh, welded);
  detail::dropRepeatedFaces(out.faces);
  const std::vector<detail::FaceSide> sides = detail::sortedSides(out.faces);
  const detail::SurfaceOrientation orientation =
      detail::orientSurfaces(out.faces, welded.points, detail::linkFaces(sides, out.faces.size()),
                             detail::ClosedSurfaces::Outwards);
  out.normals.assign(out.faces.size(), glm::dvec3(0.0));
  for (std::size_t f = 0; f < out.faces.size(); ++f) {
    if (out.faces[f].empty()) continue;
    if (orientation.turned[f]) std::reverse(out.faces[f].begin(), out.faces[f].end());
    out.normals[f] = detail::newellNormal(out.faces[f], welded.points);
  }
  out.edges = detail::classifyEdges(sides, orientation.turned, out.normals);
  out.sided = orientation.sided;
  out.twoSided = orientation.twoSided;
  out.closed = orientation.closed;
  out.points = std::move(welded.points);
  return out;
}

namespace {

// A mesh's contents as kept beside its edges: its points, and per face its
// corner count followed by its corners.
struct KeptMesh {
  std::vector<glm::dvec3> points;
  std::vector<std::uint32_t> faces;
  std::size_t faceCount = 0;
  std::shared_ptr<const MeshEdges> edges;
};

std::vector<std::uint32_t> flatFaces(const PolyMesh& mesh) {
  std::vector<std::uint32_t> out;
  std::size_t total = mesh.faces.size();
  for (const auto& f : mesh.faces) total += f.size();
  out.reserve(total);
  for (const auto& f : mesh.faces) {
    out.push_back(std::uint32_t(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Whether `mesh` holds, bit for bit, the contents kept: a compare of
// contiguous memory that stops at the first difference, several times
// cheaper than hashing the mesh, and never mistakes one mesh for another.
bool holds(const KeptMesh& kept, const PolyMesh& mesh) {
  if (kept.points.size() != mesh.points.size() || kept.faceCount != mesh.faces.size()) return false;
  if (!kept.points.empty() &&
      std::memcmp(kept.points.data(), mesh.points.data(), kept.points.size() * sizeof(glm::dvec3)) != 0)
    return false;
  const std::uint32_t* at = kept.faces.data();
  const std::uint32_t* const end = at + kept.faces.size();
  // Faces are short: compared inline, not through a call per face.
  for (const auto& f : mesh.faces) {
    if (at == end || *at != f.size() || std::size_t(end - at - 1) < f.size()) return false;
    ++at;
    std::uint32_t differ = 0;
    for (const std::uint32_t i : f) differ |= *at++ ^ i;
    if (differ != 0) return false;
  }
  return at == end;
}

}  // namespace

std::shared_ptr<const MeshEdges> meshEdgesOf(const PolyMesh& mesh) {
  // The few meshes used lately, the newest last: a run uses one, a test a
  // handful. Compared outside the lock.
  constexpr std::size_t kKept = 4;
  static std::mutex lock;
  static std::vector<std::shared_ptr<const KeptMesh>> kept;
  std::vector<std::shared_ptr<const KeptMesh>> candidates;
  {
    const std::lock_guard<std::mutex> hold(lock);
    candidates.assign(kept.rbegin(), kept.rend());
  }
  for (const auto& c : candidates)
    if (holds(*c, mesh)) {
      const std::lock_guard<std::mutex> hold(lock);
      const auto it = std::find(kept.begin(), kept.end(), c);
      if (it != kept.end()) std::rotate(it, it + 1, kept.end());
      return c->edges;
    }
  auto made = std::make_shared<KeptMesh>();
  made->points = mesh.points;
  made->faces = flatFaces(mesh);
  made->faceCount = mesh.faces.size();
  made->edges = std::make_shared<const MeshEdges>(findMeshEdges(mesh));
  const std::lock_guard<std::mutex> hold(lock);
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(made);
  return made->edges;
}

}  // namespace ot::track
