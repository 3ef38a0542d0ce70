// Our Levenberg-Marquardt core against Ceres Solver and Eigen's
// unsupported LevenbergMarquardt on the same problems, in one process:
//   problem 0: a 7-parameter pose-and-focal reprojection fit (Euler angles,
//              translation, focal length) with 10% outliers and a Huber
//              loss, 10 iterations, for 100, 500 and 2000 point pairs;
//   problem 1: a curve fit y = a exp(b t) + c with Gaussian noise, plain
//              least squares, 10 iterations.
// Every solver gets the same analytic Jacobian and at most 10 iterations,
// with its usual convergence tests: ours the tolerance its callers use
// (single-precision epsilon on the step and the residuals), Ceres and Eigen
// their default tolerances. Ours uses its own HuberLoss
// (scale from the residuals' median at every evaluation); Ceres and Eigen
// use a fixed-width Huber loss whose width is the one our loss settles on. Each row reports the time per solve and the final cost
// 0.5 * sum rho(r_i^2) of the solution (the plain sum of squares for the
// curve fit), the same formula for all three.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <Eigen/Core>
#include <boost/make_shared.hpp>
#include <ceres/ceres.h>
#include <unsupported/Eigen/NonLinearOptimization>

#include "bench/support/ratios.h"
#include "solvers/lsq/lm_solver.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/objective_function_with_loss.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::ResidualRange;

constexpr int kIterations = 10;
constexpr double kOurTolerance = 1.1920928955078125e-07;  // FLT_EPSILON
constexpr int kPoseProblem = 0;
constexpr int kCurveProblem = 1;

// ---------------------------------------------------------------- problems

struct PoseScene {
  std::vector<std::array<double, 3>> object;
  std::vector<std::array<double, 2>> image;
  std::array<double, 7> truth;  // rx, ry, rz, tx, ty, tz, f
  std::array<double, 7> start;
  double huberWidth = 0.0;  // set from our loss at the truth
};

struct CurveData {
  std::vector<double> t;
  std::vector<double> y;
  std::array<double, 3> start;
};

// R = Rz Ry Rx and its three partial derivatives, row-major.
struct Rotation {
  double R[9];
  double dR[3][9];
};

void mul3(const double* a, const double* b, double* out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
}

Rotation eulerRotation(const double* angles) {
  const double cx = std::cos(angles[0]), sx = std::sin(angles[0]);
  const double cy = std::cos(angles[1]), sy = std::sin(angles[1]);
  const double cz = std::cos(angles[2]), sz = std::sin(angles[2]);
  const double Rx[9] = {1, 0, 0, 0, cx, -sx, 0, sx, cx};
  const double Ry[9] = {cy, 0, sy, 0, 1, 0, -sy, 0, cy};
  const double Rz[9] = {cz, -sz, 0, sz, cz, 0, 0, 0, 1};
  const double dRx[9] = {0, 0, 0, 0, -sx, -cx, 0, cx, -sx};
  const double dRy[9] = {-sy, 0, cy, 0, 0, 0, -cy, 0, -sy};
  const double dRz[9] = {-sz, -cz, 0, cz, -sz, 0, 0, 0, 0};
  Rotation rot;
  double zy[9], tmp[9];
  mul3(Rz, Ry, zy);
  mul3(zy, Rx, rot.R);
  mul3(zy, dRx, rot.dR[0]);
  mul3(Rz, dRy, tmp);
  mul3(tmp, Rx, rot.dR[1]);
  mul3(dRz, Ry, tmp);
  mul3(tmp, Rx, rot.dR[2]);
  return rot;
}

