#include "tools/track/lock/part_scales.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/lock/detail/mask_pieces.h"
#include "tools/track/lock/detail/silhouette.h"
#include "tools/track/lock/lock_threshold.h"

namespace ot::track::lock {


namespace {

// The parts of a PoseSilhouette's mask: its labels (8-connected pieces)
// and per label the scale of its lines' lengths.
struct Parts {
  std::weak_ptr<const detail::PoseSilhouette> of;
  cv::Mat labels;
  std::vector<double> scale;
};

Parts partsOf(const std::shared_ptr<const detail::PoseSilhouette>& silhouette, int cols, int rows) {
  Parts out;
  out.of = silhouette;
  const double whole = lockThreshold(cols, rows, kWholePartPx);
  std::vector<cv::Vec4i> boxes;
  detail::labelPieces(silhouette->mask, out.labels, boxes);
  out.scale.assign(std::max<std::size_t>(boxes.size(), 1), 1.0);
  for (std::size_t c = 1; c < boxes.size(); ++c) {
    const int x0 = boxes[c][0] + silhouette->left, y0 = boxes[c][1] + silhouette->top;
    const int w = boxes[c][2] - boxes[c][0] + 1, h = boxes[c][3] - boxes[c][1] + 1;
    if (x0 <= 0 || y0 <= 0 || x0 + w >= cols || y0 + h >= rows) continue;  // partly outside the frame
    out.scale[c] = std::clamp(std::hypot(double(w), double(h)) / whole, kLeastPartScale, 1.0);
  }
  return out;
}

}  // namespace

std::vector<double> partScalesOf(const std::vector<std::vector<glm::dvec2>>& lines, const PolyMesh& mesh,
                                 const Intrinsics& k, const Pose& pose, int cols, int rows) {
  std::vector<double> scales(lines.size(), 1.0);
  // The parts: the silhouette's pieces apart from each other in the frame
  // widened by the outline test's strips (so that a part cut by the
  // frame's border shows so), each with its box; the silhouette the
  // outline test takes, and the parts kept for the pose's next lines.
  const std::shared_ptr<const detail::PoseSilhouette> silhouette =
      detail::poseSilhouette(mesh, k, pose, detail::outlineBox(cols, rows));
  if (silhouette->polygons.counts.empty()) return scales;
  thread_local Parts last;
  if (last.of.lock() != silhouette) last = partsOf(silhouette, cols, rows);
  const cv::Mat& labels = last.labels;
  const std::vector<double>& partScale = last.scale;
  const int left = silhouette->left, top = silhouette->top;
  // A line's part: the first that one of its points lies on (or next to,
  // for an outline drawn along the silhouette's border).
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int part = 0;
    for (std::size_t j = 0; j < lines[i].size() && part == 0; ++j) {
      const glm::dvec2& q = lines[i][j];
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) continue;
      const double x = std::round(q.x) - left, y = std::round(q.y) - top;
      if (x < 1.0 || y < 1.0 || x > double(labels.cols - 2) || y > double(labels.rows - 2)) continue;
      for (int dy = -1; dy <= 1 && part == 0; ++dy)
        for (int dx = -1; dx <= 1 && part == 0; ++dx) part = labels.at<int>(int(y) + dy, int(x) + dx);
    }
    scales[i] = partScale[std::size_t(part)];
  }
  return scales;
}

}  // namespace ot::track::lock
