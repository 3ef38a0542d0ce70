/*
 * Builds synthetic scenes whose answer is known and asks the face solver to find that answer
 * again. Pins are projected from a model with true arguments, poses and focal length, the start
 * values are moved away from that truth, and solve() has to come back to it within set tolerances.
 * Other tests leave the good path: numerical failure comes back as a result holding the start
 * values, malformed input throws SolverException, and fixed or bounded arguments keep their
 * limits. A Solver carries its model arguments from one solve to the next, so several tests
 * compare modelArgs() along with the result.
 */
#include "face/solver/solver.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "face/model/hmodel.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/rigidity.h"
#include "face/solver/solver_exception.h"
#include "solvers/lsq/loss_function.h"
#include "tests/face/solver/face_solver_fixture.h"

namespace mn::solver {
namespace {

using test::testFaceModel;

// Options whose argument penalties are the near-zero code 0 rows, so that a
// noise-free fit has no bias toward 0.
model::HModelOptions unregularized(const model::HModelOptions& options) {
  model::HModelOptions result = options;
  // The copied rows must go first, otherwise the new rows would be added to the penalties they are
  // meant to replace.
  result.regularizations.clear();
  for (std::uint64_t j = 0; j < options.activations.size(); ++j) {
    model::RegularizationDescription d;
    // Both slots name the same argument, so a row concerns one argument and not a pair. With three
    // activations the rows are (0,0), (1,1) and (2,2).
    d.firstArg = d.secondArg = j;
    d.functionType = 0;
    result.regularizations.push_back(d);
  }
  return result;
}

// One synthetic problem with its solution. Only arguments is handed to the solver; the true values
// stay behind for the assertions and share the keyframe order, so truePoses[k] belongs to
// arguments.keyFrames[k].
struct Scene {
  SolverArguments arguments;                              // start poses, start focal
  std::vector<std::pair<glm::vec3, glm::vec3>> truePoses;
  std::vector<double> trueArgs;
  float trueFocal = 0.0f;
};

// Angle in radians of the rotation that separates two poses; translations are left out. The Euler
// angles go through quaternions because different triples can describe one rotation, and comparing
// them by component would report a false difference.
double angleBetween(const std::pair<glm::vec3, glm::vec3>& a,
                    const std::pair<glm::vec3, glm::vec3>& b) {
  const glm::dquat qa = glm::quat_cast(math::toMat4<double>(glm::dvec3(a.first), glm::dvec3(0.0)));
  const glm::dquat qb = glm::quat_cast(math::toMat4<double>(glm::dvec3(b.first), glm::dvec3(0.0)));
  // q and -q are the same rotation, hence the absolute value. Rounding can lift the dot product of
  // two equal rotations slightly above 1, where acos gives NaN; the clamp turns that into an angle
  // of 0.
  return 2.0 * std::acos(std::min(1.0, std::abs(glm::dot(qa, qb))));
}

// Keyframes of the same camera projection (focal trueFocal) seeing the head
// in different poses; the start poses are perturbed, the start focal length
// is startFocal, image points carry Gaussian noise of noisePx.
Scene makeScene(::test::Rng& rng, const model::HModel& model, const rg::Geo& geo,
                std::size_t keyFrames, std::size_t pins, const std::vector<double>& trueArgs,
                float trueFocal, float startFocal, double noisePx) {
  Scene scene;
  scene.trueArgs = trueArgs;
  scene.trueFocal = trueFocal;
  // The last keyframe is the current one. keyFrames must be at least 1, since 0 - 1 wraps around
  // in an unsigned type.
  scene.arguments.currentKeyFrame = keyFrames - 1;
  for (std::size_t k = 0; k < keyFrames; ++k) {
    const glm::mat4 view = test::randomView(rng);
    const auto pose = test::randomPoseInFront(rng, view, 0.5f);
    // Fresh surface points are drawn for each keyframe, so the views do not share their pins. With
    // 40 pins a keyframe contributes 80 image coordinates, and five keyframes contribute 400.
    const auto points = test::randomSurfacePoints(rng, geo, pins);
    KeyFrameMatchings kf = test::makeKeyFrame(model, geo, trueArgs, points, pose, view,
                                              test::makeProjection(trueFocal));
    // The noise is added per coordinate, so noisePx is the standard deviation of x and of y
    // separately, not of the distance between the points.
    for (auto& m : kf.matchings)
      m.imgPos += glm::vec2(static_cast<float>(rng.normal(0.0, noisePx)),
                                static_cast<float>(rng.normal(0.0, noisePx)));
    // This has to follow makeKeyFrame: the image points are already made with the true focal
    // length, and only what the solver starts from changes here. Swapping the two steps would make
    // startFocal the right answer.
    kf.mvp.projection = test::makeProjection(startFocal);
    // The start pose is off by up to 0.08 in each Euler angle and 1.5 in each translation
    // component. The unperturbed pose is what goes into truePoses below.
    kf.initialTransform.first += rng.uniformVec3(-0.08f, 0.08f);
    kf.initialTransform.second += rng.uniformVec3(-1.5f, 1.5f);
    scene.truePoses.push_back(pose);
    scene.arguments.keyFrames.push_back(kf);
  }
  return scene;
}

// Draws n values evenly from the range -amplitude to amplitude. They come from the caller's
// generator, so an extra draw here shifts the random numbers of what is built afterwards.
std::vector<double> randomArgs(::test::Rng& rng, std::size_t n, double amplitude) {
  std::vector<double> args(n);
  for (double& a : args) a = rng.uniform(-amplitude, amplitude);
  return args;
}

// Ten noise-free fits, one to five keyframes with the focal length held or searched. All of them
// share one generator, so adding or reordering cases changes the scenes of the later ones.
TEST(Solver, RecoversIdentityArgumentsPosesAndFocalLength) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.faceMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions options = unregularized(face.faceMods().options);
  ::test::Rng rng(101);
  for (std::size_t keyFrames = 1; keyFrames <= 5; ++keyFrames) {
    for (const bool focal : {false, true}) {
      SCOPED_TRACE(std::to_string(keyFrames) + " keyframes, focal " + (focal ? "on" : "off"));
      const std::vector<double> trueArgs = randomArgs(rng, model.argsCount(), 0.6);
      // Without the focal search the start value must already be the true 1500, because nothing
      // would correct it. With the search it starts 400 too low.
      Scene scene = makeScene(rng, model, geo, keyFrames, 40, trueArgs, 1500.0f,
                              focal ? 1100.0f : 1500.0f, 0.0);
      scene.arguments.estimateFocalLength = focal;
      double scale = 0.0;
      // The scale is an output of this call and an input of the Solver constructor, so it has to
      // be found first, from the same keyframes that are solved below.
      ASSERT_TRUE(reg::findRegularization(geo, scene.arguments.keyFrames, scale));
      Solver solver(model, geo, std::vector<double>(model.argsCount(), 0.0), scale, options, {},
                    {}, {}, SmoothingConfig());
      const SolverResult result = solver.solve(scene.arguments);
      ASSERT_TRUE(result.success);
      // Image points are single precision and the poses are returned in
      // single precision: the fit is exact down to that resolution.
      EXPECT_LT(test::maxAbsDiff(result.modelArgs, trueArgs), 1e-4);
      if (focal) {
        EXPECT_NEAR(result.focalLength, 1500.0f, 0.01f);
      } else {
        // When the focal length is not estimated the result reports 0, not the focal length of the
        // projection in use.
        EXPECT_EQ(result.focalLength, 0.0f);
      }
      ASSERT_EQ(result.transforms.size(), keyFrames);
      for (std::size_t k = 0; k < keyFrames; ++k) {
        EXPECT_LT(angleBetween(result.transforms[k], scene.truePoses[k]), 1e-5);
        EXPECT_LT(glm::length(result.transforms[k].second - scene.truePoses[k].second), 1e-3);
      }
      // The solver keeps the fitted arguments as its own state, exactly equal to the returned
      // ones; a following solve relies on this.
      EXPECT_EQ(solver.modelArgs(), result.modelArgs);
    }
  }
}

TEST(Solver, FitsNoisyPinsWithinTolerance) {
  // 1 px Gaussian noise on 40 pins per keyframe; the options' own
  // regularization. Reported numbers: worst case over the seeds tried.
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.faceMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions options = unregularized(face.faceMods().options);
  ::test::Rng rng(202);
  for (std::size_t keyFrames : {1, 3, 5}) {
    // The same two focal settings as in the noise-free test, but the limits below are far wider,
    // as an exact fit can no longer be expected from noisy pins.
    for (const bool focal : {false, true}) {
      SCOPED_TRACE(std::to_string(keyFrames) + " keyframes, focal " + (focal ? "on" : "off"));
      const std::vector<double> trueArgs = randomArgs(rng, model.argsCount(), 0.6);
      Scene scene = makeScene(rng, model, geo, keyFrames, 40, trueArgs, 1500.0f,
                              focal ? 1100.0f : 1500.0f, 1.0);
      scene.arguments.estimateFocalLength = focal;
      double scale = 0.0;
      ASSERT_TRUE(reg::findRegularization(geo, scene.arguments.keyFrames, scale));
      Solver solver(model, geo, std::vector<double>(model.argsCount(), 0.0), scale, options, {}, {}, {}, SmoothingConfig());
      const SolverResult result = solver.solve(scene.arguments);
      ASSERT_TRUE(result.success);
      // One keyframe leaves depth and focal length nearly interchangeable;
      // more views pin both down.
      const bool one = keyFrames == 1;
      // The limit is per argument and applies to the worst one. True arguments reach 0.6, so 0.25
      // for a single view is a loose bound and 0.15 for several views a tighter one.
      EXPECT_LT(test::maxAbsDiff(result.modelArgs, trueArgs), one ? 0.25 : 0.15);
      if (focal) {
        EXPECT_NEAR(result.focalLength, 1500.0f, one ? 150.0f : 30.0f);
      }
      for (std::size_t k = 0; k < keyFrames; ++k) {
        EXPECT_LT(angleBetween(result.transforms[k], scene.truePoses[k]), 0.01);
        // The translation limit follows the depth ambiguity: 0.5 with a known focal length, 1.5
        // when it is searched with three or five keyframes, and 6 when it is searched with one.
        // The rotation limit above stays at 0.01 throughout.
        EXPECT_LT(glm::length(result.transforms[k].second - scene.truePoses[k].second),
                  focal ? (one ? 6.0 : 1.5) : 0.5);
      }
    }
  }
}

// The identity model with NaN displacements: every residual is NaN.
class NanModel : public model::HModel {
 public:
  explicit NanModel(const model::HModel& inner) : inner_(inner) {}
  std::uint64_t argsCount() const override { return inner_.argsCount(); }
  std::uint64_t verticesCount() const override { return inner_.verticesCount(); }
  void apply(const std::vector<double>& args, rg::Geo& geo) const override { inner_.apply(args, geo); }
  glm::dvec3 apply(const std::vector<double>& args, std::uint64_t v,
                   const glm::dvec3& p) const override {
    return inner_.apply(args, v, p);
  }
  // The list has the proper length of one entry per argument, so the failure comes from the values
  // and not from a size mismatch. The remaining methods forward to the real model and stay finite.
  std::vector<glm::dvec3> grad(const std::vector<double>&, std::uint64_t) const override {
    return std::vector<glm::dvec3>(argsCount(), glm::dvec3(std::numeric_limits<double>::quiet_NaN()));
  }

