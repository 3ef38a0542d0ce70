/*
 * Extends the reprojection least-squares problem of a rigged geometry with a few extra residual
 * rows that grow as the pose leaves its starting values. The constructor switches off terms whose
 * parameters are fixed, sizes the problem and stores the starting pose. Each evaluation lets the
 * inner objective write the leading rows, then fills the penalty rows behind them from the merged
 * full parameter vector. The free functions at the end are separate from that path: they measure
 * hop distances between bones and turn them into one change weight per free parameter.
 */
#include "solvers/rigged/rigged_geo_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>

#include "core/geo/surface_point.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "solvers/rigged/bone_transform_params.h"

namespace rg {
namespace {

// Step of the forward differences in fillPenalty, added to angles and translations alike.
// PENALTY_STEP_INV has to remain its reciprocal, or the penalty derivatives are scaled wrongly
// against their residuals.
constexpr double PENALTY_STEP = 0.01;
constexpr double PENALTY_STEP_INV = 100.0;

// Tests the half-open range [first, last); an empty range counts as fixed.
bool allFixed(const std::vector<bool>& mask, std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last; ++k)
    if (!mask[k]) return false;
  return true;
}

// Every bone group has its entries [6t + first, 6t + first + 3) fixed (so
// also when there are no bones).
bool boneEntriesFixed(const std::vector<bool>& mask, std::size_t first) {
  // Group 0 is the global pose, so bone groups start at t = 1. With first = 3, t = 2 tests entries
  // 15 to 17, the translation of the second bone.
  for (std::size_t t = 1; t < mask.size() / 6; ++t)
    if (!allFixed(mask, 6 * t + first, 6 * t + first + 3)) return false;
  return true;
}

// The first three entries of group t are Euler angles in radians, narrowed to float for glm. Both
// the stored starting rotations and the current ones come through here, so they share one angle
// convention.
glm::quat quatOfAngles(const std::vector<double>& allParams, std::size_t t) {
  return glm::quat(glm::vec3(static_cast<float>(allParams[6 * t]),
                             static_cast<float>(allParams[6 * t + 1]),
                             static_cast<float>(allParams[6 * t + 2])));
}

// Stores each parent-child edge in both directions, so that a search can climb to a parent as well
// as descend. An edge with an index outside the list is skipped, but the walk still continues
// below that child.
void adjacencyRec(const BonesTree& tree, std::vector<std::list<std::size_t>>& adjacency) {
  const std::size_t b = tree.boneIdx();
  for (std::size_t c = 0; c < tree.childrenCount(); ++c) {
    const std::size_t child = tree.child(c).boneIdx();
    if (b < adjacency.size() && child < adjacency.size()) {
      adjacency[b].push_back(child);
      adjacency[child].push_back(b);
    }
    adjacencyRec(tree.child(c), adjacency);
  }
}

}  // namespace

// NaN and infinite weights count as unset, the same as zero. Negative weights count as set.
bool smoothingWeightSet(float weight) { return std::isfinite(weight) && weight != 0.0f; }

// A term survives only if its weight is usable and at least one parameter it is tied to is free;
// depth and xyTranslations are tied to the global translation entries alone. A mask shorter than
// six entries zeroes every term, so a caller that uses an empty mask for "nothing fixed" must
// expand it first, as the constructor does.
SmoothingConfig nullifyPointless(SmoothingConfig config, const std::vector<bool>& fixedMask) {
  const bool translationFixed = fixedMask.size() < 6 || allFixed(fixedMask, 3, 6);
  const bool rotationFixed = fixedMask.size() < 6 || allFixed(fixedMask, 0, 3);
  if (translationFixed || !smoothingWeightSet(config.depth)) config.depth = 0.0f;
  if (translationFixed || !smoothingWeightSet(config.xyTranslations)) config.xyTranslations = 0.0f;
  if (rotationFixed || !smoothingWeightSet(config.rotations)) config.rotations = 0.0f;
  if (boneEntriesFixed(fixedMask, 0) || !smoothingWeightSet(config.boneRotations))
    config.boneRotations = 0.0f;
  if (boneEntriesFixed(fixedMask, 3) || !smoothingWeightSet(config.boneTranslations))
    config.boneTranslations = 0.0f;
  return config;
}

