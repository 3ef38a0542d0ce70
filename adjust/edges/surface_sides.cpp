/*
 * Decides which way round each connected surface of a polygon model is taken and which surfaces
 * can show both sides. The polygons' sides are sorted so that those of one edge lie together, and
 * runs of exactly two become links between polygons. A walk over these links collects one surface
 * at a time and gives each polygon a turn relative to the surface's first one. The sign of the
 * enclosed volume or of the summed area then settles the turn of the surface as a whole, unless it
 * is to stay as written. The results are flags per polygon, which the last two functions apply to
 * the corner lists and to the edges.
 */
#include "adjust/edges/surface_sides.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

namespace edges::details {
namespace {

// The sum of the polygon's fan triangles' cross products, twice its area
// along its normal as written.
template <typename Point>
glm::dvec3 fanNormal(const std::vector<std::uint32_t>& p, const std::vector<Point>& points) {
  // Each fan triangle adds its signed cross product, so the parts of a concave polygon that fold
  // back cancel. A unit square gives two vectors of length 1, so a sum of length 2.
  glm::dvec3 normal(0.0);
  for (std::size_t k = 1; k + 1 < p.size(); ++k)
    normal += glm::cross(glm::dvec3(points[p[k]]) - glm::dvec3(points[p[0]]),
                         glm::dvec3(points[p[k + 1]]) - glm::dvec3(points[p[0]]));
  return normal;
}

// Six times the volume the polygon's fan encloses with `origin`, as written.
template <typename Point>
double fanVolume(const std::vector<std::uint32_t>& p, const std::vector<Point>& points,
                 const glm::dvec3& origin) {
  // Positive when the corners run counter-clockwise seen from the side facing away from the
  // origin. Reversing the corners only flips the sign, so the caller can multiply by -1 instead of
  // reordering them.
  double v = 0.0;
  for (std::size_t k = 1; k + 1 < p.size(); ++k)
    v += glm::dot(glm::dvec3(points[p[0]]) - origin,
                  glm::cross(glm::dvec3(points[p[k]]) - origin, glm::dvec3(points[p[k + 1]]) - origin));
  return v;
}

// The least corner of the finite points' box: the reference point of the
// volumes summed (any point gives a closed surface the same volume; a
// near one keeps rounding small).
template <typename Point>
glm::dvec3 leastCorner(const std::vector<Point>& points) {
  // Starts at infinity so that the first finite point replaces it; without one it stays infinite.
  glm::dvec3 lo(INFINITY);
  for (const Point& p : points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) lo = glm::min(lo, glm::dvec3(p));
  return lo;
}

// The polygons reached from `seed` through links, in the order reached,
// each with its turn against the one it was reached from in `turned`.
struct Surface {
  std::vector<std::uint32_t> polygons;
  bool consistent = true, bordered = false, branched = false;
};
// Overwrites `surface`, while `reached` and `turned` carry over from seed to seed. The seed's own
// entry in `turned` must be 0 on entry, so that the other turns are relative to the seed as
// written.
void reachSurface(std::uint32_t seed, const FaceLinks& links, std::vector<std::uint8_t>& reached,
                  std::vector<std::uint8_t>& turned, Surface& surface) {
  surface.polygons.assign(1, seed);
  surface.consistent = true;
  surface.bordered = surface.branched = false;
  reached[seed] = 1;
  // The polygon list doubles as the queue of the walk. It grows inside the loop, hence the index
  // rather than iterators, which a push_back could invalidate.
  for (std::size_t at = 0; at < surface.polygons.size(); ++at) {
    const std::uint32_t f = surface.polygons[at];
    surface.bordered = surface.bordered || links.border[f];
    surface.branched = surface.branched || links.branch[f];
    for (std::uint32_t l = links.first[f]; l < links.first[f + 1]; ++l) {
      // A link that disagrees flips the turn: from a polygon with turn 1, a disagreeing neighbour
      // gets 0 and an agreeing one 1.
      const std::uint8_t want = std::uint8_t(turned[f] ^ (links.links[l].agree ? 0 : 1));
      const std::uint32_t g = links.links[l].other;
      // A polygon met again keeps its turn and is only checked. A loop with an odd number of
      // disagreeing links, as on a Möbius strip, fails this check.
      if (reached[g]) {
        surface.consistent = surface.consistent && turned[g] == want;
        continue;
      }
      reached[g] = 1;
      turned[g] = want;
      surface.polygons.push_back(g);
    }
  }
}

template <typename Point>
SurfaceOrientation orient(const std::vector<std::vector<std::uint32_t>>& polygons,
                          const std::vector<Point>& points, const FaceLinks& links,
                          ClosedSurfaces closedSurfaces) {
  const std::size_t count = polygons.size();
  SurfaceOrientation out;
  out.turned.assign(count, 0);
  out.sided.assign(count, 0);
  out.twoSided.assign(count, 0);
  const glm::dvec3 origin = leastCorner(points);
  std::vector<std::uint8_t> reached(count, 0);
  Surface surface;
  bool allClosed = true, any = false;
  for (std::size_t seed = 0; seed < count; ++seed) {
    // Polygons with fewer than three corners keep 0 in all three outputs.
    if (reached[seed] || polygons[seed].size() < 3) continue;
    any = true;
    reachSurface(std::uint32_t(seed), links, reached, out.turned, surface);
    const bool closed = !surface.bordered && !surface.branched;
    allClosed = allClosed && closed && surface.consistent;
    // Only the border is tested, so a consistent surface with branch edges is left as written here
    // too.
    if (surface.consistent && !surface.bordered && closedSurfaces == ClosedSurfaces::AsWritten) {
      for (const std::uint32_t f : surface.polygons) {
        // The walk has already stored relative turns, which must be cleared to keep the polygons
        // as written.
        out.turned[f] = 0;
        out.sided[f] = 1;
      }
      continue;
    }
    // A closed surface outwards; one with a border or a branch has no
    // outside and keeps the way most of its area was written.
    double volume = 0.0, keptArea = 0.0;
    // The volume only means something for a closed surface, so others sum their areas, counted
    // negative for polygons the walk turned.
    for (const std::uint32_t f : surface.polygons) {
      const double sign = out.turned[f] ? -1.0 : 1.0;
      if (closed) volume += sign * fanVolume(polygons[f], points, origin);
      else keptArea += sign * glm::length(fanNormal(polygons[f], points));
    }
    // With area 1 unturned and area 3 turned, keptArea is 2 - 6 = -4, so all flip and the larger
    // part ends as written. A zero or NaN sum compares false and flips nothing.
    const bool turnAll = closed ? volume < 0.0 : keptArea < 0.0;
    for (const std::uint32_t f : surface.polygons) {
      // Flipping every polygon keeps the turns relative to each other, so the surface stays as
      // consistent as the walk left it.
      if (turnAll) out.turned[f] ^= 1;
      out.sided[f] = surface.consistent;
      out.twoSided[f] = surface.bordered || !surface.consistent;
    }
  }
  // A model in which no polygon has three corners is not closed.
  out.closed = any && allClosed;
  return out;
}

}  // namespace

std::vector<FaceSide> sortedSides(const std::vector<std::vector<std::uint32_t>>& polygons) {
  std::vector<FaceSide> sides;
  std::size_t total = 0;
  // An upper bound, because sides from a vertex to itself are dropped below.
  for (const auto& p : polygons) total += p.size() >= 3 ? p.size() : 0;
  sides.reserve(total);
  for (std::size_t f = 0; f < polygons.size(); ++f) {
    const auto& p = polygons[f];
    if (p.size() < 3) continue;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::uint32_t a = p[i], b = p[(i + 1) % p.size()];
      if (a == b) continue;
      // The smaller vertex comes first so that both directions of an edge sort together: a side
      // from 7 to 3 is stored as a = 3, b = 7, up = false.
      sides.push_back({std::min(a, b), std::max(a, b), std::uint32_t(f), a < b});
    }
  }
  std::sort(sides.begin(), sides.end(), [](const FaceSide& x, const FaceSide& y) {
    return std::tie(x.a, x.b, x.face) < std::tie(y.a, y.b, y.face);
  });
  return sides;
}

