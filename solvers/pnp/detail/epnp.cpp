#include "solvers/pnp/detail/epnp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>

namespace cn::pnp::detail {
namespace {

using Vec3 = Eigen::Vector3d;
using Mat12 = Eigen::Matrix<double, 12, 12>;
using Vec12 = Eigen::Matrix<double, 12, 1>;
using Vec11 = Eigen::Matrix<double, 11, 1>;
using L6x10 = Eigen::Matrix<double, 6, 10>;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Betas = Eigen::Vector4d;

// The six pairs of control points whose distances constrain the betas.
constexpr int PAIRS[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

Vec3 toEigen(const glm::dvec3& v) { return Vec3(v.x, v.y, v.z); }

// The points of one solve, in buffers that live on the caller's stack for
// up to INLINE_POINTS points.
struct Problem {
  explicit Problem(std::size_t n) : image(n), alphas(n) {}
  const glm::dvec3* world = nullptr;                   // object points
  SmallBuffer<Eigen::Vector2d, INLINE_POINTS> image;   // normalised image coordinates
  SmallBuffer<Eigen::Vector4d, INLINE_POINTS> alphas;  // barycentric coordinates
  std::array<Vec3, 4> controlWorld;
  std::array<Vec12, 4> nullVectors;  // smallest eigenvalue first
  // For the absolute orientation of every candidate in constant time: the
  // centroid of the object points, the mean barycentric coordinates and
  // sum_i alpha_i (p_i - centroid)^T.
  Vec3 centroid = Vec3::Zero();
  Eigen::Vector4d alphaMean = Eigen::Vector4d::Zero();
  Eigen::Matrix<double, 4, 3> alphaWorld = Eigen::Matrix<double, 4, 3>::Zero();
};

// Control points: the centroid and one point along each principal axis,
// at the axis's root-mean-square spread (OpenCV's choice). False for
// (nearly) planar points.
bool chooseControlPoints(const PointScatter& scatter, Problem& p) {
  const std::size_t n = p.image.size();
  if (!(scatter.thickness > EPNP_PLANAR_SPREAD_RATIO)) return false;
  const Vec3 centroid = toEigen(scatter.centroid);
  p.controlWorld[0] = centroid;
  std::array<double, 3> scale{};
  std::array<Vec3, 3> axis;
  for (int j = 0; j < 3; ++j) {
    scale[j] = std::sqrt(scatter.eigenvalues[j] / static_cast<double>(n));
    axis[j] = toEigen(scatter.axes[j]);
    p.controlWorld[j + 1] = centroid + scale[j] * axis[j];
  }
  // Barycentric coordinates: the control directions are orthogonal, so the
  // inverse is a projection.
  p.centroid = centroid;
  p.alphaMean.setZero();
  p.alphaWorld.setZero();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 d = toEigen(p.world[i]) - centroid;
    Eigen::Vector4d a;
    for (int j = 0; j < 3; ++j) a(j + 1) = axis[j].dot(d) / scale[j];
    a(0) = 1.0 - a(1) - a(2) - a(3);
    p.alphas[i] = a;
    p.alphaMean += a;
    p.alphaWorld.noalias() += a * d.transpose();
  }
  p.alphaMean /= static_cast<double>(n);
  return true;
}

// Householder reduction of a symmetric 12x12 matrix to tridiagonal form,
// T = Q^T A Q with Q = H_0 H_1 ... H_9 and H_k = I - beta_k v_k v_k^T
// acting on entries k + 1 .. 11 (v_k(k + 1) = 1). Fixed sizes and plain
// loops: a fraction of the general reduction's cost at this size.
struct Tridiagonal12 {
  Vec12 diag;
  Vec11 sub;
  std::array<std::array<double, 12>, 10> v{};
  std::array<double, 10> beta{};

  // `a` (symmetric, both triangles) is overwritten.
  void reduce(std::array<std::array<double, 12>, 12>& a) {
    for (int k = 0; k < 10; ++k) {
      const double alpha = a[k + 1][k];
      double sigma = 0.0;
      for (int i = k + 2; i < 12; ++i) sigma += a[i][k] * a[i][k];
      diag(k) = a[k][k];
      std::array<double, 12>& vk = v[k];
      if (sigma == 0.0) {  // the column is reduced already
        beta[k] = 0.0;
        sub(k) = alpha;
        continue;
      }
      const double length = std::sqrt(alpha * alpha + sigma);
      const double v0 = alpha + std::copysign(length, alpha);
      sub(k) = -std::copysign(length, alpha);
      vk[k + 1] = 1.0;
      const double inverseV0 = 1.0 / v0;
      for (int i = k + 2; i < 12; ++i) vk[i] = a[i][k] * inverseV0;
      const double b = 2.0 / (1.0 + sigma * inverseV0 * inverseV0);
      beta[k] = b;
      // p = beta A22 v, w = p - (beta / 2)(p^T v) v, A22 -= v w^T + w v^T.
      std::array<double, 12> w{};
      double pv = 0.0;
      for (int i = k + 1; i < 12; ++i) {
        double sum = 0.0;
        for (int j = k + 1; j < 12; ++j) sum += a[i][j] * vk[j];
        w[i] = b * sum;
        pv += w[i] * vk[i];
      }
      const double half = 0.5 * b * pv;
      for (int i = k + 1; i < 12; ++i) w[i] -= half * vk[i];
      for (int i = k + 1; i < 12; ++i)
        for (int j = k + 1; j < 12; ++j) a[i][j] -= vk[i] * w[j] + w[i] * vk[j];
    }
    diag(10) = a[10][10];
    diag(11) = a[11][11];
    sub(10) = a[11][10];
  }

  // x <- Q x for each of the four: eigenvectors of T to those of A (the
  // four together, so that their independent sums overlap).
  void applyQ(std::array<Vec12, 4>& xs) const {
    for (int k = 9; k >= 0; --k) {
      if (beta[k] == 0.0) continue;
      for (Vec12& x : xs) {
        double dot = 0.0;
        for (int i = k + 1; i < 12; ++i) dot += v[k][i] * x(i);
        dot *= beta[k];
        for (int i = k + 1; i < 12; ++i) x(i) -= dot * v[k][i];
      }
    }
  }
};

// LU factors with partial pivoting of a symmetric tridiagonal matrix minus
// a shift (the layout of LAPACK's dgttrf: U has two superdiagonals; the
// reciprocals of its pivots are kept).
struct TridiagonalLu {
  std::array<double, 12> inverseD{};  // reciprocal diagonal of U
  std::array<double, 11> du{};        // first superdiagonal of U
  std::array<double, 10> du2{};       // second superdiagonal of U
  std::array<double, 11> l{};         // multipliers of L
  std::array<bool, 11> swapped{};