// Number of penalty rows, which must equal the rows fillPenalties writes. xyTranslations counts
// twice because x and y get separate rows: depth, xyTranslations and boneRotations together give 1
// + 2 + 1 = 4.
std::size_t countNonZeroAndNotPointless(const SmoothingConfig& config, const std::vector<bool>& fixedMask) {
  const SmoothingConfig c = nullifyPointless(config, fixedMask);
  return (c.depth != 0.0f ? 1 : 0) + (c.xyTranslations != 0.0f ? 2 : 0) +
         (c.rotations != 0.0f ? 1 : 0) + (c.boneRotations != 0.0f ? 1 : 0) +
         (c.boneTranslations != 0.0f ? 1 : 0);
}

// The inner objective keeps pointers to the geometry and the point lists, so they must outlive
// this object too. bonesCountInv_ is used only by the two bone terms, which are switched off when
// the mask has no bone group.
RiggedGeoLMObjectiveWithSmoothing::RiggedGeoLMObjectiveWithSmoothing(
    const SmoothingConfig& config, const std::vector<double>& initialFreeParams,
    const SceneHolder& holder, const glm::mat4& viewMat, const glm::mat4& projectionMat,
    const std::vector<SurfacePoint>& surfacePoints, const std::vector<glm::vec2>& imagePoints,
    const std::vector<double>& fixedParams, const std::vector<bool>& fixedMask,
    const boost::shared_ptr<cn::pnp::LossFunction>& loss,
    const std::vector<double>& helperTolerances)
    : objective_(holder.riggedGeo(), holder.getInitialGlobalTransform(), projectionMat * viewMat,
                 surfacePoints, imagePoints, fixedParams, fixedMask, loss, helperTolerances),
      config_(nullifyPointless(config, fixedMask.empty()
                                           ? std::vector<bool>(details::calcParamCount(
                                                                   holder.getBonesCount()),
                                                               false)
                                           : fixedMask)),
      viewMat_(viewMat),
      bonesCountInv_(1.0 / static_cast<double>(holder.getBonesCount())) {
  const std::vector<bool> mask =
      fixedMask.empty() ? std::vector<bool>(details::calcParamCount(holder.getBonesCount()), false)
                        : fixedMask;
  // The starting vector holds free parameters only. Its length is checked before mergeParams
  // spreads it over the full layout.
  if (initialFreeParams.size() != objective_.paramCount())
    throw RiggedProblemError("rigged smoothing: initial parameters do not match the free count");
  paramCount_ = initialFreeParams.size();
  // Measured rows come first and penalty rows follow, so the inner measurement count is also the
  // index of the first penalty row.
  measurementCount_ = objective_.measurementCount() + countNonZeroAndNotPointless(config_, mask);

  // initialParams_ becomes the full starting vector, fixed values included. The two index maps
  // translate between positions in the free vector, which are the Jacobian columns, and positions
  // in the full one.
  details::mergeParams(initialFreeParams, fixedParams, mask, initialParams_, &notFixedToAll_,
                       &allToNotFixed_);
  // Column 3 of this matrix is the pose origin in camera space at the start, the reference for the
  // depth, x and y penalties.
  initialViewGlobal_ = viewMat_ * details::paramsToMatrix(initialParams_.data());
  for (std::size_t k = 0; k < 3; ++k)
    if (!mask[k]) rotationsParams_.push_back(k);
  // Rotation entries are listed beside the translations, so any effect they have on the origin is
  // measured by differencing instead of being assumed zero.
  for (std::size_t k = 0; k < 6; ++k)
    if (!mask[k]) depthParams_.push_back(k);
  xyTranslationsParams_ = depthParams_;
  for (std::size_t t = 0; t < mask.size() / 6; ++t) {
    // Pushed before the skip of group 0, so that index t here matches the group index used by
    // getAngleDiff.
    initialRotationsInv_.push_back(glm::inverse(quatOfAngles(initialParams_, t)));
    if (t == 0) continue;
    for (std::size_t c = 0; c < 3; ++c)
      if (!mask[6 * t + c]) boneRotationsParams_.push_back(6 * t + c);
    for (std::size_t c = 3; c < 6; ++c)
      if (!mask[6 * t + c]) boneTranslationsParams_.push_back(6 * t + c);
  }
}

// Penalty rows have no say in the inlier share; only the inner objective's points are judged.
float RiggedGeoLMObjectiveWithSmoothing::getInliersCoeff(const std::vector<double>& params,
                                                         double threshold) const {
  return objective_.getInliersCoeff(params, threshold);
}

bool RiggedGeoLMObjectiveWithSmoothing::computeView(const std::vector<double>& params,
                                                    cn::pnp::ResidualRange residuals,
                                                    cn::pnp::MatrixCv<double>& jacobian,
                                                    bool needJacobian) const {
  return evaluate(params, residuals, jacobian, needJacobian, nullptr);
}

