#include "solvers/pnp/pnp_objective.h"

#include <cmath>

#include <boost/make_shared.hpp>
#include <glm/geometric.hpp>

#include "core/math/geometry_math.h"

namespace cn::pnp {
namespace {

// |w| below the float epsilon would blow the perspective division up.
constexpr double MIN_ABS_W = 1.1920928955078125e-07;

inline double clampW(double w) {
  if (std::abs(w) < MIN_ABS_W) return w >= 0.0 ? MIN_ABS_W : -MIN_ABS_W;
  return w;
}

glm::dmat3 skew(const glm::dvec3& v) {
  // [v]x, column-major: [v]x * u = v x u.
  return glm::dmat3(0.0, v.z, -v.y,  //
                    -v.z, 0.0, v.x,  //
                    v.y, -v.x, 0.0);
}

// The rotation matrix of a rotation vector (axis times angle), the same
// matrix as cv::Rodrigues, and optionally dR/dv_k by Gallego and Yezzi's
// formula dR/dv_k = (v_k [v]x + [v x ((I - R) e_k)]x) R / |v|^2, which at
// v = 0 becomes [e_k]x. Written out, as the objective builds it at every
// evaluation and OpenCV's version allocates.
glm::dmat3 rodrigues(const glm::dvec3& v, std::array<glm::dmat3, 3>* derivatives) {
  const double theta2 = glm::dot(v, v);
  const glm::dmat3 identity(1.0);
  const glm::dmat3 k = skew(v);
  glm::dmat3 r;
  if (theta2 < 1e-24) {
    r = identity + k;
    if (derivatives)
      for (int i = 0; i < 3; ++i) {
        glm::dvec3 e(0.0);
        e[i] = 1.0;
        (*derivatives)[i] = skew(e);
      }
    return r;
  }
  const double theta = std::sqrt(theta2);
  const double a = std::sin(theta) / theta;
  const double b = (1.0 - std::cos(theta)) / theta2;
  r = identity + a * k + b * (k * k);
  if (derivatives) {
    const glm::dmat3 iMinusR = identity - r;
    for (int i = 0; i < 3; ++i) {
      glm::dvec3 e(0.0);
      e[i] = 1.0;
      (*derivatives)[i] = (v[i] * k + skew(glm::cross(v, iMinusR * e))) * r / theta2;
    }
  }
  return r;
}

// What a free Jacobian column differentiates by.
enum class ColumnKind { Rotation, Translation, Focal };

}  // namespace

PnPObjective::PnPObjective(const std::vector<glm::vec3>& objectPoints,
                           const std::vector<glm::vec2>& imagePoints, const glm::mat4& viewMatrix,
                           const glm::mat4& projectionMatrix,
                           const ParametersFixer& parametersFixer, bool useRodrigues,
                           const boost::shared_ptr<LossFunction>& loss,
                           const std::vector<double>& helperTolerances)
    : ObjectiveFunctionWithLoss(parametersFixer.notFixedSize(), 2 * objectPoints.size(),
                                boost::make_shared<HelpersLoss>(helperTolerances, loss)),
      objectPoints_(objectPoints),
      imagePoints_(imagePoints),
      useRodrigues_(useRodrigues),
      viewMatrix_(viewMatrix),
      projectionMatrix_(projectionMatrix),
      parametersFixer_(&parametersFixer),
      focalAspect_(static_cast<double>(projectionMatrix[0][0] / projectionMatrix[1][1])) {}

bool PnPObjective::computeImpl(const std::vector<double>& params, ResidualRange residuals,
                               MatrixCv<double>& jacobian, bool needJacobian) const {
  const std::vector<double> full = parametersFixer_->mergeParams(params);
  const glm::dvec3 rotation(full[0], full[1], full[2]);
  const glm::dvec3 translation(full[3], full[4], full[5]);
  glm::dmat4 projection = projectionMatrix_;
  if (full.size() == 7) {
    projection[0][0] = full[6];
    projection[1][1] = full[6] / focalAspect_;
  }
  fillErrorAndJacobian(rotation, translation, projection, residuals, jacobian, needJacobian);
  return true;
}

void PnPObjective::fillErrorAndJacobian(const glm::dvec3& rotation, const glm::dvec3& translation,
                                        const glm::dmat4& projection, ResidualRange residuals,
                                        MatrixCv<double>& jacobian, bool needJacobian) const {
  std::optional<std::array<glm::dmat3, 3>> differential;
  const glm::dmat4 model =
      createModelAndDifferential(rotation, translation, needJacobian, useRodrigues_, &differential);
  const glm::dmat4 pv = projection * viewMatrix_;
  const glm::dmat4 pvm = pv * model;
  const std::size_t count = objectPoints_.size();
  auto out = residuals.begin();

  if (!needJacobian) {
    for (std::size_t i = 0; i < count; ++i) {
      const glm::dvec4 x(glm::dvec3(objectPoints_[i]), 1.0);
      const glm::dvec4 clip = pvm * x;
      const double w = clampW(clip.w);
      out[2 * i] = clip.x / w - static_cast<double>(imagePoints_[i].x);
      out[2 * i + 1] = clip.y / w - static_cast<double>(imagePoints_[i].y);
    }
    return;
  }

  // Per free column: d clip = A_k (X, 1) for a rotation parameter (A_k =
  // P V [dR/dr_k | 0]), the constant column k of P V for a translation, and
  // c.x, c.y / aspect (c = V M X) for the focal length.
  const std::size_t columns = paramCount();
  std::array<ColumnKind, 7> kinds{};
  std::array<glm::dmat4, 7> rotationMaps{};
  std::array<glm::dvec4, 7> translationColumns{};
  bool focalFree = false;
  for (std::size_t k = 0; k < columns; ++k) {
    const std::size_t p = parametersFixer_->notFixedToAllIdx(k);
    if (p < 3) {
      kinds[k] = ColumnKind::Rotation;
      glm::dmat4 d(0.0);
      for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) d[c][r] = (*differential)[p][c][r];
      rotationMaps[k] = pv * d;
    } else if (p < 6) {
      kinds[k] = ColumnKind::Translation;
      translationColumns[k] = pv[static_cast<int>(p - 3)];
    } else {
      kinds[k] = ColumnKind::Focal;
      focalFree = true;
    }
  }
  const glm::dmat4 vm = viewMatrix_ * model;

