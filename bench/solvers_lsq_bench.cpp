// Our Levenberg-Marquardt core against Ceres Solver (and, for the curve fit,
// Eigen's unsupported LevenbergMarquardt) on the same problems, in one
// process, one thread each:
//   pose:  the rigid pose-and-focal refinement exactly as tracking calls it,
//          cn::pnp::solvePnPWithFocalLengthEstimation with one Huber loss
//          (the rigid pose objective, its helper loss without helpers, the
//          regularised LM solver, the focal bounds, at most 20 iterations),
//          on a synthetic view with 0.5 px noise and 10 % outliers, for
//          100, 500, 1000 and 2000 point pairs (1000 pairs = 7 parameters
//          and 2000 residuals, the headline);
//   curve: y = a exp(b t) + c with Gaussian noise, plain least squares,
//          10 iterations, on the bare LM core.
// Ceres gets one residual block of 2 residuals per point pair (automatic
// derivatives, as its documentation recommends), the same parameters
// (rotation vector, translation, focal length), the same iteration limit
// and a fixed-width Huber loss whose width is the one our loss settles on
// (our Huber loss takes its width from the residuals' median at every
// evaluation). Each row reports the time per solve, the iterations each
// side actually ran (ours: accepted steps / trials; Ceres: iterations /
// successful steps) and the final cost 0.5 * sum rho(r_i^2) of the
// solution, the same formula for every solver, evaluated after the timed
// loop. A row prints FAILED when our cost exceeds the best peer's by more
// than 1e-6 relative, or when the headline misses its 150 us goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <boost/make_shared.hpp>
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#include <Eigen/Core>
#include <unsupported/Eigen/NonLinearOptimization>

#include "bench/support/ratios.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/objective_function_with_loss.h"
#include "solvers/lsq/parameters_fixer.h"
#include "solvers/lsq/regularization.h"
#include "solvers/pnp/detail/pose_parameters.h"
#include "solvers/pnp/pnp_objective.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "tests/support/scenes.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::ResidualRange;

constexpr int kPoseProblem = 0;
constexpr int kCurveProblem = 1;
// The production pose refinement's limits (solvers/pnp/rigid_pose_solvers.cpp).
constexpr int kPoseIterations = 20;
constexpr double kPoseTolerance = 1.1920928955078125e-07;  // FLT_EPSILON
constexpr int kCurveIterations = 10;
// Our final cost may exceed the best peer's by this much (relative).
constexpr double kCostTolerance = 1e-6;
constexpr double kHeadlineGoalUs = 150.0;
constexpr std::size_t kHeadlinePairs = 1000;

// ---------------------------------------------------------------- pose

struct PoseCase {
  test::SyntheticScene scene;
  std::vector<cn::pnp::PointPair> pairs;
  cn::scene::Mvp start;                 // perturbed pose, focal 10 % off
  std::array<double, 7> startParams{};  // rotation vector, translation, focal
  double huberWidth = 0.0;              // our loss's width at its own solution
  // The raw-residual objective (no loss) that scores every solution.
  std::vector<glm::vec3> object;
  std::vector<glm::vec2> image;
};

const cn::pnp::LossList& huberOnly() {
  static const cn::pnp::LossList losses = {boost::make_shared<cn::pnp::HuberLoss>()};
  return losses;
}

// What solvePnPWithFocalLengthEstimation runs, rebuilt from the same parts
// (no mask, no helpers, no smoothing: no regularisation rows) so that the
// iteration counts can be read; checked against the public function's
// result bit for bit.
struct OurRun {
  std::vector<double> params;
  std::size_t iterations = 0;
  std::size_t trials = 0;
  bool ok = false;
};

