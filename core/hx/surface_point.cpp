/*
 * Provides comparison, stream operators and archive hooks for surface points. The stream operators
 * borrow the geometry model's text form by converting to and from rg::SurfacePoint, while the
 * archive hooks handle the members directly.
 */
#include "core/hx/surface_point.h"

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/text_archive.h"

namespace hx {

bool operator==(const SurfacePoint& a, const SurfacePoint& b) {
  return a.barycentric == b.barycentric && a.pointIdxs == b.pointIdxs;
}

bool operator!=(const SurfacePoint& a, const SurfacePoint& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const SurfacePoint& point) {
  return os << detail::convert(point);
}

std::istream& operator>>(std::istream& is, SurfacePoint& point) {
  rg::SurfacePoint read;
  is >> read;
  for (const std::size_t idx : read.pointIdxs) {
    // The model's indices are std::size_t and may be wider than 32 bits. 4294967295 still passes;
    // 4294967296 would be cut to 0 by a narrowing conversion, so it sets failbit and the target
    // stays as it was.
    if (idx > std::numeric_limits<std::uint32_t>::max()) {
      is.setstate(std::ios_base::failbit);
      return is;
    }
  }
  // Also runs when the extraction failed, so callers must test the stream, not the point.
  point = detail::convert(read);
  return is;
}

void archiveSave(detail::TextOArchive& ar, const SurfacePoint& point, unsigned /*version*/) {
  ar << point.barycentric << point.pointIdxs;
}

void archiveLoad(detail::TextIArchive& ar, SurfacePoint& point, unsigned version) {
  // Loading into a local keeps the target unchanged if reading or the check below throws.
  SurfacePoint loaded;
  ar >> loaded.barycentric >> loaded.pointIdxs;
  // A weight that is not finite would reach the solvers as NaN.
  for (int k = 0; k < 3; ++k)
    if (!std::isfinite(loaded.barycentric[k]))
      throw detail::SerializationException(static_cast<int>(version),
                                           "surface point weight is not finite");
  point = loaded;
}

}  // namespace hx
