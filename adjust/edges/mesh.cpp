/*
 * Turns posed geometry into the indexed mesh that edge scoring works on. createMesh flattens the
 * submeshes into one vertex and face list, joins close vertices, closes cracks between borders if
 * asked, and moves ignored faces to the back. Visibility tables and occluders come from the whole
 * list; then the ignored tail is cut, and edges, triangles, planes and face types are built from
 * the rest. These arrays are tied together by polygon index, so no step after the partition may
 * reorder polygons. The projection and face-type functions take such arrays with one camera and
 * write into buffers the caller passes.
 */
#include "adjust/edges/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include <glm/geometric.hpp>
#include <glm/gtc/constants.hpp>

#include "adjust/edges/surface_sides.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/utils/progress_callback.h"

namespace edges {
namespace details {
namespace {

// Builds a float from its exact bits, so the constant does not depend on how a decimal literal is
// rounded.
float floatFromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Sort key along PLANE_NORMAL with its vertex; NaN keys go last and join
// nothing.
template <typename Scalar>
struct Keyed {
  Scalar key;
  std::uint32_t index;
};
using KeyedVertex = Keyed<float>;

// NaN is handled before any value comparison because std::sort needs a strict weak order, which
// plain < on NaN breaks. Equal keys fall back to the index, which makes the sweep order, and so
// the choice of surviving vertices, repeatable.
template <typename Scalar>
bool keyLess(const Keyed<Scalar>& a, const Keyed<Scalar>& b) {
  const bool an = std::isnan(a.key), bn = std::isnan(b.key);
  if (an != bn) return bn;
  if (!an && a.key != b.key) return a.key < b.key;
  return a.index < b.index;
}

// Marks a vertex that has no representative or new index yet.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// weldPoints in the points' own precision.
template <typename Point>
std::vector<std::uint32_t> weld(const std::vector<Point>& vertices, typename Point::value_type tolerance) {
  using Scalar = typename Point::value_type;
  // The sweep compares only keys along this direction. A key difference never exceeds the distance
  // between two points as long as the direction has unit length, so points outside the key window
  // can be skipped without measuring their distance.
  const Point along(PLANE_NORMAL);
  const std::size_t n = vertices.size();
  std::vector<Keyed<Scalar>> sorted(n);
  for (std::size_t i = 0; i < n; ++i)
    sorted[i] = {glm::dot(vertices[i], along), static_cast<std::uint32_t>(i)};
  std::sort(sorted.begin(), sorted.end(), keyLess<Scalar>);

  std::vector<std::uint32_t> representative(n, kNone);
  const Scalar tolerance2 = tolerance * tolerance;
  for (std::size_t s = 0; s < n; ++s) {
    const std::uint32_t current = sorted[s].index;
    // A joined vertex never gathers others, so joins do not chain. With tolerance 1 and points at
    // 0, 0.8 and 1.6 along the sweep, 0.8 joins 0 while 1.6 keeps its own place, although it is
    // within 1 of 0.8.
    if (representative[current] != kNone) continue;
    representative[current] = current;
    const Point& p = vertices[current];
    // Entries before s all have a representative already; the window ahead
    // ends at the first key not within the tolerance.
    for (std::size_t w = s + 1; w < n && std::fabs(sorted[w].key - sorted[s].key) < tolerance;
         ++w) {
      const std::uint32_t other = sorted[w].index;
      if (representative[other] != kNone) continue;
      const Point d = vertices[other] - p;
      // The distance test includes the tolerance itself, but the key window above is strict: with
      // tolerance 0 the window is empty and even equal points stay apart.
      if (glm::dot(d, d) <= tolerance2) representative[other] = current;
    }
  }
  return representative;
}

// (new -> input index, input -> new index) of vertices each joined to its
// `representative` (a survivor its own), survivors renumbered in input
// order.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> joiningMaps(
    const std::vector<std::uint32_t>& representative) {
  // Expects fully resolved input: each representative must be its own representative. For {0, 0,
  // 2} the survivors are 0 and 2, giving new-to-input {0, 2} and input-to-new {0, 0, 1}.
  const std::size_t n = representative.size();
  std::vector<std::uint32_t> representatives;
  for (std::size_t i = 0; i < n; ++i)
    if (representative[i] == i) representatives.push_back(static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> inputToNew(n, kNone);
  for (std::size_t k = 0; k < representatives.size(); ++k)
    inputToNew[representatives[k]] = static_cast<std::uint32_t>(k);
  // Updating in place is fine in any order, since a survivor's entry is replaced by itself.
  for (std::size_t i = 0; i < n; ++i) inputToNew[i] = inputToNew[representative[i]];
  return {std::move(representatives), std::move(inputToNew)};
}

// Compacts corners and faces in place and drops faces left with fewer than three corners. The ring
// 4, 4, 7, 9, 4 first becomes 4, 7, 9, 4 and then, with its closing repeat removed, 4, 7, 9.
void removeVertexDuplicates(std::vector<FaceRecord>& faces) {
  std::size_t kept = 0;
  for (std::size_t f = 0; f < faces.size(); ++f) {
    Polygon& p = faces[f].first;
    if (!p.empty()) {
      std::size_t last = 0;
      for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] != p[last]) p[++last] = p[i];
      p.resize(last + 1);
      // One pop is enough: neighbours already differ, so the new last corner cannot equal the
      // first.
      if (p.size() > 1 && p.back() == p.front()) p.pop_back();
    }
    if (p.size() < 3) continue;
    // Skips moving a face onto itself, which could leave it empty.
    if (kept != f) faces[kept] = std::move(faces[f]);
    ++kept;
  }
  faces.resize(kept);
}

// Ignores the face index, so two faces with the same corners count as duplicates even when they
// come from different input faces.
bool compareFacesOnly(const FaceRecord& a, const FaceRecord& b) { return a.first == b.first; }

// Keeps vertex newToInput[k] as vertex k and renames the faces' corners by
// inputToNew; then the faces' cleaning that joinVertices describes.
void renumberVertices(const std::vector<std::uint32_t>& newToInput,
                      const std::vector<std::uint32_t>& inputToNew, std::vector<glm::vec3>& vertices,
                      std::vector<FaceRecord>& faces) {
  // Copying forwards in place works because newToInput is strictly ascending: entry i is at least
  // i, so no vertex is overwritten before it has been read.
  for (std::size_t i = 0; i < newToInput.size(); ++i) vertices[i] = vertices[newToInput[i]];
  vertices.resize(newToInput.size());
  vertices.shrink_to_fit();
  for (FaceRecord& f : faces)
    for (std::uint32_t& idx : f.first) idx = idx < inputToNew.size() ? inputToNew[idx] : idx;
  // Must follow the renaming, since joining vertices is what makes corners repeat, and precede the
  // rotation, which then finds at least three corners in each face.
  removeVertexDuplicates(faces);
  // Starts each ring at its smallest corner, so 7, 2, 5 and 5, 7, 2 both become 2, 5, 7 and
  // compare equal. The winding is kept: 2, 7, 5 remains a different face.
  for (FaceRecord& f : faces)
    std::rotate(f.first.begin(), std::min_element(f.first.begin(), f.first.end()), f.first.end());
  // std::unique removes only adjacent repeats, so equal rings must be brought together first. The
  // first face of each run survives with its face index.
  std::sort(faces.begin(), faces.end());
  faces.erase(std::unique(faces.begin(), faces.end(), compareFacesOnly), faces.end());
}

// Kept faces first; returns the first ignored one. A two-ended partition:
// the first ignored face from the front is swapped with the last kept face
// from the back until the scans meet.
std::size_t partIgnorable(std::vector<FaceRecord>& faces, const rg::FaceIdSet& ignored) {
  std::size_t i = 0, j = faces.size();
  for (;;) {
    while (i < j && !ignored.contains(faces[i].second)) ++i;
    while (i < j && ignored.contains(faces[j - 1].second)) --j;
    // Faces before i are kept ones and faces from j on are ignored ones; when the two meet, every
    // face is classified.
    if (i >= j) return i;
    // Here face i is ignored and face j - 1 is kept, so they are two different faces and both
    // indices can step inwards. The swap breaks the sorted order of the faces.
    std::swap(faces[i], faces[j - 1]);
    ++i;
    --j;
  }
}

std::vector<Polygon> unzipFaces(const std::vector<FaceRecord>& faces) {
  std::vector<Polygon> polygons;
  polygons.reserve(faces.size());
  for (const FaceRecord& f : faces) polygons.push_back(f.first);
  return polygons;
}

using VertexPair = std::pair<std::uint32_t, std::uint32_t>;

// The border sides of the faces (a polygon side no other polygon has),
// and how near another border point must come to a point to close a crack
// at it.
struct BorderSides {
  // Holding both directions lets joinCracks find all border neighbours of a vertex with a single
  // search on the first element.
  std::vector<VertexPair> ends;  // each border side both ways round, sorted
  // Per vertex: kCrackOfBorder times its shortest border side; -1 for a
  // vertex on no border.
  std::vector<float> reach;
};

BorderSides findBorderSides(const std::vector<glm::vec3>& vertices,
                            const std::vector<FaceRecord>& faces) {
  const std::size_t n = vertices.size();
  // Every polygon side as (smaller, larger); sorted, a side found once is
  // a border.
  std::vector<VertexPair> sides;
  std::size_t corners = 0;
  for (const FaceRecord& f : faces) corners += f.first.size();
  sides.reserve(corners);
  for (const FaceRecord& f : faces)
    for (std::size_t i = 0; i < f.first.size(); ++i) {
      // The modulo closes the ring, pairing the last corner with the first.
      const std::uint32_t a = f.first[i], b = f.first[(i + 1) % f.first.size()];
      if (a != b && a < n && b < n) sides.emplace_back(std::min(a, b), std::max(a, b));
    }
  std::sort(sides.begin(), sides.end());
  BorderSides out;
  out.reach.assign(n, -1.0f);
  std::size_t borders = 0;
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j] == sides[i]) ++j;
    // Adds one only for a run of length one, a side that a single polygon has. This first pass
    // just sizes the list.
    borders += j - i == 1;
    i = j;
  }
  out.ends.reserve(2 * borders);
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && sides[j] == sides[i]) ++j;
    const auto [a, b] = sides[i];
    const float r = kCrackOfBorder * glm::length(vertices[a] - vertices[b]);
    // A side with a non-finite length is left out, so a NaN or infinite reach never enters the
    // comparisons that follow.
    if (j - i == 1 && std::isfinite(r)) {
      // The shortest side decides: a vertex with border sides of length 2 and 5 gets its reach
      // from the 2, which keeps fine detail from being closed over.
      for (const std::uint32_t v : {a, b})
        out.reach[v] = out.reach[v] < 0.0f ? r : std::min(out.reach[v], r);
      out.ends.emplace_back(a, b);
      out.ends.emplace_back(b, a);
    }
    i = j;
  }
  std::sort(out.ends.begin(), out.ends.end());
  return out;
}

