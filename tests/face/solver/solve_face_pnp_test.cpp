/*
 * Runs a solver for head pose, expression arguments and optional focal length on synthetic frames
 * whose true answer is known. makeFrame projects random surface points with the true values,
 * displaces some of them as outliers and hands out a perturbed start pose. The tests pass that
 * start to solveFacePnP and then measure the rotation, translation and argument errors or
 * reproject the points. findInliers is checked with solved frames and with simple matrices, where
 * the expected distances are known.
 */
#include "face/solver/solve_face_pnp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/rigidity.h"
#include "face/solver/solver_exception.h"
#include "tests/face/solver/face_solver_fixture.h"

namespace mn::solver {
namespace {

using test::testFaceModel;

// Gives findInliers the interface it takes, over a model and a geometry that this class does not
// own. Both are held by reference and must outlive the object.
class TestFaceModel : public SolverFaceModelI {
 public:
  TestFaceModel(const model::MWModel& model, const rg::Geo& geo) : model_(model), geo_(geo) {}
  const model::MWModel& mods() const override { return model_; }
  const rg::Geo& modelGeometry() const override { return geo_; }
  double residualsWeightScaleAt(double) const override { return 0.0025; }
  bool blinkingEnabled() const override { return true; }

 private:
  const model::MWModel& model_;
  const rg::Geo& geo_;
};

// surfacePoints and imagePoints belong together by index, and outliers holds indices into them.
// mvp carries the start values that the solver sees, whereas truePose and trueArgs serve only for
// comparison.
struct Frame {
  cn::scene::Mvp mvp;  // model = the start pose
  std::pair<glm::vec3, glm::vec3> truePose;
  std::vector<double> trueArgs;
  std::vector<rg::SurfacePoint> surfacePoints;
  std::vector<glm::vec2> imagePoints;
  std::set<std::uint64_t> outliers;
};

// A tracked frame of the expression model: `count` points, the listed ones
// moved 30 to 80 px away from their projection, the start pose perturbed.
Frame makeFrame(::test::Rng& rng, const model::MWModel& model, const rg::Geo& geo,
                std::size_t count, std::size_t outliers, float focal, float startFocal) {
  Frame frame;
  const auto activations = fillActivationFunctions(
      testFaceModel().emotionsMods().trackingOptions.activations);
  frame.trueArgs.resize(model.argsCount());
  // The truth is drawn as parameters and then activated, so the solver can reach it. Under ELU,
  // -0.4 becomes 0.1 * (0.6703 - 1) = -0.033.
  for (std::size_t i = 0; i < frame.trueArgs.size(); ++i)
    frame.trueArgs[i] = activations[i]->calcFunction(rng.uniform(-0.4, 0.6));
  const glm::mat4 view = test::randomView(rng);
  frame.truePose = test::randomPoseInFront(rng, view, 0.4f);
  frame.surfacePoints = test::randomSurfacePoints(rng, geo, count);
  // The image points use the true focal length; the start value goes only into frame.mvp at the
  // end.
  const glm::mat4 projection = test::makeProjection(focal);
  for (const auto& sp : frame.surfacePoints)
    frame.imagePoints.push_back(glm::vec2(test::projectSurfacePoint(
        model, geo, frame.trueArgs, sp, frame.truePose, view, projection)));
  // A set ignores repeated indices, so the loop runs until enough different ones are drawn. The
  // caller must not ask for more outliers than points, or it would never end.
  while (frame.outliers.size() < outliers)
    frame.outliers.insert(static_cast<std::uint64_t>(rng.uniformInt(0, count - 1)));
  for (const std::uint64_t i : frame.outliers) {
    const double angle = rng.uniform(0.0, 6.283185307179586);
    const double distance = rng.uniform(30.0, 80.0);
    // An angle and a distance give a shift of exactly that length. The smallest, 30 px, lies well
    // outside the 10 px bound used for inliers below.
    frame.imagePoints[i] += glm::vec2(static_cast<float>(distance * std::cos(angle)),
                                      static_cast<float>(distance * std::sin(angle)));
  }
  // Each angle is moved by up to 0.05 radians and each translation component by up to 1 unit,
  // which keeps the start close to the truth, as between neighbouring frames.
  auto start = frame.truePose;
  start.first += rng.uniformVec3(-0.05f, 0.05f);
  start.second += rng.uniformVec3(-1.0f, 1.0f);
  frame.mvp.model = math::toMat4<float>(start);
  frame.mvp.view = view;
  // The inverse is stored beside the view and must be updated with it.
  frame.mvp.inverseView = glm::inverse(view);
  frame.mvp.projection = test::makeProjection(startFocal);
  return frame;
}

// Returns the angle of the rotation that leads from one pose to the other, so different Euler
// angles for the same orientation count as equal. The absolute value is needed because q and -q
// are the same rotation, and the minimum keeps rounding from pushing acos out of its domain. A dot
// product of 0.99995 gives 2 * 0.01 = 0.02 radians.
double angleBetween(const std::pair<glm::vec3, glm::vec3>& a,
                    const std::pair<glm::vec3, glm::vec3>& b) {
  const glm::dquat qa = glm::quat_cast(math::toMat4<double>(glm::dvec3(a.first), glm::dvec3(0.0)));
  const glm::dquat qb = glm::quat_cast(math::toMat4<double>(glm::dvec3(b.first), glm::dvec3(0.0)));
  return 2.0 * std::acos(std::min(1.0, std::abs(glm::dot(qa, qb))));
}

TEST(SolveFacePnP, TracksOneFrameAndFindsTheTrueInliers) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions& options = face.emotionsMods().trackingOptions;
  const TestFaceModel solverFaceModel(model, geo);
  ::test::Rng rng(31);
  for (int trial = 0; trial < 4; ++trial) {
    for (const bool focal : {false, true}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + (focal ? ", focal" : ""));
      // The focal search runs without a robust loss: its frames carry no
      // outliers (the engine's consensus removes them beforehand).
      const Frame frame =
          makeFrame(rng, model, geo, 70, focal ? 0 : 8, 1500.0f, focal ? 1250.0f : 1500.0f);
      const double scale = reg::calculateRegularization(geo, frame.mvp);
      ot::tracking::ExecutorResult result;
      // A stale value, so that the 0 expected without a focal search proves that the solver writes
      // this field.
      result.projectionScale = 123.0f;
      // The arguments start at zero, the neutral face, in a list with a single entry.
      ASSERT_TRUE(solveFacePnP(model, geo, options, {std::vector<double>(model.argsCount(), 0.0)},
                               scale, frame.mvp, std::vector<bool>(6, false), {},
                               SmoothingConfig(), focal, frame.surfacePoints, frame.imagePoints, {},
                               result));
      ASSERT_EQ(result.transforms.size(), 1u);
      ASSERT_EQ(result.modelArgs.size(), model.argsCount());
      EXPECT_LT(angleBetween(result.transforms[0], frame.truePose), 0.02);
      // Focal length and depth can partly make up for each other: at a depth of 60, a focal error
      // of 1 percent is balanced by a shift of about 0.6. The bound is therefore wider when both
      // are estimated.
      EXPECT_LT(glm::length(result.transforms[0].second - frame.truePose.second), focal ? 3.0 : 0.5);
      if (focal) {
        EXPECT_NEAR(result.projectionScale, 1500.0f, 120.0f);
      } else {
        EXPECT_EQ(result.projectionScale, 0.0f);
      }

      // Inliers at 5 x the 2 px error bound of a 1920 x 1080 frame.
      cn::scene::Mvp solved = frame.mvp;
      solved.model = math::toMat4<float>(result.transforms[0]);
      // The solved focal length has to go into both diagonal entries. With the start value of 1250
      // left in place, correct points would project to the wrong pixels and drop out of the
      // inliers.
      if (focal) {
        solved.projection[0][0] = result.projectionScale;
        solved.projection[1][1] = result.projectionScale;
      }
      const glm::mat4 matrix = solved.projection * solved.view * solved.model;
      const std::vector<std::uint64_t> inliers = findInliers(
          solverFaceModel, result.modelArgs, matrix, frame.surfacePoints, frame.imagePoints, 10.0);
      // Built in ascending order, because the comparison below is between vectors and depends on
      // order as well as content.
      std::vector<std::uint64_t> expected;
      for (std::uint64_t i = 0; i < frame.surfacePoints.size(); ++i)
        if (!frame.outliers.count(i)) expected.push_back(i);
      EXPECT_EQ(inliers, expected);
    }
  }
}

