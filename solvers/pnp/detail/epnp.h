#pragma once

#include <array>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace cn::pnp::detail {

// EPnP (Lepetit, Moreno-Noguer, Fua 2009), the algorithm of OpenCV's
// SOLVEPNP_EPNP: the points are written in barycentric coordinates of four
// control points (centroid and principal axes), whose camera coordinates
// lie in the null space of a 12x12 system; the null-space combinations of
// dimension 1, 2 and 3 are refined by Gauss-Newton on the control-point
// distances, and the one with the smallest reprojection error wins.
//
// objectPoints and imagePoints in pixels under `camera` (row-major 3x3, the
// OpenCV camera matrix). Returns false on fewer than four points, a
// singular camera matrix or a non-finite result; otherwise the rotation
// (GLM column-major) and translation with camera point = R p + t, camera
// looking along +z.
bool epnp(const std::vector<glm::dvec3>& objectPoints, const std::vector<glm::dvec2>& imagePoints,
          const std::array<double, 9>& camera, glm::dmat3& rotation, glm::dvec3& translation);

// Thickness of a point set: the ratio of its smallest to its largest spread
// (square roots of the extreme eigenvalues of the scatter matrix), in
// [0, 1]. 0 for planar (and collinear) sets and for fewer than two points.
double spreadRatio(const std::vector<glm::dvec3>& points);
// The same, with the points' best-fit plane: its point (the centroid) and
// unit normal (the direction of least spread).
double spreadRatio(const std::vector<glm::dvec3>& points, glm::dvec3& centroid, glm::dvec3& normal);

// Below this thickness epnp() refuses the points: the control point off
// their plane gets no weight and the 12x12 system gains spurious null
// vectors.
inline constexpr double EPNP_PLANAR_SPREAD_RATIO = 1e-3;

}  // namespace cn::pnp::detail