  // T - shift I with T = tridiag(sub, diag, sub). A pivot that vanishes
  // (the shift an exact eigenvalue) becomes `tiny`, as inverse iteration
  // needs a solution, not an exact one.
  void factor(const Vec12& diag, const Vec11& sub, double shift, double tiny) {
    begin(diag, sub, shift);
    for (int i = 0; i < 11; ++i) eliminate(i, sub, tiny);
    finish(tiny);
  }

  // factor() in three stages, so that the factors of several shifts can be
  // computed in lockstep: each elimination waits on a division by the
  // pivot before it, and independent factors fill that latency.
  void begin(const Vec12& diag, const Vec11& sub, double shift) {
    for (int i = 0; i < 12; ++i) d[i] = diag(i) - shift;
    for (int i = 0; i < 11; ++i) du[i] = sub(i);
  }

  void eliminate(int i, const Vec11& sub, double tiny) {
    const double below = sub(i);
    if (std::abs(d[i]) >= std::abs(below)) {
      swapped[i] = false;
      if (d[i] == 0.0) d[i] = tiny;
      l[i] = below / d[i];
      d[i + 1] -= l[i] * du[i];
      if (i < 10) du2[i] = 0.0;
    } else {
      swapped[i] = true;
      l[i] = d[i] / below;
      d[i] = below;
      const double above = du[i];
      du[i] = d[i + 1];
      d[i + 1] = above - l[i] * d[i + 1];
      if (i < 10) {
        du2[i] = du[i + 1];
        du[i + 1] = -l[i] * du[i + 1];
      }
    }
  }

  void finish(double tiny) {
    if (d[11] == 0.0) d[11] = tiny;
    for (int i = 0; i < 12; ++i) inverseD[i] = 1.0 / d[i];
  }

  std::array<double, 12> d{};  // diagonal of U while factoring

  void solveInPlace(Vec12& x) const {
    for (int i = 0; i < 11; ++i) forward(i, x);
    backwardLast(x);
    for (int i = 9; i >= 0; --i) backward(i, x);
  }

  // solveInPlace() by steps, for solves of several factors in lockstep.
  void forward(int i, Vec12& x) const {
    if (swapped[i]) {
      const double top = x(i);
      x(i) = x(i + 1);
      x(i + 1) = top - l[i] * x(i);
    } else {
      x(i + 1) -= l[i] * x(i);
    }
  }
  void backwardLast(Vec12& x) const {
    x(11) *= inverseD[11];
    x(10) = (x(10) - du[10] * x(11)) * inverseD[10];
  }
  void backward(int i, Vec12& x) const {
    x(i) = (x(i) - du[i] * x(i + 1) - du2[i] * x(i + 2)) * inverseD[i];
  }
};

// The eigenvalues of the symmetric tridiagonal matrix tridiag(e, d, e),
// ascending, by implicit QR steps with Wilkinson shifts (Golub and Van
// Loan, Algorithm 8.3.3), no rotations kept. An off-diagonal entry is
// dropped once it is below eps |T| (`norm`): the eigenvalues then carry an
// absolute error of a few eps |T|, all that inverse iteration needs of its
// shifts. (Eigen's own loop drops entries only below eps sqrt(|d_i| +
// |d_i+1|), which for the near-zero eigenvalues of EPnP's null space takes
// many times the steps.)
//
// Kept as a state that advances one rotation at a time, so that two
// matrices can be iterated together: each rotation waits on the square
// root and divisions of the one before, and two independent chains in
// flight fill that latency. Either way every matrix sees the same
// operations in the same order, so its eigenvalues do not depend on
// whether it ran alone or paired.
class TridiagonalQr {
 public:
  TridiagonalQr(const Vec12& d, const Vec11& e, double norm)
      : d_(d), e_(e), tolerance_(std::numeric_limits<double>::epsilon() * norm) {}

  // Deflates and sets up the next QR step; false once every off-diagonal
  // entry is gone (or the steps do not settle: failed() tells). After true,
  // chasing() holds until the step's last rotate().
  bool beginStep() {
    for (int i = 0; i < end_; ++i)
      if (std::abs(e_(i)) <= tolerance_) e_(i) = 0.0;
    while (end_ > 0 && e_(end_ - 1) == 0.0) --end_;
    if (end_ == 0) return false;
    if (steps_ > 30 * 12) {
      failed_ = true;
      return false;
    }
    ++steps_;
    start_ = end_ - 1;
    while (start_ > 0 && e_(start_ - 1) != 0.0) --start_;
    // The eigenvalue of the trailing 2x2 block nearer its last entry.
    const double half = 0.5 * (d_(end_ - 1) - d_(end_));
    const double last = e_(end_ - 1);
    double shift = d_(end_);
    if (half == 0.0) {
      shift -= std::abs(last);
    } else {
      const double root = std::sqrt(half * half + last * last);
      shift -= last * last / (half + (half > 0.0 ? root : -root));
    }
    // The bulge of the shifted first column, chased down the block.
    x_ = d_(start_) - shift;
    z_ = e_(start_);
    k_ = start_;
    return true;
  }

  bool chasing() const { return k_ < end_; }

  // At step k the rotation G = [c s; -s c] on rows and columns k, k + 1
  // zeroes z against x.
  void rotate() {
    const int k = k_;
    const double r = std::sqrt(x_ * x_ + z_ * z_);
    const double c = r > 0.0 ? x_ / r : 1.0;
    const double s = r > 0.0 ? z_ / r : 0.0;
    if (k > start_) e_(k - 1) = r;
    const double a = d_(k), b = e_(k), f = d_(k + 1);
    const double cs2b = 2.0 * c * s * b;
    d_(k) = c * c * a + cs2b + s * s * f;
    d_(k + 1) = s * s * a - cs2b + c * c * f;
    e_(k) = c * s * (f - a) + (c * c - s * s) * b;
    if (k + 1 < end_) {
      x_ = e_(k);
      z_ = s * e_(k + 1);
      e_(k + 1) *= c;
    }
    k_ = k + 1;
  }

