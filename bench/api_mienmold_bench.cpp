// The face modeller's costs against the parts it drives, on the generator's
// full-size face model (3072 points, 115 identity arguments):
// - the full solve through hx::Mienmold (three keyframes of 12 pins, the
//   poses started 3 cm and 0.05 rad off, points with 0.5 px of noise, the
//   face neutral as in a new builder) against the face solver called
//   directly on the same matchings with the same residual scale: bound 1.1.
//   Both must give the same arguments and poses. The builder's automatic
//   rigidity measures the face's projected size on the keyframes; from the
//   neutral face it deforms only the points that can bound the side that
//   decides it (api/detail/face_extent.h), from fitted arguments the whole
//   face. That measure is what the builder adds here: the second line
//   prints the solve with the same rigidity set by hand. Looking only for
//   the side that can be the largest, in branch-free loops, the measure
//   takes about 4 % of the solve on a quiet 8-core machine (ratios
//   1.015-1.063, by hand 0.98-1.01), where bounding all four sides of every
//   keyframe's box would take 7-10 % (ratio 1.08-1.11);
// - the same fit in Ceres (bench/support/face_fit_ceres: automatic
//   differentiation, the same objective, start and bounds): ours must be
//   faster at a cost no more than 1e-4 (relative) above Ceres';
// - addPin against cn::scene::BruteForceGeometer::unproject alone on the
//   same geometry and view: bound 1.1; both must name the same surface
//   point;
// - the archive round trip (serialize, then deserialize into a second
//   builder) of three keyframes of 50 pins, printed with the text's size.
// Each round of the three pairs runs three times, alternated; the fastest
// run of each counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/detail/mienmold_impl.h"
#include "api/mienmold.h"
#include "bench/support/face_fit_ceres.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/scene/geometer.h"
#include "face/model/face_model.h"
#include "face/solver/solver.h"
#include "tests/api/api_fixture.h"
#include "tools/datagen/face_data_generator.h"

namespace {

using apitest::project;
using apitest::projection;

const std::string& dataDir() { return apitest::faceDataDir(); }

// Pins `count` points of the front of the face on each keyframe of the
// builder: placed where the point shows under the keyframe's pose, moved
// to where that surface point of the truth shows under the true pose (plus
// noise).
void pinKeyframes(hx::Mienmold& builder, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::vector<double> trueArgs(115);
  for (double& a : trueArgs) a = 0.3 * u(rng);
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dataDir());
  rg::Geo truth = model.geo().geo;
  model.faceMods().model.apply(trueArgs, truth);
  const std::vector<glm::vec3> neutral = builder.appliedArgsModelVertices();
  for (const int k : builder.keyframes()) {
    const glm::mat4 truePose =
        math::toMat4<float>(glm::vec3(0.1f * u(rng), 0.35f * u(rng), 0.05f * u(rng)),
                            glm::vec3(2.0f * u(rng), 2.0f * u(rng), -60.0f + 2.0f * u(rng)));
    builder.setModelMat(
        k, math::toMat4<float>(math::toEulerAnglesAndTranslation<float>(truePose).first +
                                   glm::vec3(0.05f, -0.05f, 0.03f),
                               glm::vec3(truePose[3]) + glm::vec3(1.0f, -2.0f, 2.0f)));
    std::size_t tries = 0;
    while (builder.pinsCount(k) < count && ++tries < 100000) {
      const glm::vec3& p = neutral[rng() % neutral.size()];
      if (p.z < 4.0f) continue;  // the front of the face
      const auto pin = builder.addPin(k, project(builder.projectionMat(), builder.modelMat(k), p));
      if (!pin) continue;
      glm::vec3 onTruth;
      if (!rg::getSurfacePoint(truth, hx::detail::convert(pin->surfacePoint()), onTruth))
        std::abort();
      builder.movePin(
          k, builder.pinsCount(k) - 1,
          project(builder.projectionMat(), truePose, onTruth) + glm::vec2(noise(rng), noise(rng)));
    }
  }
}

struct SolveScene {
  SolveScene() : builder(4, dataDir()), fixed(4, dataDir()) {
    builder.setProjectionMat(projection(1500.0f));
    for (const int k : {0, 1, 2}) builder.setKeyframe(k);
    pinKeyframes(builder, 12, 5);
    // The direct call's input, as the builder gathers it, from the same
    // text (both sides then hold the same 8-digit floats).
    const std::string text = builder.serialize();
    hx::detail::MienmoldImpl impl(4, dataDir());
    if (!impl.deserialize(text) || !builder.deserialize(text) || !fixed.deserialize(text))
      std::abort();
    for (const int k : {0, 1, 2}) startPoses.push_back(builder.modelMat(k));
    std::vector<int> frames;
    arguments.keyFrames = impl.loadMatchings(frames);
    arguments.currentKeyFrame = 2;
    residualsScale = impl.getResidualsScale(arguments.keyFrames);
    fixed.setAutoRigidity(false);
    fixed.setRigidity(impl.currentRigidity());
  }
  void reset(hx::Mienmold& b) {
    b.unmorph();
    for (int k = 0; k < 3; ++k) b.setModelMat(k, startPoses[k]);
  }
  hx::Mienmold builder;
  // The same with the rigidity that the automatic one finds, set by hand.
  hx::Mienmold fixed;
  std::vector<glm::mat4> startPoses;
  mn::solver::SolverArguments arguments;
  double residualsScale = 0.0;
};