// Border points near each other (each within the other's reach), a
// bounded number per point, found along PLANE_NORMAL as the weld does; as
// (smaller, larger), sorted.
std::vector<VertexPair> nearBorderPoints(const std::vector<glm::vec3>& vertices,
                                         const std::vector<float>& reach) {
  std::vector<KeyedVertex> sorted;
  for (std::size_t v = 0; v < vertices.size(); ++v)
    if (reach[v] >= 0.0f)
      sorted.push_back({glm::dot(vertices[v], PLANE_NORMAL), static_cast<std::uint32_t>(v)});
  std::sort(sorted.begin(), sorted.end(), keyLess<float>);
  // Limits the partners a point takes from later in the sweep, so a dense cluster cannot make the
  // pair list grow quadratically.
  constexpr std::size_t kMostNear = 8;
  std::vector<VertexPair> near;
  for (std::size_t s = 0; s < sorted.size(); ++s) {
    const std::uint32_t u = sorted[s].index;
    std::size_t found = 0;
    // reach[u] is wide enough as a window, because the distance allowed below is the smaller of
    // the two reaches and so never larger than reach[u].
    for (std::size_t w = s + 1; w < sorted.size() && found < kMostNear &&
                                std::fabs(sorted[w].key - sorted[s].key) <= reach[u];
         ++w) {
      const std::uint32_t v = sorted[w].index;
      const float within = std::min(reach[u], reach[v]);
      const glm::vec3 d = vertices[v] - vertices[u];
      if (glm::dot(d, d) > within * within) continue;
      near.emplace_back(std::min(u, v), std::max(u, v));
      ++found;
    }
  }
  // joinCracks looks pairs up by binary search, which needs this order. Pairs are unique already,
  // as w always runs ahead of s.
  std::sort(near.begin(), near.end());
  return near;
}