  // One rotation, and the next step's set-up when the chase is over; false
  // once finished.
  bool advance() {
    rotate();
    return chasing() || beginStep();
  }

  // The eigenvalues, ascending; false when the steps did not settle or a
  // value is not finite.
  bool values(Vec12& out) const {
    if (failed_) return false;
    out = d_;
    std::sort(out.data(), out.data() + 12);
    return out.allFinite();
  }

 private:
  Vec12 d_;
  Vec11 e_;
  double tolerance_;
  int end_ = 11;
  int steps_ = 0;
  int start_ = 0;
  int k_ = 0;
  double x_ = 0.0;
  double z_ = 0.0;
  bool failed_ = false;
};

bool tridiagonalEigenvalues(const Vec12& d, const Vec11& e, double norm, Vec12& values) {
  TridiagonalQr qr(d, e, norm);
  for (bool running = qr.beginStep(); running;) running = qr.advance();
  return qr.values(values);
}

// Both matrices' eigenvalues, their rotations interleaved; each result is
// bit for bit tridiagonalEigenvalues' own.
void tridiagonalEigenvaluesPair(const std::array<const Vec12*, 2>& d,
                                const std::array<const Vec11*, 2>& e,
                                const std::array<double, 2>& norm, std::array<Vec12, 2>& values,
                                std::array<bool, 2>& ok) {
  TridiagonalQr first(*d[0], *e[0], norm[0]);
  TridiagonalQr second(*d[1], *e[1], norm[1]);
  bool runningFirst = first.beginStep();
  bool runningSecond = second.beginStep();
  while (runningFirst && runningSecond) {
    runningFirst = first.advance();
    runningSecond = second.advance();
  }
  while (runningFirst) runningFirst = first.advance();
  while (runningSecond) runningSecond = second.advance();
  ok[0] = first.values(values[0]);
  ok[1] = second.values(values[1]);
}

// The eigenvectors of the four smallest eigenvalues of the symmetric
// matrix `a`, ascending. Householder reduction to tridiagonal form T =
// Q^T a Q, the eigenvalues of T alone (implicit QL, no rotations to
// accumulate), an eigenvector of T per eigenvalue by inverse iteration,
// orthogonalised within clusters of close eigenvalues (LAPACK's dstein:
// gaps below 1e-3 |T|), and back to a by Q. Every vector is checked by its
// residual; the full eigendecomposition answers when one fails.
// The tridiagonal form of one matrix (scaled to entries of at most 1) and
// what the eigenvector stage needs of it.
struct NullSpaceSolve {
  Tridiagonal12 tri;
  double norm = 0.0;  // infinity norm of T
  Vec12 eigenvalues;
  bool ok = false;  // reduced to a usable T, then eigenvalues found
};

void reduceToTridiagonal(const Mat12& a, NullSpaceSolve& w) {
  // Scaled to entries of at most 1, as Eigen's own solver does: its QL
  // deflation test assumes that scale.
  const double maxEntry = a.cwiseAbs().maxCoeff();
  const bool scalable = maxEntry > 0.0 && std::isfinite(maxEntry);
  {
    std::array<std::array<double, 12>, 12> scaled;
    const double inverseMax = scalable ? 1.0 / maxEntry : 1.0;
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 12; ++j) scaled[i][j] = a(i, j) * inverseMax;
    w.tri.reduce(scaled);
  }
  const Vec12& diag = w.tri.diag;
  const Vec11& sub = w.tri.sub;
  double norm = 0.0;
  for (int i = 0; i < 12; ++i)
    norm = std::max(norm, std::abs(diag(i)) + (i > 0 ? std::abs(sub(i - 1)) : 0.0) +
                              (i < 11 ? std::abs(sub(i)) : 0.0));
  w.norm = norm;
  w.ok = scalable && std::isfinite(norm) && norm > 0.0;
}

// The eigenvectors from the eigenvalues (inverse iteration), or from the
// full eigendecomposition of `a` when a stage failed.
void eigenvectorsOfSolve(const Mat12& a, NullSpaceSolve& w, std::array<Vec12, 4>& out) {
  const Vec12& diag = w.tri.diag;
  const Vec11& sub = w.tri.sub;
  const double norm = w.norm;
  const Vec12& eigenvalues = w.eigenvalues;
  bool ok = w.ok;
  constexpr double EPS = std::numeric_limits<double>::epsilon();
  const double clusterGap = 1e-3 * norm;
  const double tiny = EPS * norm;
  std::array<Vec12, 4> z;
  // A fixed start vector with no special direction.
  const Vec12 start =
      (Vec12() << 0.61, -0.27, 0.83, 0.44, -0.72, 0.19, 0.95, -0.58, 0.36, -0.88, 0.52, -0.13)
          .finished();
  // The shifts first (a shift nudged off an equal one within a cluster),
  // then the four factorisations in lockstep.
  std::array<double, 4> shifts{};
  std::array<int, 4> clusterBegins{};
  std::array<TridiagonalLu, 4> lus;
  std::array<Vec12, 4> firstSolves;
  if (ok) {
    int clusterBegin = 0;
    double previousShift = 0.0;
    for (int k = 0; k < 4; ++k) {
      const double lambda = eigenvalues(k);
      double shift = lambda;
      if (k > 0) {
        if (lambda - eigenvalues(k - 1) > clusterGap) clusterBegin = k;
        // Equal shifts would give equal vectors before orthogonalisation.
        const double separation = 10.0 * EPS * norm;
        if (clusterBegin < k && shift - previousShift < separation)
          shift = previousShift + separation;
      }
      previousShift = shift;
      shifts[k] = shift;
      clusterBegins[k] = clusterBegin;
    }
    for (int k = 0; k < 4; ++k) lus[k].begin(diag, sub, shifts[k]);
    for (int i = 0; i < 11; ++i)
      for (TridiagonalLu& lu : lus) lu.eliminate(i, sub, tiny);
    for (TridiagonalLu& lu : lus) lu.finish(tiny);
    // The first solve of each, from the common start, in lockstep too.
    for (Vec12& x : firstSolves) x = start;
    for (int i = 0; i < 11; ++i)
      for (int k = 0; k < 4; ++k) lus[k].forward(i, firstSolves[k]);
    for (int k = 0; k < 4; ++k) lus[k].backwardLast(firstSolves[k]);
    for (int i = 9; i >= 0; --i)
      for (int k = 0; k < 4; ++k) lus[k].backward(i, firstSolves[k]);
  }
  for (int k = 0; ok && k < 4; ++k) {
    const double lambda = eigenvalues(k);
    const int clusterBegin = clusterBegins[k];
    const TridiagonalLu& lu = lus[k];
    Vec12 x = firstSolves[k];
    // Two solves: with a shift this close, the first already leaves other
    // eigenvectors (gaps of 1e-3 |T| and more) at about 1e-13, the second
    // below rounding; closer ones are projected out.
    for (int iteration = 0; iteration < 2; ++iteration) {
      if (iteration > 0) lu.solveInPlace(x);
      for (int j = clusterBegin; j < k; ++j) x -= z[j].dot(x) * z[j];
      const double length = x.norm();
      if (!(length > 0.0) || !std::isfinite(length)) {
        ok = false;
        break;
      }
      x /= length;
    }
    if (!ok) break;
    // Residual of T x = lambda x.
    double residual = 0.0;
    for (int i = 0; i < 12; ++i) {
      double r = (diag(i) - lambda) * x(i);
      if (i > 0) r += sub(i - 1) * x(i - 1);
      if (i < 11) r += sub(i) * x(i + 1);
      residual = std::max(residual, std::abs(r));
    }
    if (!(residual <= 1e-10 * norm)) ok = false;
    z[k] = x;
  }
  if (ok) {
    w.tri.applyQ(z);
    out = z;
    return;
  }
  const Eigen::SelfAdjointEigenSolver<Mat12> full(a);
  for (int k = 0; k < 4; ++k) out[k] = full.eigenvectors().col(k);  // ascending
}

void smallestEigenvectors(const Mat12& a, std::array<Vec12, 4>& out) {
  NullSpaceSolve w;
  reduceToTridiagonal(a, w);
  w.ok = w.ok && tridiagonalEigenvalues(w.tri.diag, w.tri.sub, w.norm, w.eigenvalues);
  eigenvectorsOfSolve(a, w, out);
}

// smallestEigenvectors of two matrices, their eigenvalue iterations run
// together; each result is bit for bit the single call's.
void smallestEigenvectorsPair(const std::array<const Mat12*, 2>& a,
                              const std::array<std::array<Vec12, 4>*, 2>& out) {
  std::array<NullSpaceSolve, 2> w;
  reduceToTridiagonal(*a[0], w[0]);
  reduceToTridiagonal(*a[1], w[1]);
  if (w[0].ok && w[1].ok) {
    std::array<Vec12, 2> values;
    std::array<bool, 2> ok{};
    tridiagonalEigenvaluesPair({&w[0].tri.diag, &w[1].tri.diag}, {&w[0].tri.sub, &w[1].tri.sub},
                               {w[0].norm, w[1].norm}, values, ok);
    for (int j = 0; j < 2; ++j) {
      w[j].eigenvalues = values[j];
      w[j].ok = ok[j];
    }
  } else {
    for (NullSpaceSolve& one : w)
      one.ok =
          one.ok && tridiagonalEigenvalues(one.tri.diag, one.tri.sub, one.norm, one.eigenvalues);
  }
  eigenvectorsOfSolve(*a[0], w[0], *out[0]);
  eigenvectorsOfSolve(*a[1], w[1], *out[1]);
}

Mat12 normalMatrix(const Problem& p) {
  // M^T M of the two rows of each point (normalised camera: row x =
  // alpha_j (1, 0, -x), row y = alpha_j (0, 1, -y)). Its 3x3 block (j, k)
  // is the sum over the points of alpha_j alpha_k Q with
  // Q = [1 0 -x; 0 1 -y; -x -y x^2+y^2], so four symmetric 4x4 sums of
  // alpha alpha^T (weighted by 1, x, y and x^2 + y^2) make the whole matrix:
  // a quarter of the products of M^T M from M, and no M to allocate.
  Eigen::Matrix4d s1 = Eigen::Matrix4d::Zero(), sx = Eigen::Matrix4d::Zero(),
                  sy = Eigen::Matrix4d::Zero(), sr = Eigen::Matrix4d::Zero();
  const std::size_t n = p.image.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector4d& a = p.alphas[i];
    const double x = p.image[i](0);
    const double y = p.image[i](1);
    for (int k = 0; k < 4; ++k)
      for (int j = k; j < 4; ++j) {
        const double aa = a(j) * a(k);
        s1(j, k) += aa;
        sx(j, k) += aa * x;
        sy(j, k) += aa * y;
        sr(j, k) += aa * (x * x + y * y);
      }
  }
  Mat12 mtm;
  for (int k = 0; k < 4; ++k)
    for (int j = k; j < 4; ++j) {
      const double b[3][3] = {
          {s1(j, k), 0.0, -sx(j, k)}, {0.0, s1(j, k), -sy(j, k)}, {-sx(j, k), -sy(j, k), sr(j, k)}};
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          mtm(3 * j + r, 3 * k + c) = b[r][c];
          mtm(3 * k + c, 3 * j + r) = b[r][c];
        }
    }
  return mtm;
}

