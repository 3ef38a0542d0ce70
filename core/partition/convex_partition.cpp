#include "core/partition/convex_partition.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace partition {
namespace {

struct P2 {
  double x;
  double y;
};

// Twice the signed area of (a, b, c): > 0 for a left turn.
double cross(const P2& a, const P2& b, const P2& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool left(const P2& a, const P2& b, const P2& c) { return cross(a, b, c) > 0.0; }
bool leftOn(const P2& a, const P2& b, const P2& c) { return cross(a, b, c) >= 0.0; }

// c lies on the closed segment a-b (collinear and within its bounds).
bool onSegment(const P2& a, const P2& b, const P2& c) {
  if (cross(a, b, c) != 0.0) return false;
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
         c.y <= std::max(a.y, b.y);
}

// The closed segments a-b and c-d share a point.
bool segmentsMeet(const P2& a, const P2& b, const P2& c, const P2& d) {
  const double d1 = cross(a, b, c);
  const double d2 = cross(a, b, d);
  const double d3 = cross(c, d, a);
  const double d4 = cross(c, d, b);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
    return true;
  return onSegment(a, b, c) || onSegment(a, b, d) || onSegment(c, d, a) || onSegment(c, d, b);
}

bool isSimple(const std::vector<P2>& p) {
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n; ++i) {
    const P2& a = p[i];
    const P2& b = p[(i + 1) % n];
    if (a.x == b.x && a.y == b.y) return false;  // zero-length edge
    // A spike: the next edge doubles back along this one.
    const P2& c = p[(i + 2) % n];
    if (cross(a, b, c) == 0.0 && (b.x - a.x) * (c.x - b.x) + (b.y - a.y) * (c.y - b.y) < 0.0)
      return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1) continue;  // adjacent through the closing edge
      if (segmentsMeet(p[i], p[(i + 1) % n], p[j], p[(j + 1) % n])) return false;
    }
  }
  return true;
}

class OptimalConvexPartition {
 public:
  explicit OptimalConvexPartition(const std::vector<P2>& points)
      : p_(points), n_(points.size()), states_(n_ * n_) {}

  // Fills `pieces` with the corner indices of each piece, ascending.
  bool run(std::vector<std::vector<std::size_t>>& pieces) {
    for (std::size_t i = 0; i + 1 < n_; ++i) state(i, i + 1).weight = 0;  // polygon edges
    for (std::size_t gap = 2; gap < n_; ++gap)
      for (std::size_t i = 0; i + gap < n_; ++i) solve(i, i + gap);
    const State& whole = state(0, n_ - 1);
    if (whole.weight == kInfinite || whole.pairs.empty()) return false;
    pieces.assign(1, std::vector<std::size_t>{0, n_ - 1});
    collect(0, n_ - 1, 0, 0, pieces);
    for (auto& piece : pieces) {
      std::sort(piece.begin(), piece.end());
      piece.erase(std::unique(piece.begin(), piece.end()), piece.end());
    }
    return true;
  }

 private:
  static constexpr int kInfinite = INT_MAX;

  // The piece on the diagonal (i, j) of an optimal partition of the
  // sub-polygon i ... j has the neighbour a at i and b at j; it was made by
  // the triangle (i, b, j), merged with the piece on (i, b) of pair
  // `merged` of that sub-polygon, or alone when merged < 0.
  struct Pair {
    std::size_t a;
    std::size_t b;
    int merged;
  };
  struct State {
    int weight = kInfinite;   // pieces of the sub-polygon; 0 for an edge
    std::vector<Pair> pairs;  // non-dominated: a and b both increasing
  };

  State& state(std::size_t i, std::size_t j) { return states_[i * n_ + j]; }

  std::size_t prev(std::size_t i) const { return (i + n_ - 1) % n_; }
  std::size_t next(std::size_t i) const { return (i + 1) % n_; }

  // j lies strictly inside the interior angle at corner i.
  bool inCone(std::size_t i, std::size_t j) const {
    const P2& a0 = p_[prev(i)];
    const P2& a = p_[i];
    const P2& a1 = p_[next(i)];
    const P2& b = p_[j];
    if (leftOn(a0, a, a1)) return left(a, b, a0) && left(b, a, a1);
    return !(leftOn(a, b, a1) && leftOn(b, a, a0));
  }

  // The open segment i-j runs inside the polygon and touches no other
  // corner or edge.
  bool isDiagonal(std::size_t i, std::size_t j) const {
    if (!inCone(i, j) || !inCone(j, i)) return false;
    for (std::size_t k = 0; k < n_; ++k) {
      const std::size_t k1 = next(k);
      if (k == i || k == j || k1 == i || k1 == j) continue;
      if (segmentsMeet(p_[i], p_[j], p_[k], p_[k1])) return false;
    }
    for (std::size_t k = 0; k < n_; ++k) {
      if (k == i || k == j) continue;
      if (onSegment(p_[i], p_[j], p_[k])) return false;
    }
    return true;
  }

  // Every corner strictly between i and j (i < j) in polygon order lies on
  // the segment i-j: the chain i ... j is one straight piece of boundary
  // with 180-degree corners. Its sub-polygon has no area, and i-j is
  // boundary, not a diagonal.
  bool flatInside(std::size_t i, std::size_t j) const {
    if (j < i + 2) return false;
    for (std::size_t k = i + 1; k < j; ++k)
      if (!onSegment(p_[i], p_[j], p_[k])) return false;
    return true;
  }

