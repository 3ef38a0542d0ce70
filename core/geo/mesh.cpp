/*
 * Compares meshes exactly and validates their raw lists. Equality goes from points to faces to
 * attributes and stops at the first difference. Validation reads the member lists directly, since
 * the face views take the offsets it is checking for granted, and throws at the first broken rule.
 */
#include "core/geo/mesh.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/geo/geometry_error.h"
#include "core/math/finite.h"

namespace rg {
namespace {

// Component-wise ==, so -0 equals 0 and NaN equals nothing (glm's own
// comparison treats infinities as unequal).
bool exactlyEqual(const glm::vec3& a, const glm::vec3& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

bool exactlyEqual(const glm::vec2& a, const glm::vec2& b) { return a.x == b.x && a.y == b.y; }

// Both vector overloads must stay above this template: its element call depends on T, and
// argument-dependent lookup searches glm, not this namespace.
template <class T>
bool exactlyEqual(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!exactlyEqual(a[i], b[i])) return false;
  return true;
}

bool facesEqual(const Mesh& a, const Mesh& b) {
  if (a.facesCount() != b.facesCount()) return false;
  auto fa = a.fBegin();
  auto fb = b.fBegin();
  for (; fa != a.fEnd(); ++fa, ++fb) {
    const Mesh::ConstFaceView va = *fa;
    const Mesh::ConstFaceView vb = *fb;
    // The size test comes first because std::equal is given no end for vb.
    if (va.size() != vb.size() || !std::equal(va.begin(), va.end(), vb.begin())) return false;
  }
  return true;
}

const char* attributeName(AttributeType type) {
  switch (type) {
    case POINT_BASED:
      return "point-based";
    case VERTEX_BASED:
      return "vertex-based";
    case NOT_PRESENTED:
      return "not presented";
  }
  return "unknown";
}

void validateAttribute(const char* what, AttributeType type, std::size_t count,
                       std::size_t pointsCount, std::size_t verticesCount) {
  // An enum with a fixed underlying type can hold any std::int32_t, so the raw number is tested
  // before the type selects a count.
  const auto raw = static_cast<std::int32_t>(type);
  if (raw < POINT_BASED || raw > NOT_PRESENTED)
    throw GeometryError(std::string(what) + " attribute type " + std::to_string(raw) +
                        " is unknown (expected 0, 1 or 2)");
  // NOT_PRESENTED keeps this value, so the comparison below holds for it. For 4 points and two
  // triangles, point-based needs 4 entries and vertex-based 6.
  std::size_t expected = count;
  if (type == POINT_BASED) expected = pointsCount;
  if (type == VERTEX_BASED) expected = verticesCount;
  if (count != expected)
    throw GeometryError("the mesh has " + std::to_string(count) + " " + what + " but " +
                        attributeName(type) + " " + what + " need " + std::to_string(expected));
}

}  // namespace

AttributeType checkedAttributeType(std::int32_t value) {
  if (value < POINT_BASED || value > NOT_PRESENTED)
    throw GeometryError("attribute type " + std::to_string(value) +
                        " is unknown (expected 0, 1 or 2)");
  return static_cast<AttributeType>(value);
}

bool operator==(const Mesh& a, const Mesh& b) {
  if (!exactlyEqual(a.points_, b.points_)) return false;
  // Equal lists mean equal faces; only differing lists need the walk.
  if (a.faceStarts_ != b.faceStarts_ || a.vertices_ != b.vertices_) {
    // The walk can still find equality when a first start is above 0: starts {2} over vertices {9,
    // 9, 0, 1, 2} describe the same face as starts {0} over {0, 1, 2}.
    if (!facesEqual(a, b)) return false;
  }
  // The layout must match as well as the list: for one triangle on 3 points, both layouts hold 3
  // normals.
  if (a.normalsAttribute_ != b.normalsAttribute_ || !exactlyEqual(a.normals_, b.normals_))
    return false;
  return a.uvsAttribute_ == b.uvsAttribute_ && exactlyEqual(a.uvs_, b.uvs_);
}

void validateMesh(const Mesh& mesh) {
  const std::size_t pointsCount = mesh.points_.size();
  const std::size_t verticesCount = mesh.vertices_.size();
  std::size_t previousStart = 0;
  for (std::size_t f = 0; f < mesh.faceStarts_.size(); ++f) {
    const std::size_t start = mesh.faceStarts_[f];
    // Equal neighbouring starts are allowed and mean a face without corners: {0, 3, 3} over 5
    // vertices gives faces of 3, 0 and 2 corners. {0, 4, 3} fails at face 2.
    if ((f == 0 && start != 0) || start < previousStart || start > verticesCount)
      throw GeometryError("face " + std::to_string(f) + " starts at vertex " +
                          std::to_string(start) + " (previous start " +
                          std::to_string(previousStart) +
                          ", vertices: " + std::to_string(verticesCount) + ")");
    previousStart = start;
  }
  // Without starts the loop above checks nothing, so vertices that belong to no face are caught
  // here.
  if (mesh.faceStarts_.empty() && verticesCount != 0)
    throw GeometryError("the mesh has " + std::to_string(verticesCount) +
                        " face vertices but no faces");
  for (std::size_t i = 0; i < verticesCount; ++i) {
    const std::uint32_t p = mesh.vertices_[i];
    // With no points, any vertex entry fails.
    if (p >= pointsCount)
      throw GeometryError("vertex " + std::to_string(i) + " refers to point " + std::to_string(p) +
                          ", which is out of range (points: " + std::to_string(pointsCount) + ")");
  }
  validateAttribute("normals", mesh.normalsAttribute_, mesh.normals_.size(), pointsCount,
                    verticesCount);
  validateAttribute("uvs", mesh.uvsAttribute_, mesh.uvs_.size(), pointsCount, verticesCount);
  // Covers all points, including those no face uses; normals and uvs are checked for count only.
  for (std::size_t i = 0; i < pointsCount; ++i) {
    const glm::vec3& p = mesh.points_[i];
    if (!math::allFinite(p))
      throw GeometryError("point " + std::to_string(i) + " has a non-finite coordinate");
  }
}

}  // namespace rg