 private:
  // Held by reference, so the wrapped model must outlive this object. In the test below it belongs
  // to the shared face model.
  const model::HModel& inner_;
};

// Numerical failure is an ordinary result with success set to false, not an exception. The caller
// gets back exactly what it put in, so a failed fit cannot leave half-updated arguments or poses.
TEST(Solver, ReportsNumericalFailureWithTheStartValues) {
  const FaceModel& face = testFaceModel();
  const NanModel model(face.faceMods().model);
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions& options = face.faceMods().options;
  ::test::Rng rng(7);
  // The scene is made with the real model, which keeps the pins finite. NaN enters only when the
  // solver asks its own model for gradients.
  Scene scene = makeScene(rng, face.faceMods().model, geo, 2, 20,
                          randomArgs(rng, model.argsCount(), 0.5), 1500.0f, 1300.0f, 0.0);
  // Random start arguments instead of zeros, so that a solver which reset its arguments on failure
  // would be noticed.
  const std::vector<double> start = randomArgs(rng, model.argsCount(), 0.3);
  for (const bool focal : {false, true}) {
    SCOPED_TRACE(focal ? "focal search" : "loss cascade");
    scene.arguments.estimateFocalLength = focal;
    Solver solver(model, geo, start, 0.01, options, {}, {}, {}, SmoothingConfig());
    const SolverResult result = solver.solve(scene.arguments);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.modelArgs, start);
    EXPECT_EQ(solver.modelArgs(), start);
    ASSERT_EQ(result.transforms.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k)
      EXPECT_EQ(result.transforms[k], scene.arguments.keyFrames[k].initialTransform);
    // 1300 is the start focal length given to makeScene. The failed search reports it unchanged,
    // and without a search the value is 0 as in a successful solve.
    EXPECT_EQ(result.focalLength, focal ? 1300.0f : 0.0f);
  }
}

