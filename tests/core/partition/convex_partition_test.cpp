#include "core/partition/convex_partition.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <list>
#include <vector>

#include <gtest/gtest.h>
#include <glm/ext/vector_double2.hpp>

#include "tests/support/random.h"

namespace partition {
namespace {

TPPLPoly polyOf(const std::vector<std::pair<double, double>>& points) {
  TPPLPoly poly;
  poly.Init(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    poly[i].x = points[i].first;
    poly[i].y = points[i].second;
    poly[i].id = static_cast<int>(i);
  }
  return poly;
}

double signedArea(const TPPLPoly& p) {
  double a = 0.0;
  for (std::size_t i = 0; i < p.GetNumPoints(); ++i) {
    const TPPLPoint& u = p[i];
    const TPPLPoint& v = p[(i + 1) % p.GetNumPoints()];
    a += u.x * v.y - u.y * v.x;
  }
  return 0.5 * a;
}

bool isConvexCcw(const TPPLPoly& p) {
  const std::size_t n = p.GetNumPoints();
  for (std::size_t i = 0; i < n; ++i) {
    const TPPLPoint& a = p[i];
    const TPPLPoint& b = p[(i + 1) % n];
    const TPPLPoint& c = p[(i + 2) % n];
    if ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < -1e-12) return false;
  }
  return signedArea(p) > 0.0;
}

int reflexCount(const TPPLPoly& p) {
  int r = 0;
  const std::size_t n = p.GetNumPoints();
  for (std::size_t i = 0; i < n; ++i) {
    const TPPLPoint& a = p[(i + n - 1) % n];
    const TPPLPoint& b = p[i];
    const TPPLPoint& c = p[(i + 1) % n];
    if ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) < 0.0) ++r;
  }
  return r;
}

TEST(TPPLPoly, OrientationAndInvert) {
  TPPLPoly ccw = polyOf({{0, 0}, {1, 0}, {0, 1}});
  EXPECT_EQ(ccw.GetOrientation(), TPPL_CCW);
  ccw.Invert();
  EXPECT_EQ(ccw.GetOrientation(), TPPL_CW);
  EXPECT_EQ(ccw[0].id, 2);
  EXPECT_EQ(polyOf({{0, 0}, {1, 1}, {2, 2}}).GetOrientation(), 0);
}

TEST(ConvexPartitionOpt, LShapeGivesTwoPieces) {
  const TPPLPoly l = polyOf({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}});
  std::list<TPPLPoly> parts;
  ASSERT_EQ(TPPLPartition().ConvexPartition_OPT(&l, &parts), 1);
  ASSERT_EQ(parts.size(), 2u);
  double area = 0.0;
  for (const TPPLPoly& part : parts) {
    EXPECT_TRUE(isConvexCcw(part));
    for (std::size_t k = 1; k < part.GetNumPoints(); ++k) EXPECT_LT(part[k - 1].id, part[k].id);
    area += signedArea(part);
  }
  EXPECT_DOUBLE_EQ(area, 3.0);
}

TEST(ConvexPartitionOpt, RefusesWhatItCannotPartition) {
  struct Case {
    const char* name;
    TPPLPoly poly;
  };
  TPPLPoly tooMany;
  tooMany.Init(TPPLPartition::kMaxOptCorners + 1);
  for (std::size_t i = 0; i < tooMany.GetNumPoints(); ++i) {
    const double t =
        2.0 * M_PI * static_cast<double>(i) / static_cast<double>(tooMany.GetNumPoints());
    tooMany[i].x = std::cos(t);
    tooMany[i].y = std::sin(t);
  }
  const Case cases[] = {
      {"clockwise", polyOf({{0, 0}, {0, 1}, {1, 1}, {1, 0}})},
      {"bow tie", polyOf({{0, 0}, {2, 2}, {2, 0}, {1, 3}, {0, 2}})},
      {"repeated corner", polyOf({{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}})},
      {"two points", polyOf({{0, 0}, {1, 0}})},
      {"non-finite", polyOf({{0, 0}, {1, 0}, {NAN, 1}, {0, 1}})},
      {"too many corners", tooMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<TPPLPoly> parts;
    EXPECT_EQ(TPPLPartition().ConvexPartition_OPT(&c.poly, &parts), 0);
    EXPECT_TRUE(parts.empty());
  }
}

TEST(ConvexPartitionOpt, RandomStarPolygonsArePartitionedIntoConvexCover) {
  // Star-shaped polygons around the origin are simple. A partition without
  // added points needs at least ceil(r / 2) + 1 pieces for r reflex
  // corners (a diagonal resolves at most two) and never more than r + 1.
  test::Rng rng(104);
  for (int t = 0; t < 203; ++t) {
    // A few at the corner cap, where the programme does the most work.
    const int n = t < 200 ? static_cast<int>(rng.uniformInt(4, 14))
                          : static_cast<int>(TPPLPartition::kMaxOptCorners);
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < n; ++i) {
      const double angle = 2.0 * M_PI * (i + rng.uniform(0.1, 0.9)) / n;
      const double radius = rng.uniform(0.3, 1.0);
      pts.push_back({radius * std::cos(angle), radius * std::sin(angle)});
    }
    const TPPLPoly poly = polyOf(pts);
    SCOPED_TRACE(t);
    std::list<TPPLPoly> parts;
    ASSERT_EQ(TPPLPartition().ConvexPartition_OPT(&poly, &parts), 1);
    const int r = reflexCount(poly);
    EXPECT_GE(static_cast<int>(parts.size()), (r + 1) / 2 + 1);
    EXPECT_LE(static_cast<int>(parts.size()), r + 1);
    double area = 0.0;
    std::vector<int> used(n, 0);
    for (const TPPLPoly& part : parts) {
      EXPECT_TRUE(isConvexCcw(part));
      area += signedArea(part);
      for (std::size_t k = 0; k < part.GetNumPoints(); ++k) {
        used[part[k].id] = 1;
        EXPECT_EQ(part[k].x, poly[part[k].id].x);
      }
    }
    EXPECT_NEAR(area, signedArea(poly), 1e-9);
    for (int i = 0; i < n; ++i) EXPECT_EQ(used[i], 1);
  }
}

