#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/hx/attribute_type.h"
#include "core/hx/impl_ptr.h"
#include "core/hx/mesh.h"

namespace hx {

namespace detail {
class MeshBuilderImpl;
}  // namespace detail

// Builds an hx::Mesh: points and faces are appended, the attribute lists are
// set whole (POINT_BASED: one value per point; VERTEX_BASED: one per face
// vertex, in face order; NOT_PRESENTED: the list is ignored). Every adding
// operation returns the builder. Movable, not copyable; a moved-from
// builder throws hx::BaseException on use.
class MeshBuilder {
 public:
  MeshBuilder();
  MeshBuilder(MeshBuilder&& other) noexcept;
  MeshBuilder& operator=(MeshBuilder&& other) noexcept;
  ~MeshBuilder();

  MeshBuilder& addPoint(const glm::vec3& point);
  // Adds the points one by one, in order.
  MeshBuilder& addPoints(const std::vector<glm::vec3>& points);
  MeshBuilder& addFace(const std::vector<std::uint32_t>& pointIndices);
  MeshBuilder& setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs);
  MeshBuilder& setNormalsAttribute(AttributeType type, const std::vector<glm::vec3>& normals);

  // Hands the built mesh over and starts again from an empty one. Throws
  // hx::BaseException, keeping everything added so far, when the mesh is
  // inconsistent: a face names a point that doesn't exist, an attribute
  // list doesn't have one value per point or per face vertex, or a point
  // isn't finite.
  Mesh mesh();

  detail::MeshBuilderImpl& impl();
  const detail::MeshBuilderImpl& impl() const;

 private:
  detail::UniqueImplPtr<detail::MeshBuilderImpl> impl_;
};

}  // namespace hx