TEST(SolveFacePnP, RecoversExpressionArgumentsFromExactPoints) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  // A copy, since the fixture's options are shared by the other tests and the regularizations are
  // replaced here.
  model::HModelOptions options = face.emotionsMods().trackingOptions;
  options.regularizations.clear();
  for (std::uint64_t j = 0; j < model.argsCount(); ++j) {
    model::RegularizationDescription d;
    // Both indices name the same argument, so there is one term per argument and none that couples
    // two of them.
    d.firstArg = d.secondArg = j;
    d.functionType = 0;
    options.regularizations.push_back(d);
  }
  ::test::Rng rng(32);
  // With no outliers and the true focal length as start, the remaining error comes from the solver
  // and from rounding.
  Frame frame = makeFrame(rng, model, geo, 200, 0, 1500.0f, 1500.0f);
  // Extra surface points beyond the image points are ignored.
  frame.surfacePoints.push_back(frame.surfacePoints.front());
  ot::tracking::ExecutorResult result;
  ASSERT_TRUE(solveFacePnP(model, geo, options, {std::vector<double>(model.argsCount(), 0.0)},
                           0.0025, frame.mvp, std::vector<bool>(6, false), {}, SmoothingConfig(),
                           false, frame.surfacePoints, frame.imagePoints, {}, result));
  // The fit explains the points to a small fraction of a pixel. On this
  // coarse test mesh two mouth modes move nearly the same points, so the
  // arguments themselves are pinned down less tightly than the pose.
  double worst = 0.0;
  // Runs over the image points, because surfacePoints is now one entry longer.
  for (std::size_t i = 0; i < frame.imagePoints.size(); ++i) {
    const glm::dvec2 p =
        test::projectSurfacePoint(model, geo, result.modelArgs, frame.surfacePoints[i],
                                  result.transforms[0], frame.mvp.view, frame.mvp.projection);
    worst = std::max(worst, glm::length(p - glm::dvec2(frame.imagePoints[i])));
  }
  EXPECT_LT(worst, 0.05);
  // The bound on the arguments is loose on purpose, while the pose bounds below are tight.
  EXPECT_LT(test::maxAbsDiff(result.modelArgs, frame.trueArgs), 0.2);
  EXPECT_LT(angleBetween(result.transforms[0], frame.truePose), 1e-5);
  EXPECT_LT(glm::length(result.transforms[0].second - frame.truePose.second), 1e-3);
}

