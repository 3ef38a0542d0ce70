#pragma once

#include <cstddef>

#include "core/hx/impl_ptr.h"
#include "core/hx/mesh.h"

namespace hx {

namespace detail {
class GeoImpl;
}  // namespace detail

// The core API's polygon geometry: a list of meshes, with points and faces
// also counted over all meshes (flat indices, mesh after mesh, as surface
// points use them). Empty when it has no faces.
//
// Copies are deep; a move leaves the source empty, and move assignment
// exchanges the two geometries. Every query on an empty (moved-from)
// geometry throws hx::BaseException, and so does a mesh index out of range.
class Geo {
 public:
  // No meshes.
  Geo();
  // Takes the implementation object over.
  explicit Geo(detail::ImplPtr<detail::GeoImpl> impl);
  Geo(const Geo& other);
  Geo(Geo&& other) noexcept;
  Geo& operator=(const Geo& other);
  Geo& operator=(Geo&& other) noexcept;
  ~Geo();

  std::size_t meshesCount() const;
  std::size_t pointsCount() const;
  std::size_t facesCount() const;
  bool empty() const;

  // A copy of mesh `index`.
  Mesh mesh(std::size_t index) const;
  // Appends a copy of the mesh.
  void addMesh(const Mesh& mesh);

  detail::GeoImpl& impl();
  const detail::GeoImpl& impl() const;

 private:
  detail::ImplPtr<detail::GeoImpl> impl_;
};

}  // namespace hx
