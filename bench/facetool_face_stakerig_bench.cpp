// The face pin editor's solve on the generator's full-size face (3072
// points, 115 identity arguments), through the face pin test node in the
// headless test host:
//   BM_DragStep: one pin drag step of the face-model node's pin knob
//     (updateKnobs: the pins of three keyframes of 12 pins read, automatic
//     rigidity, the face solve, the three poses and the arguments written in
//     one change group, the key, all in the drag's undo step): a later
//     step of a drag, its knobs already in the drag's undo step. Outside
//     the timing: the press, a first step, the node put back to the same
//     start within the drag, its face rebuilt as the viewer's redraw
//     between two steps rebuilds it, and the release.
//   BM_DirectSolver: the bare mn::solver::Solver call on the same matchings,
//     start and residual scale. Goal: drag step <= 1.15 x.
//   BM_Ceres: the same fit in Ceres (bench/support/face_fit_ceres.h).
//     Goal: the drag step faster, at a cost no more than 1e-4 (relative)
//     above Ceres'.
//   BM_RigidFit / BM_SolvePnPSqpnp: the three-pin rigid fit of the current
//     frame (the pin knob's solve below the minimum pin count) against
//     cv::solvePnP (SOLVEPNP_SQPNP) on the same pairs: times and
//     reprojection errors printed, no goal.
// Each family is registered five times, alternating with its peers, and
// timed at its fastest run. Pins are whole pixels at the projections of a
// face with known arguments; the keyframes start 3 degrees and 2 cm off.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/calib3d.hpp>

#include "bench/support/face_fit_ceres.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "bench/support/opencv_pose.h"
#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "face/model/face_model_version.h"
#include "face/solver/rigidity.h"
#include "face/solver/solver.h"
#include "ndk/testing/TestHost.h"
#include "pins/pins_storage.h"
#include "tests/facetool/plugin/face_stakerig_probe.h"
#include "tests/support/scenes.h"
#include "tools/datagen/face_data_generator.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVariable = "FACETOOL_STAKERIG_BENCH_DATA";
constexpr float kFocal = 1500.0f;
constexpr int kPins = 12;
const int kFrames[] = {10, 20, 30};
constexpr int kCurrent = 30;

glm::mat4 projection() { return test::pixelProjection(kFocal, 960.0f, 540.0f); }

struct Pose {
  glm::vec3 rotation;
  glm::vec3 translation;
};

// The host, the node and the scene, made once.
struct Scene {
  ndk::testing::TestHost host;
  ndk::testing::NodeRef face = nullptr;   // three keyframes of 12 pins
  ndk::testing::NodeRef rigid = nullptr;  // three pins at the current frame
  Pose starts[3];
  std::vector<double> zeros;
  // The peer's input: the matchings the node solves, read at the start.
  mn::solver::SolverArguments arguments;
  double scale = 0.0;
  // The rigid fit's pairs.
  std::vector<glm::vec3> rigidObject;
  std::vector<glm::vec2> rigidImage;
  Pose rigidStart;
  Pose rigidTruth;

  facetest::FaceStakerigProbe& probe(ndk::testing::NodeRef node) {
    return dynamic_cast<facetest::FaceStakerigProbe&>(*node->uiOp());
  }
  // The start state, with the face built as the viewer's redraw between
  // two drag steps builds it.
  void reset() {
    auto& p = probe(face);
    for (int k = 0; k < 3; ++k) p.setPoseAt(kFrames[k], starts[k].rotation, starts[k].translation);
    p.setModelArgs(zeros);
    p.transformedGeoAt(kCurrent);
  }
};

glm::vec2 projectAt(facetest::FaceStakerigProbe& p, int frame, const rg::SurfacePoint& sp) {
  glm::vec3 q(0.0f);
  rg::getSurfacePoint(p.transformedGeoAt(frame), sp, q);
  const glm::vec4 c = p.projection() * p.poseMatAt(frame) * glm::vec4(q, 1.0f);
  return {c.x / c.w, c.y / c.w};
}