L6x10 computeL(const Problem& p) {
  L6x10 l;
  for (int r = 0; r < 6; ++r) {
    std::array<Vec3, 4> dv;
    for (int k = 0; k < 4; ++k)
      dv[k] = p.nullVectors[k].segment<3>(3 * PAIRS[r][0]) -
              p.nullVectors[k].segment<3>(3 * PAIRS[r][1]);
    l(r, 0) = dv[0].dot(dv[0]);
    l(r, 1) = 2.0 * dv[0].dot(dv[1]);
    l(r, 2) = dv[1].dot(dv[1]);
    l(r, 3) = 2.0 * dv[0].dot(dv[2]);
    l(r, 4) = 2.0 * dv[1].dot(dv[2]);
    l(r, 5) = dv[2].dot(dv[2]);
    l(r, 6) = 2.0 * dv[0].dot(dv[3]);
    l(r, 7) = 2.0 * dv[1].dot(dv[3]);
    l(r, 8) = 2.0 * dv[2].dot(dv[3]);
    l(r, 9) = dv[3].dot(dv[3]);
  }
  return l;
}

Vec6 computeRho(const Problem& p) {
  Vec6 rho;
  for (int r = 0; r < 6; ++r)
    rho(r) = (p.controlWorld[PAIRS[r][0]] - p.controlWorld[PAIRS[r][1]]).squaredNorm();
  return rho;
}