TEST(SolveFacePnP, HelperPointsAndOutOfRangeStartFocal) {
  // The last three points are user tracks with a 1 px tolerance; the start
  // focal length 100 lies below the search's bounds and is clamped.
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions& options = face.emotionsMods().trackingOptions;
  ::test::Rng rng(35);
  const Frame frame = makeFrame(rng, model, geo, 40, 0, 1500.0f, 100.0f);
  for (const bool focal : {false, true}) {
    SCOPED_TRACE(focal ? "focal" : "fixed focal");
    // Both passes share the frame, so each works on its own copy. Without a focal search the start
    // value of 100 could not be corrected, and the true 1500 is put in first.
    cn::scene::Mvp mvp = frame.mvp;
    if (!focal) mvp.projection = test::makeProjection(1500.0f);
    ot::tracking::ExecutorResult result;
    // Three tolerances for 40 points: the list is matched to the end of the point list, not to its
    // start.
    ASSERT_TRUE(solveFacePnP(model, geo, options, {std::vector<double>(model.argsCount(), 0.0)},
                             0.0025, mvp, std::vector<bool>(6, false), {}, SmoothingConfig(), focal,
                             frame.surfacePoints, frame.imagePoints, {1.0, 1.0, 1.0}, result));
    EXPECT_LT(angleBetween(result.transforms[0], frame.truePose), 0.02);
    if (focal) {
      // The result has to respect the lower bound of the search even though the start value was
      // below it.
      EXPECT_GE(result.projectionScale, 200.0f);
      EXPECT_NEAR(result.projectionScale, 1500.0f, 150.0f);
    }
    cn::scene::Mvp solved = mvp;
    solved.model = math::toMat4<float>(result.transforms[0]);
    if (focal) solved.projection = test::makeProjection(result.projectionScale);
    // Checks points 37 to 39 of 40, the ones that were given a tolerance.
    for (std::size_t i = frame.imagePoints.size() - 3; i < frame.imagePoints.size(); ++i) {
      const glm::dvec2 p = test::projectSurfacePoint(model, geo, result.modelArgs,
                                                     frame.surfacePoints[i], result.transforms[0],
                                                     solved.view, solved.projection);
      EXPECT_LT(glm::length(p - glm::dvec2(frame.imagePoints[i])), 2.0);
    }
  }
}

