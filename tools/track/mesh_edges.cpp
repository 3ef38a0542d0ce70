#include "tools/track/mesh_edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <glm/geometric.hpp>

namespace ot::track {
namespace {

// Welds the points: each point to the first point within `tolerance` of
// it (every coordinate), through a hash of cells `tolerance` wide, so
// that a point looks in the 27 cells around its own.
std::vector<std::uint32_t> weld(const std::vector<glm::dvec3>& points, double tolerance,
                                std::vector<glm::dvec3>& welded) {
  struct CellHash {
    std::size_t operator()(const std::array<std::int64_t, 3>& c) const {
      std::uint64_t h = 1469598103934665603ull;
      for (const std::int64_t v : c) h = (h ^ std::uint64_t(v)) * 1099511628211ull;
      return std::size_t(h ^ (h >> 29));
    }
  };
  std::unordered_map<std::array<std::int64_t, 3>, std::vector<std::uint32_t>, CellHash> cells;
  cells.reserve(points.size());
  std::vector<std::uint32_t> to(points.size());
  welded.clear();
  const auto cellOf = [&](double v) {
    return std::int64_t(std::floor(std::clamp(v / tolerance, -4e18, 4e18)));
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    const glm::dvec3& p = points[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      to[i] = std::uint32_t(welded.size());  // alone: matches nothing
      welded.push_back(p);
      continue;
    }
    const std::array<std::int64_t, 3> c{cellOf(p.x), cellOf(p.y), cellOf(p.z)};
    std::uint32_t found = std::uint32_t(-1);
    for (int dx = -1; dx <= 1 && found == std::uint32_t(-1); ++dx)
      for (int dy = -1; dy <= 1 && found == std::uint32_t(-1); ++dy)
        for (int dz = -1; dz <= 1 && found == std::uint32_t(-1); ++dz) {
          const auto it = cells.find({c[0] + dx, c[1] + dy, c[2] + dz});
          if (it == cells.end()) continue;
          for (const std::uint32_t w : it->second) {
            const glm::dvec3 d = glm::abs(welded[w] - p);
            if (d.x <= tolerance && d.y <= tolerance && d.z <= tolerance) {
              found = w;
              break;
            }
          }
        }
    if (found == std::uint32_t(-1)) {
      found = std::uint32_t(welded.size());
      welded.push_back(p);
      cells[c].push_back(found);
    }
    to[i] = found;
  }
  return to;
}

// A face's corners in a form that two faces covering the same surface
// share whatever corner they start at and whichever way round they run:
// from its least point, towards the lesser of that point's neighbours.
std::vector<std::uint32_t> canonicalCorners(const std::vector<std::uint32_t>& corners) {
  const std::size_t n = corners.size();
  const std::size_t least = std::size_t(std::min_element(corners.begin(), corners.end()) - corners.begin());
  const bool forward = corners[(least + 1) % n] <= corners[(least + n - 1) % n];
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = corners[forward ? (least + i) % n : (least + n - i) % n];
  return out;
}

// Leaves out (clears) each face whose corners repeat an earlier face's.
void dropRepeatedFaces(std::vector<std::vector<std::uint32_t>>& faces) {
  std::vector<std::vector<std::uint32_t>> keys(faces.size());
  std::vector<std::uint32_t> order;
  for (std::size_t f = 0; f < faces.size(); ++f)
    if (faces[f].size() >= 3) {
      keys[f] = canonicalCorners(faces[f]);
      order.push_back(std::uint32_t(f));
    }
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    return keys[x] != keys[y] ? keys[x] < keys[y] : x < y;
  });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (keys[order[i]] == keys[order[i - 1]]) faces[order[i]].clear();
}

// Newell's normal of the polygon, unit length; zero for one without area.
glm::dvec3 newellNormal(const std::vector<std::uint32_t>& corners, const std::vector<glm::dvec3>& points) {
  glm::dvec3 n(0.0);
  for (std::size_t c = 0; c < corners.size(); ++c) {
    const glm::dvec3& p = points[corners[c]];
    const glm::dvec3& q = points[corners[(c + 1) % corners.size()]];
    n += glm::dvec3((p.y - q.y) * (p.z + q.z), (p.z - q.z) * (p.x + q.x), (p.x - q.x) * (p.y + q.y));
  }
  const double length = glm::length(n);
  if (!(length > 0.0) || !std::isfinite(length)) return glm::dvec3(0.0);
  return n / length;
}

}  // namespace