// Least squares of the small linearised systems by Householder QR,
// unrolled at these fixed sizes (Eigen's column-pivoting QR costs several
// times as much here): the least-squares solution that OpenCV's SVD solve
// gives, as these systems have full column rank. When a column is
// (nearly) dependent on the ones before it (degenerate points), the
// column-pivoting QR's finite basic solution answers instead.
template <int N>
Eigen::Matrix<double, N, 1> leastSquares(Eigen::Matrix<double, 6, N> a, Vec6 b) {
  const Eigen::Matrix<double, 6, N> original = a;
  const Vec6 originalB = b;
  double scale = 0.0;
  for (int k = 0; k < N; ++k) scale = std::max(scale, a.col(k).norm());
  double diagonal[N];
  bool fullRank = scale > 0.0 && std::isfinite(scale);
  for (int k = 0; fullRank && k < N; ++k) {
    // Reflect a(k.., k) onto alpha e_k: v = x - alpha e_k, alpha = -sign(x_k) |x|.
    double squared = 0.0;
    for (int i = k; i < 6; ++i) squared += a(i, k) * a(i, k);
    const double length = std::sqrt(squared);
    if (!(length > 1e-13 * scale)) {
      fullRank = false;
      break;
    }
    const double alpha = a(k, k) > 0.0 ? -length : length;
    const double v0 = a(k, k) - alpha;
    a(k, k) = v0;
    // H = I - 2 v v^T / v^T v with v^T v = -2 alpha v0.
    const double inverse = 1.0 / (alpha * v0);
    for (int j = k + 1; j < N; ++j) {
      double dot = 0.0;
      for (int i = k; i < 6; ++i) dot += a(i, k) * a(i, j);
      dot *= inverse;
      for (int i = k; i < 6; ++i) a(i, j) += dot * a(i, k);
    }
    double dot = 0.0;
    for (int i = k; i < 6; ++i) dot += a(i, k) * b(i);
    dot *= inverse;
    for (int i = k; i < 6; ++i) b(i) += dot * a(i, k);
    diagonal[k] = alpha;
  }
  if (fullRank) {
    Eigen::Matrix<double, N, 1> x;
    for (int i = N - 1; i >= 0; --i) {
      double v = b(i);
      for (int j = i + 1; j < N; ++j) v -= a(i, j) * x(j);
      x(i) = v / diagonal[i];
    }
    if (x.allFinite()) return x;
  }
  return original.colPivHouseholderQr().solve(originalB);
}

// Initial betas for null spaces of dimension 1, 2 and 3 from the linearised
// distance constraints (OpenCV's find_betas_approx_1..3).
Betas betasApprox1(const L6x10& l, const Vec6& rho) {
  Eigen::Matrix<double, 6, 4> a;
  a << l.col(0), l.col(1), l.col(3), l.col(6);
  const Eigen::Vector4d b = leastSquares<4>(a, rho);
  Betas betas;
  if (b(0) < 0) {
    betas(0) = std::sqrt(-b(0));
    betas.tail<3>() = -b.tail<3>() / betas(0);
  } else {
    betas(0) = std::sqrt(b(0));
    betas.tail<3>() = b.tail<3>() / betas(0);
  }
  return betas;
}

Betas betasApprox2(const L6x10& l, const Vec6& rho) {
  Eigen::Matrix<double, 6, 3> a;
  a << l.col(0), l.col(1), l.col(2);
  const Eigen::Vector3d b = leastSquares<3>(a, rho);
  Betas betas = Betas::Zero();
  if (b(0) < 0) {
    betas(0) = std::sqrt(-b(0));
    betas(1) = b(2) < 0 ? std::sqrt(-b(2)) : 0.0;
  } else {
    betas(0) = std::sqrt(b(0));
    betas(1) = b(2) > 0 ? std::sqrt(b(2)) : 0.0;
  }
  if (b(1) < 0) betas(0) = -betas(0);
  return betas;
}

Betas betasApprox3(const L6x10& l, const Vec6& rho) {
  Eigen::Matrix<double, 6, 5> a;
  a << l.col(0), l.col(1), l.col(2), l.col(3), l.col(4);
  const Eigen::Matrix<double, 5, 1> b = leastSquares<5>(a, rho);
  Betas betas = Betas::Zero();
  if (b(0) < 0) {
    betas(0) = std::sqrt(-b(0));
    betas(1) = b(2) < 0 ? std::sqrt(-b(2)) : 0.0;
  } else {
    betas(0) = std::sqrt(b(0));
    betas(1) = b(2) > 0 ? std::sqrt(b(2)) : 0.0;
  }
  if (b(1) < 0) betas(0) = -betas(0);
  betas(2) = b(3) / betas(0);
  return betas;
}

// The least-squares solution of the 6x4 system a x = b by LDL^T on its
// normal equations, unrolled and free of square roots (Eigen's general
// solvers cost several times as much at this size). False when a^T a is
// not positive definite or the solution is not finite.
bool normalEquationsSolve(const Eigen::Matrix<double, 6, 4>& a, const Vec6& b, Betas& x) {
  Eigen::Matrix4d m;
  m.noalias() = a.transpose() * a;
  Eigen::Vector4d rhs;
  rhs.noalias() = a.transpose() * b;
  // m = L D L^T with unit lower L.
  double lower[4][4] = {};
  double d[4];
  double inverseD[4];
  for (int j = 0; j < 4; ++j) {
    double dj = m(j, j);
    for (int k = 0; k < j; ++k) dj -= lower[j][k] * lower[j][k] * d[k];
    if (!(dj > 0.0)) return false;
    d[j] = dj;
    inverseD[j] = 1.0 / dj;
    for (int i = j + 1; i < 4; ++i) {
      double v = m(i, j);
      for (int k = 0; k < j; ++k) v -= lower[i][k] * lower[j][k] * d[k];
      lower[i][j] = v * inverseD[j];
    }
  }
  double y[4];
  for (int i = 0; i < 4; ++i) {
    double v = rhs(i);
    for (int k = 0; k < i; ++k) v -= lower[i][k] * y[k];
    y[i] = v;
  }
  for (int i = 3; i >= 0; --i) {
    double v = y[i] * inverseD[i];
    for (int k = i + 1; k < 4; ++k) v -= lower[k][i] * x(k);
    x(i) = v;
  }
  return x.allFinite();
}

