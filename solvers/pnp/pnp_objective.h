#pragma once

#include <array>
#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/objective_function_with_loss.h"
#include "solvers/lsq/parameters_fixer.h"

namespace cn::pnp {

// Reprojection error of a rigid model matrix M (and optionally the focal
// length) over 2D-3D pairs: for object point X_i and image point u_i,
//   clip = P V M (X_i, 1),  residuals 2i, 2i+1 = clip.xy / clip.w - u_i,
// with V the camera's view matrix and P the projection. |clip.w| below
// 2^-23 is replaced by +-2^-23 (points on the camera plane stay finite).
//
// Parameters (full layout, see detail/pose_parameters.h): rotation 0..2
// (Euler angles or a Rodrigues vector, by `useRodrigues`), translation 3..5,
// and with seven parameters the focal length 6, which replaces P[0][0] and
// sets P[1][1] = focal / focalAspect so the aspect of P is kept. The solver
// sees only the free parameters; the fixer merges the fixed ones in. The
// Jacobian is analytic: d clip / d param through the quotient rule.
//
// The residuals pass through a HelpersLoss built from the helper tolerances
// and `loss` (which may be empty): with k tolerances the last k pairs are
// helper pairs with their own dead-zone loss.
//
// Holds references to the point vectors and the fixer, which must outlive
// it and stay unchanged. Keeps no mutable state; computeImpl always returns
// true.
class PnPObjective : public ObjectiveFunctionWithLoss<MatrixCv<double>> {
 public:
  PnPObjective(const std::vector<glm::vec3>& objectPoints,
               const std::vector<glm::vec2>& imagePoints, const glm::mat4& viewMatrix,
               const glm::mat4& projectionMatrix, const ParametersFixer& parametersFixer,
               bool useRodrigues, const boost::shared_ptr<LossFunction>& loss,
               const std::vector<double>& helperTolerances);

  bool computeImpl(const std::vector<double>& params, ResidualRange residuals,
                   MatrixCv<double>& jacobian, bool needJacobian) const override;
  // Scales the Jacobian's rows as it writes them.
  bool computeImplScaled(const std::vector<double>& params, ResidualRange residuals,
                         MatrixCv<double>& jacobian, const double* rowFactors) const override;
  // Every row and free column of the Jacobian is written.
  bool writesEveryJacobianEntry() const override { return true; }

  // Residuals and (when wanted) the Jacobian at rotation/translation under
  // projection P (the focal length already applied).
  // rowFactors (with the Jacobian only; null for none): row i of the
  // Jacobian is multiplied by rowFactors[i].
  void fillErrorAndJacobian(const glm::dvec3& rotation, const glm::dvec3& translation,
                            const glm::dmat4& projection, ResidualRange residuals,
                            MatrixCv<double>& jacobian, bool needJacobian,
                            const double* rowFactors = nullptr) const;

  // The model matrix of rotation/translation and, when wanted, dR/dr_k for
  // k = 0, 1, 2 (as GLM matrices: derivative[k][c][r] = dR(r, c) / dr_k).
  static glm::dmat4 createModelAndDifferential(
      const glm::dvec3& rotation, const glm::dvec3& translation, bool needDifferential,
      bool useRodrigues, std::optional<std::array<glm::dmat3, 3>>* differential);

  // 3x9 matrix, row k = dR/d(angle k) with R's entries in row-major order
  // (R00, R01, R02, R10, ..., R22): the layout of cv::Rodrigues's Jacobian.
  static std::array<std::array<double, 9>, 3> eulerJacobian(const glm::dvec3& angles);

  double focalAspect() const { return focalAspect_; }

 private:
  bool evaluate(const std::vector<double>& params, ResidualRange residuals,
                MatrixCv<double>& jacobian, bool needJacobian, const double* rowFactors) const;

  const std::vector<glm::vec3>& objectPoints_;
  const std::vector<glm::vec2>& imagePoints_;
  bool useRodrigues_;
  glm::dmat4 viewMatrix_;
  glm::dmat4 projectionMatrix_;
  const ParametersFixer* parametersFixer_;
  double focalAspect_;
  // Object and image points by coordinate, in double, padded to whole
  // blocks of the evaluation loops.
  std::vector<double> ox_, oy_, oz_, iu_, iv_;
};

namespace detail {

// Caps the vector kernels the pose objective evaluates with: 2 (default)
// the widest this processor runs, 1 at most AVX2, 0 the plain loops; for
// the tests, which check every level on one machine. Process-wide.
void capPnPObjectiveKernels(int level);

}  // namespace detail

}  // namespace cn::pnp
