#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace ot::track::lock::detail {

// The 8-connected pieces of a mask's non-zero pixels (CV_8U), held as the
// rows' runs of such pixels: pieceAt() names the piece of a pixel (0 off
// the mask, 1, 2, ... on it, in the order of the pieces' first pixels row
// by row) and box() each piece's box. The pieces cv::connectedComponents
// finds, on the calling thread and without a label per pixel: a verdict
// labels a mask a pose, and OpenCV's parallel labelling spends more on
// waking its threads, and a label image on its pixels, than the runs take.
class MaskPieces {
 public:
  explicit MaskPieces(const cv::Mat& mask);

  int count() const { return int(boxes_.size()) - 1; }
  // The piece at pixel (x, y); 0 off the mask or outside it.
  int pieceAt(int x, int y) const;
  // Piece i's box (x0, y0, x1, y1, inclusive, in the mask's pixels), i in
  // 1 .. count().
  const cv::Vec4i& box(int i) const { return boxes_[std::size_t(i)]; }

 private:
  struct Run {
    std::int32_t x0, x1;  // inclusive
    std::int32_t piece;
  };
  int rows_ = 0;
  int cols_ = 0;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> rowStarts_;  // runs of row y: [rowStarts_[y], rowStarts_[y + 1])
  std::vector<cv::Vec4i> boxes_;          // [0] unused
};

}  // namespace ot::track::lock::detail
