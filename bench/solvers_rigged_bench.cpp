// The tracker's rigged solve against Ceres Solver on the same fit, in one
// process: a branching skeleton of 30 bones, 4 influences per point, 500
// point pairs with 1 px noise, bone rotations of up to 15 degrees to
// recover from the rest pose. The global transform and the bone
// translations are held; the 90 bone angles are free.
//
// Ours: solveRiggedGeoPnP with the tracking settings (Huber pass, then Tukey
// pass, at most 10 iterations each, forward-difference Jacobian with
// subtree recomputation), no smoothing.
// Ceres: the same linear-blend model (Euler angles, local = T * Rz Ry Rx,
// global = parent global * local) written as one automatically
// differentiated residual block per point pair over the angle blocks of the
// bones that move it, Levenberg-Marquardt with dense normal Cholesky, one
// thread, and the same loss cascade: a Huber pass, then a Tukey pass, at
// most 10 iterations each. Our losses take their width from the residuals'
// median at every evaluation; Ceres' are fixed, at the widths our losses
// settle on (their thresholds at our solution), so that both sides end on
// the same objective.
//
// Both report that objective, cost = 0.5 * sum rho_Tukey(r^2) of the plain
// reprojection residuals at their solution, the plain squared cost and the
// largest bone rotation error (a bone that few points constrain turns
// about its own axis freely: both sides show tens of degrees there). Check:
// our Tukey cost at most 1e-4 (relative) above Ceres'.

#include <benchmark/benchmark.h>

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/rigged/rigged_geo_lm_objective.h"
#include "solvers/rigged/rigged_geo_solve.h"
#include "tests/support/rigs.h"
#include "tests/support/scenes.h"

