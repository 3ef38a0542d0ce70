#include "tools/track/lock/part_scales.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/track/lock/detail/silhouette.h"
#include "tools/track/lock/lock_threshold.h"

namespace ot::track::lock {


namespace {

// The parts of a PoseSilhouette's mask: its labels (8-connected pieces)
// and per label the scale of its lines' lengths.
struct Parts {
  std::shared_ptr<const detail::PoseSilhouette> of;
  cv::Mat labels;
  std::vector<double> scale;
};

// Union-find root of label a, halving the path on the way.
int rootOf(std::vector<int>& parent, int a) {
  while (parent[std::size_t(a)] != a) {
    parent[std::size_t(a)] = parent[std::size_t(parent[std::size_t(a)])];
    a = parent[std::size_t(a)];
  }
  return a;
}

// The mask's 8-connected pieces: `labels` (CV_32S, 0 off the mask, 1, 2,
// ... on it) and per label its box, [x0, x1] x [y0, y1] in the mask's
// pixels (boxes[0] unused). The same pieces as cv::connectedComponents,
// on the calling thread: the masks are small and judged a pose at a time,
// and OpenCV's parallel labelling spends more on waking its threads than
// on them.
void labelPieces(const cv::Mat& mask, cv::Mat& labels, std::vector<cv::Vec4i>& boxes) {
  labels.create(mask.size(), CV_32S);
  std::vector<int> parent(1, 0);
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
    int* l = labels.ptr<int>(y);
    const int* above = y > 0 ? labels.ptr<int>(y - 1) : nullptr;
    for (int x = 0; x < mask.cols; ++x) {
      l[x] = 0;
      if (m[x] == 0) continue;
      int label = 0;
      const auto join = [&](int other) {
        if (other == 0) return;
        if (label == 0) {
          label = other;
          return;
        }
        const int a = rootOf(parent, label), b = rootOf(parent, other);
        if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
      };
      // A pixel above joins all the others already (each of them touches
      // it); otherwise the one to the left or above-left (the two touch),
      // and the one above-right.
      if (above && above[x] != 0) {
        label = above[x];
      } else {
        if (x > 0) join(l[x - 1]);
        if (above && x > 0) join(above[x - 1]);
        if (above && x + 1 < mask.cols) join(above[x + 1]);
      }
      if (label == 0) {
        label = int(parent.size());
        parent.push_back(label);
      }
      l[x] = label;
    }
  }
  // Each provisional label's root, numbered 1, 2, ... in the order met.
  std::vector<int> number(parent.size(), 0);
  boxes.assign(1, cv::Vec4i(0, 0, 0, 0));
  for (std::size_t i = 1; i < parent.size(); ++i) {
    const int root = rootOf(parent, int(i));
    if (number[std::size_t(root)] == 0) {
      number[std::size_t(root)] = int(boxes.size());
      boxes.emplace_back(INT_MAX, INT_MAX, INT_MIN, INT_MIN);
    }
    number[i] = number[std::size_t(root)];
  }
  for (int y = 0; y < mask.rows; ++y) {
    int* l = labels.ptr<int>(y);
    for (int x = 0; x < mask.cols; ++x) {
      if (l[x] == 0) continue;
      l[x] = number[std::size_t(l[x])];
      cv::Vec4i& b = boxes[std::size_t(l[x])];
      b[0] = std::min(b[0], x);
      b[1] = std::min(b[1], y);
      b[2] = std::max(b[2], x);
      b[3] = std::max(b[3], y);
    }
  }
}

Parts partsOf(const std::shared_ptr<const detail::PoseSilhouette>& silhouette, int cols, int rows) {
  Parts out;
  out.of = silhouette;
  const double whole = lockThreshold(cols, rows, kWholePartPx);
  std::vector<cv::Vec4i> boxes;
  labelPieces(silhouette->mask, out.labels, boxes);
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
  if (last.of != silhouette) last = partsOf(silhouette, cols, rows);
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
