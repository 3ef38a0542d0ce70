#include "adjust/edges/face_visibility_checker.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "adjust/edges/ortho_projector.h"
#include "core/geo/geo_transforms.h"
#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"
#include "core/scene/framing.h"
#include "core/threading/parallel_for.h"
#include "core/utils/progress_callback.h"

namespace edges::details::precalc {
namespace {

using IdLists = std::vector<std::vector<std::uint32_t>>;

// Renders the icosphere directions. Each of a fixed number of workers takes
// the next direction not yet started until none is left (so a worker that
// is slowed down holds up no others), with a renderer of its own made on its
// first direction. Once `aborted` is set, the directions still taken are
// skipped.
class FaceIdsBuilder {
 public:
  // `polygonOf`: the polygon each face of `geo` draws (a two-sided
  // polygon's turned copy draws it too); empty when face = polygon.
  FaceIdsBuilder(const rg::Geo& geo, const Icosphere& icosphere,
                 const std::vector<std::uint32_t>& polygonOf, IdLists& faceIdsPerVertex)
      : geo_(geo), icosphere_(icosphere), polygonOf_(polygonOf),
        faceIdsPerVertex_(faceIdsPerVertex) {}

  // One worker: renders directions until every one has been started.
  void operator()(std::size_t /*worker*/) {
    std::unique_ptr<Scratch> scratch;
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (startedCount_ >= faceIdsPerVertex_.size()) return;
        i = static_cast<std::size_t>(startedCount_++);
      }
      if (aborted_.load(std::memory_order_relaxed)) continue;
      if (!scratch) scratch = std::make_unique<Scratch>();
      render(i, *scratch);
    }
  }

  std::uint64_t startedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startedCount_;
  }
  void abort() { aborted_.store(true, std::memory_order_relaxed); }

 private:
  // A renderer with the byte table of the ids seen.
  struct Scratch {
    cn::render::IdsRenderer renderer{kVisibilityRenderSize, kVisibilityRenderSize};
    std::vector<std::uint8_t> seen;
  };

  void render(std::size_t i, Scratch& scratch) {
    // The renderer moves the points by the rotation itself (exactly as a
    // rotated copy would hold them); only the box is needed here.
    const glm::mat4 rotation = rotationToPositiveZ(icosphere_.vertices[i]);
    std::pair<glm::vec3, glm::vec3> box(glm::vec3(FLT_MAX), glm::vec3(-FLT_MAX));
    for (auto it = geo_.pBegin(); it != geo_.pEnd(); ++it) {
      const glm::vec3 p(rotation * glm::vec4(*it, 1.0f));
      box.first = glm::min(box.first, p);
      box.second = glm::max(box.second, p);
    }
    const cn::render::StretchingProjector<OrthoProjector> projector{
        box.first.x,   box.first.y,           box.second.x,
        box.second.y,  kVisibilityRenderSize, kVisibilityRenderSize,
        -box.second.z, -box.first.z,          OrthoProjector{box.first.z, box.second.z}};

    cn::render::IdsRenderer& renderer = scratch.renderer;
    renderer.render(geo_, rotation, projector, true);

    // The ids present in the touched rectangle, in ascending order, through
    // one byte per polygon.
    std::vector<std::uint8_t>& seen = scratch.seen;
    seen.assign(geo_.facesCount(), 0);
    const auto& t = renderer.touched;
    std::size_t count = 0;
    for (int y = std::max(t.y0, 0); y < std::min(t.y1, renderer.height()); ++y) {
      // The no-face pixel value is never below a drawn geometry's face count.
      const cn::render::IdsRenderer::IdsMat::Pixel* row =
          renderer.ids.row(static_cast<std::size_t>(y));
      for (int x = std::max(t.x0, 0); x < std::min(t.x1, renderer.width()); ++x) {
        std::size_t id = row[x];
        if (id < polygonOf_.size()) id = polygonOf_[id];
        if (id < seen.size() && !seen[id]) {
          seen[id] = 1;
          ++count;
        }
      }
    }
    std::vector<std::uint32_t>& out = faceIdsPerVertex_[i];
    out.reserve(count);
    for (std::size_t id = 0; id < seen.size(); ++id)
      if (seen[id]) out.push_back(static_cast<std::uint32_t>(id));
  }

  const rg::Geo& geo_;
  const Icosphere& icosphere_;
  const std::vector<std::uint32_t>& polygonOf_;
  IdLists& faceIdsPerVertex_;
  std::uint64_t startedCount_ = 0;
  mutable std::mutex mutex_;
  std::atomic<bool> aborted_{false};
};

IdLists buildFaceIdsForEachIcosphereVertex(const rg::Geo& geo, const Icosphere& icosphere,
                                           const std::vector<std::uint32_t>& polygonOf,
                                           utils::ProgressCallback& progress) {
  const std::size_t count = icosphere.vertices.size();
  IdLists out(count);
  if (progress.setProgressAndCheckAbort(0.0)) throw CalculationIterrupt();

  FaceIdsBuilder builder(geo, icosphere, polygonOf, out);
  const cn::threading::Waiter waiter = cn::threading::parallelForAsync(
      std::min<std::size_t>(cn::threading::CONCURRENCY_LEVEL, count), builder, 1);
  // Every exit below waits for the latch first: the tasks refer to
  // `builder`, `out` and `geo`.
  const auto stop = [&] {
    builder.abort();
    waiter.waitNoThrow();
  };
  try {
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
      if (builder.startedCount() == count) {
        waiter.wait();  // rethrows an error of a render task
        if (progress.setProgressAndCheckAbort(1.0)) throw CalculationIterrupt();
        return out;
      }
      // Short naps so that the end is seen quickly; the callback hears from
      // us every 40 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto now = std::chrono::steady_clock::now();
      if (now - lastReport < std::chrono::milliseconds(40)) continue;
      lastReport = now;
      const double fraction =
          static_cast<double>(builder.startedCount()) / static_cast<double>(count);
      if (progress.setProgressAndCheckAbort(fraction)) {
        stop();
        throw CalculationIterrupt();
      }
    }
  } catch (...) {
    stop();
    throw;
  }
}

