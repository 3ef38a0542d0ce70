/*
 * Copies values between the core API's types and the geometry model's. Geometries and meshes are
 * wrapped in a new implementation object on the way in and read through impl() on the way out.
 * Surface points are copied field by field because their index widths differ.
 */
#include "core/hx/conversions.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/hx/exceptions.h"
#include "core/hx/geo_impl.h"

namespace hx::detail {

Geo convert(const rg::Geo& geo) { return Geo(ImplPtr<GeoImpl>(new GeoImpl(geo))); }

rg::Geo convert(const Geo& geo) { return geo.impl().geo(); }

Mesh convert(const rg::Mesh& mesh) { return Mesh(ImplPtr<MeshImpl>(new MeshImpl(mesh))); }

Mesh convert(rg::Mesh&& mesh) { return Mesh(ImplPtr<MeshImpl>(new MeshImpl(std::move(mesh)))); }

rg::Mesh convert(const Mesh& mesh) { return mesh.impl().mesh(); }

rg::SurfacePoint convert(const SurfacePoint& point) {
  rg::SurfacePoint result;
  result.barycentric = point.barycentric;
  for (int k = 0; k < 3; ++k) result.pointIdxs[k] = point.pointIdxs[k];
  return result;
}

SurfacePoint convert(const rg::SurfacePoint& point) {
  SurfacePoint result;
  result.barycentric = point.barycentric;
  for (int k = 0; k < 3; ++k) {
    const std::size_t idx = point.pointIdxs[k];
    // Checked before the cast, which would wrap: 4294967296 would become 0 and name another point,
    // while 4294967295 still fits.
    if (idx > std::numeric_limits<std::uint32_t>::max())
      throw BaseException("surface point index " + std::to_string(idx) +
                          " doesn't fit the core API's 32-bit indices");
    result.pointIdxs[k] = static_cast<std::uint32_t>(idx);
  }
  return result;
}

AttributeType convertAttributeType(rg::AttributeType type) {
  // Switches on the number, so both enumerations must keep the same values for their layouts.
  switch (static_cast<std::int32_t>(type)) {
    case 0:
      return POINT_BASED;
    case 1:
      return VERTEX_BASED;
    default:
      return NOT_PRESENTED;
  }
}

rg::AttributeType convertAttributeType(AttributeType type) {
  switch (static_cast<std::int32_t>(type)) {
    case 0:
      return rg::POINT_BASED;
    case 1:
      return rg::VERTEX_BASED;
    default:
      return rg::NOT_PRESENTED;
  }
}

}  // namespace hx::detail
