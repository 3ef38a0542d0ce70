#pragma once

#include <cstdint>
#include <exception>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "adjust/edges/icosphere.h"
#include "core/utils/base_exception.h"

namespace utils {
class ProgressCallback;
}

namespace edges::details::precalc {

// Inconsistent input of an icosphere precalc (a vertex or polygon index out
// of range); nothing is built.
class PrecalcInputError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// How the icosphere precalcs report that their progress callback asked them
// to stop. Carries no message; the edge-mesh build catches it and yields no
// mesh.
class CalculationIterrupt : public std::exception {};

// Which polygons of a mesh can be seen at all from each view cell of an
// icosphere, precalculated by id renders so that a pose needs only a table
// lookup.
//
// Construction renders the mesh (centred on its bounding box) orthographically
// from every icosphere vertex direction into 800 x 800 face-id images, with
// back faces culled, each view stretched to fill the image; a polygon counts
// as seen from a direction when it covers at least one pixel. A view cell
// keeps the union of what its three corner directions saw, as one byte per
// polygon (1 seen, 0 hidden). Memory: cells x polygons bytes (1280 bytes per
// polygon at level 3).
//
// The type byte the checker writes into is shared with the face-type precalc:
// it only ORs bit 1 (0x02, "hidden") and touches no other bit.
//
// Immutable after construction; markInvisibleFaces may run on several
// threads at once on different output vectors.
class FaceVisibilityChecker {
 public:
  // No masks: markInvisibleFaces changes nothing.
  FaceVisibilityChecker();

  // polygons: vertex indices in winding order (counter-clockwise seen from
  // the front); a polygon's position in the list is its index in the masks.
  // Indices must address `vertices`. The renders run on the default worker
  // pool; `progress` is called from this thread only, at least every 40 ms.
  // Throws CalculationIterrupt when it answers "abort" (before any render
  // when it does so at once); every render task has ended by then. Throws
  // PrecalcInputError, before any work, for an index outside `vertices`.
  // `twoSided` (one byte per polygon, or empty for none): polygons seen
  // from either side, drawn a second time turned round; a direction that
  // sees either copy sees the polygon.
  FaceVisibilityChecker(const std::vector<std::vector<std::uint32_t>>& polygons,
                        const std::vector<glm::vec3>& vertices, std::uint64_t icosphereLevel,
                        utils::ProgressCallback& progress,
                        const std::vector<std::uint8_t>& twoSided = {});

  // ORs 0x02 into types[k] for every polygon k hidden from the view cell of
  // the camera of modelView (model to camera). Changes nothing when there
  // are no masks, when the camera centre lies inside or on the mesh's
  // bounding box, or when no view cell is found. Only the existing entries of
  // `types` are visited, at most one per polygon.
  void markInvisibleFaces(const glm::mat4& modelView, std::vector<std::uint8_t>& types) const;

  // The same for the view cell of -viewDirection (viewDirection points from
  // the camera towards the model; any length), without the inside test.
  void markInvisibleFaces(const glm::vec3& viewDirection, std::vector<std::uint8_t>& types) const;

  Icosphere icosphere;
  Centering centering;
  // One byte per polygon for every view cell, in cell index order.
  std::vector<std::vector<std::uint8_t>> visibilityMasks;

 private:
  void markFromCell(std::uint64_t cell, std::vector<std::uint8_t>& types) const;
};

// Renderer size of the visibility renders, pixels per side.
inline constexpr int kVisibilityRenderSize = 800;

// The rotation that takes the unit direction v onto +Z: identity for +Z, a
// half turn about x for -Z (within 1e-4), otherwise the rotation by
// acos(dot(+Z, v)) about normalize(cross(v, +Z)).
glm::mat4 rotationToPositiveZ(const glm::vec3& v);

}  // namespace edges::details::precalc
