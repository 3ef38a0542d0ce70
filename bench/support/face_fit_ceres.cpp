/*
 * Solves a face fit with Ceres and prices parameter vectors with the face solver's own objective,
 * so that two solutions can be compared by one cost. Pins become two-row residual blocks over a
 * pose, the shared arguments and, when estimated, a shared focal length; the options add one block
 * of penalty rows. The vector that links the functions holds six numbers per keyframe, then the
 * raw arguments, then the focal length if estimated. Raw means before activation, so a solver
 * result must first be taken back through the inverse activations.
 */
#include "bench/support/face_fit_ceres.h"

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"
#include "face/solver/activation_function.h"
#include "face/solver/face_argument_regularization.h"
#include "face/solver/mn_analytic_objective.h"
#include "face/solver/solver.h"
#include "solvers/lsq/regularization.h"
#include "solvers/pnp/detail/pose_parameters.h"

namespace bench {
namespace {

// Code 0 is the identity. Other codes leave x alone from 0 upwards and flatten it below: x = -1
// gives 0.1 * (0.368 - 1), about -0.063. It is a template because Ceres calls it with its
// derivative-carrying numbers as well as with doubles.
template <typename T>
T activation(std::uint64_t code, const T& x) {
  if (code == 0) return x;
  if (x >= T(0.0)) return x;
  return 0.1 * (ceres::exp(x) - 1.0);
}

// One pin: the deformed point (neutral + displacements . arguments), posed
// by an angle-axis rotation and a translation, projected like the objective.
template <int A, bool Focal>
struct PinResidual {
  glm::dvec3 neutral;
  std::vector<glm::dvec3> displacements;
  // Borrowed from the fit's options, which must outlive the solve.
  const std::vector<std::uint64_t>* codes;
  glm::dmat4 view;  // z negated
  double fx, fy, ox, oy, u, v, weight;

