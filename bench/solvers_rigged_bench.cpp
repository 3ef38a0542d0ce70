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
// bones that move it, Levenberg-Marquardt with dense normal Cholesky, at
// most 20 iterations, default tolerances, one thread.
//
// Both report cost = 0.5 * sum of squared reprojection residuals of the
// plain model at their solution, and the largest bone rotation error.

#include <benchmark/benchmark.h>

#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/ratios.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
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

// 0.5 * sum of squared plain residuals and the worst bone rotation error.
void report(benchmark::State& state, const rg::DecomposedTransformations& pose) {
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
  double cost = 0.0;
  for (double v : r) cost += 0.5 * v * v;
  double worst = 0.0;
  for (std::size_t b = 0; b < p.truth.size(); ++b)
    worst = std::max(worst, test::rotationErrorDeg(math::toMat4<float>(pose[b + 1]), p.truth[b]));
  state.counters["cost"] = cost;
  state.counters["rotErrDeg"] = worst;
}

void BM_Ours(benchmark::State& state) {
  const Problem& p = problem();
  const auto start = rg::detail::matsToDecomposed(glm::mat4(1.0f), p.rig.restLocals);
  const rg::SmoothingConfig noSmoothing(0, 0, 0, 0, 0);
  rg::DecomposedTransformations pose;
  for (auto _ : state) {
    pose = rg::solveRiggedGeoPnP(p.rig.holder, p.rig.mvp.view, p.rig.mvp.projection, p.mask,
                             p.rig.surfacePoints, p.images, start, {}, noSmoothing)
               .transformations;
    benchmark::DoNotOptimize(pose.data());
  }
  report(state, pose);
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
      for (const auto& a : rest.affections[i])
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
// ancestors), ancestors before descendants.
struct PointResidual {
  const Model* model;
  std::vector<int> bones;
  std::vector<std::size_t> corners;
  std::vector<double> weights;
  glm::dvec2 image;

  template <typename T>
  bool operator()(T const* const* params, T* residuals) const {
    std::vector<Mat34<T>> globals(model->parent.size());
    std::vector<int> slot(model->parent.size(), -1);
    for (std::size_t k = 0; k < bones.size(); ++k) {
      const int b = bones[k];
      slot[b] = static_cast<int>(k);
      const Mat34<T> local = localOf(params[k], model->localTranslation[b]);
      const int parent = model->parent[b];
      globals[b] = parent < 0 ? local : mul(globals[parent], local);
    }
    T p[3] = {T(0), T(0), T(0)};
    for (std::size_t c = 0; c < corners.size(); ++c) {
      T s[3] = {T(0), T(0), T(0)};
      for (const auto& inf : model->pointInfluences[corners[c]]) {
        const Mat34<T>& g = globals[inf.bone];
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
};

void BM_Ceres(benchmark::State& state) {
  const Problem& p = problem();
  const Model& m = model();
  std::vector<std::vector<int>> ancestors(m.parent.size());
  for (std::size_t b = 0; b < m.parent.size(); ++b)
    for (int a = static_cast<int>(b); a >= 0; a = m.parent[static_cast<std::size_t>(a)])
      ancestors[b].push_back(a);

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.max_num_iterations = 20;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  std::vector<double> angles;
  for (auto _ : state) {
    angles.assign(3 * m.parent.size(), 0.0);
    ceres::Problem::Options problemOptions;
    ceres::Problem ceresProblem(problemOptions);
    for (std::size_t i = 0; i < p.rig.surfacePoints.size(); ++i) {
      const rg::SurfacePoint& sp = p.rig.surfacePoints[i];
      auto* functor = new PointResidual{&m, {}, {}, {}, glm::dvec2(p.images[i])};
      std::vector<bool> used(m.parent.size(), false);
      for (int c = 0; c < 3; ++c) {
        functor->corners.push_back(sp.pointIdxs[static_cast<std::size_t>(c)]);
        functor->weights.push_back(sp.barycentric[c]);
        for (const auto& inf : m.pointInfluences[sp.pointIdxs[static_cast<std::size_t>(c)]])
          for (int a : ancestors[static_cast<std::size_t>(inf.bone)]) used[static_cast<std::size_t>(a)] = true;
      }
      // Bone indices grow from parents to children in the synthetic rig.
      for (std::size_t b = 0; b < used.size(); ++b)
        if (used[b]) functor->bones.push_back(static_cast<int>(b));
      auto* cost = new ceres::DynamicAutoDiffCostFunction<PointResidual, 8>(functor);
      std::vector<double*> blocks;
      for (int b : functor->bones) {
        cost->AddParameterBlock(3);
        blocks.push_back(&angles[3 * static_cast<std::size_t>(b)]);
      }
      cost->SetNumResiduals(2);
      ceresProblem.AddResidualBlock(cost, nullptr, blocks);
    }
    ceres::Solver::Summary summary;
    ceres::Solve(options, &ceresProblem, &summary);
    benchmark::DoNotOptimize(angles.data());
  }
  rg::DecomposedTransformations pose{{glm::vec3(0.0f), glm::vec3(0.0f)}};
  for (std::size_t b = 0; b < m.parent.size(); ++b)
    pose.emplace_back(glm::vec3(static_cast<float>(angles[3 * b]), static_cast<float>(angles[3 * b + 1]),
                                static_cast<float>(angles[3 * b + 2])),
                      glm::vec3(m.localTranslation[b]));
  report(state, pose);
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ceres)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Ceres"); }
