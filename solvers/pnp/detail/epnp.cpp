#include "solvers/pnp/detail/epnp.h"

#include <cmath>
#include <limits>

#include <Eigen/Dense>

namespace cn::pnp::detail {
namespace {

using Vec3 = Eigen::Vector3d;
using Mat12 = Eigen::Matrix<double, 12, 12>;
using Vec12 = Eigen::Matrix<double, 12, 1>;
using L6x10 = Eigen::Matrix<double, 6, 10>;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Betas = Eigen::Vector4d;

// The six pairs of control points whose distances constrain the betas.
constexpr int PAIRS[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

struct Problem {
  std::vector<Vec3> world;             // object points
  std::vector<Eigen::Vector2d> image;  // normalised image coordinates
  std::array<Vec3, 4> controlWorld;
  std::vector<Eigen::Vector4d> alphas;
  std::array<Vec12, 4> nullVectors;  // smallest eigenvalue first
  // For the absolute orientation of every candidate in constant time: the
  // centroid of the object points, the mean barycentric coordinates and
  // sum_i alpha_i (p_i - centroid)^T.
  Vec3 centroid = Vec3::Zero();
  Eigen::Vector4d alphaMean = Eigen::Vector4d::Zero();
  Eigen::Matrix<double, 4, 3> alphaWorld = Eigen::Matrix<double, 4, 3>::Zero();
};

// False for (nearly) planar points.
bool chooseControlPoints(Problem& p) {
  const std::size_t n = p.world.size();
  Vec3 centroid = Vec3::Zero();
  for (const Vec3& w : p.world) centroid += w;
  centroid /= static_cast<double>(n);
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (const Vec3& w : p.world) covariance += (w - centroid) * (w - centroid).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariance);
  p.controlWorld[0] = centroid;
  std::array<double, 3> scale{};
  std::array<Vec3, 3> axis;
  for (int j = 0; j < 3; ++j) {
    // Largest spread first, as OpenCV orders its SVD.
    const int e = 2 - j;
    const double lambda = std::max(eigen.eigenvalues()(e), 0.0);
    scale[j] = std::sqrt(lambda / static_cast<double>(n));
    axis[j] = eigen.eigenvectors().col(e);
    p.controlWorld[j + 1] = centroid + scale[j] * axis[j];
  }
  if (!(scale[2] > EPNP_PLANAR_SPREAD_RATIO * scale[0])) return false;
  // Barycentric coordinates: the control directions are orthogonal, so the
  // inverse is a projection.
  p.alphas.resize(n);
  p.centroid = centroid;
  p.alphaMean.setZero();
  p.alphaWorld.setZero();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 d = p.world[i] - centroid;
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

void computeNullVectors(Problem& p) {
  // M^T M of the two rows of each point (normalised camera: row x =
  // alpha_j (1, 0, -x), row y = alpha_j (0, 1, -y)). Its 3x3 block (j, k)
  // is the sum over the points of alpha_j alpha_k Q with
  // Q = [1 0 -x; 0 1 -y; -x -y x^2+y^2], so four symmetric 4x4 sums of
  // alpha alpha^T (weighted by 1, x, y and x^2 + y^2) make the whole matrix:
  // a quarter of the products of M^T M from M, and no M to allocate.
  Eigen::Matrix4d s1 = Eigen::Matrix4d::Zero(), sx = Eigen::Matrix4d::Zero(),
                  sy = Eigen::Matrix4d::Zero(), sr = Eigen::Matrix4d::Zero();
  const std::size_t n = p.world.size();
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
  const Eigen::SelfAdjointEigenSolver<Mat12> eigen(mtm);
  for (int k = 0; k < 4; ++k) p.nullVectors[k] = eigen.eigenvectors().col(k);  // ascending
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

// Least squares of the small linearised systems by column-pivoting QR (a
// fraction of a full SVD's cost; these systems have full column rank
// unless the points are degenerate, where QR still yields a finite basic
// solution).
template <int N>
Eigen::Matrix<double, N, 1> leastSquares(const Eigen::Matrix<double, 6, N>& a, const Vec6& b) {
  return a.colPivHouseholderQr().solve(b);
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

void gaussNewton(const L6x10& l, const Vec6& rho, Betas& betas) {
  for (int iteration = 0; iteration < 5; ++iteration) {
    Eigen::Matrix<double, 6, 4> a;
    Vec6 b;
    const double b0 = betas(0), b1 = betas(1), b2 = betas(2), b3 = betas(3);
    for (int r = 0; r < 6; ++r) {
      const auto lr = l.row(r);
      a(r, 0) = 2 * lr(0) * b0 + lr(1) * b1 + lr(3) * b2 + lr(6) * b3;
      a(r, 1) = lr(1) * b0 + 2 * lr(2) * b1 + lr(4) * b2 + lr(7) * b3;
      a(r, 2) = lr(3) * b0 + lr(4) * b1 + 2 * lr(5) * b2 + lr(8) * b3;
      a(r, 3) = lr(6) * b0 + lr(7) * b1 + lr(8) * b2 + 2 * lr(9) * b3;
      b(r) = rho(r) - (lr(0) * b0 * b0 + lr(1) * b0 * b1 + lr(2) * b1 * b1 + lr(3) * b0 * b2 +
                       lr(4) * b1 * b2 + lr(5) * b2 * b2 + lr(6) * b0 * b3 + lr(7) * b1 * b3 +
                       lr(8) * b2 * b3 + lr(9) * b3 * b3);
    }
    // Normal equations of the 6x4 system by Cholesky (cheap); QR when they
    // are not positive definite or the step is not finite.
    Eigen::Matrix4d ata;
    ata.noalias() = a.transpose() * a;
    const Eigen::LLT<Eigen::Matrix4d> llt(ata);
    Betas step;
    if (llt.info() == Eigen::Success) step = llt.solve(a.transpose() * b);
    if (llt.info() != Eigen::Success || !step.allFinite()) step = a.colPivHouseholderQr().solve(b);
    betas += step;
  }
}

struct Pose {
  Eigen::Matrix3d r = Eigen::Matrix3d::Zero();
  Vec3 t = Vec3::Zero();
  double error = std::numeric_limits<double>::infinity();
};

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
  const std::size_t n = p.world.size();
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
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(abt, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Pose pose;
  pose.r = svd.matrixU() * svd.matrixV().transpose();
  if (pose.r.determinant() < 0) pose.r.row(2) = -pose.r.row(2);
  pose.t = centroidCamera - pose.r * centroidWorld;

  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 c = pose.r * p.world[i] + pose.t;
    sum += (Eigen::Vector2d(c(0) / c(2), c(1) / c(2)) - p.image[i]).norm();
  }
  pose.error = sum / static_cast<double>(n);
  if (!std::isfinite(pose.error)) pose.error = std::numeric_limits<double>::infinity();
  return pose;
}

}  // namespace

double spreadRatio(const std::vector<glm::dvec3>& points, glm::dvec3& centroidOut,
                   glm::dvec3& normal) {
  const std::size_t n = points.size();
  centroidOut = glm::dvec3(0.0);
  normal = glm::dvec3(0.0, 0.0, 1.0);
  if (n < 2) return 0.0;
  Vec3 centroid = Vec3::Zero();
  for (const glm::dvec3& w : points) centroid += Vec3(w.x, w.y, w.z);
  centroid /= static_cast<double>(n);
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (const glm::dvec3& w : points) {
    const Vec3 d = Vec3(w.x, w.y, w.z) - centroid;
    covariance += d * d.transpose();
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(covariance);
  centroidOut = glm::dvec3(centroid(0), centroid(1), centroid(2));
  const Vec3 least = eigen.eigenvectors().col(0);  // eigenvalues ascending
  if (least.allFinite()) normal = glm::dvec3(least(0), least(1), least(2));
  const double largest = std::max(eigen.eigenvalues()(2), 0.0);
  const double smallest = std::max(eigen.eigenvalues()(0), 0.0);
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0.0;
  return std::sqrt(smallest / largest);
}

double spreadRatio(const std::vector<glm::dvec3>& points) {
  glm::dvec3 centroid, normal;
  return spreadRatio(points, centroid, normal);
}

bool epnp(const std::vector<glm::dvec3>& objectPoints, const std::vector<glm::dvec2>& imagePoints,
          const std::array<double, 9>& camera, glm::dmat3& rotation, glm::dvec3& translation) {
  const std::size_t n = objectPoints.size();
  if (n < 4 || imagePoints.size() != n) return false;
  const Eigen::Matrix3d k =
      Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(camera.data());
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(k);
  if (!lu.isInvertible()) return false;
  const Eigen::Matrix3d kInverse = lu.inverse();

  Problem p;
  p.world.resize(n);
  p.image.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    p.world[i] = Vec3(objectPoints[i].x, objectPoints[i].y, objectPoints[i].z);
    const Vec3 h = kInverse * Vec3(imagePoints[i].x, imagePoints[i].y, 1.0);
    p.image[i] = Eigen::Vector2d(h(0) / h(2), h(1) / h(2));
  }
  if (!chooseControlPoints(p)) return false;
  computeNullVectors(p);
  const L6x10 l = computeL(p);
  const Vec6 rho = computeRho(p);

  Pose best;
  Betas (*const approximations[3])(const L6x10&, const Vec6&) = {betasApprox1, betasApprox2,
                                                                 betasApprox3};
  for (auto approximate : approximations) {
    Betas betas = approximate(l, rho);
    gaussNewton(l, rho, betas);
    const Pose pose = poseOfBetas(p, betas);
    if (pose.error < best.error) best = pose;
  }
  if (!std::isfinite(best.error) || !best.r.allFinite() || !best.t.allFinite()) return false;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) rotation[c][r] = best.r(r, c);
  translation = glm::dvec3(best.t(0), best.t(1), best.t(2));
  return true;
}

}  // namespace cn::pnp::detail
