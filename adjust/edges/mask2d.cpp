/*
 * Keeps a matrix header alive beside the raw pixel pointer, so that lookups are plain arithmetic
 * and the pixels outlive the caller's matrix.
 */
#include "adjust/edges/mask2d.h"

#include <opencv2/core.hpp>

namespace edges::details {

Mask2D::Mask2D(const cv::Mat_<unsigned char>& mask) {
  if (mask.empty()) return;
  auto shared = std::make_shared<const cv::Mat_<unsigned char>>(mask);  // header copy
  data_ = shared->ptr<unsigned char>(0);
  step_ = shared->step[0];
  rows_ = shared->rows;
  cols_ = shared->cols;
  mat_ = std::move(shared);
}

}  // namespace edges::details
