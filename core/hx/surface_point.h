#pragma once

#include <iosfwd>

#include <glm/vec3.hpp>

namespace hx {

namespace detail {
class TextOArchive;
class TextIArchive;
}  // namespace detail

// A point on the surface of a geometry: three flat point indices (counted
// over all meshes of the geometry, mesh after mesh) naming the corners of a
// triangle, and the barycentric weight of each corner; weight k belongs to
// corner k. The position is the weighted sum of the three points. The core
// API's 32-bit twin of the geometry model's surface point (see
// core/hx/conversions.h for the conversions). All zero by default.
struct SurfacePoint {
  glm::vec3 barycentric{0.0f};
  glm::uvec3 pointIdxs{0u};
};

// Exact comparison of weights and indices (NaN never equal).
bool operator==(const SurfacePoint& a, const SurfacePoint& b);
bool operator!=(const SurfacePoint& a, const SurfacePoint& b);

// Text form: the three weights, then the three indices, separated by single
// blanks ("0.25 0.25 0.5 3 7 12"). Weights use the stream's current
// floating-point format and locale.
std::ostream& operator<<(std::ostream& os, const SurfacePoint& point);
// Reads three floats and three unsigned integers (any whitespace between)
// into a zeroed temporary and assigns it: on malformed text the stream's
// failbit is set and the fields that couldn't be read are 0. An index that
// doesn't fit 32 bits sets failbit and leaves the target as it was.
std::istream& operator>>(std::istream& is, SurfacePoint& point);

// Archive format: barycentric (vec3 object), pointIdxs (uvec3 object).
void archiveSave(detail::TextOArchive& ar, const SurfacePoint& point, unsigned version);
void archiveLoad(detail::TextIArchive& ar, SurfacePoint& point, unsigned version);

}  // namespace hx
