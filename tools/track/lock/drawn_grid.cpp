/*
 * Files the segments of drawn polylines under the grid cells they pass, so that a query tests just
 * those near a sample's normal. The constructor and crossings both reach the cells through
 * forCells. Queries write to the shared stamps, so one grid cannot serve two threads at once.
 */
#include "tools/track/lock/drawn_grid.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

namespace ot::track::lock {

template <typename Visit>
void DrawnGrid::forCells(const glm::dvec2& lo, const glm::dvec2& hi, Visit visit) {
  // Written as a negation so that a box with a NaN coordinate is dropped before the conversions to
  // int. A box partly outside is clamped to the border cells.
  if (!(hi.x >= x0_ && hi.y >= y0_ && lo.x <= x0_ + nx_ * cell_ && lo.y <= y0_ + ny_ * cell_)) return;
  const int cx0 = std::clamp(int(std::floor((lo.x - x0_) / cell_)), 0, nx_ - 1);
  const int cy0 = std::clamp(int(std::floor((lo.y - y0_) / cell_)), 0, ny_ - 1);
  const int cx1 = std::clamp(int(std::floor((hi.x - x0_) / cell_)), 0, nx_ - 1);
  const int cy1 = std::clamp(int(std::floor((hi.y - y0_) / cell_)), 0, ny_ - 1);
  for (int cy = cy0; cy <= cy1; ++cy)
    for (int cx = cx0; cx <= cx1; ++cx) visit(cells_[std::size_t(cy) * std::size_t(nx_) + std::size_t(cx)]);
}

DrawnGrid::DrawnGrid(const std::vector<Piece>& pieces, int cols, int rows, double reachPx)
    : cell_(std::max(16.0, 2.0 * reachPx)), pad_(reachPx + 1.0) {
  x0_ = -pad_;
  y0_ = -pad_;
  // For 640 columns and a reach of 10, cells are 20 px, the pad 11 and nx_ 34 (662 / 20, rounded
  // up).
  nx_ = int(std::ceil((double(cols) + 2.0 * pad_) / cell_));
  ny_ = int(std::ceil((double(rows) + 2.0 * pad_) / cell_));
  cells_.assign(std::size_t(nx_) * std::size_t(ny_), {});
  for (std::size_t p = 0; p < pieces.size(); ++p)
    for (std::size_t j = 0; j + 1 < pieces[p].points.size(); ++j) {
      const std::uint32_t id = std::uint32_t(segments_.size());
      segments_.push_back({pieces[p].points[j], pieces[p].points[j + 1], std::uint32_t(p)});
      // In chunks no longer than a cell, each over the cells of its box.
      const glm::dvec2 a = segments_.back().a, b = segments_.back().b;
      const double len = glm::length(b - a);
      // The cap bounds the work for a huge segment; its chunks may then exceed a cell, but their
      // boxes still cover it.
      const int chunks = std::max(1, int(std::min(std::ceil(len / cell_), 1e5)));
      for (int c = 0; c < chunks; ++c) {
        const glm::dvec2 u = a + (b - a) * (double(c) / chunks);
        const glm::dvec2 v = a + (b - a) * (double(c + 1) / chunks);
        forCells(glm::min(u, v), glm::max(u, v), [&](std::vector<std::uint32_t>& list) {
          // Ids are filed in rising order, so a repeat from a neighbouring chunk can only be the
          // last entry.
          if (list.empty() || list.back() != id) list.push_back(id);
        });
      }
    }
  stamp_.assign(segments_.size(), -1);
}

void DrawnGrid::crossings(const glm::dvec2& p, const glm::dvec2& e, const glm::dvec2& n,
                          std::uint32_t piece, double maxSine, double reach, int query,
                          std::vector<double>& out, double twin, std::uint32_t& twinPiece) {
  out.clear();
  twinPiece = kNoPiece;
  const glm::dvec2 u = p - reach * n, v = p + reach * n;
  forCells(glm::min(u, v), glm::max(u, v), [&](std::vector<std::uint32_t>& list) {
    for (const std::uint32_t id : list) {
      // A segment filed in several cells is tested once per query. Reusing a query number would
      // skip segments stamped earlier, and -1 marks those not yet visited.
      if (stamp_[id] == query) continue;
      stamp_[id] = query;
      const Segment& s = segments_[id];
      if (s.piece == piece) continue;
      const glm::dvec2 f = s.b - s.a, w = s.a - p;
      const double lf = glm::length(f);
      if (!(lf > 1e-9) || std::fabs(e.x * f.y - e.y * f.x) > maxSine * lf) continue;
      // Solves p + t n = s.a + along f by cross products. With p = (0, 0), n = (0, 1) and a
      // segment from (-1, 3) to (3, 3), den is 4, t 3 and along 0.25.
      const double den = f.x * n.y - f.y * n.x;
      if (std::fabs(den) < 1e-12) continue;
      const double t = (f.x * w.y - f.y * w.x) / den;
      const double along = (n.x * w.y - n.y * w.x) / den;
      if (along < 0.0 || along > 1.0 || std::fabs(t) > reach) continue;
      out.push_back(t);
      if (std::fabs(t) <= twin) twinPiece = std::min(twinPiece, s.piece);
    }
  });
}

}  // namespace ot::track::lock