OurRun runOursInstrumented(const PoseCase& c, std::size_t maxIterations, double tolerance) {
  OurRun run;
  run.params.assign(c.startParams.begin(), c.startParams.end());
  const cn::pnp::ParametersFixer fixer(run.params, std::vector<bool>(7, false));
  std::vector<glm::vec3> object;
  std::vector<glm::vec2> image;
  cn::pnp::detail::buildObjImgPoints(c.pairs, object, image);
  auto objective = boost::make_shared<cn::pnp::PnPObjective>(
      object, image, c.start.view, c.start.projection, fixer, true, huberOnly()[0],
      std::vector<double>{});
  const cn::pnp::ObjectiveWithRegularization regularized(objective, {}, 1.0);
  cn::pnp::RegularizedLMSolver solver(maxIterations, tolerance);
  run.ok = solver.run(run.params, regularized, false, cn::pnp::detail::getConstraints(7, true));
  run.iterations = solver.lastIterations();
  run.trials = solver.lastTrials();
  return run;
}

std::vector<double> rawResiduals(const PoseCase& c, const double* params) {
  const std::vector<double> all(params, params + 7);
  const cn::pnp::ParametersFixer fixer(all, std::vector<bool>(7, false));
  const cn::pnp::PnPObjective raw(c.object, c.image, c.start.view, c.start.projection, fixer, true,
                                  {}, {});
  std::vector<double> r(2 * c.object.size());
  MatrixCv<double> none;
  raw.computeImpl(all, ResidualRange(r), none, false);
  return r;
}

double huberRho(double s, double width) {
  return s <= width * width ? s : 2.0 * width * std::sqrt(s) - width * width;
}

double poseCost(const PoseCase& c, const double* params) {
  double cost = 0.0;
  for (const double r : rawResiduals(c, params)) cost += huberRho(r * r, c.huberWidth);
  return 0.5 * cost;
}

PoseCase makePoseCase(std::size_t pairs, std::uint64_t seed) {
  PoseCase c;
  test::SceneOptions options;
  options.points = pairs;
  options.noisePx = 0.5;
  options.outlierRatio = 0.1;
  options.focal = 1500.0f;
  c.scene = test::makeScene(options, seed);
  for (std::size_t i = 0; i < pairs; ++i) c.pairs.emplace_back(c.scene.image[i], c.scene.object[i]);
  cn::pnp::detail::buildObjImgPoints(c.pairs, c.object, c.image);
  test::Rng rng(seed + 1);
  c.start = c.scene.mvp;
  c.start.model = test::perturbPose(c.scene.mvp.model, 3.0, 0.05, rng);
  const float focal = 1.1f * c.scene.focal;
  c.start.projection[1][1] *= focal / c.start.projection[0][0];
  c.start.projection[0][0] = focal;
  const std::vector<double> p =
      cn::pnp::detail::buildParamsWithFocalLength(true, c.start.model, focal);
  std::copy(p.begin(), p.end(), c.startParams.begin());
  // The Huber width our loss settles on: its threshold at the minimum a long
  // run of our solver reaches. There our reweighting minimises the Huber
  // cost of this width, which the peers minimise too.
  const OurRun converged = runOursInstrumented(c, 200, 1e-13);
  const std::vector<double> r = rawResiduals(c, converged.params.data());
  c.huberWidth = std::sqrt(cn::pnp::HuberLoss().squaredThreshold(cn::pnp::ConstResidualRange(r)));
  return c;
}

const PoseCase& poseCase(std::size_t pairs) {
  static std::map<std::size_t, PoseCase> cases;
  auto it = cases.find(pairs);
  if (it == cases.end()) it = cases.emplace(pairs, makePoseCase(pairs, 11)).first;
  return it->second;
}

// ---------------------------------------------------------------- curve

struct CurveData {
  std::vector<double> t;
  std::vector<double> y;
  std::array<double, 3> start;
};

CurveData makeCurve(std::size_t samples, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.02);
  CurveData data;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = 3.0 * static_cast<double>(i) / static_cast<double>(samples);
    data.t.push_back(t);
    data.y.push_back(2.5 * std::exp(-1.3 * t) + 0.5 + noise(rng));
  }
  data.start = {1.0, -0.5, 0.0};
  return data;
}

const CurveData& curve() {
  static const CurveData data = makeCurve(200, 5);
  return data;
}

double curveCost(const CurveData& data, const double* x) {
  double cost = 0.0;
  for (std::size_t i = 0; i < data.t.size(); ++i) {
    const double r = x[0] * std::exp(x[1] * data.t[i]) + x[2] - data.y[i];
    cost += r * r;
  }
  return 0.5 * cost;
}

