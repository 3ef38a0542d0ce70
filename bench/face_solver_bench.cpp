// The face solver against the same fits written with Ceres Solver (automatic
// differentiation), on the generator's full-size face model:
//   0: one tracked frame: 18 expression arguments, 70 points, Huber loss;
//   1: modelling: 115 identity arguments, 3 keyframes of 40 pins, no loss;
//   2: the focal search: case 1 with the focal length as a parameter, four
//      starts (the start focal length, 1000, 5000, 25000), best kept.
// Points carry 0.5 px of noise. Both sides minimise the same objective:
// for case 0 Ceres gets a Huber loss of the width our Huber loss settles on
// (its threshold at our solution; ours re-estimates it from the residuals'
// median at every evaluation), for cases 1 and 2 no loss on either side.
// Accuracy beside time: both solutions are scored by that objective,
// 0.5 * sum of rho over the weighted reprojection rows plus the squared
// argument penalty rows, as "cost"; a run whose cost exceeds Ceres' by
// more than 1e-4 (relative) prints FAILED.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/face_fit_ceres.h"
#include "bench/support/ratios.h"
#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "tools/datagen/face_data_generator.h"
#include "face/model/face_model.h"
#include "face/solver/face_argument_regularization.h"
#include "face/solver/mn_analytic_objective.h"
#include "face/solver/rigidity.h"
#include "face/solver/solve_face_pnp.h"
#include "face/solver/solver.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/lsq/regularization.h"
#include "solvers/pnp/detail/pose_parameters.h"