// Exhaustive optimum for small polygons: the fewest pairwise non-crossing
// diagonals after which every vertex's interior angle is cut into sectors
// of at most 180 degrees (then every piece is convex); pieces = diagonals
// + 1.
std::size_t bruteForceMinPieces(const std::vector<std::pair<double, double>>& pts) {
  const int n = static_cast<int>(pts.size());
  const auto cross = [&](int a, int b, int c) {
    return (pts[b].first - pts[a].first) * (pts[c].second - pts[a].second) -
           (pts[b].second - pts[a].second) * (pts[c].first - pts[a].first);
  };
  const auto properCross = [&](int a, int b, int c, int d) {
    const double d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
  };
  const auto angleFrom = [&](int v, int from, int to) {  // CCW angle at v from ray v-from to v-to
    const double a0 = std::atan2(pts[from].second - pts[v].second, pts[from].first - pts[v].first);
    const double a1 = std::atan2(pts[to].second - pts[v].second, pts[to].first - pts[v].first);
    double d = a1 - a0;
    while (d < 0) d += 2 * M_PI;
    return d;
  };
  // The ray from v towards w leaves v into the interior: strictly inside
  // the interior angle (the counter-clockwise angle from the next corner's
  // ray to the previous corner's ray).
  const auto intoInterior = [&](int v, int w) {
    const double interior = angleFrom(v, (v + 1) % n, (v + n - 1) % n);
    const double towards = angleFrom(v, (v + 1) % n, w);
    return towards > 1e-12 && towards < interior - 1e-12;
  };
  std::vector<std::pair<int, int>> diagonals;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 2; j < n; ++j) {
      if (i == 0 && j == n - 1) continue;
      bool ok = intoInterior(i, j) && intoInterior(j, i);
      for (int k = 0; k < n && ok; ++k) {
        const int k1 = (k + 1) % n;
        if (k != i && k != j && k1 != i && k1 != j && properCross(i, j, k, k1)) ok = false;
        // A corner on the open segment: the segment touches the boundary.
        if (k != i && k != j && cross(i, j, k) == 0.0 &&
            std::min(pts[i].first, pts[j].first) <= pts[k].first &&
            pts[k].first <= std::max(pts[i].first, pts[j].first) &&
            std::min(pts[i].second, pts[j].second) <= pts[k].second &&
            pts[k].second <= std::max(pts[i].second, pts[j].second))
          ok = false;
      }
      if (ok) diagonals.push_back({i, j});
    }
  }
  const auto convexWith = [&](const std::vector<int>& chosen) {
    for (int v = 0; v < n; ++v) {
      const int next = (v + 1) % n, prev = (v + n - 1) % n;
      std::vector<double> angles{0.0, angleFrom(v, next, prev)};
      for (const int d : chosen) {
        const auto [a, b] = diagonals[d];
        if (a == v) angles.push_back(angleFrom(v, next, b));
        if (b == v) angles.push_back(angleFrom(v, next, a));
      }
      std::sort(angles.begin(), angles.end());
      for (std::size_t k = 1; k < angles.size(); ++k)
        if (angles[k] - angles[k - 1] > M_PI + 1e-12) return false;
    }
    return true;
  };
  const int m = static_cast<int>(diagonals.size());
  for (int k = 0; k <= n - 3; ++k) {
    std::vector<int> chosen;
    bool found = false;
    const std::function<void(int)> pick = [&](int start) {
      if (found) return;
      if (static_cast<int>(chosen.size()) == k) {
        found = convexWith(chosen);
        return;
      }
      for (int d = start; d < m && !found; ++d) {
        bool clear = true;
        for (const int c : chosen) {
          const auto [a, b] = diagonals[d];
          const auto [e, f] = diagonals[c];
          if (properCross(a, b, e, f)) clear = false;
        }
        if (!clear) continue;
        chosen.push_back(d);
        pick(d + 1);
        chosen.pop_back();
      }
    };
    pick(0);
    if (found) return static_cast<std::size_t>(k + 1);
  }
  return 0;
}