class CurveObjective : public cn::pnp::ObjectiveFunctionWithLoss<MatrixCv<double>> {
 public:
  explicit CurveObjective(const CurveData& data)
      : ObjectiveFunctionWithLoss(3, data.t.size(), {}), data_(data) {}

  bool computeImpl(const std::vector<double>& x, ResidualRange residuals, MatrixCv<double>& J,
                   bool needJacobian) const override {
    auto r = residuals.begin();
    for (std::size_t i = 0; i < data_.t.size(); ++i) {
      const double e = std::exp(x[1] * data_.t[i]);
      *r++ = x[0] * e + x[2] - data_.y[i];
      if (needJacobian) {
        J(i, 0) = e;
        J(i, 1) = x[0] * data_.t[i] * e;
        J(i, 2) = 1.0;
      }
    }
    return true;
  }

 private:
  const CurveData& data_;
};

// ------------------------------------------------------------- report

struct Row {
  double microseconds = 0.0;
  double cost = 0.0;
  std::string iterations;
};
std::map<std::string, std::map<std::string, Row>>& table() {  // [case][solver]
  static std::map<std::string, std::map<std::string, Row>> rows;
  return rows;
}

std::string caseName(int problem, std::size_t size) {
  char name[64];
  if (problem == kPoseProblem)
    std::snprintf(name, sizeof name, "pose+f Huber, %4zu pairs", size);
  else
    std::snprintf(name, sizeof name, "exp curve, %zu samples", size);
  return name;
}

using Solution = std::array<double, 7>;

template <typename Vector>
Solution solutionOf(const Vector& x) {
  Solution out{};
  for (std::size_t i = 0; i < out.size() && i < static_cast<std::size_t>(x.size()); ++i)
    out[i] = x[static_cast<decltype(x.size())>(i)];
  return out;
}

// Warms up with one untimed solve, then times the solves alone (the
// library's report holds the same figure). The cost is evaluated once,
// after the timed loop, at `final` (the last solution unless the caller
// gives a more precise copy of it).
template <typename Solve>
Row timeSolves(benchmark::State& state, Solve&& solve) {
  solve();
  std::size_t solves = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(solve());
    ++solves;
  }
  const auto end = std::chrono::steady_clock::now();
  Row row;
  if (solves != 0)
    row.microseconds = std::chrono::duration<double, std::micro>(end - begin).count() /
                       static_cast<double>(solves);
  return row;
}

void record(benchmark::State& state, const std::string& caseRow, const std::string& solver,
            Row row) {
  state.counters["cost"] = row.cost;
  if (row.microseconds > 0.0) table()[caseRow][solver] = std::move(row);
}

// Our row's check against the peers that ran before it (they are
// registered first): the cost at most kCostTolerance above the best peer's
// and, for the headline, the time goal.
void checkOurs(benchmark::State& state, int problem, std::size_t size, const Row& ours) {
  double bestPeer = INFINITY;
  for (const auto& [solver, row] : table()[caseName(problem, size)])
    if (solver != "ours") bestPeer = std::min(bestPeer, row.cost);
  const bool costOk = std::isfinite(ours.cost) && ours.cost <= bestPeer * (1.0 + kCostTolerance);
  bool ok = costOk;
  char what[240];
  int n = std::snprintf(what, sizeof what,
                        "cost %.9g vs best peer %.9g (bound: at most %.0e above): %s", ours.cost,
                        bestPeer, kCostTolerance, costOk ? "met" : "missed");
  if (problem == kPoseProblem && size == kHeadlinePairs) {
    const bool met = ours.microseconds < kHeadlineGoalUs;
    ok = ok && met;
    std::snprintf(what + n, sizeof what - static_cast<std::size_t>(n),
                  "; time %.1f us (goal under %.0f us): %s", ours.microseconds, kHeadlineGoalUs,
                  met ? "met" : "missed");
  }
  bench::recordCheck("BM_LMSolver", bench::argsOf(state, 2), ok, what);
}

// ------------------------------------------------------------ ours

