/*
 * Runs the pose solvers on synthetic scenes whose true pose and focal length are known. A typical
 * test builds a scene from a fixed seed, moves the start pose off the truth with a seeded
 * generator, solves, and compares the result with the truth within a tolerance. Masks list three
 * rotation entries, three translations, then the focal length; true means fixed, and entries left
 * out count as free. When a solver reports bad input or a focal length at its bound, the start
 * pose and focal length must come back exactly, so those checks use no tolerance.
 */
#include "solvers/pnp/rigid_pose_solvers.h"
#include "solvers/pnp/closed_form_pose.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <boost/make_shared.hpp>

#include "core/math/geometry_math.h"
#include "solvers/pnp/detail/pose_parameters.h"
#include "tests/solvers/pnp/pnp_test_util.h"
#include "tests/support/scenes.h"

namespace cn::pnp {
namespace {

using pnptest::bitEqual;
using pnptest::toPairs;
using pnptest::withModel;

TEST(RigidPoseSolvers, ShouldUseRodriguesFollowsTheRotationEntriesOfTheMask) {
  // The result is true when the three rotation entries are all free or all fixed, and false when
  // they are mixed. A short mask is read as if padded with false: {true, true} leaves the third
  // rotation entry free, so it is mixed and gives false, while {false, false} is all free and
  // gives true. The translation entries have no say, as the case with rotation 1 fixed shows.
  const std::pair<const char*, std::pair<std::vector<bool>, bool>> cases[] = {
      {"empty", {{}, true}},
      {"nothing fixed", {{false, false, false, false, false, false}, true}},
      {"all rotation fixed", {{true, true, true, false, false, false}, true}},
      {"rotation 0 and 2 fixed", {{true, false, true, false, false, false}, false}},
      {"rotation 1 fixed", {{false, true, false, true, true, true}, false}},
      {"one entry, fixed", {{true}, false}},
      {"two entries, both fixed", {{true, true}, false}},
      {"two entries, free", {{false, false}, true}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shouldUseRodrigues(c.first), c.second);
  }
}

TEST(RigidPoseSolvers, ConstraintsBoundOnlyTheFocalLength) {
  // The flag says whether the last of the four parameters is the focal length. Only then does that
  // entry get the narrow range.
  const Bounds withFocal = detail::getConstraints(4, true);
  ASSERT_EQ(withFocal.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // This is the largest finite float widened to double, used as "no bound". The comparison is
    // exact, so the double's own maximum or an infinity would fail here.
    EXPECT_EQ(withFocal[i].first, -3.4028234663852886e+38);
    EXPECT_EQ(withFocal[i].second, 3.4028234663852886e+38);
  }
  EXPECT_EQ(withFocal[3], std::make_pair(100.0, 400000.0));
  const Bounds without = detail::getConstraints(4, false);
  ASSERT_EQ(without.size(), 4u);
  for (const auto& b : without)
    EXPECT_EQ(b, std::make_pair(-3.4028234663852886e+38, 3.4028234663852886e+38));
}

// The values start at 100 and the last is 100 + 39 * 10000 = 390100, which still lies inside the
// focal range of 100 to 400000.
TEST(RigidPoseSolvers, DirectSearchTriesFortyFocalLengths) {
  const auto focals = detail::directSearchFocalLengths();
  ASSERT_EQ(focals.size(), 40u);
  EXPECT_EQ(focals.front(), 100.0);
  EXPECT_EQ(focals[1], 10100.0);
  EXPECT_EQ(focals.back(), 390100.0);
}

TEST(RigidPoseSolvers, ParametersRoundTripInBothForms) {
  const glm::mat4 model = math::toMat4<float>(glm::vec3(0.1f, -0.2f, 0.3f), glm::vec3(1, 2, 3));
  for (bool rodrigues : {true, false}) {
    SCOPED_TRACE(rodrigues ? "rodrigues" : "euler");
    const auto params = detail::matrixToRotationTranslationVec(model, rodrigues);
    // Only the Euler form gives back the angles passed to toMat4. A Rodrigues vector is an axis
    // scaled by an angle, so its entries differ from them and are checked through the matrix round
    // trip alone.
    if (!rodrigues) {
      EXPECT_NEAR(params[0], 0.1, 1e-6);
      EXPECT_NEAR(params[1], -0.2, 1e-6);
      EXPECT_NEAR(params[2], 0.3, 1e-6);
    }
    const glm::mat4 back = detail::rotationTranslationVecToMatrix(params, rodrigues);
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(back[c][r], model[c][r], 1e-6) << c << "," << r;
  }
}

// Huber then Tukey from a pose 8 degrees and 0.3 units off, on 1 px noise
// and 30 % outliers.
TEST(RigidPoseSolvers, SolvePnPRecoversPoseDespiteOutliers) {
  test::SceneOptions options;
  options.points = 100;
  options.noisePx = 1.0;
  options.outlierRatio = 0.3;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed + 100);
    const glm::mat4 start = test::perturbPose(scene.mvp.model, 8.0, 0.3, rng);
    // Starts at a value other than the expected one, so the check below fails if the solver never
    // writes the status.
    SolveStatus status = SolveStatus::Failed;
    const glm::mat4 model = solvePnP(toPairs(scene), withModel(scene.mvp, start), {},
                                     buildHuberAndTukeyBundle(), {}, SmoothingConfig(), &status);
    EXPECT_EQ(status, SolveStatus::Solved);
    EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.5);
    // The allowance grows with the model's z translation, because depth is harder to recover from
    // far away: at a z of -10 it is 0.02 * 10 + 0.05 = 0.25.
    EXPECT_LT(test::translationError(model, scene.mvp.model),
              0.02 * std::abs(scene.mvp.model[3][2]) + 0.05);
    // Measured over the inliers only. The displaced points would swamp the noise and say nothing
    // about the quality of the pose.
    EXPECT_LT(test::reprojectionRmsPx(withModel(scene.mvp, model), scene.object, scene.image,
                                      scene.inlierIndices()),
              1.6);
  }
}