// Residuals (u - u_obs, v - v_obs) of point i and, when jac is set, their
// derivatives by the 7 parameters (jac[0..6] for u, jac[7..13] for v).
inline void projectPoint(const Rotation& rot, const double* x, const std::array<double, 3>& p,
                         const std::array<double, 2>& obs, double* res, double* jac) {
  const double* R = rot.R;
  const double X = R[0] * p[0] + R[1] * p[1] + R[2] * p[2] + x[3];
  const double Y = R[3] * p[0] + R[4] * p[1] + R[5] * p[2] + x[4];
  const double Z = R[6] * p[0] + R[7] * p[1] + R[8] * p[2] + x[5];
  const double iz = 1.0 / Z;
  const double f = x[6];
  res[0] = f * X * iz - obs[0];
  res[1] = f * Y * iz - obs[1];
  if (!jac) return;
  const double fiz = f * iz, fxz2 = f * X * iz * iz, fyz2 = f * Y * iz * iz;
  for (int k = 0; k < 3; ++k) {
    const double* D = rot.dR[k];
    const double dX = D[0] * p[0] + D[1] * p[1] + D[2] * p[2];
    const double dY = D[3] * p[0] + D[4] * p[1] + D[5] * p[2];
    const double dZ = D[6] * p[0] + D[7] * p[1] + D[8] * p[2];
    jac[k] = fiz * dX - fxz2 * dZ;
    jac[7 + k] = fiz * dY - fyz2 * dZ;
  }
  jac[3] = fiz;
  jac[4] = 0.0;
  jac[5] = -fxz2;
  jac[6] = X * iz;
  jac[10] = 0.0;
  jac[11] = fiz;
  jac[12] = -fyz2;
  jac[13] = Y * iz;
}

// ------------------------------------------------------- our objectives

class PoseObjective : public cn::pnp::ObjectiveFunctionWithLoss<MatrixCv<double>> {
 public:
  PoseObjective(const PoseScene& scene, boost::shared_ptr<cn::pnp::LossFunction> loss)
      : ObjectiveFunctionWithLoss(7, 2 * scene.object.size(), loss), scene_(scene) {}

  bool computeImpl(const std::vector<double>& x, ResidualRange residuals, MatrixCv<double>& J,
                   bool needJacobian) const override {
    const Rotation rot = eulerRotation(x.data());
    auto r = residuals.begin();
    double jac[14];
    for (std::size_t i = 0; i < scene_.object.size(); ++i) {
      double res[2];
      projectPoint(rot, x.data(), scene_.object[i], scene_.image[i], res,
                   needJacobian ? jac : nullptr);
      *r++ = res[0];
      *r++ = res[1];
      if (needJacobian) {
        double* ju = J.rowPtr(2 * i);
        double* jv = J.rowPtr(2 * i + 1);
        for (int k = 0; k < 7; ++k) {
          ju[k] = jac[k];
          jv[k] = jac[7 + k];
        }
      }
    }
    return true;
  }

 private:
  const PoseScene& scene_;
};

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

// ------------------------------------------------------------- scenes

PoseScene makePoseScene(std::size_t pairs, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> box(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_real_distribution<double> outlier(-60.0, 60.0);
  PoseScene scene;
  scene.truth = {0.2, -0.3, 0.1, 0.1, -0.2, 6.0, 1000.0};
  scene.start = {0.25, -0.26, 0.06, 0.15, -0.1, 6.5, 1100.0};
  const Rotation rot = eulerRotation(scene.truth.data());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::array<double, 3> p = {box(rng), box(rng), box(rng)};
    double res[2];
    projectPoint(rot, scene.truth.data(), p, {0.0, 0.0}, res, nullptr);
    std::array<double, 2> obs = {res[0] + noise(rng), res[1] + noise(rng)};
    if (unit(rng) < 0.1) {
      obs[0] += outlier(rng);
      obs[1] += outlier(rng);
    }
    scene.object.push_back(p);
    scene.image.push_back(obs);
  }
  // The Huber width our loss settles on: its threshold at the minimum that
  // a long run of our solver reaches. At that point our reweighting
  // minimises the Huber cost of this width, which the peers minimise too.
  std::vector<double> solution(scene.start.begin(), scene.start.end());
  cn::pnp::DenseLMSolver(100, 1e-12)
      .run(solution, PoseObjective(scene, boost::make_shared<cn::pnp::HuberLoss>()), false);
  PoseObjective raw(scene, {});
  std::vector<double> r(2 * pairs);
  MatrixCv<double> none;
  raw.computeImpl(solution, ResidualRange(r), none, false);
  scene.huberWidth =
      std::sqrt(cn::pnp::HuberLoss().squaredThreshold(cn::pnp::ConstResidualRange(r)));
  return scene;
}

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

