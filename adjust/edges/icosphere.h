#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/scene/framing.h"

namespace edges::details::precalc {

// Lexicographic order of 3-vectors (x, then y, then z), every component
// compared as a 32-bit float; the unsigned instance converts each index to
// float first (exact below 2^24). Used by every ordered container and sort
// of the icosphere.
template <typename T>
struct CmpVec3 {
  bool operator()(const glm::vec<3, T, glm::defaultp>& a,
                  const glm::vec<3, T, glm::defaultp>& b) const {
    const float ax = static_cast<float>(a.x), bx = static_cast<float>(b.x);
    if (ax < bx) return true;
    if (!(ax == bx)) return false;
    const float ay = static_cast<float>(a.y), by = static_cast<float>(b.y);
    if (ay < by) return true;
    if (!(ay == by)) return false;
    return static_cast<float>(a.z) < static_cast<float>(b.z);
  }
};

// One triangle of one subdivision level of the icosphere: its vertex indices
// in winding order, its unit normal (zero for the root) and the four
// triangles it was split into (corner at face.x, corner at face.y, corner
// at face.z, centre), empty on the last level.
struct IcoNode {
  glm::uvec3 face{0u};
  glm::vec3 normal{0.0f};
  std::vector<std::shared_ptr<IcoNode>> children;
};

// An icosahedron subdivided `level` times with its vertices on the unit
// sphere: 10 * 4^level + 2 view directions (`vertices`) and 20 * 4^level
// view cells (`faces`, sorted by CmpVec3; a face's position there is the
// view-cell index every precalc table uses). Midpoints are taken on the
// flat chords and every vertex is projected onto the sphere once, after the
// last level. `root` is the lookup tree over all levels; copies share it
// (it is never changed). Immutable after construction; thread-safe reads.
class Icosphere {
 public:
  // Level 0 is the base icosahedron. Level 3 gives 642 directions and 1280
  // cells. Memory grows by 4^level: levels above 10 are refused
  // (std::length_error) rather than exhausting memory.
  explicit Icosphere(std::uint64_t level = 0);

  void swap(Icosphere& other) noexcept;

  std::vector<glm::vec3> vertices;
  std::vector<glm::uvec3> faces;
  std::shared_ptr<IcoNode> root;
};

// The view cell whose cone of directions contains `direction` (any length):
// the tree is descended from the root, at each level into the first child
// (in child order) that contains the normalised direction, and the leaf's
// position in the sorted face list is returned. A direction on an edge or
// corner shared by several cells goes to the first of them in child order.
// Returns icosphere.faces.size() when no cell contains it (a zero or
// non-finite direction may end anywhere or nowhere): callers treat that
// value as "no cell".
std::uint64_t findFace(const Icosphere& icosphere, const glm::vec3& direction);

// The bounding box of a point set re-expressed around its centre, and the
// translation by minus that centre. Turns a model-view matrix (model to
// camera) into the camera centre relative to the box centre (the view
// point), and from there into a view cell, a distance and an inside test.
class Centering {
 public:
  // Zero box, identity matrix.
  Centering();

  // Box of the points in [first, last). An empty range gives the inverted
  // box (+FLT_MAX, -FLT_MAX) around centre 0, for which isInsideBbox is
  // always false.
  template <class PointIt>
  Centering(PointIt first, PointIt last) {
    init(geo_processing::scene::calculateBbox(first, last));
  }

  glm::mat4 centeringMat() const { return centeringMatrix; }

  // findFace of the view point's direction from the box centre.
  std::uint64_t calcIcosphereFaceIdx(const Icosphere& icosphere, const glm::mat4& modelView) const;
  // The camera centre lies in the box, faces included.
  bool isInsideBbox(const glm::mat4& modelView) const;
  // Distance of the camera centre from the box centre, model units.
  float calcDistanceToCenter(const glm::mat4& modelView) const;
  // Length of the box diagonal.
  float bboxDiameter() const;

  glm::vec3 bboxMin{0.0f};
  glm::vec3 bboxMax{0.0f};
  glm::mat4 centeringMatrix{1.0f};

 private:
  void init(const std::pair<glm::vec3, glm::vec3>& box);
};

// The camera centre in the centred model frame: the origin moved by
// centering * inverse(modelView), divided by w.
glm::vec3 calcViewPoint(const glm::mat4& modelView, const glm::mat4& centeringMatrix);

}  // namespace edges::details::precalc
