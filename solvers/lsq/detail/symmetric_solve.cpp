#include "solvers/lsq/detail/symmetric_solve.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/math/finite.h"

namespace cn::pnp::detail {
namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMajorMatrix, 0, Eigen::OuterStride<>>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;
using VectorMap = Eigen::Map<Eigen::VectorXd>;

// Singular values at most this times their sum are dropped (OpenCV's SVD
// back-substitution threshold for doubles).
constexpr double kTruncation = 2.0 * DBL_EPSILON;

// The Cholesky shortcut is taken when A - shift · I factors, with
//   shift = kShiftFactor · (n + 1) · DBL_EPSILON · trace(A).
// The computed factor R of a matrix B satisfies RᵀR = B + E with
// |E| <= γ(n+1) |Rᵀ||R| entrywise, and (|Rᵀ||R|)_ij <= sqrt(b_ii b_jj), so
// ||E||₂ <= ||E||_F <= γ(n+1) trace(B), γ(k) = k ε / (1 - k ε). Success
// thus proves λ_min(A) >= shift - γ(n+1) trace(A) > 0, and A is positive
// definite with Σ|λ| = trace(A): every eigenvalue exceeds the truncation
// threshold 2 ε trace(A) at least 60-fold, far beyond the rounding of
// either decomposition, and nothing would be dropped.
constexpr double kShiftFactor = 64.0;

bool finiteInput(const ConstMatrixMap& a, const double* b) {
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    if (!std::isfinite(b[i])) return false;
    for (Eigen::Index j = 0; j <= i; ++j)
      if (!std::isfinite(a(i, j))) return false;
  }
  return true;
}

bool allFinite(const VectorMap& v) {
  return math::allFinite(v.data(), static_cast<std::size_t>(v.size()));
}

// y = A⁻¹ b when A is certified far from singular (see kShiftFactor);
// false when the certificate fails and the caller must decompose.
bool solveByCholesky(const Eigen::MatrixXd& a, const ConstVectorMap& b, VectorMap& y) {
  const Eigen::Index n = a.rows();
  const double trace = a.diagonal().sum();
  if (!(trace > 0.0)) return false;
  const double shift =
      kShiftFactor * static_cast<double>(n + 1) * DBL_EPSILON * trace;
  Eigen::MatrixXd shifted = a;
  shifted.diagonal().array() -= shift;
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> certificate(shifted);
  if (certificate.info() != Eigen::Success) return false;
  // A itself is even better conditioned than the shifted matrix that did
  // factor; its own factor gives the exact system's solution.
  const Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(a);
  if (llt.info() != Eigen::Success) return false;
  y = llt.solve(b);
  return true;
}

// y = V diag(1/λ_i or 0) Vᵀ b from A = V Λ Vᵀ, truncated as described in
// the header.
bool solveByEigenDecomposition(const Eigen::MatrixXd& a, const ConstVectorMap& b,
                               VectorMap& y) {
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(a, Eigen::ComputeEigenvectors);
  if (eigen.info() != Eigen::Success) return false;
  const Eigen::VectorXd& lambda = eigen.eigenvalues();
  const Eigen::MatrixXd& v = eigen.eigenvectors();
  const double threshold = kTruncation * lambda.cwiseAbs().sum();
  Eigen::VectorXd c = v.transpose() * b;
  for (Eigen::Index i = 0; i < c.size(); ++i)
    c[i] = std::abs(lambda[i]) <= threshold ? 0.0 : c[i] / lambda[i];
  y.noalias() = v * c;
  return true;
}

}  // namespace

bool solveSymmetricPseudoInverse(const double* a, std::size_t n, std::size_t step,
                                 const double* b, double* x, bool allowFactorShortcut) {
  if (n == 0) return true;
  const auto size = static_cast<Eigen::Index>(n);
  const ConstMatrixMap in(a, size, size, Eigen::OuterStride<>(static_cast<Eigen::Index>(step)));
  if (!finiteInput(in, b)) return false;

  // Scale by a power of two (exact) so that the largest entry is in
  // [0.5, 1): (sA)⁺ = A⁺ / s, hence A⁺ b = s (sA)⁺ b. The truncation is
  // relative to the singular values' sum and so unaffected.
  double largest = 0.0;
  for (Eigen::Index i = 0; i < size; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) largest = std::max(largest, std::abs(in(i, j)));
  VectorMap y(x, size);
  if (largest == 0.0) {  // every singular value is 0: A⁺ = 0
    y.setZero();
    return true;
  }
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double scale = std::ldexp(1.0, -exponent);

  Eigen::MatrixXd scaled(size, size);
  scaled.triangularView<Eigen::Lower>() = in * scale;
  scaled.triangularView<Eigen::StrictlyUpper>() = scaled.transpose();
  const ConstVectorMap bm(b, size);

  // A zero row and column (a parameter no residual depends on) is an exact
  // eigenvector with eigenvalue 0, always dropped, and adds nothing to
  // Σ|λ|: its unknown is 0 and the rest is the same problem without it,
  // which may well be regular.
  std::vector<Eigen::Index> live;
  live.reserve(n);
  for (Eigen::Index i = 0; i < size; ++i)
    if ((scaled.row(i).array() != 0.0).any()) live.push_back(i);
  const auto liveCount = static_cast<Eigen::Index>(live.size());
  bool solved = false;
  if (liveCount == size) {
    solved = (allowFactorShortcut && solveByCholesky(scaled, bm, y)) ||
             solveByEigenDecomposition(scaled, bm, y);
  } else {
    Eigen::MatrixXd reduced(liveCount, liveCount);
    Eigen::VectorXd reducedB(liveCount);
    for (Eigen::Index i = 0; i < liveCount; ++i) {
      reducedB[i] = b[live[i]];
      for (Eigen::Index j = 0; j < liveCount; ++j) reduced(i, j) = scaled(live[i], live[j]);
    }
    Eigen::VectorXd reducedY(liveCount);
    const ConstVectorMap rb(reducedB.data(), liveCount);
    VectorMap ry(reducedY.data(), liveCount);
    solved = (allowFactorShortcut && solveByCholesky(reduced, rb, ry)) ||
             solveByEigenDecomposition(reduced, rb, ry);
    y.setZero();
    for (Eigen::Index i = 0; i < liveCount; ++i) y[live[i]] = reducedY[i];
  }
  if (!solved) return false;
  // (sA)⁺ b = A⁺ b / s
  y *= scale;
  return allFinite(y);
}

}  // namespace cn::pnp::detail