bool RiggedGeoLMObjectiveWithSmoothing::computeWithFactors(const std::vector<double>& params,
                                                           cn::pnp::ResidualRange residuals,
                                                           cn::pnp::MatrixCv<double>& jacobian,
                                                           bool needJacobian,
                                                           cn::pnp::LossFactors& factors) const {
  return evaluate(params, residuals, jacobian, needJacobian, &factors);
}

bool RiggedGeoLMObjectiveWithSmoothing::evaluate(const std::vector<double>& params,
                                                 cn::pnp::ResidualRange residuals,
                                                 cn::pnp::MatrixCv<double>& jacobian,
                                                 bool needJacobian,
                                                 cn::pnp::LossFactors* factors) const {
  // The inner objective sees only the first R rows, so its loss does not reweight the penalties.
  // If it fails, the function returns before any penalty row is written.
  const std::size_t R = objective_.measurementCount();
  if (R > 0) {
    cn::pnp::MatrixCv<double> block = jacobian.view(0, R, 0, paramCount());
    const cn::pnp::ResidualRange measured(residuals.begin(), residuals.begin() + R);
    const bool ok =
        factors ? objective_.computeWithFactors(params, measured, block, needJacobian, *factors)
                : objective_.computeView(params, measured, block, needJacobian);
    if (!ok) return false;
  } else if (factors) {
    // With no measured rows the inner objective is not called, so the factors are marked invalid
    // here instead of keeping values from an earlier call.
    factors->valid = false;
  }
  if (R < measurementCount()) fillPenalties(params, residuals, jacobian, needJacobian);
  return true;
}

void RiggedGeoLMObjectiveWithSmoothing::fillPenalties(const std::vector<double>& params,
                                                      cn::pnp::ResidualRange residuals,
                                                      cn::pnp::MatrixCv<double>& J,
                                                      bool needJacobian) const {
  const std::size_t R = objective_.measurementCount();
  // Each penalty writes only the columns of the parameters it depends on, so the remaining entries
  // must be cleared first.
  if (needJacobian)
    for (std::size_t r = R; r < measurementCount(); ++r)
      for (std::size_t c = 0; c < paramCount(); ++c) J(r, c) = 0.0;
  // Starting from initialParams_ gives the fixed entries their starting values; they then add
  // nothing to the differences below.
  std::vector<double> allParams = initialParams_;
  for (std::size_t i = 0; i < params.size(); ++i) allParams[notFixedToAll_[i]] = params[i];

  // The row advances only for active terms, under the same conditions that
  // countNonZeroAndNotPointless counts. A new term has to be added in both places.
  std::size_t row = R;
  if (config_.depth != 0.0f)
    fillPenalty(&RiggedGeoLMObjectiveWithSmoothing::calcDepthPenalty, depthParams_, residuals, J,
                needJacobian, allParams, row++);
  if (config_.boneRotations != 0.0f)
    fillPenalty(&RiggedGeoLMObjectiveWithSmoothing::calcBoneRotationsPenalty, boneRotationsParams_,
                residuals, J, needJacobian, allParams, row++);
  if (config_.boneTranslations != 0.0f) {
    residuals[row] = calcBoneTranslationsPenalty(allParams);
    if (needJacobian) {
      // Exact derivative of weight * sum(d^2) / bones, so no differencing is needed. With weight
      // 0.5, two bones and one entry moved by 0.2, the residual is 0.5 * 0.04 * 0.5 = 0.01 and the
      // derivative 0.5 * 0.2 = 0.1.
      const double factor = 2.0 * static_cast<double>(config_.boneTranslations) * bonesCountInv_;
      for (std::size_t k : boneTranslationsParams_)
        J(row, allToNotFixed_[k]) = factor * (allParams[k] - initialParams_[k]);
    }
    ++row;
  }
  if (config_.rotations != 0.0f)
    fillPenalty(&RiggedGeoLMObjectiveWithSmoothing::calcRotationsPenalty, rotationsParams_, residuals,
                J, needJacobian, allParams, row++);
  if (config_.xyTranslations != 0.0f) {
    fillPenalty(&RiggedGeoLMObjectiveWithSmoothing::calcXTranslationPenalty, xyTranslationsParams_,
                residuals, J, needJacobian, allParams, row++);
    fillPenalty(&RiggedGeoLMObjectiveWithSmoothing::calcYTranslationPenalty, xyTranslationsParams_,
                residuals, J, needJacobian, allParams, row++);
  }
}

