#pragma once

// Implementation objects behind the core API's geometry facades. They hold
// the geometry model's types and are seen only by the core API's own code
// (through impl()) and by the conversions.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh.h"
#include "core/geo/mesh_builder.h"
#include "core/hx/attribute_type.h"
#include "core/hx/mesh.h"

namespace hx::detail {

// One rg::Mesh. The queries check their indices and throw hx::BaseException
// when one is out of range or a per-corner attribute query meets a mesh
// without that attribute (or with a list too short for its layout).
class MeshImpl {
 public:
  explicit MeshImpl(const rg::Mesh& mesh) : mesh_(mesh) {}
  explicit MeshImpl(rg::Mesh&& mesh) : mesh_(std::move(mesh)) {}

  const rg::Mesh& mesh() const { return mesh_; }

  std::size_t pointsCount() const { return mesh_.pointsCount(); }
  std::size_t facesCount() const { return mesh_.facesCount(); }
  std::size_t uvsCount() const { return mesh_.uvsCount(); }
  std::size_t normalsCount() const { return mesh_.normalsCount(); }

  const glm::vec3& point(std::size_t index) const;
  glm::vec3& point(std::size_t index);
  std::uint32_t facePoint(std::size_t face, std::size_t corner) const;
  std::uint32_t& facePoint(std::size_t face, std::size_t corner);
  std::size_t faceSize(std::size_t face) const;
  const glm::vec2& uv(std::size_t index) const;
  glm::vec2& uv(std::size_t index);
  const glm::vec2& uv(std::size_t face, std::size_t corner) const;
  glm::vec2& uv(std::size_t face, std::size_t corner);
  const glm::vec3& normal(std::size_t index) const;
  glm::vec3& normal(std::size_t index);
  const glm::vec3& normal(std::size_t face, std::size_t corner) const;
  glm::vec3& normal(std::size_t face, std::size_t corner);
  AttributeType uvsAttribute() const;
  AttributeType normalsAttribute() const;

 private:
  // Flat vertex index of the corner; throws when face or corner is out of
  // range.
  std::size_t cornerIdx(std::size_t face, std::size_t corner) const;
  // Index into an attribute list of `size` entries laid out as `type` for
  // the corner; throws when absent or out of range.
  std::size_t attributeIdx(rg::AttributeType type, std::size_t size, std::size_t face,
                           std::size_t corner, const char* what) const;

  rg::Mesh mesh_;
};

// One rg::Geo.
class GeoImpl {
 public:
  GeoImpl() = default;
  explicit GeoImpl(const rg::Geo& geo) : geo_(geo) {}
  explicit GeoImpl(rg::Geo&& geo) : geo_(std::move(geo)) {}

  const rg::Geo& geo() const { return geo_; }

  std::size_t meshesCount() const { return geo_.meshesCount(); }
  std::size_t pointsCount() const { return geo_.pointsCount(); }
  std::size_t facesCount() const { return geo_.facesCount(); }
  bool empty() const { return geo_.empty(); }

  // A new facade holding a copy of the mesh; throws hx::BaseException for
  // an index not below meshesCount().
  Mesh mesh(std::size_t index) const;
  void addMesh(const Mesh& mesh);

 private:
  rg::Geo geo_;
};

// One rg::MeshBuilder.
class MeshBuilderImpl {
 public:
  MeshBuilderImpl() = default;

  void addPoint(const glm::vec3& point) { builder_.addPoint(point); }
  void addPoints(const std::vector<glm::vec3>& points);
  void addFace(const std::vector<std::uint32_t>& pointIndices) { builder_.addFace(pointIndices); }
  void setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs);
  void setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals);
  std::size_t pointsCount() const { return builder_.pointsCount(); }
  std::size_t facesCount() const { return builder_.facesCount(); }

  // The built mesh, validated (see hx::MeshBuilder::mesh).
  Mesh mesh();

 private:
  rg::MeshBuilder builder_;
};

}  // namespace hx::detail