MeshEdges findMeshEdges(const PolyMesh& mesh) {
  MeshEdges out;
  glm::dvec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::dvec3& p : mesh.points)
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
  const double size = lo.x <= hi.x ? glm::length(hi - lo) : 0.0;
  const double tolerance = size > 0.0 ? kWeldOfSize * size : 1e-300;
  const std::vector<std::uint32_t> to = weld(mesh.points, tolerance, out.points);

  const std::size_t faceCount = mesh.faces.size();
  out.faces.resize(faceCount);
  out.normals.assign(faceCount, glm::dvec3(0.0));
  out.sided.assign(faceCount, 0);
  for (std::size_t f = 0; f < faceCount; ++f) {
    std::vector<std::uint32_t>& corners = out.faces[f];
    for (const std::uint32_t i : mesh.faces[f]) {
      if (i >= to.size()) continue;
      if (corners.empty() || corners.back() != to[i]) corners.push_back(to[i]);
    }
    while (corners.size() > 1 && corners.back() == corners.front()) corners.pop_back();
    if (corners.size() < 3 || newellNormal(corners, out.points) == glm::dvec3(0.0)) corners.clear();
  }
  dropRepeatedFaces(out.faces);

  // (low point, high point, face, whether the face runs from low to high)
  // per side of every face: sorted, the sides of one edge lie together.
  struct Side {
    std::uint32_t a, b, face;
    bool up;
  };
  std::vector<Side> sides;
  for (std::size_t f = 0; f < faceCount; ++f) {
    const std::vector<std::uint32_t>& corners = out.faces[f];
    for (std::size_t c = 0; c < corners.size(); ++c) {
      const std::uint32_t a = corners[c], b = corners[(c + 1) % corners.size()];
      sides.push_back({std::min(a, b), std::max(a, b), std::uint32_t(f), a < b});
    }
  }
  std::sort(sides.begin(), sides.end(), [](const Side& x, const Side& y) {
    return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.face < y.face;
  });

  // The faces meeting two at an edge, and whether they run along it in
  // opposite directions as written; faces at a border or at an edge of
  // more than two faces lie on no closed surface.
  struct Link {
    std::uint32_t other;
    bool agree;
  };
  std::vector<std::uint32_t> firstLink(faceCount + 1, 0);
  std::vector<std::uint8_t> open(faceCount, 0);
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
    if (j - i == 2) {
      ++firstLink[sides[i].face + 1];
      ++firstLink[sides[i + 1].face + 1];
    } else {
      for (std::size_t s = i; s < j; ++s) open[sides[s].face] = 1;
    }
    i = j;
  }
  for (std::size_t f = 0; f < faceCount; ++f) firstLink[f + 1] += firstLink[f];
  std::vector<Link> links(firstLink[faceCount]);
  {
    std::vector<std::uint32_t> next(firstLink.begin(), firstLink.end() - 1);
    for (std::size_t i = 0; i + 1 < sides.size(); ++i) {
      const Side &x = sides[i], &y = sides[i + 1];
      if (x.a != y.a || x.b != y.b) continue;
      const bool pair = (i == 0 || sides[i - 1].a != x.a || sides[i - 1].b != x.b) &&
                        (i + 2 == sides.size() || sides[i + 2].a != x.a || sides[i + 2].b != x.b);
      if (!pair) continue;
      links[next[x.face]++] = {y.face, x.up != y.up};
      links[next[y.face]++] = {x.face, x.up != y.up};
    }
  }

  // Each connected surface oriented from its first face on: a face is
  // turned round when it disagrees with the neighbour it was reached from.
  // A surface that meets a face both ways round has no consistent
  // orientation; a closed one that has is turned outwards (its enclosed
  // volume positive).
  std::vector<std::uint8_t> turned(faceCount, 0), reached(faceCount, 0);
  std::vector<std::uint32_t> surface;
  bool allClosed = true;
  for (std::size_t seed = 0; seed < faceCount; ++seed) {
    if (reached[seed] || out.faces[seed].empty()) continue;
    surface.assign(1, std::uint32_t(seed));
    reached[seed] = 1;
    bool consistent = true, closedSurface = true;
    for (std::size_t at = 0; at < surface.size(); ++at) {
      const std::uint32_t f = surface[at];
      closedSurface = closedSurface && !open[f];
      for (std::uint32_t l = firstLink[f]; l < firstLink[f + 1]; ++l) {
        const std::uint8_t want = std::uint8_t(turned[f] ^ (links[l].agree ? 0 : 1));
        const std::uint32_t g = links[l].other;
        if (reached[g]) {
          consistent = consistent && turned[g] == want;
          continue;
        }
        reached[g] = 1;
        turned[g] = want;
        surface.push_back(g);
      }
    }
    // Outwards for a closed surface. An open one has no outside: it keeps
    // the way most of its area was written (a surface wound one way keeps
    // it), the one thing the tool's order still decides, for the whole
    // surface at once.
    double volume = 0.0, keptArea = 0.0;
    for (const std::uint32_t f : surface) {
      const std::vector<std::uint32_t>& c = out.faces[f];
      const glm::dvec3 n = newellNormal(c, out.points);
      double area = 0.0, v = 0.0;
      for (std::size_t k = 1; k + 1 < c.size(); ++k) {
        const glm::dvec3 &p0 = out.points[c[0]], &p1 = out.points[c[k]], &p2 = out.points[c[k + 1]];
        v += glm::dot(p0 - lo, glm::cross(p1 - lo, p2 - lo));
        area += glm::dot(n, glm::cross(p1 - p0, p2 - p0));
      }
      volume += turned[f] ? -v : v;
      keptArea += turned[f] ? -area : area;
    }
    const bool turnAll = closedSurface ? volume < 0.0 : keptArea < 0.0;
    for (const std::uint32_t f : surface) {
      if (turnAll) turned[f] ^= 1;
      out.sided[f] = consistent;
    }
    allClosed = allClosed && consistent && closedSurface;
  }
  for (std::size_t f = 0; f < faceCount; ++f) {
    if (out.faces[f].empty()) continue;
    if (turned[f]) std::reverse(out.faces[f].begin(), out.faces[f].end());
    out.normals[f] = newellNormal(out.faces[f], out.points);
  }

  const double creaseCos = std::cos(kCreaseDeg * M_PI / 180.0);
  out.closed = !sides.empty() && allClosed;
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j].a == sides[i].a && sides[j].b == sides[i].b) ++j;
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
      const glm::dvec3 n1 = e.facesAgree ? out.normals[e.faces[1]] : -out.normals[e.faces[1]];
      const bool sharp = glm::dot(out.normals[e.faces[0]], n1) < creaseCos;
      e.kind = j - i > 2 || sharp ? MeshEdges::Kind::Crease : MeshEdges::Kind::Smooth;
    }
    out.edges.push_back(e);
    i = j;
  }
  return out;
}

