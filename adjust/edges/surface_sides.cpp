#include "adjust/edges/surface_sides.h"

#include <algorithm>
#include <tuple>

#include <glm/geometric.hpp>

namespace edges::details {
namespace {

// Twice the polygon's area (its fan's, along its own normal direction).
double fanArea(const std::vector<std::uint32_t>& p, const std::vector<glm::vec3>& vertices) {
  glm::dvec3 normal(0.0);
  for (std::size_t k = 1; k + 1 < p.size(); ++k)
    normal += glm::cross(glm::dvec3(vertices[p[k]]) - glm::dvec3(vertices[p[0]]),
                         glm::dvec3(vertices[p[k + 1]]) - glm::dvec3(vertices[p[0]]));
  return glm::length(normal);
}

}  // namespace

std::vector<FaceSide> sortedSides(const std::vector<std::vector<std::uint32_t>>& polygons) {
  std::vector<FaceSide> sides;
  std::size_t total = 0;
  for (const auto& p : polygons) total += p.size() >= 3 ? p.size() : 0;
  sides.reserve(total);
  for (std::size_t f = 0; f < polygons.size(); ++f) {
    const auto& p = polygons[f];
    if (p.size() < 3) continue;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::uint32_t a = p[i], b = p[(i + 1) % p.size()];
      if (a == b) continue;
      sides.push_back({std::min(a, b), std::max(a, b), std::uint32_t(f), a < b});
    }
  }
  std::sort(sides.begin(), sides.end(), [](const FaceSide& x, const FaceSide& y) {
    return std::tie(x.a, x.b, x.face) < std::tie(y.a, y.b, y.face);
  });
  return sides;
}

std::size_t edgeEnd(const std::vector<FaceSide>& sides, std::size_t i) {
  std::size_t j = i + 1;
  while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
  return j;
}

FaceLinks linkFaces(const std::vector<FaceSide>& sides, std::size_t faceCount) {
  FaceLinks out;
  out.first.assign(faceCount + 1, 0);
  out.border.assign(faceCount, 0);
  out.branch.assign(faceCount, 0);
  for (std::size_t i = 0; i < sides.size();) {
    const std::size_t j = edgeEnd(sides, i);
    if (j - i == 2) {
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
  std::vector<std::uint32_t> next(out.first.begin(), out.first.end() - 1);
  for (std::size_t i = 0; i < sides.size();) {
    const std::size_t j = edgeEnd(sides, i);
    if (j - i == 2) {
      const FaceSide &x = sides[i], &y = sides[i + 1];
      out.links[next[x.face]++] = {y.face, x.up != y.up};
      out.links[next[y.face]++] = {x.face, x.up != y.up};
    }
    i = j;
  }
  return out;
}

std::vector<std::uint8_t> orientSurfaces(const std::vector<glm::vec3>& vertices,
                                         std::vector<std::vector<std::uint32_t>>& polygons) {
  const std::size_t count = polygons.size();
  std::vector<std::uint8_t> twoSided(count, 0);
  const FaceLinks links = linkFaces(sortedSides(polygons), count);

  std::vector<std::uint8_t> turned(count, 0), reached(count, 0);
  std::vector<std::uint32_t> surface;
  for (std::size_t seed = 0; seed < count; ++seed) {
    if (reached[seed] || polygons[seed].size() < 3) continue;
    surface.assign(1, std::uint32_t(seed));
    reached[seed] = 1;
    bool consistent = true, bordered = false;
    for (std::size_t at = 0; at < surface.size(); ++at) {
      const std::uint32_t f = surface[at];
      bordered = bordered || links.border[f];
      for (std::uint32_t l = links.first[f]; l < links.first[f + 1]; ++l) {
        const std::uint8_t want = std::uint8_t(turned[f] ^ (links.links[l].agree ? 0 : 1));
        const std::uint32_t g = links.links[l].other;
        if (reached[g]) {
          consistent = consistent && turned[g] == want;
          continue;
        }
        reached[g] = 1;
        turned[g] = want;
        surface.push_back(g);
      }
    }
    if (!bordered && consistent) {
      // Closed (or branching) and orientable: one-sided, left as written.
      for (const std::uint32_t f : surface) turned[f] = 0;
      continue;
    }
    double keptArea = 0.0;
    for (const std::uint32_t f : surface)
      keptArea += (turned[f] ? -1.0 : 1.0) * fanArea(polygons[f], vertices);
    const bool turnAll = keptArea < 0.0;
    for (const std::uint32_t f : surface) {
      if (turnAll) turned[f] ^= 1;
      if (turned[f]) std::reverse(polygons[f].begin(), polygons[f].end());
      twoSided[f] = 1;
    }
  }
  return twoSided;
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
    e.twoSided = e.face0 < twoSided.size() && twoSided[e.face0] != 0;
    e.facesDisagree = e.twoSided && !e.isBoundary &&
                      runsFrom(e.face0, e.vertex0, e.vertex1) ==
                          runsFrom(e.face1, e.vertex0, e.vertex1);
    any = any || e.facesDisagree;
  }
  return any;
}

}  // namespace edges::details