// Malformed input throws SolverException, in the constructor for what it can judge alone and in
// solve() for what depends on the keyframes.
TEST(Solver, RejectsMalformedInput) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.faceMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions& options = face.faceMods().options;
  const std::size_t A = model.argsCount();
  const std::vector<double> zeros(A, 0.0);
  ::test::Rng rng(3);
  const Scene scene = makeScene(rng, model, geo, 2, 10, zeros, 1500.0f, 1500.0f, 0.0);

  // Construction.
  EXPECT_THROW(Solver(model, geo, std::vector<double>(A - 1, 0.0), 0.01, options, {}, {}, {}, {}),
               SolverException);
  std::vector<double> nan = zeros;
  nan[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(Solver(model, geo, nan, 0.01, options, {}, {}, {}, {}), SolverException);
  // Valid argument indices run from 0 to A - 1, so a fixed argument A is the first one out of
  // range.
  EXPECT_THROW(Solver(model, geo, zeros, 0.01, options, {A}, {}, {}, {}), SolverException);
  EXPECT_THROW(Solver(model, geo, zeros, std::numeric_limits<double>::infinity(), options, {}, {},
                      {}, {}),
               SolverException);
  // This overload takes several argument sets; an empty list holds no arguments to start from.
  EXPECT_THROW(Solver(model, geo, std::vector<std::vector<double>>{}, 0.01, options, {}, {}, {}, {}),
               SolverException);
  model::HModelOptions badCodes = options;
  badCodes.activations[1] = 7;
  EXPECT_THROW(Solver(model, geo, zeros, 0.01, badCodes, {}, {}, {}, {}), SolverException);
  // One activation per argument is required, so a list that is one short must be refused.
  model::HModelOptions fewActivations = options;
  fewActivations.activations.pop_back();
  EXPECT_THROW(Solver(model, geo, zeros, 0.01, fewActivations, {}, {}, {}, {}), SolverException);

  // Solve arguments.
  struct Case {
    const char* name;
    std::function<void(SolverArguments&)> spoil;
    // Length of the helper vector given to the constructor. Each keyframe of the scene has 10
    // matchings, so the 11 of the last case is one too many, while 0 leaves helpers out of the
    // other cases.
    std::size_t helpers;
  };
  // Each entry spoils one thing in an otherwise valid scene, so the exception can be traced to it.
  // The scene has two keyframes, which makes index 2 the first one out of range.
  const Case cases[] = {
      {"no keyframe", [](SolverArguments& a) { a.keyFrames.clear(); }, 0},
      {"current keyframe out of range", [](SolverArguments& a) { a.currentKeyFrame = 2; }, 0},
      {"five pose flags", [](SolverArguments& a) { a.fixedDoF.pop_back(); }, 0},
      {"surface point outside the mesh",
       [&](SolverArguments& a) {
         a.keyFrames[0].matchings[0].surfacePoint.pointIdxs[2] = geo.pointsCount() + 5;
       },
       0},
      {"NaN image point",
       [](SolverArguments& a) {
         a.keyFrames[1].matchings[4].imgPos.y = std::numeric_limits<float>::quiet_NaN();
       },
       0},
      {"infinite initial translation",
       [](SolverArguments& a) {
         a.keyFrames[0].initialTransform.second.z = std::numeric_limits<float>::infinity();
       },
       0},
      {"more helpers than matchings of the last keyframe", [](SolverArguments&) {}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case; spoiling the shared scene would let one case's defect cause the
    // exception in the next.
    SolverArguments arguments = scene.arguments;
    c.spoil(arguments);
    // Construction stands outside EXPECT_THROW because it has to succeed in each case, even with
    // 11 helpers: the matchings they are compared with arrive only in solve().
    Solver solver(model, geo, zeros, 0.01, options, {}, {}, std::vector<double>(c.helpers, 2.0), {});
    EXPECT_THROW(solver.solve(arguments), SolverException);
    // The input is refused before the solver's arguments are touched.
    EXPECT_EQ(solver.modelArgs(), zeros);
  }
}

TEST(Solver, HoldsFixedArgumentsAndFixedEulerAngles) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions& options = face.emotionsMods().trackingOptions;
  ::test::Rng rng(44);
  std::vector<double> trueArgs(model.argsCount(), 0.0);
  for (std::size_t i = 0; i < trueArgs.size(); ++i) trueArgs[i] = rng.uniform(0.0, 0.5);
  Scene scene = makeScene(rng, model, geo, 1, 60, trueArgs, 1500.0f, 1500.0f, 0.0);
  // Only the x rotation fixed: Euler angles are optimised directly.
  scene.arguments.fixedDoF = {true, false, false, false, false, false};
  std::vector<double> start(model.argsCount(), 0.05);
  // True arguments lie between 0 and 0.5, so the pins pull argument 17 away from its negative
  // start. That it stays there shows it is really held and not merely fitted to the same value.
  start[16] = 0.25;
  start[17] = -0.04;  // ELU-free argument, any sign
  Solver solver(model, geo, start, 0.01, options, {16, 17}, cn::pnp::buildHuberAndTukeyBundle(), {},
                SmoothingConfig());
  const SolverResult result = solver.solve(scene.arguments);
  ASSERT_TRUE(result.success);
  EXPECT_NEAR(result.modelArgs[16], 0.25, 1e-12);
  EXPECT_NEAR(result.modelArgs[17], -0.04, 1e-12);
  // The held angle equals the perturbed start angle, not the true one, and is compared exactly
  // because it must pass through the solve unchanged.
  EXPECT_EQ(result.transforms[0].first.x, scene.arguments.keyFrames[0].initialTransform.first.x);

  // A second solve starts from the first one's arguments.
  EXPECT_EQ(solver.modelArgs(), result.modelArgs);
  const SolverResult again = solver.solve(scene.arguments);
  ASSERT_TRUE(again.success);
  EXPECT_LT(test::maxAbsDiff(again.modelArgs, result.modelArgs), 0.05);
}