// Per vertex of `count`, the least vertex of the set it is joined to: near
// points are joined where they close a crack, a border side lying on
// another end to end (its other end near the other side's). Points that
// only meet (a door standing on a floor's corner) stay apart. Empty when
// nothing is joined.
std::vector<std::uint32_t> joinCracks(std::size_t count, const std::vector<VertexPair>& borderEnds,
                                      const std::vector<VertexPair>& near) {
  const auto isNear = [&](std::uint32_t a, std::uint32_t b) {
    // A shared vertex counts as near itself, so a crack that tapers to a common point is still
    // recognised.
    return a == b || std::binary_search(near.begin(), near.end(), std::make_pair(std::min(a, b), std::max(a, b)));
  };
  const auto borderNeighbours = [&](std::uint32_t v) {
    // (v, 0) is the least possible pair starting with v, so the search lands on v's first border
    // side.
    const auto lo = std::lower_bound(borderEnds.begin(), borderEnds.end(), std::make_pair(v, 0u));
    auto hi = lo;
    while (hi != borderEnds.end() && hi->first == v) ++hi;
    return std::make_pair(lo, hi);
  };
  std::vector<std::uint32_t> representative(count);
  for (std::size_t v = 0; v < count; ++v) representative[v] = static_cast<std::uint32_t>(v);
  // Finds the head of v's set and points the vertices it passes at their grandparents, which keeps
  // later walks short.
  const auto root = [&](std::uint32_t v) {
    while (representative[v] != v) v = representative[v] = representative[representative[v]];
    return v;
  };
  bool any = false;
  for (const auto& [u, v] : near) {
    const auto [ulo, uhi] = borderNeighbours(u);
    const auto [vlo, vhi] = borderNeighbours(v);
    bool crack = false;
    // Looks for a border side at u and one at v whose far ends are near too. With sides 1-2 and
    // 5-6 and near pairs (1, 5) and (2, 6), each pair confirms the other and both are joined. A
    // side that runs directly between u and v is excluded, as it is no second border.
    for (auto x = ulo; x != uhi && !crack; ++x)
      for (auto y = vlo; y != vhi && !crack; ++y)
        crack = x->second != v && y->second != u && isNear(x->second, y->second);
    if (!crack) continue;
    const std::uint32_t a = root(u), b = root(v);
    // The smaller head always wins, so each set is represented by its least vertex. Unlike the
    // weld, these joins do chain: a set can link points that are not near each other directly.
    if (a != b) representative[std::max(a, b)] = std::min(a, b);
    any = true;
  }
  if (!any) return {};
  // Flattens every chain to one step, because joiningMaps follows a representative only once.
  for (std::size_t v = 0; v < count; ++v) representative[v] = root(static_cast<std::uint32_t>(v));
  return representative;
}

