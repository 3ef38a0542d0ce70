// The body modeller's full solve against the same fit in Ceres Solver, at
// equal cost: assimp-testmodels' FBX rig (14 bones) copied as the body file,
// three keyframes of 15 pins each (tests/api/body_scene: two bones turned
// 20 degrees, the poses started 3 degrees and a few per cent of the depth
// off, the bones at rest).
//
// Ours: hx::Torsomold's solveForCurrentPins with four or more pins (one
// Levenberg-Marquardt fit of the three poses and the rotations of the bones
// the pins follow, forward-difference Jacobian, until its steps vanish).
// Ceres: the same linear-blend model written as one automatically
// differentiated residual block per pin over the keyframe's pose (angle
// axis and translation) and the rotation increments of the same bones as
// ours fits (angle axis, right-multiplied onto each bone's rest local
// transform; every other bone at rest), Levenberg-Marquardt with dense QR
// (Ceres' choice for small dense problems), one thread, stopped as soon as
// its cost 0.5 * sum r^2 is no more than ours.
// Time to reach our cost is what is compared. Bound: 1.0. Checks: our pins
// fitted (mean residual below 0.5 px) and Ceres reaching our cost.
//
// Each pair runs three times, alternated; the fastest run counts.
#include <benchmark/benchmark.h>

#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/detail/torsomold_impl.h"
#include "api/torsomold.h"
#include "bench/support/fastest_times.h"
#include "bench/support/measured.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/skinning.h"
#include "tests/api/body_scene.h"
#include "tests/api/pose_scenes.h"

namespace {

struct Setup {
  std::string dataDir;
  apitest::BodyScene scene;
  std::string startText;  // the pinned builder before the solve
  // The pins: keyframe, image position, surface point.
  struct PinData {
    int keyframe;
    glm::dvec2 image;
    rg::SurfacePoint surfacePoint;
  };
  std::vector<PinData> pins;
  glm::mat4 startPose[3];
  glm::dmat4 projection{1.0};
  std::vector<int> fittedBones;  // the bones our full solve fits
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    out.dataDir = apitest::bodyDataDir(std::filesystem::temp_directory_path().string() +
                                       "/corvanta_api_torsomold_bench");
    hx::Torsomold builder(out.dataDir);
    if (!apitest::pinBody(builder, out.scene)) throw std::runtime_error("the body took too few pins");
    hx::detail::TorsomoldImpl impl(out.dataDir);
    if (!impl.deserialize(builder.serialize())) throw std::runtime_error("the pinned body was not read");
    std::vector<int> keyframes;
    const std::vector<bool> fitted = impl.fittedBones(impl.loadMatchings(keyframes));
    for (std::size_t b = 0; b < fitted.size(); ++b)
      if (fitted[b]) out.fittedBones.push_back(int(b));
    out.startText = builder.serialize();
    for (int k = 0; k < 3; ++k) {
      out.startPose[k] = builder.modelMat(k);
      for (std::uint64_t i = 0; i < builder.pinsCount(k); ++i) {
        const hx::Pin pin = builder.pin(k, i);
        out.pins.push_back({k, glm::dvec2(pin.imgPos()), hx::detail::convert(pin.surfacePoint())});
      }
    }
    out.projection = glm::dmat4(builder.projectionMat());
    return out;
  }();
  return s;
}

// 0.5 * the sum of squared pin residuals of a solved builder.
double builderCost(const hx::Torsomold& builder) {
  const rg::Geo geo = hx::detail::convert(builder.appliedArgsModel());
  double cost = 0.0;
  for (const Setup::PinData& pin : setup().pins) {
    glm::vec3 point;
    rg::getSurfacePoint(geo, pin.surfacePoint, point);
    const glm::dvec4 clip =
        setup().projection * glm::dmat4(builder.modelMat(pin.keyframe)) * glm::dvec4(glm::dvec3(point), 1.0);
    const glm::dvec2 r = glm::dvec2(clip.x / clip.w, clip.y / clip.w) - pin.image;
    cost += 0.5 * glm::dot(r, r);
  }
  return cost;
}