Scene& scene() {
  static const std::unique_ptr<Scene> s = [] {
    auto out = std::make_unique<Scene>();
    Scene& sc = *out;
    sc.host.loadPlugin(BENCH_FACETOOL_PLUGIN);
    sc.host.setFrame(kCurrent);
    sc.face = sc.host.createNode("MienmoldToolTest", "Face");
    sc.rigid = sc.host.createNode("MienmoldToolTest", "Rigid");
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto node : {sc.face, sc.rigid}) sc.probe(node).setCamera(glm::mat4(1.0f), projection());
    auto& p = sc.probe(sc.face);
    sc.zeros.assign(p.argsCount(), 0.0);
    std::vector<double> truth(p.argsCount());
    for (double& a : truth) a = 0.3 * u(rng);
    p.setModelArgs(truth);
    const rg::Geo& geo = p.modelGeometry();
    const rg::Mesh& mesh = geo.mesh(0);
    for (int k = 0; k < 3; ++k) {
      const Pose pose{glm::vec3(0.15f * u(rng), 0.4f * u(rng), 0.1f * u(rng)),
                      glm::vec3(3.0f * u(rng), 2.0f * u(rng), -60.0f + 3.0f * u(rng))};
      const float d = glm::radians(3.0f);
      sc.starts[k] = {pose.rotation + glm::vec3(d, -d, d), pose.translation + glm::vec3(1.0f, -1.0f, 1.5f)};
      p.setPoseAt(kFrames[k], pose.rotation, pose.translation);
      int added = 0;
      while (added < kPins) {
        const auto corners = mesh.face(static_cast<std::size_t>(rng() % mesh.facesCount()));
        std::vector<std::size_t> idx(corners.begin(), corners.end());
        if (idx.size() < 3 || mesh.point(idx[0]).z < 2.0f) continue;  // the front of the head
        rg::SurfacePoint sp;
        sp.barycentric = glm::vec3(0.3f, 0.3f, 0.4f);
        sp.pointIdxs = {idx[0], idx[1], idx[2]};
        p.addPin(kFrames[k], glm::round(projectAt(p, kFrames[k], sp)), sp);
        if (kFrames[k] == kCurrent && added < 3) {
          glm::vec3 q(0.0f);
          rg::getSurfacePoint(p.transformedGeoAt(kCurrent), sp, q);
          sc.rigidObject.push_back(q);
          sc.rigidImage.push_back(glm::round(projectAt(p, kCurrent, sp)));
          sc.probe(sc.rigid).addPin(kCurrent, sc.rigidImage.back(), sp);
          sc.rigidTruth = pose;
          sc.rigidStart = sc.starts[k];
        }
        ++added;
      }
      p.setKeyAt(kFrames[k]);
    }
    // The rigid node's face is the posed truth face.
    sc.probe(sc.rigid).setModelArgs(truth);
    sc.reset();
    std::vector<double> frames;
    std::size_t current = 0;
    p.loadMatchings(frames, sc.arguments.keyFrames, current);
    sc.arguments.currentKeyFrame = current;
    p.dragStep(kCurrent);  // the rigidity the node finds
    sc.scale = mn::reg::rigidityKnob2residualsScale(p.pinKnob().rigidity());
    sc.reset();
    return out;
  }();
  return *s;
}

// Results kept for the checks.
struct Results {
  std::vector<double> oursArgs;
  std::vector<std::pair<glm::vec3, glm::vec3>> oursPoses;
  mn::solver::SolverResult direct;
  double ceresCost = NAN;
  double rigidErrorOurs = NAN;
  double rigidErrorCv = NAN;
};
Results& results() {
  static Results r;
  return r;
}

