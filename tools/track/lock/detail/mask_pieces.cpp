#include "tools/track/lock/detail/mask_pieces.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

namespace ot::track::lock::detail {
namespace {

// Union-find root of a, halving the path on the way.
std::int32_t rootOf(std::vector<std::int32_t>& parent, std::int32_t a) {
  while (parent[std::size_t(a)] != a) {
    parent[std::size_t(a)] = parent[std::size_t(parent[std::size_t(a)])];
    a = parent[std::size_t(a)];
  }
  return a;
}

// The first x in [x, end) whose byte is (set) or is not (!set) zero, or
// end; eight bytes a step across stretches of one kind.
int nextWhere(const std::uint8_t* row, int x, int end, bool set) {
  while (x < end) {
    if (x + 8 <= end) {
      std::uint64_t word;
      std::memcpy(&word, row + x, 8);
      if (set ? word == 0 : word == ~std::uint64_t{0}) {
        x += 8;
        continue;
      }
    }
    if ((row[x] != 0) == set) return x;
    ++x;
  }
  return end;
}

}  // namespace

MaskPieces::MaskPieces(const cv::Mat& mask) : rows_(mask.rows), cols_(mask.cols) {
  rowStarts_.assign(std::size_t(rows_) + 1, 0);
  // Runs row by row; each run joins the runs above that touch it (8 ways:
  // overlapping or meeting at a corner). A run's provisional piece is its
  // index; `parent` joins them.
  std::vector<std::int32_t> parent;
  std::size_t aboveBegin = 0, aboveEnd = 0;
  for (int y = 0; y < rows_; ++y) {
    const std::uint8_t* row = mask.ptr<std::uint8_t>(y);
    const std::size_t begin = runs_.size();
    std::size_t above = aboveBegin;
    for (int x = nextWhere(row, 0, cols_, true); x < cols_; x = nextWhere(row, x, cols_, true)) {
      const int end = nextWhere(row, x, cols_, false);
      const auto self = std::int32_t(runs_.size());
      runs_.push_back({x, end - 1, self});
      parent.push_back(self);
      // Runs above ending left of this one's reach do not touch it, nor
      // any later one of this row.
      while (above < aboveEnd && runs_[above].x1 < x - 1) ++above;
      for (std::size_t a = above; a < aboveEnd && runs_[a].x0 <= end; ++a) {
        const std::int32_t r = rootOf(parent, runs_[a].piece), s = rootOf(parent, self);
        if (r != s) parent[std::size_t(std::max(r, s))] = std::min(r, s);
      }
      x = end;
    }
    aboveBegin = begin;
    aboveEnd = runs_.size();
    rowStarts_[std::size_t(y) + 1] = std::uint32_t(runs_.size());
  }
  // Each run's root, numbered 1, 2, ... in the order met (a root is the
  // first run of its piece), and the pieces' boxes.
  std::vector<std::int32_t> number(runs_.size(), 0);
  boxes_.assign(1, cv::Vec4i(0, 0, 0, 0));
  for (int y = 0; y < rows_; ++y)
    for (std::uint32_t i = rowStarts_[std::size_t(y)]; i < rowStarts_[std::size_t(y) + 1]; ++i) {
      const std::int32_t root = rootOf(parent, std::int32_t(i));
      if (number[std::size_t(root)] == 0) {
        number[std::size_t(root)] = std::int32_t(boxes_.size());
        boxes_.emplace_back(INT_MAX, INT_MAX, INT_MIN, INT_MIN);
      }
      Run& run = runs_[i];
      run.piece = number[std::size_t(root)];
      cv::Vec4i& b = boxes_[std::size_t(run.piece)];
      b[0] = std::min(b[0], run.x0);
      b[1] = std::min(b[1], y);
      b[2] = std::max(b[2], run.x1);
      b[3] = std::max(b[3], y);
    }
}

int MaskPieces::pieceAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= cols_ || y >= rows_) return 0;
  const auto first = runs_.begin() + rowStarts_[std::size_t(y)];
  const auto last = runs_.begin() + rowStarts_[std::size_t(y) + 1];
  const auto it = std::upper_bound(first, last, x, [](int v, const Run& r) { return v < r.x0; });
  if (it == first) return 0;
  const Run& run = *(it - 1);
  return x <= run.x1 ? run.piece : 0;
}

}  // namespace ot::track::lock::detail
