#include "solvers/pnp/detail/ippe.h"

#include <cmath>
#include <limits>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <glm/geometric.hpp>

namespace cn::pnp::detail {
namespace {

using Mat23 = Eigen::Matrix<double, 2, 3>;

// An orthonormal frame (e1, e2, normal) of the plane, right-handed.
void planeFrame(const glm::dvec3& normal, glm::dvec3& e1, glm::dvec3& e2) {
  const glm::dvec3 a = std::abs(normal.x) < 0.6   ? glm::dvec3(1.0, 0.0, 0.0)
                       : std::abs(normal.y) < 0.6 ? glm::dvec3(0.0, 1.0, 0.0)
                                                  : glm::dvec3(0.0, 0.0, 1.0);
  e1 = glm::normalize(glm::cross(a, normal));
  e2 = glm::cross(normal, e1);
}

// Rotation Rv with Rv (0, 0, 1) = v / |v|: the rotation about the axis
// z x v by the angle between them (v not pointing along -z).
Eigen::Matrix3d rotationFromZ(const Eigen::Vector3d& v) {
  const Eigen::Vector3d a = v.normalized();
  const double c = a(2);
  Eigen::Matrix3d r;
  if (std::abs(1.0 + c) < std::numeric_limits<float>::epsilon()) {
    r << 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, -1.0;
    return r;
  }
  const double d = 1.0 / (1.0 + c);
  r << 1.0 - a(0) * a(0) * d, -a(0) * a(1) * d, a(0),  //
      -a(0) * a(1) * d, 1.0 - a(1) * a(1) * d, a(1),   //
      -a(0), -a(1), 1.0 - (a(0) * a(0) + a(1) * a(1)) * d;
  return r;
}

}  // namespace

bool ippe(const glm::dvec3* objectPoints, const glm::dvec2* imagePoints, std::size_t n,
          const std::array<double, 9>& camera, const glm::dvec3& centroid, const glm::dvec3& normal,
          std::array<PlanarPose, 2>& out) {
  if (n < 4) return false;
  const Eigen::Matrix3d k =
      Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(camera.data());
  const double det = k.determinant();
  if (!std::isfinite(det) || det == 0.0) return false;
  const Eigen::Matrix3d kInverse = k.inverse();
  const double normalLength = glm::length(normal);
  if (!(normalLength > 0.0) || !std::isfinite(normalLength)) return false;
  const glm::dvec3 unitNormal = normal / normalLength;
  glm::dvec3 e1, e2;
  planeFrame(unitNormal, e1, e2);

  // Plane coordinates of object point i and its normalised image point,
  // computed where needed (no per-point storage).
  const auto planePoint = [&](std::size_t i) {
    const glm::dvec3 d = objectPoints[i] - centroid;
    return Eigen::Vector2d(glm::dot(d, e1), glm::dot(d, e2));
  };
  const auto imagePoint = [&](std::size_t i) {
    const Eigen::Vector3d h = kInverse * Eigen::Vector3d(imagePoints[i].x, imagePoints[i].y, 1.0);
    return Eigen::Vector2d(h(0) / h(2), h(1) / h(2));
  };

  // Isotropic normalisation of both sets: centroid to the origin, root mean
  // square distance sqrt(2).
  const double count = static_cast<double>(n);
  Eigen::Vector2d meanA = Eigen::Vector2d::Zero(), meanB = Eigen::Vector2d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    meanA += planePoint(i);
    meanB += imagePoint(i);
  }
  meanA /= count;
  meanB /= count;
  double kappaA = 0.0, kappaB = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    kappaA += (planePoint(i) - meanA).squaredNorm();
    kappaB += (imagePoint(i) - meanB).squaredNorm();
  }
  const double betaA = std::sqrt(2.0 * count / kappaA);
  const double betaB = std::sqrt(2.0 * count / kappaB);
  if (!std::isfinite(betaA) || !std::isfinite(betaB)) return false;
  const auto normalisedA = [&](std::size_t i) {
    return Eigen::Vector2d(betaA * (planePoint(i) - meanA));
  };
  const auto normalisedB = [&](std::size_t i) {
    return Eigen::Vector2d(betaB * (imagePoint(i) - meanB));
  };

  // Algebraic homography equations on the normalised data, row x:
  //   h1 ax + h2 ay + h3 - bx (h7 ax + h8 ay + h9) = 0   (y likewise with h4..h6).
  // For given (h7, h8, h9) the others are a linear least-squares fit;
  // eliminating them leaves a 3x3 quadratic form in (h7, h8, h9), whose
  // smallest eigenvector is the solution under |(h7, h8, h9)| = 1.
  Eigen::Vector4d meanC = Eigen::Vector4d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector2d a = normalisedA(i), b = normalisedB(i);
    meanC += Eigen::Vector4d(-b(0) * a(0), -b(0) * a(1), -b(1) * a(0), -b(1) * a(1));
  }
  meanC /= count;
  Eigen::Matrix2d aat = Eigen::Matrix2d::Zero();
  Mat23 amx = Mat23::Zero(), amy = Mat23::Zero();
  const auto rowsOf = [&](std::size_t i, Eigen::Vector2d& a, Eigen::Vector3d& mx,
                          Eigen::Vector3d& my) {
    a = normalisedA(i);
    const Eigen::Vector2d b = normalisedB(i);
    mx = Eigen::Vector3d(-b(0) * a(0) - meanC(0), -b(0) * a(1) - meanC(1), -b(0));
    my = Eigen::Vector3d(-b(1) * a(0) - meanC(2), -b(1) * a(1) - meanC(3), -b(1));
  };
  Eigen::Vector2d a;
  Eigen::Vector3d mx, my;
  for (std::size_t i = 0; i < n; ++i) {
    rowsOf(i, a, mx, my);
    aat.noalias() += a * a.transpose();
    amx.noalias() += a * mx.transpose();
    amy.noalias() += a * my.transpose();
  }
  // Points on a line (in the plane) leave the fit undetermined: the 2x2
  // scatter of the normalised points (trace 2n) must be well away from
  // singular.
  const double aatDet = aat.determinant();
  const double aatTrace = aat.trace();
  if (!(aatDet > 1e-12 * aatTrace * aatTrace) || !std::isfinite(aatDet)) return false;
  const Eigen::Matrix2d aatInverse = aat.inverse();
  const Mat23 bx = aatInverse * amx;
  const Mat23 by = aatInverse * amy;
  // The residual rows D (2n x 3, the x rows and the y rows with the fitted
  // part removed) are folded one by one into the triangular factor R of a
  // QR decomposition by Givens rotations, and (h7, h8, h9) is R's right
  // singular vector of the smallest singular value: the accuracy of an SVD
  // of D (forming D^T D would square its condition number) with fixed-size
  // storage.
  Eigen::Matrix3d triangle = Eigen::Matrix3d::Zero();
  const auto fold = [&triangle](Eigen::Vector3d d) {
    for (int j = 0; j < 3; ++j) {
      const double r = std::sqrt(triangle(j, j) * triangle(j, j) + d(j) * d(j));
      if (!(r > 0.0)) continue;
      const double c = triangle(j, j) / r, s = d(j) / r;
      for (int k = j; k < 3; ++k) {
        const double t = triangle(j, k);
        triangle(j, k) = c * t + s * d(k);
        d(k) = -s * t + c * d(k);
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    rowsOf(i, a, mx, my);
    fold(mx - bx.transpose() * a);
    fold(my - by.transpose() * a);
  }
  if (!triangle.allFinite()) return false;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(triangle, Eigen::ComputeFullV);
  const Eigen::Vector3d h789 = svd.matrixV().col(2);
  const Eigen::Vector2d h12 = -bx * h789;
  const Eigen::Vector2d h45 = -by * h789;
  Eigen::Matrix3d hn;
  hn << h12(0), h12(1), -(meanC(0) * h789(0) + meanC(1) * h789(1)),  //
      h45(0), h45(1), -(meanC(2) * h789(0) + meanC(3) * h789(1)),    //
      h789(0), h789(1), h789(2);
  // Undo the normalisations: H = T_B^-1 Hn T_A.
  Eigen::Matrix3d tbInverse, ta;
  tbInverse << 1.0 / betaB, 0.0, meanB(0), 0.0, 1.0 / betaB, meanB(1), 0.0, 0.0, 1.0;
  ta << betaA, 0.0, -betaA * meanA(0), 0.0, betaA, -betaA * meanA(1), 0.0, 0.0, 1.0;
  Eigen::Matrix3d h = tbInverse * hn * ta;
  h /= h(2, 2);
  if (!h.allFinite()) return false;

  // The Jacobian of the homography at the plane origin (the centroid) and
  // the image v of that point.
  Eigen::Matrix2d jacobian;
  jacobian << h(0, 0) - h(2, 0) * h(0, 2), h(0, 1) - h(2, 1) * h(0, 2),  //
      h(1, 0) - h(2, 0) * h(1, 2), h(1, 1) - h(2, 1) * h(1, 2);
  const Eigen::Vector3d v(h(0, 2), h(1, 2), 1.0);

  // In the frame Rv that turns the viewing ray of v onto z, the plane's
  // first two rotation columns are A = B^-1 J up to scale, B = [I | -v] Rv
  // restricted to its first two columns; the scale is A's largest singular
  // value, and each column is completed to unit length with a third
  // component of either sign (the two solutions).
  const Eigen::Matrix3d rv = rotationFromZ(v);
  Eigen::Matrix2d b;
  b << rv(0, 0) - v(0) * rv(2, 0), rv(0, 1) - v(0) * rv(2, 1),  //
      rv(1, 0) - v(1) * rv(2, 0), rv(1, 1) - v(1) * rv(2, 1);
  const double bDet = b.determinant();
  if (!(std::abs(bDet) > 0.0) || !std::isfinite(bDet)) return false;
  const Eigen::Matrix2d scaled = b.inverse() * jacobian;
  const Eigen::Matrix2d ata = scaled * scaled.transpose();
  const double gamma2 =
      0.5 *
      (ata(0, 0) + ata(1, 1) +
       std::sqrt((ata(0, 0) - ata(1, 1)) * (ata(0, 0) - ata(1, 1)) + 4.0 * ata(0, 1) * ata(0, 1)));
  const double gamma = std::sqrt(gamma2);
  if (!(gamma >= std::numeric_limits<float>::epsilon()) || !std::isfinite(gamma)) return false;
  const Eigen::Matrix2d r2 = scaled / gamma;
  const double b0 = std::sqrt(std::max(0.0, 1.0 - r2.col(0).squaredNorm()));
  double b1 = std::sqrt(std::max(0.0, 1.0 - r2.col(1).squaredNorm()));
  // The two columns are orthogonal: b0 b1 = -(r00 r01 + r10 r11).
  if (-(r2(0, 0) * r2(0, 1) + r2(1, 0) * r2(1, 1)) < 0.0) b1 = -b1;

  const Eigen::Matrix3d toPlane = (Eigen::Matrix3d() << e1.x, e1.y, e1.z, e2.x, e2.y, e2.z,
                                   unitNormal.x, unitNormal.y, unitNormal.z)
                                      .finished();
  const Eigen::Vector3d c(centroid.x, centroid.y, centroid.z);
  for (int s = 0; s < 2; ++s) {
    const double sign = s == 0 ? 1.0 : -1.0;
    const Eigen::Vector3d col0(r2(0, 0), r2(1, 0), sign * b0);
    const Eigen::Vector3d col1(r2(0, 1), r2(1, 1), sign * b1);
    Eigen::Matrix3d local;
    local.col(0) = col0;
    local.col(1) = col1;
    local.col(2) = col0.cross(col1);
    const Eigen::Matrix3d planeRotation = rv * local;

    // Translation minimising the linearised error: for each point,
    // t.x - u t.z = u r.z - r.x and t.y - v t.z = v r.z - r.y with
    // r = planeRotation (x, y, 0); normal equations.
    Eigen::Matrix3d normalMatrix = Eigen::Matrix3d::Zero();
    Eigen::Vector3d rhs = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      const Eigen::Vector2d p = planePoint(i);
      const Eigen::Vector2d q = imagePoint(i);
      const Eigen::Vector3d r = planeRotation.col(0) * p(0) + planeRotation.col(1) * p(1);
      const Eigen::Vector3d rowX(1.0, 0.0, -q(0)), rowY(0.0, 1.0, -q(1));
      const double bxi = q(0) * r(2) - r(0), byi = q(1) * r(2) - r(1);
      normalMatrix.noalias() += rowX * rowX.transpose() + rowY * rowY.transpose();
      rhs += rowX * bxi + rowY * byi;
    }
    const Eigen::Vector3d planeTranslation = normalMatrix.inverse() * rhs;

    // Back to the object's frame: p -> toPlane (p - c).
    const Eigen::Matrix3d rotation = planeRotation * toPlane;
    const Eigen::Vector3d translation = planeTranslation - rotation * c;
    if (!rotation.allFinite() || !translation.allFinite()) return false;
    PlanarPose& pose = out[static_cast<std::size_t>(s)];
    for (int col = 0; col < 3; ++col)
      for (int row = 0; row < 3; ++row) pose.rotation[col][row] = rotation(row, col);
    pose.translation = glm::dvec3(translation(0), translation(1), translation(2));
    double error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const glm::dvec3 x = pose.rotation * objectPoints[i] + pose.translation;
      const Eigen::Vector2d q = imagePoint(i);
      const double du = x.x / x.z - q(0), dv = x.y / x.z - q(1);
      error += du * du + dv * dv;
    }
    pose.error = std::isfinite(error) ? error : std::numeric_limits<double>::infinity();
  }
  if (out[1].error < out[0].error) std::swap(out[0], out[1]);
  return true;
}

}  // namespace cn::pnp::detail