// Needs i < sides.size(), and sides sorted as sortedSides leaves them.
std::size_t edgeEnd(const std::vector<FaceSide>& sides, std::size_t i) {
  std::size_t j = i + 1;
  while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
  return j;
}

// Builds the links in two passes over the same runs: the first counts them per polygon, the second
// fills them in. The sides must be sorted, or the runs of an edge would fall apart.
FaceLinks linkFaces(const std::vector<FaceSide>& sides, std::size_t faceCount) {
  FaceLinks out;
  out.first.assign(faceCount + 1, 0);
  out.border.assign(faceCount, 0);
  out.branch.assign(faceCount, 0);
  for (std::size_t i = 0; i < sides.size();) {
    const std::size_t j = edgeEnd(sides, i);
    if (j - i == 2) {
      // Counts go one slot further on, so that the running sum below turns them into start
      // offsets: counts 2 and 3 become first = {0, 2, 5}.
      ++out.first[sides[i].face + 1];
      ++out.first[sides[i + 1].face + 1];
    } else {
      std::vector<std::uint8_t>& mark = j - i == 1 ? out.border : out.branch;
      for (std::size_t s = i; s < j; ++s) mark[sides[s].face] = 1;
    }
    i = j;
  }
  for (std::size_t f = 0; f < faceCount; ++f) out.first[f + 1] += out.first[f];
  out.links.resize(out.first[faceCount]);
  // Write positions per polygon, copied so that `first` keeps the start offsets.
  std::vector<std::uint32_t> next(out.first.begin(), out.first.end() - 1);
  for (std::size_t i = 0; i < sides.size();) {
    const std::size_t j = edgeEnd(sides, i);
    if (j - i == 2) {
      const FaceSide &x = sides[i], &y = sides[i + 1];
      // Two polygons agree when they run along the edge in opposite directions, so both links
      // carry the same flag.
      out.links[next[x.face]++] = {y.face, x.up != y.up};
      out.links[next[y.face]++] = {x.face, x.up != y.up};
    }
    i = j;
  }
  return out;
}