double& oursCost() {
  static double c = -1.0;
  return c;
}
double& oursResidualPx() {
  static double r = -1.0;
  return r;
}
// Our solve's distance from the truth: the worse turned bone, the worst pose
// rotation (degrees).
double& oursBoneErrorDeg() {
  static double e = -1.0;
  return e;
}
double& oursPoseErrorDeg() {
  static double e = -1.0;
  return e;
}
double& ceresCost() {
  static double c = -1.0;
  return c;
}
int& ceresIterations() {
  static int i = 0;
  return i;
}

void BM_Ours(benchmark::State& state) {
  hx::Torsomold builder(setup().dataDir);
  for (auto _ : state) {
    state.PauseTiming();
    if (!builder.deserialize(setup().startText)) state.SkipWithError("archive not read");
    state.ResumeTiming();
    builder.solveForCurrentPins(1);
  }
  oursCost() = builderCost(builder);
  oursResidualPx() = apitest::meanPinResidual(builder);
  oursBoneErrorDeg() = 0.0;
  for (const std::size_t b : apitest::kTurned)
    oursBoneErrorDeg() = std::max(oursBoneErrorDeg(),
                                  apitest::boneErrorDeg(builder.boneMat(b), setup().scene.trueBones[b]));
  oursPoseErrorDeg() = 0.0;
  for (int k = 0; k < 3; ++k)
    oursPoseErrorDeg() = std::max(
        oursPoseErrorDeg(), apitest::rotationErrorDeg(builder.modelMat(k), setup().scene.truePose[k]));
}

// --- Ceres ---------------------------------------------------------------

// The rig as the functor needs it: per bone its parent bone (-1 for roots),
// the fixed transform from the parent bone's space to the bone's parent
// space (node transforms between them), the rest local transform; per
// point its influences (bone, weight * offset * rest point).
struct Model {
  std::vector<int> parent;
  std::vector<glm::dmat4> between;
  std::vector<glm::dmat4> restLocal;
  struct Influence {
    int bone;
    glm::dvec4 v;
  };
  std::vector<std::vector<Influence>> influences;
};

void walk(const rg::BonesTree& tree, int parent, std::vector<int>& parents) {
  parents[tree.boneIdx()] = parent;
  for (std::size_t i = 0; i < tree.childrenCount(); ++i)
    walk(tree.child(i), int(tree.boneIdx()), parents);
}

const Model& model() {
  static const Model m = [] {
    const rg::RiggedGeo& rig = apitest::fileRig();
    Model out;
    out.parent.assign(rig.bonesCount(), -1);
    for (const rg::BonesTree& tree : rig.bonesForest()) walk(tree, -1, out.parent);
    for (std::size_t b = 0; b < rig.bonesCount(); ++b) {
      const glm::dmat4 parentSpace(rig.globalParentTransform(b));
      const int p = out.parent[b];
      out.between.push_back(p < 0 ? parentSpace
                                  : glm::inverse(glm::dmat4(rig.globalTransform(std::size_t(p)))) *
                                        parentSpace);
      out.restLocal.emplace_back(rig.localTransform(b));
    }
    const auto& rest = rig.untransformed();
    for (std::size_t i = 0; i < rest.points.size(); ++i) {
      std::vector<Model::Influence> list;
      for (const auto& a : rest.affections()[i])
        list.push_back({int(a.boneIdx), glm::dmat4(a.weightedOffset) *
                                            glm::dvec4(glm::dvec3(rest.points[i]), 1.0)});
      out.influences.push_back(std::move(list));
    }
    return out;
  }();
  return m;
}

