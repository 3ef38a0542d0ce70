/*
 * Keeps a reference-counted cv::Mat_ behind a private pointer and caches its data address, size
 * and row step, so that the header's inline accessors need no OpenCV include. Whatever installs a
 * new matrix header must be followed by refresh(), which re-reads that cache; copy construction
 * and the moves carry the cached values over instead. The view methods build a second header on
 * the same storage, which therefore outlives the matrix it was cut from if need be.
 */
#include "solvers/lsq/matrix_cv.h"

#include <opencv2/core.hpp>

namespace cn::pnp {

struct MatrixCv<double>::Impl {
  cv::Mat_<double> m;
};

MatrixCv<double>::MatrixCv() : impl_(std::make_unique<Impl>()) {}

MatrixCv<double>::MatrixCv(std::size_t rows, std::size_t cols, double value)
    : impl_(std::make_unique<Impl>()) {
  impl_->m = cv::Mat_<double>(static_cast<int>(rows), static_cast<int>(cols), value);
  refresh();
}

MatrixCv<double>::MatrixCv(const cv::Mat_<double>& m, bool copy)
    : impl_(std::make_unique<Impl>()) {
  impl_->m = copy ? cv::Mat_<double>(m.clone()) : m;
  refresh();
}

MatrixCv<double>::MatrixCv(const MatrixCv& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : std::make_unique<Impl>()),
      data_(other.data_),
      rows_(other.rows_),
      cols_(other.cols_),
      step_(other.step_) {}

// Rebinds this matrix to other's storage and copies no entries, so assigning to a view leaves the
// parent's entries as they were. A moved-from target has no Impl, hence the new one before
// refresh() dereferences it.
MatrixCv<double>& MatrixCv<double>::operator=(const MatrixCv& other) {
  if (this != &other) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    impl_->m = other.impl_ ? other.impl_->m : cv::Mat_<double>();
    refresh();
  }
  return *this;
}

MatrixCv<double>::MatrixCv(MatrixCv&& other) noexcept
    : impl_(std::move(other.impl_)),
      data_(other.data_),
      rows_(other.rows_),
      cols_(other.cols_),
      step_(other.step_) {
  // With impl_ now null, zeroing the cache makes the source read as an empty 0 x 0 matrix that can
  // still be assigned to.
  other.data_ = nullptr;
  other.rows_ = other.cols_ = other.step_ = 0;
}

MatrixCv<double>& MatrixCv<double>::operator=(MatrixCv&& other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
    data_ = other.data_;
    rows_ = other.rows_;
    cols_ = other.cols_;
    step_ = other.step_;
    other.data_ = nullptr;
    other.rows_ = other.cols_ = other.step_ = 0;
  }
  return *this;
}

MatrixCv<double>::~MatrixCv() = default;

void MatrixCv<double>::refresh() {
  const cv::Mat_<double>& m = impl_->m;
  data_ = m.empty() ? nullptr : reinterpret_cast<double*>(m.data);
  rows_ = static_cast<std::size_t>(m.rows);
  cols_ = static_cast<std::size_t>(m.cols);
  // step1(0) counts doubles, whereas OpenCV's own step counts bytes; operator() and rowPtr() index
  // in doubles.
  step_ = m.empty() ? cols_ : m.step1(0);
}

MatrixCv<double> MatrixCv<double>::view(std::size_t rowBegin, std::size_t rowEnd,
                                        std::size_t colBegin, std::size_t colEnd) const {
  const cv::Mat_<double> block =
      mat()(cv::Range(static_cast<int>(rowBegin), static_cast<int>(rowEnd)),
            cv::Range(static_cast<int>(colBegin), static_cast<int>(colEnd)));
  return MatrixCv(block, false);
}

MatrixCv<double> MatrixCv<double>::rowView(std::size_t i) const {
  return MatrixCv(mat().row(static_cast<int>(i)), false);
}

// The column's step is the parent's plus one: in a packed 3 x 3 matrix the diagonal sits at
// entries 0, 4 and 8.
MatrixCv<double> MatrixCv<double>::diagView() const {
  return MatrixCv(cv::Mat_<double>(mat().diag(0)), false);
}

MatrixCv<double> MatrixCv<double>::clone() const { return MatrixCv(mat(), true); }

void MatrixCv<double>::mulDiag(double s) {
  const std::size_t n = rows_ < cols_ ? rows_ : cols_;
  for (std::size_t i = 0; i < n; ++i) data_[i * step_ + i] *= s;
}

// Goes row by row because the gap between a view's rows holds entries of the parent matrix.
void MatrixCv<double>::setTo(double value) {
  for (std::size_t r = 0; r < rows_; ++r) {
    double* row = rowPtr(r);
    for (std::size_t c = 0; c < cols_; ++c) row[c] = value;
  }
}

void MatrixCv<double>::scale(double s) {
  for (std::size_t r = 0; r < rows_; ++r) mulRow(r, s);
}

cv::Mat_<double> MatrixCv<double>::mat() const {
  return impl_ ? impl_->m : cv::Mat_<double>();
}

}  // namespace cn::pnp
