#pragma once

#include <array>
#include <cstddef>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace cn::pnp::detail {

// One pose of a planar point set: camera point = rotation * p + translation
// (camera looking along +z), with its summed squared reprojection error in
// normalised image coordinates (K^-1 applied) over the points as given.
struct PlanarPose {
  glm::dmat3 rotation{1.0};
  glm::dvec3 translation{0.0};
  double error = 0.0;
};

// Infinitesimal plane-based pose (IPPE; Collins and Bartoli 2014), the
// algorithm of OpenCV's SOLVEPNP_IPPE. The object points are written in an
// orthonormal frame of their plane (origin `centroid`, third axis `normal`;
// a component off the plane is dropped, so near-planar points are taken as
// their projection onto it), the homography from that plane to the
// normalised image points is fitted by Harker and O'Leary's algebraic
// method (isotropically normalised data, the last row of H of unit norm,
// the other six entries eliminated in closed form), and its Jacobian at the
// centroid gives the plane's rotation up to the two-fold ambiguity of a
// small planar patch: both rotations are returned, each with the translation
// that minimises the linearised reprojection error over all points, the
// better (smaller `error`) first. Fixed-size work only: nothing is
// allocated, whatever the number of points.
//
// objectPoints and imagePoints (n of each, n >= 4) in pixels under `camera`
// (row-major 3x3, the OpenCV camera matrix). False on fewer than four
// points, a singular camera matrix, a degenerate configuration (points on a
// line, the plane seen edge-on) or a non-finite result; `out` is then
// unspecified.
bool ippe(const glm::dvec3* objectPoints, const glm::dvec2* imagePoints, std::size_t n,
          const std::array<double, 9>& camera, const glm::dvec3& centroid, const glm::dvec3& normal,
          std::array<PlanarPose, 2>& out);

}  // namespace cn::pnp::detail