TEST(Solver, KeepsArgumentsWithinTheirBounds) {
  // Pins made with arguments beyond [-1, 1] (identity activation): the fit
  // stops at the bound.
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.faceMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions options = unregularized(face.faceMods().options);
  ::test::Rng rng(12);
  std::vector<double> trueArgs(model.argsCount(), 0.0);
  // Both values lie outside the bounds, one on each side, so the upper and the lower limit are
  // tested in one fit. The other arguments are truly 0.
  trueArgs[0] = 1.8;
  trueArgs[1] = -1.6;
  const Scene scene = makeScene(rng, model, geo, 3, 40, trueArgs, 1500.0f, 1500.0f, 0.0);
  Solver solver(model, geo, std::vector<double>(model.argsCount(), 0.0), 0.01, options, {}, {}, {},
                SmoothingConfig());
  const SolverResult result = solver.solve(scene.arguments);
  ASSERT_TRUE(result.success);
  for (const double a : result.modelArgs) {
    EXPECT_LE(a, 1.0);
    EXPECT_GE(a, -1.0);
  }
  // The loop above would also accept a fit that stopped early, say at 0.7. These two checks
  // require the arguments to reach the bound itself.
  EXPECT_NEAR(result.modelArgs[0], 1.0, 1e-9);
  EXPECT_NEAR(result.modelArgs[1], -1.0, 1e-9);
}

