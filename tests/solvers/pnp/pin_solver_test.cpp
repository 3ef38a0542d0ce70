/*
 * Checks the pixel threshold, the inlier counts, the weighted pose error and the pin solver
 * against values worked out by hand, a plain loop, or the direct one- and two-point solutions.
 * Seeded synthetic scenes supply a known pose with its image and object points, which toPairs
 * turns into the pairs that the counts and the error calculator read. The inlier tests send one
 * matrix and one set of pairs through several counting routes and demand the same index list. The
 * solver tests are split by the number of pins, because that number and the mask of fixed
 * parameters decide which method answers.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/inliers.h"
#include "solvers/pnp/rigid_stakerig_solver.h"
#include "solvers/pnp/weighted_avg_error_calculator.h"
#include "tests/solvers/pnp/pnp_test_util.h"
#include "tests/support/scenes.h"

namespace cn::pnp {
namespace {

using pnptest::bitEqual;
using pnptest::toPairs;
using pnptest::withModel;

TEST(ComputeMaxPnPErr, ScalesWithImageSizeWithAFloorOfTwo) {
  EXPECT_EQ(computeMaxPnPErr(640, 480), 2.0f);
  EXPECT_FLOAT_EQ(computeMaxPnPErr(1000, 1000), 3.1622777f);
  EXPECT_EQ(computeMaxPnPErr(0, 0), 2.0f);
  EXPECT_NEAR(computeMaxPnPErr(1920, 1080), 4.55f, 0.01f);
}

// Under the identity matrix the origin projects to (0, 0) with w = 1, so the length of an image
// point is its distance. The limit is inclusive: the last pair has 1.44 + 2.56 = 4, the squared
// threshold. NaN fails the comparison.
TEST(FindInliers, CountsDistancesUpToTheThreshold) {
  const std::vector<PointPair> pairs = {
      PointPair({2.0f, 0.0f}, {0, 0, 0}),     // exactly 2 away
      PointPair({2.0001f, 0.0f}, {0, 0, 0}),  // just outside
      PointPair({0.0f, 0.0f}, {0, 0, 0}),     // exact
      PointPair({NAN, 0.0f}, {0, 0, 0}),      // never
      PointPair({1.2f, -1.6f}, {0, 0, 0}),    // 2 away diagonally
  };
  // Stale entries make the test fail if the call appends to the list instead of replacing it.
  std::vector<std::size_t> inliers = {99, 98};
  findInliers(glm::mat4(1.0f), 2.0f, pairs, inliers);
  EXPECT_EQ(inliers, (std::vector<std::size_t>{0, 2, 4}));
  findInliers(glm::mat4(1.0f), 2.0f, {}, inliers);
  EXPECT_TRUE(inliers.empty());
}

// The early-exit count agrees with the full one: true exactly when the
// full count reaches `needed`, and then the same list.
TEST(FindInliers, EarlyExitCountAgreesWithTheFullCount) {
  test::SceneOptions options;
  options.points = 300;
  options.noisePx = 2.0;
  options.outlierRatio = 0.4;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const auto scene = test::makeScene(options, seed);
    const auto pairs = toPairs(scene);
    test::Rng rng(seed);
    for (double angle : {0.0, 0.2, 1.0, 5.0}) {
      const glm::mat4 model = test::perturbPose(scene.mvp.model, angle, 0.0, rng);
      const glm::mat4 m = scene.mvp.projection * scene.mvp.view * model;
      std::vector<std::size_t> full, early;
      findInliers(m, 3.0f, pairs, full);
      // The targets surround the point where the answer flips. With a full count of 180 out of 300
      // they would be 0, 90, 180, 181 and 301: the first three are reached, 181 misses by one and
      // 301 exceeds the number of pairs.
      for (std::size_t needed :
           {std::size_t{0}, full.size() / 2, full.size(), full.size() + 1, pairs.size() + 1}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", angle " << angle << ", needed " << needed);
        const bool reached = cn::detail::findInliersReaching(m, 3.0f, pairs, needed, early);
        EXPECT_EQ(reached, full.size() >= needed);
        if (reached) EXPECT_EQ(early, full);
        // The same from the pairs' columns.
        const bool reachedColumns =
            cn::detail::findInliersReaching(m, 3.0f, cn::detail::PairColumns(pairs), needed, early);
        EXPECT_EQ(reachedColumns, full.size() >= needed);
        if (reachedColumns) EXPECT_EQ(early, full);
      }
    }
  }
}

// The test pair by pair, written out: the four- and sixteen-lane counts
// must give the same list bit for bit, whatever the count's remainder
// modulo four or sixteen and with non-finite and boundary pairs anywhere.
// The inlier test written pair by pair: the projected object point within
// `threshold` pixels of the image point, one division per coordinate.
std::vector<std::size_t> pairByPairInliers(const glm::mat4& m, float threshold,
                                           const std::vector<PointPair>& pairs) {
  // glm indexes the column first, so m[c][3] walks the bottom row and yields w. The sign of w is
  // not examined: a point with negative w is judged by where it projects. A NaN distance fails the
  // comparison, and indices come out in ascending order, which the list comparisons rely on.
  std::vector<std::size_t> out;
  const float t2 = threshold * threshold;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const glm::vec3& p = pairs[i].objectPoint();
    const float w = m[0][3] * p.x + m[1][3] * p.y + m[2][3] * p.z + m[3][3];
    const float x = (m[0][0] * p.x + m[1][0] * p.y + m[2][0] * p.z + m[3][0]) / w;
    const float y = (m[0][1] * p.x + m[1][1] * p.y + m[2][1] * p.z + m[3][1]) / w;
    const float dx = x - pairs[i].imagePoint().x;
    const float dy = y - pairs[i].imagePoint().y;
    if (dx * dx + dy * dy <= t2) out.push_back(i);
  }
  return out;
}

TEST(FindInliers, MatchesThePairByPairTestOnEveryLane) {
  test::SceneOptions options;
  options.points = 203;
  options.noisePx = 3.0;
  options.outlierRatio = 0.3;
  const auto scene = test::makeScene(options, 31);
  const glm::mat4 m = scene.mvp.projection * scene.mvp.view * scene.mvp.model;
  std::vector<PointPair> all = toPairs(scene);
  // Pairs placed exactly on the threshold and just inside or outside it,
  // behind the camera, and non-finite.
  const float threshold = 4.0f;
  // Step 7 shares no factor with 16, so the altered pairs reach each of the sixteen lane
  // positions: 0, 7, 14 and 21 fall in lanes 0, 7, 14 and 5. Adding an offset rounds in float and
  // may push a pair across the limit, so the expected list comes from the reference, not from the
  // offsets.
  for (std::size_t i = 0; i < all.size(); i += 7) {
    const glm::vec4 q = m * glm::vec4(all[i].objectPoint(), 1.0f);
    const glm::vec2 at(q.x / q.w, q.y / q.w);
    const float offsets[] = {threshold, std::nextafter(threshold, 0.0f),
                             std::nextafter(threshold, 10.0f)};
    all[i] = PointPair(at + glm::vec2(offsets[(i / 7) % 3], 0.0f), all[i].objectPoint());
  }
  // None of 5, 10 and 11 is a multiple of 7, so the threshold pairs stay as placed. Each of these
  // three ends with NaN in its distance and must be absent from the list.
  all[5] = PointPair({NAN, 0.0f}, all[5].objectPoint());
  all[10] = PointPair(all[10].imagePoint(), {INFINITY, 0.0f, 0.0f});
  all[11] = PointPair(all[11].imagePoint(), {NAN, NAN, NAN});
  const auto reference = [&](const std::vector<PointPair>& pairs) {
    return pairByPairInliers(m, threshold, pairs);
  };
  // The sizes cover an empty input, full groups and leftovers: 67 = 4 * 16 + 3, and 203 = 12 * 16
  // + 8 + 3 leaves work after both the sixteen- and the four-lane groups.
  for (std::size_t count : {0, 1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 67, 130, 203}) {
    SCOPED_TRACE(count);
    const std::vector<PointPair> pairs(all.begin(),
                                       all.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<std::size_t> found;
    findInliers(m, threshold, pairs, found);
    EXPECT_EQ(found, reference(pairs));
    ASSERT_TRUE(
        cn::detail::findInliersReaching(m, threshold, cn::detail::PairColumns(pairs), 0, found));
    EXPECT_EQ(found, reference(pairs)) << "from the columns";
  }
}

// Whole groups of sixteen pairs at one distance from the threshold each
// (from far inside to far outside, a few units in the last place to a
// hundredth of a pixel away, in every direction), image points up to
// thousands of pixels from the origin, several thresholds: the count from
// the columns is the pair-by-pair division test, pair for pair.
TEST(FindInliers, GroupsNearTheThresholdMatchThePairByPairTest) {
  test::SceneOptions options;
  options.points = 16 * 24;
  const float deltas[] = {-3.0f, -0.5f, -0.01f, -1e-3f, -1e-4f, -1e-5f, 0.0f,  1e-5f,
                          1e-4f, 1e-3f, 0.01f,  0.5f,   3.0f,   -1e-6f, 1e-6f, 0.02f};
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed);
    const glm::mat4 model = test::perturbPose(scene.mvp.model, 0.5, 0.0, rng);
    // The shift on even seeds acts after the projection: x becomes x + 2500 w, so dividing by w
    // moves the pixel by 2500. Floats there are about 0.0002 apart, wider than the smallest
    // deltas, so rounding can decide which side a pair falls on.
    glm::mat4 m = scene.mvp.projection * scene.mvp.view * model;
    // Shifted far across the image plane on some rounds.
    if (seed % 2 == 0) m = glm::translate(glm::mat4(1.0f), glm::vec3(2500.0f, -1800.0f, 0.0f)) * m;
    for (const float threshold : {2.0f, 4.55368f, 15.9f}) {
      std::vector<PointPair> pairs = toPairs(scene);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const glm::vec4 q = m * glm::vec4(pairs[i].objectPoint(), 1.0f);
        const float delta = deltas[(i / 16) % 16];
        const double angle = rng.uniform(0.0, 6.283185307179586);
        // r may be negative: threshold 2 with delta -3 gives -1, one pixel away in the opposite
        // direction and still inside.
        const float r = threshold + delta;
        const glm::vec2 at(q.x / q.w, q.y / q.w);
        pairs[i] =
            PointPair(at + r * glm::vec2(std::cos(angle), std::sin(angle)), pairs[i].objectPoint());
      }
      const std::vector<std::size_t> expected = pairByPairInliers(m, threshold, pairs);
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", threshold " << threshold);
      // Of the 24 groups, 13 have a negative delta, 2 have zero and 9 a positive one, so the
      // inliers should lie well between 96 and 288 of the 384 pairs. The bounds keep the
      // comparison from passing on a nearly empty or nearly full list.
      EXPECT_GT(expected.size(), pairs.size() / 4);
      EXPECT_LT(expected.size(), pairs.size() * 3 / 4);
      std::vector<std::size_t> found;
      ASSERT_TRUE(
          cn::detail::findInliersReaching(m, threshold, cn::detail::PairColumns(pairs), 0, found));
      EXPECT_EQ(found, expected);
      findInliers(m, threshold, pairs, found);
      EXPECT_EQ(found, expected);
    }
  }
}

// A loss whose weights are all 1.
class UnitLoss : public LossFunction {
 public:
  // Equal weights reduce the weighted average to the plain mean, which the test computes by hand.
  std::vector<double> computeWeights(ConstResidualRange r) const override {
    return std::vector<double>(r.size(), 1.0);
  }
  void compute(ResidualRange) const override {}
  void compute(ResidualRange, ResidualRange d) const override {
    for (double& x : d) x = 1.0;
  }
};

TEST(WeightedAvgErrorCalculator, WithUnitWeightsIsTheMeanDistance) {
  test::SceneOptions options;
  options.points = 20;
  options.noisePx = 3.0;
  const auto scene = test::makeScene(options, 2);
  const glm::mat4 vp = scene.mvp.projection * scene.mvp.view;
  double expected = 0.0;
  for (std::size_t i = 0; i < scene.object.size(); ++i) {
    const glm::vec4 q = vp * scene.mvp.model * glm::vec4(scene.object[i], 1.0f);
    expected += glm::length(glm::vec2(q.x / q.w, q.y / q.w) - scene.image[i]);
  }
  expected /= static_cast<double>(scene.object.size());
  const WeightedAvgErrorCalculator unit(vp, toPairs(scene), boost::make_shared<UnitLoss>());
  EXPECT_NEAR(unit(scene.mvp.model), expected, 1e-3 * expected);
  // A null loss must act like unit weights, and an empty pair list must give 0 instead of the NaN
  // of 0 / 0.
  const WeightedAvgErrorCalculator noLoss(vp, toPairs(scene), nullptr);
  EXPECT_NEAR(noLoss(scene.mvp.model), expected, 1e-3 * expected);
  const WeightedAvgErrorCalculator empty(vp, {}, boost::make_shared<HuberLoss>());
  EXPECT_EQ(empty(scene.mvp.model), 0.0);
}

TEST(WeightedAvgErrorCalculator, RobustWeightsDiscountOutliers) {
  test::SceneOptions options;
  options.points = 60;
  options.noisePx = 1.0;
  options.outlierRatio = 0.2;
  const auto scene = test::makeScene(options, 3);
  const glm::mat4 vp = scene.mvp.projection * scene.mvp.view;
  const WeightedAvgErrorCalculator plain(vp, toPairs(scene), boost::make_shared<UnitLoss>());
  const WeightedAvgErrorCalculator tukey(vp, toPairs(scene), boost::make_shared<TukeyLoss>());
  // At the true pose the inliers are off by noise alone, so the outliers carry the plain mean. If
  // that mean were 20 pixels, the robust one would have to be below 4.
  EXPECT_LT(tukey(scene.mvp.model), 0.2 * plain(scene.mvp.model));
}

TEST(RigidStakerigSolver, NoPinsKeepsTheModelBitForBit) {
  const auto scene = test::makeScene(test::SceneOptions(), 1);
  const RigidStakerigSolver solver(scene.mvp, {});
  // Bitwise equality rules out a detour through rotation parameters, which could change the last
  // digits of the matrix.
  EXPECT_TRUE(bitEqual(solver.findTransformation({}, {}), scene.mvp.model));
}

TEST(RigidStakerigSolver, OnePinMovesTranslationOnly) {
  const auto scene = test::makeScene(test::SceneOptions(), 2);
  const glm::vec3 x = scene.object[0];
  const glm::vec2 pin = scene.image[0] + glm::vec2(15.0f, 9.0f);
  const glm::mat4 model = RigidStakerigSolver(scene.mvp, {}).findTransformation({pin}, {x});
  EXPECT_TRUE(bitEqual(model, solveP1P(PointPair(pin, x), scene.mvp)));
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(model[c][r], scene.mvp.model[c][r], 1e-5);

  // Any fixed parameter selects the least-squares fit instead, which keeps
  // the fixed entry.
  const std::vector<bool> mask = {false, false, false, true, false, false};
  // The mask lists three rotation entries, then three translation entries, with true meaning
  // fixed. Index 3 is therefore the x translation, stored in model[3][0]. It can be compared
  // exactly because a float widened to double and narrowed again keeps its value.
  const glm::mat4 fitted = RigidStakerigSolver(scene.mvp, mask).findTransformation({pin}, {x});
  EXPECT_FALSE(bitEqual(fitted, model));
  EXPECT_EQ(fitted[3][0], scene.mvp.model[3][0]);
}

TEST(RigidStakerigSolver, TwoPinsUseTheTwoPointCorrection) {
  const auto scene = test::makeScene(test::SceneOptions(), 3);
  const std::vector<glm::vec2> pins = {scene.image[0] + glm::vec2(10.0f, 0.0f), scene.image[1]};
  const std::vector<glm::vec3> points = {scene.object[0], scene.object[1]};
  const glm::mat4 model = RigidStakerigSolver(scene.mvp, {}).findTransformation(pins, points);
  EXPECT_TRUE(bitEqual(
      model, solveP2P(PointPair(pins[0], points[0]), PointPair(pins[1], points[1]), scene.mvp)));
}

TEST(RigidStakerigSolver, ManyPinsFitThePose) {
  test::SceneOptions options;
  options.points = 8;
  options.noisePx = 0.5;
  const auto scene = test::makeScene(options, 4);
  test::Rng rng(4);
  const scene::Mvp start = withModel(scene.mvp, test::perturbPose(scene.mvp.model, 6.0, 0.3, rng));
  // Starting from Failed means that Solved must have been written by the call.
  SolveStatus status = SolveStatus::Failed;
  const glm::mat4 model =
      RigidStakerigSolver(start, {}).findTransformation(scene.image, scene.object, &status);
  EXPECT_EQ(status, SolveStatus::Solved);
  EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.5);
}

TEST(RigidStakerigSolver, FewerObjectPointsThanImagePointsIsRefused) {
  const auto scene = test::makeScene(test::SceneOptions(), 5);
  const RigidStakerigSolver solver(scene.mvp, {});
  // Five pins cannot be paired with four points. The status starts as Solved so that BadInput
  // proves the call reported the refusal.
  const std::vector<glm::vec2> pins(scene.image.begin(), scene.image.begin() + 5);
  const std::vector<glm::vec3> points(scene.object.begin(), scene.object.begin() + 4);
  SolveStatus status = SolveStatus::Solved;
  EXPECT_TRUE(bitEqual(solver.findTransformation(pins, points, &status), scene.mvp.model));
  EXPECT_EQ(status, SolveStatus::BadInput);
  // Reset so that the second call cannot pass on the status left by the first. A refusal hands
  // back the inputs: the starting model and the focal length in projection[0][0].
  status = SolveStatus::Solved;
  const auto [model, focal] = solver.findTransformationAndFocalLength(pins, points, &status);
  EXPECT_TRUE(bitEqual(model, scene.mvp.model));
  EXPECT_EQ(focal, scene.mvp.projection[0][0]);
  EXPECT_EQ(status, SolveStatus::BadInput);
}

TEST(RigidStakerigSolver, FocalLengthSearchFromPins) {
  test::SceneOptions options;
  options.points = 12;
  options.noisePx = 0.3;
  options.focal = 1500.0f;
  options.objectRadius = 3.0f;
  const auto scene = test::makeScene(options, 6);
  // The model starts at the truth and just the two focal entries are wrong, both 900 so that their
  // ratio is 1. The search must come within 75 of 1500, which is 5 percent, while keeping the
  // rotation within one degree.
  scene::Mvp start = scene.mvp;
  start.projection[0][0] = 900.0f;
  start.projection[1][1] = 900.0f;
  const auto [model, focal] =
      RigidStakerigSolver(start, {}).findTransformationAndFocalLength(scene.image, scene.object);
  EXPECT_NEAR(focal, 1500.0f, 75.0f);
  EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 1.0);
}

}  // namespace
}  // namespace cn::pnp
