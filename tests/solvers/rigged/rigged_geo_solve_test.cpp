/*
 * Tests the rigged pose solvers on scenes whose answer is known: surface points are projected to
 * pixels under a chosen pose, the solver starts elsewhere, and its result is compared with that
 * pose or with the start. A pose is a vector whose entry 0 is the global transform and whose entry
 * b + 1 is bone b. Masks follow the same order with six flags per entry, angles before
 * translation, where true holds a parameter fixed and an empty mask fixes nothing. The remaining
 * tests cover smoothing, a mesh without bones, input that cannot be solved, and dragging one pin.
 * Random data comes from fixed seeds.
 */
#include "solvers/rigged/rigged_geo_solve.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "tests/support/rigs.h"
#include "tests/support/scenes.h"

namespace rg {
namespace {

rg::DecomposedTransformations restPose(const test::SyntheticRig& rig) {
  return detail::matsToDecomposed(glm::mat4(1.0f), rig.restLocals);
}

// Starts at 1 to skip the global transform, so that element b is bone b and lines up with
// restLocals. A pose holding only the global transform gives an empty vector.
std::vector<glm::mat4> localsOf(const rg::DecomposedTransformations& pose) {
  std::vector<glm::mat4> locals;
  for (std::size_t t = 1; t < pose.size(); ++t) locals.push_back(math::toMat4<float>(pose[t]));
  return locals;
}

// Global transform and bone translations fixed: the bone rotations are the
// unknowns (with the global transform free, the root bone's rotation and
// the global rotation would be the same motion).
std::vector<bool> rotationsOnlyMask(std::size_t bones) {
  std::vector<bool> mask(rg::details::calcParamCount(bones), true);
  // Bone entries begin at t = 1, which leaves flags 0 to 5, the global transform, fixed. For t = 2
  // the loop frees flags 12 to 14, the angles, and 15 to 17, the translation, stay fixed.
  for (std::size_t t = 1; t <= bones; ++t)
    for (std::size_t c = 0; c < 3; ++c) mask[6 * t + c] = false;
  return mask;
}

// Takes the worst bone instead of a mean, so one badly solved bone cannot hide among good ones.
// The loop runs over a, so b needs at least as many entries; an empty a gives 0.
double maxBoneRotationErrorDeg(const std::vector<glm::mat4>& a, const std::vector<glm::mat4>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, test::rotationErrorDeg(a[i], b[i]));
  return worst;
}

TEST(SolveRiggedGeoPnP, RecoversRandomBoneRotationsOfSyntheticRigs) {
  // With every weight at zero no penalty rows are added, so the image points alone decide the
  // rotations.
  const rg::SmoothingConfig noSmoothing(0, 0, 0, 0, 0);
  for (const auto skeleton : {test::Skeleton::Chain, test::Skeleton::Branching}) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(testing::Message() << "skeleton " << static_cast<int>(skeleton) << " seed " << seed);
      test::RigOptions options;
      options.skeleton = skeleton;
      options.bones = skeleton == test::Skeleton::Chain ? 5 : 7;
      options.influences = 3;
      options.trianglesPerBone = 20;
      options.surfacePoints = 400;
      const test::SyntheticRig rig = test::makeRig(options, seed);
      test::Rng rng(seed + 100);
      const auto truth = test::randomBoneRotations(rig, 30.0 * M_PI / 180.0, rng);
      const auto images = test::projectRig(rig, glm::mat4(1.0f), truth, rig.surfacePoints, 1.0, rng);

      const RiggedGeoPnPResult result =
          solveRiggedGeoPnP(rig.holder, rig.mvp.view, rig.mvp.projection,
                            rotationsOnlyMask(options.bones), rig.surfacePoints, images,
                            restPose(rig), {}, noSmoothing);
      // Fatal on mismatch, because the checks below index the pose by b + 1.
      ASSERT_EQ(result.transformations.size(), options.bones + 1);
      // 1 px noise on about 60 points per bone, of which the bone's twist
      // sees only the spread around its axis: a few tenths of a degree to
      // two degrees per bone.
      EXPECT_LT(maxBoneRotationErrorDeg(localsOf(result.transformations), truth), 3.0);
      EXPECT_GT(result.inliersCoeff, 0.9f);
      // Translations were held.
      for (std::size_t b = 0; b < options.bones; ++b)
        EXPECT_EQ(result.transformations[b + 1].second, glm::vec3(rig.restLocals[b][3]));
    }
  }
}

