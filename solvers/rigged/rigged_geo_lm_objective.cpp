/*
 * Computes reprojection residuals of surface points on a skinned geometry, and their Jacobian by
 * forward differences over the free pose parameters. The constructor does the work that does not
 * depend on the pose: it gathers the distinct triangle corners, stores their bone influences ready
 * for skinning and notes which corners and points each bone's subtree can move. An evaluation
 * merges free and fixed parameters, builds the bones' global matrices, skins each distinct corner
 * once, blends corners into surface points and projects them. The Jacobian starts from those
 * residuals, so they must be computed first, and for a bone parameter it redoes only the part that
 * the bone moves.
 */
#include "solvers/rigged/rigged_geo_lm_objective.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include <glm/matrix.hpp>

#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "solvers/rigged/bone_transform_params.h"

namespace rg {
namespace {

// Points on the camera plane get |w| = 2^-23, as in the rigid objective.
constexpr double MIN_ABS_W = 1.1920928955078125e-07;
// One step serves angles (radians) and translations alike. Parameters are narrowed to float before
// they become matrices, so the step has to stay far above float spacing: near 1.0 that spacing is
// about 1.2e-7, some 1e-5 of the step. The inverse below must be kept equal to 1 / JACOBIAN_STEP.
constexpr double JACOBIAN_STEP = 0.01;
constexpr double JACOBIAN_STEP_INV = 100.0;

glm::dvec3 roundToFloat(const glm::dvec3& p) {
  return glm::dvec3(math::roundToFloat(p.x), math::roundToFloat(p.y), math::roundToFloat(p.z));
}

// The path holds the bones from the root down to the parent of this one, and each of them gains
// this bone as a descendant. A bone is not listed under itself: the chain 0, 1, 2 gives {1, 2},
// {2} and {}. Bone indices must lie below descendants.size().
void collectDescendants(const BonesTree& tree, std::vector<std::size_t>& path,
                        std::vector<std::vector<std::size_t>>& descendants) {
  for (std::size_t ancestor : path) descendants[ancestor].push_back(tree.boneIdx());
  path.push_back(tree.boneIdx());
  for (std::size_t c = 0; c < tree.childrenCount(); ++c)
    collectDescendants(tree.child(c), path, descendants);
  path.pop_back();
}

// ancestors[b]: b itself and every bone above it in the forest.
void collectAncestors(const BonesTree& tree, std::vector<std::size_t>& path,
                      std::vector<std::vector<std::size_t>>& ancestors, std::vector<bool>& inTree) {
  const std::size_t b = tree.boneIdx();
  if (b < ancestors.size()) {
    inTree[b] = true;
    auto& list = ancestors[b];
    // The searches keep each list free of duplicates even if a bone is met more than once in the
    // forest.
    if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
    for (std::size_t a : path)
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  path.push_back(b);
  for (std::size_t c = 0; c < tree.childrenCount(); ++c)
    collectAncestors(tree.child(c), path, ancestors, inTree);
  path.pop_back();
}

}  // namespace

namespace details {

// For each descendant d of bone b the table keeps inverse(global b) * global d, the placement of d
// relative to b. A change of b's local transform alone does not alter it, so the new global of d
// is the new global of b times the saved matrix. With pure shifts, b at 5 and d at 8 save 3, and
// moving b to 6 puts d at 9. Globals of bones with descendants must be invertible.
SavedTransforms buildSavedTransforms(const std::vector<BonesTree>& forest,
                                     const std::vector<glm::dmat4>& globals) {
  std::vector<std::vector<std::size_t>> descendants(globals.size());
  std::vector<std::size_t> path;
  for (const BonesTree& tree : forest) collectDescendants(tree, path, descendants);
  SavedTransforms table(globals.size());
  for (std::size_t b = 0; b < globals.size(); ++b) {
    if (descendants[b].empty()) continue;
    const glm::dmat4 inv = glm::inverse(globals[b]);
    table[b].reserve(descendants[b].size());
    for (std::size_t d : descendants[b]) table[b].push_back(SavedTransform{d, inv * globals[d]});
  }
  return table;
}

}  // namespace details

// Bone b has to be updated before the loop, since its descendants are placed from out[b]. The
// parent's global stays valid because only b's local transform changes. newLocal must already
// contain the bone's shape, as none is applied here.
void restoreTransformBoneChanged(const detail::BoneTransforms<double>& boneTransforms,
                                 const details::SavedTransforms& table, const glm::dmat4& newLocal,
                                 std::size_t b, std::vector<glm::dmat4>& out) {
  out = boneTransforms.globals;
  out[b] = boneTransforms.globalParents[b] * newLocal;
  for (const details::SavedTransform& saved : table[b]) out[saved.boneIdx] = out[b] * saved.transform;
}

// The geometry and both point lists are held by pointer and must outlive the objective.
RiggedGeoLMObjective::RiggedGeoLMObjective(
    const RiggedGeo& riggedGeo, const glm::mat4& initialGlobalTransform,
    const glm::mat4& projectionViewMat, const std::vector<SurfacePoint>& surfacePoints,
    const std::vector<glm::vec2>& imagePoints, const std::vector<double>& fixedParams,
    const std::vector<bool>& fixedMask, const boost::shared_ptr<cn::pnp::LossFunction>& loss,
    const std::vector<double>& helperTolerances, const details::PoseShapes& shapes)
    : projectionViewMat_(projectionViewMat),
      riggedGeo_(&riggedGeo),
      initialGlobalTransform_(initialGlobalTransform),
      surfacePoints_(&surfacePoints),
      imagePoints_(&imagePoints),
      fixedParams_(fixedParams),
      fixedMask_(fixedMask),
      shapes_(shapes),
      bonesCount_(riggedGeo.bonesCount()) {
  const std::size_t fullCount = details::calcParamCount(bonesCount_);
  // An empty mask frees every parameter, and the count check below then demands an empty
  // fixedParams.
  if (fixedMask_.empty()) fixedMask_.assign(fullCount, false);
  if (fixedMask_.size() != fullCount)
    throw RiggedProblemError("rigged objective: fixed mask has " + std::to_string(fixedMask_.size()) +
                             " flags, expected " + std::to_string(fullCount));
  // Merging reads the fixed values by position without a bounds check, so their number has to
  // match the true flags here.
  const auto fixedCount = static_cast<std::size_t>(std::count(fixedMask_.begin(), fixedMask_.end(), true));
  if (fixedCount != fixedParams_.size())
    throw RiggedProblemError("rigged objective: " + std::to_string(fixedParams_.size()) +
                             " fixed values for " + std::to_string(fixedCount) + " fixed flags");
  if (imagePoints.size() != surfacePoints.size())
    throw RiggedProblemError("rigged objective: " + std::to_string(imagePoints.size()) +
                             " image points for " + std::to_string(surfacePoints.size()) +
                             " surface points");
  if (!shapes_.bones.empty() && shapes_.bones.size() != bonesCount_)
    throw RiggedProblemError("rigged objective: bone shapes do not match the bone count");
  if (shapes_.bones.empty()) shapes_.bones.assign(bonesCount_, glm::dmat4(1.0));

  paramCount_ = fullCount - fixedParams_.size();
  measurementCount_ = 2 * imagePoints.size();
  loss_ = boost::shared_ptr<cn::pnp::LossFunction>(new cn::pnp::HelpersLoss(helperTolerances, loss));

  // Distinct corner points and their influences.
  const bool withBones = bonesCount_ > 0;
  // With bones the corners come from the untransformed points, which skinning then places; without
  // bones the transformed points are used as they stand.
  const detail::Untransformed& rest = riggedGeo.untransformed();
  const std::size_t pointsCount =
      withBones ? rest.points.size() : riggedGeo.transformed().pointsCount();
  // Maps a geometry point to its slot in uniquePoints_, so that a corner shared by several surface
  // points is skinned once. Triangles (4, 5, 6) and (5, 6, 7) give slots 0, 1, 2 and 1, 2, 3, with
  // four distinct corners.
  std::unordered_map<std::size_t, std::uint32_t> uniqueOf;
  corners_.resize(surfacePoints.size());
  for (std::size_t i = 0; i < surfacePoints.size(); ++i) {
    const SurfacePoint& sp = surfacePoints[i];
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t flat = sp.pointIdxs[k];
      if (flat >= pointsCount)
        throw RiggedProblemError("rigged objective: surface point " + std::to_string(i) +
                                 " names point " + std::to_string(flat) + " of " +
                                 std::to_string(pointsCount));
      // The size is read before the push, so it is the slot a new point will get; for a known
      // point emplace changes nothing and returns the existing slot.
      auto [it, inserted] = uniqueOf.emplace(flat, static_cast<std::uint32_t>(uniquePoints_.size()));
      if (inserted) uniquePoints_.push_back(flat);
      corners_[i][k] = Corner{static_cast<double>(sp.barycentric[static_cast<int>(k)]), it->second};
    }
  }