namespace {

struct Problem {
  test::SyntheticRig rig;
  std::vector<glm::mat4> truth;
  std::vector<glm::vec2> images;
  std::vector<bool> mask;  // bone rotations free
};

const Problem& problem() {
  static const Problem p = [] {
    test::RigOptions options;
    options.skeleton = test::Skeleton::Branching;
    options.bones = 30;
    options.influences = 4;
    options.trianglesPerBone = 10;
    options.surfacePoints = 500;
    Problem out{test::makeRig(options, 21), {}, {}, {}};
    test::Rng rng(22);
    out.truth = test::randomBoneRotations(out.rig, 15.0 * M_PI / 180.0, rng);
    out.images = test::projectRig(out.rig, glm::mat4(1.0f), out.truth, out.rig.surfacePoints, 1.0, rng);
    out.mask.assign(rg::details::calcParamCount(30), true);
    for (std::size_t t = 1; t <= 30; ++t)
      for (std::size_t c = 0; c < 3; ++c) out.mask[6 * t + c] = false;
    return out;
  }();
  return p;
}

// The plain reprojection residuals of a pose.
std::vector<double> plainResiduals(const rg::DecomposedTransformations& pose) {
  const Problem& p = problem();
  std::vector<double> all;
  for (const auto& [a, t] : pose)
    for (float v : {a.x, a.y, a.z, t.x, t.y, t.z}) all.push_back(v);
  const rg::RiggedGeoLMObjective objective(p.rig.holder.riggedGeo(), glm::mat4(1.0f),
                                           p.rig.projectionView(), p.rig.surfacePoints, p.images,
                                           {}, {});
  std::vector<double> r(objective.measurementCount());
  auto J = objective.initializeJacobian();
  objective.computeView(all, cn::pnp::ResidualRange(r), J, false);
  return r;
}

rg::DecomposedTransformations solveOurs() {
  const Problem& p = problem();
  const auto start = rg::detail::matsToDecomposed(glm::mat4(1.0f), p.rig.restLocals);
  const rg::SmoothingConfig noSmoothing(0, 0, 0, 0, 0);
  return rg::solveRiggedGeoPnP(p.rig.holder, p.rig.mvp.view, p.rig.mvp.projection, p.mask,
                           p.rig.surfacePoints, p.images, start, {}, noSmoothing)
      .transformations;
}

// The widths our Huber and Tukey losses settle on: their thresholds at our
// solution.
struct Widths {
  double huber = 0.0;
  double tukey = 0.0;
};

const Widths& widths() {
  static const Widths w = [] {
    const std::vector<double> r = plainResiduals(solveOurs());
    const cn::pnp::ConstResidualRange range(r);
    return Widths{std::sqrt(cn::pnp::HuberLoss().squaredThreshold(range)),
                  std::sqrt(cn::pnp::TukeyLoss().squaredThreshold(range))};
  }();
  return w;
}

struct Score {
  double tukeyCost = 0.0;
  double plainCost = 0.0;
  double worstDeg = 0.0;
};

// Ceres' TukeyLoss: rho(s) = a^2 / 3 (1 - (1 - s / a^2)^3) up to a^2, then
// a^2 / 3; its reweighting is our Tukey weight.
double tukeyRho(double s, double a) {
  const double a2 = a * a;
  if (s >= a2) return a2 / 3.0;
  const double u = 1.0 - s / a2;
  return a2 / 3.0 * (1.0 - u * u * u);
}

Score score(benchmark::State& state, const rg::DecomposedTransformations& pose) {
  const Problem& p = problem();
  Score out;
  for (const double v : plainResiduals(pose)) {
    out.plainCost += 0.5 * v * v;
    out.tukeyCost += 0.5 * tukeyRho(v * v, widths().tukey);
  }
  for (std::size_t b = 0; b < p.truth.size(); ++b)
    out.worstDeg =
        std::max(out.worstDeg, test::rotationErrorDeg(math::toMat4<float>(pose[b + 1]), p.truth[b]));
  state.counters["tukeyCost"] = out.tukeyCost;
  state.counters["plainCost"] = out.plainCost;
  state.counters["rotErrDeg"] = out.worstDeg;
  return out;
}

// Ceres' score, for our check (set by BM_Ceres; the peer runs first).
Score& ceresScore() {
  static Score s{NAN, NAN, NAN};
  return s;
}

constexpr double kCostTolerance = 1e-4;

void BM_Ours(benchmark::State& state) {
  widths();  // outside the timing
  rg::DecomposedTransformations pose = solveOurs();  // warm-up
  for (auto _ : state) {
    pose = solveOurs();
    benchmark::DoNotOptimize(pose.data());
  }
  const Score ours = score(state, pose);
  const Score& peer = ceresScore();
  // NaN (the peer did not run) fails the check.
  const bool ok = ours.tukeyCost <= peer.tukeyCost * (1.0 + kCostTolerance);
  char what[200];
  std::snprintf(what, sizeof what,
                "Tukey cost %.6g vs Ceres %.6g (bound: at most %.0e above); worst bone %.2f deg "
                "vs Ceres %.2f",
                ours.tukeyCost, peer.tukeyCost, kCostTolerance, ours.worstDeg, peer.worstDeg);
  bench::recordCheck("BM_Ours", "", ok, what);
}

// --- Ceres ---------------------------------------------------------------

// The skeleton as the cost functor needs it: parent, rest translation of
// every bone's local transform, and for every corner point its influences
// as (bone, weight * offset * rest point).
struct Model {
  std::vector<int> parent;
  std::vector<glm::dvec3> localTranslation;
  struct Influence {
    int bone;
    glm::dvec4 v;
  };
  std::vector<std::vector<Influence>> pointInfluences;  // by flat point
  glm::dmat4 projectionView;
};

const Model& model() {
  static const Model m = [] {
    const Problem& p = problem();
    Model out;
    out.projectionView = glm::dmat4(p.rig.projectionView());
    for (std::size_t b = 0; b < p.rig.parent.size(); ++b) {
      out.parent.push_back(p.rig.parent[b] == SIZE_MAX ? -1 : static_cast<int>(p.rig.parent[b]));
      out.localTranslation.emplace_back(glm::dvec3(p.rig.restLocals[b][3]));
    }
    const auto& rest = p.rig.holder.riggedGeo().untransformed();
    for (std::size_t i = 0; i < rest.points.size(); ++i) {
      std::vector<Model::Influence> list;
      for (const auto& a : rest.affections()[i])
        list.push_back({static_cast<int>(a.boneIdx),
                        glm::dmat4(a.weightedOffset) * glm::dvec4(glm::dvec3(rest.points[i]), 1.0)});
      out.pointInfluences.push_back(list);
    }
    return out;
  }();
  return m;
}

template <typename T>
struct Mat34 {
  T m[3][4];  // rows 0..2 of an affine 4x4 matrix
};

template <typename T>
Mat34<T> localOf(const T* angles, const glm::dvec3& t) {
  using std::cos;
  using std::sin;
  const T cx = cos(angles[0]), sx = sin(angles[0]);
  const T cy = cos(angles[1]), sy = sin(angles[1]);
  const T cz = cos(angles[2]), sz = sin(angles[2]);
  Mat34<T> r;
  r.m[0][0] = cy * cz;
  r.m[0][1] = sx * sy * cz - cx * sz;
  r.m[0][2] = cx * sy * cz + sx * sz;
  r.m[1][0] = cy * sz;
  r.m[1][1] = sx * sy * sz + cx * cz;
  r.m[1][2] = cx * sy * sz - sx * cz;
  r.m[2][0] = -sy;
  r.m[2][1] = sx * cy;
  r.m[2][2] = cx * cy;
  r.m[0][3] = T(t.x);
  r.m[1][3] = T(t.y);
  r.m[2][3] = T(t.z);
  return r;
}

template <typename T>
Mat34<T> mul(const Mat34<T>& a, const Mat34<T>& b) {
  Mat34<T> r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) {
      T s = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
      if (j == 3) s += a.m[i][3];
      r.m[i][j] = s;
    }
  }
  return r;
}