const PoseScene& poseScene(std::size_t pairs) {
  static std::map<std::size_t, PoseScene> scenes;
  auto it = scenes.find(pairs);
  if (it == scenes.end()) it = scenes.emplace(pairs, makePoseScene(pairs, 11)).first;
  return it->second;
}

const CurveData& curve() {
  static const CurveData data = makeCurve(200, 5);
  return data;
}

// ---------------------------------------------------------- final cost

double huberRho(double s, double width) {
  return s <= width * width ? s : 2.0 * width * std::sqrt(s) - width * width;
}

double poseCost(const PoseScene& scene, const double* x) {
  const Rotation rot = eulerRotation(x);
  double cost = 0.0;
  for (std::size_t i = 0; i < scene.object.size(); ++i) {
    double res[2];
    projectPoint(rot, x, scene.object[i], scene.image[i], res, nullptr);
    cost += huberRho(res[0] * res[0], scene.huberWidth) + huberRho(res[1] * res[1], scene.huberWidth);
  }
  return 0.5 * cost;
}

double curveCost(const CurveData& data, const double* x) {
  double cost = 0.0;
  for (std::size_t i = 0; i < data.t.size(); ++i) {
    const double r = x[0] * std::exp(x[1] * data.t[i]) + x[2] - data.y[i];
    cost += r * r;
  }
  return 0.5 * cost;
}

// ------------------------------------------------------------- report

struct Row {
  double microseconds = 0.0;
  double cost = 0.0;
};
std::map<std::string, std::map<std::string, Row>>& table() {  // [case][solver]
  static std::map<std::string, std::map<std::string, Row>> rows;
  return rows;
}

std::string caseName(int problem, std::size_t size) {
  return problem == kPoseProblem ? "pose+f Huber, " + std::to_string(size) + " pairs"
                                 : "exp curve, " + std::to_string(size) + " samples";
}

// Times the loop itself (the library's report holds the same figure).
template <typename Solve>
void timeSolves(benchmark::State& state, const std::string& solver, const std::string& row,
                Solve&& solve) {
  double cost = 0.0;
  std::size_t solves = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cost = solve();
    ++solves;
  }
  const auto end = std::chrono::steady_clock::now();
  state.counters["cost"] = cost;
  if (solves == 0) return;
  Row& out = table()[row][solver];
  out.microseconds = std::chrono::duration<double, std::micro>(end - begin).count() /
                     static_cast<double>(solves);
  out.cost = cost;
}

// ------------------------------------------------------------ ours

void BM_LMSolver(benchmark::State& state) {
  const int problem = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const auto huber = boost::make_shared<cn::pnp::HuberLoss>();
  if (problem == kPoseProblem) {
    const PoseScene& scene = poseScene(size);
    const PoseObjective objective(scene, huber);
    std::size_t trials = 0;
    timeSolves(state, "ours", caseName(problem, size), [&] {
      std::vector<double> x(scene.start.begin(), scene.start.end());
      cn::pnp::DenseLMSolver solver(kIterations, kOurTolerance);
      solver.run(x, objective, false);
      trials = solver.lastTrials();
      return poseCost(scene, x.data());
    });
    state.counters["trials"] = static_cast<double>(trials);
  } else {
    const CurveData& data = curve();
    const CurveObjective objective(data);
    timeSolves(state, "ours", caseName(problem, data.t.size()), [&] {
      std::vector<double> x(data.start.begin(), data.start.end());
      cn::pnp::DenseLMSolver solver(kIterations, kOurTolerance);
      solver.run(x, objective, false);
      return curveCost(data, x.data());
    });
  }
}