// Uses corners 0, n / 3 and n - n / 3, spread around the ring: 0, 1, 2 for a triangle, 0, 1, 3 for
// a quad and 0, 2, 4 for a hexagon. Needs at least three corners, since below that the last index
// passes the end. Collinear corners give a zero cross product and a NaN normal.
glm::vec3 calcNormal(const Polygon& p, const std::vector<glm::vec3>& vertices) {
  const std::size_t n = p.size();
  const glm::vec3& a = vertices[p[0]];
  const glm::vec3& b = vertices[p[n / 3]];
  const glm::vec3& c = vertices[p[n - n / 3]];
  const glm::vec3 cr = glm::cross(b - a, c - a);
  return cr / glm::length(cr);
}

// An edge is sharp when its faces fold back on each other, leaving at most 45 degrees between
// them. Normals 150 degrees apart leave 30 and are sharp; a cube's edge, with normals 90 degrees
// apart, leaves 90 and is not.
void detectSharpEdges(const std::vector<glm::vec3>& vertices, const std::vector<Polygon>& polygons,
                      std::vector<EdgeInfo>& edges) {
  const float maxSharpAngle = glm::quarter_pi<float>();
  const float pi = glm::pi<float>();
  for (EdgeInfo& e : edges) {
    // Both face indices of a boundary edge name the same polygon, so there is no fold to measure.
    if (e.isBoundary) continue;
    const glm::vec3 u = calcNormal(polygons[e.face0], vertices);
    // Polygons that disagree in their order fold by the angle between
    // their normals with one turned round.
    const glm::vec3 w = calcNormal(polygons[e.face1], vertices) * (e.facesDisagree ? -1.0f : 1.0f);
    // Rounding may push the cosine of a full fold just past -1; NaN (a
    // degenerate polygon) stays NaN and the edge stays not sharp.
    const float cosine = std::clamp(glm::dot(u, w), -1.0f, 1.0f);
    const float angle = std::acos(cosine);
    e.isSharp = maxSharpAngle >= pi - angle;
  }
}

