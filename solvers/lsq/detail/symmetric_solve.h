#pragma once

#include <cstddef>

namespace cn::pnp::detail {

// The minimum-norm least-squares solution x = A⁺ b of a symmetric n x n
// system, with the pseudo-inverse truncated the way OpenCV's SVD solve
// (cv::solve with DECOMP_SVD) truncates it: the singular values of a
// symmetric A are |λ_i| for its eigenvalues λ_i, and every direction whose
// |λ_i| is at most 2 · DBL_EPSILON · Σ_k |λ_k| is dropped. So
//   x = V diag(1/λ_i for the kept i, else 0) Vᵀ b   for A = V Λ Vᵀ.
//
// A is row-major with rows `step` doubles apart; only its lower triangle is
// read, so the caller must pass a symmetric matrix. b and x hold n doubles
// and may not overlap. Returns false, x unspecified, when A or b has a
// non-finite entry or the eigen-decomposition does not converge; otherwise x
// is finite.
//
// Rows and columns of A that are entirely zero are set aside first (their
// eigenvalue is exactly 0, so their unknowns are 0) and the rest solved as
// below. Cost: when A is positive definite with a smallest eigenvalue far above the
// truncation threshold, nothing is truncated and A⁺ = A⁻¹; that is proved
// by a Cholesky factorisation of A shifted down by a margin that exceeds
// the factorisation's backward error, and x then comes from a Cholesky solve
// (about n³/3 multiply-adds twice). Otherwise, or with
// `allowFactorShortcut` false, x comes from the eigen-decomposition
// (tridiagonalisation and implicit QR, about 9 n³). Both agree with the
// truncated pseudo-inverse solution up to rounding, i.e. to a relative
// difference of the order of cond(A) · DBL_EPSILON.
//
// Unlike OpenCV's one-sided Jacobi SVD, which sums squared entries, A is
// first scaled by a power of two, so that columns with norms below about
// 1e-154 or above 1e154 are neither lost nor overflow.
bool solveSymmetricPseudoInverse(const double* a, std::size_t n, std::size_t step,
                                 const double* b, double* x, bool allowFactorShortcut = true);

}  // namespace cn::pnp::detail