// ------------------------------------------------------------ Ceres

class CeresPoseResidual : public ceres::SizedCostFunction<1, 7> {
 public:
  CeresPoseResidual(const PoseScene& scene, std::size_t point, int axis)
      : scene_(scene), point_(point), axis_(axis) {}
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const Rotation rot = eulerRotation(parameters[0]);
    double res[2], jac[14];
    const bool wantJ = jacobians && jacobians[0];
    projectPoint(rot, parameters[0], scene_.object[point_], scene_.image[point_], res,
                 wantJ ? jac : nullptr);
    residuals[0] = res[axis_];
    if (wantJ)
      for (int k = 0; k < 7; ++k) jacobians[0][k] = jac[7 * axis_ + k];
    return true;
  }

 private:
  const PoseScene& scene_;
  std::size_t point_;
  int axis_;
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

ceres::Solver::Options ceresOptions(ceres::LinearSolverType type) {
  ceres::Solver::Options options;
  options.linear_solver_type = type;
  options.max_num_iterations = kIterations;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = false;
  return options;
}

void runCeres(benchmark::State& state, ceres::LinearSolverType type, const std::string& name) {
  const int problem = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const ceres::Solver::Options options = ceresOptions(type);
  if (problem == kPoseProblem) {
    const PoseScene& scene = poseScene(size);
    std::array<double, 7> x = scene.start;
    ceres::Problem ceresProblem;
    for (std::size_t i = 0; i < scene.object.size(); ++i)
      for (int axis = 0; axis < 2; ++axis)
        ceresProblem.AddResidualBlock(new CeresPoseResidual(scene, i, axis),
                                      new ceres::HuberLoss(scene.huberWidth), x.data());
    timeSolves(state, name, caseName(problem, size), [&] {
      x = scene.start;
      ceres::Solver::Summary summary;
      ceres::Solve(options, &ceresProblem, &summary);
      return poseCost(scene, x.data());
    });
  } else {
    const CurveData& data = curve();
    std::array<double, 3> x = data.start;
    ceres::Problem ceresProblem;
    for (std::size_t i = 0; i < data.t.size(); ++i)
      ceresProblem.AddResidualBlock(new CeresCurveResidual(data.t[i], data.y[i]), nullptr,
                                    x.data());
    timeSolves(state, name, caseName(problem, data.t.size()), [&] {
      x = data.start;
      ceres::Solver::Summary summary;
      ceres::Solve(options, &ceresProblem, &summary);
      return curveCost(data, x.data());
    });
  }
}

void BM_Ceres(benchmark::State& state) { runCeres(state, ceres::DENSE_QR, "Ceres QR"); }
void BM_CeresCholesky(benchmark::State& state) {
  runCeres(state, ceres::DENSE_NORMAL_CHOLESKY, "Ceres Cholesky");
}

// ------------------------------------------------------------ Eigen