void BM_LMSolver(benchmark::State& state) {
  const int problem = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  if (problem == kPoseProblem) {
    const PoseCase& c = poseCase(size);
    std::pair<glm::mat4, float> result;
    cn::pnp::SolveStatus status = cn::pnp::SolveStatus::Failed;
    Row row = timeSolves(state, [&] {
      result = cn::pnp::solvePnPWithFocalLengthEstimation(c.pairs, c.start, {}, huberOnly(), {}, {},
                                                         &status);
      return result.second;
    });
    // The same solve with its iteration counts; its double parameters
    // must give the public result exactly.
    const OurRun run = runOursInstrumented(c, kPoseIterations, kPoseTolerance);
    const glm::mat4 model = cn::pnp::detail::rotationTranslationVecToMatrix(run.params, true);
    if (status != cn::pnp::SolveStatus::Solved || !run.ok || model != result.first ||
        static_cast<float>(run.params[6]) != result.second) {
      state.SkipWithError("the instrumented solve differs from the production solve");
      return;
    }
    row.cost = poseCost(c, run.params.data());
    row.iterations = std::to_string(run.iterations) + "/" + std::to_string(run.trials);
    checkOurs(state, problem, size, row);
    record(state, caseName(problem, size), "ours", row);
  } else {
    const CurveData& data = curve();
    const CurveObjective objective(data);
    std::vector<double> x;
    std::size_t iterations = 0, trials = 0;
    Row row = timeSolves(state, [&] {
      x.assign(data.start.begin(), data.start.end());
      cn::pnp::DenseLMSolver solver(kCurveIterations, kPoseTolerance);
      solver.run(x, objective, false);
      iterations = solver.lastIterations();
      trials = solver.lastTrials();
      return x[0];
    });
    row.cost = curveCost(data, x.data());
    row.iterations = std::to_string(iterations) + "/" + std::to_string(trials);
    checkOurs(state, problem, data.t.size(), row);
    record(state, caseName(problem, data.t.size()), "ours", row);
  }
}

// ------------------------------------------------------------ Ceres

// The rigid pose objective's residual for one pair: clip = P V M (X, 1),
// r = clip.xy / clip.w - u, with M = [R(rotation vector) | t] and P's
// [0][0] = f, [1][1] = f / aspect.
struct CeresReprojection {
  CeresReprojection(const PoseCase& c, std::size_t i)
      : object{c.object[i].x, c.object[i].y, c.object[i].z},
        image{c.image[i].x, c.image[i].y},
        aspect(static_cast<double>(c.start.projection[0][0] / c.start.projection[1][1])) {
    const glm::dmat4 view(c.start.view), projection(c.start.projection);
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row) {
        v[row][col] = view[col][row];
        p[row][col] = projection[col][row];
      }
  }

  template <typename T>
  bool operator()(const T* const x, T* residuals) const {
    const T point[3] = {T(object[0]), T(object[1]), T(object[2])};
    T rotated[3];
    ceres::AngleAxisRotatePoint(x, point, rotated);
    const T m[4] = {rotated[0] + x[3], rotated[1] + x[4], rotated[2] + x[5], T(1.0)};
    T cam[4];
    for (int row = 0; row < 4; ++row)
      cam[row] = v[row][0] * m[0] + v[row][1] * m[1] + v[row][2] * m[2] + v[row][3] * m[3];
    T clip[4];
    for (int row = 0; row < 4; ++row) {
      const T first = row == 0 ? x[6] : T(p[row][0]);
      const T second = row == 1 ? x[6] / aspect : T(p[row][1]);
      clip[row] = first * cam[0] + second * cam[1] + p[row][2] * cam[2] + p[row][3] * cam[3];
    }
    residuals[0] = clip[0] / clip[3] - image[0];
    residuals[1] = clip[1] / clip[3] - image[1];
    return true;
  }

  double object[3];
  double image[2];
  double aspect;
  double v[4][4];  // row-major
  double p[4][4];
};

class CeresCurveResidual : public ceres::SizedCostFunction<1, 3> {
 public:
  CeresCurveResidual(double t, double y) : t_(t), y_(y) {}
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const double* x = parameters[0];
    const double e = std::exp(x[1] * t_);
    residuals[0] = x[0] * e + x[2] - y_;
    if (jacobians && jacobians[0]) {
      jacobians[0][0] = e;
      jacobians[0][1] = x[0] * t_ * e;
      jacobians[0][2] = 1.0;
    }
    return true;
  }

 private:
  double t_, y_;
};

