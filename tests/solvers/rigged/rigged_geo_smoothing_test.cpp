#include "solvers/rigged/rigged_geo_smoothing.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/rigged/bone_transform_params.h"
#include "tests/support/rigs.h"

namespace rg {
namespace {

struct SmoothingFixture {
  test::SyntheticRig rig;
  std::vector<glm::vec2> images;
  std::vector<double> all;  // the reference pose, full vector
};

SmoothingFixture makeSetup(std::size_t bones, std::uint64_t seed) {
  test::RigOptions options;
  options.bones = bones;
  options.surfacePoints = 40;
  SmoothingFixture s{test::makeRig(options, seed), {}, {}};
  ::test::Rng rng(seed);
  s.images = test::projectRig(s.rig, glm::mat4(1.0f), s.rig.restLocals, s.rig.surfacePoints, 1.0, rng);
  for (const auto& [angles, translation] : detail::matsToDecomposed(
           math::toMat4<float>(glm::vec3(0.2f, -0.1f, 0.3f), glm::vec3(0.1f, 0.2f, -0.3f)),
           s.rig.restLocals))
    for (float v : {angles.x, angles.y, angles.z, translation.x, translation.y, translation.z})
      s.all.push_back(v);
  return s;
}

RiggedGeoLMObjectiveWithSmoothing makeObjective(const SmoothingFixture& s, const SmoothingConfig& config,
                                                const std::vector<bool>& mask) {
  std::vector<double> free, fixed;
  for (std::size_t k = 0; k < s.all.size(); ++k) (mask[k] ? fixed : free).push_back(s.all[k]);
  return RiggedGeoLMObjectiveWithSmoothing(config, free, s.rig.holder, s.rig.mvp.view, s.rig.mvp.projection,
                                           s.rig.surfacePoints, s.images, fixed, mask, {}, {});
}

// A loss that counts its runs and otherwise is Huber's.
class CountingHuber : public cn::pnp::LossFunction {
 public:
  std::vector<double> computeWeights(cn::pnp::ConstResidualRange r) const override {
    return huber_.computeWeights(r);
  }
  void compute(cn::pnp::ResidualRange r) const override {
    ++runs;
    huber_.compute(r);
  }
  void compute(cn::pnp::ResidualRange r, cn::pnp::ResidualRange d) const override {
    ++runs;
    huber_.compute(r, d);
  }
  mutable int runs = 0;

 private:
  cn::pnp::HuberLoss huber_;
};

// Forwards computeView only, so the solver cannot hand loss factors on.
class WithoutFactors : public cn::pnp::ObjectiveFunctionBase<cn::pnp::MatrixCv<double>> {
 public:
  explicit WithoutFactors(const RiggedGeoLMObjectiveWithSmoothing& inner)
      : ObjectiveFunctionBase(inner.paramCount(), inner.measurementCount()), inner_(inner) {}
  bool computeView(const std::vector<double>& x, cn::pnp::ResidualRange r,
                   cn::pnp::MatrixCv<double>& J, bool needJacobian) const override {
    return inner_.computeView(x, r, J, needJacobian);
  }

