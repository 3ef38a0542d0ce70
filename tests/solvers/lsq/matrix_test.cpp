/*
 * Checks the OpenCV-backed matrix of the least-squares solver and the traits that form and solve
 * normal equations with it. The MatrixCv tests write through one handle and read through another
 * to show which operations share storage. The traits tests compare J^T J and J^T r with plain
 * loops, then put the solution back into the system. The same is done for a matrix with sparse
 * rows below its dense block, judged against a fully dense copy. The last test follows the penalty
 * rows appended to a wrapped objective.
 */
#include "solvers/lsq/matrix_cv.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "solvers/lsq/lm_objective_with_penalties.h"
#include "solvers/lsq/lsq_exception.h"
#include "solvers/lsq/matrix_traits.h"
#include "solvers/lsq/matrix_with_regularization.h"
#include "tests/solvers/lsq/test_objectives.h"
#include "tests/support/random.h"

#include <boost/make_shared.hpp>

namespace cn::pnp {
namespace {

TEST(MatrixCv, ViewsShareStorage) {
  MatrixCv<double> m(4, 3, 1.0);
  // Ranges are half-open and given as row begin, row end, column begin, column end. The block
  // covers rows 1 and 2 and columns 1 and 2, so its (1, 0) is m(2, 1).
  MatrixCv<double> block = m.view(1, 3, 1, 3);
  ASSERT_EQ(block.rows(), 2u);
  ASSERT_EQ(block.cols(), 2u);
  block(1, 0) = 7.0;
  EXPECT_EQ(m(2, 1), 7.0);
  m.rowView(3).mulRow(0, 5.0);
  EXPECT_EQ(m(3, 0), 5.0);
  EXPECT_EQ(m(3, 2), 5.0);
  // A 4 x 3 matrix has three diagonal entries, exposed as a 3 x 1 column. A row of that column is
  // a single entry, so mulRow(1, 3.0) takes m(1, 1) from 1 to 3.
  MatrixCv<double> diag = m.diagView();
  ASSERT_EQ(diag.rows(), 3u);
  ASSERT_EQ(diag.cols(), 1u);
  diag(2, 0) = -1.0;
  EXPECT_EQ(m(2, 2), -1.0);
  diag.mulRow(1, 3.0);
  EXPECT_EQ(m(1, 1), 3.0);

  MatrixCv<double> copy = m;  // shares
  copy(0, 0) = 9.0;
  EXPECT_EQ(m(0, 0), 9.0);
  MatrixCv<double> deep = m.clone();
  deep(0, 0) = 0.0;
  EXPECT_EQ(m(0, 0), 9.0);

  // Round trip through OpenCV, sharing and copying.
  cv::Mat_<double> header = m.mat();
  header(0, 1) = 4.0;
  EXPECT_EQ(m(0, 1), 4.0);
  // The flag chooses between sharing and copying. Both start with 1.0 at (0, 2), and only the
  // shared one follows the later write of 8.0.
  const MatrixCv<double> shared(header, false);
  const MatrixCv<double> copied(header, true);
  header(0, 2) = 8.0;
  EXPECT_EQ(shared(0, 2), 8.0);
  EXPECT_EQ(copied(0, 2), 1.0);
  EXPECT_THROW(m.view(0, 5, 0, 1), cv::Exception);
}

TEST(MatrixCv, MulDiagAndRowScaleInPlace) {
  MatrixCv<double> m(2, 3, 2.0);
  m.mulDiag(3.0);
  EXPECT_EQ(m(0, 0), 6.0);
  EXPECT_EQ(m(1, 1), 6.0);
  EXPECT_EQ(m(0, 1), 2.0);
  EXPECT_EQ(m(1, 2), 2.0);
  // The view spans columns 1 and 2, so halving its row 1 takes m(1, 1) from 6 to 3 and m(1, 2)
  // from 2 to 1, while m(1, 0) lies outside and stays 2.
  m.view(0, 2, 1, 3).mulRow(1, 0.5);
  EXPECT_EQ(m(1, 0), 2.0);
  EXPECT_EQ(m(1, 1), 3.0);
  EXPECT_EQ(m(1, 2), 1.0);
}

TEST(DefaultMatrixTraits, NormalEquationsMatchDirectProducts) {
  using Traits = DefaultMatrixTraits<MatrixCv<double>>;
  // A view with a row stride, as an inner objective's block would be.
  const MatrixCv<double> big = test::randomMatrix(40, 9, 2);
  const MatrixCv<double> J = big.view(3, 40, 1, 8);
  ::test::Rng rng(4);
  std::vector<double> r(J.rows());
  for (double& v : r) v = rng.normal();
  // Both outputs start with non-zero values: a product that added to them instead of overwriting
  // would miss the loop sums.
  MatrixCv<double> A(7, 7, 5.0);
  std::vector<double> g(7, 3.0);
  Traits::transposeAndMul(J, A);
  Traits::transposeAndMulByVec(J, r, g);
  for (std::size_t i = 0; i < 7; ++i) {
    double gi = 0;
    for (std::size_t k = 0; k < J.rows(); ++k) gi += J(k, i) * r[k];
    EXPECT_NEAR(g[i], gi, 1e-12);
    for (std::size_t j = 0; j < 7; ++j) {
      double aij = 0;
      for (std::size_t k = 0; k < J.rows(); ++k) aij += J(k, i) * J(k, j);
      EXPECT_NEAR(A(i, j), aij, 1e-12);
    }
  }
  // Solves: LU and SVD agree with the residual of the system.
  for (const bool svd : {false, true}) {
    SCOPED_TRACE(svd ? "SVD" : "LU");
    std::vector<double> x(7, 0.0);
    ASSERT_TRUE(Traits::solveLinearEquation(A, g, x, svd));
    for (std::size_t i = 0; i < 7; ++i) {
      double ax = 0;
      for (std::size_t j = 0; j < 7; ++j) ax += A(i, j) * x[j];
      EXPECT_NEAR(ax, g[i], 1e-9);
    }
  }
}

TEST(DefaultMatrixTraits, NormalMatrixOfEveryWidth) {
  // The small widths take a vector kernel, the others a general product;
  // rows of a view are a stride apart and the last row ends the storage.
  using Traits = DefaultMatrixTraits<MatrixCv<double>>;
  for (std::size_t n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    // Two spare columns give both views a stride of n + 2. The second view starts at row 1 and
    // column 2, so its last entry is also the last entry of big, and a kernel reading past a row
    // end would leave the storage there.
    const MatrixCv<double> big = test::randomMatrix(13, n + 2, 30 + n);
    for (const MatrixCv<double>& J : {big.view(0, 13, 0, n), big.view(1, 13, 2, n + 2)}) {
      MatrixCv<double> A(n, n, -1.0);
      Traits::transposeAndMul(J, A);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          double aij = 0;
          for (std::size_t k = 0; k < J.rows(); ++k) aij += J(k, i) * J(k, j);
          EXPECT_NEAR(A(i, j), aij, 1e-12);
        }
    }
  }
}

TEST(DefaultMatrixTraits, SingularSystemsAreReported) {
  using Traits = DefaultMatrixTraits<MatrixCv<double>>;
  MatrixCv<double> A(2, 2, 1.0);  // rank 1
  std::vector<double> x(2, 0.0);
  // The two equations ask x0 + x1 to be 1 and 2 at once; the LU route has to return false rather
  // than a meaningless x.
  EXPECT_FALSE(Traits::solveLinearEquation(A, {1.0, 2.0}, x, false));
  A(0, 1) = std::nan("");
  EXPECT_FALSE(Traits::solveLinearEquation(A, {1.0, 2.0}, x, true));
  EXPECT_FALSE(MatrixWithRegularizationTraits::solveLinearEquation(
      MatrixWithRegularization(MatrixCv<double>(2, 2, 1.0), {}), {1.0, 2.0}, x, false));
}

TEST(MatrixWithRegularizationTraits, SparseRowsActAsDenseRows) {
  using Traits = MatrixWithRegularizationTraits;
  const MatrixCv<double> dense = test::randomMatrix(2, 3, 8);
  const double a = 1.5, b = -0.5;
  // The sparse row stands for the dense row (1.5, 0, -0.5) below the two dense ones, hence three
  // rows in total.
  MatrixWithRegularization J(dense, {SparseVectorD{{0, 2}, {a, b}}});
  EXPECT_EQ(J.rows, 3u);
  EXPECT_EQ(J.cols, 3u);
  dense.rowView(0).mulRow(0, 0.0);  // J holds a deep copy
  EXPECT_NE(J.dense(0, 0), 0.0);

  // The same matrix written densely.
  MatrixCv<double> full(3, 3, 0.0);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 3; ++c) full(r, c) = J.dense(r, c);
  full(2, 0) = a;
  full(2, 2) = b;
  const std::vector<double> r = {0.3, -1.1, 2.0};