TEST(RigidPoseSolvers, SolvePnPWithoutLossesRebuildsTheStartPose) {
  const auto scene = test::makeScene(test::SceneOptions(), 4);
  // The empty loss list leaves no optimisation to run, but the pose is still converted to
  // parameters and back. That is why the result is compared within 1e-4 and not bit by bit.
  const glm::mat4 model = solvePnP(toPairs(scene), scene.mvp, {}, {}, {}, SmoothingConfig());
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(model[c][r], scene.mvp.model[c][r], 1e-4);
}

TEST(RigidPoseSolvers, SolvePnPKeepsFixedParameters) {
  test::SceneOptions options;
  options.noisePx = 0.5;
  const auto scene = test::makeScene(options, 5);
  test::Rng rng(5);
  const glm::mat4 start = test::perturbPose(scene.mvp.model, 5.0, 0.2, rng);
  // Entry 5 is the z translation, the element model[3][2] checked below.
  const std::vector<bool> mask = {false, false, false, false, false, true};
  // A list holding one null loss is not the same as an empty list: it still runs a solve, as the
  // moved x translation below shows.
  const glm::mat4 model = solvePnP(toPairs(scene), withModel(scene.mvp, start), mask,
                                   {boost::shared_ptr<LossFunction>()}, {}, SmoothingConfig());
  // Exact equality: a fixed translation must pass through the solver without any rounding.
  EXPECT_EQ(model[3][2], start[3][2]);
  // Without this check a solver that returned its start untouched would pass.
  EXPECT_NE(model[3][0], start[3][0]);
}

