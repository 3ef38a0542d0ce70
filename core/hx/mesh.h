#pragma once

#include <cstddef>
#include <cstdint>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/hx/attribute_type.h"
#include "core/hx/impl_ptr.h"

namespace hx {

namespace detail {
class MeshImpl;
}  // namespace detail

// A read-only polygon mesh of the core API: points, faces (lists of point
// indices) and optional normals and texture coordinates, each laid out per
// point or per face vertex (AttributeType). Made by MeshBuilder, taken from a
// Geo, or converted from the geometry model (core/hx/conversions.h).
//
// Copies are deep; a move leaves the source empty, and move assignment
// exchanges the two meshes. Every query on an empty (moved-from) mesh throws
// hx::BaseException, and so does an index out of range or a per-corner
// attribute query on a mesh without that attribute.
class Mesh {
 public:
  // Takes the implementation object over.
  explicit Mesh(detail::ImplPtr<detail::MeshImpl> impl);
  Mesh(const Mesh& other);
  Mesh(Mesh&& other) noexcept;
  Mesh& operator=(const Mesh& other);
  Mesh& operator=(Mesh&& other) noexcept;
  ~Mesh();

  std::size_t pointsCount() const;
  std::size_t facesCount() const;
  std::size_t uvsCount() const;
  std::size_t normalsCount() const;

  glm::vec3 point(std::size_t index) const;
  // Point index of a corner of a face.
  std::uint32_t facePoint(std::size_t face, std::size_t corner) const;
  // Number of corners of the face.
  std::size_t faceSize(std::size_t face) const;
  // By index into the stored list, or by face corner (layout applied).
  glm::vec2 uv(std::size_t index) const;
  glm::vec2 uv(std::size_t face, std::size_t corner) const;
  glm::vec3 normal(std::size_t index) const;
  glm::vec3 normal(std::size_t face, std::size_t corner) const;
  AttributeType uvsAttribute() const;
  AttributeType normalsAttribute() const;

  detail::MeshImpl& impl();
  const detail::MeshImpl& impl() const;

 private:
  detail::ImplPtr<detail::MeshImpl> impl_;
};

}  // namespace hx