  MatrixWithRegularization A(3, 3, 0.0);
  std::vector<double> g(3, 0.0);
  Traits::transposeAndMul(J, A);
  Traits::transposeAndMulByVec(J, r, g);
  MatrixCv<double> fullA(3, 3, 0.0);
  std::vector<double> fullG(3, 0.0);
  DefaultMatrixTraits<MatrixCv<double>>::transposeAndMul(full, fullA);
  DefaultMatrixTraits<MatrixCv<double>>::transposeAndMulByVec(full, r, fullG);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(g[i], fullG[i], 1e-14);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(A.dense(i, j), fullA(i, j), 1e-14);
  }
  // The sparse row adds a r[2] to g[0] and b r[2] to g[2] only.
  std::vector<double> denseG(3, 0.0);
  DefaultMatrixTraits<MatrixCv<double>>::transposeAndMulByVec(J.dense, r, denseG);
  EXPECT_NEAR(g[0] - denseG[0], a * r[2], 1e-14);
  EXPECT_EQ(g[1], denseG[1]);
  EXPECT_NEAR(g[2] - denseG[2], b * r[2], 1e-14);

  // Scaling the diagonal of a normal matrix touches the dense diagonal only.
  MatrixWithRegularization scaled = A.clone();
  Traits::diagonalMulByScalar(scaled, 2.0);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      EXPECT_EQ(scaled.dense(i, j), i == j ? 2.0 * A.dense(i, j) : A.dense(i, j));
  // A sparse row's entry at its own diagonal position (column rows + i).
  MatrixWithRegularization withRow(MatrixCv<double>(2, 4, 1.0),
                                   {SparseVectorD{{1, 2, 3}, {1.0, 1.0, 1.0}}});
  // Two dense rows come first, so sparse row 0 is row 2 of the whole and its diagonal entry is in
  // column 2. That is the second stored value, which goes from 1 to 3.
  Traits::diagonalMulByScalar(withRow, 3.0);
  EXPECT_EQ(withRow.sparseRows[0].values, (std::vector<double>{1.0, 3.0, 1.0}));

  // Cholesky and SVD solves of a positive definite system.
  Traits::diagonalMulByScalar(A, 1.5);
  for (const bool svd : {false, true}) {
    std::vector<double> x(3, 0.0);
    ASSERT_TRUE(Traits::solveLinearEquation(A, g, x, svd));
    for (std::size_t i = 0; i < 3; ++i) {
      double ax = 0;
      for (std::size_t j = 0; j < 3; ++j) ax += A.dense(i, j) * x[j];
      EXPECT_NEAR(ax, g[i], 1e-10);
    }
  }
}

