#include "adjust/edges/face_type_checker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <numeric>
#include <string>

#include <glm/geometric.hpp>

#include "core/math/geometry_math.h"
#include "core/threading/parallel_for.h"
#include "core/threading/run_parallel.h"
#include "core/utils/progress_callback.h"

namespace edges::details::precalc {
namespace {

// Side codes while building, one per triangle and icosphere vertex or cell.
constexpr std::uint8_t kUndecided = 0;
constexpr std::uint8_t kAway = 1;
constexpr std::uint8_t kFacing = 2;

using ByteTable = std::vector<std::vector<std::uint8_t>>;

void report(utils::ProgressCallback& progress, double fraction) {
  if (progress.setProgressAndCheckAbort(fraction)) throw CalculationIterrupt();
}

// Work is cut into blocks of items run in parallel on the default pool;
// between blocks the constructing thread reports progress and learns of an
// abort, so the caller's callback is only ever called from that thread.
constexpr std::size_t kBlock = 256;

template <class Body>
void runInBlocks(std::size_t count, utils::ProgressCallback& progress, Body&& body) {
  for (std::size_t begin = 0; begin < count; begin += kBlock) {
    report(progress, static_cast<double>(begin) / static_cast<double>(count));
    const std::size_t n = std::min(kBlock, count - begin);
    cn::threading::parallelFor(n, [&](std::size_t i) { body(begin + i); });
  }
  report(progress, 1.0);
}

// One side code per triangle for every icosphere vertex direction.
ByteTable calcFaceSidesForEachIcosphereVertex(const std::vector<glm::vec3>& directions,
                                              const std::vector<glm::vec3>& vertices,
                                              const std::vector<glm::uvec3>& triangles, float near,
                                              float far, float diameter,
                                              utils::ProgressCallback& progress) {
  const float cosLimit = calcCosLimit(near, diameter);
  // Plane of every triangle, computed once for all directions.
  std::vector<glm::vec3> normals(triangles.size());
  std::vector<glm::vec3> origins(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const glm::vec3& w0 = vertices[triangles[t].x];
    const glm::vec3& w1 = vertices[triangles[t].y];
    const glm::vec3& w2 = vertices[triangles[t].z];
    normals[t] = glm::normalize(glm::cross(w1 - w0, w2 - w0));
    origins[t] = w0;
  }
  ByteTable sides(directions.size());
  runInBlocks(directions.size(), progress, [&](std::size_t i) {
    const glm::vec3 d = directions[i];
    const glm::vec3 p1 = near * d;
    const glm::vec3 p2 = far * d;
    std::vector<std::uint8_t>& out = sides[i];
    out.resize(triangles.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
      const glm::vec3& n = normals[t];
      const float s1 = glm::dot(n, p1 - origins[t]);
      const float s2 = glm::dot(n, p2 - origins[t]);
      const float k = glm::dot(n, d);
      std::uint8_t side = kUndecided;
      if (k < 0.0f || (s1 < 0.0f && s2 < 0.0f))
        side = kAway;
      else if (k > cosLimit || (s1 > 0.0f && s2 > 0.0f))
        side = kFacing;
      out[t] = side;
    }
  });
  return sides;
}

// Scratch of one worker thread: a byte per mesh vertex, all zero between
// uses, and the lists of the cell in progress.
struct CellScratch {
  std::vector<std::uint8_t> vertexMarks;
  IndexList faces;
  IndexList edges;
};

CellScratch& cellScratch() {
  thread_local CellScratch scratch;
  return scratch;
}

}  // namespace

float calcCosLimit(float near, float diameter) {
  return std::cos(std::atan(near / (diameter * 0.5f)));
}

FaceTypeChecker::FaceTypeChecker(const std::vector<glm::uvec3>& triangles,
                                 const std::vector<glm::vec3>& centredVertices,
                                 const std::vector<EdgeInfo>& edges,
                                 const FaceVisibilityChecker& visibility,
                                 const Icosphere& icosphere, float diameter, float near, float far,
                                 utils::ProgressCallback& progress) {
  utils::ProgressIntervalWrapper q1(progress, 0.0, 0.25);
  const std::size_t cells = icosphere.faces.size();
  const std::size_t tris = triangles.size();

  std::size_t vertexCount = 0;
  for (const EdgeInfo& e : edges) vertexCount = std::max<std::size_t>(vertexCount, e.vertex1 + 1);

  typeMasks_.resize(cells);
  facesToProcess_.resize(cells);
  verticesToProject_.resize(cells);
  edgesToCheck_.resize(cells);
  const ByteTable sides = calcFaceSidesForEachIcosphereVertex(icosphere.vertices, centredVertices,
                                                              triangles, near, far, diameter, q1);

  // Per view cell, independent of every other cell:
  // 1. a side all three corners agree on, else undecided; the undecided
  //    triangles are the ones left to the per-pose test;
  // 2. the edges that may lie on the silhouette (an undecided triangle or
  //    two sides that differ) or are sharp, and their vertices, ascending
  //    and unique;
  // 3. the type bytes, with the hidden flag of the cell's own visibility.
  // The progress of the three steps of the whole table is reported as one.
  utils::ProgressIntervalWrapper cellsProgress(progress, 0.25, 1.0);
  runInBlocks(cells, cellsProgress, [&](std::size_t f) {
    CellScratch& scratch = cellScratch();
    const glm::uvec3& cell = icosphere.faces[f];
    const std::uint8_t* a = sides[cell.x].data();
    const std::uint8_t* b = sides[cell.y].data();
    const std::uint8_t* c = sides[cell.z].data();
    std::vector<std::uint8_t>& combined = typeMasks_[f];
    combined.resize(tris);
    scratch.faces.clear();
    for (std::size_t t = 0; t < tris; ++t) {
      const std::uint8_t s = a[t];
      const std::uint8_t side = (s == b[t] && s == c[t]) ? s : kUndecided;
      combined[t] = side;
      if (side == kUndecided) scratch.faces.push_back(static_cast<std::uint32_t>(t));
    }
    facesToProcess_[f].assign(scratch.faces.begin(), scratch.faces.end());

    // Everything that can fail to allocate happens before the marks are set
    // or clears them again, so the marks are all zero for the next cell.
    scratch.edges.clear();
    scratch.edges.reserve(edges.size());
    if (scratch.vertexMarks.size() < vertexCount) scratch.vertexMarks.resize(vertexCount, 0);
    std::uint8_t* marks = scratch.vertexMarks.data();
    std::size_t marked = 0;
    for (std::size_t j = 0; j < edges.size(); ++j) {
      const EdgeInfo& e = edges[j];
      const std::uint8_t sc = e.face0 < tris ? combined[e.face0] : kUndecided;
      const std::uint8_t sd = e.face1 < tris ? combined[e.face1] : kUndecided;
      // A border of an open surface counts wherever its polygon may face the
      // camera (from either side on a two-sided surface); an edge whose
      // polygons disagree in their order turns where their sides agree.
      if (e.isSharp || sc == kUndecided || sc != sd || e.facesDisagree ||
          (e.isBoundary && (sc != kAway || e.twoSided))) {
        scratch.edges.push_back(static_cast<std::uint32_t>(j));
        marked += marks[e.vertex0] == 0;
        marks[e.vertex0] = 1;
        marked += marks[e.vertex1] == 0;
        marks[e.vertex1] = 1;
      }
    }
    IndexList& vertices = verticesToProject_[f];
    try {
      edgesToCheck_[f].assign(scratch.edges.begin(), scratch.edges.end());
      vertices.reserve(marked);
    } catch (...) {
      std::fill(scratch.vertexMarks.begin(), scratch.vertexMarks.end(), std::uint8_t(0));
      throw;
    }
    for (std::size_t v = 0; v < vertexCount && vertices.size() < marked; ++v) {
      if (marks[v]) {
        vertices.push_back(static_cast<std::uint32_t>(v));
        marks[v] = 0;
      }
    }

    for (std::uint8_t& s : combined)
      s = s == kFacing ? std::uint8_t(0xF1) : s == kAway ? std::uint8_t(0xF0) : std::uint8_t(0x00);
    const glm::vec3 centroid =
        (icosphere.vertices[cell.x] + icosphere.vertices[cell.y] + icosphere.vertices[cell.z]) /
        3.0f;
    visibility.markInvisibleFaces(-centroid, combined);
  });
}

void FaceTypeChecker::loadFaceTypes(std::uint64_t cell, std::vector<std::uint8_t>& types) const {
  if (cell >= typeMasks_.size()) {
    types.clear();
    return;
  }
  types = typeMasks_[cell];
}

void FaceTypeChecker::swap(FaceTypeChecker& other) noexcept {
  typeMasks_.swap(other.typeMasks_);
  facesToProcess_.swap(other.facesToProcess_);
  verticesToProject_.swap(other.verticesToProject_);
  edgesToCheck_.swap(other.edgesToCheck_);
}

FaceTypeCheckerComposition::FaceTypeCheckerComposition() = default;

FaceTypeCheckerComposition::FaceTypeCheckerComposition(const std::vector<glm::uvec3>& triangles,
                                                       const std::vector<glm::vec3>& vertices,
                                                       const std::vector<EdgeInfo>& edges,
                                                       const FaceVisibilityChecker& visibility,
                                                       std::uint64_t level,
                                                       utils::ProgressCallback& progress)
    : centering(vertices.begin(), vertices.end()),
      diameter(centering.bboxDiameter()),
      icosphere(level),
      checkers(4) {
  const auto refuse = [](const std::string& what) {
    throw PrecalcInputError("face-type precalc: " + what);
  };
  for (std::size_t t = 0; t < triangles.size(); ++t)
    if (std::max({triangles[t].x, triangles[t].y, triangles[t].z}) >= vertices.size())
      refuse("triangle " + std::to_string(t) + " names a vertex beyond " +
             std::to_string(vertices.size()));
  for (std::size_t j = 0; j < edges.size(); ++j)
    if (std::max(edges[j].vertex0, edges[j].vertex1) >= vertices.size() ||
        std::max(edges[j].face0, edges[j].face1) >= triangles.size())
      refuse("edge " + std::to_string(j) + " names a vertex or triangle that does not exist");
  allFaces.resize(triangles.size());
  std::iota(allFaces.begin(), allFaces.end(), 0u);
  allVertices.resize(vertices.size());
  std::iota(allVertices.begin(), allVertices.end(), 0u);
  allEdges.resize(edges.size());
  std::iota(allEdges.begin(), allEdges.end(), 0u);

  std::vector<glm::vec3> centred = vertices;
  math::transformPointsInPlace(centred, centering.centeringMat());

  utils::CrossThreadProgressCallback shared;
  std::vector<cn::threading::SharedFuture<void>> tasks;
  tasks.reserve(4);
  // The tasks refer to locals of this frame: whatever happens below, every
  // task has ended before the frame goes away.
  const auto waitAll = [&] {
    for (const auto& t : tasks) t.wait();
  };
  bool aborted = false;
  try {
    for (std::size_t k = 0; k < 4; ++k) {
      tasks.push_back(cn::threading::runParallel([&, k] {
        const float radius = diameter * 0.5f;
        try {
          FaceTypeChecker band(triangles, centred, edges, visibility, icosphere, diameter,
                               radius * RELATIVE_DISTANCES[k], radius * RELATIVE_DISTANCES[k + 1],
                               shared);
          checkers[k].swap(band);
        } catch (const CalculationIterrupt&) {
          // The composition reports the abort once every band has stopped.
        }
      }));
    }
    for (;;) {
      if (!aborted && progress.setProgressAndCheckAbort(shared.currentProgress())) aborted = true;
      if (aborted) shared.setAborted();
      bool finished = true;
      for (const auto& t : tasks) {
        if (!t.waitFor(std::chrono::milliseconds(40))) {
          finished = false;
          break;
        }
      }
      if (finished) break;
    }
  } catch (...) {
    shared.setAborted();
    waitAll();
    throw;
  }
  for (const auto& t : tasks) t.get();  // rethrows a band's own failure
  // A last report once every band is done, so that an abort asked for late
  // is still heard (and a quick build reports its end).
  if (!aborted && progress.setProgressAndCheckAbort(1.0)) aborted = true;
  if (aborted) throw CalculationIterrupt();
}

FaceTypeCheckerComposition FaceTypeCheckerComposition::withoutTables(std::size_t triangles,
                                                                      std::size_t vertices,
                                                                      std::size_t edges) {
  FaceTypeCheckerComposition c;
  c.allFaces.resize(triangles);
  std::iota(c.allFaces.begin(), c.allFaces.end(), 0u);
  c.allVertices.resize(vertices);
  std::iota(c.allVertices.begin(), c.allVertices.end(), 0u);
  c.allEdges.resize(edges);
  std::iota(c.allEdges.begin(), c.allEdges.end(), 0u);
  return c;
}

std::size_t FaceTypeCheckerComposition::bandOf(float x) {
  if (x < RELATIVE_DISTANCES[1]) return 0;
  if (x < RELATIVE_DISTANCES[2]) return 1;
  if (x < RELATIVE_DISTANCES[3]) return 2;
  return 3;
}

FaceTypeIndices FaceTypeCheckerComposition::noPrecalc(std::vector<std::uint8_t>& types) const {
  std::fill(types.begin(), types.end(), std::uint8_t(0x00));
  return {allFaces, allVertices, allEdges};
}

FaceTypeIndices FaceTypeCheckerComposition::loadTypeMasksAndGetIndices(
    const glm::mat4& modelView, std::vector<std::uint8_t>& types) const {
  if (checkers.empty()) return noPrecalc(types);
  const float x = centering.calcDistanceToCenter(modelView) / (diameter * 0.5f);
  if (x < RELATIVE_DISTANCES[0]) return noPrecalc(types);
  const std::uint64_t cell = centering.calcIcosphereFaceIdx(icosphere, modelView);
  const std::size_t band = bandOf(x);
  // No bands (a default composition) or no view cell for this pose: the
  // per-pose test decides everything.
  if (band >= checkers.size() || cell >= checkers[band].cellsCount()) return noPrecalc(types);
  const FaceTypeChecker& checker = checkers[band];
  checker.loadFaceTypes(cell, types);
  return {checker.facesToProcess(cell), checker.verticesToProject(cell),
          checker.edgesToCheck(cell)};
}

}  // namespace edges::details::precalc
