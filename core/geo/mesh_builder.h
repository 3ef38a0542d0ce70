#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/mesh.h"

namespace rg {

// The way meshes are made: points and faces are appended, the attribute
// lists are set whole (usually last), and mesh() hands the result over.
// Nothing is checked: point indices against the points, attribute sizes
// against the points or face vertices are the caller's business (run
// validateMesh() on meshes made from outside data). Every adding operation
// returns the builder, so calls chain.
class MeshBuilder {
 public:
  // Copy flags for MeshBuilder(source, flags), combined by bitwise or.
  static constexpr std::uint64_t COPY_NOTHING = 0x0;
  static constexpr std::uint64_t COPY_POINTS = 0x1;
  static constexpr std::uint64_t COPY_FACES = 0x2;
  static constexpr std::uint64_t COPY_GEOMETRY = 0x3;
  static constexpr std::uint64_t COPY_POINT_BASED_NORMALS = 0x4;
  static constexpr std::uint64_t COPY_POINT_BASED_UVS = 0x8;
  static constexpr std::uint64_t COPY_POINT_BASED_ATTRIBUTES = 0xc;
  static constexpr std::uint64_t COPY_VERTEX_BASED_NORMALS = 0x10;
  static constexpr std::uint64_t COPY_VERTEX_BASED_UVS = 0x20;
  static constexpr std::uint64_t COPY_VERTEX_BASED_ATTRIBUTES = 0x30;
  static constexpr std::uint64_t COPY_NORMALS = 0x14;
  static constexpr std::uint64_t COPY_UVS = 0x28;
  static constexpr std::uint64_t COPY_ATTRIBUTES = 0x3c;
  static constexpr std::uint64_t COPY_ALL = 0x3f;

  MeshBuilder() = default;
  // Starts from the parts of source that the flags select, in this order:
  // points, faces, then normals and uvs, each only when the flag for its
  // stored layout is set (otherwise NOT_PRESENTED and empty). The flags are
  // independent: attributes may be copied without their points or faces.
  MeshBuilder(const Mesh& source, std::uint64_t flags);
  // The same, moving the selected parts out of source instead of copying
  // them: source keeps every part not selected, and the selected lists are
  // left empty (its attribute settings stay as they were).
  MeshBuilder(Mesh&& source, std::uint64_t flags);

  MeshBuilder& addPoint(const glm::vec3& point);
  // addPoint for each point in order; a builder without points yet takes
  // the vector's storage instead of copying it.
  MeshBuilder& addPoints(std::vector<glm::vec3>&& points);

  // Appends one face: its start (the current vertex count), then the point
  // indices in order. IndexRange is anything with begin()/end() over
  // integers: a std::vector<std::uint32_t>, a face view of another mesh.
  template <class IndexRange>
  MeshBuilder& addFace(const IndexRange& pointIdxs);
  MeshBuilder& addFace(std::initializer_list<std::uint32_t> pointIdxs);

  // addFace for each face view in order, e.g. over the faces of a const mesh.
  template <class FacesRange>
  MeshBuilder& addFaces(const FacesRange& faces);

  // addFace for faces [first, last) of `source` in order, copied as two
  // blocks (first <= last <= source.facesCount()).
  MeshBuilder& addFacesOf(const Mesh& source, std::size_t first, std::size_t last);

  // addFace for `faceCount` faces given flat: face f holds
  // vertices[starts[f]] up to vertices[starts[f + 1]] (the last face up to
  // vertexCount); starts ascend from 0 and stay within vertexCount.
  MeshBuilder& addFlatFaces(const std::uint32_t* vertices, std::size_t vertexCount,
                            const std::size_t* starts, std::size_t faceCount);

  // POINT_BASED or VERTEX_BASED: replaces the list and sets the attribute.
  // NOT_PRESENTED: sets the attribute only; the list argument is ignored and
  // the stored list stays as it is.
  MeshBuilder& setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals);
  MeshBuilder& setNormalsAttribute(AttributeType type, std::vector<glm::vec3>&& normals);
  MeshBuilder& setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs);
  MeshBuilder& setUvsAttribute(AttributeType type, std::vector<glm::vec2>&& uvs);

  // Reserves room for that many more points, faces and face vertices ahead
  // of many addPoint / addFace calls; changes nothing else.
  MeshBuilder& reserve(std::size_t points, std::size_t faces, std::size_t faceVertices);

  std::size_t pointsCount() const { return mesh_.points_.size(); }
  std::size_t facesCount() const { return mesh_.faceStarts_.size(); }

  // Moves the built mesh out; the builder is left with an empty mesh (both
  // attributes NOT_PRESENTED) and can be used again.
  Mesh mesh();

 private:
  // addFlatFaces with starts counted from startsBase instead of 0.
  MeshBuilder& addFlatFaces(const std::uint32_t* vertices, std::size_t vertexCount,
                            const std::size_t* starts, std::size_t faceCount,
                            std::size_t startsBase);

  Mesh mesh_;
};

template <class IndexRange>
MeshBuilder& MeshBuilder::addFace(const IndexRange& pointIdxs) {
  mesh_.faceStarts_.push_back(mesh_.vertices_.size());
  mesh_.vertices_.insert(mesh_.vertices_.end(), pointIdxs.begin(), pointIdxs.end());
  return *this;
}

template <class FacesRange>
MeshBuilder& MeshBuilder::addFaces(const FacesRange& faces) {
  for (const auto& face : faces) addFace(face);
  return *this;
}

}  // namespace rg
