// Our Levenberg-Marquardt core against Ceres Solver and Eigen's
// unsupported LevenbergMarquardt on the same problems, in one process:
//   problem 0: a 7-parameter pose-and-focal reprojection fit (Euler angles,
//              translation, focal length) with 10% outliers and a Huber
//              loss, 10 iterations, for 100, 500, 1000 and 2000 point pairs
//              (1000 pairs = 2000 residuals);
//   problem 1: a curve fit y = a exp(b t) + c with Gaussian noise, plain
//              least squares, 10 iterations.
// Every solver gets the same analytic Jacobian and at most 10 iterations,
// with its usual convergence tests: ours the tolerance its callers use
// (single-precision epsilon on the step and the residuals), Ceres and Eigen
// their default tolerances. Ours uses its own HuberLoss (scale from the
// residuals' median at every evaluation); Ceres and Eigen use a fixed-width
// Huber loss whose width is the one our loss settles on. Ours and Eigen's
// functor evaluate the pose residuals and Jacobian with the same vectorised
// loops (Ceres calls one residual block per residual). Each row reports the
// time per solve (the solve alone) and the final cost 0.5 * sum rho(r_i^2)
// of the solution (the plain sum of squares for the curve fit), the same
// formula for all three, evaluated after the timed loop.

#include <benchmark/benchmark.h>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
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

#include <ceres/ceres.h>
#include <Eigen/Core>
#include <boost/make_shared.hpp>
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
  // The same points by coordinate, for the vectorised residual loop.
  std::vector<double> ox, oy, oz, iu, iv;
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

// All residuals (u0, v0, u1, v1, ...) at x: the loop the residual-only
// evaluations of ours and Eigen's functor run. Written over the coordinate
// arrays so that the compiler vectorises it; compiled once for AVX2/FMA and
// once for the baseline, picked at run time (the solvers' libraries are
// built for the baseline and dispatch their kernels the same way).
inline __attribute__((always_inline)) void poseResidualsLoop(const PoseScene& scene,
                                                             const Rotation& rot, const double* x,
                                                             double* out) {
  const double* R = rot.R;
  const double f = x[6];
  const std::size_t n = scene.object.size();
  const double* ox = scene.ox.data();
  const double* oy = scene.oy.data();
  const double* oz = scene.oz.data();
  const double* iu = scene.iu.data();
  const double* iv = scene.iv.data();
  for (std::size_t i = 0; i < n; ++i) {
    const double X = R[0] * ox[i] + R[1] * oy[i] + R[2] * oz[i] + x[3];
    const double Y = R[3] * ox[i] + R[4] * oy[i] + R[5] * oz[i] + x[4];
    const double Z = R[6] * ox[i] + R[7] * oy[i] + R[8] * oz[i] + x[5];
    const double fiz = f / Z;
    out[2 * i] = X * fiz - iu[i];
    out[2 * i + 1] = Y * fiz - iv[i];
  }
}