// One point pair: parameter block k holds the angles of bones[k], the
// bones whose rotation moves this point (its influences and their
// ancestors), ancestors before descendants. Everything the evaluation
// looks up is prepared at construction; an evaluation allocates nothing.
constexpr std::size_t kMaxBones = 32;

struct PointResidual {
  struct Influence {
    int slot;  // index into bones
    glm::dvec4 v;
  };

  PointResidual(const Model& m, const rg::SurfacePoint& sp, const glm::vec2& imagePoint,
                const std::vector<std::vector<int>>& ancestors)
      : model(&m), image(imagePoint) {
    std::vector<bool> used(m.parent.size(), false);
    for (int c = 0; c < 3; ++c)
      for (const auto& inf : m.pointInfluences[sp.pointIdxs[static_cast<std::size_t>(c)]])
        for (int a : ancestors[static_cast<std::size_t>(inf.bone)]) used[static_cast<std::size_t>(a)] = true;
    // Bone indices grow from parents to children in the synthetic rig.
    std::vector<int> slotOf(m.parent.size(), -1);
    for (std::size_t b = 0; b < used.size(); ++b)
      if (used[b]) {
        slotOf[b] = static_cast<int>(bones.size());
        bones.push_back(static_cast<int>(b));
        const int parent = m.parent[b];
        parentSlot.push_back(parent < 0 ? -1 : slotOf[static_cast<std::size_t>(parent)]);
      }
    if (bones.size() > kMaxBones) throw std::runtime_error("too many bones for the Ceres functor");
    for (int c = 0; c < 3; ++c) {
      weights[c] = sp.barycentric[c];
      for (const auto& inf : m.pointInfluences[sp.pointIdxs[static_cast<std::size_t>(c)]])
        influences[c].push_back({slotOf[static_cast<std::size_t>(inf.bone)], inf.v});
    }
  }