ceres::Solver::Options ceresOptions(ceres::LinearSolverType type, int iterations) {
  ceres::Solver::Options options;
  options.linear_solver_type = type;
  options.max_num_iterations = iterations;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  return options;
}

std::string ceresIterations(const ceres::Solver::Summary& summary) {
  return std::to_string(summary.iterations.empty() ? 0 : summary.iterations.size() - 1) + "/" +
         std::to_string(summary.num_successful_steps);
}

void runCeres(benchmark::State& state, ceres::LinearSolverType type, const std::string& name) {
  const int problem = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  ceres::Solver::Summary summary;
  if (problem == kPoseProblem) {
    const PoseCase& c = poseCase(size);
    const ceres::Solver::Options options = ceresOptions(type, kPoseIterations);
    std::array<double, 7> x = c.startParams;
    ceres::Problem ceresProblem;
    for (std::size_t i = 0; i < c.object.size(); ++i)
      ceresProblem.AddResidualBlock(
          new ceres::AutoDiffCostFunction<CeresReprojection, 2, 7>(new CeresReprojection(c, i)),
          new ceres::HuberLoss(c.huberWidth), x.data());
    // The focal bounds of our solver.
    ceresProblem.SetParameterLowerBound(x.data(), 6, 100.0);
    ceresProblem.SetParameterUpperBound(x.data(), 6, 400000.0);
    Row row = timeSolves(state, [&] {
      x = c.startParams;
      ceres::Solve(options, &ceresProblem, &summary);
      return x[0];
    });
    row.cost = poseCost(c, x.data());
    row.iterations = ceresIterations(summary);
    record(state, caseName(problem, size), name, row);
  } else {
    const CurveData& data = curve();
    const ceres::Solver::Options options = ceresOptions(type, kCurveIterations);
    std::array<double, 3> x = data.start;
    ceres::Problem ceresProblem;
    for (std::size_t i = 0; i < data.t.size(); ++i)
      ceresProblem.AddResidualBlock(new CeresCurveResidual(data.t[i], data.y[i]), nullptr,
                                    x.data());
    Row row = timeSolves(state, [&] {
      x = data.start;
      ceres::Solve(options, &ceresProblem, &summary);
      return x[0];
    });
    row.cost = curveCost(data, x.data());
    row.iterations = ceresIterations(summary);
    record(state, caseName(problem, data.t.size()), name, row);
  }
}

void BM_Ceres(benchmark::State& state) { runCeres(state, ceres::DENSE_QR, "Ceres QR"); }
void BM_CeresCholesky(benchmark::State& state) {
  runCeres(state, ceres::DENSE_NORMAL_CHOLESKY, "Ceres Cholesky");
}

// ------------------------------------------------------------ Eigen

struct EigenCurveFunctor {
  using Scalar = double;
  using InputType = Eigen::VectorXd;
  using ValueType = Eigen::VectorXd;
  using JacobianType = Eigen::MatrixXd;
  enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

  const CurveData* data;
  int inputs() const { return 3; }
  int values() const { return static_cast<int>(data->t.size()); }

  int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) const {
    for (std::size_t i = 0; i < data->t.size(); ++i)
      fvec[static_cast<Eigen::Index>(i)] = x[0] * std::exp(x[1] * data->t[i]) + x[2] - data->y[i];
    return 0;
  }
  int df(const Eigen::VectorXd& x, Eigen::MatrixXd& fjac) const {
    for (std::size_t i = 0; i < data->t.size(); ++i) {
      const double e = std::exp(x[1] * data->t[i]);
      const auto row = static_cast<Eigen::Index>(i);
      fjac(row, 0) = e;
      fjac(row, 1) = x[0] * data->t[i] * e;
      fjac(row, 2) = 1.0;
    }
    return 0;
  }
};