TEST(SolveFacePnP, RejectsMismatchedInput) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  const model::HModelOptions& options = face.emotionsMods().trackingOptions;
  ::test::Rng rng(33);
  const Frame frame = makeFrame(rng, model, geo, 10, 0, 1500.0f, 1500.0f);
  const std::vector<double> zeros(model.argsCount(), 0.0);
  ot::tracking::ExecutorResult result;
  // One surface point too few for the image points, which is an error; the opposite surplus is
  // accepted by solveFacePnP.
  std::vector<rg::SurfacePoint> fewer(frame.surfacePoints.begin(), frame.surfacePoints.end() - 1);
  EXPECT_THROW(solveFacePnP(model, geo, options, {zeros}, 0.0025, frame.mvp,
                            std::vector<bool>(6, false), {}, SmoothingConfig(), false, fewer,
                            frame.imagePoints, {}, result),
               SolverException);
  // An empty list of start arguments is refused as well.
  EXPECT_THROW(solveFacePnP(model, geo, options, {}, 0.0025, frame.mvp, std::vector<bool>(6, false),
                            {}, SmoothingConfig(), false, frame.surfacePoints, frame.imagePoints, {},
                            result),
               SolverException);
  // The refused calls must not have written part of a result.
  EXPECT_TRUE(result.transforms.empty());
  EXPECT_TRUE(result.modelArgs.empty());

  const TestFaceModel solverFaceModel(model, geo);
  // Here the surplus is on the surface side. findInliers is stricter than solveFacePnP and wants
  // equal counts.
  std::vector<glm::vec2> fewerImages(frame.imagePoints.begin(), frame.imagePoints.end() - 1);
  EXPECT_THROW(findInliers(solverFaceModel, zeros, glm::mat4(1.0f), frame.surfacePoints, fewerImages,
                           5.0),
               SolverException);
}

TEST(FindInliers, ThresholdAndDegenerateCases) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  const TestFaceModel solverFaceModel(model, geo);
  const std::vector<double> args(model.argsCount(), 0.1);
  EXPECT_TRUE(findInliers(solverFaceModel, args, glm::mat4(1.0f), {}, {}, 5.0).empty());

  // An affine map: the image point of an exact point reprojects exactly.
  ::test::Rng rng(4);
  const auto points = test::randomSurfacePoints(rng, geo, 3);
  // Scales by 10 and then moves by (100, 50). The bottom row stays (0, 0, 0, 1), so w is 1 and no
  // perspective is involved: an x of 2 lands at 10 * 2 + 100 = 120.
  glm::mat4 matrix(10.0f);
  matrix[3] = glm::vec4(100.0f, 50.0f, 0.0f, 1.0f);
  std::vector<glm::vec2> images;
  for (const auto& sp : points) {
    const glm::dvec3 p = deformSurfacePoint(model, geo, args, sp);
    const glm::dvec4 h = glm::dmat4(matrix) * glm::dvec4(p, 1.0);
    images.push_back(glm::vec2(static_cast<float>(h.x / h.w), static_cast<float>(h.y / h.w)));
  }
  // Moves one point by exactly 3 px, to sit right on the threshold tested below.
  images[1].x += 3.0f;
  // The comparison includes the threshold itself: a distance of 0 passes at 0, and a distance of 3
  // passes at 3.
  EXPECT_EQ(findInliers(solverFaceModel, args, matrix, points, images, 0.0),
            (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(findInliers(solverFaceModel, args, matrix, points, images, 3.0),
            (std::vector<std::uint64_t>{0, 1, 2}));
  // w = 0 for every point: never an inlier.
  glm::mat4 flat = matrix;
  // glm indexes the column first, so these four entries are the bottom row, and w becomes 0
  // whatever the point is.
  flat[3][3] = 0.0f;
  flat[0][3] = flat[1][3] = flat[2][3] = 0.0f;
  // The huge threshold shows that such points are refused because of w and not because of their
  // distance.
  EXPECT_TRUE(findInliers(solverFaceModel, args, flat, points, images, 1e9).empty());
}

}  // namespace
}  // namespace mn::solver