TEST(RigidPoseSolvers, BadInputReturnsTheStartPoseUntouched) {
  const auto scene = test::makeScene(test::SceneOptions(), 6);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Spoils one pair of an otherwise usable set, so a single non-finite coordinate on either the
  // image or the object side has to be enough for rejection.
  auto withBadPair = [&](glm::vec2 u, glm::vec3 x) {
    auto pairs = toPairs(scene);
    pairs[3] = PointPair(u, x);
    return pairs;
  };
  const std::pair<const char*, std::vector<PointPair>> cases[] = {
      {"no pairs", {}},
      {"NaN image point", withBadPair({nan, 1.0f}, {0, 0, 0})},
      {"infinite object point", withBadPair({1.0f, 1.0f}, {0, inf, 0})},
  };
  for (const auto& [name, pairs] : cases) {
    SCOPED_TRACE(name);
    // Set to the opposite outcome, so solvePnP has to report the bad input itself.
    SolveStatus status = SolveStatus::Solved;
    const glm::mat4 model =
        solvePnP(pairs, scene.mvp, {}, buildHuberAndTukeyBundle(), {}, SmoothingConfig(), &status);
    EXPECT_EQ(status, SolveStatus::BadInput);
    EXPECT_TRUE(bitEqual(model, scene.mvp.model));
    const auto [m2, f2] = solvePnPWithFocalLengthEstimation(
        pairs, scene.mvp, {}, buildHuberAndTukeyBundle(), {}, SmoothingConfig(), &status);
    EXPECT_EQ(status, SolveStatus::BadInput);
    EXPECT_TRUE(bitEqual(m2, scene.mvp.model));
    // The returned focal length is the x entry of the start projection, handed back without
    // conversion, hence the exact comparison.
    EXPECT_EQ(f2, scene.mvp.projection[0][0]);
    const auto [m3, f3] = solvePnPWithFocalLengthDirectSearch(pairs, scene.mvp, {}, &status);
    EXPECT_EQ(status, SolveStatus::BadInput);
    EXPECT_TRUE(bitEqual(m3, scene.mvp.model));
    EXPECT_EQ(f3, scene.mvp.projection[0][0]);
  }
}

TEST(RigidPoseSolvers, FocalEstimationRecoversFocalLength) {
  test::SceneOptions options;
  options.points = 60;
  options.noisePx = 1.0;
  // A shallow object looks almost the same when focal length and distance grow together. Depth
  // spread within the object is what lets the solver tell the two apart.
  options.objectRadius = 3.0f;  // depth range comparable to the distance
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed);
    scene::Mvp start = withModel(scene.mvp, test::perturbPose(scene.mvp.model, 3.0, 0.1, rng));
    // Both axes are scaled alike, so the pixel aspect ratio stays as it was. For a true focal
    // length of 1000 the solve would start at 1200 and have to end between 970 and 1030.
    start.projection[0][0] *= 1.2f;
    start.projection[1][1] *= 1.2f;
    SolveStatus status = SolveStatus::Failed;
    const auto [model, focal] = solvePnPWithFocalLengthEstimation(
        toPairs(scene), start, {}, {boost::shared_ptr<LossFunction>()}, {}, SmoothingConfig(),
        &status);
    EXPECT_EQ(status, SolveStatus::Solved);
    EXPECT_NEAR(focal, scene.focal, 0.03 * scene.focal);
    EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.5);
  }
}

TEST(RigidPoseSolvers, FocalEstimationWithFixedFocalKeepsItAndSolvesThePose) {
  test::SceneOptions options;
  options.noisePx = 0.5;
  const auto scene = test::makeScene(options, 12);
  test::Rng rng(12);
  // Only the pose is off: withModel keeps the scene's projection, so the focal length being held
  // is the true one and the tight pose limits below can be met.
  const scene::Mvp start = withModel(scene.mvp, test::perturbPose(scene.mvp.model, 5.0, 0.2, rng));
  // The seventh entry fixes the focal length; the six pose entries stay free.
  const std::vector<bool> mask = {false, false, false, false, false, false, true};
  const auto [model, focal] = solvePnPWithFocalLengthEstimation(
      toPairs(scene), start, mask, {boost::shared_ptr<LossFunction>()}, {}, SmoothingConfig());
  EXPECT_EQ(focal, start.projection[0][0]);
  // The focal bounds (100, 400000) must not clamp a pose parameter.
  EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.2);
  EXPECT_LT(test::translationError(model, scene.mvp.model), 0.05);
}