void BM_EigenLM(benchmark::State& state) {
  const CurveData& data = curve();
  const EigenCurveFunctor functor{&data};
  Eigen::VectorXd x;
  int iterations = 0;
  Row row = timeSolves(state, [&] {
    x = Eigen::Map<const Eigen::VectorXd>(data.start.data(), 3);
    EigenCurveFunctor copy = functor;
    Eigen::LevenbergMarquardt<EigenCurveFunctor> lm(copy);
    iterations = 0;
    if (lm.minimizeInit(x) != Eigen::LevenbergMarquardtSpace::ImproperInputParameters)
      for (; iterations < kCurveIterations; ++iterations)
        if (lm.minimizeOneStep(x) != Eigen::LevenbergMarquardtSpace::Running) {
          ++iterations;
          break;
        }
    return x[0];
  });
  row.cost = curveCost(data, x.data());
  row.iterations = std::to_string(iterations);
  record(state, caseName(kCurveProblem, data.t.size()), "Eigen LM", row);
}

void problems(benchmark::internal::Benchmark* b) {
  for (const int pairs : {100, 500, 1000, 2000}) b->Args({kPoseProblem, pairs});
  b->Args({kCurveProblem, 200});
  b->Unit(benchmark::kMicrosecond);
}

// The peers first: our runs check their costs against theirs.
BENCHMARK(BM_Ceres)->Apply(problems);
BENCHMARK(BM_CeresCholesky)->Apply(problems);
BENCHMARK(BM_EigenLM)->Args({kCurveProblem, 200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LMSolver)->Apply(problems);

// Prints the table; returns false when a check failed.
bool printSummary() {
  const char* solvers[] = {"ours", "Ceres QR", "Ceres Cholesky", "Eigen LM"};
  bool allOk = true;
  std::printf("\n%-27s", "us per solve / cost / its");
  for (const char* s : solvers) std::printf(" %32s", s);
  std::printf(" %10s %10s %10s  %s\n", "ours/CerQR", "ours/CerCh", "ours/Eigen", "check");
  for (const auto& [caseRow, bySolver] : table()) {
    std::printf("%-27s", caseRow.c_str());
    for (const char* s : solvers) {
      const auto it = bySolver.find(s);
      if (it == bySolver.end())
        std::printf(" %32s", "-");
      else
        std::printf(" %8.1f / %13.8g / %6s", it->second.microseconds, it->second.cost,
                    it->second.iterations.c_str());
    }
    const auto ours = bySolver.find("ours");
    const auto ratio = [&](const char* peer) {
      const auto p = bySolver.find(peer);
      return (ours == bySolver.end() || p == bySolver.end())
                 ? NAN
                 : ours->second.microseconds / p->second.microseconds;
    };
    std::printf(" %10.3f %10.3f %10.3f", ratio("Ceres QR"), ratio("Ceres Cholesky"),
                ratio("Eigen LM"));
    double bestPeer = INFINITY;
    for (const auto& [solver, row] : bySolver)
      if (solver != "ours") bestPeer = std::min(bestPeer, row.cost);
    const bool ok = ours != bySolver.end() && std::isfinite(ours->second.cost) &&
                    ours->second.cost <= bestPeer * (1.0 + kCostTolerance);
    allOk = allOk && ok;
    std::printf("  %s\n", ok ? "ok" : "FAILED (cost above the best peer's)");
  }
  const auto row = table().find(caseName(kPoseProblem, kHeadlinePairs));
  if (row != table().end()) {
    const auto ours = row->second.find("ours");
    if (ours != row->second.end()) {
      const bool met = ours->second.microseconds < kHeadlineGoalUs;
      allOk = allOk && met;
      std::printf(
          "\nHeadline, 7 parameters and 2000 residuals (production pose refinement): %.1f us "
          "per solve, goal under %.0f us: %s\n",
          ours->second.microseconds, kHeadlineGoalUs, met ? "met" : "FAILED");
    }
  }
  return allOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Every solve allocates its Jacobian (up to a few hundred KB) and frees it
  // again. Without this, glibc trims and regrows the heap top around some
  // sizes, and page faults, not the solvers, dominate those rows. A
  // long-running host process keeps its heap; so does this, for all solvers.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  const int rc = bench::runAndPrintRatios(argc, argv, "BM_LMSolver", "BM_Ceres");
  printSummary();
  return rc;
}