// Eigen's LM minimises a plain sum of squares; the Huber loss enters as the
// residual sign(r) sqrt(rho(r^2)) with its exact derivative.
struct EigenPoseFunctor {
  using Scalar = double;
  using InputType = Eigen::VectorXd;
  using ValueType = Eigen::VectorXd;
  using JacobianType = Eigen::MatrixXd;
  enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };

  const PoseScene* scene;
  int inputs() const { return 7; }
  int values() const { return static_cast<int>(2 * scene->object.size()); }

  // Robust residual and its derivative by the raw residual.
  void robust(double r, double& out, double& der) const {
    const double w = scene->huberWidth;
    if (std::abs(r) <= w) {
      out = r;
      der = 1.0;
      return;
    }
    const double root = std::sqrt(2.0 * w * std::abs(r) - w * w);
    out = std::copysign(root, r);
    der = w / root;
  }

  int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& fvec) const {
    const Rotation rot = eulerRotation(x.data());
    for (std::size_t i = 0; i < scene->object.size(); ++i) {
      double res[2], der;
      projectPoint(rot, x.data(), scene->object[i], scene->image[i], res, nullptr);
      robust(res[0], fvec[2 * i], der);
      robust(res[1], fvec[2 * i + 1], der);
    }
    return 0;
  }

  int df(const Eigen::VectorXd& x, Eigen::MatrixXd& fjac) const {
    const Rotation rot = eulerRotation(x.data());
    for (std::size_t i = 0; i < scene->object.size(); ++i) {
      double res[2], jac[14];
      projectPoint(rot, x.data(), scene->object[i], scene->image[i], res, jac);
      for (int axis = 0; axis < 2; ++axis) {
        double value, der;
        robust(res[axis], value, der);
        for (int k = 0; k < 7; ++k)
          fjac(static_cast<Eigen::Index>(2 * i + axis), k) = der * jac[7 * axis + k];
      }
    }
    return 0;
  }
};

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

template <typename Functor>
void eigenSolve(const Functor& functor, Eigen::VectorXd& x) {
  Functor copy = functor;
  Eigen::LevenbergMarquardt<Functor> lm(copy);
  if (lm.minimizeInit(x) == Eigen::LevenbergMarquardtSpace::ImproperInputParameters) return;
  for (int i = 0; i < kIterations; ++i)
    if (lm.minimizeOneStep(x) != Eigen::LevenbergMarquardtSpace::Running) break;
}

void BM_EigenLM(benchmark::State& state) {
  const int problem = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  if (problem == kPoseProblem) {
    const PoseScene& scene = poseScene(size);
    const EigenPoseFunctor functor{&scene};
    timeSolves(state, "Eigen LM", caseName(problem, size), [&] {
      Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(scene.start.data(), 7);
      eigenSolve(functor, x);
      return poseCost(scene, x.data());
    });
  } else {
    const CurveData& data = curve();
    const EigenCurveFunctor functor{&data};
    timeSolves(state, "Eigen LM", caseName(problem, data.t.size()), [&] {
      Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(data.start.data(), 3);
      eigenSolve(functor, x);
      return curveCost(data, x.data());
    });
  }
}

void problems(benchmark::internal::Benchmark* b) {
  b->Args({kPoseProblem, 100})->Args({kPoseProblem, 500})->Args({kPoseProblem, 1000});
  b->Args({kPoseProblem, 2000});
  b->Args({kCurveProblem, 200});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_LMSolver)->Apply(problems);
BENCHMARK(BM_Ceres)->Apply(problems);
BENCHMARK(BM_CeresCholesky)->Apply(problems);
BENCHMARK(BM_EigenLM)->Apply(problems);

void printSummary() {
  const char* solvers[] = {"ours", "Ceres QR", "Ceres Cholesky", "Eigen LM"};
  std::printf("\n%-30s", "time per solve [us] / cost");
  for (const char* s : solvers) std::printf(" %26s", s);
  std::printf(" %11s %11s %11s\n", "ours/CerQR", "ours/CerCh", "ours/Eigen");
  for (const auto& [row, bySolver] : table()) {
    std::printf("%-30s", row.c_str());
    for (const char* s : solvers) {
      const auto it = bySolver.find(s);
      if (it == bySolver.end())
        std::printf(" %26s", "-");
      else
        std::printf(" %9.1f / %14.9g", it->second.microseconds, it->second.cost);
    }
    const auto ratio = [&](const char* peer) {
      const auto o = bySolver.find("ours");
      const auto p = bySolver.find(peer);
      return (o == bySolver.end() || p == bySolver.end()) ? NAN
                                                          : o->second.microseconds / p->second.microseconds;
    };
    std::printf(" %11.3f %11.3f %11.3f\n", ratio("Ceres QR"), ratio("Ceres Cholesky"),
                ratio("Eigen LM"));
  }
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