// Residuals and Jacobian rows (row 2i for u_i, 2i + 1 for v_i; entry (row,
// k) at J[row * rowStride + k * colStride]) of the points from `first` on
// at x, in blocks of 8 points: a block's values are computed across its
// points into local arrays (a vectorisable loop), then written out row by
// row. The coordinate arrays are padded to a multiple of 8 points.
inline __attribute__((always_inline)) void poseJacobianLoop(
    const PoseScene& scene, const Rotation& rot, const double* x, double* out, double* J,
    std::size_t rowStride, std::size_t colStride, std::size_t first = 0) {
  constexpr std::size_t kBlock = 8;
  const double* R = rot.R;
  const double f = x[6];
  const std::size_t n = scene.object.size();
  for (std::size_t i0 = first; i0 < n; i0 += kBlock) {
    double ju[7][kBlock], jv[7][kBlock], ru[kBlock], rv[kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) {
      const std::size_t i = i0 + j;
      const double px = scene.ox[i], py = scene.oy[i], pz = scene.oz[i];
      const double X = R[0] * px + R[1] * py + R[2] * pz + x[3];
      const double Y = R[3] * px + R[4] * py + R[5] * pz + x[4];
      const double Z = R[6] * px + R[7] * py + R[8] * pz + x[5];
      const double iz = 1.0 / Z;
      const double xz = X * iz, yz = Y * iz, fiz = f * iz;
      ru[j] = f * xz - scene.iu[i];
      rv[j] = f * yz - scene.iv[i];
      for (int k = 0; k < 3; ++k) {
        const double* D = rot.dR[k];
        const double dX = D[0] * px + D[1] * py + D[2] * pz;
        const double dY = D[3] * px + D[4] * py + D[5] * pz;
        const double dZ = D[6] * px + D[7] * py + D[8] * pz;
        ju[k][j] = fiz * (dX - xz * dZ);
        jv[k][j] = fiz * (dY - yz * dZ);
      }
      ju[3][j] = fiz;
      ju[4][j] = 0.0;
      ju[5][j] = -fiz * xz;
      ju[6][j] = xz;
      jv[3][j] = 0.0;
      jv[4][j] = fiz;
      jv[5][j] = -fiz * yz;
      jv[6][j] = yz;
    }
    const std::size_t count = std::min(kBlock, n - i0);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = i0 + j;
      out[2 * i] = ru[j];
      out[2 * i + 1] = rv[j];
      double* rowU = J + 2 * i * rowStride;
      double* rowV = rowU + rowStride;
      for (std::size_t k = 0; k < 7; ++k) {
        rowU[k * colStride] = ju[k][j];
        rowV[k * colStride] = jv[k][j];
      }
    }
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void poseResidualsAvx2(const PoseScene& scene,
                                                           const Rotation& rot, const double* x,
                                                           double* out) {
  poseResidualsLoop(scene, rot, x, out);
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// The rows of 4 points, 14 values each, from the 14 value vectors (lane j
// = point j): four 4 x 4 transposes, one vector store per point and tile.
__attribute__((target("avx2,fma"))) inline void storePackedRows(const __m256d* c, double* rows) {
  for (int tile = 0; tile < 3; ++tile) {
    const __m256d* t = c + 4 * tile;
    const __m256d ab0 = _mm256_unpacklo_pd(t[0], t[1]), ab1 = _mm256_unpackhi_pd(t[0], t[1]);
    const __m256d cd0 = _mm256_unpacklo_pd(t[2], t[3]), cd1 = _mm256_unpackhi_pd(t[2], t[3]);
    _mm256_storeu_pd(rows + 4 * tile, _mm256_permute2f128_pd(ab0, cd0, 0x20));
    _mm256_storeu_pd(rows + 14 + 4 * tile, _mm256_permute2f128_pd(ab1, cd1, 0x20));
    _mm256_storeu_pd(rows + 28 + 4 * tile, _mm256_permute2f128_pd(ab0, cd0, 0x31));
    _mm256_storeu_pd(rows + 42 + 4 * tile, _mm256_permute2f128_pd(ab1, cd1, 0x31));
  }
  const __m256d lo = _mm256_unpacklo_pd(c[12], c[13]), hi = _mm256_unpackhi_pd(c[12], c[13]);
  _mm_storeu_pd(rows + 12, _mm256_castpd256_pd128(lo));
  _mm_storeu_pd(rows + 26, _mm256_castpd256_pd128(hi));
  _mm_storeu_pd(rows + 40, _mm256_extractf128_pd(lo, 1));
  _mm_storeu_pd(rows + 54, _mm256_extractf128_pd(hi, 1));
}

// Row (m0, m1, m2) of a matrix times the points (px, py, pz), plus add.
__attribute__((target("avx2,fma"))) inline __m256d rowTimesPoint(const __m256d* m, __m256d px,
                                                                 __m256d py, __m256d pz,
                                                                 __m256d add) {
  return _mm256_fmadd_pd(m[0], px, _mm256_fmadd_pd(m[1], py, _mm256_fmadd_pd(m[2], pz, add)));
}

// poseJacobianLoop for a Jacobian whose rows of 7 lie back to back (the
// dense matrices of our solver): 4 points per step in AVX2 registers,
// written out through storePackedRows.
__attribute__((target("avx2,fma"))) void poseJacobianPackedAvx2(const PoseScene& scene,
                                                                const Rotation& rot,
                                                                const double* x, double* out,
                                                                double* J) {
  const std::size_t n = scene.object.size();
  __m256d R[9], D[3][9];
  for (int e = 0; e < 9; ++e) {
    R[e] = _mm256_set1_pd(rot.R[e]);
    for (int k = 0; k < 3; ++k) D[k][e] = _mm256_set1_pd(rot.dR[k][e]);
  }
  const __m256d tx = _mm256_set1_pd(x[3]), ty = _mm256_set1_pd(x[4]), tz = _mm256_set1_pd(x[5]);
  const __m256d f = _mm256_set1_pd(x[6]), one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  std::size_t i0 = 0;
  for (; i0 + 4 <= n; i0 += 4) {
    const __m256d px = _mm256_loadu_pd(scene.ox.data() + i0);
    const __m256d py = _mm256_loadu_pd(scene.oy.data() + i0);
    const __m256d pz = _mm256_loadu_pd(scene.oz.data() + i0);
    const __m256d X = rowTimesPoint(R, px, py, pz, tx);
    const __m256d Y = rowTimesPoint(R + 3, px, py, pz, ty);
    const __m256d Z = rowTimesPoint(R + 6, px, py, pz, tz);
    const __m256d iz = _mm256_div_pd(one, Z);
    const __m256d xz = _mm256_mul_pd(X, iz), yz = _mm256_mul_pd(Y, iz);
    const __m256d fiz = _mm256_mul_pd(f, iz);
    const __m256d ru = _mm256_fmsub_pd(f, xz, _mm256_loadu_pd(scene.iu.data() + i0));
    const __m256d rv = _mm256_fmsub_pd(f, yz, _mm256_loadu_pd(scene.iv.data() + i0));
    __m256d c[14];
    for (int k = 0; k < 3; ++k) {
      const __m256d dX = rowTimesPoint(D[k], px, py, pz, zero);
      const __m256d dY = rowTimesPoint(D[k] + 3, px, py, pz, zero);
      const __m256d dZ = rowTimesPoint(D[k] + 6, px, py, pz, zero);
      c[k] = _mm256_mul_pd(fiz, _mm256_fnmadd_pd(xz, dZ, dX));
      c[7 + k] = _mm256_mul_pd(fiz, _mm256_fnmadd_pd(yz, dZ, dY));
    }
    c[3] = fiz;
    c[4] = zero;
    c[5] = _mm256_sub_pd(zero, _mm256_mul_pd(fiz, xz));
    c[6] = xz;
    c[10] = zero;
    c[11] = fiz;
    c[12] = _mm256_sub_pd(zero, _mm256_mul_pd(fiz, yz));
    c[13] = yz;
    storePackedRows(c, J + 14 * i0);
    const __m256d lo = _mm256_unpacklo_pd(ru, rv), hi = _mm256_unpackhi_pd(ru, rv);
    _mm256_storeu_pd(out + 2 * i0, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(out + 2 * i0 + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
  }
  poseJacobianLoop(scene, rot, x, out, J, 7, 1, i0);
}

__attribute__((target("avx2,fma"))) void poseJacobianAvx2(const PoseScene& scene,
                                                          const Rotation& rot, const double* x,
                                                          double* out, double* J,
                                                          std::size_t rowStride,
                                                          std::size_t colStride) {
  poseJacobianLoop(scene, rot, x, out, J, rowStride, colStride);
}
#endif

void poseJacobianBaseline(const PoseScene& scene, const Rotation& rot, const double* x, double* out,
                          double* J, std::size_t rowStride, std::size_t colStride) {
  poseJacobianLoop(scene, rot, x, out, J, rowStride, colStride);
}

void poseJacobian(const PoseScene& scene, const Rotation& rot, const double* x, double* out,
                  double* J, std::size_t rowStride, std::size_t colStride) {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && rowStride == 7 && colStride == 1)
    return poseJacobianPackedAvx2(scene, rot, x, out, J);
  if (avx2) return poseJacobianAvx2(scene, rot, x, out, J, rowStride, colStride);
#endif
  poseJacobianBaseline(scene, rot, x, out, J, rowStride, colStride);
}

void poseResidualsBaseline(const PoseScene& scene, const Rotation& rot, const double* x,
                           double* out) {
  poseResidualsLoop(scene, rot, x, out);
}

void poseResiduals(const PoseScene& scene, const Rotation& rot, const double* x, double* out) {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) return poseResidualsAvx2(scene, rot, x, out);
#endif
  poseResidualsBaseline(scene, rot, x, out);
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
    if (!needJacobian) {
      poseResiduals(scene_, rot, x.data(), &*r);
      return true;
    }
    poseJacobian(scene_, rot, x.data(), &*r, J.rowPtr(0), J.step(), 1);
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
    scene.ox.push_back(p[0]);
    scene.oy.push_back(p[1]);
    scene.oz.push_back(p[2]);
    scene.iu.push_back(obs[0]);
    scene.iv.push_back(obs[1]);
  }
  // Pad the coordinate arrays to whole blocks of the Jacobian loop.
  while (scene.ox.size() % 8 != 0) {
    scene.ox.push_back(scene.ox.back());
    scene.oy.push_back(scene.oy.back());
    scene.oz.push_back(scene.oz.back());
    scene.iu.push_back(scene.iu.back());
    scene.iv.push_back(scene.iv.back());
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
    cost +=
        huberRho(res[0] * res[0], scene.huberWidth) + huberRho(res[1] * res[1], scene.huberWidth);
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

// A solution's parameters (the curve fit uses the first three).
using Solution = std::array<double, 7>;

template <typename Vector>
Solution solutionOf(const Vector& x) {
  Solution out{};
  for (std::size_t i = 0; i < out.size() && i < static_cast<std::size_t>(x.size()); ++i)
    out[i] = x[static_cast<decltype(x.size())>(i)];
  return out;
}

// Times the solves alone (the library's report holds the same figure); the
// final cost is evaluated once, after the timed loop, at the last solution.
template <typename Solve, typename Cost>
void timeSolves(benchmark::State& state, const std::string& solver, const std::string& row,
                Solve&& solve, Cost&& costOf) {
  Solution last{};
  std::size_t solves = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    last = solve();
    ++solves;
  }
  const auto end = std::chrono::steady_clock::now();
  const double cost = costOf(last.data());
  state.counters["cost"] = cost;
  if (solves == 0) return;
  Row& out = table()[row][solver];
  out.microseconds =
      std::chrono::duration<double, std::micro>(end - begin).count() / static_cast<double>(solves);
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
    timeSolves(
        state, "ours", caseName(problem, size),
        [&] {
          std::vector<double> x(scene.start.begin(), scene.start.end());
          cn::pnp::DenseLMSolver solver(kIterations, kOurTolerance);
          solver.run(x, objective, false);
          trials = solver.lastTrials();
          return solutionOf(x);
        },
        [&](const double* x) { return poseCost(scene, x); });
    state.counters["trials"] = static_cast<double>(trials);
  } else {
    const CurveData& data = curve();
    const CurveObjective objective(data);
    timeSolves(
        state, "ours", caseName(problem, data.t.size()),
        [&] {
          std::vector<double> x(data.start.begin(), data.start.end());
          cn::pnp::DenseLMSolver solver(kIterations, kOurTolerance);
          solver.run(x, objective, false);
          return solutionOf(x);
        },
        [&](const double* x) { return curveCost(data, x); });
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
    timeSolves(
        state, name, caseName(problem, size),
        [&] {
          x = scene.start;
          ceres::Solver::Summary summary;
          ceres::Solve(options, &ceresProblem, &summary);
          return solutionOf(x);
        },
        [&](const double* x) { return poseCost(scene, x); });
  } else {
    const CurveData& data = curve();
    std::array<double, 3> x = data.start;
    ceres::Problem ceresProblem;
    for (std::size_t i = 0; i < data.t.size(); ++i)
      ceresProblem.AddResidualBlock(new CeresCurveResidual(data.t[i], data.y[i]), nullptr,
                                    x.data());
    timeSolves(
        state, name, caseName(problem, data.t.size()),
        [&] {
          x = data.start;
          ceres::Solver::Summary summary;
          ceres::Solve(options, &ceresProblem, &summary);
          return solutionOf(x);
        },
        [&](const double* x) { return curveCost(data, x); });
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
    poseResiduals(*scene, rot, x.data(), fvec.data());
    double der;
    for (Eigen::Index i = 0; i < fvec.size(); ++i) robust(fvec[i], fvec[i], der);
    return 0;
  }

  int df(const Eigen::VectorXd& x, Eigen::MatrixXd& fjac) const {
    const Rotation rot = eulerRotation(x.data());
    residuals.resize(static_cast<std::size_t>(fjac.rows()));
    poseJacobian(*scene, rot, x.data(), residuals.data(), fjac.data(), 1,
                 static_cast<std::size_t>(fjac.outerStride()));
    for (Eigen::Index row = 0; row < fjac.rows(); ++row) {
      double value, der;
      robust(residuals[static_cast<std::size_t>(row)], value, der);
      if (der != 1.0) fjac.row(row) *= der;
    }
    return 0;
  }

  mutable std::vector<double> residuals;  // scratch of df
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
    const EigenPoseFunctor functor{&scene, {}};
    timeSolves(
        state, "Eigen LM", caseName(problem, size),
        [&] {
          Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(scene.start.data(), 7);
          eigenSolve(functor, x);
          return solutionOf(x);
        },
        [&](const double* x) { return poseCost(scene, x); });
  } else {
    const CurveData& data = curve();
    const EigenCurveFunctor functor{&data};
    timeSolves(
        state, "Eigen LM", caseName(problem, data.t.size()),
        [&] {
          Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(data.start.data(), 3);
          eigenSolve(functor, x);
          return solutionOf(x);
        },
        [&](const double* x) { return curveCost(data, x); });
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
      return (o == bySolver.end() || p == bySolver.end())
                 ? NAN
                 : o->second.microseconds / p->second.microseconds;
    };
    std::printf(" %11.3f %11.3f %11.3f\n", ratio("Ceres QR"), ratio("Ceres Cholesky"),
                ratio("Eigen LM"));
  }
  // The absolute goal: a 10-iteration solve of 7 parameters and 2000
  // residuals in under 150 us on one core.
  const auto row = table().find(caseName(kPoseProblem, 1000));
  if (row != table().end()) {
    const auto ours = row->second.find("ours");
    if (ours != row->second.end())
      std::printf("\n7 parameters, 2000 residuals: %.1f us per solve (goal: under 150 us) %s\n",
                  ours->second.microseconds, ours->second.microseconds < 150.0 ? "met" : "NOT met");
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