  for (std::size_t i = 0; i < count; ++i) {
    const glm::dvec4 x(glm::dvec3(objectPoints_[i]), 1.0);
    const glm::dvec4 clip = pvm * x;
    const double w = clampW(clip.w);
    const double invW2 = 1.0 / (w * w);
    out[2 * i] = clip.x / w - static_cast<double>(imagePoints_[i].x);
    out[2 * i + 1] = clip.y / w - static_cast<double>(imagePoints_[i].y);

    double* rowX = jacobian.rowPtr(2 * i);
    double* rowY = jacobian.rowPtr(2 * i + 1);
    glm::dvec4 cam(0.0);
    if (focalFree) cam = vm * x;
    for (std::size_t k = 0; k < columns; ++k) {
      glm::dvec4 dclip(0.0);
      switch (kinds[k]) {
        case ColumnKind::Focal:
          rowX[k] = cam.x / w;
          rowY[k] = cam.y / focalAspect_ / w;
          continue;
        case ColumnKind::Rotation:
          dclip = rotationMaps[k] * x;
          break;
        case ColumnKind::Translation:
          dclip = translationColumns[k];
          break;
      }
      rowX[k] = (dclip.x * w - dclip.w * clip.x) * invW2;
      rowY[k] = (dclip.y * w - dclip.w * clip.y) * invW2;
    }
  }
}

glm::dmat4 PnPObjective::createModelAndDifferential(
    const glm::dvec3& rotation, const glm::dvec3& translation, bool needDifferential,
    bool useRodrigues, std::optional<std::array<glm::dmat3, 3>>* differential) {
  if (differential) differential->reset();
  if (useRodrigues) {
    std::array<glm::dmat3, 3> d;
    const glm::dmat3 r = rodrigues(rotation, needDifferential && differential ? &d : nullptr);
    glm::dmat4 m(r);
    m[3] = glm::dvec4(translation, 1.0);
    if (needDifferential && differential) *differential = d;
    return m;
  }
  if (needDifferential && differential) {
    const auto e = eulerJacobian(rotation);
    std::array<glm::dmat3, 3> d;
    for (int k = 0; k < 3; ++k)
      for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) d[k][col][row] = e[k][3 * row + col];
    *differential = d;
  }
  return math::toMat4<double>(rotation, translation);
}

std::array<std::array<double, 9>, 3> PnPObjective::eulerJacobian(const glm::dvec3& angles) {
  const double cx = std::cos(angles.x), sx = std::sin(angles.x);
  const double cy = std::cos(angles.y), sy = std::sin(angles.y);
  const double cz = std::cos(angles.z), sz = std::sin(angles.z);
  return {{
      {0.0, sx * sz + cx * sy * cz, cx * sz - sx * sy * cz, 0.0, cx * sy * sz - sx * cz,
       -sx * sy * sz - cx * cz, 0.0, cx * cy, -sx * cy},
      {-sy * cz, sx * cy * cz, cx * cy * cz, -sy * sz, sx * cy * sz, cx * cy * sz, -cy, -sx * sy,
       -cx * sy},
      {-cy * sz, -sx * sy * sz - cx * cz, sx * cz - cx * sy * sz, cy * cz, sx * sy * cz - cx * sz,
       sx * sz + cx * sy * cz, 0.0, 0.0, 0.0},
  }};
}

}  // namespace cn::pnp
