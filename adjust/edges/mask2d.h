#pragma once

#include <cmath>
#include <cstddef>
#include <memory>

#include <glm/vec2.hpp>

namespace cv {
template <typename T>
class Mat_;
}

namespace edges::details {

// The 2D ignore mask the edge integrals share: an 8-bit single-channel image
// (as a rule of the frame's size) whose non-zero pixels mark regions whose
// edges are not scored. Copies share the pixels, never copy them. An empty
// mask ignores nothing.
//
// Pixel convention of the image gradient (gradient.h): pixel (r, c) covers
// [c, c + 1) x [r, r + 1), its centre is (c + 0.5, r + 0.5). A point (x
// along columns, y along rows) is masked when the pixel that contains it,
// (floor(y), floor(x)), lies in the mask and its byte is non-zero; points
// outside the mask, and non-finite points, are not masked.
class Mask2D {
 public:
  Mask2D() = default;
  // Shares the pixels of `mask` (which may be a sub-image); an empty matrix
  // gives the empty mask.
  explicit Mask2D(const cv::Mat_<unsigned char>& mask);

  bool isEmpty() const { return rows_ == 0 || cols_ == 0; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  bool isMasked(const glm::vec2& p) const {
    if (isEmpty()) return false;
    const float c = std::floor(p.x), r = std::floor(p.y);
    if (!(c >= 0.0f && r >= 0.0f && c < static_cast<float>(cols_) && r < static_cast<float>(rows_)))
      return false;
    return data_[static_cast<std::size_t>(r) * step_ + static_cast<std::size_t>(c)] != 0;
  }

 private:
  std::shared_ptr<const cv::Mat_<unsigned char>> mat_;
  const unsigned char* data_ = nullptr;
  std::size_t step_ = 0;  // bytes per row
  int rows_ = 0;
  int cols_ = 0;
};

}  // namespace edges::details
