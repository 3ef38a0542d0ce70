/*
 * Turns rigid glm matrices into flat double vectors of rotation, translation and optional focal
 * length, and back again, and prepares the parameter bounds and point lists that go with them.
 * Both rotation forms end in the same packing helper, so the layout is set in one place. The
 * vector does not record which form it holds, so the same useRodrigues flag must be passed in both
 * directions. The functions share no state.
 */
#include "solvers/pnp/detail/pose_parameters.h"

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/math/geometry_math.h"

namespace cn::pnp::detail {

std::vector<double> convertToRotationTranslationVec(const double* rotation,
                                                    const double* translation) {
  return {rotation[0], rotation[1], rotation[2], translation[0], translation[1], translation[2]};
}

std::vector<double> matrixToRotationTranslationVec(const glm::mat4& model, bool useRodrigues) {
  if (useRodrigues) {
    cv::Matx33d r;
    // glm indexes column first and OpenCV row first, hence the swapped indices; copying them
    // straight would give the transpose, which is the inverse rotation.
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) r(row, col) = static_cast<double>(model[col][row]);
    cv::Vec3d rvec;
    cv::Rodrigues(r, rvec);
    const double translation[3] = {model[3][0], model[3][1], model[3][2]};
    return convertToRotationTranslationVec(rvec.val, translation);
  }
  // Euler angles of R = Rz Ry Rx from the quaternion, in single precision.
  const auto [q, t] = math::toQuatAndTranslation<float>(model);
  const float qx = q.x, qy = q.y, qz = q.z, qw = q.w;
  const float pitchY = 2.0f * (qy * qz + qw * qx);
  const float pitchX = qw * qw - qx * qx - qy * qy + qz * qz;
  // At a yaw of +-90 degrees both terms can vanish and atan2(0, 0) would lose the angle, so pitch
  // then comes from qx and qw alone.
  const float pitch =
      (pitchY == 0.0f && pitchX == 0.0f) ? 2.0f * std::atan2(qx, qw) : std::atan2(pitchY, pitchX);
  float sinYaw = -2.0f * (qx * qz - qw * qy);
  // Rounding can push the sine slightly past 1, where asin returns NaN.
  sinYaw = sinYaw < -1.0f ? -1.0f : (sinYaw > 1.0f ? 1.0f : sinYaw);
  const float yaw = std::asin(sinYaw);
  const float roll = std::atan2(2.0f * (qx * qy + qw * qz), qw * qw + qx * qx - qy * qy - qz * qz);
  const double rotation[3] = {pitch, yaw, roll};
  const double translation[3] = {t.x, t.y, t.z};
  return convertToRotationTranslationVec(rotation, translation);
}

// Reads params[0..5] unchecked, so at least six entries are required.
glm::mat4 rotationTranslationVecToMatrix(const std::vector<double>& params, bool useRodrigues) {
  if (useRodrigues) {
    const cv::Vec3d rvec(params[0], params[1], params[2]);
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    glm::mat4 m(1.0f);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) m[col][row] = static_cast<float>(r(row, col));
      m[3][row] = static_cast<float>(params[3 + row]);
    }
    return m;
  }
  // Built in double and narrowed to float only at the end.
  return glm::mat4(math::toMat4<double>(glm::dvec3(params[0], params[1], params[2]),
                                        glm::dvec3(params[3], params[4], params[5])));
}

std::vector<double> buildParamsWithFocalLength(bool useRodrigues, const glm::mat4& model,
                                               double focalLength) {
  std::vector<double> params = matrixToRotationTranslationVec(model, useRodrigues);
  params.push_back(focalLength);
  return params;
}

Bounds getConstraints(std::size_t n, bool withFocal) {
  Bounds bounds(n, {0.0, 0.0});
  // With n = 7 and withFocal, entries 0..5 are unbounded and entry 6 gets the focal range; n = 0
  // gives an empty list.
  const std::size_t unbounded = withFocal && n > 0 ? n - 1 : n;
  for (std::size_t i = 0; i < unbounded; ++i)
    bounds[i] = {-MAX_GLOBAL_PARAM_VALUE, MAX_GLOBAL_PARAM_VALUE};
  if (withFocal && n > 0) bounds[n - 1] = {MIN_FOCAL_LENGTH, MAX_FOCAL_LENGTH};
  return bounds;
}

void buildObjImgPoints(const std::vector<PointPair>& pairs, std::vector<glm::vec3>& objectPoints,
                       std::vector<glm::vec2>& imagePoints) {
  objectPoints.reserve(objectPoints.size() + pairs.size());
  imagePoints.reserve(imagePoints.size() + pairs.size());
  for (const PointPair& pair : pairs) {
    objectPoints.push_back(pair.objectPoint());
    imagePoints.push_back(pair.imagePoint());
  }
}

// An empty list counts as finite.
bool allFinite(const std::vector<PointPair>& pairs) {
  for (const PointPair& pair : pairs)
    if (!math::allFinite(pair.imagePoint()) || !math::allFinite(pair.objectPoint())) return false;
  return true;
}

}  // namespace cn::pnp::detail