SolveScene& solveScene() {
  static SolveScene scene;
  return scene;
}

mn::solver::SolverResult& directResult() {
  static mn::solver::SolverResult result;
  return result;
}

bool& solveAccuracyOk() {
  static bool ok = true;
  return ok;
}

// range(0): 1 automatic rigidity (the default), 0 the same rigidity set.
void BM_BuilderSolve(benchmark::State& state) {
  SolveScene& s = solveScene();
  hx::Mienmold& b = state.range(0) ? s.builder : s.fixed;
  for (auto _ : state) {
    s.reset(b);
    b.solveForCurrentPins(2);
  }
  // The same fit as the direct call: arguments (through the geometry) and
  // poses.
  const mn::solver::SolverResult& direct = directResult();
  if (direct.transforms.size() != 3) return;
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dataDir());
  rg::Geo geo = model.geo().geo;
  model.faceMods().model.apply(direct.modelArgs, geo);
  const std::vector<glm::vec3> ours = b.appliedArgsModelVertices();
  double shapeDiff = 0.0, poseDiff = 0.0;
  for (std::size_t i = 0; i < ours.size(); ++i)
    shapeDiff = std::max(shapeDiff, double(glm::length(ours[i] - geo.point(i))));
  for (int k = 0; k < 3; ++k) {
    const glm::mat4 mine = b.modelMat(k), theirs = math::toMat4<float>(direct.transforms[k]);
    for (int e = 0; e < 16; ++e)
      poseDiff = std::max(poseDiff, double(std::abs(mine[e / 4][e % 4] - theirs[e / 4][e % 4])));
  }
  state.counters["shapeDiffCm"] = shapeDiff;
  state.counters["poseDiff"] = poseDiff;
  solveAccuracyOk() = solveAccuracyOk() && shapeDiff <= 1e-4 && poseDiff <= 1e-4;
}

void BM_DirectSolve(benchmark::State& state) {
  SolveScene& s = solveScene();
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dataDir());
  const mn::ModsData& mods = model.faceMods();
  const std::vector<double> zeros(mods.model.argsCount(), 0.0);
  for (auto _ : state) {
    mn::solver::Solver solver(mods.model, model.mesh().geo, zeros, s.residualsScale, mods.options,
                              {}, {}, {}, mn::solver::SmoothingConfig());
    directResult() = solver.solve(s.arguments);
  }
  solveAccuracyOk() = solveAccuracyOk() && directResult().success;
}

double& ceresCost() {
  static double cost = NAN;
  return cost;
}

void BM_CeresSolve(benchmark::State& state) {
  SolveScene& s = solveScene();
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dataDir());
  const mn::ModsData& mods = model.faceMods();
  const bench::FaceFit fit{mods.model, model.mesh().geo, mods.options, s.arguments, s.residualsScale, 0.0};
  bench::CeresFaceFitResult result;
  for (auto _ : state) {
    result = bench::ceresFaceFit(fit);
    benchmark::DoNotOptimize(result);
  }
  ceresCost() = bench::faceFitCost(fit, result.full);
  state.counters["cost"] = ceresCost();
  state.counters["iterations"] = result.iterations;
}

// The cost of our fit (the direct call's, which the builder's equals).
double oursCost() {
  SolveScene& s = solveScene();
  const mn::FaceModel model = mn::FaceModel::instance(mn::LATEST_FACE_VERSION, dataDir());
  const mn::ModsData& mods = model.faceMods();
  const bench::FaceFit fit{mods.model, model.mesh().geo, mods.options, s.arguments, s.residualsScale, 0.0};
  return bench::faceFitCost(fit, bench::fullFromResult(fit, directResult()));
}

struct PickScene {
  PickScene() : builder(4, dataDir()) {
    builder.setProjectionMat(projection(1500.0f));
    builder.setModelMat(
        0, math::toMat4<float>(glm::vec3(0.1f, 0.3f, 0.0f), glm::vec3(1.0f, 0.0f, -60.0f)));
    geo = hx::detail::convert(builder.appliedArgsModel());
    view.model = builder.modelMat(0);
    view.projection = builder.projectionMat();
    position = project(view.projection, view.model, glm::vec3(0.5f, -2.0f, 9.0f));
  }
  hx::Mienmold builder;
  rg::Geo geo;
  cn::scene::Mvp view;
  glm::vec2 position;
  rg::SurfacePoint peerPoint;
};