  // `pose` holds the angle-axis vector in 0..2 and the translation in 3..5. A null `focal` selects
  // the stored fx and fy; otherwise the one estimated value serves both axes.
  template <typename T>
  bool evaluate(const T* pose, const T* params, const T* focal, T* residual) const {
    T p[3] = {T(neutral.x), T(neutral.y), T(neutral.z)};
    for (int a = 0; a < A; ++a) {
      const T arg = activation((*codes)[a], params[a]);
      p[0] += arg * displacements[a].x;
      p[1] += arg * displacements[a].y;
      p[2] += arg * displacements[a].z;
    }
    T q[3];
    ceres::AngleAxisRotatePoint(pose, p, q);
    for (int i = 0; i < 3; ++i) q[i] += pose[3 + i];
    T c[3];
    // glm stores columns first, so view[column][r] walks along row r, and view[3] is the
    // translation.
    for (int r = 0; r < 3; ++r)
      c[r] = view[0][r] * q[0] + view[1][r] * q[1] + view[2][r] * q[2] + view[3][r];
    const T fxT = focal ? focal[0] : T(fx);
    const T fyT = focal ? focal[0] : T(fy);
    residual[0] = weight * (fxT * c[0] / c[2] + ox - u);
    residual[1] = weight * (fyT * c[1] / c[2] + oy - v);
    return true;
  }
  template <typename T>
  bool operator()(const T* pose, const T* params, T* residual) const {
    return evaluate(pose, params, static_cast<const T*>(nullptr), residual);
  }
  template <typename T>
  bool operator()(const T* pose, const T* params, const T* focal, T* residual) const {
    return evaluate(pose, params, focal, residual);
  }
};

// The argument penalty rows of the options.
template <int A>
struct PenaltyResidual {
  // Not owned; the row count given to Ceres must equal this vector's size, as one residual is
  // written per term.
  const std::vector<mn::model::RegularizationDescription>* terms;
  template <typename T>
  bool operator()(const T* params, T* residual) const {
    for (std::size_t i = 0; i < terms->size(); ++i) {
      const auto& d = (*terms)[i];
      // A term naming the same argument twice pulls it towards `center`. With two different
      // arguments it pulls them together and `center` plays no part. Both work on raw parameters,
      // before activation.
      const T x = d.firstArg == d.secondArg ? params[d.firstArg] - d.center
                                             : params[d.firstArg] - params[d.secondArg];
      const double w = d.weight;
      switch (d.functionType) {
        // The weight is ignored here and the row is kept all but zero, so the term holds its place
        // without steering the fit.
        case 0: residual[i] = 1e-10 * x; break;
        case 1: residual[i] = w * x; break;
        // Ceres squares the row again, so the cost grows with the fourth power: w = 2 and x = 0.5
        // give a row of 0.5 and a cost of 0.125.
        case 2: residual[i] = w * x * x; break;
        // A steep line below 0 and a log barrier above it, meeting at 0. With w = 1, x = 0.5 gives
        // 0.69, and the row grows without limit as x nears 1.
        default: residual[i] = x < T(0.0) ? 100.0 * x : -w * ceres::log(1.0 - x); break;
      }
    }
    return true;
  }
};

// The argument count is a template parameter because automatic differentiation here takes its
// block sizes at compile time.
template <int A>
CeresFaceFitResult solveWithCeres(const FaceFit& fit) {
  const rg::Geo& geo = fit.geo;
  const mn::solver::SolverArguments& arguments = fit.arguments;
  const std::size_t K = arguments.keyFrames.size();
  const bool withFocal = arguments.estimateFocalLength;
  const double weight = fit.scale * fit.options.residualsWeight;
  const std::vector<double> zeros(A, 0.0);
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.max_num_iterations = 20;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;

  // Starting values, in the objective's layout.
  std::vector<std::array<double, 6>> poses(K);
  for (std::size_t k = 0; k < K; ++k) {
    const auto rt = cn::pnp::detail::matrixToRotationTranslationVec(
        math::toMat4<float>(arguments.keyFrames[k].initialTransform), true);
    std::copy(rt.begin(), rt.end(), poses[k].begin());
  }
  std::vector<double> params(A, 0.0);
  // A single focal length is shared by all keyframes and starts from the current keyframe's
  // projection.
  double focal = arguments.keyFrames[arguments.currentKeyFrame].mvp.projection[0][0];

  ceres::Problem problem;
  for (std::size_t k = 0; k < K; ++k) {
    const auto& kf = arguments.keyFrames[k];
    const glm::dmat4 view = mn::solver::negateZ(glm::dmat4(kf.mvp.view));
    const glm::dmat4 P(kf.mvp.projection);
    for (const auto& m : kf.matchings) {
      PinResidual<A, true> pin;
      pin.neutral = glm::dvec3(0.0);
      pin.displacements.assign(A, glm::dvec3(0.0));
      for (int i = 0; i < 3; ++i) {
        const double w = m.surfacePoint.barycentric[i];
        pin.neutral += w * glm::dvec3(geo.point(m.surfacePoint.pointIdxs[i]));
        // The displacements are read once, at zero arguments, and mixed by the barycentric
        // weights, since the residual treats the point as linear in the activated arguments.
        const auto g = fit.model.grad(zeros, m.surfacePoint.pointIdxs[i]);
        for (int a = 0; a < A; ++a) pin.displacements[a] += w * g[a];
      }
      pin.codes = &fit.options.activations;
      pin.view = view;
      pin.fx = P[0][0];
      pin.fy = P[1][1];
      // For a projection with w = -z, (P00 x + P20 z) / w equals P00 x / -z - P20. The view's z is
      // already negated, so only the offset needs the minus sign.
      pin.ox = -P[2][0];
      pin.oy = -P[2][1];
      pin.u = m.imgPos.x;
      pin.v = m.imgPos.y;
      pin.weight = weight;
      // A null loss means plain squares. The problem takes ownership of the loss and of the cost
      // function, which in turn owns its functor, so nothing is deleted here.
      ceres::LossFunction* loss = fit.huberWidth > 0.0 ? new ceres::HuberLoss(fit.huberWidth) : nullptr;
      if (withFocal) {
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<PinResidual<A, true>, 2, 6, A, 1>(new PinResidual<A, true>(pin)),
            loss, poses[k].data(), params.data(), &focal);
      } else {
        auto* plain = new PinResidual<A, false>{pin.neutral, pin.displacements, pin.codes, pin.view, pin.fx,
                                                pin.fy, pin.ox, pin.oy, pin.u, pin.v, pin.weight};
        problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PinResidual<A, false>, 2, 6, A>(plain), loss,
                                 poses[k].data(), params.data());
      }
    }
  }
  // The number of rows is known only from the options, hence the dynamic residual count.
  auto* penalty = new PenaltyResidual<A>{&fit.options.regularizations};
  problem.AddResidualBlock(new ceres::AutoDiffCostFunction<PenaltyResidual<A>, ceres::DYNAMIC, A>(
                               penalty, static_cast<int>(fit.options.regularizations.size())),
                           nullptr, params.data());
  for (int a = 0; a < A; ++a) {
    problem.SetParameterLowerBound(params.data(), a, -1.0);
    problem.SetParameterUpperBound(params.data(), a, 1.0);
  }
  // Bounds can be set only on a parameter block the problem already knows, so this follows the
  // adding of the pins.
  if (withFocal) {
    problem.SetParameterLowerBound(&focal, 0, 200.0);
    problem.SetParameterUpperBound(&focal, 0, 200000.0);
  }
  ceres::Solver::Summary summary;
  if (!withFocal) {
    ceres::Solve(options, &problem, &summary);
  } else {
    // The same four starts; each continues from where the last stopped.
    double best = 0.0;
    std::vector<std::array<double, 6>> bestPoses;
    std::vector<double> bestParams;
    double bestFocal = 0.0;
    const double starts[] = {focal, 1000.0, 5000.0, 25000.0};
    for (int s = 0; s < 4; ++s) {
      focal = starts[s];
      ceres::Solve(options, &problem, &summary);
      // The first start is taken unconditionally, which gives `best` a real value to compare with.
      // Later starts replace it only on a strictly lower cost.
      if (s == 0 || summary.final_cost < best) {
        best = summary.final_cost;
        bestPoses = poses;
        bestParams = params;
        bestFocal = focal;
      }
    }
    // The last start need not be the best, and the solver has left its values in these variables,
    // so the kept ones are put back.
    poses = bestPoses;
    params = bestParams;
    focal = bestFocal;
  }
  CeresFaceFitResult out;
  // Ceres lists the initial evaluation as an iteration, hence the minus one. With several starts
  // the summary is that of the last one.
  out.iterations = static_cast<int>(summary.iterations.size()) - 1;
  for (const auto& p : poses) out.full.insert(out.full.end(), p.begin(), p.end());
  out.full.insert(out.full.end(), params.begin(), params.end());
  if (withFocal) out.full.push_back(focal);
  return out;
}

