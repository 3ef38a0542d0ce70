/*
 * Checks the derivatives and residuals of a least-squares objective over head poses, model
 * parameters and an optional focal length. makeProblem builds random keyframes with a full
 * parameter vector and a mask; ParametersFixer reduces that vector to the free unknowns, and
 * residualsAt evaluates the objective there. The vector holds six pose values per keyframe, then
 * the model parameters, then the focal length when it is estimated. Expected values come from
 * central differences or from deforming and projecting the whole mesh. The later tests cover
 * keyframes without matchings, bad point indices, the per-point gradient and the activation
 * functions.
 */
#include "face/solver/mn_analytic_objective.h"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "face/model/mw_model.h"
#include "face/solver/solver_exception.h"
#include "solvers/lsq/matrix_cv.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "tests/face/solver/face_solver_fixture.h"

namespace mn::solver {
namespace {

using test::testFaceModel;

// The vectors full and mask have the same length and layout. A true mask entry marks a value that
// is held at its number in full, so it gets no Jacobian column.
struct Problem {
  SolverArguments arguments;
  std::vector<double> full;
  std::vector<bool> mask;
};

// Random keyframes, poses, arguments (parameter form, kept away from the
// ELU's kink at 0) and focal length over `model`.
Problem makeProblem(::test::Rng& rng, const model::HModel& model, const rg::Geo& geo,
                    std::size_t keyFrames, const std::vector<bool>& fixedDoF, bool focal,
                    bool currentOnly, const std::vector<std::size_t>& fixedArgs) {
  Problem problem;
  SolverArguments& args = problem.arguments;
  args.fixedDoF = fixedDoF;
  args.estimateFocalLength = focal;
  args.currentFocalLengthOnly = currentOnly;
  // The last keyframe is the current one. keyFrames must be at least 1, because 0 - 1 wraps around
  // in unsigned arithmetic.
  args.currentKeyFrame = keyFrames - 1;
  // The fixed degrees of freedom decide whether the three rotation values are a rotation vector or
  // Euler angles. The parameters built below have to use the same form as the objective.
  const bool rodrigues = cn::pnp::shouldUseRodrigues(fixedDoF);
  const std::size_t A = model.argsCount();
  std::vector<double> modelParams(A);
  for (double& p : modelParams) {
    p = rng.uniform(0.05, 0.8);
    // Flipping the sign half of the time gives magnitudes from 0.05 to 0.8 on both sides of zero.
    // A difference step of 1e-5 then cannot cross 0, where the ELU slope jumps from 0.1 to 1.
    if (rng.uniform() < 0.5) p = -p;
  }
  // Three keyframes, 12 arguments and a focal length give 6 * 3 + 12 + 1 = 31 entries.
  problem.full.assign(6 * keyFrames + A + (focal ? 1 : 0), 0.0);
  for (std::size_t k = 0; k < keyFrames; ++k) {
    const glm::mat4 view = test::randomView(rng);
    const auto pose = test::randomPoseInFront(rng, view);
    const float f = static_cast<float>(rng.uniform(800.0, 3000.0));
    const auto points = test::randomSurfacePoints(rng, geo, 15);
    // The image points come from the undeformed face (zero arguments), while the parameters stored
    // in full are not zero.
    args.keyFrames.push_back(
        test::makeKeyFrame(model, geo, std::vector<double>(A, 0.0), points, pose, view,
                           test::makeProjection(f)));
    // Offsets so that the residuals are not zero.
    for (auto& m : args.keyFrames.back().matchings)
      m.imgPos += glm::vec2(rng.uniformVec2(-20.0f, 20.0f));
    // The pose holds Euler angles, which are not a rotation vector. In the rotation vector form a
    // fresh random vector is used instead; it need not match the pose that made the image points,
    // since derivatives can be compared at any parameter values.
    glm::dvec3 rotation(pose.first);
    if (rodrigues) rotation = rng.uniformVec3(-1.2f, 1.2f);
    for (int j = 0; j < 3; ++j) {
      problem.full[6 * k + j] = rotation[j];
      problem.full[6 * k + 3 + j] = pose.second[j];
    }
  }
  std::copy(modelParams.begin(), modelParams.end(), problem.full.begin() + 6 * keyFrames);
  // Drawn apart from the keyframes' own focal lengths, so an objective that read the projection
  // matrix instead of the unknown would be noticed.
  if (focal) problem.full.back() = rng.uniform(600.0, 4000.0);
  problem.mask.assign(problem.full.size(), false);
  // The same six flags apply to each keyframe's pose.
  for (std::size_t k = 0; k < keyFrames; ++k)
    for (std::size_t j = 0; j < 6; ++j) problem.mask[6 * k + j] = fixedDoF[j];
  // Argument indices count from the start of the model block, so with two keyframes argument 5 is
  // entry 6 * 2 + 5 = 17.
  for (const std::size_t a : fixedArgs) problem.mask[6 * keyFrames + a] = true;
  return problem;
}

// Evaluates residuals alone: the last argument switches the Jacobian off, so an empty matrix can
// be passed. The parameters must be in the reduced form, without fixed entries. A failed
// evaluation is reported by EXPECT_TRUE, and the vector is still returned.
std::vector<double> residualsAt(const MNAnalyticObjective& objective,
                                const std::vector<double>& params) {
  std::vector<double> r(objective.measurementCount());
  cn::pnp::MatrixCv<double> unused;
  EXPECT_TRUE(objective.computeView(params, cn::pnp::ResidualRange(r), unused, false));
  return r;
}

// Shifts one free parameter at a time up and down and compares the slope of the residuals with
// that parameter's Jacobian column. The cases vary what changes the column layout or the chain
// rule: keyframe count, rotation form, fixed entries, focal length and activations.
TEST(MNAnalyticObjective, JacobianMatchesCentralDifferences) {
  const FaceModel& face = testFaceModel();
  struct Case {
    const char* name;
    bool expressions;
    std::size_t keyFrames;
    std::vector<bool> fixedDoF;
    bool focal;
    bool currentOnly;
    std::vector<std::size_t> fixedArgs;
  };
  const std::vector<bool> none(6, false);
  // In the fixedDoF lists the first three flags are the rotations and the last three the
  // translations.
  const Case cases[] = {
      {"identity model, one keyframe, rotation vector", false, 1, none, false, false, {}},
      {"identity model, three keyframes, focal", false, 3, none, true, false, {}},
      {"focal on the current keyframe only", false, 2, none, true, true, {}},
      {"expression model with ELU activations", true, 2, none, true, false, {}},
      {"Euler angles (x rotation fixed)", true, 2, {true, false, false, false, false, false},
       false, false, {}},
      {"Euler angles, fixed translation z and arguments", false, 2,
       {false, true, false, false, false, true}, true, false, {0, 5, 11}},
      {"all rotations fixed", true, 1, {true, true, true, false, false, false}, false, false, {3}},
  };
  ::test::Rng rng(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::MWModel& model = c.expressions ? face.emotionsMods().model : face.faceMods().model;
    const auto activations = fillActivationFunctions(
        c.expressions ? face.emotionsMods().trackingOptions.activations
                      : face.faceMods().options.activations);
    const rg::Geo& geo = face.geo().geo;
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const Problem problem =
          makeProblem(rng, model, geo, c.keyFrames, c.fixedDoF, c.focal, c.currentOnly, c.fixedArgs);
      const cn::pnp::ParametersFixer fixer(problem.full, problem.mask);
      const MNAnalyticObjective objective(model, geo, problem.arguments, activations, fixer, {}, {});
      // Drops the masked entries. In the case with fixed y rotation, z translation and three
      // arguments, the full length is 12 + 12 + 1 = 25; two pose values in each of two keyframes
      // and three arguments go, which leaves 18 unknowns.
      const std::vector<double> x = fixer.separateNotFixedParams(problem.full);
      ASSERT_EQ(objective.paramCount(), x.size());

      std::vector<double> r(objective.measurementCount());
      cn::pnp::MatrixCv<double> jacobian = objective.initializeJacobian();
      ASSERT_TRUE(objective.computeView(x, cn::pnp::ResidualRange(r), jacobian, true));
      // Exact equality is intended: asking for the Jacobian must not change the residuals by even
      // a rounding error.
      EXPECT_EQ(r, residualsAt(objective, x));

      for (std::size_t col = 0; col < x.size(); ++col) {
        // The step grows with the parameter so that it is not lost in rounding. A focal length of
        // 3000 is moved by 0.03, an angle of 0.5 by 1e-5.
        const double h = 1e-5 * std::max(1.0, std::abs(x[col]));
        std::vector<double> xp = x, xm = x;
        xp[col] += h;
        xm[col] -= h;
        const std::vector<double> rp = residualsAt(objective, xp);
        const std::vector<double> rm = residualsAt(objective, xm);
        // Columns differ widely in size, for example pixels per radian against pixels per unit of
        // focal length, so the tolerance is taken from each column separately.
        double scale = 0.0;
        for (std::size_t row = 0; row < r.size(); ++row)
          scale = std::max(scale, std::abs(jacobian(row, col)));
        for (std::size_t row = 0; row < r.size(); ++row) {
          const double numeric = (rp[row] - rm[row]) / (2.0 * h);
          // Relative to the column's largest entry, plus the rounding floor
          // of differencing pixel coordinates of about 1e3 with step h.
          ASSERT_NEAR(jacobian(row, col), numeric, 1e-6 * scale + 5e-8)
              << "row " << row << " column " << col;
        }
      }
    }
  }
}

TEST(MNAnalyticObjective, ResidualsAreProjectionsOfTheDeformedMesh) {
  // Against a direct evaluation: deform the whole mesh with apply(), pose
  // it, project it with P V M and interpolate the surface point.
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const auto activations = fillActivationFunctions(face.emotionsMods().options.activations);
  ::test::Rng rng(5);
  std::vector<double> params(model.argsCount());
  for (double& p : params) p = rng.uniform(-0.9, 0.9);
  std::vector<double> args(params.size());
  // apply() takes activated arguments, whereas the objective takes the raw parameters and
  // activates them itself. Both sides need their own form to describe the same face.
  for (std::size_t i = 0; i < params.size(); ++i) args[i] = activations[i]->calcFunction(params[i]);

  // A copy is deformed, because the objective below still needs the neutral mesh.
  rg::Geo deformed = face.geo().geo;
  model.apply(args, deformed);
  const glm::mat4 view = test::randomView(rng);
  const auto pose = test::randomPoseInFront(rng, view);
  const glm::mat4 projection = test::makeProjection(1700.0f);
  const auto points = test::randomSurfacePoints(rng, deformed, 30);

  SolverArguments arguments;
  // Zero arguments put the image points on the neutral face, so the residuals measure the
  // deformation and are not trivially zero.
  arguments.keyFrames.push_back(test::makeKeyFrame(model, face.geo().geo,
                                                   std::vector<double>(args.size(), 0.0), points,
                                                   pose, view, projection));
  std::vector<double> full;
  const std::vector<double> rotation = {pose.first.x, pose.first.y, pose.first.z};
  // Rotation vector of the pose for the Rodrigues layout.
  const glm::dquat q = glm::quat_cast(glm::dmat3(math::toMat4<double>(glm::dvec3(pose.first), glm::dvec3(0.0))));
  const double angle = 2.0 * std::acos(std::clamp(q.w, -1.0, 1.0));
  // Without the test on the sine, a pose with no rotation would divide by zero; its rotation
  // vector is simply zero.
  const glm::dvec3 axis = std::abs(std::sin(angle / 2)) > 1e-12 ? glm::dvec3(q.x, q.y, q.z) / std::sin(angle / 2) : glm::dvec3(0.0);
  const glm::dvec3 rv = axis * angle;
  full = {rv.x, rv.y, rv.z, pose.second.x, pose.second.y, pose.second.z};
  full.insert(full.end(), params.begin(), params.end());
  // An empty mask fixes nothing, so full can be passed to the objective without reducing it.
  const cn::pnp::ParametersFixer fixer(full, {});
  const MNAnalyticObjective objective(model, face.geo().geo, arguments, activations, fixer, {}, {});
  const std::vector<double> r = residualsAt(objective, full);

  const glm::mat4 pvm = projection * view * math::toMat4<float>(pose);
  for (std::size_t i = 0; i < points.size(); ++i) {
    glm::dvec3 p(0.0);
    for (int c = 0; c < 3; ++c)
      p += static_cast<double>(points[i].barycentric[c]) *
           glm::dvec3(deformed.point(points[i].pointIdxs[c]));
    const glm::dvec4 h = glm::dmat4(pvm) * glm::dvec4(p, 1.0);
    const auto& m = arguments.keyFrames[0].matchings[i];
    // Each matching owns two rows, x then y, and the sign is projection minus image position. The
    // tolerance leaves room for the single precision matrix product.
    EXPECT_NEAR(r[2 * i], h.x / h.w - m.imgPos.x, 2e-3);
    EXPECT_NEAR(r[2 * i + 1], h.y / h.w - m.imgPos.y, 2e-3);
  }
}

TEST(MNAnalyticObjective, KeyFrameWithoutMatchingsAddsNoRows) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.faceMods().model;
  const auto activations = fillActivationFunctions(face.faceMods().options.activations);
  ::test::Rng rng(8);
  Problem problem = makeProblem(rng, model, face.geo().geo, 3, std::vector<bool>(6, false), true,
                                true, {});
  // The keyframe loses its rows but keeps its pose in the parameter vector, as columns 6 to 11.
  // With 15 matchings in the other two keyframes, 60 rows remain and the last 30 belong to the
  // current one.
  problem.arguments.keyFrames[1].matchings.clear();
  problem.arguments.currentKeyFrame = 2;
  const cn::pnp::ParametersFixer fixer(problem.full, problem.mask);
  const MNAnalyticObjective objective(model, face.geo().geo, problem.arguments, activations, fixer,
                                      {}, {});
  const std::size_t rows0 = 2 * problem.arguments.keyFrames[0].matchings.size();
  ASSERT_EQ(objective.measurementCount(), rows0 + 2 * problem.arguments.keyFrames[2].matchings.size());
  std::vector<double> r(objective.measurementCount());
  cn::pnp::MatrixCv<double> jacobian = objective.initializeJacobian();
  ASSERT_TRUE(objective.computeView(problem.full, cn::pnp::ResidualRange(r), jacobian, true));
  // The focal column is non-zero only on the current keyframe's rows, and
  // the pose columns of the empty keyframe stay zero.
  const std::size_t focal = objective.paramCount() - 1;
  for (std::size_t row = 0; row < r.size(); ++row) {
    if (row < rows0) {
      EXPECT_EQ(jacobian(row, focal), 0.0);
    } else {
      // The derivative by focal length is the point's offset from the optical axis divided by its
      // depth, so it would vanish only for a point exactly on the axis in x or y.
      EXPECT_NE(jacobian(row, focal), 0.0);
    }
    for (std::size_t j = 6; j < 12; ++j) EXPECT_EQ(jacobian(row, j), 0.0);
  }
}

