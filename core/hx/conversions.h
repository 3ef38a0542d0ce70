#pragma once

// Conversions between the core API's value types and the geometry model's.
// Geometry is always copied (or moved when handed over); nothing is shared.

#include "core/geo/geo.h"
#include "core/geo/mesh.h"
#include "core/geo/surface_point.h"
#include "core/hx/attribute_type.h"
#include "core/hx/geo.h"
#include "core/hx/mesh.h"
#include "core/hx/surface_point.h"

namespace hx::detail {

Geo convert(const rg::Geo& geo);
// Throws hx::BaseException for an empty (moved-from) geometry.
rg::Geo convert(const Geo& geo);
Mesh convert(const rg::Mesh& mesh);
Mesh convert(rg::Mesh&& mesh);
// Throws hx::BaseException for an empty (moved-from) mesh.
rg::Mesh convert(const Mesh& mesh);

// Same weights, indices widened.
rg::SurfacePoint convert(const SurfacePoint& point);
// Same weights and indices; throws hx::BaseException when an index doesn't
// fit 32 bits.
SurfacePoint convert(const rg::SurfacePoint& point);

// 0 gives POINT_BASED, 1 VERTEX_BASED, anything else NOT_PRESENTED (and the
// other way round).
AttributeType convertAttributeType(rg::AttributeType type);
rg::AttributeType convertAttributeType(AttributeType type);

}  // namespace hx::detail
