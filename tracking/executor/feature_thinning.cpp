#include "tracking/executor/feature_thinning.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace ot::tracking::features {
namespace detail {

bool cmpFeaturesByQuality(const Feature* a, const Feature* b) {
  return a->quality() > b->quality();
}

int applyNms(const math::AABBox<int, false>& box, const std::vector<Feature*>& sorted,
             int gridWidth, bool disable) {
  // Widths and heights in 64 bits: a hostile box must not overflow.
  const long long w = static_cast<long long>(box.x1) - box.x0;
  const long long h = static_cast<long long>(box.y1) - box.y0;
  int cols = 0;
  int rows = 0;
  double scale = 0.0;
  if (w > 0 && h > 0 && gridWidth > 0 && gridWidth <= w) {
    scale = static_cast<double>(gridWidth) / static_cast<double>(w);
    cols = gridWidth;
    rows = static_cast<int>(std::ceil(static_cast<double>(h) * scale));
  }
  cv::Mat1b grid;
  if (cols > 0 && rows > 0) grid = cv::Mat1b::zeros(rows, cols);

  int kept = 0;
  for (Feature* f : sorted) {
    bool keep = false;
    if (!grid.empty()) {
      const float gx = static_cast<float>(
          static_cast<double>(f->prevImagePoint().x - static_cast<float>(box.x0)) * scale);
      const float gy = static_cast<float>(
          static_cast<double>(f->prevImagePoint().y - static_cast<float>(box.y0)) * scale);
      if (gx >= 0.0f && gx <= static_cast<float>(cols - 1) && gy >= 0.0f &&
          gy <= static_cast<float>(rows - 1)) {
        const int cx = std::min(static_cast<int>(gx + 0.5f), cols - 1);
        const int cy = std::min(static_cast<int>(gy + 0.5f), rows - 1);
        if (grid(cy, cx) == 0) {
          keep = true;
          cv::circle(grid, cv::Point(cx, cy), 3, cv::Scalar(255), cv::FILLED, cv::LINE_8);
        }
      }
    }
    if (keep) {
      ++kept;
    } else if (disable) {
      f->setEnabled(false);
    }
  }
  return kept;
}

}  // namespace detail

void thinFeatures(const std::vector<Feature*>& features, const math::AABBox<int, false>& box) {
  if (features.size() <= static_cast<std::size_t>(kThinningMaxFeatures)) return;
  std::vector<Feature*> sorted(features);
  std::stable_sort(sorted.begin(), sorted.end(), detail::cmpFeaturesByQuality);

  const long long wide = static_cast<long long>(box.x1) - box.x0;
  const bool empty = wide <= 0 || static_cast<long long>(box.y1) - box.y0 <= 0;
  int gridWidth = 0;
  if (!empty) {
    const int w = static_cast<int>(std::min<long long>(wide, 1 << 30));
    if (detail::applyNms(box, sorted, w, false) <= kThinningMaxFeatures) {
      gridWidth = w;
    } else if (w > 1) {
      int lo = 1;
      int hi = w;
      for (;;) {
        const int mid = (lo + hi) / 2;
        if (detail::applyNms(box, sorted, mid, false) > kThinningMaxFeatures) {
          if (lo >= mid) break;
          hi = mid;
        } else {
          lo = mid + 1;
          if (lo >= hi) break;
        }
      }
      gridWidth = lo - 1;
    }
  }
  const int kept = detail::applyNms(box, sorted, gridWidth, true);
  if (kept >= kThinningMinFeatures) return;
  int enabled = kept;
  for (Feature* f : sorted) {
    if (enabled >= kThinningMinFeatures) break;
    if (f->enabled()) continue;
    f->setEnabled(true);
    ++enabled;
  }
}

}  // namespace ot::tracking::features