// Five Gauss-Newton steps on the distance constraints
// sum_kl L(r, kl) beta_k beta_l = rho(r), for the three starting betas at
// once: the three runs are independent, and stepping them together lets
// their chains of dependent operations overlap. Constraint r is the
// quadratic form beta^T S_r beta (S_r symmetric, from row r of L), so its
// gradient is 2 S_r beta.
std::array<Eigen::Matrix4d, 6> distanceForms(const L6x10& l) {
  std::array<Eigen::Matrix4d, 6> forms;
  for (int r = 0; r < 6; ++r) {
    const auto lr = l.row(r);
    Eigen::Matrix4d& f = forms[r];
    f(0, 0) = lr(0);
    f(1, 1) = lr(2);
    f(2, 2) = lr(5);
    f(3, 3) = lr(9);
    f(0, 1) = f(1, 0) = 0.5 * lr(1);
    f(0, 2) = f(2, 0) = 0.5 * lr(3);
    f(1, 2) = f(2, 1) = 0.5 * lr(4);
    f(0, 3) = f(3, 0) = 0.5 * lr(6);
    f(1, 3) = f(3, 1) = 0.5 * lr(7);
    f(2, 3) = f(3, 2) = 0.5 * lr(8);
  }
  return forms;
}

void gaussNewtonStep(const std::array<Eigen::Matrix4d, 6>& forms, const Vec6& rho, Betas& betas) {
  Eigen::Matrix<double, 6, 4> a;
  Vec6 b;
  for (int r = 0; r < 6; ++r) {
    const Eigen::Vector4d half = forms[r] * betas;
    a.row(r) = 2.0 * half.transpose();
    b(r) = rho(r) - betas.dot(half);
  }
  // QR when the normal equations are not positive definite.
  Betas step;
  if (!normalEquationsSolve(a, b, step)) step = a.colPivHouseholderQr().solve(b);
  betas += step;
}

void gaussNewton(const L6x10& l, const Vec6& rho, std::array<Betas, 3>& starts) {
  const std::array<Eigen::Matrix4d, 6> forms = distanceForms(l);
  for (int iteration = 0; iteration < 5; ++iteration)
    for (Betas& betas : starts) gaussNewtonStep(forms, rho, betas);
}

// gaussNewton() of two problems, their six runs stepped together; each run
// sees the same operations as alone.
void gaussNewtonPair(const L6x10& l0, const Vec6& rho0, std::array<Betas, 3>& starts0,
                     const L6x10& l1, const Vec6& rho1, std::array<Betas, 3>& starts1) {
  const std::array<Eigen::Matrix4d, 6> forms0 = distanceForms(l0);
  const std::array<Eigen::Matrix4d, 6> forms1 = distanceForms(l1);
  for (int iteration = 0; iteration < 5; ++iteration)
    for (int k = 0; k < 3; ++k) {
      gaussNewtonStep(forms0, rho0, starts0[k]);
      gaussNewtonStep(forms1, rho1, starts1[k]);
    }
}

struct Pose {
  Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
  Vec3 t = Vec3::Zero();
  double error = std::numeric_limits<double>::infinity();
};

// The orthogonal polar factor U V^T of a (a = U S V^T), the rotation of
// the absolute orientation, by Newton's iteration X <- (g X + X^-T / g) / 2
// with Frobenius-norm scaling g (Higham 1986): a few dozen flops per step
// and quadratic convergence, against a 3x3 Jacobi SVD's sweeps. False when
// a is (nearly) singular or the iteration does not settle; the caller then
// takes the SVD.
bool orthogonalFactor(const Eigen::Matrix3d& a, Eigen::Matrix3d& q) {
  const double scale = a.norm();
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  Eigen::Matrix3d x = a / scale;
  for (int iteration = 0; iteration < 40; ++iteration) {
    Eigen::Matrix3d cofactor;
    cofactor.col(0) = x.col(1).cross(x.col(2));
    cofactor.col(1) = x.col(2).cross(x.col(0));
    cofactor.col(2) = x.col(0).cross(x.col(1));
    const double det = x.col(0).dot(cofactor.col(0));
    // |det| is at most (|x|_F^2 / 3)^(3/2); far below it the polar factor
    // is ill-determined.
    const double meanSquare = x.squaredNorm() / 3.0;
    if (!(std::abs(det) > 1e-10 * meanSquare * std::sqrt(meanSquare))) return false;
    const Eigen::Matrix3d inverseTransposed = cofactor / det;
    double g = std::sqrt(std::sqrt(inverseTransposed.squaredNorm() / x.squaredNorm()));
    if (!std::isfinite(g)) return false;
    if (std::abs(g - 1.0) < 1e-3) g = 1.0;  // near the answer: plain Newton steps
    const Eigen::Matrix3d next = 0.5 * (g * x + inverseTransposed / g);
    const double change = (next - x).squaredNorm();
    x = next;
    // Newton's error squares from step to step, and a step's change is
    // about the error before it: after a change below 1e-8 the error is at
    // rounding level.
    if (change <= 1e-16) {
      q = x;
      return q.allFinite();
    }
  }
  return false;
}

