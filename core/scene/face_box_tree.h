#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace rg {
class Geo;
}

namespace cn::scene {

// A tree of axis-aligned boxes over the faces of one geometry, in the
// geometry's own coordinates, built once and asked for many views which
// faces may project into a small window of the image. Only faces of at
// least three corners, every corner a point of their mesh with finite
// coordinates, are held: no other face can be seen in a window.
//
// The faces are ordered along a Morton curve of their boxes' centres
// (1,024 steps an axis over the geometry's box), cut into leaves of
// kLeafFaces neighbours, and the leaves paired level by level up to one
// root. Build: O(n) in the faces (a radix sort); memory about 16 bytes a
// face, and 16 more while building. Queries are const and thread-safe.
class FaceBoxTree {
 public:
  static constexpr std::uint32_t kLeafFaces = 4;

  explicit FaceBoxTree(const rg::Geo& geo);

  // The faces (flat indices, ascending) that may have every corner in
  // front of the camera (camera z < 0) and the bounds of their projected
  // corners meeting the window [lo, hi] (pixels, bounds included).
  // Corners are moved by modelView (geometry to camera space) and then by
  // projection (camera space to pixels, after the division by w), as
  // math::transform() does. Every such face is listed; others may be too
  // (the tree's boxes bound groups of faces, with a little to spare for
  // rounding, and boxes reaching behind the camera are not pruned): the caller tests each.
  void facesNear(const glm::mat4& modelView, const glm::mat4& projection, const glm::vec2& lo,
                 const glm::vec2& hi, std::vector<std::uint32_t>& out) const;

  // Whether geo holds the points and faces this tree was built from: the
  // same meshes, counts, point coordinates (bit for bit) and corners, by a
  // 64-bit fingerprint of them all; O(points + corners).
  bool builtFrom(const rg::Geo& geo) const;

  // The fingerprint builtFrom() compares, and the tree's own.
  static std::uint64_t fingerprintOf(const rg::Geo& geo);
  std::uint64_t fingerprint() const { return fingerprint_; }

 private:
  struct Box {
    glm::vec3 lo;
    glm::vec3 hi;
  };

  // levels_[0] the leaves (leaf i holds faces_[i * kLeafFaces, ...)), each
  // further level pairs the one below (node i over nodes 2i and 2i + 1),
  // the last the root alone.
  std::vector<std::vector<Box>> levels_;
  std::vector<std::uint32_t> faces_;
  std::uint64_t fingerprint_ = 0;
};

}  // namespace cn::scene
