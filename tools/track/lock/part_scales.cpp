#include "tools/track/lock/part_scales.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/lock/detail/silhouette.h"
#include "tools/track/lock/lock_threshold.h"

namespace ot::track::lock {

using detail::Polygons;
using detail::silhouette;
using detail::silhouetteMask;

std::vector<double> partScalesOf(const std::vector<std::vector<glm::dvec2>>& lines, const PolyMesh& mesh,
                                 const Intrinsics& k, const Pose& pose, int cols, int rows) {
  std::vector<double> scales(lines.size(), 1.0);
  const double whole = lockThreshold(cols, rows, kWholePartPx);
  // The parts: the silhouette's pieces apart from each other in the frame
  // (two pixels around it, so that a part cut by the frame's border shows
  // so), each with its box.
  const Polygons polygons = silhouette(mesh, k, pose, cv::Rect2d(-2.0, -2.0, cols + 4.0, rows + 4.0));
  if (polygons.counts.empty()) return scales;
  int left = 0, top = 0;
  const cv::Mat mask = silhouetteMask(polygons, left, top);
  cv::Mat labels, stats, centroids;
  const int parts = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  std::vector<double> partScale(std::size_t(std::max(parts, 1)), 1.0);
  for (int c = 1; c < parts; ++c) {
    const int x0 = stats.at<int>(c, cv::CC_STAT_LEFT) + left, y0 = stats.at<int>(c, cv::CC_STAT_TOP) + top;
    const int w = stats.at<int>(c, cv::CC_STAT_WIDTH), h = stats.at<int>(c, cv::CC_STAT_HEIGHT);
    if (x0 <= 0 || y0 <= 0 || x0 + w >= cols || y0 + h >= rows) continue;  // partly outside the frame
    partScale[std::size_t(c)] = std::clamp(std::hypot(double(w), double(h)) / whole, kLeastPartScale, 1.0);
  }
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