Pose poseOfBetas(const Problem& p, const Betas& betas) {
  std::array<Vec3, 4> controlCamera;
  for (int j = 0; j < 4; ++j) {
    controlCamera[j].setZero();
    for (int k = 0; k < 4; ++k) controlCamera[j] += betas(k) * p.nullVectors[k].segment<3>(3 * j);
  }
  // The camera point of object point i is c_i = sum_j alpha_ij C_j, linear
  // in the control points, so the sums of the absolute orientation
  // (Procrustes) from the object to the camera points come from sums made
  // once per point set: the camera centroid is sum_j mean(alpha_j) C_j, and
  // sum_i (c_i - centroid_c)(p_i - centroid_p)^T, where the p_i - centroid_p
  // add up to zero, is sum_j C_j (sum_i alpha_ij (p_i - centroid_p))^T.
  const std::size_t n = p.image.size();
  const Eigen::Vector4d& a0 = p.alphas[0];
  const double z0 = a0(0) * controlCamera[0](2) + a0(1) * controlCamera[1](2) +
                    a0(2) * controlCamera[2](2) + a0(3) * controlCamera[3](2);
  if (z0 < 0)  // the points must lie in front of the camera
    for (Vec3& c : controlCamera) c = -c;

  Vec3 centroidCamera = Vec3::Zero();
  Eigen::Matrix3d abt = Eigen::Matrix3d::Zero();
  for (int j = 0; j < 4; ++j) {
    centroidCamera += p.alphaMean(j) * controlCamera[j];
    abt.noalias() += controlCamera[j] * p.alphaWorld.row(j);
  }
  const Vec3& centroidWorld = p.centroid;
  Pose pose;
  if (!orthogonalFactor(abt, pose.r)) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(abt, Eigen::ComputeFullU | Eigen::ComputeFullV);
    pose.r = svd.matrixU() * svd.matrixV().transpose();
  }
  if (pose.r.determinant() < 0) pose.r.row(2) = -pose.r.row(2);
  pose.t = centroidCamera - pose.r * centroidWorld;

  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 c = pose.r * toEigen(p.world[i]) + pose.t;
    sum += (Eigen::Vector2d(c(0) / c(2), c(1) / c(2)) - p.image[i]).norm();
  }
  pose.error = sum / static_cast<double>(n);
  if (!std::isfinite(pose.error)) pose.error = std::numeric_limits<double>::infinity();
  return pose;
}

}  // namespace

namespace {

// The singular values and left singular vectors of a 3x3 matrix as
// cv::SVD::compute gives them, from the Jacobi SVD routine that it runs
// (OpenCV's HAL), without the matrix headers, copies and transpositions
// around it (half the cost at this size). The routine works on the
// transposed matrix and leaves U^T in it, the rows of its last singular
// vector still to be scaled by the reciprocal of its value, as
// cv::SVD::compute does. False, with nothing to be used, when the smallest
// singular value is not safely above 0 (below 1e-12 of the largest, or
// the values are not finite): the full call then answers, whose handling
// of a null space this does not reproduce.
bool scatterSvd(const cv::Matx33d& a, cv::Matx31d& w, cv::Matx33d& u) {
  alignas(16) double at[3][4] = {};
  alignas(16) double vt[3][4] = {};
  double values[3] = {0.0, 0.0, 0.0};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) at[r][c] = a(c, r);
  cv::hal::SVD64f(&at[0][0], sizeof at[0], values, nullptr, sizeof at[0], &vt[0][0], sizeof vt[0],
                  3, 3, CV_HAL_SVD_SHORT_UV);
  if (!(std::isfinite(values[0]) && values[0] > 0.0 && values[2] > values[0] * 1e-12)) return false;
  const double last = 1.0 / values[2];
  for (int j = 0; j < 3; ++j) {
    w(j) = values[j];
    for (int i = 0; i < 3; ++i) u(i, j) = j < 2 ? at[j][i] : at[2][i] * last;
  }
  return true;
}

}  // namespace

PointScatter scatterOf(const glm::dvec3* points, std::size_t n) {
  PointScatter out;
  if (n < 2) return out;
  Vec3 centroid = Vec3::Zero();
  for (std::size_t i = 0; i < n; ++i) centroid += toEigen(points[i]);
  centroid /= static_cast<double>(n);
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 d = toEigen(points[i]) - centroid;
    covariance.noalias() += d * d.transpose();
  }
  out.centroid = glm::dvec3(centroid(0), centroid(1), centroid(2));
  if (!covariance.allFinite()) return out;
  // The axes by OpenCV's SVD, as OpenCV's EPnP takes them: their signs
  // (each axis is one up to sign) place the control points, and with noise
  // EPnP's estimate depends on that placement; the same signs give
  // cv::solvePnP's EPnP result to rounding.
  cv::Matx33d scatter;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) scatter(r, c) = covariance(r, c);
  cv::Matx31d w;
  cv::Matx33d u;
  if (!scatterSvd(scatter, w, u)) {
    cv::Matx33d vt;
    cv::SVD::compute(scatter, w, u, vt);
  }
  for (int j = 0; j < 3; ++j) {
    out.eigenvalues[j] = std::max(w(j), 0.0);
    out.axes[j] = glm::dvec3(u(0, j), u(1, j), u(2, j));
  }
  const double largest = out.eigenvalues[0];
  if (largest > 0.0 && std::isfinite(largest))
    out.thickness = std::sqrt(out.eigenvalues[2] / largest);
  return out;
}

double spreadRatio(const std::vector<glm::dvec3>& points, glm::dvec3& centroid,
                   glm::dvec3& normal) {
  const PointScatter scatter = scatterOf(points.data(), points.size());
  centroid = scatter.centroid;
  normal = scatter.axes[2];
  return scatter.thickness;
}

double spreadRatio(const std::vector<glm::dvec3>& points) {
  return scatterOf(points.data(), points.size()).thickness;
}

void smallestEigenvectors12(const double* symmetric, std::array<std::array<double, 12>, 4>& out) {
  const Mat12 a = Eigen::Map<const Eigen::Matrix<double, 12, 12, Eigen::RowMajor>>(symmetric);
  std::array<Vec12, 4> vectors;
  smallestEigenvectors(a, vectors);
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 12; ++i) out[k][i] = vectors[k](i);
}