template <typename T>
void affine(const glm::dmat4& m, const T* x, T* out) {
  for (int r = 0; r < 4; ++r)
    out[r] = T(m[0][r]) * x[0] + T(m[1][r]) * x[1] + T(m[2][r]) * x[2] + T(m[3][r]) * x[3];
}

// One pin: parameter block 0 is its keyframe's pose (angle axis, then
// translation), block 1 + i the rotation increment of the i-th fitted bone
// (slot[b] = i; -1 for a bone at rest).
struct PinResidual {
  PinResidual(const Setup::PinData& pin, const std::vector<int>& slot) : pin(pin), slot(slot) {}

  template <typename T>
  bool operator()(T const* const* params, T* residuals) const {
    const Model& m = model();
    T point[3] = {T(0), T(0), T(0)};
    for (int c = 0; c < 3; ++c) {
      for (const Model::Influence& inf : m.influences[pin.surfacePoint.pointIdxs[std::size_t(c)]]) {
        T x[4] = {T(inf.v.x), T(inf.v.y), T(inf.v.z), T(inf.v.w)};
        // Up the chain: rest local * rotation increment, then the nodes
        // between the bone and its parent bone.
        for (int b = inf.bone; b >= 0; b = m.parent[std::size_t(b)]) {
          T local[4];
          const int i = slot[std::size_t(b)];
          if (i >= 0) {
            T rotated[4];
            ceres::AngleAxisRotatePoint(params[1 + i], x, rotated);
            rotated[3] = x[3];
            affine(m.restLocal[std::size_t(b)], rotated, local);
          } else {
            affine(m.restLocal[std::size_t(b)], x, local);
          }
          affine(m.between[std::size_t(b)], local, x);
        }
        for (int i = 0; i < 3; ++i) point[i] += T(pin.surfacePoint.barycentric[c]) * x[i];
      }
    }
    T cam[3];
    ceres::AngleAxisRotatePoint(params[0], point, cam);
    for (int i = 0; i < 3; ++i) cam[i] += params[0][3 + i];
    const glm::dmat4& P = setup().projection;
    T q[4];
    for (int r = 0; r < 4; ++r)
      q[r] = T(P[0][r]) * cam[0] + T(P[1][r]) * cam[1] + T(P[2][r]) * cam[2] + T(P[3][r]);
    residuals[0] = q[0] / q[3] - T(pin.image.x);
    residuals[1] = q[1] / q[3] - T(pin.image.y);
    return true;
  }

  Setup::PinData pin;
  std::vector<int> slot;
};

class StopAtCost : public ceres::IterationCallback {
 public:
  explicit StopAtCost(double cost) : cost_(cost) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    return summary.cost <= cost_ ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
  }

 private:
  double cost_;
};

double solveCeres(double target, int* iterations, double* initialCost = nullptr) {
  const Setup& s = setup();
  const Model& m = model();
  std::vector<std::array<double, 6>> poses(3);
  for (int k = 0; k < 3; ++k) {
    const glm::dmat4 start(s.startPose[k]);
    double r[9];
    for (int c = 0; c < 3; ++c)
      for (int row = 0; row < 3; ++row) r[c * 3 + row] = start[c][row];  // column-major
    ceres::RotationMatrixToAngleAxis(r, poses[std::size_t(k)].data());
    for (int i = 0; i < 3; ++i) poses[std::size_t(k)][std::size_t(3 + i)] = start[3][i];
  }
  std::vector<std::array<double, 3>> bones(s.fittedBones.size(), {0.0, 0.0, 0.0});
  std::vector<int> slot(m.parent.size(), -1);
  for (std::size_t i = 0; i < s.fittedBones.size(); ++i) slot[std::size_t(s.fittedBones[i])] = int(i);
  ceres::Problem problem;
  for (const Setup::PinData& pin : s.pins) {
    // One pass of dual numbers covers the pose and three fitted bones.
    auto* cost =
        new ceres::DynamicAutoDiffCostFunction<PinResidual, 15>(new PinResidual(pin, slot));
    std::vector<double*> blocks{poses[std::size_t(pin.keyframe)].data()};
    cost->AddParameterBlock(6);
    for (auto& bone : bones) {
      cost->AddParameterBlock(3);
      blocks.push_back(bone.data());
    }
    cost->SetNumResiduals(2);
    problem.AddResidualBlock(cost, nullptr, blocks);
  }
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_QR;
  options.num_threads = 1;
  options.max_num_iterations = 200;
  options.function_tolerance = 1e-12;
  options.gradient_tolerance = 1e-14;
  options.parameter_tolerance = 1e-14;
  options.logging_type = ceres::SILENT;
  StopAtCost stop(target);
  options.callbacks.push_back(&stop);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  if (iterations) *iterations = int(summary.iterations.size());
  if (initialCost) *initialCost = summary.initial_cost;
  return summary.final_cost;
}

