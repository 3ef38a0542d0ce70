/*
 * Checks RiggedGeoLMObjective, which turns pose parameters into reprojection residuals and their
 * Jacobian. poseParams flattens a pose into the parameter order of the objective, and evaluate
 * runs one computeView on buffers of the right size. The tests compare residuals with projected
 * images, and compare the Jacobian, whose bone columns use saved subtree transforms, with a
 * difference of two full evaluations. The remaining tests cover points with w = 0, geometry
 * without bones, and inputs whose sizes disagree.
 */
#include "solvers/rigged/rigged_geo_lm_objective.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "solvers/rigged/bone_transform_params.h"
#include "tests/support/rigs.h"

namespace rg {
namespace {

// matsToDecomposed puts the global transform first, so the result has 6 global values followed by
// 6 per bone, angles before translation.
std::vector<double> poseParams(const std::vector<glm::mat4>& locals, const glm::mat4& global) {
  std::vector<double> params;
  for (const auto& [angles, translation] : detail::matsToDecomposed(global, locals))
    for (float v : {angles.x, angles.y, angles.z, translation.x, translation.y, translation.z})
      params.push_back(v);
  return params;
}

struct Evaluation {
  std::vector<double> residuals;
  cn::pnp::MatrixCv<double> jacobian;
};

// computeView writes through a range over e.residuals, so the vector needs its full length before
// the call. The Jacobian is allocated even when needJacobian is false, because the call takes it
// either way; its content should then not be read.
Evaluation evaluate(const RiggedGeoLMObjective& objective, const std::vector<double>& params,
                    bool needJacobian) {
  Evaluation e{std::vector<double>(objective.measurementCount(), 0.0), objective.initializeJacobian()};
  EXPECT_TRUE(objective.computeView(params, cn::pnp::ResidualRange(e.residuals), e.jacobian, needJacobian));
  return e;
}

TEST(RiggedGeoLMObjective, SavedTransformsListDescendantsInPreOrder) {
  test::RigOptions options;
  options.bones = 3;
  const test::SyntheticRig rig = test::makeRig(options, 1);
  ::test::Rng rng(4);
  const auto locals = test::randomBoneRotations(rig, 0.5, rng);
  const auto bt = detail::calculateGlobalTransforms<double>(
      rig.holder.riggedGeo().getNodesTree(),
      std::vector<glm::dmat4>(locals.begin(), locals.end()), rig.holder.riggedGeo().boneIndices());
  // Entry b lists the bones below b, without b itself. In this chain of three, bone 0 lists 1 and
  // 2, bone 1 lists 2, and bone 2 lists nothing.
  const details::SavedTransforms table = details::buildSavedTransforms(rig.holder.getBonesForest(), bt.globals);
  ASSERT_EQ(table.size(), 3u);
  ASSERT_EQ(table[0].size(), 2u);
  EXPECT_EQ(table[0][0].boneIdx, 1u);
  EXPECT_EQ(table[0][1].boneIdx, 2u);
  ASSERT_EQ(table[1].size(), 1u);
  EXPECT_EQ(table[1][0].boneIdx, 2u);
  EXPECT_TRUE(table[2].empty());
  // Changing bone 1's local transform moves bone 2 rigidly and leaves bone 0.
  const glm::dmat4 newLocal = glm::dmat4(math::toMat4<float>(glm::vec3(0.3f, 0, 0), glm::vec3(0, 1, 0)));
  std::vector<glm::dmat4> out;
  // The shortcut updates bone 1 and its listed descendants from the saved table. The block below
  // recomputes all bones from the changed locals, and both ways must agree.
  restoreTransformBoneChanged(bt, table, newLocal, 1, out);
  std::vector<glm::dmat4> changed(locals.begin(), locals.end());
  changed[1] = newLocal;
  const auto full = detail::calculateGlobalTransforms<double>(rig.holder.riggedGeo().getNodesTree(), changed,
                                                              rig.holder.riggedGeo().boneIndices());
  for (std::size_t b = 0; b < 3; ++b)
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(out[b][c][r], full.globals[b][c][r], 1e-12);
  // Bone 0 is not below bone 1, so its transform must come through bit for bit and not merely
  // within the tolerance.
  EXPECT_EQ(out[0], bt.globals[0]);
}

TEST(RiggedGeoLMObjective, ResidualsAreZeroAtTheTruePose) {
  // A chain gives each bone at most one child, while a branching skeleton also has siblings that
  // must not move with each other.
  for (const auto skeleton : {test::Skeleton::Chain, test::Skeleton::Branching}) {
    SCOPED_TRACE(static_cast<int>(skeleton));
    test::RigOptions options;
    options.skeleton = skeleton;
    options.bones = 7;
    options.influences = 4;
    const test::SyntheticRig rig = test::makeRig(options, 2);
    ::test::Rng rng(9);
    const auto locals = test::randomBoneRotations(rig, 0.5, rng);
    const glm::mat4 global = math::toMat4<float>(glm::vec3(0.1f, 0.2f, -0.1f), glm::vec3(0.3f, -0.2f, 0.1f));
    const auto images = test::projectRig(rig, global, locals, rig.surfacePoints, 0.0, rng);
    // The two empty lists are the fixed values and the mask. An empty mask leaves every parameter
    // free, so the count below is 6 * (7 + 1) = 48.
    const RiggedGeoLMObjective objective(rig.holder.riggedGeo(), rig.holder.getInitialGlobalTransform(),
                                         rig.projectionView(), rig.surfacePoints, images, {}, {});
    EXPECT_EQ(objective.paramCount(), 48u);
    const Evaluation e = evaluate(objective, poseParams(locals, global), false);
    // The image points are floats, so an exact pose still leaves small rounding residuals.
    for (double r : e.residuals) EXPECT_NEAR(r, 0.0, 2e-3);
  }
}

TEST(RiggedGeoLMObjective, SubtreeJacobianEqualsFullRecomputation) {
  for (const auto skeleton : {test::Skeleton::Chain, test::Skeleton::Branching}) {
    SCOPED_TRACE(static_cast<int>(skeleton));
    test::RigOptions options;
    options.skeleton = skeleton;
    options.bones = 8;
    options.influences = 3;
    options.surfacePoints = 60;
    const test::SyntheticRig rig = test::makeRig(options, 5);
    ::test::Rng rng(17);
    const auto locals = test::randomBoneRotations(rig, 0.5, rng);
    const glm::mat4 global = math::toMat4<float>(glm::vec3(0.05f, -0.1f, 0.2f), glm::vec3(0.1f, 0.2f, 0.3f));
    const auto images = test::projectRig(rig, global, locals, rig.surfacePoints, 1.0, rng);
    // Some parameters fixed, so that free and full indices differ.
    std::vector<bool> mask(details::calcParamCount(8), false);
    std::vector<double> all = poseParams(locals, global);
    std::vector<double> fixedValues;
    // These hold the second global angle, the x translation of bone 0 (9 = 6 + 3), the third angle
    // of bone 2 (20 = 18 + 2) and the x translation of bone 4 (33 = 30 + 3). Global, angle and
    // translation columns are thus all affected.
    for (std::size_t k : {1u, 9u, 20u, 33u}) mask[k] = true;
    std::vector<double> free;
    // Both branches name vectors of the same type, so the choice yields the vector itself and
    // push_back fills the original. Walking k upwards keeps each list in full order, as the
    // objective expects.
    for (std::size_t k = 0; k < all.size(); ++k) (mask[k] ? fixedValues : free).push_back(all[k]);
    const RiggedGeoLMObjective objective(rig.holder.riggedGeo(), rig.holder.getInitialGlobalTransform(),
                                         rig.projectionView(), rig.surfacePoints, images, fixedValues,
                                         mask);
    ASSERT_EQ(objective.paramCount(), free.size());
    const Evaluation base = evaluate(objective, free, true);
    // Undoes the gaps left by the mask: with index 1 fixed, free column 0 is parameter 0 and free
    // column 1 is parameter 2.
    std::vector<std::size_t> freeToAll;
    for (std::size_t k = 0; k < mask.size(); ++k)
      if (!mask[k]) freeToAll.push_back(k);
    for (std::size_t f = 0; f < free.size(); ++f) {
      SCOPED_TRACE(f);
      // Rows of points that neither the bone nor its descendants move are exactly 0.
      if (freeToAll[f] >= 6) {
        // Inverts the layout: parameter 21 gives 21 / 6 - 1 = 2, so it belongs to bone 2. The
        // check above keeps global parameters out, for which the subtraction would wrap around.
        const std::size_t bone = freeToAll[f] / 6 - 1;
        for (std::size_t i = 0; i < rig.surfacePoints.size(); ++i)
          if (!getAffectedBones({rig.surfacePoints[i]}, rig.holder.riggedGeo())[bone]) {
            // Point i owns rows 2i and 2i + 1, for x and y. Exact zero is required, as even
            // rounding noise would mean the point had been recomputed for a bone that does not
            // move it.
            EXPECT_EQ(base.jacobian(2 * i, f), 0.0);
            EXPECT_EQ(base.jacobian(2 * i + 1, f), 0.0);
          }
      }
      std::vector<double> moved = free;
      // This step and the factor 100 below belong together: the residual change is divided by
      // 0.01. Changing one without the other scales every expected entry.
      moved[f] += 0.01;
      const Evaluation e = evaluate(objective, moved, false);
      for (std::size_t r = 0; r < e.residuals.size(); ++r) {
        const double full = (e.residuals[r] - base.residuals[r]) * 100.0;
        // Skinned points are rounded to float, so one float ulp of a point
        // may differ between the two ways of forming the bone transforms.
        ASSERT_NEAR(base.jacobian(r, f), full, 1e-2 + 1e-6 * std::abs(full)) << "row " << r;
      }
    }
  }
}

TEST(RiggedGeoLMObjective, PointsOnTheCameraPlaneGiveFiniteResiduals) {
  test::RigOptions options;
  options.bones = 3;
  options.surfacePoints = 10;
  const test::SyntheticRig rig = test::makeRig(options, 6);
  const std::vector<glm::vec2> images(rig.surfacePoints.size(), glm::vec2(1.0f, 2.0f));
  glm::mat4 flat(1.0f);
  // The last row of the matrix is now all zero, so w is 0 whatever the pose, and a plain division
  // would give infinity or NaN.
  flat[3][3] = 0.0f;  // w = 0 for every point
  const RiggedGeoLMObjective objective(rig.holder.riggedGeo(), glm::mat4(1.0f), flat, rig.surfacePoints,
                                       images, {}, {});
  // The Jacobian is requested as well, since it too divides by w and one non-finite entry would
  // spoil a solver step.
  const Evaluation e = evaluate(objective, std::vector<double>(objective.paramCount(), 0.0), true);
  for (double r : e.residuals) EXPECT_TRUE(std::isfinite(r));
  for (std::size_t r = 0; r < e.jacobian.rows(); ++r)
    for (std::size_t c = 0; c < e.jacobian.cols(); ++c) ASSERT_TRUE(std::isfinite(e.jacobian(r, c)));
}

TEST(RiggedGeoLMObjective, GeometryWithoutBonesHasOnlyGlobalColumns) {
  MeshBuilder builder;
  builder.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addFace({0, 1, 2});
  Geo geo;
  geo.addMesh(builder.mesh());
  // The geometry is moved into the rigged object, so geo must not be used after this. The empty
  // lists leave it without bones.
  const RiggedGeo rigged(std::move(geo), {}, GeoNode("root", glm::mat4(1.0f)), {}, false);
  SurfacePoint sp;
  // All weight lies on the first corner, index 1, so the surface point is exactly (1, 0, 0) and
  // the other two corners do not count.
  sp.barycentric = glm::vec3(1.0f, 0.0f, 0.0f);
  sp.pointIdxs = {1, 0, 0};
  const std::vector<SurfacePoint> points{sp};
  const std::vector<glm::vec2> images{glm::vec2(0.0f)};
  glm::mat4 pv(1.0f);
  pv[3][3] = 2.0f;  // w = 2
  // Index 3 is the global x translation, held at the single fixed value 0. That leaves 6 - 1 = 5
  // free parameters.
  const RiggedGeoLMObjective objective(rigged, glm::mat4(1.0f), pv, points, images, {0.0},
                                       {false, false, false, true, false, false});
  EXPECT_EQ(objective.paramCount(), 5u);
  // With G = identity (translation x held at 0) the residual is the projected corner point.
  const Evaluation e = evaluate(objective, std::vector<double>(5, 0.0), true);
  // The point has x = 1 and w = 2, so it projects to 0.5, and the image point is 0. The positive
  // sign also pins the residual as projection minus image.
  EXPECT_DOUBLE_EQ(e.residuals[0], 0.5);
  EXPECT_DOUBLE_EQ(e.residuals[1], 0.0);
  // d x / d ty = 0, d y / d ty = 1 / w.
  EXPECT_NEAR(e.jacobian(1, 3), 0.5, 1e-6);
}

TEST(RiggedGeoLMObjective, RejectsInconsistentSizes) {
  test::RigOptions options;
  options.bones = 2;
  options.surfacePoints = 4;
  const test::SyntheticRig rig = test::makeRig(options, 7);
  const std::vector<glm::vec2> images(4, glm::vec2(0.0f));
  const std::vector<glm::vec2> fewer(3, glm::vec2(0.0f));
  std::vector<SurfacePoint> outside = rig.surfacePoints;
  // One bad corner in the third of four points, so a check that looked at the first point alone
  // would miss it.
  outside[2].pointIdxs[1] = 100000;
  const RiggedGeo& geo = rig.holder.riggedGeo();
  const glm::mat4 pv = rig.projectionView();
  // Four surface points against three image points.
  EXPECT_THROW(RiggedGeoLMObjective(geo, glm::mat4(1.0f), pv, rig.surfacePoints, fewer, {}, {}),
               RiggedProblemError);
  // Two bones need 6 * (2 + 1) = 18 flags, so a mask of 17 is one short.
  EXPECT_THROW(RiggedGeoLMObjective(geo, glm::mat4(1.0f), pv, rig.surfacePoints, images, {},
                                    std::vector<bool>(17, false)),
               RiggedProblemError);
  // This mask has the right length but marks 18 parameters as fixed while no fixed values are
  // given.
  EXPECT_THROW(RiggedGeoLMObjective(geo, glm::mat4(1.0f), pv, rig.surfacePoints, images, {},
                                    std::vector<bool>(18, true)),
               RiggedProblemError);
  EXPECT_THROW(RiggedGeoLMObjective(geo, glm::mat4(1.0f), pv, outside, images, {}, {}),
               RiggedProblemError);
}

}  // namespace
}  // namespace rg
