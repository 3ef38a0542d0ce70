// The steps findMeshEdges takes, each on its own.
#include "tools/track/detail/mesh_edge_steps.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "tests/tools/track/support/open_surfaces.h"

namespace ot::track::detail {
namespace {

using Faces = std::vector<std::vector<std::uint32_t>>;

// Points within kWeldOfSize of the box's diagonal (every coordinate) are
// one point, at the position of the one that gathered them (the first
// along the weld's direction); farther ones, and points that are not
// finite, are points of their own.
TEST(MeshEdgeSteps, WeldJoinsPointsWithinAMillionthOfTheMeshsSize) {
  const double diagonal = std::sqrt(3.0) * 10.0;  // the box [0, 10]^3
  const double near = 0.5 * kWeldOfSize * diagonal, far = 2.0 * kWeldOfSize * diagonal;
  // Within it in every coordinate, though farther apart than it.
  const double corner = 0.9 * kWeldOfSize * diagonal;
  const std::vector<glm::dvec3> points = {
      {0.0, 0.0, 0.0},   {10.0, 10.0, 10.0}, {near, 0.0, -near}, {far, 0.0, 0.0},
      {NAN, 0.0, 0.0},   {NAN, 0.0, 0.0},    {10.0, 10.0, 10.0 - near},
      {10.0 - corner, 10.0 - corner, 10.0 - corner}};
  const WeldedPoints w = weldPoints(points);
  EXPECT_EQ(w.of, (std::vector<std::uint32_t>{0, 1, 0, 2, 3, 4, 1, 1}));
  ASSERT_EQ(w.points.size(), 5u);
  EXPECT_EQ(w.points[0], points[0]);  // positions are never averaged
  EXPECT_EQ(w.points[1], points[7]);
  EXPECT_EQ(w.points[2], points[3]);
  // Scaled by a million, the same points weld the same way.
  std::vector<glm::dvec3> scaled = points;
  for (glm::dvec3& p : scaled) p *= 1e6;
  EXPECT_EQ(weldPoints(scaled).of, w.of);
}

// A face's corners as welded points: corners out of range left out,
// repeats next to each other and at the end dropped; a face left with
// fewer than three corners, or without area, is cleared.
TEST(MeshEdgeSteps, WeldedFacesDropRepeatsAndFacesWithoutArea) {
  PolyMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {2, 0, 0}};
  m.faces = {
      {0, 1, 2},        // as it is
      {3, 1, 1, 2, 0},  // 3 welds to 0: repeats next to each other and at the end
      {0, 1, 9, 2},     // 9 out of range
      {0, 1, 4},        // on one line: no area
      {0, 3, 1},        // two corners once welded
  };
  const Faces got = weldedFaces(m, weldPoints(m.points));
  EXPECT_EQ(got, (Faces{{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {}, {}}));
}

// A face repeating an earlier one, from another corner or the other way
// round, is cleared; the first stays, and faces sharing only some corners
// stay.
TEST(MeshEdgeSteps, RepeatedFacesLeaveTheFirst) {
  Faces faces = {{0, 1, 2, 3}, {2, 3, 0, 1}, {3, 2, 1, 0}, {0, 1, 2}, {}, {1, 0, 3, 2}};
  dropRepeatedFaces(faces);
  EXPECT_EQ(faces, (Faces{{0, 1, 2, 3}, {}, {}, {0, 1, 2}, {}, {}}));
}

// Sides by edge, each with the way its face runs along it; a side of one
// face is a border, an edge of three faces links none of them, and two
// faces at an edge agree when they run along it in opposite directions.
TEST(MeshEdgeSteps, SidesAndLinksSayWhichFacesMeetAndHowTheyRun) {
  // Triangles 0 and 1 meet at 1-2 running opposite ways; 2 meets 0 at 0-2
  // and 1 at 2-3 running the same ways; 3, 4 and 5 share 4-5.
  const Faces faces = {{0, 1, 2}, {2, 1, 3}, {2, 0, 3}, {4, 5, 6}, {5, 4, 7}, {4, 5, 8}};
  const std::vector<FaceSide> sides = sortedSides(faces);
  ASSERT_EQ(sides.size(), 18u);
  for (std::size_t i = 1; i < sides.size(); ++i)
    EXPECT_TRUE(std::make_tuple(sides[i - 1].a, sides[i - 1].b, sides[i - 1].face) <
                std::make_tuple(sides[i].a, sides[i].b, sides[i].face));
  EXPECT_EQ(sides[0].a, 0u);
  EXPECT_EQ(sides[0].b, 1u);
  EXPECT_TRUE(sides[0].up);
  const FaceLinks links = linkFaces(sides, faces.size());
  const auto linksOf = [&](std::uint32_t f) {
    std::vector<std::pair<std::uint32_t, bool>> out;
    for (std::uint32_t l = links.first[f]; l < links.first[f + 1]; ++l)
      out.emplace_back(links.links[l].other, links.links[l].agree);
    return out;
  };
  using L = std::vector<std::pair<std::uint32_t, bool>>;
  EXPECT_EQ(linksOf(0), (L{{2, false}, {1, true}}));
  EXPECT_EQ(linksOf(1), (L{{0, true}, {2, false}}));
  EXPECT_EQ(linksOf(2), (L{{0, false}, {1, false}}));
  for (std::uint32_t f = 3; f < 6; ++f) {
    EXPECT_EQ(linksOf(f), L{}) << f;
    EXPECT_TRUE(links.branch[f]) << f;
    EXPECT_TRUE(links.border[f]) << f;
  }
  EXPECT_EQ(links.border, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(links.branch, (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1}));
}

// Orientation per connected surface: a closed one turned outwards
// whatever its faces' order, an open one as most of its area was written,
// one that cannot be oriented not sided; those with a border, or not
// sided, show both sides.
TEST(MeshEdgeSteps, SurfacesAreOrientedAsAWholeAndOpenOnesShowBothSides) {
  const auto orient = [](const PolyMesh& m, Faces* facesOut = nullptr) {
    const WeldedPoints w = weldPoints(m.points);
    Faces faces = weldedFaces(m, w);
    const SurfaceOrientation o = orientSurfaces(faces, w.points, linkFaces(sortedSides(faces), faces.size()),
                                                ClosedSurfaces::Outwards);
    if (facesOut) *facesOut = faces;
    return o;
  };
  // A tetrahedron, faces outwards but the first, in one mesh with a strip
  // of three quads: the middle one written the other way.
  PolyMesh m;
  m.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  m.faces = {{0, 1, 2}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
  // The strip lies off the points' box corner, so that its faces enclose
  // volume with it: its way round is that of its area, not of its volume.
  for (int i = 0; i < 4; ++i) {
    m.points.emplace_back(5.0 + i, 0.0, 1.0);
    m.points.emplace_back(5.0 + i, 1.0, 1.0);
  }
  m.faces.push_back({4, 6, 7, 5});
  m.faces.push_back({6, 7, 9, 8});  // turned
  m.faces.push_back({8, 10, 11, 9});
  const SurfaceOrientation o = orient(m);
  EXPECT_FALSE(o.closed);
  EXPECT_EQ(o.turned, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(o.sided, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(o.twoSided, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1, 1}));
  // The strip with its first quad also written the other way: most of it
  // now runs that way, and the last quad is turned.
  PolyMesh strip = m;
  strip.faces.erase(strip.faces.begin(), strip.faces.begin() + 4);
  std::swap(strip.faces[0][1], strip.faces[0][3]);
  EXPECT_EQ(orient(strip).turned, (std::vector<std::uint8_t>{0, 0, 1}));
  // The tetrahedron alone is closed; turned inside out, it is turned back.
  PolyMesh tetra = m;
  tetra.faces.resize(4);
  EXPECT_TRUE(orient(tetra).closed);
  EXPECT_EQ(orient(turnedRound(tetra)).turned, (std::vector<std::uint8_t>{0, 1, 1, 1}));
  // A cup and a terrain patch show both sides whichever way written.
  for (const PolyMesh& open : {openCup(8), turnedRound(openCup(8)), terrainPatch(3)}) {
    const SurfaceOrientation s = orient(open);
    EXPECT_FALSE(s.closed);
    for (std::size_t f = 0; f < open.faces.size(); ++f) {
      EXPECT_TRUE(s.sided[f]);
      EXPECT_TRUE(s.twoSided[f]);
    }
  }
}

// Kinds by the faces at an edge and their angle as oriented: a border, a
// crease beyond kCreaseDeg or of three faces, a smooth edge below it;
// facesAgree by the faces' directions once turned.
TEST(MeshEdgeSteps, EdgesAreBordersCreasesOrSmoothAsOriented) {
  // Two triangles folded about the x axis by `fold` degrees, the second
  // written the other way round and turned by the orientation.
  const auto kindsAt = [](double foldDeg, bool turnSecond) {
    const double a = foldDeg * M_PI / 180.0;
    const std::vector<glm::dvec3> points = {
        {0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -std::cos(a), std::sin(a)}};
    const Faces faces = {{0, 1, 2}, {0, 3, 1}};
    std::vector<glm::dvec3> normals;
    for (const auto& f : faces) normals.push_back(newellNormal(f, points));
    Faces written = faces;
    if (turnSecond) std::reverse(written[1].begin(), written[1].end());
    const std::vector<std::uint8_t> turned = {0, std::uint8_t(turnSecond)};
    return classifyEdges(sortedSides(written), turned, normals);
  };
  for (const bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "second face written the other way" : "as oriented");
    for (const auto& [fold, kind] : {std::pair{10.0, MeshEdges::Kind::Smooth},
                                     std::pair{kCreaseDeg - 1.0, MeshEdges::Kind::Smooth},
                                     std::pair{kCreaseDeg + 1.0, MeshEdges::Kind::Crease},
                                     std::pair{90.0, MeshEdges::Kind::Crease}}) {
      const std::vector<MeshEdges::Edge> edges = kindsAt(fold, turn);
      ASSERT_EQ(edges.size(), 5u);
      int borders = 0;
      for (const MeshEdges::Edge& e : edges) {
        if (e.kind == MeshEdges::Kind::Border) {
          ++borders;
          EXPECT_EQ(e.faces[1], MeshEdges::kNoFace);
          continue;
        }
        EXPECT_EQ(e.a, 0u);
        EXPECT_EQ(e.b, 1u);
        EXPECT_EQ(e.kind, kind) << fold << " degrees";
        EXPECT_TRUE(e.facesAgree);
      }
      EXPECT_EQ(borders, 4);
    }
  }
  // Of a surface without a consistent orientation, two faces that run the
  // same way along their edge: their angle is taken with one turned round.
  {
    const std::vector<glm::dvec3> points = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0.1}};
    const Faces faces = {{0, 1, 2}, {1, 3, 0}};
    std::vector<glm::dvec3> normals;
    for (const auto& f : faces) normals.push_back(newellNormal(f, points));
    const std::vector<MeshEdges::Edge> edges = classifyEdges(sortedSides(faces), {0, 0}, normals);
    ASSERT_EQ(edges.size(), 5u);
    EXPECT_FALSE(edges[0].facesAgree);
    EXPECT_EQ(edges[0].kind, MeshEdges::Kind::Smooth);
  }
  // Three faces at an edge: a crease.
  const std::vector<glm::dvec3> points = {{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0.5, -1, 0}, {0.5, 0, 1}};
  const Faces faces = {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}};
  std::vector<glm::dvec3> normals;
  for (const auto& f : faces) normals.push_back(newellNormal(f, points));
  const std::vector<MeshEdges::Edge> edges = classifyEdges(sortedSides(faces), {0, 0, 0}, normals);
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(edges[0].kind, MeshEdges::Kind::Crease);
}

}  // namespace
}  // namespace ot::track::detail
