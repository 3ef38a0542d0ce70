#pragma once

#include <cstddef>
#include <vector>

#include "solvers/lsq/matrix_cv.h"

namespace cn::pnp {

// One sparse Jacobian row: the entry values[k] sits in column indices[k].
// Both vectors have the same length; an index may appear once only.
struct SparseVectorD {
  std::vector<std::size_t> indices;
  std::vector<double> values;
};

// A Jacobian whose first rows are dense (one per measurement) and whose
// remaining rows are sparse regularisation rows: sparse row i is row
// dense.rows() + i of the whole matrix. The normal matrix of such a problem
// uses the same type with a square dense block and no sparse rows.
//
// `rows` and `cols` describe the whole matrix and are kept in step by the
// constructors; code that pushes sparse rows itself must update `rows`.
struct MatrixWithRegularization {
  MatrixWithRegularization();
  // dense = rows x cols filled with value, no sparse rows.
  MatrixWithRegularization(std::size_t rows, std::size_t cols, double value);
  // A deep copy of dense and a copy of the sparse rows.
  MatrixWithRegularization(const MatrixCv<double>& dense,
                           const std::vector<SparseVectorD>& sparseRows);

  MatrixWithRegularization clone() const;

  std::size_t rows = 0;
  std::size_t cols = 0;
  MatrixCv<double> dense;
  std::vector<SparseVectorD> sparseRows;
};

}  // namespace cn::pnp
