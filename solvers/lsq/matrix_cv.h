#pragma once

#include <cstddef>
#include <memory>

namespace cv {
template <typename Tp>
class Mat_;
}  // namespace cv

namespace cn::pnp {

template <typename T>
class MatrixCv;

// Dense row-major matrix of doubles held in an OpenCV matrix: the Jacobian
// and normal-matrix type of the dense least-squares problems.
//
// Storage is shared, OpenCV style: copies, and the views handed out by
// view(), rowView() and diagView(), refer to the same entries as the matrix
// they came from (reference counted), so writing through a view writes the
// matrix. clone() and the copying constructor make independent storage.
// Rows need not be contiguous with each other (a view's rows are `step()`
// entries apart); the entries of one row always are, except in a diagonal
// view, which is a column whose consecutive entries are step() apart.
//
// Entry access is unchecked; view() outside the matrix raises OpenCV's
// cv::Exception. One matrix (and its views) is used by one thread at a time.
template <>
class MatrixCv<double> {
 public:
  MatrixCv();  // 0 x 0
  MatrixCv(std::size_t rows, std::size_t cols, double value);
  // copy true: own storage holding a deep copy of m; false: shares m's storage.
  MatrixCv(const cv::Mat_<double>& m, bool copy);

  MatrixCv(const MatrixCv& other);  // shares storage
  MatrixCv& operator=(const MatrixCv& other);
  MatrixCv(MatrixCv&& other) noexcept;
  MatrixCv& operator=(MatrixCv&& other) noexcept;
  ~MatrixCv();

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  bool empty() const { return rows_ == 0 || cols_ == 0; }
  // Distance in entries between the starts of two consecutive rows.
  std::size_t step() const { return step_; }

  double& operator()(std::size_t r, std::size_t c) { return data_[r * step_ + c]; }
  double operator()(std::size_t r, std::size_t c) const { return data_[r * step_ + c]; }
  double* rowPtr(std::size_t r) { return data_ + r * step_; }
  const double* rowPtr(std::size_t r) const { return data_ + r * step_; }

  // Blocks sharing storage: rows [rowBegin, rowEnd), columns [colBegin, colEnd).
  MatrixCv view(std::size_t rowBegin, std::size_t rowEnd, std::size_t colBegin,
                std::size_t colEnd) const;
  MatrixCv rowView(std::size_t i) const;
  // The main diagonal as a min(rows, cols) x 1 column.
  MatrixCv diagView() const;
  MatrixCv clone() const;

  void mulDiag(double s);
  void mulRow(std::size_t i, double s) {
    double* row = rowPtr(i);
    for (std::size_t c = 0; c < cols_; ++c) row[c] *= s;
  }
  void setTo(double value);
  void scale(double s);  // every entry

  // An OpenCV header on the same storage (shares the reference count).
  cv::Mat_<double> mat() const;

 private:
  struct Impl;
  void refresh();

  std::unique_ptr<Impl> impl_;
  double* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::size_t step_ = 0;
};

}  // namespace cn::pnp