void BM_DragStep(benchmark::State& state) {
  Scene& sc = scene();
  auto& p = sc.probe(sc.face);
  for (auto _ : state) {
    state.PauseTiming();
    // A drag whose first step has run; the face back at the start, as if
    // the pins had moved since.
    p.beginDrag(0);
    p.dragStep(kCurrent);
    sc.reset();
    state.ResumeTiming();
    p.dragStep(kCurrent);
    state.PauseTiming();
    results().oursArgs = p.modelArgs();
    results().oursPoses.clear();
    for (int f : kFrames) results().oursPoses.push_back(p.poseAt(f));
    p.endDrag();
    sc.reset();
    state.ResumeTiming();
  }
}

mn::solver::SolverResult directSolve(Scene& sc) {
  auto& p = sc.probe(sc.face);
  const mn::ModsData& mods = p.mods();
  mn::solver::Solver solver(mods.model, p.modelGeometry(), sc.zeros, sc.scale, mods.options, {}, {}, {},
                            mn::solver::SmoothingConfig());
  return solver.solve(sc.arguments);
}

void BM_DirectSolver(benchmark::State& state) {
  Scene& sc = scene();
  mn::solver::SolverResult r;
  for (auto _ : state) {
    r = directSolve(sc);
    benchmark::DoNotOptimize(r);
  }
  results().direct = r;
}

bench::FaceFit fitOf(Scene& sc) {
  auto& p = sc.probe(sc.face);
  return bench::FaceFit{p.mods().model, p.modelGeometry(), p.mods().options, sc.arguments, sc.scale, 0.0};
}

void BM_Ceres(benchmark::State& state) {
  Scene& sc = scene();
  const bench::FaceFit fit = fitOf(sc);
  bench::CeresFaceFitResult r;
  for (auto _ : state) {
    r = bench::ceresFaceFit(fit);
    benchmark::DoNotOptimize(r);
  }
  results().ceresCost = bench::faceFitCost(fit, r.full);
  state.counters["iterations"] = r.iterations;
}

double rigidError(const glm::mat4& model) {
  Scene& sc = scene();
  double sum = 0.0;
  for (std::size_t i = 0; i < sc.rigidObject.size(); ++i) {
    const glm::vec4 c = projection() * model * glm::vec4(sc.rigidObject[i], 1.0f);
    sum += glm::distance(glm::vec2(c) / c.w, sc.rigidImage[i]);
  }
  return sum / static_cast<double>(sc.rigidObject.size());
}

void BM_RigidFit(benchmark::State& state) {
  Scene& sc = scene();
  auto& p = sc.probe(sc.rigid);
  for (auto _ : state) {
    state.PauseTiming();
    p.setPoseAt(kCurrent, sc.rigidStart.rotation, sc.rigidStart.translation);
    state.ResumeTiming();
    p.dragStep(kCurrent);
  }
  state.counters["errorPx"] = results().rigidErrorOurs = rigidError(p.poseMatAt(kCurrent));
}

