#pragma once

#include <cstddef>
#include <list>
#include <vector>

namespace partition {

// A polygon corner: plane coordinates and the caller's id (carried through
// the partition unchanged).
struct TPPLPoint {
  double x = 0.0;
  double y = 0.0;
  int id = 0;
};

// Orientations as GetOrientation() reports them.
constexpr int TPPL_CCW = 1;
constexpr int TPPL_CW = -1;

// A simple polygon as its corners in order; the closing edge from the last
// corner to the first is implied.
class TPPLPoly {
 public:
  TPPLPoly() = default;

  // Makes room for n corners, all at (0, 0) with id 0.
  void Init(std::size_t n) { points_.assign(n, TPPLPoint{}); }

  std::size_t GetNumPoints() const { return points_.size(); }
  TPPLPoint& GetPoint(std::size_t i) { return points_[i]; }
  const TPPLPoint& GetPoint(std::size_t i) const { return points_[i]; }
  TPPLPoint& operator[](std::size_t i) { return points_[i]; }
  const TPPLPoint& operator[](std::size_t i) const { return points_[i]; }

  // TPPL_CCW when the signed (shoelace) area is positive, TPPL_CW when it is
  // negative, 0 when it is zero.
  int GetOrientation() const;

  // Reverses the corner order.
  void Invert();

 private:
  std::vector<TPPLPoint> points_;
};

// Polygon partitions.
class TPPLPartition {
 public:
  // Polygons with more corners than this are not partitioned: the dynamic
  // programme below costs O(n^3) memory-light states and up to O(n^4) time.
  static constexpr std::size_t kMaxOptCorners = 64;

  // Minimum convex partition of a simple counter-clockwise polygon without
  // added points: the fewest convex pieces whose union is the polygon, by
  // the dynamic programme of Keil (1985) in the form of Keil and Snoeyink
  // (2002): for each diagonal (i, j) the optimal weight of the sub-polygon
  // i ... j and the non-dominated pairs of neighbours (a, b) that the piece
  // on the diagonal has at i and at j, which decide whether that piece can
  // merge with the triangle beyond the diagonal. Angles of exactly 180
  // degrees count as convex: a segment that runs along the boundary through
  // such corners is treated as boundary (its side has no area and adds no
  // piece), so a convex face with corners in the middle of its edges stays
  // one piece, and every such corner is kept in the piece along it.
  //
  // Appends to *parts one polygon per piece, each listing its corners
  // (copied from poly, ids kept) in their order in poly, so counter-
  // clockwise too, and returns 1. Returns 0 and appends nothing when poly
  // has fewer than three corners, more than kMaxOptCorners, is not
  // counter-clockwise, or is not simple (crossing or touching edges,
  // repeated corners, zero-length edges, spikes).
  int ConvexPartition_OPT(const TPPLPoly* poly, std::list<TPPLPoly>* parts) const;
};

}  // namespace partition