// Checks one polygon against the exhaustive optimum, and that the pieces
// are convex, keep every corner and cover the area.
void expectOptimal(const std::vector<std::pair<double, double>>& pts) {
  const TPPLPoly poly = polyOf(pts);
  std::list<TPPLPoly> parts;
  ASSERT_EQ(TPPLPartition().ConvexPartition_OPT(&poly, &parts), 1);
  EXPECT_EQ(parts.size(), bruteForceMinPieces(pts));
  double area = 0.0;
  std::vector<int> used(pts.size(), 0);
  for (const TPPLPoly& part : parts) {
    EXPECT_TRUE(isConvexCcw(part));
    area += signedArea(part);
    for (std::size_t k = 0; k < part.GetNumPoints(); ++k)
      used[static_cast<std::size_t>(part[k].id)] = 1;
  }
  EXPECT_NEAR(area, signedArea(poly), 1e-9);
  for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(used[i], 1) << "corner " << i;
}

// Corners of exactly 180 degrees count as convex: a convex face with a
// corner in the middle of an edge is one piece, wherever the corner
// list starts, and straight chains do not add pieces elsewhere either.
TEST(ConvexPartitionOpt, StraightCornersCountAsConvex) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> corners;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"pentagon, one corner mid-edge", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {0, 1}}, 1},
      {"rectangle, a corner mid-edge on every side",
       {{0, 0}, {2, 0}, {4, 0}, {4, 1}, {4, 2}, {2, 2}, {0, 2}, {0, 1}},
       1},
      {"three corners along one edge", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {2, 3}}, 1},
      {"L shape, straight corners on the long edges",
       {{0, 0}, {2, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {1, 4}, {0, 4}, {0, 2}},
       2},
      {"notch whose one cut ends at a straight corner",
       {{0, 0}, {2, 0}, {4, 0}, {4, 4}, {3, 4}, {2, 2}, {1, 4}, {0, 4}},
       2},
      {"notch with a straight corner beside it",
       {{0, 0}, {4, 0}, {4, 4}, {3, 4}, {2, 2}, {1, 4}, {0, 4}, {0, 2}},
       3},
  };
  for (const Case& c : cases) {
    for (std::size_t r = 0; r < c.corners.size(); ++r) {
      SCOPED_TRACE(testing::Message() << c.name << ", starting at corner " << r);
      std::vector<std::pair<double, double>> pts;
      for (std::size_t i = 0; i < c.corners.size(); ++i)
        pts.push_back(c.corners[(i + r) % c.corners.size()]);
      const TPPLPoly poly = polyOf(pts);
      std::list<TPPLPoly> parts;
      ASSERT_EQ(TPPLPartition().ConvexPartition_OPT(&poly, &parts), 1);
      EXPECT_EQ(parts.size(), c.pieces);
      expectOptimal(pts);
    }
  }
}

TEST(ConvexPartitionOpt, MatchesExhaustiveOptimumOnSmallPolygons) {
  test::Rng rng(1985);
  for (int t = 0; t < 150; ++t) {
    const int n = static_cast<int>(rng.uniformInt(4, 9));
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < n; ++i) {
      const double angle = 2.0 * M_PI * (i + rng.uniform(0.1, 0.9)) / n;
      const double radius = rng.uniform(0.2, 1.0);
      pts.push_back({radius * std::cos(angle), radius * std::sin(angle)});
    }
    SCOPED_TRACE(t);
    const TPPLPoly poly = polyOf(pts);
    std::list<TPPLPoly> parts;
    ASSERT_EQ(TPPLPartition().ConvexPartition_OPT(&poly, &parts), 1);
    EXPECT_EQ(parts.size(), bruteForceMinPieces(pts));
  }
}

