/*
 * Implements the builder facade: every operation forwards to the implementation object through
 * impl(), which throws once that object has been moved away. The adding operations return the
 * builder itself so that calls can be chained, ending in mesh().
 */
#include "core/hx/mesh_builder.h"

#include "core/hx/exceptions.h"
#include "core/hx/geo_impl.h"

namespace hx {

MeshBuilder::MeshBuilder() : impl_(new detail::MeshBuilderImpl()) {}
MeshBuilder::MeshBuilder(MeshBuilder&& other) noexcept = default;
// Exchanges the two implementation objects, so after an assignment the source holds this builder's
// former content; only move construction leaves its source null.
MeshBuilder& MeshBuilder::operator=(MeshBuilder&& other) noexcept = default;
MeshBuilder::~MeshBuilder() = default;

detail::MeshBuilderImpl& MeshBuilder::impl() {
  if (!impl_) throw BaseException("hx::MeshBuilder: the builder was moved from");
  return *impl_;
}

const detail::MeshBuilderImpl& MeshBuilder::impl() const {
  if (!impl_) throw BaseException("hx::MeshBuilder: the builder was moved from");
  return *impl_;
}

MeshBuilder& MeshBuilder::addPoint(const glm::vec3& point) {
  // impl() is evaluated first, so a moved-from builder throws before anything is added.
  impl().addPoint(point);
  return *this;
}

MeshBuilder& MeshBuilder::addPoints(const std::vector<glm::vec3>& points) {
  impl().addPoints(points);
  return *this;
}

MeshBuilder& MeshBuilder::addFace(const std::vector<std::uint32_t>& pointIndices) {
  impl().addFace(pointIndices);
  return *this;
}

MeshBuilder& MeshBuilder::setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs) {
  impl().setUvsAttribute(type, uvs);
  return *this;
}

MeshBuilder& MeshBuilder::setNormalsAttribute(AttributeType type,
                                              const std::vector<glm::vec3>& normals) {
  impl().setNormalsAttribute(type, normals);
  return *this;
}

Mesh MeshBuilder::mesh() { return impl().mesh(); }

}  // namespace hx
