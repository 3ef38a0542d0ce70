/*
 * Implements the mesh facade by forwarding every query to the implementation object it owns
 * through an ImplPtr. Each query first passes impl(), which turns the null pointer of a moved-from
 * mesh into an exception. Index and layout checks are left to the implementation object.
 */
#include "core/hx/mesh.h"

#include "core/hx/exceptions.h"
#include "core/hx/geo_impl.h"

namespace hx {

Mesh::Mesh(detail::ImplPtr<detail::MeshImpl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here rather than in the header because copying instantiates
// make_shared<MeshImpl>, which needs the complete type from geo_impl.h.
Mesh::Mesh(const Mesh& other) = default;
Mesh::Mesh(Mesh&& other) noexcept = default;
Mesh& Mesh::operator=(const Mesh& other) = default;
Mesh& Mesh::operator=(Mesh&& other) noexcept = default;
Mesh::~Mesh() = default;

detail::MeshImpl& Mesh::impl() {
  if (!impl_) throw BaseException("hx::Mesh: the mesh was moved from");
  return *impl_;
}

const detail::MeshImpl& Mesh::impl() const {
  if (!impl_) throw BaseException("hx::Mesh: the mesh was moved from");
  return *impl_;
}

std::size_t Mesh::pointsCount() const { return impl().pointsCount(); }
std::size_t Mesh::facesCount() const { return impl().facesCount(); }
std::size_t Mesh::uvsCount() const { return impl().uvsCount(); }
std::size_t Mesh::normalsCount() const { return impl().normalsCount(); }
// The implementation hands out a reference into its list; returning a value keeps callers from
// changing the mesh or holding a reference past its lifetime.
glm::vec3 Mesh::point(std::size_t index) const { return impl().point(index); }
std::uint32_t Mesh::facePoint(std::size_t face, std::size_t corner) const {
  return impl().facePoint(face, corner);
}
std::size_t Mesh::faceSize(std::size_t face) const { return impl().faceSize(face); }
glm::vec2 Mesh::uv(std::size_t index) const { return impl().uv(index); }
glm::vec2 Mesh::uv(std::size_t face, std::size_t corner) const { return impl().uv(face, corner); }
glm::vec3 Mesh::normal(std::size_t index) const { return impl().normal(index); }
glm::vec3 Mesh::normal(std::size_t face, std::size_t corner) const {
  return impl().normal(face, corner);
}
AttributeType Mesh::uvsAttribute() const { return impl().uvsAttribute(); }
AttributeType Mesh::normalsAttribute() const { return impl().normalsAttribute(); }

}  // namespace hx