SurfaceOrientation orientSurfaces(const std::vector<std::vector<std::uint32_t>>& polygons,
                                  const std::vector<glm::dvec3>& points, const FaceLinks& links,
                                  ClosedSurfaces closedSurfaces) {
  return orient(polygons, points, links, closedSurfaces);
}

SurfaceOrientation orientSurfaces(const std::vector<std::vector<std::uint32_t>>& polygons,
                                  const std::vector<glm::vec3>& points, const FaceLinks& links,
                                  ClosedSurfaces closedSurfaces) {
  return orient(polygons, points, links, closedSurfaces);
}

std::vector<std::uint8_t> orientSurfaces(const std::vector<glm::vec3>& vertices,
                                         std::vector<std::vector<std::uint32_t>>& polygons) {
  // The links are taken from the corners as written, before the loop below reverses some of them.
  SurfaceOrientation o = orientSurfaces(polygons, vertices, linkFaces(sortedSides(polygons), polygons.size()),
                                        ClosedSurfaces::AsWritten);
  for (std::size_t f = 0; f < polygons.size(); ++f)
    if (o.turned[f]) std::reverse(polygons[f].begin(), polygons[f].end());
  // A member of a local object is not moved implicitly on return, so the move avoids a copy.
  return std::move(o.twoSided);
}

bool markTwoSidedEdges(const std::vector<std::vector<std::uint32_t>>& polygons,
                       const std::vector<std::uint8_t>& twoSided, std::vector<EdgeInfo>& edges) {
  // Whether polygon p runs from a to b along one of its sides.
  const auto runsFrom = [&](std::uint32_t p, std::uint32_t a, std::uint32_t b) {
    const auto& c = polygons[p];
    for (std::size_t i = 0; i < c.size(); ++i)
      if (c[i] == a && c[(i + 1) % c.size()] == b) return true;
    return false;
  };
  bool any = false;
  for (EdgeInfo& e : edges) {
    // A face0 beyond the flags counts as not two-sided, which also keeps the lookups below from
    // running for it.
    e.twoSided = e.face0 < twoSided.size() && twoSided[e.face0] != 0;
    // The boundary test comes before the comparison so that face1 is not looked up for a boundary
    // edge. Equal answers, both true or both false, count as running the same way.
    e.facesDisagree = e.twoSided && !e.isBoundary &&
                      runsFrom(e.face0, e.vertex0, e.vertex1) ==
                          runsFrom(e.face1, e.vertex0, e.vertex1);
    // No early exit, since every edge needs its two flags set.
    any = any || e.facesDisagree;
  }
  return any;
}

}  // namespace edges::details
