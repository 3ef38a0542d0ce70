// The rar idur object's rigid solve against OpenCV's pose solver on the
// same pairs: hx::Stakerig::solveForCurrentPins with 8, 20 and 50 pins on
// ViSP's castle (visp-images-data: chateau.cao under chateau.xml's camera,
// the pins at chateau.0.pos with 0.5 px of noise), started 3 degrees and
// 2 % of the depth off, against cv::solvePnP (SOLVEPNP_ITERATIVE, the
// extrinsic guess from the same start) on the pins' pairs. Bound: 1.5.
// Both must end as close to the file's pose: our rotation and translation
// errors at most 10 % (plus 1e-4 degrees, 1e-6 of the depth) above
// OpenCV's. The same solve with focal-length estimation on (the camera's
// focal length 10 % off) is printed beside OpenCV's pose-only solve.
// Each pair runs three times, alternated; the fastest run counts. One
// thread on both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/stakerig.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "tests/api/pose_scenes.h"

namespace {

struct Setup {
  apitest::PoseScene scene;
  glm::mat4 start{1.0f};
  std::map<int, apitest::PinPairs> pairs;  // by pin count
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    std::vector<apitest::PoseScene> scenes = apitest::vispScenes();
    for (apitest::PoseScene& scene : scenes)
      if (scene.name == "castle") out.scene = std::move(scene);
    out.start = out.scene.truePose * math::toMat4<float>(glm::vec3(0.03f, -0.04f, 0.02f),
                                                          glm::vec3(0.005f, -0.004f, 0.01f));
    return out;
  }();
  return s;
}

// A rig with `count` pins on the castle at the start pose; the pairs are
// kept for OpenCV.
void makeRig(hx::Stakerig& rig, int count, bool focalOff) {
  const Setup& s = setup();
  rig.setGeo(hx::detail::convert(s.scene.geo));
  glm::mat4 projection = s.scene.projection;
  if (focalOff) {
    projection[0][0] *= 1.1f;
    projection[1][1] *= 1.1f;
  }
  rig.setProjectionMat(projection);
  rig.setModelMat(0, s.start);
  rig.setFocalLengthEstimation(focalOff);
  const apitest::PinPairs pairs = apitest::pinTowardPose(rig, 0, s.scene.geo, s.scene.truePose,
                                                         std::size_t(count), 0.5, 17,
                                                         s.scene.projection);
  if (pairs.image.size() != std::size_t(count))
    throw std::runtime_error("the castle took " + std::to_string(pairs.image.size()) + " of " +
                             std::to_string(count) + " pins");
  const_cast<Setup&>(s).pairs[count] = pairs;
}

struct Errors {
  double rotationDeg = 0.0, translation = 0.0;
};
std::map<std::string, Errors>& errors() {
  static std::map<std::string, Errors> e;
  return e;
}

std::map<int, double>& focalErrorPct() {
  static std::map<int, double> e;
  return e;
}

void record(const std::string& name, const glm::mat4& pose) {
  errors()[name] = {apitest::rotationErrorDeg(pose, setup().scene.truePose),
                    apitest::relativeTranslationError(pose, setup().scene.truePose)};
}

void BM_Stakerig(benchmark::State& state) {
  const int count = int(state.range(0));
  hx::Stakerig rig;
  makeRig(rig, count, false);
  for (auto _ : state) {
    rig.setModelMat(0, setup().start);
    rig.solveForCurrentPins(0);
  }
  record("BM_Stakerig/" + std::to_string(count), rig.modelMat(0));
}

void BM_StakerigFocal(benchmark::State& state) {
  const int count = int(state.range(0));
  hx::Stakerig rig;
  makeRig(rig, count, true);
  const glm::mat4 projection = rig.projectionMat();
  for (auto _ : state) {
    rig.setProjectionMat(projection);
    rig.setModelMat(0, setup().start);
    rig.solveForCurrentPins(0);
  }
  record("BM_StakerigFocal/" + std::to_string(count), rig.modelMat(0));
  focalErrorPct()[count] =
      100.0 * std::abs(rig.projectionMat()[0][0] / setup().scene.projection[0][0] - 1.0);
  state.counters["focalErrPct"] = focalErrorPct()[count];
}

void BM_OpenCv(benchmark::State& state) {
  const int count = int(state.range(0));
  if (setup().pairs.count(count) == 0) {
    hx::Stakerig rig;
    makeRig(rig, count, false);
  }
  const apitest::PinPairs& pairs = setup().pairs.at(count);
  glm::mat4 pose = setup().start;
  for (auto _ : state)
    pose = apitest::solvePnPOpenCv(pairs, setup().scene.projection, setup().start);
  record("BM_OpenCv/" + std::to_string(count), pose);
}

}  // namespace

int main(int argc, char** argv) {
  if (setup().scene.name.empty()) {
    std::printf("visp-images-data is not installed: nothing to measure  FAILED\n");
    return 1;
  }
  cv::setNumThreads(1);
  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Arg(8)->Arg(20)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();
  };
  bench::registerInTurn("BM_Stakerig", BM_Stakerig, "BM_OpenCv", BM_OpenCv, 3, configure);
  benchmark::RegisterBenchmark("BM_StakerigFocal", BM_StakerigFocal)
      ->Arg(8)
      ->Arg(20)
      ->Arg(50)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  bool ok = true;
  for (const int count : {8, 20, 50}) {
    const std::string n = std::to_string(count);
    const std::string t = n + "/real_time";
    ok &= bench::checkRatio("solveForCurrentPins / cv::solvePnP, " + n + " pins", times,
                            "BM_Stakerig/" + t, "BM_OpenCv/" + t, 1.5);
    const Errors ours = errors()["BM_Stakerig/" + n];
    const Errors cv = errors()["BM_OpenCv/" + n];
    const bool accurate = ours.rotationDeg <= 1.1 * cv.rotationDeg + 1e-4 &&
                          ours.translation <= 1.1 * cv.translation + 1e-6;
    std::printf("  pose error: ours %.5f deg, %.2e of the depth; OpenCV %.5f deg, %.2e%s\n",
                ours.rotationDeg, ours.translation, cv.rotationDeg, cv.translation,
                accurate ? "" : "  FAILED");
    ok &= accurate;
    const auto focal = times.find("BM_StakerigFocal/" + t);
    const auto peer = times.find("BM_OpenCv/" + t);
    if (focal != times.end() && peer != times.end()) {
      const Errors f = errors()["BM_StakerigFocal/" + n];
      std::printf("  with the focal length (10 %% off at the start): %.1f us, %.2f x OpenCV's "
                  "pose-only solve; pose error %.5f deg, focal length %.2f %% off\n",
                  focal->second / 1e3, focal->second / peer->second, f.rotationDeg,
                  focalErrorPct()[count]);
    }
  }
  return bench::exitStatus(ok);
}