void BM_Ceres(benchmark::State& state) {
  if (oursCost() < 0.0) {  // the target: our cost on this input
    hx::Torsomold builder(setup().dataDir);
    builder.deserialize(setup().startText);
    builder.solveForCurrentPins(1);
    oursCost() = builderCost(builder);
  }
  double cost = 0.0;
  int iterations = 0;
  for (auto _ : state) cost = solveCeres(oursCost(), &iterations);
  ceresCost() = cost;
  ceresIterations() = iterations;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::filesystem::exists(apitest::kBodyRig)) {
    std::printf("assimp-testmodels is not installed: nothing to measure  FAILED\n");
    return 1;
  }
  // The two models agree: the same cost at the start.
  double ceresStart = 0.0;
  solveCeres(-1.0, nullptr, &ceresStart);
  hx::Torsomold start(setup().dataDir);
  start.deserialize(setup().startText);
  const double oursStart = builderCost(start);
  const bool sameModel = std::abs(ceresStart / oursStart - 1.0) < 1e-4;
  std::printf("cost at the start: ours %.8g, Ceres %.8g%s\n", oursStart, ceresStart,
              sameModel ? "" : "  FAILED (the models differ)");
  bench::registerInTurn("BM_Ours", BM_Ours, "BM_Ceres", BM_Ceres, 3,
                        [](benchmark::internal::Benchmark* b) {
                          b->Unit(benchmark::kMillisecond)->UseRealTime();
                        });
  const std::map<std::string, double> times = bench::runAndTakeFastest(argc, argv);
  if (times.empty()) return bench::exitStatus(false);
  std::printf("\n");
  const bool timeOk = bench::checkRatio(
      "full solve, 3 keyframes x 15 pins, 14 bones: hx::Torsomold / Ceres at equal cost", times,
      "BM_Ours/real_time", "BM_Ceres/real_time", 1.0);
  const bool fitted = oursResidualPx() >= 0.0 && oursResidualPx() < 0.5;
  const bool accurate = oursBoneErrorDeg() >= 0.0 && oursBoneErrorDeg() < 1.0 &&
                        oursPoseErrorDeg() >= 0.0 && oursPoseErrorDeg() < 0.2;
  std::printf("ours off the truth: turned bones %.4f deg (bound 1), poses %.4f deg (bound 0.2)%s\n",
              oursBoneErrorDeg(), oursPoseErrorDeg(), accurate ? "" : "  FAILED");
  const bool reached = ceresCost() >= 0.0 && ceresCost() <= oursCost() * (1.0 + 1e-9);
  std::printf("cost: ours %.6g (mean pin residual %.3f px)%s; Ceres %.6g after %d iterations%s\n",
              oursCost(), oursResidualPx(), fitted ? "" : "  FAILED", ceresCost(),
              ceresIterations(), reached ? "" : "  (did not reach ours)");
  return bench::exitStatus(timeOk && fitted && accurate && reached && sameModel);
}
