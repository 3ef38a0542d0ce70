/*
 * Sizes the edge refinement's mesh and builds it. edgeRefineBytes adds up the estimate from the
 * mesh's counts, checkEdgeRefineMemory holds it against the budget and turns a refusal into an
 * InputError, and makeEdgeRefineMesh does the building. The builder makes no memory check here, so
 * the check has to be called first.
 */
#include "tools/track/edge_refine_mesh.h"

#include <string>

#include "adjust/edges/edge_info.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/utils/progress_callback.h"

namespace ot::track {
namespace {

// Answers every progress report with false, so a build is never asked to abort.
class NoProgress : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

}  // namespace

std::uint64_t edgeRefineBytes(const PolyMesh& mesh) {
  std::uint64_t bytes = 0;
  // Summed face by face because the cost depends on each face's corner count.
  for (const auto& face : mesh.faces) bytes += edges::meshFaceBytes(face.size());
  bytes += std::uint64_t(mesh.points.size()) * edges::meshPointBytes();
  return bytes + edges::viewTableBytes(mesh.faces.size());
}

void checkEdgeRefineMemory(const PolyMesh& mesh, std::uint64_t budgetBytes) {
  try {
    edges::checkMeshMemory(mesh.faces.size(), mesh.points.size(), edgeRefineBytes(mesh),
                           budgetBytes);
  } catch (const edges::MeshTooLargeError& e) {
    throw InputError("The mesh has " + std::to_string(e.faces) + " faces and " +
                     std::to_string(e.points) + " points: its edge refinement needs about " +
                     edges::memoryText(e.needBytes) + " of memory beside the tracking's, and " +
                     edges::memoryText(e.availableBytes) +
                     " is available. Track it without --edge-refine, or refine with a mesh of "
                     "fewer faces.");
  }
}

std::shared_ptr<edges::details::Mesh> makeEdgeRefineMesh(const rg::Geo& geo, std::size_t faceCount,
                                                         bool boundaryEdges, bool occlusion) {
  NoProgress progress;
  return edges::createMesh(geo, rg::FaceIdSet(), progress,
                           edges::meshOptionsFor(faceCount, boundaryEdges, occlusion));
}

}  // namespace ot::track
