#include "tools/track/lock/part_scales.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/lock/detail/mask_pieces.h"
#include "tools/track/lock/detail/silhouette.h"
#include "tools/track/lock/lock_threshold.h"

namespace ot::track::lock {


namespace {

// Per piece of the silhouette's mask (0 for none), the scale of its lines'
// lengths: 1 for a piece partly outside the frame.
std::vector<double> pieceScales(const detail::MaskPieces& pieces, const detail::PoseSilhouette& silhouette,
                                int cols, int rows) {
  const double whole = lockThreshold(cols, rows, kWholePartPx);
  std::vector<double> scale(std::size_t(pieces.count()) + 1, 1.0);
  for (int c = 1; c <= pieces.count(); ++c) {
    const cv::Vec4i& b = pieces.box(c);
    const int x0 = b[0] + silhouette.left, y0 = b[1] + silhouette.top;
    const int w = b[2] - b[0] + 1, h = b[3] - b[1] + 1;
    if (x0 <= 0 || y0 <= 0 || x0 + w >= cols || y0 + h >= rows) continue;  // partly outside the frame
    scale[std::size_t(c)] = std::clamp(std::hypot(double(w), double(h)) / whole, kLeastPartScale, 1.0);
  }
  return scale;
}

}  // namespace

std::vector<double> partScalesOf(const std::vector<std::vector<glm::dvec2>>& lines,
                                 const detail::PoseSilhouette& silhouette, int cols, int rows) {
  std::vector<double> scales(lines.size(), 1.0);
  if (silhouette.polygons.counts.empty()) return scales;
  // The parts: the silhouette's pieces, each with its box.
  const detail::MaskPieces pieces(silhouette.mask);
  const std::vector<double> partScale = pieceScales(pieces, silhouette, cols, rows);
  const cv::Mat& mask = silhouette.mask;
  const int left = silhouette.left, top = silhouette.top;
  // A line's part: the first that one of its points lies on (or next to,
  // for an outline drawn along the silhouette's border).
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int part = 0;
    for (std::size_t j = 0; j < lines[i].size() && part == 0; ++j) {
      const glm::dvec2& q = lines[i][j];
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
      const double x = std::round(q.x) - left, y = std::round(q.y) - top;
      if (x < 1.0 || y < 1.0 || x > double(mask.cols - 2) || y > double(mask.rows - 2)) continue;
      for (int dy = -1; dy <= 1 && part == 0; ++dy)
        for (int dx = -1; dx <= 1 && part == 0; ++dx) part = pieces.pieceAt(int(x) + dx, int(y) + dy);
    }
    scales[i] = partScale[std::size_t(part)];
  }
  return scales;
}

}  // namespace ot::track::lock