TEST(SolveRiggedGeoPnP, SmoothingHoldsThePoseNearTheStart) {
  test::RigOptions options;
  options.bones = 4;
  options.surfacePoints = 200;
  const test::SyntheticRig rig = test::makeRig(options, 9);
  test::Rng rng(10);
  const auto truth = test::randomBoneRotations(rig, 0.3, rng);
  const glm::mat4 global = math::toMat4<float>(glm::vec3(0.05f, 0.1f, 0.0f), glm::vec3(0.2f, 0.1f, 0.0f));
  const auto images = test::projectRig(rig, global, truth, rig.surfacePoints, 0.5, rng);
  // Everything free but the bone translations. In the free solve the last 5
  // points are helpers (which would outweigh any smoothing).
  std::vector<bool> mask(30, false);
  // Fixes flags 9 to 11, 15 to 17, 21 to 23 and 27 to 29, which leaves 18 of the 30 parameters
  // free.
  for (std::size_t t = 1; t <= 4; ++t)
    for (std::size_t c = 3; c < 6; ++c) mask[6 * t + c] = true;
  const std::vector<double> tolerances(5, 2.0);
  const auto start = restPose(rig);
  const auto loose = solveRiggedGeoPnP(rig.holder, rig.mvp.view, rig.mvp.projection, mask, rig.surfacePoints,
                                       images, start, tolerances, rg::SmoothingConfig(0, 0, 0, 0, 0));
  // The weights are depth, x-y translation, global rotation, bone rotations and bone translations.
  // The last can be zero because the mask already fixes the bone translations. The empty
  // tolerances leave no helper points to compete with the penalties.
  const auto held = solveRiggedGeoPnP(rig.holder, rig.mvp.view, rig.mvp.projection, mask, rig.surfacePoints,
                                      images, start, {}, rg::SmoothingConfig(1e4f, 1e4f, 1e4f, 1e4f, 0));
  // The global translation is penalised directly (a root rotation cannot
  // stand in for it): held, it stays near the start; free, it reaches the truth.
  const auto shift = [&](const rg::DecomposedTransformations& pose) {
    return test::translationError(math::toMat4<float>(pose[0]), math::toMat4<float>(start[0]));
  };
  // The start has no global translation, so the distance moved should equal the length of the true
  // one: sqrt(0.2² + 0.1²), about 0.224.
  EXPECT_NEAR(shift(loose.transformations), glm::length(glm::vec3(global[3])), 0.02);
  EXPECT_LT(shift(held.transformations), 0.01);
  EXPECT_GT(loose.inliersCoeff, 0.9f);
}

TEST(SolveRiggedGeoPnP, GeometryWithoutBonesSolvesTheGlobalTransform) {
  test::Rng rng(31);
  rg::MeshBuilder builder;
  for (std::uint32_t t = 0; t < 40; ++t) {
    // Triangles share no vertices: triangle t owns points 3t to 3t + 2, and the surface points
    // below rely on that numbering.
    for (int k = 0; k < 3; ++k) builder.addPoint(rng.uniformVec3(-1.0f, 1.0f));
    builder.addFace({3 * t, 3 * t + 1, 3 * t + 2});
  }
  rg::Geo geo;
  geo.addMesh(builder.mesh());
  const rg::SceneHolder holder(rg::RiggedGeo(std::move(geo), {}, rg::GeoNode("root", glm::mat4(1.0f)), {}, false),
                               glm::mat4(1.0f));
  std::vector<rg::SurfacePoint> points;
  for (std::size_t t = 0; t < 40; ++t) {
    rg::SurfacePoint sp;
    // The weights sum to 1, which puts the point inside its triangle.
    sp.barycentric = glm::vec3(0.2f, 0.3f, 0.5f);
    sp.pointIdxs = {3 * t, 3 * t + 1, 3 * t + 2};
    points.push_back(sp);
  }
  cn::scene::Mvp mvp;
  // Mesh points lie within sqrt(3), about 1.73, of the origin and the true translation adds about
  // 0.54, so at a distance of 8 they all stay more than 5 units from the camera.
  mvp.view = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -8.0f));
  mvp.projection = test::pixelProjection(1500.0f, 960.0f, 540.0f);
  const glm::mat4 truth = math::toMat4<float>(glm::vec3(0.1f, -0.15f, 0.2f), glm::vec3(0.3f, -0.2f, 0.4f));
  std::vector<glm::vec2> images;
  const glm::mat4 m = mvp.projection * mvp.view * truth;
  for (const rg::SurfacePoint& sp : points) {
    glm::vec3 p(0.0f);
    rg::getSurfacePoint(holder.riggedGeo().transformed(), sp, p);
    // The division by w turns clip coordinates into pixels. No noise is added, which is why the
    // bounds on the solved transform can be so tight.
    const glm::vec4 q = m * glm::vec4(p, 1.0f);
    images.emplace_back(q.x / q.w, q.y / q.w);
  }
  const auto result = solveRiggedGeoPnP(holder, mvp.view, mvp.projection, {}, points, images,
                                        {{glm::vec3(0.0f), glm::vec3(0.0f)}}, {}, rg::SmoothingConfig(0, 0, 0, 0, 0));
  ASSERT_EQ(result.transformations.size(), 1u);
  const glm::mat4 solved = math::toMat4<float>(result.transformations[0]);
  EXPECT_LT(test::rotationErrorDeg(solved, truth), 0.05);
  EXPECT_LT(test::translationError(solved, truth), 1e-3);
}