PickScene& pickScene() {
  static PickScene scene;
  return scene;
}

bool& pickAccuracyOk() {
  static bool ok = true;
  return ok;
}

void BM_AddPin(benchmark::State& state) {
  PickScene& s = pickScene();
  std::optional<hx::Pin> pin;
  for (auto _ : state) {
    pin = s.builder.addPin(0, s.position);
    benchmark::DoNotOptimize(pin);
  }
  s.builder.removePins(0);
  pickAccuracyOk() = pickAccuracyOk() && pin &&
                     hx::detail::convert(pin->surfacePoint()).pointIdxs == s.peerPoint.pointIdxs;
}

void BM_Unproject(benchmark::State& state) {
  PickScene& s = pickScene();
  const cn::scene::BruteForceGeometer geometer(s.geo, s.view, true);
  glm::vec3 point;
  std::size_t face = 0;
  for (auto _ : state) {
    face = geometer.unproject(s.position, &point, &s.peerPoint);
    benchmark::DoNotOptimize(face);
  }
  pickAccuracyOk() = pickAccuracyOk() && face != cn::scene::Geometer::kNoFace;
}

std::string& archiveText() {
  static std::string text;
  return text;
}

bool& archiveOk() {
  static bool ok = true;
  return ok;
}

void BM_ArchiveRoundTrip(benchmark::State& state) {
  static const std::unique_ptr<hx::Mienmold> source = [] {
    auto b = std::make_unique<hx::Mienmold>(4, dataDir());
    b->setProjectionMat(projection(1500.0f));
    for (const int k : {0, 1, 2}) b->setKeyframe(k);
    pinKeyframes(*b, 50, 9);
    b->solveForCurrentPins(0);
    return b;
  }();
  hx::Mienmold target(4, dataDir());
  bool ok = true;
  for (auto _ : state) {
    archiveText() = source->serialize();
    ok = target.deserialize(archiveText()) && ok;
  }
  archiveOk() = ok && target.serialize() == archiveText();
  state.counters["bytes"] = static_cast<double>(archiveText().size());
}

}  // namespace

#define API_ROUND()                                                  \
  BENCHMARK(BM_DirectSolve)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(BM_CeresSolve)->Unit(benchmark::kMillisecond);           \
  BENCHMARK(BM_BuilderSolve)->Arg(1)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_BuilderSolve)->Arg(0)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_Unproject)->Unit(benchmark::kMicrosecond);            \
  BENCHMARK(BM_AddPin)->Unit(benchmark::kMicrosecond);               \
  BENCHMARK(BM_ArchiveRoundTrip)->Unit(benchmark::kMicrosecond)
API_ROUND();
API_ROUND();
API_ROUND();

int main(int argc, char** argv) {
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const bool solveOk = bench::checkRatio(
      "full solve, 3 keyframes x 12 pins, 115 arguments: hx::Mienmold / mn::solver::Solver", times,
      "BM_BuilderSolve/1", "BM_DirectSolve", 1.1);
  // The same fit with the rigidity the automatic one finds set by hand:
  // what the measure itself costs. The same bound.
  const bool fixedOk = bench::checkRatio("  the same with the rigidity set by hand", times,
                                         "BM_BuilderSolve/0", "BM_DirectSolve", 1.1);
  std::printf("same fit (shape and poses within 1e-4): %s\n",
              solveAccuracyOk() ? "yes" : "no  FAILED");
  const bool ceresOk = bench::checkRatio("full solve: hx::Mienmold / Ceres", times,
                                         "BM_BuilderSolve/1", "BM_CeresSolve", 1.0);
  // Without the direct fit (a filter left it out) there is no cost to
  // compare: not measured, and not passed.
  const double cost = directResult().transforms.size() == 3 ? oursCost() : NAN;
  const bool costOk = cost <= ceresCost() * (1.0 + 1e-4);
  std::printf("cost %.9g vs Ceres %.9g (bound: at most 1e-4 above)%s\n", cost, ceresCost(),
              costOk ? "" : "  FAILED");
  const bool pickOk = bench::checkRatio("addPin / BruteForceGeometer::unproject", times,
                                        "BM_AddPin", "BM_Unproject", 1.1);
  std::printf("same surface point: %s\n", pickAccuracyOk() ? "yes" : "no  FAILED");
  const auto archive = times.find("BM_ArchiveRoundTrip");
  std::printf("archive round trip, 3 keyframes x 50 pins (%zu bytes): %s%s\n", archiveText().size(),
              archive == times.end() ? "not measured"
                                     : (std::to_string(archive->second / 1e3) + " us").c_str(),
              archiveOk() ? "" : "  FAILED (text not read back whole)");
  return bench::exitStatus(solveOk && fixedOk && ceresOk && costOk && solveAccuracyOk() && pickOk &&
                           pickAccuracyOk() && archiveOk() && archive != times.end());
}