glm::vec2 project(const glm::vec3& v, const glm::mat4& m) {
  const glm::vec4 p = m * glm::vec4(v, 1.0f);
  return glm::vec2(p.x / p.w, p.y / p.w);
}

}  // namespace

// All three components are non-zero, so vertices of an axis-aligned wall do not share one key,
// which would widen the sweep windows. Other values would change the sweep order and with it which
// vertices survive a join.
const glm::vec3 PLANE_NORMAL(floatFromBits(0x3F49702Bu), floatFromBits(0x3EA23BA6u),
                             floatFromBits(0x3F079181u));

void flattenGeo(const rg::Geo& geo, std::vector<glm::vec3>& vertices,
                std::vector<FaceRecord>& faces) {
  std::vector<glm::vec3> points(geo.pBegin(), geo.pEnd());
  std::vector<FaceRecord> records;
  records.reserve(geo.facesCount());
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    const std::size_t meshPoints = mesh.pointsCount();
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
      // Corners go from mesh-local to flat indices. One corner out of range drops the whole face,
      // but the others keep the index geo assigns them, so ignored-face ids still match.
      Polygon polygon;
      bool valid = true;
      for (const std::uint32_t local : mesh.face(f)) {
        if (local >= meshPoints) {
          valid = false;
          break;
        }
        polygon.push_back(static_cast<std::uint32_t>(geo.flatPointIdx(m, local)));
      }
      if (valid) records.emplace_back(std::move(polygon), geo.flatFaceIdx(m, f));
    }
  }
  // The results are built aside and swapped in last, so the caller's lists stay as they were if an
  // allocation throws.
  vertices.swap(points);
  faces.swap(records);
}