TEST(RigidPoseSolvers, DirectSearchFindsAFarFocalLength) {
  test::SceneOptions options;
  options.points = 40;
  options.noisePx = 0.5;
  options.focal = 2500.0f;
  options.objectRadius = 3.0f;
  const auto scene = test::makeScene(options, 21);
  test::Rng rng(21);
  scene::Mvp start = withModel(scene.mvp, test::perturbPose(scene.mvp.model, 2.0, 0.1, rng));
  // The start is far from the true 2500, and so are the nearest focal lengths the search tries,
  // 100 and 10100. The refinement has to cover the remaining distance and end between 2375 and
  // 2625.
  start.projection[0][0] = 700.0f;
  start.projection[1][1] = 700.0f;
  SolveStatus status = SolveStatus::Failed;
  const auto [model, focal] =
      solvePnPWithFocalLengthDirectSearch(toPairs(scene), start, {}, &status);
  EXPECT_EQ(status, SolveStatus::Solved);
  EXPECT_NEAR(focal, 2500.0f, 0.05f * 2500.0f);
  EXPECT_LT(test::reprojectionRmsPx(
                [&] {
                  // The scene's projection still holds the true focal length. The found one must
                  // replace it, since pose and focal length were fitted together and a small error
                  // in one is made up for by the other.
                  scene::Mvp m = withModel(scene.mvp, model);
                  m.projection[0][0] = focal;
                  m.projection[1][1] = focal;
                  return m;
                }(),
                scene.object, scene.image),
            1.0);
}

// From a poor start (the pose turned by 100 degrees) the estimation of one
// scene runs the focal length to its upper bound with the object far away.
// That is a failure: the start pose and focal length come back with
// FocalAtBound. Every other result is inside the range and near the truth.
TEST(RigidPoseSolvers, FocalEstimationOnABoundIsAFailure) {
  test::SceneOptions options;
  options.points = 20;
  options.noisePx = 1.0;
  options.focal = 1500.0f;
  // Counts the runs that end on the bound, so the test also proves that the failure branch below
  // was really taken.
  int atBound = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed);
    // Only the pose is poor; the focal length starts at its true value of 1500.
    const scene::Mvp start =
        withModel(scene.mvp, test::perturbPose(scene.mvp.model, 100.0, 1.0, rng));
    SolveStatus status = SolveStatus::Failed;
    const auto [model, focal] = solvePnPWithFocalLengthEstimation(
        toPairs(scene), start, {}, {boost::shared_ptr<LossFunction>()}, {}, SmoothingConfig(),
        &status);
    if (status == SolveStatus::FocalAtBound) {
      ++atBound;
      // A runaway pose must not leak out: the caller gets its own start back, bit for bit.
      EXPECT_TRUE(bitEqual(model, start.model));
      EXPECT_EQ(focal, start.projection[0][0]);
    } else {
      ASSERT_EQ(status, SolveStatus::Solved);
      EXPECT_NEAR(focal, 1500.0f, 60.0f);
      EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 2.0);
    }
  }
  // The exact count depends on the random streams and on the solver's arithmetic. A change to
  // either can alter it even while the checks inside the loop still hold.
  EXPECT_EQ(atBound, 1);  // seed 9 runs away
}

