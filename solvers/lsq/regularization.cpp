/*
 * Extends a measurement objective with penalty terms that hold parameters near earlier values. The
 * wrapper evaluates the measured rows first, then appends one residual and one sparse Jacobian row
 * per term. Terms index the solver's vector of free parameters, so full parameter ids are first
 * translated through a ParametersFixer. The configure functions build the list of terms from
 * weights and leave out those with nothing to act on. The rotation term keeps the fixer's address,
 * so the fixer must outlive the list.
 */
#include "solvers/lsq/regularization.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/math/geometry_math.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/lsq_exception.h"

namespace cn::pnp {
namespace {

// An absolute step, the same whatever the parameter's scale. A smaller one follows the slope more
// closely but loses digits in the subtraction of two nearly equal penalties.
constexpr double kDerivativeStep = 0.01;

}  // namespace

// Positions in the full parameter vector; they must go through the fixer before they index a
// solver's vector.
const std::vector<std::size_t> AFFECTED_ROT_IDS = {0, 1, 2};
const std::vector<std::size_t> AFFECTED_TR_IDS = {3, 4, 5};

RegularizationBase::RegularizationBase(const std::vector<std::size_t>& ids)
    : affectedParamsIds_(ids) {}

// Forward differences, at one extra penalty evaluation per affected parameter. The given penalty
// must belong to the unshifted params, and derivatives must already have one entry per affected
// id. For a penalty of x squared at x = 2 the result is (4.0401 - 4) / 0.01 = 4.01, against an
// exact slope of 4.
void RegularizationBase::fillDerivativesByAffectedParams(const std::vector<double>& params,
                                                         double penalty,
                                                         std::vector<double>& derivatives) const {
  std::vector<double> shifted = params;
  for (std::size_t i = 0; i < affectedParamsIds_.size(); ++i) {
    const std::size_t id = affectedParamsIds_[i];
    const double original = shifted[id];
    shifted[id] = original + kDerivativeStep;
    const double moved = computeRegularizationPenalty(shifted);
    // Restored from the saved value, because adding and then subtracting the step may not return
    // the same double; an error here would leak into the next derivative.
    shifted[id] = original;
    derivatives[i] = (moved - penalty) / kDerivativeStep;
  }
}

ObjectiveWithRegularization::ObjectiveWithRegularization(
    const boost::shared_ptr<ObjectiveFunctionI<MatrixCv<double>>>& objective,
    const RegularizationList& regularizations, double weight)
    : objective_(objective), regularizations_(regularizations), weight_(weight) {
  // Both checks come before the counts are read, and they let evaluate dereference the objective
  // and the terms without testing them again.
  if (!objective_) throw LsqException("regularised objective: no measurement objective");
  for (const auto& term : regularizations_)
    if (!term) throw LsqException("regularised objective: empty regularisation term");
  paramCount_ = objective_->paramCount();
  measurementCount_ = objective_->measurementCount() + regularizations_.size();
}

MatrixWithRegularization ObjectiveWithRegularization::initializeJacobian() const {
  MatrixWithRegularization J(objective_->measurementCount(), objective_->paramCount(), 0.0);
  J.sparseRows.resize(regularizations_.size());
  for (std::size_t i = 0; i < regularizations_.size(); ++i) {
    J.sparseRows[i].indices = regularizations_[i]->affectedParamsIds();
    J.sparseRows[i].values.assign(J.sparseRows[i].indices.size(), 0.0);
  }
  // The constructor counted the dense rows alone. With 10 measurements and 2 terms, the dense
  // block has 10 rows and this total is 12.
  J.rows = measurementCount();
  return J;
}

bool ObjectiveWithRegularization::computeView(const std::vector<double>& params,
                                              ResidualRange residuals,
                                              MatrixWithRegularization& J,
                                              bool needJacobian) const {
  // Without factors nothing is reused: residuals and penalties are computed afresh even when the
  // Jacobian is wanted.
  return evaluate(params, residuals, J, needJacobian, nullptr);
}

bool ObjectiveWithRegularization::computeWithFactors(const std::vector<double>& params,
                                                     ResidualRange residuals,
                                                     MatrixWithRegularization& J,
                                                     bool needJacobian,
                                                     LossFactors& factors) const {
  return evaluate(params, residuals, J, needJacobian, &factors);
}

// Fills the first m residuals from the wrapped objective and the rest from the terms, in list
// order, so residuals needs m plus one entry per term. The penalties bypass both the loss and
// weight_; they carry the weights of their own terms.
bool ObjectiveWithRegularization::evaluate(const std::vector<double>& params,
                                           ResidualRange residuals, MatrixWithRegularization& J,
                                           bool needJacobian, LossFactors* factors) const {
  const std::size_t m = objective_->measurementCount();
  // With valid factors the residuals (measured rows and penalties) are
  // those of the earlier evaluation at params, kept as they are.
  const bool keepResiduals = needJacobian && factors && factors->valid;
  // Entries the objective does not write would otherwise keep values from an earlier evaluation.
  // The sparse rows need no clearing, since their values are refilled below.
  if (needJacobian && !objective_->writesEveryJacobianEntry()) J.dense.setTo(0.0);
  ResidualRange measured(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(m));
  const bool ok = factors ? objective_->computeWithFactors(params, measured, J.dense, needJacobian,
                                                           *factors)
                          : objective_->computeView(params, measured, J.dense, needJacobian);
  if (!ok) return false;
  if (weight_ != 1.0) {
    // The weight scales the loss's output: a loss the trial left pending
    // is applied first.
    if (factors) finishPendingLoss(*factors);
    // Kept residuals were already multiplied in the evaluation that filled them: with weight 2, a
    // residual of 3 was stored as 6 and a second pass would make it 12. The Jacobian has just been
    // rewritten, so it is scaled every time.
    if (!keepResiduals)
      for (double& r : measured) r *= weight_;
    if (needJacobian) J.dense.scale(weight_);
  }
  if (needJacobian) {
    // Keep one sparse row per term, whatever the caller's matrix held.
    if (J.sparseRows.size() != regularizations_.size()) {
      // Has to precede the loop, which indexes one sparse row per term. The total row count
      // follows the new size.
      J.sparseRows.resize(regularizations_.size());
      J.rows = J.dense.rows() + J.sparseRows.size();
    }
  }
  auto out = residuals.begin() + static_cast<std::ptrdiff_t>(m);
  for (std::size_t i = 0; i < regularizations_.size(); ++i, ++out) {
    const RegularizationI& term = *regularizations_[i];
    // A kept penalty is read back from its residual slot, which saves an evaluation and still
    // gives the finite differences their base value.
    const double penalty = keepResiduals ? *out : term.computeRegularizationPenalty(params);
    *out = penalty;
    if (!needJacobian) continue;
    SparseVectorD& row = J.sparseRows[i];
    if (row.indices != term.affectedParamsIds()) row.indices = term.affectedParamsIds();
    // The derivative functions write by index and do not grow the vector, so it needs its full
    // length first.
    row.values.resize(row.indices.size());
    term.fillDerivativesByAffectedParams(params, penalty, row.values);
  }
  return true;
}

// paramId is used directly as an index into the solver's vector, with no fixer in between; the
// caller passes an index that is already translated.
FocalLengthRegularization::FocalLengthRegularization(double target, std::size_t paramId,
                                                     double weight)
    : RegularizationBase({paramId}), target_(target), weight_(weight) {}

double FocalLengthRegularization::computeRegularizationPenalty(
    const std::vector<double>& params) const {
  // Signed and linear, which makes the derivative constant. With target 500, weight 0.1 and a
  // current value of 520, the residual is 2.
  return (params[affectedParamsIds_[0]] - target_) * weight_;
}

void FocalLengthRegularization::fillDerivativesByAffectedParams(const std::vector<double>&, double,
                                                                std::vector<double>& derivatives) const {
  derivatives[0] = weight_;
}

// Keeps the order of ids and drops the fixed ones. If parameter 4 alone is fixed, {3, 4, 5}
// becomes {3, 4}: full index 5 moves down to free index 4.
std::vector<std::size_t> notFixedAffectedIds(const std::vector<std::size_t>& ids,
                                             const ParametersFixer& fixer) {
  std::vector<std::size_t> free;
  free.reserve(ids.size());
  for (const std::size_t id : ids) {
    const std::size_t k = fixer.allToNotFixedIdx(id);
    if (k != ParametersFixer::UNDEFINED_IDX) free.push_back(k);
  }
  return free;
}

ModelViewTranslationRegularization::ModelViewTranslationRegularization(
    const std::vector<double>& previous, const glm::vec4& row, const std::vector<std::size_t>& ids,
    const ParametersFixer& fixer, double weight)
    : RegularizationBase(notFixedAffectedIds(ids, fixer)), weight_(weight) {
  // Skips fixed ids in the same order as notFixedAffectedIds did, so targets_, coefficients_ and
  // affectedParamsIds_ stay parallel. previous is indexed by k, so it must be a vector of free
  // parameters.
  for (const std::size_t id : ids) {
    // Also protects the row lookup below, where id - 3 would wrap around for a smaller id.
    if (id < 3 || id > 5)
      throw LsqException("translation smoothing: parameter " + std::to_string(id) +
                         " is not a translation (expected 3, 4 or 5)");
    const std::size_t k = fixer.allToNotFixedIdx(id);
    if (k == ParametersFixer::UNDEFINED_IDX) continue;
    if (k >= previous.size())
      throw LsqException("translation smoothing: the previous parameters are too short");
    targets_.push_back(previous[k]);
    // Ids 3, 4 and 5 take the row's x, y and z. Its fourth entry, a constant offset, would cancel
    // in a difference of positions and is not used.
    coefficients_.push_back(static_cast<double>(row[static_cast<glm::length_t>(id - 3)]));
  }
}

// Weighted change, since the previous parameters, of one coordinate of the translation after the
// matrix row is applied. Coefficients 0.6 and 0.8 with moves of 1 and 2 give 0.6 + 1.6 = 2.2,
// which weight 10 turns into 22.
double ModelViewTranslationRegularization::computeRegularizationPenalty(
    const std::vector<double>& params) const {
  double sum = 0.0;
  for (std::size_t i = 0; i < affectedParamsIds_.size(); ++i)
    sum += (params[affectedParamsIds_[i]] - targets_[i]) * coefficients_[i];
  return weight_ * sum;
}

void ModelViewTranslationRegularization::fillDerivativesByAffectedParams(
    const std::vector<double>&, double, std::vector<double>& derivatives) const {
  for (std::size_t i = 0; i < coefficients_.size(); ++i) derivatives[i] = weight_ * coefficients_[i];
}

glm::dquat rodriguesToQuat(const glm::dvec3& rotationVector) {
  const cv::Vec3d v(rotationVector.x, rotationVector.y, rotationVector.z);
  cv::Matx33d R;
  cv::Rodrigues(v, R);
  glm::dmat3 m;
  // glm indexes by column first and OpenCV by row first. Copying without the swap would transpose
  // the matrix, which for a rotation means its inverse.
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) m[c][r] = R(r, c);
  return glm::quat_cast(m);
}

