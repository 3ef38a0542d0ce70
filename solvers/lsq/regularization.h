#pragma once

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/fwd.hpp>
#include <glm/vec3.hpp>

#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/matrix_with_regularization.h"
#include "solvers/lsq/objective_function.h"
#include "solvers/lsq/parameters_fixer.h"

namespace cn::pnp {

// A penalty term added to a fit as one extra residual that depends on a few
// parameters (`affectedParamsIds()`, indices into the vector the solver
// changes, i.e. free indices when parameters are fixed). Terms are
// immutable once built and may be evaluated from several threads.
class RegularizationI {
 public:
  virtual ~RegularizationI() = default;

  virtual double computeRegularizationPenalty(const std::vector<double>& params) const = 0;
  // derivatives[i] = d penalty / d params[affectedParamsIds()[i]]; penalty
  // is the value at params; derivatives is already long enough.
  virtual void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                               std::vector<double>& derivatives) const = 0;
  virtual const std::vector<std::size_t>& affectedParamsIds() const = 0;
};

// Keeps the affected ids and differentiates numerically: forward
// differences with step 0.01 around the given penalty.
class RegularizationBase : public RegularizationI {
 public:
  explicit RegularizationBase(const std::vector<std::size_t>& ids);

  void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                       std::vector<double>& derivatives) const override;
  const std::vector<std::size_t>& affectedParamsIds() const override { return affectedParamsIds_; }

 protected:
  std::vector<std::size_t> affectedParamsIds_;
};

using RegularizationList = std::vector<boost::shared_ptr<RegularizationI>>;

// The measurement objective's residuals (times `weight`) first, then one
// residual per term, whose Jacobian row is sparse over the term's affected
// ids. Solved by LMSolver<MatrixWithRegularization>.
class ObjectiveWithRegularization : public ObjectiveFunctionBase<MatrixWithRegularization> {
 public:
  ObjectiveWithRegularization(const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& objective,
                              const RegularizationList& regularizations, double weight);

  bool computeView(const std::vector<double>& params, ResidualRange residuals,
                   MatrixWithRegularization& jacobian, bool needJacobian) const override;
  // Passes the loss factors to the measurement objective; with valid
  // factors the penalty rows keep their residuals too.
  bool computeWithFactors(const std::vector<double>& params, ResidualRange residuals,
                          MatrixWithRegularization& jacobian, bool needJacobian,
                          LossFactors& factors) const override;
  // Dense zero block (measurements x params) and, per term, a sparse row
  // with the term's affected ids and zero values.
  MatrixWithRegularization initializeJacobian() const override;

 private:
  bool evaluate(const std::vector<double>& params, ResidualRange residuals,
                MatrixWithRegularization& jacobian, bool needJacobian,
                LossFactors* factors) const;

  boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>> objective_;
  RegularizationList regularizations_;
  double weight_;
};

// (x[paramId] - target) * weight.
class FocalLengthRegularization : public RegularizationBase {
 public:
  FocalLengthRegularization(double target, std::size_t paramId, double weight);

  double computeRegularizationPenalty(const std::vector<double>& params) const override;
  void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                       std::vector<double>& derivatives) const override;

 private:
  double target_;
  double weight_;
};

// weight * sum_i (x[a_i] - previous_i) * row_i over the free translation
// parameters a_i: with row r of a view matrix, the movement of the object's
// origin along camera axis r since the previous solution. ids are full
// indices in 3..5 (translation x, y, z); previous is a free-parameter
// vector.
class ModelViewTranslationRegularization : public RegularizationBase {
 public:
  ModelViewTranslationRegularization(const std::vector<double>& previous, const glm::vec4& row,
                                     const std::vector<std::size_t>& ids,
                                     const ParametersFixer& fixer, double weight);

  double computeRegularizationPenalty(const std::vector<double>& params) const override;
  void fillDerivativesByAffectedParams(const std::vector<double>& params, double penalty,
                                       std::vector<double>& derivatives) const override;

  const std::vector<double>& targets() const { return targets_; }
  const std::vector<double>& coefficients() const { return coefficients_; }

 private:
  std::vector<double> targets_;
  std::vector<double> coefficients_;
  double weight_;
};

// weight * the angle (radians, in [0, pi]) of the rotation from the previous
// rotation to the current one. The rotation is full parameters 0..2, a
// Rodrigues vector or Euler angles (R = Rz Ry Rx); fixed components take
// their value from the fixer. q and -q are the same rotation, so the angle
// is taken on the shorter arc. Keeps a pointer to the fixer, which must
// outlive the term.
class RotationRegularization : public RegularizationBase {
 public:
  RotationRegularization(const std::vector<double>& previous, const std::vector<std::size_t>& ids,
                         const ParametersFixer& fixer, double weight, bool useRodrigues);

  double computeRegularizationPenalty(const std::vector<double>& params) const override;

 private:
  glm::dvec3 fullRotation(const std::vector<double>& params) const;

  glm::vec3 initialRotation_;
  double inverseTargetQuat_[4];  // x, y, z, w
  double weight_;
  bool useRodrigues_;
  const ParametersFixer* fixer_;
};

// Full indices of the rotation (0, 1, 2) and translation (3, 4, 5) parameters.
extern const std::vector<std::size_t> AFFECTED_ROT_IDS;
extern const std::vector<std::size_t> AFFECTED_TR_IDS;

// Free indices of ids (full indices), skipping fixed ones.
std::vector<std::size_t> notFixedAffectedIds(const std::vector<std::size_t>& ids,
                                             const ParametersFixer& fixer);

// Unit quaternion (x, y, z, w) of a rotation vector, by cv::Rodrigues and
// GLM's matrix-to-quaternion conversion.
glm::dquat rodriguesToQuat(const glm::dvec3& rotationVector);
// Unit quaternion of Euler angles (x, y, z), R = Rz Ry Rx.
glm::dquat eulerToQuat(const glm::dvec3& angles);

// Appends a focal term unless weight is 0 or paramId is UNDEFINED_IDX
// (focal length fixed). paramId is a free index.
void configureFocalLengthSmoothingRegularization(float weight, double focal, std::size_t paramId,
                                                 RegularizationList& regularizations);

// Appends the pose-smoothing terms: translation along view rows 0 and 1
// (weightXY), along row 2 (weightZ) and the rotation angle (weightRotation),
// in that order, skipping zero weights and all-fixed groups. matrix is the
// camera's view matrix, previous the previous solution as a free-parameter
// vector.
void configureGlobalTransformSmoothingRegularization(float weightXY, float weightZ,
                                                     float weightRotation,
                                                     const std::vector<double>& previous,
                                                     const glm::mat4& matrix, bool useRodrigues,
                                                     const ParametersFixer& fixer,
                                                     RegularizationList& regularizations);

}  // namespace cn::pnp