TEST(LMObjectiveWithPenalties, AppendsOnePenaltyRowPerParameter) {
  // Two wrapped measurements over three parameters.
  const auto inner = boost::make_shared<test::FunctionObjective>(
      3, 2, [](const std::vector<double>& x, std::vector<double>& r, MatrixCv<double>* J) {
        r[0] = x[0] + x[1];
        r[1] = x[1] * x[2];
        if (J) {
          (*J)(0, 0) = 1;
          (*J)(0, 1) = 1;
          (*J)(0, 2) = 0;
          (*J)(1, 0) = 0;
          (*J)(1, 1) = x[2];
          (*J)(1, 2) = x[1];
        }
        return true;
      });
  const LMObjectiveWithPenalties penalised(inner, {1.0, -2.0, 0.5}, {2.0, 3.0, 4.0});
  ASSERT_EQ(penalised.paramCount(), 3u);
  ASSERT_EQ(penalised.measurementCount(), 5u);
  const std::vector<double> x = {0.5, 1.0, 2.0};
  const double weights[] = {2.0, 3.0, 4.0};
  for (const bool needJacobian : {true, false}) {
    SCOPED_TRACE(needJacobian);
    std::vector<double> r(5, 0.0);
    // The filler 9 shows which entries get written. The penalty rows are checked in both passes,
    // so they must be filled even when no Jacobian is requested; the wrapped objective's rows are
    // checked only when it is.
    MatrixCv<double> J(5, 3, 9.0);
    ASSERT_TRUE(penalised.computeView(x, ResidualRange(r), J, needJacobian));
    EXPECT_EQ(r[0], 1.5);
    EXPECT_EQ(r[1], 2.0);
    // Residual 2 + i is (x[i] - target[i]) * weight[i], signed and not squared; for i = 1 that is
    // (1 + 2) * 3 = 9.
    EXPECT_EQ(r[2], (0.5 - 1.0) * 2.0);
    EXPECT_EQ(r[3], (1.0 + 2.0) * 3.0);
    EXPECT_EQ(r[4], (2.0 - 0.5) * 4.0);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j)
        EXPECT_EQ(J(2 + i, j), i == j ? weights[i] : 0.0);
    if (needJacobian) {
      EXPECT_EQ(J(1, 2), 1.0);
    }
  }
  EXPECT_THROW(LMObjectiveWithPenalties(inner, {1.0}, {1.0, 2.0, 3.0}), LsqException);
}

}  // namespace
}  // namespace cn::pnp