namespace {

// Normalised image points and control points of one problem; false when
// the camera matrix is singular or the points are (nearly) planar.
bool setUpProblem(const glm::dvec3* objectPoints, const glm::dvec2* imagePoints,
                  const std::array<double, 9>& camera, const PointScatter& scatter, Problem& p) {
  const Eigen::Matrix3d k =
      Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(camera.data());
  Eigen::Matrix3d kInverse;
  bool invertible = false;
  k.computeInverseWithCheck(kInverse, invertible, 0.0);
  if (!invertible || !kInverse.allFinite()) return false;

  const std::size_t n = p.image.size();
  p.world = objectPoints;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 h = kInverse * Vec3(imagePoints[i].x, imagePoints[i].y, 1.0);
    p.image[i] = Eigen::Vector2d(h(0) / h(2), h(1) / h(2));
  }
  return chooseControlPoints(scatter, p);
}

// The distance constraints of the null space and the starting betas of
// dimension 1, 2 and 3.
void startBetas(const Problem& p, L6x10& l, Vec6& rho, std::array<Betas, 3>& betas) {
  l = computeL(p);
  rho = computeRho(p);
  Betas (*const approximations[3])(const L6x10&, const Vec6&) = {betasApprox1, betasApprox2,
                                                                 betasApprox3};
  for (int k = 0; k < 3; ++k) betas[k] = approximations[k](l, rho);
}

// The pose of the refined betas with the smallest reprojection error.
bool bestPose(const Problem& p, const std::array<Betas, 3>& betas, glm::dmat3& rotation,
              glm::dvec3& translation) {
  Pose best;
  for (int k = 0; k < 3; ++k) {
    // Runs that converged to the same betas (to 1e-12 of their size) give
    // the same pose to that precision: it is computed once.
    bool repeated = false;
    for (int j = 0; j < k; ++j)
      repeated = repeated || (betas[k] - betas[j]).squaredNorm() <= 1e-24 * betas[j].squaredNorm();
    if (repeated) continue;
    const Pose pose = poseOfBetas(p, betas[k]);
    if (pose.error < best.error) best = pose;
  }
  if (!std::isfinite(best.error) || !best.r.allFinite() || !best.t.allFinite()) return false;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) rotation[c][r] = best.r(r, c);
  translation = glm::dvec3(best.t(0), best.t(1), best.t(2));
  return true;
}

// From the null space on: the betas of each dimension, their Gauss-Newton
// runs and the pose of the smallest reprojection error.
bool poseOfNullSpace(const Problem& p, glm::dmat3& rotation, glm::dvec3& translation) {
  L6x10 l;
  Vec6 rho;
  std::array<Betas, 3> betas;
  startBetas(p, l, rho, betas);
  gaussNewton(l, rho, betas);
  return bestPose(p, betas, rotation, translation);
}

}  // namespace

bool epnp(const glm::dvec3* objectPoints, const glm::dvec2* imagePoints, std::size_t n,
          const std::array<double, 9>& camera, const PointScatter& scatter, glm::dmat3& rotation,
          glm::dvec3& translation) {
  if (n < 4) return false;
  Problem p(n);
  if (!setUpProblem(objectPoints, imagePoints, camera, scatter, p)) return false;
  smallestEigenvectors(normalMatrix(p), p.nullVectors);
  return poseOfNullSpace(p, rotation, translation);
}

void epnpPair(std::array<EpnpProblem, 2>& problems) {
  for (EpnpProblem& q : problems) q.solved = false;
  if (problems[0].n < 4 || problems[1].n < 4) {
    for (EpnpProblem& q : problems)
      q.solved = epnp(q.objectPoints, q.imagePoints, q.n, *q.camera, *q.scatter, q.rotation,
                      q.translation);
    return;
  }
  Problem first(problems[0].n);
  Problem second(problems[1].n);
  const bool readyFirst = setUpProblem(problems[0].objectPoints, problems[0].imagePoints,
                                       *problems[0].camera, *problems[0].scatter, first);
  const bool readySecond = setUpProblem(problems[1].objectPoints, problems[1].imagePoints,
                                        *problems[1].camera, *problems[1].scatter, second);
  if (readyFirst && readySecond) {
    const Mat12 a = normalMatrix(first);
    const Mat12 b = normalMatrix(second);
    smallestEigenvectorsPair({&a, &b}, {&first.nullVectors, &second.nullVectors});
    std::array<L6x10, 2> l;
    std::array<Vec6, 2> rho;
    std::array<std::array<Betas, 3>, 2> betas;
    startBetas(first, l[0], rho[0], betas[0]);
    startBetas(second, l[1], rho[1], betas[1]);
    gaussNewtonPair(l[0], rho[0], betas[0], l[1], rho[1], betas[1]);
    problems[0].solved = bestPose(first, betas[0], problems[0].rotation, problems[0].translation);
    problems[1].solved =
        bestPose(second, betas[1], problems[1].rotation, problems[1].translation);
    return;
  }
  if (readyFirst) {
    smallestEigenvectors(normalMatrix(first), first.nullVectors);
  } else if (readySecond) {
    smallestEigenvectors(normalMatrix(second), second.nullVectors);
  }
  if (readyFirst)
    problems[0].solved = poseOfNullSpace(first, problems[0].rotation, problems[0].translation);
  if (readySecond)
    problems[1].solved = poseOfNullSpace(second, problems[1].rotation, problems[1].translation);
}

void smallestEigenvectors12Pair(const double* first, const double* second,
                                std::array<std::array<double, 12>, 4>& outFirst,
                                std::array<std::array<double, 12>, 4>& outSecond) {
  const Mat12 a = Eigen::Map<const Eigen::Matrix<double, 12, 12, Eigen::RowMajor>>(first);
  const Mat12 b = Eigen::Map<const Eigen::Matrix<double, 12, 12, Eigen::RowMajor>>(second);
  std::array<Vec12, 4> va, vb;
  smallestEigenvectorsPair({&a, &b}, {&va, &vb});
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 12; ++i) {
      outFirst[k][i] = va[k](i);
      outSecond[k][i] = vb[k](i);
    }
}

bool epnp(const std::vector<glm::dvec3>& objectPoints, const std::vector<glm::dvec2>& imagePoints,
          const std::array<double, 9>& camera, glm::dmat3& rotation, glm::dvec3& translation) {
  const std::size_t n = objectPoints.size();
  if (n < 4 || imagePoints.size() != n) return false;
  return epnp(objectPoints.data(), imagePoints.data(), n, camera, scatterOf(objectPoints.data(), n),
              rotation, translation);
}

}  // namespace cn::pnp::detail
