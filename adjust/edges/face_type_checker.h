#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "adjust/edges/edge_info.h"
#include "adjust/edges/face_visibility_checker.h"
#include "adjust/edges/icosphere.h"

namespace utils {
class ProgressCallback;
}

namespace edges::details::precalc {

// Face type byte, one per triangle: the high nibble marks a side decided
// ahead of time, bit 0 a triangle facing the camera, bit 1 a triangle
// hidden from the view cell (FaceVisibilityChecker).
//   0x00 undecided             0x02 undecided, hidden
//   0xF0 faces away            0xF2 faces away, hidden
//   0xF1 faces the camera      0xF3 faces the camera, hidden
inline constexpr std::uint8_t kTypeDecided = 0xF0;
inline constexpr std::uint8_t kTypeFront = 0x01;
inline constexpr std::uint8_t kTypeHidden = 0x02;

// Camera distance bands, in box radii (half the bounding-box diagonal):
// band k covers [RELATIVE_DISTANCES[k], RELATIVE_DISTANCES[k + 1]).
inline constexpr std::array<float, 5> RELATIVE_DISTANCES = {1.0f, 1.75f, 2.75f, 5.75f, 10000.0f};

// cos(atan(near / (diameter / 2))) in single precision: the cosine of the
// widest angle between a triangle's normal and a view direction at which
// the triangle certainly faces a camera at distance `near` from the box
// centre.
float calcCosLimit(float near, float diameter);

// Index lists handed out per pose: triangles whose side is left to the
// per-pose test, vertices to project, edges to check (each ascending).
using IndexList = std::vector<std::uint32_t>;
using FaceTypeIndices = std::tuple<const IndexList&, const IndexList&, const IndexList&>;

// The face-type tables of one camera-distance band, one entry per view cell
// (icosphere face): the type byte of every triangle, the triangles the band
// cannot decide, the edges that may lie on the silhouette or are sharp, and
// their vertices.
//
// A side is decided for a cell when all three corner directions agree. For
// a corner direction d (from the box centre towards the viewer) and the
// band's nearest and farthest camera positions P1 = near d, P2 = far d, a
// triangle with unit normal n through w0 faces away when dot(n, d) < 0 or
// both P1 and P2 lie behind its plane, and faces the camera when
// dot(n, d) > cos(atan(near / radius)) or both lie in front; otherwise it is
// undecided. Degenerate triangles stay undecided.
class FaceTypeChecker {
 public:
  FaceTypeChecker() = default;

  // `centredVertices`: the mesh vertices moved to the box centre. Throws
  // CalculationIterrupt when `progress` answers "abort".
  FaceTypeChecker(const std::vector<glm::uvec3>& triangles,
                  const std::vector<glm::vec3>& centredVertices, const std::vector<EdgeInfo>& edges,
                  const FaceVisibilityChecker& visibility, const Icosphere& icosphere,
                  float diameter, float near, float far, utils::ProgressCallback& progress);

  // types := the cell's type bytes (one per triangle). A cell outside the
  // tables gives no bytes.
  void loadFaceTypes(std::uint64_t cell, std::vector<std::uint8_t>& types) const;
  const IndexList& facesToProcess(std::uint64_t cell) const { return facesToProcess_[cell]; }
  const IndexList& verticesToProject(std::uint64_t cell) const { return verticesToProject_[cell]; }
  const IndexList& edgesToCheck(std::uint64_t cell) const { return edgesToCheck_[cell]; }

  // Number of view cells held (0 for a default checker).
  std::size_t cellsCount() const { return typeMasks_.size(); }

  void swap(FaceTypeChecker& other) noexcept;

 private:
  std::vector<std::vector<std::uint8_t>> typeMasks_;
  std::vector<IndexList> facesToProcess_;
  std::vector<IndexList> verticesToProject_;
  std::vector<IndexList> edgesToCheck_;
};

// The four distance bands of the face-type precalc over one mesh, built in
// parallel, and their lookup by pose. Memory: 4 x cells bytes per triangle
// (4 x 1280 at level 3) plus the index lists. Immutable after construction;
// lookups may run on several threads, each with its own type vector.
class FaceTypeCheckerComposition {
 public:
  // No bands: every lookup gives undecided types and the (empty) full lists.
  FaceTypeCheckerComposition();

  // `vertices` in model coordinates; `triangles` index-aligned with the
  // first polygons of `visibility`. The four bands are built as tasks on the
  // default worker pool; `progress` is called from this thread only, every
  // 40 ms and once more with 1.0 at the end. Throws CalculationIterrupt
  // when it answers "abort", after every band task has ended, and
  // PrecalcInputError, before any work, when a triangle or an edge names a
  // vertex or triangle that does not exist.
  FaceTypeCheckerComposition(const std::vector<glm::uvec3>& triangles,
                             const std::vector<glm::vec3>& vertices,
                             const std::vector<EdgeInfo>& edges,
                             const FaceVisibilityChecker& visibility, std::uint64_t level,
                             utils::ProgressCallback& progress);

  // Fills `types` (sized to the triangle count by the caller) for the pose
  // and returns (triangles to process, vertices to project, edges to check).
  // A camera nearer to the box centre than one box radius, or a pose for
  // which there is no precalc (no view cell found, no bands), gives every
  // existing entry 0x00 and the full lists.
  FaceTypeIndices loadTypeMasksAndGetIndices(const glm::mat4& modelView,
                                             std::vector<std::uint8_t>& types) const;

  // No bands, with the full lists of `triangles`, `vertices` and `edges`
  // items: every lookup leaves every side to the per-pose test. For meshes
  // whose tables would cost more memory than they save time.
  static FaceTypeCheckerComposition withoutTables(std::size_t triangles, std::size_t vertices,
                                                  std::size_t edges);

  // Band of a camera distance in box radii: [1, 1.75) -> 0, [1.75, 2.75)
  // -> 1, [2.75, 5.75) -> 2, anything else from 5.75 on (also beyond 10000
  // and NaN) -> 3. Distances below 1 are not banded (callers handle them).
  static std::size_t bandOf(float relativeDistance);

  Centering centering;
  float diameter = 0.0f;
  Icosphere icosphere;
  std::vector<FaceTypeChecker> checkers;
  IndexList allFaces;
  IndexList allVertices;
  IndexList allEdges;

 private:
  FaceTypeIndices noPrecalc(std::vector<std::uint8_t>& types) const;
};

}  // namespace edges::details::precalc
