/*
 * Turns a mesh's raw points and faces into classified edges, one step at a time. The weld's
 * numbering is what weldedFaces rewrites corners into, and those corners index
 * WeldedPoints::points from then on. Rejected and repeated faces are emptied, not erased, so a
 * face's index stays that of the mesh through every step. classifyEdges relies on this when it
 * looks up `turned` and `normals` by a side's face.
 */
#include "tools/track/detail/mesh_edge_steps.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include "adjust/edges/mesh.h"

namespace ot::track::detail {
namespace {

// A face's corners in a form that two faces covering the same surface
// share whatever corner they start at and whichever way round they run:
// from its least point, towards the lesser of that point's neighbours.
std::vector<std::uint32_t> canonicalCorners(const std::vector<std::uint32_t>& corners) {
  // Callers pass at least one corner, since n divides below. For {5, 2, 7} the least is at 1, its
  // neighbours are 7 ahead and 5 behind, so it runs backwards and gives {2, 5, 7}.
  const std::size_t n = corners.size();
  const std::size_t least = std::size_t(std::min_element(corners.begin(), corners.end()) - corners.begin());
  const bool forward = corners[(least + 1) % n] <= corners[(least + n - 1) % n];
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = corners[forward ? (least + i) % n : (least + n - i) % n];
  return out;
}

}  // namespace

WeldedPoints weldPoints(const std::vector<glm::dvec3>& points) {
  // An inverted box: with no finite point it stays inverted, and the size below becomes 0.
  glm::dvec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::dvec3& p : points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
  const double size = lo.x <= hi.x ? glm::length(hi - lo) : 0.0;
  // Every point within kWeldOfSize times the size in each coordinate.
  const double tolerance = size > 0.0 ? std::sqrt(3.0) * kWeldOfSize * size : 1e-300;
  const std::vector<std::uint32_t> survivor = ::edges::details::weldPoints(points, tolerance);
  WeldedPoints out;
  out.of.assign(points.size(), std::uint32_t(-1));
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The survivor's slot doubles as the record of its welded number, -1 until its first point
    // comes. Survivors {2, 1, 2} give {0, 1, 0}: point 0 fills slot 2 before point 2 is reached.
    // This needs each survivor to be its own survivor.
    std::uint32_t& of = out.of[survivor[i]];
    if (of == std::uint32_t(-1)) {
      of = std::uint32_t(out.points.size());
      out.points.push_back(points[survivor[i]]);
    }
    out.of[i] = of;
  }
  return out;
}

std::vector<std::vector<std::uint32_t>> weldedFaces(const PolyMesh& mesh, const WeldedPoints& welded) {
  std::vector<std::vector<std::uint32_t>> faces(mesh.faces.size());
  for (std::size_t f = 0; f < faces.size(); ++f) {
    std::vector<std::uint32_t>& corners = faces[f];
    for (const std::uint32_t i : mesh.faces[f]) {
      if (i >= welded.of.size()) continue;
      if (corners.empty() || corners.back() != welded.of[i]) corners.push_back(welded.of[i]);
    }
    while (corners.size() > 1 && corners.back() == corners.front()) corners.pop_back();
    // Runs after the repeats are gone: welded corners 4, 4, 5, 6, 4 shrink to 4, 5, 6 and stay a
    // face.
    if (corners.size() < 3 || newellNormal(corners, welded.points) == glm::dvec3(0.0)) corners.clear();
  }
  return faces;
}

void dropRepeatedFaces(std::vector<std::vector<std::uint32_t>>& faces) {
  std::vector<std::vector<std::uint32_t>> keys(faces.size());
  std::vector<std::uint32_t> order;
  for (std::size_t f = 0; f < faces.size(); ++f)
    if (faces[f].size() >= 3) {
      keys[f] = canonicalCorners(faces[f]);
      order.push_back(std::uint32_t(f));
    }
  // Equal keys become neighbours, and the tie on index puts the earliest face first, the one that
  // is kept.
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return keys[x] != keys[y] ? keys[x] < keys[y] : x < y;
  });
  // Compares keys, which outlive the clearing, so in a run of three equal faces the third still
  // matches the emptied second.
  for (std::size_t i = 1; i < order.size(); ++i)
    if (keys[order[i]] == keys[order[i - 1]]) faces[order[i]].clear();
}

glm::dvec3 newellNormal(const std::vector<std::uint32_t>& corners, const std::vector<glm::dvec3>& points) {
  glm::dvec3 n(0.0);
  for (std::size_t c = 0; c < corners.size(); ++c) {
    const glm::dvec3& p = points[corners[c]];
    const glm::dvec3& q = points[corners[(c + 1) % corners.size()]];
    // The sum is twice the area along the normal: a unit square run counter-clockwise in the xy
    // plane gives (0, 0, 2).
    n += glm::dvec3((p.y - q.y) * (p.z + q.z), (p.z - q.z) * (p.x + q.x), (p.x - q.x) * (p.y + q.y));
  }
  const double length = glm::length(n);
  // Written as a negation so that NaN fails too. The exact zero vector is what weldedFaces tests
  // for.
  if (!(length > 0.0) || !std::isfinite(length)) return glm::dvec3(0.0);
  return n / length;
}

std::vector<MeshEdges::Edge> classifyEdges(const std::vector<FaceSide>& sides,
                                           const std::vector<std::uint8_t>& turned,
                                           const std::vector<glm::dvec3>& normals) {
  const double creaseCos = std::cos(kCreaseDeg * M_PI / 180.0);
  std::vector<MeshEdges::Edge> edges;
  for (std::size_t i = 0; i < sides.size();) {
    // Sides i to j - 1 share one edge, so j - i is the number of faces' sides on it.
    const std::size_t j = ::edges::details::edgeEnd(sides, i);
    MeshEdges::Edge e;
    e.a = sides[i].a;
    e.b = sides[i].b;
    e.faces[0] = sides[i].face;
    if (j - i == 1) {
      e.kind = MeshEdges::Kind::Border;
    } else {
      e.faces[1] = sides[i + 1].face;
      // As oriented: a face turned round runs the other way.
      e.facesAgree = (sides[i].up != bool(turned[e.faces[0]])) != (sides[i + 1].up != bool(turned[e.faces[1]]));
      // Faces that disagree have opposed normals even on a flat sheet; flipping one keeps that
      // from counting as a 180 degree fold.
      const glm::dvec3 n1 = e.facesAgree ? normals[e.faces[1]] : -normals[e.faces[1]];
      const bool sharp = glm::dot(normals[e.faces[0]], n1) < creaseCos;
      e.kind = j - i > 2 || sharp ? MeshEdges::Kind::Crease : MeshEdges::Kind::Smooth;
    }
    edges.push_back(e);
    i = j;
  }
  return edges;
}

}  // namespace ot::track::detail