// Writes one residual and its forward-difference row. affectedParams must list free parameters
// only, since allToNotFixed_ supplies the column.
void RiggedGeoLMObjectiveWithSmoothing::fillPenalty(Penalty penalty,
                                                    const std::vector<std::size_t>& affectedParams,
                                                    cn::pnp::ResidualRange residuals,
                                                    cn::pnp::MatrixCv<double>& J, bool needJacobian,
                                                    std::vector<double>& allParams,
                                                    std::size_t row) const {
  const double value = (this->*penalty)(allParams);
  residuals[row] = value;
  if (!needJacobian) return;
  for (std::size_t k : affectedParams) {
    const double saved = allParams[k];
    allParams[k] = saved + PENALTY_STEP;
    const double moved = (this->*penalty)(allParams);
    // Restoring the saved value, not subtracting the step, leaves no rounding error for the next
    // parameter or penalty.
    allParams[k] = saved;
    J(row, allToNotFixed_[k]) = (moved - value) * PENALTY_STEP_INV;
  }
}

glm::dvec4 RiggedGeoLMObjectiveWithSmoothing::originInCamera(const std::vector<double>& allParams) const {
  // glm matrices are indexed by column, so [3] is the translation column.
  return (viewMat_ * details::paramsToMatrix(allParams.data()))[3];
}

// The residual keeps its sign: with weight 2, an origin moving from z = -5 to -5.5 gives -1.
double RiggedGeoLMObjectiveWithSmoothing::calcDepthPenalty(const std::vector<double>& allParams) const {
  return static_cast<double>(config_.depth) * (originInCamera(allParams).z - initialViewGlobal_[3].z);
}

double RiggedGeoLMObjectiveWithSmoothing::calcXTranslationPenalty(
    const std::vector<double>& allParams) const {
  return static_cast<double>(config_.xyTranslations) *
         (originInCamera(allParams).x - initialViewGlobal_[3].x);
}

double RiggedGeoLMObjectiveWithSmoothing::calcYTranslationPenalty(
    const std::vector<double>& allParams) const {
  return static_cast<double>(config_.xyTranslations) *
         (originInCamera(allParams).y - initialViewGlobal_[3].y);
}

// The angle is not squared, unlike in the bone term. At the starting pose the value is 0, and
// turning one angle by 0.01 gives about 0.01 * weight, hence a derivative of about the weight.
double RiggedGeoLMObjectiveWithSmoothing::calcRotationsPenalty(const std::vector<double>& allParams) const {
  return static_cast<double>(config_.rotations * getAngleDiff(allParams, 0));
}

double RiggedGeoLMObjectiveWithSmoothing::calcBoneRotationsPenalty(
    const std::vector<double>& allParams) const {
  // Group 0 is left to calcRotationsPenalty. Squared angles are averaged over the bones: two bones
  // turned by 0.1 and 0.2 with weight 1 give (0.01 + 0.04) / 2 = 0.025.
  double sum = 0.0;
  for (std::size_t t = 1; t < allParams.size() / 6; ++t) {
    const double angle = getAngleDiff(allParams, t);
    sum += angle * angle;
  }
  return static_cast<double>(config_.boneRotations) * sum * bonesCountInv_;
}

double RiggedGeoLMObjectiveWithSmoothing::calcBoneTranslationsPenalty(
    const std::vector<double>& allParams) const {
  // Fixed entries equal their starting values and add zero. A change to this formula must be
  // repeated in the derivative written by fillPenalties.
  double sum = 0.0;
  for (std::size_t t = 1; t < allParams.size() / 6; ++t)
    for (std::size_t c = 3; c < 6; ++c) {
      const double d = allParams[6 * t + c] - initialParams_[6 * t + c];
      sum += d * d;
    }
  return static_cast<double>(config_.boneTranslations) * sum * bonesCountInv_;
}

float RiggedGeoLMObjectiveWithSmoothing::getAngleDiff(const std::vector<double>& allParams,
                                                      std::size_t t) const {
  // Rotation from the starting orientation to the current one. The w of a unit quaternion is the
  // cosine of half the angle, so a quarter turn has w of about 0.707 and yields 2 * 0.785 = 1.571.
  const glm::quat r = initialRotationsInv_[t] * quatOfAngles(allParams, t);
  // Dividing by the length removes float drift from unit norm; a zero quaternion is taken as no
  // turn.
  const float m = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
  // r and -r are one rotation: |w| folds the angle onto the shorter arc, as
  // the rigid rotation penalty does, so that angles written near 2 pi (or a
  // relative rotation with negative w) cost their real turn, at most pi.
  float k = (m > 0.0f || std::isnan(m)) ? std::abs(r.w) / m : 1.0f;
  k = std::min(1.0f, std::max(-1.0f, k));  // rounding must not push acos out of its domain
  return 2.0f * std::acos(k);
}