// Image points drawn together as a focal length of 30 would (below the
// range) pull the focal length to its lower bound: FocalAtBound, start kept.
TEST(RigidPoseSolvers, FocalEstimationBelowTheRangeIsAFailure) {
  test::SceneOptions options;
  options.points = 30;
  options.focal = 1500.0f;
  options.objectRadius = 3.0f;
  const auto scene = test::makeScene(options, 3);
  // The projection maps straight to pixels and divides by -z, so its third column holds the
  // principal point negated.
  const glm::vec2 centre(-scene.mvp.projection[2][0], -scene.mvp.projection[2][1]);
  std::vector<PointPair> pairs;
  for (std::size_t i = 0; i < scene.object.size(); ++i)
    pairs.emplace_back(centre + (scene.image[i] - centre) * (30.0f / 1500.0f), scene.object[i]);
  // The first mask leaves everything free. The second fixes the translation, so the object cannot
  // shrink in the image by moving away and the focal length alone has to give. Having six entries,
  // it leaves the focal length free.
  for (const std::vector<bool>& mask :
       {std::vector<bool>{}, std::vector<bool>{false, false, false, true, true, true}}) {
    SCOPED_TRACE(mask.size());
    SolveStatus status = SolveStatus::Solved;
    const auto [model, focal] = solvePnPWithFocalLengthEstimation(
        pairs, scene.mvp, mask, {boost::shared_ptr<LossFunction>()}, {}, SmoothingConfig(),
        &status);
    // With everything free, two outcomes are accepted: a solution clear of the lower bound of 100,
    // or the same failure as with the translation fixed, which falls through to the checks below.
    if (mask.empty() && status == SolveStatus::Solved) {
      // With the depth free the object may move away instead.
      EXPECT_GT(focal, 101.0f);
      continue;
    }
    EXPECT_EQ(status, SolveStatus::FocalAtBound);
    EXPECT_TRUE(bitEqual(model, scene.mvp.model));
    EXPECT_EQ(focal, scene.mvp.projection[0][0]);
  }
}

// One to three pins do not determine the focal length: it keeps its start
// and the pose alone follows the pins (a search free to move it takes the
// focal length from 1500 to 13959 and the depth from 10 to 32 on a dragged
// pin).
TEST(RigidPoseSolvers, DirectSearchWithFewPinsKeepsTheFocalLength) {
  test::SceneOptions options;
  options.points = 3;
  options.focal = 1500.0f;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const auto scene = test::makeScene(options, seed);
    // Each pin gives two residuals, so even three pins give only 6, against six pose parameters
    // plus the focal length, 7 unknowns.
    for (std::size_t pins = 1; pins <= 3; ++pins) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << pins << " pins");
      std::vector<PointPair> pairs = toPairs(scene);
      // The scene has three points, so this only ever shortens the list.
      pairs.resize(pins);
      // Drags the first pin by sqrt(25^2 + 15^2), about 29 px, and leaves the others where they
      // were.
      pairs[0] =
          PointPair(pairs[0].imagePoint() + glm::vec2(25.0f, -15.0f), pairs[0].objectPoint());
      SolveStatus status = SolveStatus::Failed;
      const auto [model, focal] =
          solvePnPWithFocalLengthDirectSearch(pairs, scene.mvp, {}, &status);
      ASSERT_EQ(status, SolveStatus::Solved);
      EXPECT_EQ(focal, 1500.0f);
      // The pins are followed: their summed error falls well below the 29 px
      // of the drag. One pin moves the object sideways, not in depth.
      scene::Mvp moved = withModel(scene.mvp, model);
      // Summed over the pins in use, for the start pose and the solved one. Both views share the
      // same projection, which is right because the focal length was just checked to be unchanged.
      double before = 0.0, after = 0.0;
      for (const PointPair& pin : pairs) {
        before += detail::calcResidual(pin, scene.mvp);
        after += detail::calcResidual(pin, moved);
      }
      EXPECT_LT(after, 0.3 * before);
      if (pins == 1) {
        // The z translation of view * model is the depth of the object's origin in camera space.
        // Its sign depends on the viewing direction, so magnitudes are compared.
        const double depth = std::abs((scene.mvp.view * scene.mvp.model)[3][2]);
        EXPECT_NEAR(std::abs((scene.mvp.view * model)[3][2]), depth, 0.02 * depth);
      }
    }
  }
}