void BM_SolvePnPSqpnp(benchmark::State& state) {
  Scene& sc = scene();
  std::vector<cv::Point3f> object;
  std::vector<cv::Point2f> image;
  const cv::Matx33d k = bench::cameraMatrix(projection());
  for (std::size_t i = 0; i < sc.rigidObject.size(); ++i) {
    object.emplace_back(sc.rigidObject[i].x, sc.rigidObject[i].y, sc.rigidObject[i].z);
    // OpenCV's rows run downward: mirrored about cy.
    image.emplace_back(sc.rigidImage[i].x, static_cast<float>(2.0 * k(1, 2) - sc.rigidImage[i].y));
  }
  cv::Vec3d rvec, tvec;
  bool ok = false;
  for (auto _ : state) {
    ok = cv::solvePnP(object, image, k, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_SQPNP);
    benchmark::DoNotOptimize(rvec);
  }
  state.counters["errorPx"] = results().rigidErrorCv = ok ? rigidError(bench::poseFromCv(rvec, tvec)) : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  // The face-model versions info is read from the data directory as it was
  // when the program started: the data is generated first and the program
  // starts again with it.
  if (!std::getenv(kRootVariable)) {
    const std::string root = (fs::temp_directory_path() / "corvanta_face_stakerig_bench").string();
    if (!fs::exists(root + "/face_data/mn_mods103.dat")) {
      mn::datagen::FaceDataOptions options;
      options.seed = 3;
      options.writeObj = false;
      mn::datagen::generateFaceData(root + "/face_data", options);
    }
    setenv(kRootVariable, root.c_str(), 1);
    setenv("CORVANTA_DATA_PATH", root.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  for (int round = 0; round < 5; ++round) {
    benchmark::RegisterBenchmark("BM_DragStep", BM_DragStep)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_DirectSolver", BM_DirectSolver)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Ceres", BM_Ceres)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_RigidFit", BM_RigidFit)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SolvePnPSqpnp", BM_SolvePnPSqpnp)->Unit(benchmark::kMicrosecond);
  }
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const bool directOk = bench::checkRatio("drag step (3 keyframes x 12 pins, 115 arguments) / direct Solver call",
                                          times, "BM_DragStep", "BM_DirectSolver", 1.15);
  const bool ceresOk =
      bench::checkRatio("drag step / the same fit in Ceres", times, "BM_DragStep", "BM_Ceres", 1.0);
  const auto rigid = times.find("BM_RigidFit");
  const auto sqpnp = times.find("BM_SolvePnPSqpnp");
  if (rigid != times.end() && sqpnp != times.end())
    std::printf("three-pin rigid fit / cv::solvePnP SQPNP (printed, no goal): ours %.3f us, peer %.3f us, ratio %.3f\n",
                rigid->second / 1e3, sqpnp->second / 1e3, rigid->second / sqpnp->second);

  // Accuracy: the drag step wrote the direct call's solution; its cost is
  // not above Ceres'.
  Scene& sc = scene();
  const Results& r = results();
  bool sameOk = r.oursArgs.size() == r.direct.modelArgs.size() && r.oursPoses.size() == r.direct.transforms.size();
  double argDiff = 0.0, poseDiff = 0.0;
  for (std::size_t i = 0; sameOk && i < r.oursArgs.size(); ++i)
    argDiff = std::max(argDiff, std::abs(r.oursArgs[i] - r.direct.modelArgs[i]));
  for (std::size_t k = 0; sameOk && k < r.oursPoses.size(); ++k)
    poseDiff = std::max({poseDiff, static_cast<double>(glm::distance(r.oursPoses[k].second, r.direct.transforms[k].second)),
                         static_cast<double>(glm::distance(r.oursPoses[k].first, r.direct.transforms[k].first))});
  sameOk = sameOk && r.direct.success && argDiff <= 1e-6 && poseDiff <= 1e-4;
  std::printf("drag step vs direct call: largest argument difference %.3g, pose difference %.3g (bounds 1e-6, 1e-4)%s\n",
              argDiff, poseDiff, sameOk ? "" : "  FAILED");
  mn::solver::SolverResult ours;
  ours.modelArgs = r.oursArgs;
  ours.transforms = r.oursPoses;
  const double oursCost = bench::faceFitCost(fitOf(sc), bench::fullFromResult(fitOf(sc), ours));
  const bool costOk = oursCost <= r.ceresCost * (1.0 + 1e-4);
  std::printf("cost: drag step %.9g, Ceres %.9g (bound: at most 1e-4 above)%s\n", oursCost, r.ceresCost,
              costOk ? "" : "  FAILED");
  std::printf("three-pin rigid fit: mean reprojection error ours %.4f px, SQPNP %.4f px (printed)\n",
              r.rigidErrorOurs, r.rigidErrorCv);
  return bench::exitStatus(directOk && ceresOk && sameOk && costOk);
}