// `s` is a squared residual. The branches meet at s = width², where both give width²; with width
// 1, s = 9 gives 2 * 3 - 1 = 5 instead of 9.
double huberRho(double s, double width) {
  return s <= width * width ? s : 2.0 * width * std::sqrt(s) - width * width;
}

}  // namespace

// Each supported count needs its own instantiation, so a model of another size needs a new case
// here.
CeresFaceFitResult ceresFaceFit(const FaceFit& fit) {
  switch (fit.model.argsCount()) {
    case 18:
      return solveWithCeres<18>(fit);
    case 115:
      return solveWithCeres<115>(fit);
    default:
      throw std::invalid_argument("the Ceres face fit is built for 18 or 115 arguments");
  }
}

double faceFitCost(const FaceFit& fit, const std::vector<double>& full) {
  const auto activations = mn::solver::fillActivationFunctions(fit.options.activations);
  // An empty set of fixed parameters: every entry of `full` counts as free.
  const cn::pnp::ParametersFixer fixer(full, {});
  cn::pnp::RegularizationList terms;
  // The arguments begin after six pose numbers per keyframe, so this offset must follow the layout
  // of `full`.
  mn::solver::details::configureModelArgsRegularization(fixer, 6 * fit.arguments.keyFrames.size(),
                                                        fit.model.argsCount(), fit.options.regularizations,
                                                        terms);
  boost::shared_ptr<cn::pnp::ObjectiveFunctionI<cn::pnp::MatrixCv<double>>> objective(
      new mn::solver::MNAnalyticObjective(fit.model, fit.geo, fit.arguments, activations, fixer, {}, {}));
  const cn::pnp::ObjectiveWithRegularization all(objective, terms, fit.scale * fit.options.residualsWeight);
  std::vector<double> r(all.measurementCount());
  cn::pnp::MatrixWithRegularization unused;
  if (!all.computeView(full, cn::pnp::ResidualRange(r), unused, false)) return NAN;
  // Counted without the penalties, this marks where the pin rows end. The Huber loss applies
  // before it and plain squares after it.
  const std::size_t pinRows = objective->measurementCount();
  double sum = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i)
    sum += (fit.huberWidth > 0.0 && i < pinRows) ? huberRho(r[i] * r[i], fit.huberWidth) : r[i] * r[i];
  // The half matches the way Ceres states its costs.
  return 0.5 * sum;
}

std::vector<double> fullFromResult(const FaceFit& fit, const mn::solver::SolverResult& result) {
  std::vector<double> full;
  for (const auto& t : result.transforms) {
    const auto rt = cn::pnp::detail::matrixToRotationTranslationVec(math::toMat4<float>(t), true);
    full.insert(full.end(), rt.begin(), rt.end());
  }
  const auto activations = mn::solver::fillActivationFunctions(fit.options.activations);
  // The result carries activated arguments while the layout wants raw ones, so each goes through
  // the inverse of its own activation.
  for (std::size_t i = 0; i < result.modelArgs.size(); ++i)
    full.push_back(activations[i]->calcInverse(result.modelArgs[i]));
  if (fit.arguments.estimateFocalLength) full.push_back(result.focalLength);
  return full;
}

}  // namespace bench