TEST(SolveRiggedGeoPnP, ReturnsTheStartPoseWhenNothingCanMove) {
  test::RigOptions options;
  options.bones = 3;
  options.surfacePoints = 30;
  const test::SyntheticRig rig = test::makeRig(options, 8);
  test::Rng rng(3);
  const auto truth = test::randomBoneRotations(rig, 0.3, rng);
  const auto images = test::projectRig(rig, glm::mat4(1.0f), truth, rig.surfacePoints, 0.5, rng);
  const rg::SmoothingConfig smoothing(1, 1, 1, 1, 1);
  const auto start = restPose(rig);
  auto nan = images;
  nan[4].x = std::numeric_limits<float>::quiet_NaN();
  auto badPose = start;
  // Entry 2 is bone 1, since entry 0 is the global transform.
  badPose[2].first.y = std::numeric_limits<float>::infinity();
  const auto fewer = std::vector<glm::vec2>(images.begin(), images.end() - 1);
  struct Case {
    const char* name;
    std::vector<bool> mask;
    const std::vector<glm::vec2>* images;
    const rg::DecomposedTransformations* pose;
  };
  // Three bones make 6 * (3 + 1) = 24 parameters, so 23 flags are one short. Each of the other
  // cases spoils a single input and leaves the rest valid.
  const Case cases[] = {
      {"all fixed", std::vector<bool>(24, true), &images, &start},
      {"short mask", std::vector<bool>(23, false), &images, &start},
      {"NaN image point", {}, &nan, &start},
      {"infinite start angle", {}, &images, &badPose},
      {"fewer image points", {}, &fewer, &start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RiggedGeoPnPResult result = solveRiggedGeoPnP(
        rig.holder, rig.mvp.view, rig.mvp.projection, c.mask, rig.surfacePoints, *c.images, *c.pose, {}, smoothing);
    // Exact equality works for the infinite angle too, as infinity equals itself; a NaN in the
    // pose would fail this check even when returned untouched.
    EXPECT_EQ(result.transformations, *c.pose);
    EXPECT_EQ(result.inliersCoeff, 0.0f);
    EXPECT_EQ(solveRiggedGeoPnPForStakerig(rig.holder, rig.projectionView(), c.mask, rig.surfacePoints,
                                           *c.images, *c.pose, *c.pose, nullptr),
              *c.pose);
  }
}

TEST(SolveRiggedGeoPnPForStakerig, DraggedPinLandsWhileFarBonesStay) {
  test::RigOptions options;
  options.bones = 9;
  options.influences = 1;
  options.surfacePoints = 400;
  const test::SyntheticRig rig = test::makeRig(options, 12);
  test::Rng rng(5);
  // One pin per bone, at the rest pose's projection.
  std::vector<rg::SurfacePoint> pins;
  // Takes the first surface point found on each bone. The break leaves only the inner loop, so
  // pins[b] sits on bone b, and the size check after it catches a bone that has no point.
  for (std::size_t b = 0; b < options.bones; ++b)
    for (std::size_t i = 0; i < rig.surfacePoints.size(); ++i)
      if (rig.surfacePointBone[i] == b) {
        pins.push_back(rig.surfacePoints[i]);
        break;
      }
  ASSERT_EQ(pins.size(), options.bones);
  // Zero noise means that every pin matches its target exactly at the rest pose, so only the
  // dragged one, moved about 29 px below, pulls on the solve.
  auto images = test::projectRig(rig, glm::mat4(1.0f), rig.restLocals, pins, 0.0, rng);
  // Serves as both pin index and bone index, which holds because there is one pin per bone in bone
  // order.
  const std::size_t dragged = 8;
  const glm::vec2 target = images[dragged] + glm::vec2(25.0f, -15.0f);
  images[dragged] = target;

  const auto start = restPose(rig);
  const auto solved = solveRiggedGeoPnPForStakerig(rig.holder, rig.projectionView(), {}, pins, images,
                                                   start, start, &dragged);
  ASSERT_EQ(solved.size(), options.bones + 1);
  // Projects the pins again through the solved global transform and bones, so the check is on
  // where the pin lands in the image and not on particular angles.
  const auto moved = test::projectRig(rig, math::toMat4<float>(solved[0]), localsOf(solved), pins, 0.0, rng);
  EXPECT_LT(glm::length(moved[dragged] - target), 0.5f);
  const auto locals = localsOf(solved);
  // Covers bones 0 to 4, those at least four indices before the dragged one; bones 5 to 7 may move
  // freely. Adding 4 to b avoids an unsigned subtraction that could wrap for a small dragged
  // index.
  for (std::size_t b = 0; b + 4 <= dragged; ++b) {
    SCOPED_TRACE(b);
    EXPECT_LT(test::rotationErrorDeg(locals[b], rig.restLocals[b]), 0.5);
  }
  // The dragged pin's own bone did the moving.
  EXPECT_GT(test::rotationErrorDeg(locals[dragged], rig.restLocals[dragged]), 3.0);
}

}  // namespace
}  // namespace rg