// Sized by the bone count, so a bone that no tree carries still has an entry, an empty one.
std::vector<std::list<std::size_t>> bonesForestToAdjacencyList(const RiggedGeo& riggedGeo) {
  std::vector<std::list<std::size_t>> adjacency(riggedGeo.bonesCount());
  for (const BonesTree& tree : riggedGeo.bonesForest()) adjacencyRec(tree, adjacency);
  return adjacency;
}

// Breadth-first search started from every bone that influences the point, whatever its weight. The
// adjacency must have one entry per bone of the same geometry. Bones that are not reached keep
// `initial`.
std::vector<std::size_t> getBonesDistancies(const std::vector<std::list<std::size_t>>& adjacency,
                                            const RiggedGeo& riggedGeo, std::size_t point,
                                            std::size_t initial) {
  const std::size_t bones = riggedGeo.bonesCount();
  std::vector<std::size_t> distances(bones, initial);
  std::vector<bool> visited(bones, false);
  std::deque<std::size_t> queue;
  for (std::size_t k = 0; k < riggedGeo.pointBoneAffectionsCount(point); ++k) {
    const std::size_t b = riggedGeo.pointBoneAffection(point, k).boneIdx;
    if (b >= bones) continue;
    // Influencing bones are at distance 0. A bone listed twice is queued twice, which is harmless
    // because its neighbours are already visited the second time.
    visited[b] = true;
    distances[b] = 0;
    queue.push_back(b);
  }
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    for (std::size_t v : adjacency[u]) {
      if (visited[v]) continue;
      visited[v] = true;
      // The first visit comes along a shortest path, so one assignment is enough. The min makes
      // `initial` a ceiling too: with 7, a bone nine hops away still gets 7.
      distances[v] = std::min(distances[v], distances[u] + 1);
      queue.push_back(v);
    }
  }
  return distances;
}

}  // namespace rg

namespace rg::detail {

// Returns one weight per free parameter, in mask order, so an empty mask yields an empty result.
// With a dragged pin, bones farther from the pin's surface point get larger weights. The mask must
// not have more bone groups than the geometry has bones.
std::vector<double> calculateParamChangePenalties(const rg::SceneHolder& holder,
                                                  const std::vector<bool>& fixedMask,
                                                  const std::vector<rg::SurfacePoint>& points,
                                                  const std::size_t* draggedPin) {
  constexpr double NO_PIN_WEIGHT = 5.0;
  constexpr double MIN_WEIGHT = 0.3;
  constexpr std::size_t MAX_DISTANCE = 7;
  // A pin index beyond the points is treated as no pin.
  if (draggedPin && *draggedPin >= points.size()) draggedPin = nullptr;

  const rg::RiggedGeo& geo = holder.riggedGeo();
  std::vector<std::size_t> distances[3];
  if (draggedPin) {
    const auto adjacency = rg::bonesForestToAdjacencyList(geo);
    // One distance table per corner of the pinned surface point, all three searched over the same
    // adjacency.
    for (std::size_t k = 0; k < 3; ++k)
      distances[k] = rg::getBonesDistancies(adjacency, geo, points[*draggedPin].pointIdxs[k], MAX_DISTANCE);
  }

  std::vector<double> weights;
  for (std::size_t k = 0; k < fixedMask.size(); ++k) {
    if (fixedMask[k]) continue;
    // The six global pose entries carry no change weight, with or without a pin.
    if (k <= 5) {
      weights.push_back(0.0);
    } else if (!draggedPin) {
      weights.push_back(NO_PIN_WEIGHT);
    } else {
      // Group 0 is the global pose, so bone indices lag by one: k = 14 gives 14 / 6 - 1 = 1.
      const std::size_t b = k / 6 - 1;
      const rg::SurfacePoint& s = points[*draggedPin];
      double sum = 0.0;
      for (std::size_t c = 0; c < 3; ++c)
        sum += static_cast<double>(static_cast<float>(distances[c][b]) * s.barycentric[static_cast<int>(c)]);
      // Corner distances 2, 2 and 3 with barycentric weights 0.5, 0.25 and 0.25 give 2.25. Bones
      // that influence all three corners sum to 0 and are raised to 0.3, so they keep some weight.
      weights.push_back(std::max(MIN_WEIGHT, sum));
    }
  }
  return weights;
}

}  // namespace rg::detail