// With the rotation fixed, two pins give four residuals for three
// translations and the focal length: not more residuals than unknowns, so
// the focal length stays and the translation alone follows the pins.
TEST(RigidPoseSolvers, DirectSearchWithFixedRotationAndTwoPinsKeepsTheFocalLength) {
  test::SceneOptions options;
  options.points = 2;
  options.focal = 1500.0f;
  // The focal length is not listed and so counts as free; it is the number of pins, not the mask,
  // that has to keep it in place.
  const std::vector<bool> rotationFixed = {true, true, true, false, false, false};
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed);
    // Multiplying the translation from the left shifts the model without turning it. The start
    // therefore differs from the truth only in what the mask leaves free.
    const glm::mat4 shifted =
        glm::translate(glm::mat4(1.0f), glm::vec3(rng.uniformVec3(-0.1f, 0.1f))) *
        scene.mvp.model;
    const scene::Mvp start = withModel(scene.mvp, shifted);
    SolveStatus status = SolveStatus::Failed;
    const auto [model, focal] =
        solvePnPWithFocalLengthDirectSearch(toPairs(scene), start, rotationFixed, &status);
    ASSERT_EQ(status, SolveStatus::Solved);
    EXPECT_EQ(focal, 1500.0f);
    EXPECT_LT(test::rotationErrorDeg(model, start.model), 0.05);  // float Euler round trip
    double after = 0.0;
    for (const PointPair& pin : toPairs(scene))
      after += detail::calcResidual(pin, withModel(scene.mvp, model));
    // A close fit is possible, because undoing the shift gives back the pose the scene was made
    // with.
    EXPECT_LT(after, 0.5);
  }
}

// Exact pins at the true pose and focal length: every start fits them to
// rounding noise, and the given focal length stays (the smallest of errors
// between 1e-13 and 1e-5 would pick another).
TEST(RigidPoseSolvers, DirectSearchKeepsAFocalLengthThatFits) {
  test::SceneOptions options;
  // Six pins give 12 residuals for 7 unknowns, so here the search is allowed to move the focal
  // length and must choose to keep it.
  options.points = 6;
  options.focal = 1500.0f;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    SolveStatus status = SolveStatus::Failed;
    const auto [model, focal] =
        solvePnPWithFocalLengthDirectSearch(toPairs(scene), scene.mvp, {}, &status);
    ASSERT_EQ(status, SolveStatus::Solved);
    EXPECT_NEAR(focal, 1500.0f, 1.0f);
    EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.05);
  }
}

TEST(RigidPoseSolvers, DirectSearchWithEverythingFixedReturnsTheStart) {
  const auto scene = test::makeScene(test::SceneOptions(), 22);
  // Seven entries, so the focal length is fixed along with the pose; a mask of six would leave it
  // free.
  const std::vector<bool> all(7, true);
  SolveStatus status = SolveStatus::Failed;
  const auto [model, focal] =
      solvePnPWithFocalLengthDirectSearch(toPairs(scene), scene.mvp, all, &status);
  EXPECT_EQ(status, SolveStatus::Solved);
  // Bit equality means the start pose is returned as given, without a trip through rotation
  // parameters and its rounding.
  EXPECT_TRUE(bitEqual(model, scene.mvp.model));
  EXPECT_EQ(focal, scene.mvp.projection[0][0]);
}

TEST(RigidPoseSolvers, SmoothingPullsTowardsTheStartPose) {
  test::SceneOptions options;
  options.noisePx = 0.5;
  options.points = 30;
  const auto scene = test::makeScene(options, 30);
  test::Rng rng(30);
  const scene::Mvp start = withModel(scene.mvp, test::perturbPose(scene.mvp.model, 4.0, 0.2, rng));
  // One null loss, so both solves below do run. They share pairs, start and losses and differ only
  // in the smoothing config.
  const LossList plain = {boost::shared_ptr<LossFunction>()};
  const glm::mat4 free = solvePnP(toPairs(scene), start, {}, plain, {}, SmoothingConfig());
  const glm::mat4 smooth =
      solvePnP(toPairs(scene), start, {}, plain, {}, SmoothingConfig(1e4f, 1e4f, 1e4f, 0.0f));
  // The check is relative: the smoothed pose must end nearer to the start than the unsmoothed one,
  // in rotation and in translation alike. How near is left open, so retuning the weights need not
  // break it.
  EXPECT_LT(test::rotationErrorDeg(smooth, start.model), test::rotationErrorDeg(free, start.model));
  EXPECT_LT(test::translationError(smooth, start.model), test::translationError(free, start.model));
}

}  // namespace
}  // namespace cn::pnp
