/*
 * Forms and solves the normal equations of a least-squares step, for a plain dense Jacobian and
 * for one with extra sparse rows below its dense block. Both trait classes share the dense helpers
 * here, which try a small-size kernel first and fall back to Eigen; the sparse rows are then added
 * on top, so the dense part has to be written first. Residuals follow the same layout, dense rows
 * first and then one per sparse row. Callers size the matrices and the gradient beforehand, and a
 * mismatch caught by the shape checks raises LsqException, whereas a failed solve returns false.
 */
#include "solvers/lsq/matrix_traits.h"

#include <cmath>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "core/math/finite.h"
#include "solvers/lsq/detail/normal_kernels.h"
#include "solvers/lsq/detail/symmetric_solve.h"
#include "solvers/lsq/lsq_exception.h"

namespace cn::pnp {
namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMajorMatrix, 0, Eigen::OuterStride<>>;
using MatrixMap = Eigen::Map<RowMajorMatrix, 0, Eigen::OuterStride<>>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;
using VectorMap = Eigen::Map<Eigen::VectorXd>;

// Wraps the storage without copying, so the map is valid only while m's storage lives. The outer
// stride is m's step, which lets views with gaps between their rows be used directly.
ConstMatrixMap asEigen(const MatrixCv<double>& m) {
  return ConstMatrixMap(m.rowPtr(0), static_cast<Eigen::Index>(m.rows()),
                        static_cast<Eigen::Index>(m.cols()),
                        Eigen::OuterStride<>(static_cast<Eigen::Index>(m.step())));
}

MatrixMap asEigen(MatrixCv<double>& m) {
  return MatrixMap(m.rowPtr(0), static_cast<Eigen::Index>(m.rows()),
                   static_cast<Eigen::Index>(m.cols()),
                   Eigen::OuterStride<>(static_cast<Eigen::Index>(m.step())));
}

// Takes a plain C string so that the message is only assembled on failure, not on each successful
// check.
void requireShape(bool ok, const char* what) {
  if (!ok) throw LsqException(std::string("least squares: ") + what);
}

using math::allFinite;

void requireNormalMatrixShape(const MatrixCv<double>& J, const MatrixCv<double>& A) {
  requireShape(A.rows() == J.cols() && A.cols() == J.cols(),
               "the normal matrix must be square with the Jacobian's column count");
}

// r may be longer than J has rows: with sparse rows present, the tail of r holds their residuals.
// g is not resized here, so it must already have one entry per column.
void requireGradientShape(const MatrixCv<double>& J, const std::vector<double>& r,
                          const std::vector<double>& g) {
  requireShape(g.size() == J.cols(), "the gradient must have the Jacobian's column count");
  requireShape(r.size() >= J.rows(), "fewer residuals than Jacobian rows");
}

// A = J^T J for a dense J, by a symmetric rank update of the lower triangle
// (half the products of a general multiply), mirrored to the upper one.
void denseNormalMatrix(const MatrixCv<double>& J, MatrixCv<double>& A) {
  requireNormalMatrixShape(J, A);
  // The kernel is given no step for A, so it can only be used when A's rows are packed. When it
  // returns false, the general path below computes the whole product.
  if (A.step() == A.cols() && J.rows() != 0 &&
      detail::normalMatrixSmall(J.rowPtr(0), J.rows(), J.cols(), J.step(), A.rowPtr(0)))
    return;
  MatrixMap a = asEigen(A);
  // rankUpdate adds to its target, so old contents of A would otherwise leak into the product.
  // With no Jacobian rows the zero matrix is already the answer.
  a.setZero();
  if (J.rows() == 0 || J.cols() == 0) return;
  a.selfadjointView<Eigen::Lower>().rankUpdate(asEigen(J).transpose());
  // Reads only below the diagonal and writes only above it, so no temporary is needed. The copy
  // makes both triangles exactly equal, which is what isSymmetric tests for.
  a.triangularView<Eigen::StrictlyUpper>() = a.transpose();
}

void denseGradient(const MatrixCv<double>& J, const std::vector<double>& r,
                   std::vector<double>& g) {
  requireGradientShape(J, r, g);
  VectorMap gm(g.data(), static_cast<Eigen::Index>(g.size()));
  if (J.rows() == 0) {
    gm.setZero();
    return;
  }
  // noalias() writes straight into g without a temporary, so g and r must be different vectors.
  // Only the first J.rows() residuals take part.
  gm.noalias() =
      asEigen(J).transpose() * ConstVectorMap(r.data(), static_cast<Eigen::Index>(J.rows()));
}

// Compares exactly, with no tolerance. A NaN off the diagonal is unequal to everything and so
// makes the matrix count as not symmetric. Only the lower triangle's bounds are walked, so A must
// be square, which cvSolve checks first.
bool isSymmetric(const MatrixCv<double>& A) {
  for (std::size_t i = 0; i < A.rows(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (A(i, j) != A(j, i)) return false;
  return true;
}

// OpenCV's LU (pivot test against an absolute epsilon) or SVD solve. The
// SVD solve of a symmetric matrix (every normal matrix) is the same
// truncated pseudo-inverse solution computed from an eigen-decomposition,
// or a Cholesky solve when the matrix is provably far from singular: many
// times faster than OpenCV's one-sided Jacobi SVD at a hundred unknowns.
bool cvSolve(const MatrixCv<double>& A, const std::vector<double>& b, std::vector<double>& x,
             bool useSvd) {
  const int n = static_cast<int>(A.rows());
  requireShape(A.rows() == A.cols() && b.size() == A.rows() && x.size() == A.rows(),
               "the linear system must be square and match its vectors");
  if (n == 0) return true;
  if (useSvd && isSymmetric(A))
    return detail::solveSymmetricPseudoInverse(A.rowPtr(0), A.rows(), A.step(), b.data(),
                                               x.data());
  // cv::Mat has no constructor for const data; the cast is harmless because bm is only an input of
  // the solve.
  const cv::Mat bm(n, 1, CV_64F, const_cast<double*>(b.data()));
  // xm is a header over x's own buffer, so cv::solve writes the solution directly into x as long
  // as it keeps that buffer. The pointer comparison after the call detects a reallocation, in
  // which case x would not hold the result.
  cv::Mat xm(n, 1, CV_64F, x.data());
  const bool ok = cv::solve(A.mat(), bm, xm, useSvd ? cv::DECOMP_SVD : cv::DECOMP_LU);
  if (xm.data != reinterpret_cast<uchar*>(x.data())) return false;  // never expected
  return ok && allFinite(x);
}

}  // namespace

void DefaultMatrixTraits<MatrixCv<double>>::transposeAndMul(const Matrix& J, Matrix& A) {
  denseNormalMatrix(J, A);
}

void DefaultMatrixTraits<MatrixCv<double>>::transposeAndMulByVec(const Matrix& J,
                                                                 const std::vector<double>& r,
                                                                 std::vector<double>& g) {
  denseGradient(J, r, g);
}

void DefaultMatrixTraits<MatrixCv<double>>::normalEquations(const Matrix& J,
                                                            const std::vector<double>& r,
                                                            Matrix& A, std::vector<double>& g) {
  // Both shapes are checked before the kernel runs, since it receives bare pointers and cannot
  // check the sizes of A, r or g itself.
  requireNormalMatrixShape(J, A);
  requireGradientShape(J, r, g);
  if (A.step() == A.cols() &&
      detail::normalEquationsSmall(J.rowPtr(0), J.rows(), J.cols(), J.step(), r.data(),
                                   A.rowPtr(0), g.data()))
    return;
  // The kernel declined, or A has gaps between its rows; both helpers overwrite their output, so
  // nothing has to be cleared first.
  denseNormalMatrix(J, A);
  denseGradient(J, r, g);
}

void DefaultMatrixTraits<MatrixCv<double>>::diagonalMulByScalar(Matrix& A, double s) {
  A.mulDiag(s);
}

bool DefaultMatrixTraits<MatrixCv<double>>::solveLinearEquation(const Matrix& A,
                                                                const std::vector<double>& b,
                                                                std::vector<double>& x,
                                                                bool useSvd) {
  return cvSolve(A, b, x, useSvd);
}

// Resizes diag to min(rows, cols). A diagonal saved here before diagonalMulByScalar can be put
// back exactly with setDiagonal, with no rounding from dividing the factor out again.
void DefaultMatrixTraits<MatrixCv<double>>::getDiagonal(const Matrix& A,
                                                        std::vector<double>& diag) {
  diag.resize(std::min(A.rows(), A.cols()));
  for (std::size_t i = 0; i < diag.size(); ++i) diag[i] = A(i, i);
}

void DefaultMatrixTraits<MatrixCv<double>>::setDiagonal(Matrix& A,
                                                        const std::vector<double>& diag) {
  // diag decides how many entries are written, and access is unchecked, so it must not be longer
  // than A's diagonal.
  for (std::size_t i = 0; i < diag.size(); ++i) A(i, i) = diag[i];
}

// Folds the sparse rows into the dense normal matrix: each row v contributes its outer product v^T
// v. The dense product comes first because it overwrites A.dense, while the sparse part
// accumulates.
void MatrixWithRegularizationTraits::transposeAndMul(const Matrix& J, Matrix& A) {
  denseNormalMatrix(J.dense, A.dense);
  const std::size_t n = A.dense.cols();
  for (const SparseVectorD& row : J.sparseRows) {
    requireShape(row.indices.size() == row.values.size(),
                 "a sparse row needs one value per index");
    for (std::size_t j = 0; j < row.indices.size(); ++j) {
      requireShape(row.indices[j] < n, "a sparse row's index is outside the matrix");
      // Runs over the full square of index pairs, so both triangles are updated. A row with
      // indices {0, 2} and values {1, -1} adds 1 at (0,0) and (2,2), and -1 at (0,2) and (2,0).
      for (std::size_t k = 0; k < row.indices.size(); ++k)
        A.dense(row.indices[j], row.indices[k]) += row.values[j] * row.values[k];
    }
  }
}

void MatrixWithRegularizationTraits::transposeAndMulByVec(const Matrix& J,
                                                          const std::vector<double>& r,
                                                          std::vector<double>& g) {
  denseGradient(J.dense, r, g);
  // Sparse row i owns residual n + i, where n is the number of dense rows: with 6 dense rows,
  // sparse row 1 reads r[7].
  const std::size_t n = J.dense.rows();
  requireShape(r.size() >= n + J.sparseRows.size(), "fewer residuals than Jacobian rows");
  for (std::size_t i = 0; i < J.sparseRows.size(); ++i) {
    const SparseVectorD& row = J.sparseRows[i];
    requireShape(row.indices.size() == row.values.size(),
                 "a sparse row needs one value per index");
    for (std::size_t j = 0; j < row.indices.size(); ++j) {
      requireShape(row.indices[j] < g.size(), "a sparse row's index is outside the matrix");
      g[row.indices[j]] += row.values[j] * r[n + i];
    }
  }
}

void MatrixWithRegularizationTraits::normalEquations(const Matrix& J,
                                                     const std::vector<double>& r, Matrix& A,
                                                     std::vector<double>& g) {
  // Every shape is checked before anything is written.
  const MatrixCv<double>& D = J.dense;
  requireNormalMatrixShape(D, A.dense);
  requireGradientShape(D, r, g);
  const std::size_t rows = D.rows();
  const std::size_t n = A.dense.cols();
  requireShape(r.size() >= rows + J.sparseRows.size(), "fewer residuals than Jacobian rows");
  // The accumulation further down uses unchecked entry access for pairs of indices, so every index
  // of a row has to be known to lie inside A before the first write.
  for (const SparseVectorD& row : J.sparseRows) {
    requireShape(row.indices.size() == row.values.size(),
                 "a sparse row needs one value per index");
    for (const std::size_t index : row.indices)
      requireShape(index < n, "a sparse row's index is outside the matrix");
  }
  // The dense block's J^T J and J^T r in one pass where the kernel applies.
  if (!(A.dense.step() == A.dense.cols() && rows != 0 &&
        detail::normalEquationsSmall(D.rowPtr(0), rows, D.cols(), D.step(), r.data(),
                                     A.dense.rowPtr(0), g.data()))) {
    // Also taken when there are no dense rows: the helpers then set A and g to zero, giving the
    // sparse rows a clean start.
    denseNormalMatrix(D, A.dense);
    denseGradient(D, r, g);
  }
  // Adds each sparse row to the matrix and the gradient in one pass. It has to follow the dense
  // step, which overwrites both outputs.
  for (std::size_t i = 0; i < J.sparseRows.size(); ++i) {
    const SparseVectorD& row = J.sparseRows[i];
    for (std::size_t j = 0; j < row.indices.size(); ++j) {
      for (std::size_t k = 0; k < row.indices.size(); ++k)
        A.dense(row.indices[j], row.indices[k]) += row.values[j] * row.values[k];
      g[row.indices[j]] += row.values[j] * r[rows + i];
    }
  }
}

// Scales the dense diagonal and, in the sparse rows, the entries that lie on the diagonal of the
// whole matrix. Sparse row i stands for row n + i, so with n = 6 the diagonal entry of sparse row
// 2 is the one with index 8. Rows without such an entry stay unchanged.
void MatrixWithRegularizationTraits::diagonalMulByScalar(Matrix& A, double s) {
  A.dense.mulDiag(s);
  const std::size_t n = A.dense.rows();
  for (std::size_t i = 0; i < A.sparseRows.size(); ++i) {
    SparseVectorD& row = A.sparseRows[i];
    for (std::size_t j = 0; j < row.indices.size() && j < row.values.size(); ++j) {
      if (row.indices[j] == n + i) {
        row.values[j] *= s;
        // Only the first entry with the diagonal index is scaled.
        break;
      }
    }
  }
}

namespace {

// Systems up to this size are solved by the plain Cholesky below, on the
// stack: Eigen's LLT of a dynamic matrix allocates and runs its blocked
// products, which cost more than the whole factorisation at pose sizes.
constexpr std::size_t kSmallCholesky = 8;

// Solves A x = b for symmetric positive definite A (its lower triangle is
// read) by A = L L^T. False, x untouched, when a pivot is not positive
// (or NaN): A is not positive definite to working precision.
bool smallCholeskySolve(const MatrixCv<double>& A, const std::vector<double>& b,
                        std::vector<double>& x) {
  // n must not exceed kSmallCholesky, and b and x must hold n entries; the caller checks both.
  // Only the lower triangle of L is ever filled, and the loops below read nothing above it.
  const std::size_t n = A.rows();
  double L[kSmallCholesky][kSmallCholesky];
  for (std::size_t j = 0; j < n; ++j) {
    // Works column by column: the pivot is A(j, j) less the squares already placed in row j. For A
    // = [4 2; 2 5] the first column gives 2 and 1, and the second pivot is 5 - 1 = 4, so its root
    // is 2.
    double d = A(j, j);
    for (std::size_t k = 0; k < j; ++k) d -= L[j][k] * L[j][k];
    // Written as a negated comparison so that a NaN pivot is rejected too; d <= 0.0 would let it
    // through.
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    L[j][j] = ljj;
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = A(i, j);
      for (std::size_t k = 0; k < j; ++k) v -= L[i][k] * L[j][k];
      L[i][j] = v / ljj;
    }
  }
  // Forward substitution, L y = b. With the factor above and b = (8, 12), y = (8 / 2, (12 - 4) /
  // 2) = (4, 4). b is fully consumed before x is first written.
  double y[kSmallCholesky];
  for (std::size_t i = 0; i < n; ++i) {
    double v = b[i];
    for (std::size_t k = 0; k < i; ++k) v -= L[i][k] * y[k];
    y[i] = v / L[i][i];
  }
  // Back substitution, L^T x = y, reading L by column as its transpose. The example gives x[1] = 4
  // / 2 = 2 and then x[0] = (4 - 1 * 2) / 2 = 1. The loop condition decrements i, which stops at
  // row 0 without the unsigned index wrapping inside the body.
  for (std::size_t i = n; i-- > 0;) {
    double v = y[i];
    for (std::size_t k = i + 1; k < n; ++k) v -= L[k][i] * x[k];
    x[i] = v / L[i][i];
  }
  return true;
}

}  // namespace

// Solves with A.dense alone; A's sparse rows are not read. Without useSvd this needs a positive
// definite matrix, unlike the plain dense traits, which use LU. On false, x may already be
// overwritten, because its entries are checked only after the solve.
bool MatrixWithRegularizationTraits::solveLinearEquation(const Matrix& A,
                                                         const std::vector<double>& b,
                                                         std::vector<double>& x, bool useSvd) {
  if (useSvd) return cvSolve(A.dense, b, x, true);
  const std::size_t n = A.dense.rows();
  requireShape(A.dense.cols() == n && b.size() == n && x.size() == n,
               "the linear system must be square and match its vectors");
  if (n == 0) return true;
  // Size 8 still takes the stack version; from 9 unknowns on Eigen factorises a copy.
  if (n <= kSmallCholesky) return smallCholeskySolve(A.dense, b, x) && allFinite(x);
  const Eigen::MatrixXd a = asEigen(A.dense);
  const Eigen::LLT<Eigen::MatrixXd> llt(a);
  // A matrix that is not positive definite is reported here, before x is touched.
  if (llt.info() != Eigen::Success) return false;
  VectorMap(x.data(), static_cast<Eigen::Index>(n)) =
      llt.solve(ConstVectorMap(b.data(), static_cast<Eigen::Index>(n)));
  return allFinite(x);
}

// Covers the dense block only; diagonal entries held in sparse rows are neither saved here nor
// written back by setDiagonal.
void MatrixWithRegularizationTraits::getDiagonal(const Matrix& A, std::vector<double>& diag) {
  DefaultMatrixTraits<MatrixCv<double>>::getDiagonal(A.dense, diag);
}

void MatrixWithRegularizationTraits::setDiagonal(Matrix& A, const std::vector<double>& diag) {
  DefaultMatrixTraits<MatrixCv<double>>::setDiagonal(A.dense, diag);
}

}  // namespace cn::pnp