namespace {

struct TempFaceData {
  TempFaceData() {
    std::string pattern = (std::filesystem::temp_directory_path() / "face_solver_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    mn::datagen::FaceDataOptions options;
    options.writeFbx = false;
    mn::datagen::generateFaceData(path, options);
  }
  ~TempFaceData() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

const mn::FaceModel& faceModel() {
  static const TempFaceData data;
  static const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, data.path);
  return model;
}

glm::mat4 projection(float focal) {
  glm::mat4 p(0.0f);
  p[0][0] = p[1][1] = focal;
  p[2][0] = -960.0f;
  p[2][1] = -540.0f;
  p[2][2] = -1.0002f;
  p[2][3] = -1.0f;
  p[3][2] = -0.20002f;
  return p;
}

struct Case {
  const mn::model::MWModel* model = nullptr;
  const mn::model::HModelOptions* options = nullptr;
  mn::solver::SolverArguments arguments;
  std::vector<double> startArgs;
  double scale = 0.0;
  bool huber = false;
};

// Deterministic scene: keyframes of one camera (focal 1500), head poses
// around 60 cm in front, random surface points on the front of the head.
Case makeCase(int which) {
  const mn::FaceModel& face = faceModel();
  const rg::Geo& geo = face.geo().geo;
  Case c;
  const bool tracking = which == 0;
  c.model = tracking ? &face.emotionsMods().model : &face.faceMods().model;
  c.options = tracking ? &face.emotionsMods().trackingOptions : &face.faceMods().options;
  c.huber = tracking;
  const std::size_t keyFrames = tracking ? 1 : 3;
  const std::size_t pins = tracking ? 70 : 40;
  std::mt19937_64 rng(1234 + which);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  const auto activations = mn::solver::fillActivationFunctions(c.options->activations);
  std::vector<double> trueArgs(c.model->argsCount());
  for (std::size_t i = 0; i < trueArgs.size(); ++i)
    trueArgs[i] = activations[i]->calcFunction(0.4 * u(rng));
  c.startArgs.assign(trueArgs.size(), 0.0);
  const rg::Mesh& mesh = geo.mesh(0);
  for (std::size_t k = 0; k < keyFrames; ++k) {
    mn::solver::KeyFrameMatchings kf;
    kf.mvp.projection = projection(1500.0f);
    const glm::vec3 angles(0.15f * u(rng), 0.4f * u(rng), 0.1f * u(rng));
    const glm::vec3 translation(3.0f * u(rng), 2.0f * u(rng), -60.0f + 3.0f * u(rng));
    const glm::dmat4 model = math::toMat4<double>(glm::dvec3(angles), glm::dvec3(translation));
    const glm::dmat4 pv = glm::dmat4(kf.mvp.projection) * glm::dmat4(kf.mvp.view);
    while (kf.matchings.size() < pins) {
      const std::size_t f = static_cast<std::size_t>(rng() % mesh.facesCount());
      const auto face = mesh.face(f);
      std::vector<std::size_t> idx(face.begin(), face.end());
      if (idx.size() < 3 || mesh.point(idx[0]).z < 2.0f) continue;  // front of the head
      rg::SurfacePoint sp;
      sp.barycentric = glm::vec3(0.3f, 0.3f, 0.4f);
      sp.pointIdxs = {idx[0], idx[1], idx[2]};
      const glm::dvec3 p = mn::solver::deformSurfacePoint(*c.model, geo, trueArgs, sp);
      const glm::dvec4 h = pv * model * glm::dvec4(p, 1.0);
      kf.matchings.push_back({glm::vec2(static_cast<float>(h.x / h.w + noise(rng)),
                                        static_cast<float>(h.y / h.w + noise(rng))), sp});
    }
    kf.initialTransform = {angles + glm::vec3(0.05f, -0.05f, 0.03f),
                           translation + glm::vec3(1.0f, -0.5f, 2.0f)};
    kf.mvp.model = math::toMat4<float>(kf.initialTransform);
    c.arguments.keyFrames.push_back(kf);
  }
  c.arguments.currentKeyFrame = keyFrames - 1;
  c.arguments.estimateFocalLength = which == 2;
  if (which == 2)
    for (auto& kf : c.arguments.keyFrames) kf.mvp.projection = projection(1100.0f);
  double scale = 0.0;
  mn::reg::findRegularization(geo, c.arguments.keyFrames, scale);
  c.scale = scale;
  return c;
}

const Case& benchCase(int which) {
  static const Case cases[3] = {makeCase(0), makeCase(1), makeCase(2)};
  return cases[which];
}

// The raw reprojection residuals (pixels, two per pin) at a full vector.
std::vector<double> rawPinResiduals(const Case& c, const std::vector<double>& full) {
  const mn::FaceModel& face = faceModel();
  const auto activations = mn::solver::fillActivationFunctions(c.options->activations);
  const cn::pnp::ParametersFixer fixer(full, {});
  const mn::solver::MNAnalyticObjective objective(*c.model, face.geo().geo, c.arguments,
                                                  activations, fixer, {}, {});
  std::vector<double> r(objective.measurementCount());
  cn::pnp::MatrixCv<double> unused;
  if (!objective.computeView(full, cn::pnp::ResidualRange(r), unused, false))
    r.assign(r.size(), NAN);
  return r;
}

// The width, in weighted residual units, of the Huber loss both sides
// minimise in the cases with a loss (0 without): our loss's threshold at
// our solution, times the residual weight.
double& huberWidth(int which) {
  static double widths[3] = {0.0, 0.0, 0.0};
  return widths[which];
}

// The shared face fit of a case (bench/support/face_fit_ceres.h), with the
// Huber width of its loss.
bench::FaceFit fitOf(const Case& c, double width) {
  return bench::FaceFit{*c.model, faceModel().geo().geo, *c.options, c.arguments, c.scale, width};
}

// The cost of a full parameter vector (rotation vectors): the weighted
// reprojection rows through the case's loss, plus the penalty rows.
double objectiveCost(const Case& c, const std::vector<double>& full, double width) {
  return bench::faceFitCost(fitOf(c, width), full);
}

// Ceres' cost per case, for our check (set by BM_Ceres; the peer runs
// first).
double& ceresCost(int which) {
  static double costs[3] = {NAN, NAN, NAN};
  return costs[which];
}

constexpr double kCostTolerance = 1e-4;

std::vector<double> fullFromResult(const Case& c, const mn::solver::SolverResult& result) {
  return bench::fullFromResult(fitOf(c, 0.0), result);
}

mn::solver::SolverResult solveOurs(int which) {
  const Case& c = benchCase(which);
  const rg::Geo& geo = faceModel().geo().geo;
  mn::solver::SolverResult out;
  if (which == 0) {
    const auto& kf = c.arguments.keyFrames[0];
    std::vector<rg::SurfacePoint> surface;
    std::vector<glm::vec2> image;
    for (const auto& m : kf.matchings) {
      surface.push_back(m.surfacePoint);
      image.push_back(m.imgPos);
    }
    ot::tracking::ExecutorResult result;
    mn::solver::solveFacePnP(*c.model, geo, *c.options, {c.startArgs}, c.scale, kf.mvp,
                             std::vector<bool>(6, false), {}, mn::solver::SmoothingConfig(), false,
                             surface, image, {}, result);
    out.transforms = result.transforms;
    out.modelArgs = result.modelArgs;
  } else {
    mn::solver::Solver solver(*c.model, geo, c.startArgs, c.scale, *c.options, {}, {}, {},
                              mn::solver::SmoothingConfig());
    out = solver.solve(c.arguments);
  }
  return out;
}

// Sets the Huber width of a case with a loss from our solution.
void prepareWidth(int which) {
  const Case& c = benchCase(which);
  if (!c.huber || huberWidth(which) > 0.0) return;
  const std::vector<double> r = rawPinResiduals(c, fullFromResult(c, solveOurs(which)));
  huberWidth(which) = c.scale * c.options->residualsWeight *
                      std::sqrt(cn::pnp::HuberLoss().squaredThreshold(cn::pnp::ConstResidualRange(r)));
}

void BM_Ours(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Case& c = benchCase(which);
  prepareWidth(which);
  mn::solver::SolverResult last = solveOurs(which);  // warm-up
  for (auto _ : state) {
    last = solveOurs(which);
    benchmark::DoNotOptimize(last);
  }
  const double cost = objectiveCost(c, fullFromResult(c, last), huberWidth(which));
  state.counters["cost"] = cost;
  if (which == 2) state.counters["focal"] = last.focalLength;
  const double peer = ceresCost(which);
  char what[160];
  std::snprintf(what, sizeof what, "cost %.9g vs Ceres %.9g (bound: at most %.0e above)", cost,
                peer, kCostTolerance);
  bench::recordCheck("BM_Ours", bench::argsOf(state, 1), cost <= peer * (1.0 + kCostTolerance),
                     what);
}

// ------------------------------------------------------------ Ceres

void BM_Ceres(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const Case& c = benchCase(which);
  prepareWidth(which);
  const bench::FaceFit fit = fitOf(c, huberWidth(which));
  bench::CeresFaceFitResult result = bench::ceresFaceFit(fit);  // warm-up
  for (auto _ : state) {
    result = bench::ceresFaceFit(fit);
    benchmark::DoNotOptimize(result);
  }
  const double cost = bench::faceFitCost(fit, result.full);
  state.counters["cost"] = cost;
  state.counters["iterations"] = result.iterations;
  if (c.arguments.estimateFocalLength) state.counters["focal"] = result.full.back();
  ceresCost(which) = cost;
}

// The peer first: our check compares with its cost.
BENCHMARK(BM_Ceres)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Ceres");
}