// Random star polygons on an even integer grid with exact midpoints
// inserted on some edges: 180-degree corners, exactly collinear (integer
// coordinates keep the cross products exact).
TEST(ConvexPartitionOpt, MatchesExhaustiveOptimumWithStraightCorners) {
  test::Rng rng(2002);
  int straight = 0;
  for (int t = 0; t < 150; ++t) {
    const int n = static_cast<int>(rng.uniformInt(3, 7));
    std::vector<std::pair<double, double>> star;
    for (int i = 0; i < n; ++i) {
      const double angle = 2.0 * M_PI * (i + rng.uniform(0.1, 0.9)) / n;
      const double radius = rng.uniform(3.0, 10.0);
      star.push_back(
          {2.0 * std::round(radius * std::cos(angle)), 2.0 * std::round(radius * std::sin(angle))});
    }
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < n; ++i) {
      const auto& a = star[static_cast<std::size_t>(i)];
      const auto& b = star[static_cast<std::size_t>((i + 1) % n)];
      pts.push_back(a);
      if (pts.size() + (n - i) <= 9 && rng.uniform() < 0.5 && a != b) {
        pts.push_back({(a.first + b.first) / 2, (a.second + b.second) / 2});
        ++straight;
      }
    }
    const TPPLPoly poly = polyOf(pts);
    std::list<TPPLPoly> parts;
    // Rounding to the grid may fold a star; such polygons are refused.
    if (poly.GetOrientation() != TPPL_CCW ||
        TPPLPartition().ConvexPartition_OPT(&poly, &parts) != 1)
      continue;
    SCOPED_TRACE(t);
    expectOptimal(pts);
  }
  EXPECT_GT(straight, 100);
}

}  // namespace
}  // namespace partition

namespace partition {
namespace {

// The face splitter keeps a quad whole without partitioning it when each of
// its four turns exceeds 1e-10 in magnitude, with one sign, on corners
// within 0.5 of the origin: that shortcut must give what the partition
// gives, one piece holding the four corners in their order. Slivers with a
// corner almost on the line of its neighbours are included.
TEST(ConvexPartitionOpt, ClearlyConvexQuadIsItsOwnSinglePieceInOrder) {
  test::Rng rng(4242);
  int checked = 0;
  int slivers = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::vector<glm::vec2> q(4);
    for (auto& p : q) p = rng.uniformVec2(-0.5f, 0.5f);
    if (trial % 2 == 1) {
      // Corner 3 just beside the segment 2-0, at a random tiny distance.
      const glm::vec2 d = q[0] - q[2];
      const glm::vec2 normal(-d.y, d.x);
      const float t = static_cast<float>(rng.uniform(0.1, 0.9));
      const float away = static_cast<float>(std::pow(10.0, rng.uniform(-9.0, -2.0)));
      q[3] = q[2] + t * d + (rng.uniform() < 0.5 ? away : -away) * normal;
    }
    double minTurn = 1e300;
    int positive = 0;
    int negative = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const glm::dvec2 a(q[k]), b(q[(k + 1) % 4]), c(q[(k + 2) % 4]);
      const double turn = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
      minTurn = std::min(minTurn, std::abs(turn));
      positive += turn > 1e-10;
      negative += turn < -1e-10;
    }
    if (positive != 4 && negative != 4) continue;
    ++checked;
    if (minTurn < 1e-6) ++slivers;
    TPPLPoly poly;
    poly.Init(4);
    for (std::size_t k = 0; k < 4; ++k) {
      poly[k].x = static_cast<double>(q[k].x);
      poly[k].y = static_cast<double>(q[k].y);
      poly[k].id = static_cast<int>(k);
    }
    const bool turned = poly.GetOrientation() == TPPL_CW;
    ASSERT_EQ(poly.GetOrientation(), negative == 4 ? TPPL_CW : TPPL_CCW) << "trial " << trial;
    if (turned) poly.Invert();
    std::list<TPPLPoly> parts;
    ASSERT_EQ(TPPLPartition().ConvexPartition_OPT(&poly, &parts), 1) << "trial " << trial;
    ASSERT_EQ(parts.size(), 1u) << "trial " << trial;
    std::vector<int> ids;
    for (std::size_t k = 0; k < parts.front().GetNumPoints(); ++k)
      ids.push_back(parts.front()[k].id);
    if (turned) std::reverse(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3})) << "trial " << trial;
  }
  EXPECT_GT(checked, 5000);
  EXPECT_GT(slivers, 500);
}

}  // namespace
}  // namespace partition
