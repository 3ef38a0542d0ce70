#pragma once

#include <vector>

#include "solvers/lsq/matrix_cv.h"
#include "solvers/lsq/matrix_with_regularization.h"

namespace cn::pnp {

// The linear algebra the Levenberg-Marquardt solver is written against, for
// one Jacobian type. J is the Jacobian, A the normal matrix (J^T J), g, b, x
// vectors of doubles that the caller has sized (paramCount() entries); the
// operations never resize them.
//
// solveLinearEquation returns false when it cannot produce a finite
// solution: a singular or not positive definite matrix, or non-finite
// entries. x is then unspecified and must not be used.
template <typename M>
struct DefaultMatrixTraits;

template <>
struct DefaultMatrixTraits<MatrixCv<double>> {
  using Matrix = MatrixCv<double>;

  // A = J^T J (A already paramCount() x paramCount()).
  static void transposeAndMul(const Matrix& J, Matrix& A);
  // g = J^T r.
  static void transposeAndMulByVec(const Matrix& J, const std::vector<double>& r,
                                   std::vector<double>& g);
  // Both of the above, with their shape checks and messages, in one pass over
  // J when it has at most eight columns. Shapes are checked before anything
  // is written, so a throw leaves A and g untouched.
  static void normalEquations(const Matrix& J, const std::vector<double>& r, Matrix& A,
                              std::vector<double>& g);
  static void diagonalMulByScalar(Matrix& A, double s);
  // A x = b by LU with partial pivoting (OpenCV DECOMP_LU), or by SVD
  // (DECOMP_SVD, the least-squares minimum-norm solution) when useSvd.
  static bool solveLinearEquation(const Matrix& A, const std::vector<double>& b,
                                  std::vector<double>& x, bool useSvd);

  // The main diagonal of a normal matrix, to save and restore it.
  static void getDiagonal(const Matrix& A, std::vector<double>& diag);
  static void setDiagonal(Matrix& A, const std::vector<double>& diag);
  // The square block of a normal matrix (the whole matrix here).
  static MatrixCv<double>& normalBlock(Matrix& A) { return A; }
};

// Sparse rows add the outer product of their entries to J^T J and their
// residual times their entries to J^T r, as a dense row that is zero outside
// its indices would, at a cost quadratic in the entries per row.
struct MatrixWithRegularizationTraits {
  using Matrix = MatrixWithRegularization;

  static void transposeAndMul(const Matrix& J, Matrix& A);
  // r holds the dense rows' residuals first, then one per sparse row.
  static void transposeAndMulByVec(const Matrix& J, const std::vector<double>& r,
                                   std::vector<double>& g);
  // transposeAndMul then transposeAndMulByVec.
  static void normalEquations(const Matrix& J, const std::vector<double>& r, Matrix& A,
                              std::vector<double>& g);
  // Scales A's dense diagonal; a sparse row i of A has its entry at column
  // (dense rows + i), its own diagonal position, scaled too.
  static void diagonalMulByScalar(Matrix& A, double s);
  // A.dense x = b by Cholesky (Eigen LLT), or OpenCV SVD when useSvd.
  static bool solveLinearEquation(const Matrix& A, const std::vector<double>& b,
                                  std::vector<double>& x, bool useSvd);

  static void getDiagonal(const Matrix& A, std::vector<double>& diag);
  static void setDiagonal(Matrix& A, const std::vector<double>& diag);
  static MatrixCv<double>& normalBlock(Matrix& A) { return A.dense; }
};

// The traits the solver uses by default for each Jacobian type.
template <typename M>
struct MatrixTraitsFor;
template <>
struct MatrixTraitsFor<MatrixCv<double>> {
  using type = DefaultMatrixTraits<MatrixCv<double>>;
};
template <>
struct MatrixTraitsFor<MatrixWithRegularization> {
  using type = MatrixWithRegularizationTraits;
};

}  // namespace cn::pnp