TEST(MNAnalyticObjective, RejectsSurfacePointsOutsideTheModel) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.faceMods().model;
  const auto activations = fillActivationFunctions(face.faceMods().options.activations);
  ::test::Rng rng(9);
  Problem problem = makeProblem(rng, model, face.geo().geo, 1, std::vector<bool>(6, false), false,
                                false, {});
  // The point count is the smallest invalid index, one past the last point. The constructor must
  // notice it, before anything is evaluated.
  problem.arguments.keyFrames[0].matchings[3].surfacePoint.pointIdxs[1] = face.geo().geo.pointsCount();
  const cn::pnp::ParametersFixer fixer(problem.full, problem.mask);
  EXPECT_THROW(MNAnalyticObjective(model, face.geo().geo, problem.arguments, activations, fixer, {},
                                   {}),
               SolverException);
}

TEST(MNAnalyticObjective, DeformSurfacePointFollowsWeightsAndGrad) {
  const FaceModel& face = testFaceModel();
  const model::MWModel& model = face.emotionsMods().model;
  const rg::Geo& geo = face.geo().geo;
  const auto activations = fillActivationFunctions(face.emotionsMods().options.activations);
  ::test::Rng rng(21);
  const auto points = test::randomSurfacePoints(rng, geo, 5);
  std::vector<double> params(model.argsCount());
  for (double& p : params) p = rng.uniform(-0.9, 0.9);
  std::vector<double> args(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) args[i] = activations[i]->calcFunction(params[i]);
  for (const rg::SurfacePoint& sp : points) {
    // Same corners and weights give the same point; doubled weights double it.
    rg::SurfacePoint doubled = sp;
    // The result is linear in the weights, so they must not be normalised to a sum of 1 on the
    // way.
    doubled.barycentric *= 2.0f;
    const glm::dvec3 p = deformSurfacePoint(model, geo, args, sp);
    const glm::dvec3 p2 = deformSurfacePoint(model, geo, args, doubled);
    EXPECT_NEAR(glm::length(p2 - 2.0 * p), 0.0, 1e-9);
    // fillGrad against central differences in parameter form.
    std::vector<glm::dvec3> grads;
    // fillGrad takes raw parameters and deformSurfacePoint takes activated arguments. The gradient
    // therefore includes the slope of the activation function.
    fillGrad(model, params, sp, activations, grads);
    ASSERT_EQ(grads.size(), params.size());
    for (std::size_t a = 0; a < params.size(); ++a) {
      std::vector<double> ap = args, am = args;
      const double h = 1e-6;
      // The step is applied before the activation, so the numeric slope contains the same chain
      // rule factor. The other arguments keep their values.
      ap[a] = activations[a]->calcFunction(params[a] + h);
      am[a] = activations[a]->calcFunction(params[a] - h);
      const glm::dvec3 numeric = (deformSurfacePoint(model, geo, ap, sp) -
                                  deformSurfacePoint(model, geo, am, sp)) / (2.0 * h);
      EXPECT_NEAR(glm::length(grads[a] - numeric), 0.0, 1e-6 * (1.0 + glm::length(numeric)));
    }
  }
}