namespace {

// A mesh's contents as kept beside its edges: its points, and per face its
// corner count followed by its corners.
struct KeptMesh {
  std::vector<glm::dvec3> points;
  std::vector<std::uint32_t> faces;
  std::size_t faceCount = 0;
  std::shared_ptr<const MeshEdges> edges;
};

std::vector<std::uint32_t> flatFaces(const PolyMesh& mesh) {
  std::vector<std::uint32_t> out;
  std::size_t total = mesh.faces.size();
  for (const auto& f : mesh.faces) total += f.size();
  out.reserve(total);
  for (const auto& f : mesh.faces) {
    out.push_back(std::uint32_t(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Whether `mesh` holds, bit for bit, the contents kept: a compare of
// contiguous memory that stops at the first difference, several times
// cheaper than hashing the mesh, and never mistakes one mesh for another.
bool holds(const KeptMesh& kept, const PolyMesh& mesh) {
  if (kept.points.size() != mesh.points.size() || kept.faceCount != mesh.faces.size()) return false;
  if (!kept.points.empty() &&
      std::memcmp(kept.points.data(), mesh.points.data(), kept.points.size() * sizeof(glm::dvec3)) != 0)
    return false;
  const std::uint32_t* at = kept.faces.data();
  const std::uint32_t* const end = at + kept.faces.size();
  // Faces are short: compared inline, not through a call per face.
  for (const auto& f : mesh.faces) {
    if (at == end || *at != f.size() || std::size_t(end - at - 1) < f.size()) return false;
    ++at;
    std::uint32_t differ = 0;
    for (const std::uint32_t i : f) differ |= *at++ ^ i;
    if (differ != 0) return false;
  }
  return at == end;
}

}  // namespace

std::shared_ptr<const MeshEdges> meshEdgesOf(const PolyMesh& mesh) {
  // The few meshes used lately, the newest last: a run uses one, a test a
  // handful. Compared outside the lock.
  constexpr std::size_t kKept = 4;
  static std::mutex lock;
  static std::vector<std::shared_ptr<const KeptMesh>> kept;
  std::vector<std::shared_ptr<const KeptMesh>> candidates;
  {
    const std::lock_guard<std::mutex> hold(lock);
    candidates.assign(kept.rbegin(), kept.rend());
  }
  for (const auto& c : candidates)
    if (holds(*c, mesh)) {
      const std::lock_guard<std::mutex> hold(lock);
      const auto it = std::find(kept.begin(), kept.end(), c);
      if (it != kept.end()) std::rotate(it, it + 1, kept.end());
      return c->edges;
    }
  auto made = std::make_shared<KeptMesh>();
  made->points = mesh.points;
  made->faces = flatFaces(mesh);
  made->faceCount = mesh.faces.size();
  made->edges = std::make_shared<const MeshEdges>(findMeshEdges(mesh));
  const std::lock_guard<std::mutex> hold(lock);
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(made);
  return made->edges;
}

}  // namespace ot::track