// Half-angle product for a rotation about x, then y, then z, all about fixed axes, with angles in
// radians. A quarter turn about x alone gives w = x = 0.7071 and y = z = 0.
glm::dquat eulerToQuat(const glm::dvec3& angles) {
  const double cx = std::cos(angles.x / 2), sx = std::sin(angles.x / 2);
  const double cy = std::cos(angles.y / 2), sy = std::sin(angles.y / 2);
  const double cz = std::cos(angles.z / 2), sz = std::sin(angles.z / 2);
  return glm::dquat(cx * cy * cz + sx * sy * sz,   // w
                    sx * cy * cz - cx * sy * sz,   // x
                    cx * sy * cz + sx * cy * sz,   // y
                    cx * cy * sz - sx * sy * cz);  // z
}

RotationRegularization::RotationRegularization(const std::vector<double>& previous,
                                               const std::vector<std::size_t>& ids,
                                               const ParametersFixer& fixer, double weight,
                                               bool useRodrigues)
    : RegularizationBase(notFixedAffectedIds(ids, fixer)),
      weight_(weight),
      useRodrigues_(useRodrigues),
      fixer_(&fixer) {
  for (const std::size_t id : ids)
    if (id > 2)
      throw LsqException("rotation smoothing: parameter " + std::to_string(id) +
                         " is not a rotation (expected 0, 1 or 2)");
  // Must run before fullRotation, which reads previous at these indices without a bounds check.
  for (const std::size_t k : affectedParamsIds_)
    if (k >= previous.size())
      throw LsqException("rotation smoothing: the previous parameters are too short");
  // The target rotation is kept in single precision. Rounded explicitly:
  // the float member's store and reload may otherwise be optimised away.
  const glm::dvec3 full = fullRotation(previous);
  const glm::dvec3 start(math::roundToFloat(full.x), math::roundToFloat(full.y),
                         math::roundToFloat(full.z));
  initialRotation_ = glm::vec3(start);
  const glm::dquat q0 = useRodrigues_ ? rodriguesToQuat(start) : eulerToQuat(start);
  // The inverse is the conjugate over the squared norm, which holds even if rounding left q0
  // slightly off unit length. It is stored in the order x, y, z, w and computed once, as the
  // target does not change between evaluations.
  const double n2 = q0.x * q0.x + q0.y * q0.y + q0.z * q0.z + q0.w * q0.w;
  inverseTargetQuat_[0] = -q0.x / n2;
  inverseTargetQuat_[1] = -q0.y / n2;
  inverseTargetQuat_[2] = -q0.z / n2;
  inverseTargetQuat_[3] = q0.w / n2;
}

