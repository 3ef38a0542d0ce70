/*
 * Forwards queries and edits to the implementation object through impl(), where a moved-from
 * geometry is caught. The copy, move and destroy members are defaulted here because the header
 * only forward-declares GeoImpl.
 */
#include "core/hx/geo.h"

#include "core/hx/exceptions.h"
#include "core/hx/geo_impl.h"

namespace hx {

Geo::Geo() : impl_(new detail::GeoImpl()) {}
Geo::Geo(detail::ImplPtr<detail::GeoImpl> impl) : impl_(std::move(impl)) {}
Geo::Geo(const Geo& other) = default;
Geo::Geo(Geo&& other) noexcept = default;
Geo& Geo::operator=(const Geo& other) = default;
Geo& Geo::operator=(Geo&& other) noexcept = default;
Geo::~Geo() = default;

// Both overloads make the same check, so methods that go through impl() need no null test of their
// own.
detail::GeoImpl& Geo::impl() {
  if (!impl_) throw BaseException("hx::Geo: the geometry was moved from");
  return *impl_;
}

const detail::GeoImpl& Geo::impl() const {
  if (!impl_) throw BaseException("hx::Geo: the geometry was moved from");
  return *impl_;
}

std::size_t Geo::meshesCount() const { return impl().meshesCount(); }
std::size_t Geo::pointsCount() const { return impl().pointsCount(); }
std::size_t Geo::facesCount() const { return impl().facesCount(); }
bool Geo::empty() const { return impl().empty(); }
Mesh Geo::mesh(std::size_t index) const { return impl().mesh(index); }
void Geo::addMesh(const Mesh& mesh) { impl().addMesh(mesh); }

}  // namespace hx
