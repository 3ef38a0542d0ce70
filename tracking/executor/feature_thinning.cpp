#include "tracking/executor/feature_thinning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace ot::tracking::features {
namespace detail {

bool cmpFeaturesByQuality(const Feature* a, const Feature* b) {
  return a->quality() > b->quality();
}

namespace {

// The cells of cv::circle(grid, centre, 3, 255, cv::FILLED, cv::LINE_8):
// per row offset dy in [-3, 3], the column offsets [-half, half]. Taken
// from OpenCV's own drawing once, so that the disc is the one it draws.
struct Disc {
  std::array<int, 2 * kNmsRadius + 1> half{};

  Disc() {
    constexpr int size = 2 * kNmsRadius + 1;
    cv::Mat1b m = cv::Mat1b::zeros(size, size);
    cv::circle(m, cv::Point(kNmsRadius, kNmsRadius), kNmsRadius, cv::Scalar(255), cv::FILLED,
               cv::LINE_8);
    for (int r = 0; r < size; ++r) {
      int h = -1;
      for (int c = 0; c < size; ++c)
        if (m(r, c) != 0) h = std::max(h, std::abs(c - kNmsRadius));
      half[static_cast<std::size_t>(r)] = h;
    }
  }
};

const Disc& disc() {
  static const Disc d;
  return d;
}

}  // namespace

void markDisc(std::uint8_t* grid, int rows, int cols, int cx, int cy) {
  const Disc& d = disc();
  const int r0 = std::max(cy - kNmsRadius, 0);
  const int r1 = std::min(cy + kNmsRadius, rows - 1);
  for (int r = r0; r <= r1; ++r) {
    const int h = d.half[static_cast<std::size_t>(r - cy + kNmsRadius)];
    if (h < 0) continue;
    const int c0 = std::max(cx - h, 0);
    const int c1 = std::min(cx + h, cols - 1);
    if (c0 > c1) continue;
    std::uint8_t* row = grid + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    for (int c = c0; c <= c1; ++c) row[c] = 255;  // a few cells: no call
  }
}

namespace {

// applyNms() on the features' previous positions relative to the box's
// corner (x - x0, y - y0 in single precision, as applyNms computes them),
// gathered once for the many passes of one thinning.
int applyNmsAt(const math::AABBox<int, false>& box, const std::vector<Feature*>& sorted,
               const std::vector<glm::vec2>& offsets, int gridWidth, bool disable) {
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
  // One byte per cell, row-major; the grid's size is that of the box's
  // pixels at most (gridWidth <= w and rows <= h scaled alike).
  std::vector<std::uint8_t> grid;
  if (cols > 0 && rows > 0) grid.assign(static_cast<std::size_t>(rows) * cols, 0);

  int kept = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    bool keep = false;
    if (!grid.empty()) {
      const float gx = static_cast<float>(static_cast<double>(offsets[i].x) * scale);
      const float gy = static_cast<float>(static_cast<double>(offsets[i].y) * scale);
      if (gx >= 0.0f && gx <= static_cast<float>(cols - 1) && gy >= 0.0f &&
          gy <= static_cast<float>(rows - 1)) {
        const int cx = std::min(static_cast<int>(gx + 0.5f), cols - 1);
        const int cy = std::min(static_cast<int>(gy + 0.5f), rows - 1);
        if (grid[static_cast<std::size_t>(cy) * cols + cx] == 0) {
          keep = true;
          markDisc(grid.data(), rows, cols, cx, cy);
        }
      }
    }
    if (keep) {
      ++kept;
    } else if (disable) {
      sorted[i]->setEnabled(false);
    }
  }
  return kept;
}

std::vector<glm::vec2> offsetsOf(const math::AABBox<int, false>& box,
                                 const std::vector<Feature*>& sorted) {
  std::vector<glm::vec2> out;
  out.reserve(sorted.size());
  const auto x0 = static_cast<float>(box.x0);
  const auto y0 = static_cast<float>(box.y0);
  for (const Feature* f : sorted)
    out.emplace_back(f->prevImagePoint().x - x0, f->prevImagePoint().y - y0);
  return out;
}

}  // namespace

int applyNms(const math::AABBox<int, false>& box, const std::vector<Feature*>& sorted,
             int gridWidth, bool disable) {
  return applyNmsAt(box, sorted, offsetsOf(box, sorted), gridWidth, disable);
}

}  // namespace detail

void thinFeatures(const std::vector<Feature*>& features, const math::AABBox<int, false>& box) {
  if (features.size() <= static_cast<std::size_t>(kThinningMaxFeatures)) return;
  // The stable sort by quality (best first) on the qualities gathered next
  // to their positions: the same comparisons on the same values give the
  // order sorting the pointers with cmpFeaturesByQuality gives, without
  // reaching into a feature per comparison.
  struct Ranked {
    float quality;
    std::uint32_t index;
  };
  std::vector<Ranked> ranked(features.size());
  for (std::size_t i = 0; i < features.size(); ++i)
    ranked[i] = {features[i]->quality(), static_cast<std::uint32_t>(i)};
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.quality > b.quality; });
  std::vector<Feature*> sorted(features.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) sorted[i] = features[ranked[i].index];

  const std::vector<glm::vec2> offsets = detail::offsetsOf(box, sorted);
  const long long wide = static_cast<long long>(box.x1) - box.x0;
  const bool empty = wide <= 0 || static_cast<long long>(box.y1) - box.y0 <= 0;
  int gridWidth = 0;
  if (!empty) {
    const int w = static_cast<int>(std::min<long long>(wide, 1 << 30));
    if (detail::applyNmsAt(box, sorted, offsets, w, false) <= kThinningMaxFeatures) {
      gridWidth = w;
    } else if (w > 1) {
      int lo = 1;
      int hi = w;
      for (;;) {
        const int mid = (lo + hi) / 2;
        if (detail::applyNmsAt(box, sorted, offsets, mid, false) > kThinningMaxFeatures) {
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
  const int kept = detail::applyNmsAt(box, sorted, offsets, gridWidth, true);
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