  template <typename T>
  bool operator()(T const* const* params, T* residuals) const {
    // Only the used bones' globals, built in place (no default-constructed
    // Jets, no heap).
    alignas(Mat34<T>) unsigned char storage[kMaxBones * sizeof(Mat34<T>)];
    auto* globals = reinterpret_cast<Mat34<T>*>(storage);
    for (std::size_t k = 0; k < bones.size(); ++k) {
      const Mat34<T> local = localOf(params[k], model->localTranslation[static_cast<std::size_t>(bones[k])]);
      new (&globals[k]) Mat34<T>(parentSlot[k] < 0 ? local : mul(globals[parentSlot[k]], local));
    }
    T p[3] = {T(0), T(0), T(0)};
    for (int c = 0; c < 3; ++c) {
      T s[3] = {T(0), T(0), T(0)};
      for (const auto& inf : influences[c]) {
        const Mat34<T>& g = globals[inf.slot];
        for (int i = 0; i < 3; ++i)
          s[i] += g.m[i][0] * inf.v.x + g.m[i][1] * inf.v.y + g.m[i][2] * inf.v.z + g.m[i][3] * inf.v.w;
      }
      for (int i = 0; i < 3; ++i) p[i] += weights[c] * s[i];
    }
    const glm::dmat4& P = model->projectionView;
    T q[4];
    for (int r = 0; r < 4; ++r) q[r] = P[0][r] * p[0] + P[1][r] * p[1] + P[2][r] * p[2] + T(P[3][r]);
    residuals[0] = q[0] / q[3] - image.x;
    residuals[1] = q[1] / q[3] - image.y;
    return true;
  }

  const Model* model;
  std::vector<int> bones;
  std::vector<int> parentSlot;
  std::vector<Influence> influences[3];
  double weights[3] = {0.0, 0.0, 0.0};
  glm::dvec2 image;
};

// One Ceres solve of the cascade from the rest pose; returns the angles.
std::vector<double> solveCeres(std::string* iterations) {
  const Problem& p = problem();
  const Model& m = model();
  std::vector<std::vector<int>> ancestors(m.parent.size());
  for (std::size_t b = 0; b < m.parent.size(); ++b)
    for (int a = static_cast<int>(b); a >= 0; a = m.parent[static_cast<std::size_t>(a)])
      ancestors[b].push_back(a);

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.max_num_iterations = 10;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  std::vector<double> angles(3 * m.parent.size(), 0.0);
  // The loss of each residual block, swapped between the passes. Owned
  // here: the problem does not take them.
  ceres::LossFunctionWrapper* loss =
      new ceres::LossFunctionWrapper(new ceres::HuberLoss(widths().huber), ceres::TAKE_OWNERSHIP);
  ceres::Problem::Options problemOptions;
  problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem ceresProblem(problemOptions);
  for (std::size_t i = 0; i < p.rig.surfacePoints.size(); ++i) {
    auto* functor = new PointResidual(m, p.rig.surfacePoints[i], p.images[i], ancestors);
    auto* cost = new ceres::DynamicAutoDiffCostFunction<PointResidual, 8>(functor);
    std::vector<double*> blocks;
    for (int b : functor->bones) {
      cost->AddParameterBlock(3);
      blocks.push_back(&angles[3 * static_cast<std::size_t>(b)]);
    }
    cost->SetNumResiduals(2);
    ceresProblem.AddResidualBlock(cost, loss, blocks);
  }
  ceres::Solver::Summary huberPass, tukeyPass;
  ceres::Solve(options, &ceresProblem, &huberPass);
  loss->Reset(new ceres::TukeyLoss(widths().tukey), ceres::TAKE_OWNERSHIP);
  ceres::Solve(options, &ceresProblem, &tukeyPass);
  delete loss;
  if (iterations)
    *iterations = std::to_string(huberPass.iterations.size() - 1) + "+" +
                  std::to_string(tukeyPass.iterations.size() - 1);
  return angles;
}

void BM_Ceres(benchmark::State& state) {
  const Model& m = model();
  widths();  // outside the timing
  std::string iterations;
  std::vector<double> angles = solveCeres(nullptr);  // warm-up
  for (auto _ : state) {
    angles = solveCeres(&iterations);
    benchmark::DoNotOptimize(angles.data());
  }
  rg::DecomposedTransformations pose{{glm::vec3(0.0f), glm::vec3(0.0f)}};
  for (std::size_t b = 0; b < m.parent.size(); ++b)
    pose.emplace_back(glm::vec3(static_cast<float>(angles[3 * b]), static_cast<float>(angles[3 * b + 1]),
                                static_cast<float>(angles[3 * b + 2])),
                      glm::vec3(m.localTranslation[b]));
  ceresScore() = score(state, pose);
  state.SetLabel("iterations (Huber+Tukey) " + iterations);
}

// The peer first: our check compares with its score.
BENCHMARK(BM_Ceres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Ceres"); }