glm::dvec3 RotationRegularization::fullRotation(const std::vector<double>& params) const {
  // A fixed component keeps the value the fixer holds for it, so that the
  // angle is that of the real rotation change.
  glm::dvec3 v(0.0);
  const std::vector<double>& initial = fixer_->initialAllParams();
  for (glm::length_t c = 0; c < 3; ++c)
    if (static_cast<std::size_t>(c) < initial.size()) v[c] = initial[static_cast<std::size_t>(c)];
  // Overwrites the free components by their full index. With component 1 fixed at 0.2 and free
  // values 0.1 and 0.3, v becomes (0.1, 0.2, 0.3).
  for (const std::size_t k : affectedParamsIds_) v[static_cast<glm::length_t>(fixer_->notFixedToAllIdx(k))] = params[k];
  return v;
}

// Weighted angle in radians between the target and the current rotation, from 0 to pi before
// weighting. The product of the inverse target and q is the relative rotation, whose w is the
// cosine of half the angle: a turn of 0.2 gives w = 0.995, acos gives 0.1, and doubling restores
// 0.2.
double RotationRegularization::computeRegularizationPenalty(
    const std::vector<double>& params) const {
  const glm::dvec3 v = fullRotation(params);
  const glm::dquat q = useRodrigues_ ? rodriguesToQuat(v) : eulerToQuat(v);
  const double ax = inverseTargetQuat_[0], ay = inverseTargetQuat_[1];
  const double az = inverseTargetQuat_[2], aw = inverseTargetQuat_[3];
  const double pw = aw * q.w - ax * q.x - ay * q.y - az * q.z;
  const double px = aw * q.x + ax * q.w + ay * q.z - az * q.y;
  const double py = aw * q.y - ax * q.z + ay * q.w + az * q.x;
  const double pz = aw * q.z + ax * q.y - ay * q.x + az * q.w;
  // Dividing by this length removes any scale left in either quaternion; a zero length is treated
  // as no rotation.
  const double n = std::sqrt(pw * pw + px * px + py * py + pz * pz);
  // q and -q are one rotation: |w| folds the angle onto the shorter arc;
  // the clamp keeps rounding above 1 from turning acos into NaN.
  const double c = n > 0.0 ? std::min(std::abs(pw) / n, 1.0) : 1.0;
  return 2.0 * std::acos(c) * weight_;
}