std::vector<std::uint32_t> weldPoints(const std::vector<glm::vec3>& points, float tolerance) {
  return weld(points, tolerance);
}

std::vector<std::uint32_t> weldPoints(const std::vector<glm::dvec3>& points, double tolerance) {
  return weld(points, tolerance);
}

void joinVertices(float tolerance, std::vector<glm::vec3>& vertices,
                  std::vector<FaceRecord>& faces) {
  const auto [newToInput, inputToNew] = joiningMaps(weldPoints(vertices, tolerance));
  renumberVertices(newToInput, inputToNew, vertices, faces);
}

// Runs after joinVertices: only when neighbouring polygons share vertex indices are inner sides
// found twice and told apart from borders. Each early return leaves vertices and faces untouched.
void closeCracks(std::vector<glm::vec3>& vertices, std::vector<FaceRecord>& faces) {
  const BorderSides borders = findBorderSides(vertices, faces);
  if (borders.ends.empty()) return;
  const std::vector<VertexPair> near = nearBorderPoints(vertices, borders.reach);
  if (near.empty()) return;
  const std::vector<std::uint32_t> representative = joinCracks(vertices.size(), borders.ends, near);
  if (representative.empty()) return;
  const auto [newToInput, inputToNew] = joiningMaps(representative);
  renumberVertices(newToInput, inputToNew, vertices, faces);
}

std::vector<EdgeInfo> buildEdgeInfos(const std::vector<glm::vec3>& vertices,
                                     const std::vector<Polygon>& polygons, bool boundaryEdges) {
  // (smaller, larger, polygon) for every polygon side; sorted, the polygons
  // of one edge come in polygon order.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> sides;
  std::size_t total = 0;
  for (const Polygon& p : polygons) total += p.size();
  sides.reserve(total);
  for (std::size_t f = 0; f < polygons.size(); ++f) {
    const Polygon& p = polygons[f];
    for (std::size_t i = 0; i < p.size(); ++i) {
      const std::uint32_t a = p[i], b = p[(i + 1) % p.size()];
      // Ordering the two ends makes both polygons of an edge produce the same key, whichever way
      // round they run.
      sides.emplace_back(std::min(a, b), std::max(a, b), static_cast<std::uint32_t>(f));
    }
  }
  std::sort(sides.begin(), sides.end());
  std::vector<EdgeInfo> edges;
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i + 1;
    while (j < sides.size() && std::get<0>(sides[j]) == std::get<0>(sides[i]) &&
           std::get<1>(sides[j]) == std::get<1>(sides[i]))
      ++j;
    // Only a side with exactly two entries becomes an inner edge; one shared by three or more
    // polygons yields none. For triangles 0, 1, 2 and 0, 2, 3 the side (0, 2) is the inner edge,
    // and boundaryEdges adds the other four.
    if (j - i == 2) {
      EdgeInfo e;
      e.vertex0 = std::get<0>(sides[i]);
      e.vertex1 = std::get<1>(sides[i]);
      e.face0 = std::get<2>(sides[i]);
      e.face1 = std::get<2>(sides[i + 1]);
      edges.push_back(e);
    } else if (j - i == 1 && boundaryEdges && std::get<0>(sides[i]) != std::get<1>(sides[i])) {
      EdgeInfo e;
      e.vertex0 = std::get<0>(sides[i]);
      e.vertex1 = std::get<1>(sides[i]);
      // Naming the one polygon twice keeps both indices valid for code that reads face0 and face1.
      e.face0 = e.face1 = std::get<2>(sides[i]);
      e.isBoundary = true;
      edges.push_back(e);
    }
    i = j;
  }
  detectSharpEdges(vertices, polygons, edges);
  return edges;
}