TEST(Solver, PredictsArgumentsLinearlyInParameterForm) {
  const auto identity = fillActivationFunctions({0});
  // The last step is repeated: 0.3 + (0.3 - 0.1) = 0.5. A single set has no step to repeat and
  // comes back unchanged.
  EXPECT_NEAR(predictModelArgs({{0.1}, {0.3}}, identity)[0], 0.5, 1e-15);
  EXPECT_EQ(predictModelArgs({{0.1}}, identity)[0], 0.1);
  // Only the last two sets count. The 9.0 is older and leaves the prediction at 0.5.
  EXPECT_NEAR(predictModelArgs({{9.0}, {0.1}, {0.3}}, identity)[0], 0.5, 1e-15);
  // ELU: extrapolating toward -alpha never gives -inf or NaN.
  const auto elu = fillActivationFunctions({1});
  // Extrapolating the plain values would give 2 * -0.0999999 + 0.02 = -0.1799998, below the limit
  // of -0.1. Working in parameter form keeps the result above it.
  const double p = predictModelArgs({{-0.02}, {-0.0999999}}, elu)[0];
  EXPECT_TRUE(std::isfinite(p));
  EXPECT_GT(p, -0.1);
  // An empty history and sets of unequal length are errors, not cases with a default.
  EXPECT_THROW(predictModelArgs({}, identity), SolverException);
  EXPECT_THROW(predictModelArgs({{0.1, 0.2}, {0.3}}, identity), SolverException);
}

}  // namespace
}  // namespace mn::solver