void configureFocalLengthSmoothingRegularization(float weight, double focal, std::size_t paramId,
                                                 RegularizationList& regularizations) {
  // An undefined index marks a fixed parameter, which the solver's vector does not contain.
  if (weight == 0.0f || paramId == ParametersFixer::UNDEFINED_IDX) return;
  regularizations.push_back(boost::shared_ptr<RegularizationI>(
      new FocalLengthRegularization(focal, paramId, static_cast<double>(weight))));
}

// Adds up to four terms: two for weightXY, one for weightZ and one for the rotation. The fixer
// must cover at least six parameters, as ids 0 to 5 are looked up unchecked, and previous holds
// free parameters.
void configureGlobalTransformSmoothingRegularization(float weightXY, float weightZ,
                                                     float weightRotation,
                                                     const std::vector<double>& previous,
                                                     const glm::mat4& matrix, bool useRodrigues,
                                                     const ParametersFixer& fixer,
                                                     RegularizationList& regularizations) {
  const auto allFixed = [&fixer](const std::vector<std::size_t>& ids) {
    return std::all_of(ids.begin(), ids.end(), [&fixer](std::size_t id) {
      return fixer.allToNotFixedIdx(id) == ParametersFixer::UNDEFINED_IDX;
    });
  };
  // With the whole group fixed, a term would have no column to act on and its residual could not
  // change. The weights are by-value copies, so the caller's stay as they were.
  if (allFixed(AFFECTED_TR_IDS)) weightXY = weightZ = 0.0f;
  if (allFixed(AFFECTED_ROT_IDS)) weightRotation = 0.0f;
  const auto row = [&matrix](int r) {
    // glm matrices are indexed by column, so a row is gathered from entry r of each column.
    return glm::vec4(matrix[0][r], matrix[1][r], matrix[2][r], matrix[3][r]);
  };
  if (weightXY != 0.0f) {
    // Rows 0 and 1 become separate residuals, so opposite shifts in the two coordinates cannot
    // cancel out.
    for (int r = 0; r < 2; ++r)
      regularizations.push_back(boost::shared_ptr<RegularizationI>(new ModelViewTranslationRegularization(
          previous, row(r), AFFECTED_TR_IDS, fixer, static_cast<double>(weightXY))));
  }
  if (weightZ != 0.0f)
    regularizations.push_back(boost::shared_ptr<RegularizationI>(new ModelViewTranslationRegularization(
        previous, row(2), AFFECTED_TR_IDS, fixer, static_cast<double>(weightZ))));
  if (weightRotation != 0.0f)
    regularizations.push_back(boost::shared_ptr<RegularizationI>(new RotationRegularization(
        previous, AFFECTED_ROT_IDS, fixer, static_cast<double>(weightRotation), useRodrigues)));
}

}  // namespace cn::pnp
