#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <vector>

#include <glm/vec3.hpp>

namespace rg {

class Geo;

// A point on the surface of a Geo that follows the geometry when it moves or
// deforms: three flat point indices (the corners of a triangle, in corner
// order) and their barycentric weights, weight k belonging to corner k. The
// position is w0 * P0 + w1 * P1 + w2 * P2. Nothing requires the weights to
// be non-negative or to sum to 1, nor the corners to share a face; one made
// from a point on a face has non-negative weights summing to 1 up to
// rounding. Valid on a geometry when all three indices are below its
// pointsCount().
struct SurfacePoint {
  glm::vec3 barycentric{0.0f};
  std::array<std::size_t, 3> pointIdxs{{0, 0, 0}};
};

// Exact: weights compared with == (NaN equals nothing), indices equal.
bool operator==(const SurfacePoint& a, const SurfacePoint& b);
inline bool operator!=(const SurfacePoint& a, const SurfacePoint& b) { return !(a == b); }

// Text form: "w0 w1 w2 i0 i1 i2", single blanks, nothing before or after.
// Weights are written as doubles in the stream's current floating-point
// format (a default stream gives "0.25 0.25 0.5 3 7 12", 1/3 as 0.333333),
// indices as unsigned decimals.
std::ostream& operator<<(std::ostream& os, const SurfacePoint& sp);
// Reads three floats and three unsigned integers with ordinary extraction
// (any whitespace separates them). On malformed text the stream fails; the
// fields read before the failure keep their new values, the rest their old
// ones. The values themselves are not checked.
std::istream& operator>>(std::istream& is, SurfacePoint& sp);

// True when all three weights are >= 0 (-0 counts, NaN does not).
bool barIsInsideTriangle(const glm::vec3& barycentric);

// True when the flat point index is below geo.pointsCount().
bool pointValid(const Geo& geo, std::size_t flatPointIdx);
// True when all three indices are below geo.pointsCount().
bool surfacePointValid(const Geo& geo, const SurfacePoint& sp);

// Throws GeometryError naming the first index at or beyond pointsCount();
// for surface points that come from outside (pin archives, the core API).
void checkSurfacePoint(const Geo& geo, const SurfacePoint& sp);

// A copy of the point at a flat index. Precondition: the index is valid.
glm::vec3 getPoint(const Geo& geo, std::size_t flatPointIdx);

// The position of a surface point, (w0 * P0 + w1 * P1) + w2 * P2 in single
// precision. False, with `position` untouched, when the surface point is
// not valid on geo.
bool getSurfacePoint(const Geo& geo, const SurfacePoint& sp, glm::vec3& position);

// The surface point of `point` on face `flatFaceIdx` (precondition: below
// facesCount()). The face is cut into the fan (V0, Vk, Vk+1); among the fan
// triangles whose projection onto their plane contains the point, the one
// with the largest area wins (the first of equal ones; degenerate ones
// never). False, with `sp` untouched, for faces of fewer than three corners
// and points outside every fan triangle.
bool getSurfacePoint(const Geo& geo, std::size_t flatFaceIdx, const glm::vec3& point,
                     SurfacePoint& sp);

// The positions of the valid surface points, in order; invalid ones are
// skipped, so the result may be shorter than the input.
std::vector<glm::vec3> toObjectPoints(const Geo& geo, const std::vector<SurfacePoint>& sps);

}  // namespace rg

namespace math {

// Barycentric weights (u, v, w) of p in the triangle (a, b, c), u for a, v
// for b, w for c, with p projected onto the triangle's plane; all in single
// precision. d, when not null, receives the denominator: four times the
// squared triangle area, 0 for a degenerate triangle (whose weights are then
// not finite).
void barycentric(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                 float& u, float& v, float& w, float* d = nullptr);

}  // namespace math
