#include "core/partition/non_convex_faces.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/ext/vector_double2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/mesh_builder.h"
#include "core/partition/convex_partition.h"
#include "core/threading/parallel_for_with_caller.h"
#include "ndk/Box.h"

namespace rg::detail {
namespace {

using Corners = std::vector<std::size_t>;  // positions within one face
using PointsRange = utils::Range<Mesh::ConstPointsIt>;

DD::Image::Vector3 toVector3(const glm::vec3& p) { return {p.x, p.y, p.z}; }
glm::vec3 toVec3(const DD::Image::Vector3& v) { return {v.x, v.y, v.z}; }

// Positions of the corners kept: each corner whose point differs from that
// of the corner kept before it, then without a last one equal to the first.
void uniqueCorners(Mesh::ConstFaceView face, PointsRange points, Corners& corners) {
  corners.clear();
  const std::size_t n = face.size();
  if (n == 0) return;
  corners.push_back(0);
  for (std::size_t k = 1; k < n; ++k)
    if (points[face[k]] != points[face[corners.back()]]) corners.push_back(k);
  if (points[face[corners.back()]] == points[face[corners.front()]]) corners.pop_back();
}

// The axes (u, v) of the plane of a box's two largest extents `d`: the
// smallest dropped, ties dropping X before Y before Z.
void planeAxes(const glm::vec3& d, int& u, int& v) {
  if (d.x <= d.y && d.x <= d.z) {
    u = 2;
    v = 1;
  } else if (d.y <= d.z) {
    u = 0;
    v = 2;
  } else {
    u = 0;
    v = 1;
  }
}

// The corners in the plane of the box's two largest extents (the smallest
// dropped; ties drop X before Y before Z), centred on the box and scaled by
// one over its diagonal.
void toPlaneFace(Mesh::ConstFaceView face, const Corners& corners, PointsRange points,
                 const DD::Image::Box3& box, std::vector<glm::vec2>& plane) {
  const glm::vec3 lo = toVec3(box.min());
  const glm::vec3 hi = toVec3(box.max());
  const glm::vec3 c = (lo + hi) * 0.5f;
  const glm::vec3 d = hi - lo;
  int u;
  int v;
  planeAxes(d, u, v);
  const float s = 0.5f / (0.5f * std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
  plane.clear();
  for (const std::size_t k : corners) {
    const glm::vec3& p = points[face[k]];
    plane.emplace_back((p[u] - c[u]) * s, (p[v] - c[v]) * s);
  }
}

// How a quad's plane corners turn: each turn counts only when it exceeds
// the rounding of the partition's orientation tests by far (the corners are
// within about 0.5 of the origin, so a cross product is off by less than
// 1e-15). With every turn that clear, the exact and the rounded tests agree
// on every triple of corners.
//  - all four turns of one sign: convex; the optimal partition of such a
//    quad is the quad itself, its corners in order;
//  - three of one sign and one of the other: a simple quad (a self-crossing
//    one turns two and two) with one reflex corner R; its optimal partition
//    is the two triangles on the diagonal from R to the corner opposite;
//  - two and two: a self-crossing quad, which the partition refuses (every
//    orientation test on four corners is one of the four turns, up to
//    sign, so its crossing test is exact too): the face stays whole.
// reflex receives R's position in the quad's counter-clockwise order (the
// plane order, reversed when the majority of turns is clockwise).
enum class QuadShape { Convex, OneReflex, Crossed, Other };

// The shape of a quad from the signs of its four turns: how many clear the
// margin each way, and the corner of the last of each sign (-1: none).
QuadShape shapeOfTurns(int positive, int negative, int lastPositive, int lastNegative, int& reflex,
                       bool& clockwise) {
  if (positive == 4 || negative == 4) return QuadShape::Convex;
  if (positive == 3 && negative == 1) {
    clockwise = false;
    reflex = lastNegative;
    return QuadShape::OneReflex;
  }
  if (negative == 3 && positive == 1) {
    clockwise = true;
    reflex = 3 - lastPositive;  // its position once the order is reversed
    return QuadShape::OneReflex;
  }
  if (positive == 2 && negative == 2) return QuadShape::Crossed;
  return QuadShape::Other;
}

QuadShape classifyQuad(const std::vector<glm::vec2>& plane, int& reflex, bool& clockwise) {
  constexpr double kMargin = 1e-10;
  int positive = 0;
  int negative = 0;
  int lastPositive = -1;
  int lastNegative = -1;
  for (int k = 0; k < 4; ++k) {
    const glm::dvec2 a(plane[static_cast<std::size_t>(k)]);
    const glm::dvec2 b(plane[static_cast<std::size_t>((k + 1) % 4)]);
    const glm::dvec2 c(plane[static_cast<std::size_t>((k + 2) % 4)]);
    if (!std::isfinite(a.x) || !std::isfinite(a.y)) return QuadShape::Other;
    const double turn = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    // The turn at corner k + 1.
    if (turn > kMargin) {
      ++positive;
      lastPositive = (k + 1) % 4;
    } else if (turn < -kMargin) {
      ++negative;
      lastNegative = (k + 1) % 4;
    }
  }
  return shapeOfTurns(positive, negative, lastPositive, lastNegative, reflex, clockwise);
}

// A quad's shape answered in a byte: the shape in bits 0-1, the
// reflex corner in bits 2-3, clockwise in bit 4.
using QuadCode = std::uint8_t;
constexpr QuadCode kQuadShapeMask = 0x3;

QuadCode packQuad(QuadShape shape, int reflex, bool clockwise) {
  return static_cast<QuadCode>(static_cast<int>(shape) | (reflex << 2) | (clockwise ? 0x10 : 0));
}
QuadShape shapeOf(QuadCode code) { return static_cast<QuadShape>(code & kQuadShapeMask); }
int reflexOf(QuadCode code) { return (code >> 2) & 0x3; }
bool clockwiseOf(QuadCode code) { return (code & 0x10) != 0; }

// shapeOfTurns for every pair of turn masks: bit k of the positive
// (negative) mask set when the turn at corner k + 1 clears the margin that
// way. The last turn of a sign is then its highest bit.
const std::array<QuadCode, 256>& quadCodes() {
  static const std::array<QuadCode, 256> table = [] {
    std::array<QuadCode, 256> t{};
    for (int positiveMask = 0; positiveMask < 16; ++positiveMask)
      for (int negativeMask = 0; negativeMask < 16; ++negativeMask) {
        int positive = 0;
        int negative = 0;
        int lastPositive = -1;
        int lastNegative = -1;
        for (int k = 0; k < 4; ++k) {
          if (positiveMask & (1 << k)) {
            ++positive;
            lastPositive = (k + 1) % 4;
          }
          if (negativeMask & (1 << k)) {
            ++negative;
            lastNegative = (k + 1) % 4;
          }
        }
        int reflex = 0;
        bool clockwise = false;
        const QuadShape shape =
            (positiveMask & negativeMask) != 0
                ? QuadShape::Other  // a turn cannot clear the margin both ways
                : shapeOfTurns(positive, negative, lastPositive, lastNegative, reflex, clockwise);
        t[static_cast<std::size_t>(positiveMask | (negativeMask << 4))] =
            packQuad(shape, reflex, clockwise);
      }
    return t;
  }();
  return table;
}

// classifyQuad straight from the corners of a face of four points, without
// the plane coordinates of toPlaneFace: the same plane (the box's two
// largest extents, chosen by the same rule), the turns in double on the
// unscaled coordinates, each required to exceed 1e-5 of the squared box
// diagonal D^2. toPlaneFace centres and scales by 1 / D in single
// precision, which moves a turn (there turn / D^2, corners within 0.5 of
// the origin) by under 1e-6: the turns there have the same signs and clear
// classifyQuad's margin by far, so this answer is classifyQuad's and the
// partition's. Anything less clear, and non-finite corners, answer Other
// (the caller goes the long way).
//
// Without branches on the data (a posed mesh scatters the shapes at
// random, and a mispredicted branch per turn would cost more than the
// arithmetic): the plane axes and the turn signs are selected and counted
// arithmetically, the shape looked up in quadCodes().
QuadCode classifyQuadCode(const glm::vec3& q0, const glm::vec3& q1, const glm::vec3& q2,
                          const glm::vec3& q3, const std::array<QuadCode, 256>& codes) {
  // In corner order: a NaN coordinate is passed over the same way by every
  // reading of the box.
  const glm::vec3 lo = glm::min(glm::min(glm::min(q0, q1), q2), q3);
  const glm::vec3 hi = glm::max(glm::max(glm::max(q0, q1), q2), q3);
  const glm::vec3 d = hi - lo;
  // planeAxes: drop X when it is the smallest, else Y when not above Z.
  const bool dropX = d.x <= d.y && d.x <= d.z;
  const bool dropY = !dropX && d.y <= d.z;
  const int u = dropX ? 2 : 0;
  const int v = dropY ? 2 : 1;
  const double margin =
      1e-5 * (double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
  if (!std::isfinite(margin)) return packQuad(QuadShape::Other, 0, false);
  const glm::vec3* q[4] = {&q0, &q1, &q2, &q3};
  double pu[4];
  double pv[4];
  for (int k = 0; k < 4; ++k) {
    const float* c = &q[k]->x;
    pu[k] = c[u];
    pv[k] = c[v];
  }
  int positiveMask = 0;
  int negativeMask = 0;
  for (int k = 0; k < 4; ++k) {
    const int a = k;
    const int b = (k + 1) & 3;
    const int c = (k + 2) & 3;
    const double turn = (pu[b] - pu[a]) * (pv[c] - pv[a]) - (pv[b] - pv[a]) * (pu[c] - pu[a]);
    positiveMask |= static_cast<int>(turn > margin) << k;
    negativeMask |= static_cast<int>(turn < -margin) << k;
  }
  return codes[static_cast<std::size_t>(positiveMask | (negativeMask << 4))];
}

// classifyQuadCode for four quads at once, one per lane of 4-wide float and
// double vectors (GCC/Clang vector extension): corners[k][l] is corner k of
// quad l. Every lane computes exactly the scalar expressions (the same
// min/max order, the same double products and sums, selects in place of
// the branches), so each code is the one classifyQuadCode gives.
void classifyQuadCodes4(const glm::vec3* const (&corners)[4][4],
                        const std::array<QuadCode, 256>& codes, QuadCode (&out)[4]) {
  using Floats = float __attribute__((vector_size(16)));
  using Doubles = double __attribute__((vector_size(32)));
  using Wide = std::int64_t __attribute__((vector_size(32)));
  Floats x[4], y[4], z[4];
  for (int k = 0; k < 4; ++k) {
    const glm::vec3* const(&c)[4] = corners[k];
    x[k] = Floats{c[0]->x, c[1]->x, c[2]->x, c[3]->x};
    y[k] = Floats{c[0]->y, c[1]->y, c[2]->y, c[3]->y};
    z[k] = Floats{c[0]->z, c[1]->z, c[2]->z, c[3]->z};
  }
  // glm::min(a, b) is b < a ? b : a and glm::max(a, b) is a < b ? b : a,
  // per component, folded over the corners in order.
  Floats loX = x[0], loY = y[0], loZ = z[0], hiX = x[0], hiY = y[0], hiZ = z[0];
  for (int k = 1; k < 4; ++k) {
    loX = x[k] < loX ? x[k] : loX;
    loY = y[k] < loY ? y[k] : loY;
    loZ = z[k] < loZ ? z[k] : loZ;
    hiX = hiX < x[k] ? x[k] : hiX;
    hiY = hiY < y[k] ? y[k] : hiY;
    hiZ = hiZ < z[k] ? z[k] : hiZ;
  }
  const Floats dx = hiX - loX, dy = hiY - loY, dz = hiZ - loZ;
  const auto dropX = (dx <= dy) & (dx <= dz);
  const auto dropY = ~dropX & (dy <= dz);
  const Doubles ddx = __builtin_convertvector(dx, Doubles);
  const Doubles ddy = __builtin_convertvector(dy, Doubles);
  const Doubles ddz = __builtin_convertvector(dz, Doubles);
  const Doubles margin = 1e-5 * (ddx * ddx + ddy * ddy + ddz * ddz);
  const Wide finite = (margin - margin) == Doubles{0, 0, 0, 0};
  Doubles pu[4], pv[4];
  for (int k = 0; k < 4; ++k) {
    pu[k] = __builtin_convertvector(dropX ? z[k] : x[k], Doubles);
    pv[k] = __builtin_convertvector(dropY ? z[k] : y[k], Doubles);
  }
  Wide positive{0, 0, 0, 0};
  Wide negative{0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const int a = k;
    const int b = (k + 1) & 3;
    const int c = (k + 2) & 3;
    const Doubles turn = (pu[b] - pu[a]) * (pv[c] - pv[a]) - (pv[b] - pv[a]) * (pu[c] - pu[a]);
    const std::int64_t bit = std::int64_t{1} << k;
    positive |= (turn > margin) & bit;
    negative |= (turn < -margin) & bit;
  }
  for (int l = 0; l < 4; ++l)
    out[l] = finite[l] ? codes[static_cast<std::size_t>(positive[l] | (negative[l] << 4))]
                       : packQuad(QuadShape::Other, 0, false);
}

// The two triangles of a quad with one reflex corner (reflexQuadPieces on
// the corners 0 to 3), as corner positions.
using Triangle = std::array<std::size_t, 3>;
void reflexQuadTriangles(int reflex, bool clockwise, Triangle (&pieces)[2]) {
  const auto ccw = [clockwise](int k) { return static_cast<std::size_t>(clockwise ? 3 - k : k); };
  if (reflex % 2 == 0) {
    pieces[0] = {ccw(0), ccw(2), ccw(3)};
    pieces[1] = {ccw(0), ccw(1), ccw(2)};
  } else {
    pieces[0] = {ccw(0), ccw(1), ccw(3)};
    pieces[1] = {ccw(1), ccw(2), ccw(3)};
  }
  if (clockwise)
    for (Triangle& piece : pieces) std::reverse(piece.begin(), piece.end());
}

// The two pieces of a quad with one reflex corner, as documented at
// toConvexFaces; `corners` are the quad's corner positions in plane order.
void reflexQuadPieces(const Corners& corners, int reflex, bool clockwise,
                      std::vector<Corners>& parts) {
  // Counter-clockwise position k holds corner ccw(k).
  const auto ccw = [&corners, clockwise](int k) {
    return corners[static_cast<std::size_t>(clockwise ? 3 - k : k)];
  };
  parts.resize(2);
  if (reflex % 2 == 0) {
    parts[0].assign({ccw(0), ccw(2), ccw(3)});
    parts[1].assign({ccw(0), ccw(1), ccw(2)});
  } else {
    parts[0].assign({ccw(0), ccw(1), ccw(3)});
    parts[1].assign({ccw(1), ccw(2), ccw(3)});
  }
  if (clockwise)
    for (Corners& piece : parts) std::reverse(piece.begin(), piece.end());
}

// Convex pieces of the face as lists of corner positions; empty when the
// face is to stay whole.
// `plane` is scratch space.
// With quadShortcuts, quads that classifyQuad recognises are answered
// without building the partition, with the pieces the partition gives
// them: none (the face stays whole) for a convex quad, and for one reflex
// corner R (counter-clockwise order c0..c3) the piece on the closing edge
// first, each piece's corners in ascending order: {c0, c2, c3} then
// {c0, c1, c2} when R is c0 or c2, {c0, c1, c3} then {c1, c2, c3} when R is
// c1 or c3; clockwise faces take the counter-clockwise order reversed and
// each piece reversed back, as below.
// The pieces go to `parts` (its inner lists reused); false when the face is
// to stay whole.
bool toConvexFaces(Mesh::ConstFaceView face, const Corners& corners, PointsRange points,
                   std::vector<glm::vec2>& plane, bool quadShortcuts,
                   std::vector<Corners>& parts) {
  DD::Image::Box3 box(toVector3(points[face[corners[0]]]));
  for (std::size_t k = 1; k < corners.size(); ++k) box.expand(toVector3(points[face[corners[k]]]));
  const float halfDiagonal = 0.5f * glm::length(toVec3(box.max()) - toVec3(box.min()));
  if (halfDiagonal == 0.0f) return false;

  toPlaneFace(face, corners, points, box, plane);
  if (quadShortcuts && corners.size() == 4) {
    int reflex = 0;
    bool clockwise = false;
    switch (classifyQuad(plane, reflex, clockwise)) {
      case QuadShape::Convex:
      case QuadShape::Crossed:
        return false;
      case QuadShape::OneReflex:
        reflexQuadPieces(corners, reflex, clockwise, parts);
        return true;
      case QuadShape::Other:
        break;
    }
  }
  partition::TPPLPoly poly;
  poly.Init(corners.size());
  for (std::size_t k = 0; k < corners.size(); ++k) {
    poly[k].x = static_cast<double>(plane[k].x);
    poly[k].y = static_cast<double>(plane[k].y);
    poly[k].id = static_cast<int>(corners[k]);
  }
  const int orientation = poly.GetOrientation();
  if (orientation == 0) return false;
  const bool turned = orientation == partition::TPPL_CW;
  if (turned) poly.Invert();

  std::list<partition::TPPLPoly> pieces;
  if (partition::TPPLPartition().ConvexPartition_OPT(&poly, &pieces) == 0) return false;
  parts.resize(pieces.size());
  std::size_t i = 0;
  for (const partition::TPPLPoly& part : pieces) {
    Corners& piece = parts[i++];
    piece.clear();
    for (std::size_t k = 0; k < part.GetNumPoints(); ++k)
      piece.push_back(static_cast<std::size_t>(part[k].id));
    if (turned) std::reverse(piece.begin(), piece.end());
  }
  return !parts.empty();
}

// The faces of a mesh as transformNonConvexFaces emits them, with the
// vertex-based normals and uvs that follow their corners.
struct EmittedFaces {
  std::vector<std::uint32_t> vertices;
  std::vector<std::size_t> starts;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  // Faces [tailFrom, tailTo) of the mesh follow the ones above unchanged.
  std::size_t tailFrom = 0;
  std::size_t tailTo = 0;
};

// Where face f (or, for f = facesCount(), the end) starts in the mesh's
// vertex list.
std::size_t vertexOffset(const Mesh& mesh, std::size_t f) {
  if (f >= mesh.facesCount()) return mesh.verticesCount();
  return static_cast<std::size_t>(mesh.face(f).begin() - mesh.face(0).begin());
}

template <class CornerList>
void emitFace(const Mesh& mesh, std::size_t f, const CornerList& corners, EmittedFaces& out) {
  if (mesh.normalsAttribute() == VERTEX_BASED)
    for (const std::size_t k : corners) out.normals.push_back(mesh.normal(f, k));
  if (mesh.uvsAttribute() == VERTEX_BASED)
    for (const std::size_t k : corners) out.uvs.push_back(mesh.uv(f, k));
  out.starts.push_back(out.vertices.size());
  for (const std::size_t k : corners) out.vertices.push_back(mesh.facePoint(f, k));
}

// Faces [first, last) of the mesh emitted as documented into `out`; true
// when one of them changed (lost a corner or was split).
bool emitFaces(const Mesh& mesh, std::size_t first, std::size_t last, bool quadShortcuts,
               EmittedFaces& out) {
  const PointsRange points(mesh.pBegin(), mesh.pEnd());
  const std::size_t faces = last - first;
  out.starts.reserve(faces + faces / 8);
  out.vertices.reserve(4 * faces + faces / 2);
  Corners corners;
  std::vector<glm::vec2> plane;
  std::vector<Corners> parts;
  bool changed = false;
  const Corners quadCorners{0, 1, 2, 3};
  const bool vertexAttributes =
      mesh.normalsAttribute() == VERTEX_BASED || mesh.uvsAttribute() == VERTEX_BASED;
  // Whole quads without attributes to carry are not copied one by one:
  // faces [out.tailFrom, f) are such a run, copied in one go when another
  // face comes (copyRun) or left to the joiner at the end, which needs
  // them only when some face of the mesh changed.
  out.tailFrom = first;
  out.tailTo = first;
  const auto copyRun = [&](std::size_t f) {
    if (out.tailFrom == f) return;
    const std::size_t base = vertexOffset(mesh, out.tailFrom);
    const std::size_t shift = out.vertices.size();
    for (std::size_t g = out.tailFrom; g < f; ++g)
      out.starts.push_back(vertexOffset(mesh, g) - base + shift);
    const Mesh::ConstFaceView a = mesh.face(out.tailFrom);
    const Mesh::ConstFaceView b = mesh.face(f - 1);
    out.vertices.insert(out.vertices.end(), a.begin(), b.end());
    out.tailFrom = f;
  };
  // Quads are classified first, in one pass without branches on their
  // shapes (classifyQuadCode); faces of other sizes get Other.
  std::vector<QuadCode> shapes(faces, packQuad(QuadShape::Other, 0, false));
  if (quadShortcuts) {
    // Four quads at a time; the last few (and meshes of few quads) one by
    // one.
    const std::array<QuadCode, 256>& codes = quadCodes();
    const glm::vec3* corners[4][4];
    std::size_t batch[4];
    int filled = 0;
    for (std::size_t f = first; f < last; ++f) {
      const Mesh::ConstFaceView face = mesh.face(f);
      if (face.size() != 4) continue;
      const std::uint32_t* c = &*face.begin();
      for (int k = 0; k < 4; ++k) corners[k][filled] = &points[c[k]];
      batch[filled++] = f;
      if (filled < 4) continue;
      QuadCode got[4];
      classifyQuadCodes4(corners, codes, got);
      for (int l = 0; l < 4; ++l) shapes[batch[l] - first] = got[l];
      filled = 0;
    }
    for (int l = 0; l < filled; ++l)
      shapes[batch[l] - first] = classifyQuadCode(*corners[0][l], *corners[1][l],
                                                  *corners[2][l], *corners[3][l], codes);
  }
  for (std::size_t f = first; f < last; ++f) {
    const QuadCode code = shapes[f - first];
    const QuadShape shape = shapeOf(code);
    if (shape != QuadShape::Other) {
      // Four clearly turning corners are four distinct ones: all are kept.
      if (shape == QuadShape::Convex || shape == QuadShape::Crossed) {
        if (vertexAttributes) {
          emitFace(mesh, f, quadCorners, out);
          out.tailFrom = f + 1;
        }
        continue;
      }
      copyRun(f);
      Triangle pieces[2];
      reflexQuadTriangles(reflexOf(code), clockwiseOf(code), pieces);
      for (const Triangle& piece : pieces) emitFace(mesh, f, piece, out);
      out.tailFrom = f + 1;
      changed = true;
      continue;
    }
    const Mesh::ConstFaceView face = mesh.face(f);
    copyRun(f);
    uniqueCorners(face, points, corners);
    if (corners.size() != face.size()) changed = true;
    if (corners.size() >= 4) {
      if (toConvexFaces(face, corners, points, plane, quadShortcuts, parts)) {
        // A single piece holding every corner in order is the face itself.
        if (parts.size() != 1 || parts.front() != corners) changed = true;
        for (const Corners& part : parts) emitFace(mesh, f, part, out);
        out.tailFrom = f + 1;
        continue;
      }
    }
    emitFace(mesh, f, corners, out);
    out.tailFrom = f + 1;
  }
  out.tailTo = last;
  return changed;
}

// Faces per chunk when a mesh's faces are emitted on the default pool.
constexpr std::size_t kFacesChunk = 8192;

// The mesh with its faces emitted as documented, or nothing when every face
// comes out as it went in (all corners kept, none split). Large meshes are
// emitted in chunks of consecutive faces on the default pool and joined in
// order, so the result does not depend on the thread count.
// With `owner` (the mesh itself, in place), its points and per-point
// attributes are moved into the result instead of copied once the faces are
// emitted; it is left without them.
std::optional<Mesh> transformNonConvexFaces(const Mesh& mesh, bool quadShortcuts,
                                            Mesh* owner = nullptr) {
  const std::size_t faces = mesh.facesCount();
  const std::size_t chunks = std::max<std::size_t>(
      1, std::min<std::size_t>(cn::threading::CONCURRENCY_LEVEL, faces / kFacesChunk));
  std::vector<EmittedFaces> out(chunks);
  std::vector<char> chunkChanged(chunks, 0);
  const auto emitChunk = [&](std::size_t c) {
    chunkChanged[c] = emitFaces(mesh, faces * c / chunks, faces * (c + 1) / chunks,
                                quadShortcuts, out[c]);
  };
  if (chunks == 1)
    emitChunk(0);
  else
    cn::threading::parallelForWithCaller(chunks, emitChunk);
  // A list left behind under NOT_PRESENTED is dropped by the rebuild.
  bool changed = (mesh.normalsAttribute() == NOT_PRESENTED && mesh.normalsCount() != 0) ||
                 (mesh.uvsAttribute() == NOT_PRESENTED && mesh.uvsCount() != 0);
  for (const char c : chunkChanged) changed = changed || c != 0;
  if (!changed) return std::nullopt;
  // The faces of `mesh` are still read below (runs left as they were):
  // only its points and per-point attributes may go.
  constexpr std::uint64_t kTaken = MeshBuilder::COPY_POINTS | MeshBuilder::COPY_POINT_BASED_ATTRIBUTES;
  MeshBuilder builder = owner ? MeshBuilder(std::move(*owner), kTaken) : MeshBuilder(mesh, kTaken);
  std::size_t emittedFaces = 0;
  std::size_t emittedVertices = 0;
  for (const EmittedFaces& part : out) {
    emittedFaces += part.starts.size() + (part.tailTo - part.tailFrom);
    emittedVertices += part.vertices.size();
    if (part.tailTo != part.tailFrom)
      emittedVertices += vertexOffset(mesh, part.tailTo) - vertexOffset(mesh, part.tailFrom);
  }
  builder.reserve(0, emittedFaces, emittedVertices);
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  for (EmittedFaces& part : out) {
    builder.addFlatFaces(part.vertices.data(), part.vertices.size(), part.starts.data(),
                         part.starts.size());
    builder.addFacesOf(mesh, part.tailFrom, part.tailTo);
    normals.insert(normals.end(), part.normals.begin(), part.normals.end());
    uvs.insert(uvs.end(), part.uvs.begin(), part.uvs.end());
  }
  if (mesh.normalsAttribute() == VERTEX_BASED)
    builder.setNormalsAttribute(VERTEX_BASED, std::move(normals));
  if (mesh.uvsAttribute() == VERTEX_BASED) builder.setUvsAttribute(VERTEX_BASED, std::move(uvs));
  return builder.mesh();
}

}  // namespace

Geo transformNonConvexFaces(const Geo& geo) {
  Geo result(geo);
  transformNonConvexFacesInPlace(result);
  return result;
}

void transformNonConvexFacesInPlace(Geo& geo, bool quadShortcuts) {
  std::vector<std::optional<Mesh>> changed(geo.meshesCount());
  bool any = false;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    changed[m] = transformNonConvexFaces(geo.mesh(m), quadShortcuts, &geo.mesh(m));
    any = any || changed[m].has_value();
  }
  if (!any) return;
  // Face counts changed: the cumulative counts are rebuilt with the meshes
  // (moved, not copied).
  Geo result;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    result.addMesh(changed[m] ? std::move(*changed[m]) : std::move(geo.mesh(m)));
  geo = std::move(result);
}

}  // namespace rg::detail