// A cell's byte is 1 for every polygon in the list of any of its three
// corners: the union of the corner lists, written straight into the mask.
std::vector<std::vector<std::uint8_t>> buildVisibilityMasksForEachIcosphereFace(
    const Icosphere& icosphere, const IdLists& perVertex, std::size_t polygons) {
  std::vector<std::vector<std::uint8_t>> masks(icosphere.faces.size());
  for (std::size_t f = 0; f < icosphere.faces.size(); ++f) {
    std::vector<std::uint8_t>& mask = masks[f];
    mask.assign(polygons, 0);
    const glm::uvec3& face = icosphere.faces[f];
    for (const std::uint32_t corner : {face.x, face.y, face.z})
      for (const std::uint32_t id : perVertex[corner])
        if (id < polygons) mask[id] = 1;
  }
  return masks;
}

}  // namespace

glm::mat4 rotationToPositiveZ(const glm::vec3& v) {
  const glm::vec3 z(0.0f, 0.0f, 1.0f);
  if (glm::length(v - z) < 1e-4f) return glm::mat4(1.0f);
  if (glm::length(v + z) < 1e-4f)
    return glm::rotate(glm::mat4(1.0f), 3.1415927f, glm::vec3(1.0f, 0.0f, 0.0f));
  return glm::rotate(glm::mat4(1.0f), std::acos(glm::dot(z, v)), glm::normalize(glm::cross(v, z)));
}

FaceVisibilityChecker::FaceVisibilityChecker() = default;

FaceVisibilityChecker::FaceVisibilityChecker(
    const std::vector<std::vector<std::uint32_t>>& polygons, const std::vector<glm::vec3>& vertices,
    std::uint64_t icosphereLevel, utils::ProgressCallback& progress,
    const std::vector<std::uint8_t>& twoSided)
    : icosphere(icosphereLevel) {
  for (std::size_t p = 0; p < polygons.size(); ++p)
    for (const std::uint32_t v : polygons[p])
      if (v >= vertices.size())
        throw PrecalcInputError("visibility precalc: polygon " + std::to_string(p) +
                                " names vertex " + std::to_string(v) + " of " +
                                std::to_string(vertices.size()));
  // Two-sided polygons again, turned round, after all the others: the
  // renders cull back faces, and one of the two copies faces each view.
  std::vector<std::uint32_t> polygonOf;
  std::size_t corners = 0, faces = polygons.size();
  for (std::size_t p = 0; p < polygons.size(); ++p) {
    corners += polygons[p].size();
    if (p < twoSided.size() && twoSided[p]) {
      corners += polygons[p].size();
      ++faces;
    }
  }
  rg::MeshBuilder builder;
  builder.reserve(vertices.size(), faces, corners);
  for (const glm::vec3& v : vertices) builder.addPoint(v);
  for (const auto& p : polygons) builder.addFace(p);
  if (faces > polygons.size()) {
    polygonOf.resize(faces);
    for (std::size_t p = 0; p < polygons.size(); ++p) polygonOf[p] = std::uint32_t(p);
    std::size_t next = polygons.size();
    std::vector<std::uint32_t> turned;
    for (std::size_t p = 0; p < polygons.size(); ++p) {
      if (p >= twoSided.size() || !twoSided[p]) continue;
      turned.assign(polygons[p].rbegin(), polygons[p].rend());
      builder.addFace(turned);
      polygonOf[next++] = std::uint32_t(p);
    }
  }
  rg::Geo geo;
  geo.addMesh(builder.mesh());

  centering = Centering(geo.pBegin(), geo.pEnd());
  rg::transformInPlace(geo, centering.centeringMat());

  const IdLists perVertex =
      buildFaceIdsForEachIcosphereVertex(geo, icosphere, polygonOf, progress);
  visibilityMasks =
      buildVisibilityMasksForEachIcosphereFace(icosphere, perVertex, polygons.size());
}

void FaceVisibilityChecker::markFromCell(std::uint64_t cell,
                                         std::vector<std::uint8_t>& types) const {
  // No cell found: no knowledge, nothing marked.
  if (cell >= visibilityMasks.size()) return;
  const std::vector<std::uint8_t>& mask = visibilityMasks[cell];
  const std::size_t n = std::min(types.size(), mask.size());
  for (std::size_t k = 0; k < n; ++k)
    if (mask[k] == 0) types[k] |= 0x02;
}

void FaceVisibilityChecker::markInvisibleFaces(const glm::mat4& modelView,
                                               std::vector<std::uint8_t>& types) const {
  if (visibilityMasks.empty()) return;
  if (centering.isInsideBbox(modelView)) return;
  markFromCell(centering.calcIcosphereFaceIdx(icosphere, modelView), types);
}

void FaceVisibilityChecker::markInvisibleFaces(const glm::vec3& viewDirection,
                                               std::vector<std::uint8_t>& types) const {
  if (visibilityMasks.empty()) return;
  markFromCell(findFace(icosphere, -viewDirection), types);
}

}  // namespace edges::details::precalc