// Gives one representative triangle per polygon, not a full triangulation, so triangle f always
// stands for polygon f. Its corners are those calcNormal uses. Polygons with fewer than three
// corners still get a zero-area entry to keep the indices aligned.
std::vector<glm::uvec3> triangulateFaces(const std::vector<Polygon>& polygons) {
  std::vector<glm::uvec3> triangles;
  triangles.reserve(polygons.size());
  for (const Polygon& p : polygons) {
    const std::size_t n = p.size();
    if (n >= 3)
      triangles.emplace_back(p[0], p[n / 3], p[n - n / 3]);
    else if (n > 0)
      triangles.emplace_back(p[0], p.back(), p.back());
    else
      triangles.emplace_back(0u, 0u, 0u);
  }
  return triangles;
}

// Plane f belongs to triangle f. A zero-area triangle gets a NaN normal, for which the comparison
// in detectTypesOfUnknownFaces is false.
std::vector<math::Plane> buildFacePlanes(const std::vector<glm::vec3>& vertices,
                                         const std::vector<glm::uvec3>& triangles) {
  std::vector<math::Plane> planes;
  planes.reserve(triangles.size());
  for (const glm::uvec3& t : triangles) {
    const glm::vec3& a = vertices[t.x];
    planes.push_back(
        math::Plane{a, glm::normalize(glm::cross(vertices[t.y] - a, vertices[t.z] - a))});
  }
  return planes;
}

void doProjection(const std::vector<glm::vec3>& vertices, const std::vector<std::uint32_t>& indices,
                  const glm::mat4& matrix, std::vector<glm::vec2>& projected) {
  // Only newly added entries are zeroed: in a reused buffer, vertices not listed in indices keep
  // their earlier positions.
  projected.resize(vertices.size(), glm::vec2(0.0f));
  for (const std::uint32_t i : indices)
    if (i < vertices.size()) projected[i] = project(vertices[i], matrix);
}

void doProjection(const std::vector<glm::vec3>& vertices, const glm::mat4& matrix,
                  std::vector<glm::vec2>& projected) {
  projected.resize(vertices.size(), glm::vec2(0.0f));
  for (std::size_t i = 0; i < vertices.size(); ++i) projected[i] = project(vertices[i], matrix);
}

void detectTypesOfFaces(const std::vector<glm::uvec3>& triangles,
                        const std::vector<glm::vec2>& projected, std::vector<std::uint8_t>& types) {
  types.resize(triangles.size());
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const glm::vec2& p = projected[triangles[t].x];
    const glm::vec2& q = projected[triangles[t].y];
    const glm::vec2& r = projected[triangles[t].z];
    // Twice the signed area: (0,0), (1,0), (0,1) gives 1 and so 0xF1, while the reverse order
    // gives -1 and 0xF0.
    const float area = (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
    // The negated comparison puts a NaN area, from a vertex without a finite projection, at 0xF1;
    // an exactly edge-on triangle gets 0xF0.
    types[t] = !(area <= 0.0f) ? std::uint8_t(0xF1) : std::uint8_t(0xF0);
  }
}

void detectTypesOfUnknownFaces(const std::vector<math::Plane>& planes,
                               const glm::vec3& cameraPosition,
                               const std::vector<std::uint32_t>& faceIndices,
                               std::vector<std::uint8_t>& types) {
  for (const std::uint32_t f : faceIndices) {
    // Bits are only added, so a low bit that is already set stays set whatever the plane says.
    types[f] |= 0xF0;
    // Positive when the camera is on the side the normal points to: with a plane through the
    // origin, normal +z and the camera at z = 5, the product is 5. A camera lying in the plane
    // does not set the bit.
    if (glm::dot(planes[f].normal, cameraPosition - planes[f].point) > 0.0f) types[f] |= 0x01;
  }
}

