/*
 * Builds a matrix made of a dense block with sparse rows below it, and deep-copies it through the
 * same constructor.
 */
#include "solvers/lsq/matrix_with_regularization.h"

namespace cn::pnp {

MatrixWithRegularization::MatrixWithRegularization() = default;

MatrixWithRegularization::MatrixWithRegularization(std::size_t rows_, std::size_t cols_,
                                                   double value)
    : rows(rows_), cols(cols_), dense(rows_, cols_, value) {}

MatrixWithRegularization::MatrixWithRegularization(const MatrixCv<double>& dense_,
                                                   const std::vector<SparseVectorD>& sparseRows_)
    : rows(dense_.rows() + sparseRows_.size()),
      cols(dense_.cols()),
      dense(dense_.clone()),
      sparseRows(sparseRows_) {}

// The row count is recomputed from the two parts, so a stale rows value is not carried into the
// copy.
MatrixWithRegularization MatrixWithRegularization::clone() const {
  return MatrixWithRegularization(dense, sparseRows);
}

}  // namespace cn::pnp