TEST(ActivationFunction, ValuesDerivativesAndInverses) {
  const ELUActivationFunction elu;
  const IdentityActivationFunction identity;
  // With alpha = 0.1, the value at -1 is 0.1 * (0.3679 - 1) = -0.0632 and the slope is 0.1 *
  // 0.3679 = 0.0368. The inverse is checked more loosely because its input is the rounded value.
  EXPECT_NEAR(elu.calcFunction(-1.0), 0.1 * (std::exp(-1.0) - 1.0), 1e-15);
  EXPECT_NEAR(elu.calcFunction(-1.0), -0.0632, 1e-4);
  EXPECT_NEAR(elu.calcDerivative(-1.0), 0.0368, 1e-4);
  EXPECT_NEAR(elu.calcInverse(-0.0632), -1.0, 1e-3);
  EXPECT_EQ(elu.calcFunction(0.7), 0.7);
  EXPECT_EQ(elu.calcInverse(0.7), 0.7);
  EXPECT_EQ(identity.calcInverse(-3.5), -3.5);
  // Arguments at or below -alpha (stored or extrapolated values) keep a
  // finite parameter.
  for (const double y : {-0.1, -0.2, -5.0, -1e300}) {
    SCOPED_TRACE(y);
    EXPECT_TRUE(std::isfinite(elu.calcInverse(y)));
    EXPECT_TRUE(std::isfinite(elu.calcFunction(elu.calcInverse(y))));
  }
}

TEST(ActivationFunction, FillSharesOneObjectPerCodeAndRejectsUnknownCodes) {
  const auto functions = fillActivationFunctions({0, 1, 1, 0});
  ASSERT_EQ(functions.size(), 4u);
  // Equality here compares the pointers: equal codes share one object, wherever they stand in the
  // list.
  EXPECT_EQ(functions[0], functions[3]);
  EXPECT_EQ(functions[1], functions[2]);
  EXPECT_NE(functions[0], functions[1]);
  // One unknown code rejects the whole list, even next to a valid one.
  EXPECT_THROW(fillActivationFunctions({0, 2}), SolverException);
}

}  // namespace
}  // namespace mn::solver
