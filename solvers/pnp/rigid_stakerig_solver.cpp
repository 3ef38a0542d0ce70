/*
 * Checks the two point lists and pairs them by index, then hands the pairs with the stored
 * matrices and mask to a closed-form or least-squares solver and returns its result as is.
 */
#include "solvers/pnp/rigid_stakerig_solver.h"

#include <algorithm>

#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/rigid_pose_solvers.h"

namespace cn::pnp {

namespace detail {

std::vector<PointPair> makePointPairs(const std::vector<glm::vec2>& imagePoints,
                                      const std::vector<glm::vec3>& objectPoints) {
  std::vector<PointPair> pairs;
  // Surplus object points are ignored: 3 image points and 5 object points give 3 pairs.
  if (objectPoints.size() < imagePoints.size()) return pairs;
  pairs.reserve(imagePoints.size());
  for (std::size_t i = 0; i < imagePoints.size(); ++i)
    pairs.emplace_back(imagePoints[i], objectPoints[i]);
  return pairs;
}

}  // namespace detail

RigidStakerigSolver::RigidStakerigSolver(const scene::Mvp& mvp, const std::vector<bool>& fixedMask)
    : mvp_(mvp), fixedMask_(fixedMask) {}

glm::mat4 RigidStakerigSolver::findTransformation(const std::vector<glm::vec2>& imagePoints,
                                                  const std::vector<glm::vec3>& objectPoints,
                                                  SolveStatus* status) const {
  // Set up front because the no-pin and closed-form returns below never write the status.
  if (status) *status = SolveStatus::Solved;
  if (objectPoints.size() < imagePoints.size()) {
    if (status) *status = SolveStatus::BadInput;
    return mvp_.model;
  }
  const std::vector<PointPair> pairs = detail::makePointPairs(imagePoints, objectPoints);
  // Too few object points have already returned, so empty here means no pins, which counts as
  // Solved.
  if (pairs.empty()) return mvp_.model;

  // The closed-form calls take no mask, so one true entry must rule them out; an empty mask fixes
  // nothing.
  const bool anyFixed = std::find(fixedMask_.begin(), fixedMask_.end(), true) != fixedMask_.end();
  if (!anyFixed && pairs.size() == 1) return solveP1P(pairs[0], mvp_);
  if (!anyFixed && pairs.size() == 2) return solveP2P(pairs[0], pairs[1], mvp_);
  // The list holds one null loss, since an empty list would run no fit at all.
  return solvePnP(pairs, mvp_, fixedMask_, LossList{boost::shared_ptr<LossFunction>()}, {},
                  SmoothingConfig(), status);
}

std::pair<glm::mat4, float> RigidStakerigSolver::findTransformationAndFocalLength(
    const std::vector<glm::vec2>& imagePoints, const std::vector<glm::vec3>& objectPoints,
    SolveStatus* status) const {
  // Unlike findTransformation, no pins is BadInput here.
  if (objectPoints.size() < imagePoints.size() || imagePoints.empty()) {
    if (status) *status = SolveStatus::BadInput;
    return {mvp_.model, mvp_.projection[0][0]};
  }
  return solvePnPWithFocalLengthDirectSearch(detail::makePointPairs(imagePoints, objectPoints),
                                             mvp_, fixedMask_, status);
}

}  // namespace cn::pnp