 private:
  const RiggedGeoLMObjectiveWithSmoothing& inner_;
};

TEST(RiggedGeoSmoothing, SolveRunsTheLossOncePerPointWithTheSameResult) {
  // A smoothed rigged solve under a robust loss: the objective hands the
  // loss factors of an accepted trial to the Jacobian evaluation there, so
  // the loss runs once per point, and the result is bit for bit that of
  // re-running the loss.
  SmoothingFixture s = makeSetup(3, 5);
  for (std::size_t i = 0; i < s.images.size(); i += 6) s.images[i] += glm::vec2(40.0f, -25.0f);
  const std::vector<bool> mask(24, false);
  const SmoothingConfig config(1, 2, 3, 4, 5);
  const auto reusing = boost::make_shared<CountingHuber>();
  const auto plain = boost::make_shared<CountingHuber>();
  const RiggedGeoLMObjectiveWithSmoothing objective(config, s.all, s.rig.holder, s.rig.mvp.view,
                                                    s.rig.mvp.projection, s.rig.surfacePoints,
                                                    s.images, {}, mask, reusing, {});
  const RiggedGeoLMObjectiveWithSmoothing reference(config, s.all, s.rig.holder, s.rig.mvp.view,
                                                    s.rig.mvp.projection, s.rig.surfacePoints,
                                                    s.images, {}, mask, plain, {});
  const WithoutFactors hidden(reference);
  // Start away from the reference pose.
  std::vector<double> x = s.all;
  for (std::size_t k = 0; k < x.size(); ++k) x[k] += 0.02 * static_cast<double>((k % 5) + 1);
  std::vector<double> xRef = x;
  cn::pnp::DenseLMSolver solver(20, 1e-12), solverRef(20, 1e-12);
  ASSERT_TRUE(solver.run(x, objective, false));
  ASSERT_TRUE(solverRef.run(xRef, hidden, false));
  EXPECT_EQ(x, xRef);
  EXPECT_EQ(solver.finalError(), solverRef.finalError());
  ASSERT_EQ(solver.lastIterations(), solverRef.lastIterations());
  ASSERT_GT(solver.lastIterations(), 1u);
  const auto trials = static_cast<int>(solver.lastTrials());
  EXPECT_EQ(reusing->runs, 1 + trials);
  EXPECT_EQ(plain->runs, 1 + trials + static_cast<int>(solver.lastIterations()));
}

TEST(RiggedGeoSmoothing, RowsFollowTheSetWeightsInOrder) {
  const SmoothingFixture s = makeSetup(3, 1);
  const std::vector<bool> none(24, false);
  std::vector<bool> globalFixed(24, false);
  for (std::size_t k = 0; k < 6; ++k) globalFixed[k] = true;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    SmoothingConfig config;
    std::vector<bool> mask;
    std::size_t rows;
  };
  const Case cases[] = {
      {"all set", SmoothingConfig(1, 2, 3, 4, 5), none, 6},  // x-y gives two rows
      {"all zero", SmoothingConfig(0, 0, 0, 0, 0), none, 0},
      {"global fixed", SmoothingConfig(1, 2, 3, 4, 5), globalFixed, 2},
      {"everything fixed", SmoothingConfig(1, 2, 3, 4, 5), std::vector<bool>(24, true), 0},
      {"non-finite weights", SmoothingConfig(nan, inf, -inf, nan, 1), none, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countNonZeroAndNotPointless(c.config, c.mask), c.rows);
    if (std::find(c.mask.begin(), c.mask.end(), false) == c.mask.end()) continue;
    const auto objective = makeObjective(s, c.config, c.mask);
    EXPECT_EQ(objective.measurementCount(), 2 * s.images.size() + c.rows);
  }
  const SmoothingConfig nulled = nullifyPointless(SmoothingConfig(nan, 1, 2, inf, 3), globalFixed);
  EXPECT_EQ(nulled.depth, 0.0f);
  EXPECT_EQ(nulled.xyTranslations, 0.0f);
  EXPECT_EQ(nulled.rotations, 0.0f);
  EXPECT_EQ(nulled.boneRotations, 0.0f);
  EXPECT_EQ(nulled.boneTranslations, 3.0f);
}

TEST(RiggedGeoSmoothing, PenaltiesVanishAtTheReferenceAndSeeDiagonalMotion) {
  const SmoothingFixture s = makeSetup(3, 2);
  const std::vector<bool> none(24, false);
  const auto objective = makeObjective(s, SmoothingConfig(2, 3, 4, 5, 6), none);
  const std::size_t R = 2 * s.images.size();
  std::vector<double> residuals(objective.measurementCount());
  auto J = objective.initializeJacobian();
  ASSERT_TRUE(objective.computeView(s.all, cn::pnp::ResidualRange(residuals), J, false));
  for (std::size_t r = R; r < residuals.size(); ++r) EXPECT_NEAR(residuals[r], 0.0, 1e-5) << r;

  // Move the global origin by (+1, -1) along the camera's x and y axes: the
  // x and y rows see it (a single dx + dy row would not).
  const glm::dmat4 view(s.rig.mvp.view);
  const glm::dvec3 cameraX(view[0][0], view[1][0], view[2][0]);
  const glm::dvec3 cameraY(view[0][1], view[1][1], view[2][1]);
  const glm::dvec3 shift = cameraX - cameraY;
  std::vector<double> moved = s.all;
  for (int c = 0; c < 3; ++c) moved[3 + static_cast<std::size_t>(c)] += shift[c];
  ASSERT_TRUE(objective.computeView(moved, cn::pnp::ResidualRange(residuals), J, true));
  // Rows: depth, bone rotations, bone translations, rotations, x, y.
  EXPECT_NEAR(residuals[R], 0.0, 1e-5);
  EXPECT_NEAR(residuals[R + 4], 3.0, 1e-5);
  EXPECT_NEAR(residuals[R + 5], -3.0, 1e-5);
  // The x row's derivative along the global translation is weight * camera x axis.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(J(R + 4, 3 + static_cast<std::size_t>(c)), 3.0 * cameraX[c], 1e-4);

  // Bone-translation row: analytic derivative 2 w (t - t0) / bones.
  std::vector<double> boneMoved = s.all;
  boneMoved[6 + 4] += 0.5;  // bone 0's y translation
  ASSERT_TRUE(objective.computeView(boneMoved, cn::pnp::ResidualRange(residuals), J, true));
  EXPECT_NEAR(residuals[R + 2], 6.0 * 0.25 / 3.0, 1e-12);
  EXPECT_NEAR(J(R + 2, 10), 2.0 * 6.0 * 0.5 / 3.0, 1e-12);
  // Rotation row: the angle of a rotation of 0.3 rad about the global x axis.
  std::vector<double> rotated = s.all;
  const glm::mat4 reference = math::toMat4<float>(glm::vec3(0.2f, -0.1f, 0.3f), glm::vec3(0.0f));
  const glm::mat4 turned = reference * math::toMat4<float>(glm::vec3(0.3f, 0, 0), glm::vec3(0.0f));
  const auto angles = math::toEulerAnglesAndTranslation<float>(turned).first;
  for (int c = 0; c < 3; ++c) rotated[static_cast<std::size_t>(c)] = angles[c];
  ASSERT_TRUE(objective.computeView(rotated, cn::pnp::ResidualRange(residuals), J, false));
  EXPECT_NEAR(residuals[R + 3], 4.0 * 0.3, 1e-4);
}

// The rotation penalties fold to the shorter arc, like the rigid one: an
// angle written near 2 pi is a small turn, and a turn beyond pi costs its
// complement.
TEST(RiggedGeoSmoothing, RotationPenaltiesFoldToTheShorterArc) {
  SmoothingFixture s = makeSetup(2, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    s.all[c] = 0.0;      // the reference global rotation: none
    s.all[6 + c] = 0.0;  // and none for bone 0
  }
  const std::vector<bool> none(18, false);
  const auto objective = makeObjective(s, SmoothingConfig(0, 0, 1, 1, 0), none);
  struct Case {
    const char* name;
    double angle;     // about x, as written in the parameters
    double expected;  // the real turn
  };
  const Case cases[] = {
      {"small", 0.1, 0.1},
      {"near two pi", 2.0 * M_PI - 0.01, 0.01},
      {"beyond pi", M_PI + 0.5, M_PI - 0.5},
      {"minus a little", -0.02, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> global = s.all;
    global[0] = c.angle;
    EXPECT_NEAR(objective.getAngleDiff(global, 0), c.expected, 1e-3);
    EXPECT_NEAR(objective.calcRotationsPenalty(global), c.expected, 1e-3);
    std::vector<double> bone = s.all;
    bone[6] = c.angle;
    EXPECT_NEAR(objective.getAngleDiff(bone, 1), c.expected, 1e-3);
    // Only bone 0 turns: the penalty is its squared angle over the two bones.
    EXPECT_NEAR(objective.calcBoneRotationsPenalty(bone), c.expected * c.expected / 2.0, 2e-3);
  }
}

TEST(RiggedGeoSmoothing, ChangePenaltiesGrowWithHierarchyDistance) {
  test::RigOptions options;
  options.bones = 12;
  options.influences = 1;
  const test::SyntheticRig rig = test::makeRig(options, 3);
  {
    SCOPED_TRACE("no dragged pin");
    std::vector<bool> mask(78, true);
    mask[1] = mask[4] = false;              // two global parameters
    mask[6] = mask[13] = mask[77] = false;  // three bone parameters
    EXPECT_EQ(detail::calculateParamChangePenalties(rig.holder, mask, rig.surfacePoints, nullptr),
              (std::vector<double>{0, 0, 5, 5, 5}));
  }
  {
    SCOPED_TRACE("dragged pin on bone 2");
    std::size_t pin = 0;
    while (rig.surfacePointBone[pin] != 2) ++pin;
    std::vector<bool> mask(78, true);
    for (std::size_t b = 0; b < 12; ++b) mask[6 * (b + 1)] = false;  // one angle per bone
    const auto weights = detail::calculateParamChangePenalties(rig.holder, mask, rig.surfacePoints, &pin);
    const std::vector<double> expected{2, 1, 0.3, 1, 2, 3, 4, 5, 6, 7, 7, 7};
    ASSERT_EQ(weights.size(), expected.size());
    for (std::size_t b = 0; b < 12; ++b) EXPECT_NEAR(weights[b], expected[b], 1e-6) << b;
  }
}

}  // namespace
}  // namespace rg