std::optional<Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                               utils::ProgressCallback& progress, const MeshOptions& options) {
  Mesh mesh;
  std::vector<FaceRecord> faces;
  flattenGeo(geo, mesh.vertices, faces);
  joinVertices(kJoinTolerance, mesh.vertices, faces);
  if (options.boundaryEdges) closeCracks(mesh.vertices, faces);
  // The partition comes after the joins because renumberVertices sorts the faces, which would mix
  // the ignored ones back in.
  const std::size_t boundary = partIgnorable(faces, ignoredFaces);
  std::vector<Polygon> polygons = unzipFaces(faces);
  faces.clear();
  faces.shrink_to_fit();
  // A model whose borders are edges shows both sides of its open surfaces;
  // only where nearer faces hide samples (occlusion): the tables hide whole
  // faces only, and the far side of an open part seen through its opening
  // (a tube's far walls) would otherwise pull the pose.
  std::vector<std::uint8_t> twoSided;
  if (options.boundaryEdges && options.occlusion)
    twoSided = orientSurfaces(mesh.vertices, polygons);

  utils::ProgressIntervalWrapper visibilityProgress(progress, 0.0, 0.5);
  utils::ProgressIntervalWrapper typesProgress(progress, 0.5, 1.0);
  try {
    if (options.viewTables) {
      // Gets all polygons, ignored ones included, so that ignored faces can still hide others.
      precalc::FaceVisibilityChecker visibility(polygons, mesh.vertices, 3, visibilityProgress,
                                                twoSided);
      mesh.visibilityChecker = std::move(visibility);
    }
    // Copied before the cut below, for the same reason.
    if (options.occlusion) mesh.occluderFaces = polygons;
    // The ignored faces form the tail, so cutting it leaves the indices of kept polygons unchanged
    // and still valid in the visibility table, twoSided and occluderFaces.
    polygons.resize(boundary);
    mesh.edgeInfos = buildEdgeInfos(mesh.vertices, polygons, options.boundaryEdges);
    // buildEdgeInfos has already judged sharpness, but without the marks set here; when this call
    // reports a change, the angles have to be measured again.
    if (markTwoSidedEdges(polygons, twoSided, mesh.edgeInfos))
      detectSharpEdges(mesh.vertices, polygons, mesh.edgeInfos);
    mesh.triangles = triangulateFaces(polygons);
    mesh.planes = buildFacePlanes(mesh.vertices, mesh.triangles);
    if (options.viewTables) {
      // Reads the visibility checker stored above, as well as the triangles and edges, so it has
      // to be built last.
      precalc::FaceTypeCheckerComposition types(mesh.triangles, mesh.vertices, mesh.edgeInfos,
                                                mesh.visibilityChecker, 3, typesProgress);
      mesh.typeChecker = std::move(types);
    } else {
      mesh.typeChecker = precalc::FaceTypeCheckerComposition::withoutTables(
          mesh.triangles.size(), mesh.vertices.size(), mesh.edgeInfos.size());
      // Without tables neither progress interval is used, so completion is reported once here,
      // which also gives the caller a chance to abort.
      if (progress.setProgressAndCheckAbort(1.0)) return std::nullopt;
    }
  } catch (const precalc::CalculationIterrupt&) {
    // An interruption while either table is built ends here, and the half-built mesh is discarded.
    return std::nullopt;
  }
  return mesh;
}

}  // namespace details

std::shared_ptr<details::Mesh> createMesh(const rg::Geo& geo, const rg::FaceIdSet& ignoredFaces,
                                          utils::ProgressCallback& progress,
                                          const details::MeshOptions& options) {
  std::optional<details::Mesh> mesh = details::createMesh(geo, ignoredFaces, progress, options);
  // An aborted build reaches the caller as a null pointer, which differs from the valid but empty
  // mesh of createEmptyMesh.
  if (!mesh) return nullptr;
  return std::make_shared<details::Mesh>(std::move(*mesh));
}

std::shared_ptr<details::Mesh> createEmptyMesh() { return std::make_shared<details::Mesh>(); }

}  // namespace edges