  // The same for the corners outside i ... j (after j, round to before i):
  // then the segment i-j runs along the boundary through those 180-degree
  // corners, and the sub-polygon i ... j is the whole polygon.
  bool flatOutside(std::size_t i, std::size_t j) const {
    if (i == 0 && j == n_ - 1) return false;
    for (std::size_t k = next(j); k != i; k = next(k))
      if (!onSegment(p_[i], p_[j], p_[k])) return false;
    return true;
  }

  void solve(std::size_t i, std::size_t j) {
    State& s = state(i, j);
    if (flatInside(i, j)) {  // a straight chain: as an edge
      s.weight = 0;
      return;
    }
    const bool closingEdge = i == 0 && j == n_ - 1;
    if (!closingEdge && !flatOutside(i, j) && !isDiagonal(i, j)) return;
    const P2& pi = p_[i];
    const P2& pj = p_[j];
    for (std::size_t b = i + 1; b < j; ++b) {
      const State& left = state(i, b);
      const State& right = state(b, j);
      if (left.weight == kInfinite || right.weight == kInfinite) continue;
      // A triangle without area (i, b, j on the straight boundary through
      // 180-degree corners) is no piece of its own.
      const bool flatTriangle = cross(pi, p_[b], pj) == 0.0;
      // Merge the triangle (i, b, j) with the piece on (i, b) when the union
      // stays convex at i and at b; of the pairs that allow it, the one
      // with the largest a leaves the most room at i.
      int merged = -1;
      for (std::size_t k = 0; k < left.pairs.size(); ++k) {
        const Pair& q = left.pairs[k];
        if (leftOn(pj, pi, p_[q.a]) && leftOn(p_[q.b], p_[b], pj) &&
            (merged < 0 || q.a > left.pairs[static_cast<std::size_t>(merged)].a))
          merged = static_cast<int>(k);
      }
      if (flatTriangle && merged < 0) continue;
      const int weight = left.weight + right.weight + (merged >= 0 ? 0 : 1);
      const Pair candidate{merged >= 0 ? left.pairs[static_cast<std::size_t>(merged)].a : b, b,
                           merged};
      if (weight < s.weight) {
        s.weight = weight;
        s.pairs.assign(1, candidate);
      } else if (weight == s.weight) {
        // b grows along the loop, so a candidate is dominated exactly when
        // its a does not exceed the last kept one's.
        if (candidate.a > s.pairs.back().a) s.pairs.push_back(candidate);
      }
    }
  }

  void collect(std::size_t i, std::size_t j, std::size_t pairIdx, std::size_t piece,
               std::vector<std::vector<std::size_t>>& pieces) {
    const Pair pair = state(i, j).pairs[pairIdx];
    const std::size_t b = pair.b;
    pieces[piece].push_back(b);
    // The 180-degree corners of a straight chain on either side of the
    // triangle belong to its piece.
    if (flatInside(b, j)) {
      for (std::size_t k = b + 1; k < j; ++k) pieces[piece].push_back(k);
    } else if (j - b >= 2) {
      pieces.push_back({b, j});
      collect(b, j, 0, pieces.size() - 1, pieces);
    }
    if (flatInside(i, b)) {
      for (std::size_t k = i + 1; k < b; ++k) pieces[piece].push_back(k);
    } else if (b - i >= 2) {
      if (pair.merged >= 0) {
        collect(i, b, static_cast<std::size_t>(pair.merged), piece, pieces);
      } else {
        pieces.push_back({i, b});
        collect(i, b, 0, pieces.size() - 1, pieces);
      }
    }
  }

  const std::vector<P2>& p_;
  std::size_t n_;
  std::vector<State> states_;
};

}  // namespace

int TPPLPoly::GetOrientation() const {
  double area = 0.0;
  const std::size_t n = points_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const TPPLPoint& a = points_[i];
    const TPPLPoint& b = points_[(i + 1) % n];
    area += a.x * b.y - a.y * b.x;
  }
  if (area > 0.0) return TPPL_CCW;
  if (area < 0.0) return TPPL_CW;
  return 0;
}

void TPPLPoly::Invert() { std::reverse(points_.begin(), points_.end()); }

int TPPLPartition::ConvexPartition_OPT(const TPPLPoly* poly, std::list<TPPLPoly>* parts) const {
  if (poly == nullptr || parts == nullptr) return 0;
  const std::size_t n = poly->GetNumPoints();
  if (n < 3 || n > kMaxOptCorners) return 0;
  if (poly->GetOrientation() != TPPL_CCW) return 0;
  std::vector<P2> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const TPPLPoint& p = poly->GetPoint(i);
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return 0;
    points[i] = {p.x, p.y};
  }
  if (!isSimple(points)) return 0;

  std::vector<std::vector<std::size_t>> pieces;
  if (n == 3) {
    pieces.push_back({0, 1, 2});
  } else if (!OptimalConvexPartition(points).run(pieces)) {
    return 0;
  }
  for (const auto& piece : pieces) {
    TPPLPoly part;
    part.Init(piece.size());
    for (std::size_t k = 0; k < piece.size(); ++k) part[k] = poly->GetPoint(piece[k]);
    parts->push_back(std::move(part));
  }
  return 1;
}

}  // namespace partition