  const std::size_t uniqueCount = uniquePoints_.size();
  fixedCornerPositions_.resize(uniqueCount);
  influenceEnds_.resize(uniqueCount);
  // influences_ is one flat list, and corner u owns the entries from influenceEnds_[u - 1], or 0
  // for the first, up to influenceEnds_[u]. Corners with 2, 0 and 3 influences give ends 2, 2 and
  // 5, so the second range is empty.
  for (std::size_t u = 0; u < uniqueCount; ++u) {
    const std::size_t flat = uniquePoints_[u];
    if (withBones) {
      fixedCornerPositions_[u] = glm::dvec3(rest.points[flat]);
      const glm::dvec4 p(glm::dvec3(rest.points[flat]), 1.0);
      // The weighted offset times the rest position does not depend on the pose; storing the
      // product leaves one matrix-vector product per influence for each skinning.
      for (const auto& a : rest.affections()[flat])
        influences_.push_back(Influence{a.boneIdx, glm::dmat4(a.weightedOffset) * p});
    } else {
      fixedCornerPositions_[u] = glm::dvec3(riggedGeo.transformed().point(flat));
    }
    influenceEnds_[u] = influences_.size();
  }

  // Which distinct corners and surface points each bone's subtree moves.
  std::vector<std::vector<std::size_t>> ancestors(bonesCount_);
  boneInTree_.assign(bonesCount_, false);
  {
    std::vector<std::size_t> path;
    for (const BonesTree& tree : riggedGeo.bonesForest()) collectAncestors(tree, path, ancestors, boneInTree_);
  }
  subtreeCorners_.assign(bonesCount_, {});
  for (std::size_t u = 0; u < uniqueCount; ++u) {
    const std::size_t begin = u == 0 ? 0 : influenceEnds_[u - 1];
    for (std::size_t k = begin; k < influenceEnds_[u]; ++k) {
      const std::size_t bone = influences_[k].bone;
      if (bone >= bonesCount_) continue;
      // A corner moves with the bone that influences it and with every bone above that one, so it
      // is entered under all of them.
      for (std::size_t a : ancestors[bone]) {
        auto& list = subtreeCorners_[a];
        // Corners are visited in ascending order, so a duplicate could only be the last entry, and
        // comparing with back() is enough.
        if (list.empty() || list.back() != u) list.push_back(static_cast<std::uint32_t>(u));
      }
    }
  }
  subtreePoints_.assign(bonesCount_, {});
  std::vector<char> moved(uniqueCount, 0);
  for (std::size_t b = 0; b < bonesCount_; ++b) {
    if (subtreeCorners_[b].empty()) continue;
    for (std::uint32_t u : subtreeCorners_[b]) moved[u] = 1;
    // A surface point is affected as soon as one of its three corners moves. The flags set for
    // this bone are cleared again afterwards, which spares a full reset of moved per bone.
    for (std::size_t i = 0; i < corners_.size(); ++i)
      if (moved[corners_[i][0].unique] || moved[corners_[i][1].unique] || moved[corners_[i][2].unique])
        subtreePoints_[b].push_back(static_cast<std::uint32_t>(i));
    for (std::uint32_t u : subtreeCorners_[b]) moved[u] = 0;
  }
}

RiggedGeoLMObjective::~RiggedGeoLMObjective() = default;

std::vector<double> RiggedGeoLMObjective::mergedParams(const std::vector<double>& params,
                                                       std::vector<std::size_t>* notFixedToAll) const {
  std::vector<double> all;
  details::mergeParams(params, fixedParams_, fixedMask_, all, notFixedToAll);
  return all;
}

std::vector<glm::dmat4> RiggedGeoLMObjective::boneLocals(const std::vector<double>& allParams) const {
  // The first six values belong to the global transform, so bone b is matrix b of the remaining
  // groups.
  std::vector<glm::dmat4> locals = details::paramsToMatrices(allParams.begin() + 6, allParams.end());
  // The shape stands on the right and so acts before the bone's rotation and translation, matching
  // the split m = T R S.
  for (std::size_t b = 0; b < locals.size(); ++b) locals[b] = locals[b] * shapes_.bones[b];
  return locals;
}

detail::BoneTransforms<double> RiggedGeoLMObjective::boneTransforms(
    const std::vector<double>& allParams) const {
  return detail::calculateGlobalTransforms<double>(riggedGeo_->getNodesTree(), boneLocals(allParams),
                                                   riggedGeo_->boneIndices());
}

glm::dvec3 RiggedGeoLMObjective::skinCorner(std::size_t u, const std::vector<glm::dmat4>& globals) const {
  const std::size_t begin = u == 0 ? 0 : influenceEnds_[u - 1];
  const std::size_t end = influenceEnds_[u];
  // A corner without influences keeps its stored position whatever the bones do.
  if (begin == end) return fixedCornerPositions_[u];
  glm::dvec4 s(0.0);
  for (std::size_t k = begin; k < end; ++k) s += globals[influences_[k].bone] * influences_[k].v;
  // Residuals and Jacobian columns both get skinned corners from here, so the two sides of a
  // difference are rounded alike.
  return roundToFloat(glm::dvec3(s));
}

void RiggedGeoLMObjective::skinAll(const std::vector<glm::dmat4>& globals,
                                   std::vector<glm::dvec3>& cornerPositions) const {
  cornerPositions.resize(uniquePoints_.size());
  for (std::size_t u = 0; u < uniquePoints_.size(); ++u) cornerPositions[u] = skinCorner(u, globals);
}

glm::dvec3 RiggedGeoLMObjective::blend(std::size_t i, const std::vector<glm::dvec3>& cornerPositions) const {
  const auto& c = corners_[i];
  // The terms are added in the same order as in the loops of transformPoint and
  // fillErrorVectorForPoint; floating-point sums depend on order, so keep the three in step.
  return ((glm::dvec3(0.0) + c[0].weight * cornerPositions[c[0].unique]) +
          c[1].weight * cornerPositions[c[1].unique]) +
         c[2].weight * cornerPositions[c[2].unique];
}

void RiggedGeoLMObjective::residualOf(const glm::dmat4& M, const glm::dvec3& p, std::size_t i,
                                      double& rx, double& ry) const {
  const glm::dvec4 q = projectionViewMat_ * (M * glm::dvec4(p, 1.0));
  double w = q.w;
  // The clamp keeps the sign of w, and zero counts as positive. A NaN passes the test unchanged
  // and ends up in the residuals.
  if (std::abs(w) < MIN_ABS_W) w = w >= 0.0 ? MIN_ABS_W : -MIN_ABS_W;
  const glm::vec2& image = (*imagePoints_)[i];
  // The error is projected minus measured, with no viewport step, so projectionViewMat_ must lead
  // straight to image units. For q.x = 200, q.y = 100, w = 2 and image (90, 55) it is (10, -5).
  rx = q.x / w - static_cast<double>(image.x);
  ry = q.y / w - static_cast<double>(image.y);
}

glm::dvec4 RiggedGeoLMObjective::transformPoint(const glm::dmat4& M,
                                                const std::vector<glm::dmat4>& globals,
                                                std::size_t i) const {
  const auto& c = corners_[i];
  glm::dvec3 p(0.0);
  for (std::size_t k = 0; k < 3; ++k) p = p + c[k].weight * skinCorner(c[k].unique, globals);
  // The result is homogeneous and not yet projected; M has to be the complete model matrix, since
  // neither the initial transform nor the shape is added here.
  return M * glm::dvec4(p, 1.0);
}

void RiggedGeoLMObjective::fillErrorVectorForPoint(cn::pnp::ResidualRange residuals,
                                                   const glm::dmat4& M,
                                                   const std::vector<glm::dmat4>& globals,
                                                   std::size_t i) const {
  const auto& c = corners_[i];
  glm::dvec3 p(0.0);
  for (std::size_t k = 0; k < 3; ++k) p = p + c[k].weight * skinCorner(c[k].unique, globals);
  // Writes entries 2i and 2i + 1, so the caller passes the range of all points, not a slice for
  // one.
  residualOf(M, p, i, residuals[2 * i], residuals[2 * i + 1]);
}

void RiggedGeoLMObjective::fillErrorVector(cn::pnp::ResidualRange residuals, glm::dmat4 G,
                                           const std::vector<glm::dmat4>& globals) const {
  // Read from the right: the initial transform acts first, then the global shape, then the solved
  // rigid motion. fillJacobian must build the same product, or its differences would not start
  // from these residuals.
  const glm::dmat4 M = G * shapes_.global * initialGlobalTransform_;
  std::vector<glm::dvec3> cornerPositions;
  skinAll(globals, cornerPositions);
  for (std::size_t i = 0; i < corners_.size(); ++i)
    residualOf(M, blend(i, cornerPositions), i, residuals[2 * i], residuals[2 * i + 1]);
}

bool RiggedGeoLMObjective::computeImpl(const std::vector<double>& params,
                                       cn::pnp::ResidualRange residuals,
                                       cn::pnp::MatrixCv<double>& jacobian, bool needJacobian) const {
  std::vector<std::size_t> notFixedToAll;
  std::vector<double> allParams = mergedParams(params, &notFixedToAll);
  const glm::dmat4 G = details::paramsToMatrix(allParams.data());
  const detail::BoneTransforms<double> bt = boneTransforms(allParams);
  // The residuals are written first because fillJacobian uses them as the base values of its
  // differences.
  fillErrorVector(residuals, G, bt.globals);
  if (needJacobian) {
    const cn::pnp::ConstResidualRange r0(residuals.begin(), residuals.end());
    fillJacobian(jacobian, r0, allParams, notFixedToAll, G, bt);
  }
  return true;
}

void RiggedGeoLMObjective::fillJacobian(cn::pnp::MatrixCv<double>& J, cn::pnp::ConstResidualRange r0,
                                        std::vector<double>& allParams,
                                        const std::vector<std::size_t>& notFixedToAll,
                                        const glm::dmat4& G,
                                        const detail::BoneTransforms<double>& bt) const {
  const std::size_t rows = 2 * corners_.size();
  const std::size_t cols = notFixedToAll.size();
  // Clearing comes first because a bone's column is written only at the rows of points it moves,
  // and a column may be skipped altogether.
  for (std::size_t r = 0; r < rows; ++r) {
    double* row = J.rowPtr(r);
    std::fill(row, row + cols, 0.0);
  }
  if (rows == 0) return;

  const glm::dmat4 K = initialGlobalTransform_;
  const glm::dmat4 M = G * shapes_.global * K;
  std::vector<glm::dvec3> baseCorners;
  skinAll(bt.globals, baseCorners);
  std::vector<glm::dvec3> basePoints(corners_.size());
  // Global parameters leave the points unchanged in model space, so their columns reuse these
  // blended positions and redo only the projection.
  for (std::size_t i = 0; i < corners_.size(); ++i) basePoints[i] = blend(i, baseCorners);

  const bool anyBoneFree = std::any_of(notFixedToAll.begin(), notFixedToAll.end(),
                                       [](std::size_t k) { return k >= 6; });
  details::SavedTransforms table;
  // The table costs a matrix inverse for each bone that has descendants and is read only in bone
  // columns, so it stays empty when just global parameters are free.
  if (anyBoneFree) table = details::buildSavedTransforms(riggedGeo_->bonesForest(), bt.globals);
  // Working copies that equal the base state at the start of every column; each bone column
  // changes some entries and puts them back at its end.
  std::vector<glm::dmat4> globals = bt.globals;
  std::vector<glm::dvec3> corners = baseCorners;

  for (std::size_t f = 0; f < cols; ++f) {
    const std::size_t k = notFixedToAll[f];
    // Entry k = 14 gives t = 2, which is bone 1, and 14 - 12 = 2 is its z rotation.
    const std::size_t t = k / 6;
    const double saved = allParams[k];
    // Only the group of six that holds the parameter is turned into a matrix, and the value is
    // restored at once so that later columns start from the unshifted pose.
    allParams[k] = saved + JACOBIAN_STEP;
    const glm::dmat4 Mt = details::paramsToMatrix(allParams.data() + 6 * t);
    allParams[k] = saved;

    if (t == 0) {
      const glm::dmat4 Mp = Mt * shapes_.global * K;
      for (std::size_t i = 0; i < corners_.size(); ++i) {
        double rx, ry;
        residualOf(Mp, basePoints[i], i, rx, ry);
        // Forward difference: a residual that goes from 3.00 to 3.05 over the step gives (0.05) *
        // 100 = 5.
        J(2 * i, f) = (rx - r0[2 * i]) * JACOBIAN_STEP_INV;
        J(2 * i + 1, f) = (ry - r0[2 * i + 1]) * JACOBIAN_STEP_INV;
      }
      continue;
    }

    const std::size_t b = t - 1;
    if (!boneInTree_[b] || subtreePoints_[b].empty()) continue;  // the column stays zero
    // The shape is multiplied in as in boneLocals; leaving it out would add the effect of dropping
    // the scale to the derivative.
    globals[b] = bt.globalParents[b] * (Mt * shapes_.bones[b]);
    for (const details::SavedTransform& s : table[b]) globals[s.boneIdx] = globals[b] * s.transform;
    // Corners outside the subtree keep their base positions, so blend can mix moved and unmoved
    // corners of one triangle.
    for (std::uint32_t u : subtreeCorners_[b]) corners[u] = skinCorner(u, globals);
    for (std::uint32_t i : subtreePoints_[b]) {
      double rx, ry;
      residualOf(M, blend(i, corners), i, rx, ry);
      J(2 * i, f) = (rx - r0[2 * i]) * JACOBIAN_STEP_INV;
      J(2 * i + 1, f) = (ry - r0[2 * i + 1]) * JACOBIAN_STEP_INV;
    }
    // Undoes exactly the entries changed above, for the bone, its descendants and their corners;
    // any left over would leak into the next column.
    globals[b] = bt.globals[b];
    for (const details::SavedTransform& s : table[b]) globals[s.boneIdx] = bt.globals[s.boneIdx];
    for (std::uint32_t u : subtreeCorners_[b]) corners[u] = baseCorners[u];
  }
}

}  // namespace rg
