#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/math/geometry_math.h"
#include "solvers/lsq/vector_ops.h"
#include "solvers/pnp/point_pair.h"

// Conversions between rigid model matrices and pose parameter vectors, shared
// by the rigid solvers, the closed forms, the pin solver and the consensus.
//
// Parameter layout: 0..2 rotation (Euler angles x, y, z in radians with
// R = Rz Ry Rx, or a Rodrigues vector: axis times angle), 3..5 translation
// (the model matrix's last column), 6 (optional) focal length = the
// projection's [0][0] element.
namespace cn::pnp::detail {

// The largest float as a double: the limit of unbounded pose parameters.
inline constexpr double MAX_GLOBAL_PARAM_VALUE = 3.4028234663852886e+38;
inline constexpr double MIN_FOCAL_LENGTH = 100.0;
inline constexpr double MAX_FOCAL_LENGTH = 400000.0;

// Six parameters of a rigid model matrix (scale and shear are lost).
std::vector<double> matrixToRotationTranslationVec(const glm::mat4& model, bool useRodrigues);
// The rigid model matrix of a parameter vector; entries beyond six ignored.
glm::mat4 rotationTranslationVecToMatrix(const std::vector<double>& params, bool useRodrigues);
// (r0, r1, r2, t0, t1, t2).
std::vector<double> convertToRotationTranslationVec(const double* rotation,
                                                    const double* translation);
// matrixToRotationTranslationVec followed by the focal length.
std::vector<double> buildParamsWithFocalLength(bool useRodrigues, const glm::mat4& model,
                                               double focalLength);
// n bound pairs: unbounded, except the last one (100, 400000) when withFocal
// is set (requires n >= 1).
Bounds getConstraints(std::size_t n, bool withFocal);
// Appends the object and image points of the pairs, in order.
void buildObjImgPoints(const std::vector<PointPair>& pairs, std::vector<glm::vec3>& objectPoints,
                       std::vector<glm::vec2>& imagePoints);

// True when every coordinate of every pair is finite.
bool allFinite(const std::vector<PointPair>& pairs);
using math::allFinite;  // of numbers, vectors and matrices

}  // namespace cn::pnp::detail
