#include "adjust/edges/mesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/utils/progress_callback.h"
#include "tests/adjust/edges/test_meshes.h"

namespace edges::details {
namespace {

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

class AbortAbove : public utils::ProgressCallback {
 public:
  explicit AbortAbove(double limit) : limit_(limit) {}
  bool setProgressAndCheckAbort(double f) override { return f >= limit_; }

 private:
  double limit_;
};

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

FaceRecord rec(std::vector<std::uint32_t> idx, std::uint64_t id) { return {std::move(idx), id}; }

TEST(EdgeMesh, ConstantsAreExact) {
  EXPECT_EQ(bits(PLANE_NORMAL.x), 0x3F49702Bu);
  EXPECT_EQ(bits(PLANE_NORMAL.y), 0x3EA23BA6u);
  EXPECT_EQ(bits(PLANE_NORMAL.z), 0x3F079181u);
  EXPECT_EQ(bits(kJoinTolerance), 0x3727C5ACu);
}

TEST(EdgeMesh, RepresentativeTriangles) {
  const std::vector<Polygon> polygons = {{10, 11, 12},       {0, 1, 2, 3}, {0, 1, 2, 3, 4},
                                         {0, 1, 2, 3, 4, 5}, {7, 8},       {}};
  const std::vector<glm::uvec3> expected = {{10, 11, 12}, {0, 1, 3}, {0, 1, 4},
                                            {0, 2, 4},    {7, 8, 8}, {0, 0, 0}};
  EXPECT_EQ(triangulateFaces(polygons), expected);
}

TEST(EdgeMesh, FlattenUsesFlatIndicesAndDropsFacesNamingMissingPoints) {
  rg::Geo geo;
  rg::MeshBuilder a;
  a.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0});
  a.addFace({0, 1, 2});
  geo.addMesh(a.mesh());
  rg::MeshBuilder b;
  b.addPoint({0, 0, 1}).addPoint({1, 0, 1}).addPoint({0, 1, 1}).addPoint({1, 1, 1});
  b.addFace({0, 1, 3, 2}).addFace({0, 1, 9}).addFace({3, 2, 1});
  geo.addMesh(b.mesh());
  std::vector<glm::vec3> vertices = {{9, 9, 9}};
  std::vector<FaceRecord> faces = {rec({1, 2}, 5)};
  flattenGeo(geo, vertices, faces);
  ASSERT_EQ(vertices.size(), 7u);
  EXPECT_EQ(vertices[3], glm::vec3(0, 0, 1));
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0], rec({0, 1, 2}, 0));
  EXPECT_EQ(faces[1], rec({3, 4, 6, 5}, 1));
  EXPECT_EQ(faces[2], rec({6, 5, 4}, 3));
}

TEST(EdgeMesh, WeldKeepsTheSmallestKeyPositionAndInputOrder) {
  const glm::vec3 p(1.0f, 1.0f, 1.0f);
  std::vector<glm::vec3> vertices = {p + 4e-6f * PLANE_NORMAL, {5, 0, 0}, p, {0, 5, 0}};
  std::vector<FaceRecord> faces = {rec({0, 1, 3}, 0), rec({2, 1, 3}, 1)};
  joinVertices(kJoinTolerance, vertices, faces);
  ASSERT_EQ(vertices.size(), 3u);
  EXPECT_EQ(vertices[0], glm::vec3(5, 0, 0));
  EXPECT_EQ(vertices[1], p);  // exact: positions are never averaged
  EXPECT_EQ(vertices[2], glm::vec3(0, 5, 0));
  // Both faces became (1, 0, 2), rotated to (0, 2, 1); the smaller id stays.
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0], rec({0, 2, 1}, 0));
}

TEST(EdgeMesh, WeldIsNotTransitive) {
  std::vector<glm::vec3> vertices = {{0, 0, 0}, {0.8e-5f, 0, 0}, {1.6e-5f, 0, 0}, {0, 0, 7}};
  std::vector<FaceRecord> faces = {rec({0, 2, 3}, 0), rec({1, 2, 3}, 1)};
  joinVertices(kJoinTolerance, vertices, faces);
  ASSERT_EQ(vertices.size(), 3u);
  EXPECT_EQ(vertices[1], glm::vec3(1.6e-5f, 0, 0));
  ASSERT_EQ(faces.size(), 1u);  // vertex 1 joined vertex 0: both faces are (0, 1, 2)
  EXPECT_EQ(faces[0], rec({0, 1, 2}, 0));
}

TEST(EdgeMesh, FaceCleaningTable) {
  struct Case {
    const char* name;
    std::vector<FaceRecord> in;
    std::vector<FaceRecord> out;
  };
  // Vertices 0..5 far apart; vertex 6 welds onto vertex 1.
  const std::vector<glm::vec3> base = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0},    {3, 0, 0},
                                       {4, 0, 0}, {5, 0, 0}, {1, 0, 3e-6f}};
  const Case cases[] = {
      {"repeat removed", {rec({0, 1, 6, 2}, 4)}, {rec({0, 1, 2}, 4)}},
      {"closing repeat removed", {rec({1, 2, 3, 6}, 0)}, {rec({1, 2, 3}, 0)}},
      {"reduced below three dropped", {rec({1, 6, 2}, 0)}, {}},
      {"empty face dropped", {rec({}, 0)}, {}},
      {"rotated to the smallest index", {rec({3, 1, 2}, 0)}, {rec({1, 2, 3}, 0)}},
      {"same cycle: smaller id kept",
       {rec({2, 3, 1}, 9), rec({1, 2, 3}, 4), rec({3, 1, 2}, 7)},
       {rec({1, 2, 3}, 4)}},
      {"opposite winding kept",
       {rec({1, 2, 3}, 0), rec({3, 2, 1}, 1)},
       {rec({1, 2, 3}, 0), rec({1, 3, 2}, 1)}},
      {"sorted by vertices then id",
       {rec({4, 5, 3}, 0), rec({0, 1, 2}, 1)},
       {rec({0, 1, 2}, 1), rec({3, 4, 5}, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<glm::vec3> vertices = base;
    std::vector<FaceRecord> faces = c.in;
    joinVertices(kJoinTolerance, vertices, faces);
    EXPECT_EQ(vertices.size(), 6u);
    EXPECT_EQ(faces, c.out);
  }
}

TEST(EdgeMesh, EdgesOfExactlyTwoPolygonsWithSharpness) {
  // A strip of triangles: 0-1 shared by two, 1-2 by three, the rest
  // boundary.
  const std::vector<glm::vec3> v = {{0, 0, 0},  {1, 0, 0}, {0, 1, 0},
                                    {0, -1, 0}, {1, 1, 1}, {1, 1, -1}};
  const std::vector<Polygon> polygons = {{0, 1, 2}, {1, 0, 3}, {1, 4, 2}, {2, 5, 1}};
  const std::vector<EdgeInfo> edges = buildEdgeInfos(v, polygons);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].vertex0, 0u);
  EXPECT_EQ(edges[0].vertex1, 1u);
  EXPECT_EQ(edges[0].face0, 0u);
  EXPECT_EQ(edges[0].face1, 1u);
  EXPECT_FALSE(edges[0].isSharp);  // flat
}

// With boundary edges, every side of one polygon is an edge too (face0 =
// face1, never sharp); sides of three polygons still give none.
TEST(EdgeMesh, BoundaryEdgesOnRequest) {
  const std::vector<glm::vec3> v = {{0, 0, 0},  {1, 0, 0}, {0, 1, 0},
                                    {0, -1, 0}, {1, 1, 1}, {1, 1, -1}};
  const std::vector<Polygon> polygons = {{0, 1, 2}, {1, 0, 3}, {1, 4, 2}, {2, 5, 1}};
  const std::vector<EdgeInfo> edges = buildEdgeInfos(v, polygons, true);
  ASSERT_EQ(edges.size(), 8u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> borders;
  for (const EdgeInfo& e : edges) {
    EXPECT_FALSE(e.isSharp);
    if (!e.isBoundary) {
      EXPECT_EQ(std::make_pair(e.vertex0, e.vertex1), std::make_pair(0u, 1u));
      continue;
    }
    EXPECT_EQ(e.face0, e.face1);
    borders.emplace_back(e.vertex0, e.vertex1);
  }
  EXPECT_EQ(borders, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                         {0, 2}, {0, 3}, {1, 3}, {1, 4}, {1, 5}, {2, 4}, {2, 5}}));
  EXPECT_EQ(edges[1].face0, 0u);  // 0-2 belongs to polygon 0
  // A closed box has no border, so the option changes nothing there.
  Quiet quiet;
  const rg::Geo box = test::makeBox({-1, -1, -1}, {1, 1, 1}, false);
  const auto plain = createMesh(box, rg::FaceIdSet(), quiet);
  const auto bordered = createMesh(box, rg::FaceIdSet(), quiet, MeshOptions{true});
  ASSERT_TRUE(plain && bordered);
  EXPECT_EQ(plain->edgeInfos.size(), bordered->edgeInfos.size());
}

TEST(EdgeMesh, SharpMeansAFoldOf45DegreesOrLess) {
  // Two triangles hinged on the x axis, the second at `fold` degrees from
  // the first (180 = flat, 90 = box edge).
  const struct {
    float fold;
    bool sharp;
  } cases[] = {{180.0f, false}, {90.0f, false}, {46.0f, false}, {44.0f, true}, {10.0f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fold);
    const float a = glm::radians(c.fold);
    const std::vector<glm::vec3> v = {
        {0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, std::cos(a), std::sin(a)}};
    const std::vector<Polygon> polygons = {{0, 1, 2}, {1, 0, 3}};
    const std::vector<EdgeInfo> edges = buildEdgeInfos(v, polygons);
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].isSharp, c.sharp);
  }
  // A fully folded pair (same vertices, opposite windings) is sharp; a
  // degenerate polygon never is.
  const std::vector<glm::vec3> v = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}};
  EXPECT_TRUE(buildEdgeInfos(v, {{0, 1, 2}, {1, 0, 2}}).at(0).isSharp);
  EXPECT_FALSE(buildEdgeInfos(v, {{0, 1, 2}, {1, 0, 3}}).at(0).isSharp);
}

TEST(EdgeMesh, PlanesProjectionAndFaceTypes) {
  const std::vector<glm::vec3> v = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  const std::vector<glm::uvec3> tris = {{0, 1, 2}, {0, 2, 1}, {0, 1, 1}};
  const std::vector<math::Plane> planes = buildFacePlanes(v, tris);
  EXPECT_EQ(planes[0].point, glm::vec3(0, 0, 0));
  EXPECT_EQ(planes[0].normal, glm::vec3(0, 0, 1));
  EXPECT_EQ(planes[1].normal, glm::vec3(0, 0, -1));
  EXPECT_TRUE(std::isnan(planes[2].normal.x));

  glm::mat4 m(1.0f);
  m[3][3] = 2.0f;  // divide by w = 2
  std::vector<glm::vec2> projected = {{7, 7}};
  doProjection(v, {1, 3}, m, projected);
  ASSERT_EQ(projected.size(), 4u);
  EXPECT_EQ(projected[0], glm::vec2(7, 7));  // not listed: kept
  EXPECT_EQ(projected[1], glm::vec2(1, 0));
  EXPECT_EQ(projected[2], glm::vec2(0, 0));  // added by the resize
  EXPECT_EQ(projected[3], glm::vec2(0, 0));
  doProjection(v, m, projected);
  EXPECT_EQ(projected[2], glm::vec2(0, 1));

  std::vector<std::uint8_t> types = {1, 2, 3, 4, 5};
  std::vector<glm::vec2> p2 = {{0, 0}, {1, 0}, {0, 1}, {std::nanf(""), 0}};
  detectTypesOfFaces({{0, 1, 2}, {0, 2, 1}, {0, 1, 1}, {3, 1, 2}}, p2, types);
  EXPECT_EQ(types, (std::vector<std::uint8_t>{0xF1, 0xF0, 0xF0, 0xF1}));

  std::vector<std::uint8_t> unknown = {0x00, 0x02, 0x00};
  detectTypesOfUnknownFaces(planes, {0, 0, 5}, {0, 1}, unknown);
  EXPECT_EQ(unknown, (std::vector<std::uint8_t>{0xF1, 0xF2, 0x00}));
}

TEST(EdgeMesh, SplitBoxBecomesAWeldedClosedMesh) {
  Quiet quiet;
  const auto mesh = edges::createMesh(test::makeBox({-1, -1, -1}, {1, 1, 1}, true), {}, quiet);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->vertices.size(), 8u);
  EXPECT_EQ(mesh->triangles.size(), 6u);
  EXPECT_EQ(mesh->planes.size(), 6u);
  ASSERT_EQ(mesh->edgeInfos.size(), 12u);
  for (const EdgeInfo& e : mesh->edgeInfos) {
    EXPECT_FALSE(e.isSharp);  // 90-degree box edges
    EXPECT_LT(e.vertex0, e.vertex1);
    EXPECT_LT(e.face0, e.face1);
  }
  for (std::size_t t = 0; t < 6; ++t) {
    // Outward planes.
    EXPECT_GT(glm::dot(mesh->planes[t].normal, mesh->planes[t].point), 0.0f);
  }
  EXPECT_EQ(mesh->visibilityChecker.visibilityMasks.size(), 1280u);
  EXPECT_EQ(mesh->typeChecker.checkers.size(), 4u);
  // From far along +x exactly the +x face faces the camera.
  const glm::mat4 mv = glm::lookAt(glm::vec3(30, 0.3f, 0.2f), glm::vec3(0), glm::vec3(0, 1, 0));
  std::vector<std::uint8_t> types(6, 0);
  mesh->typeChecker.loadTypeMasksAndGetIndices(mv, types);
  int front = 0;
  for (std::size_t t = 0; t < 6; ++t) {
    if ((types[t] & 0xF1) == 0xF1) {
      ++front;
      EXPECT_GT(mesh->planes[t].normal.x, 0.9f);
      EXPECT_EQ(types[t] & 0x02, 0);
    }
  }
  EXPECT_EQ(front, 1);
  // The hidden flags are those of the visibility precalc for the same view.
  std::vector<std::uint8_t> hidden(6, 0);
  mesh->visibilityChecker.markInvisibleFaces(mv, hidden);
  for (std::size_t t = 0; t < 6; ++t) EXPECT_EQ(types[t] & 0x02, hidden[t]) << t;
  // -x, -y and -z are hidden; +y and +z are seen edge-on from the corners
  // of the cell that lie on their side.
  EXPECT_EQ(std::count(hidden.begin(), hidden.end(), 0x02), 3);
}

// A closed surface whose seam a tool left a rounding error open (the box
// of separate faces, one face moved off its neighbours by `gap`) is closed
// again where the gap is under a thousandth of its border sides; a real
// gap, and a card's border, stay borders. assimp's NFF cylinder leaves its
// last seam 6e-5 units from its first (sides of 6 and 34.6 units).
TEST(EdgeMesh, BordersOfARoundingErrorCloseAndRealBordersStay) {
  struct Case {
    const char* name;
    float gap;          // the +x face moved along x, model units (sides of 2)
    std::size_t edges;  // edges of the mesh built with its borders
    std::size_t borders;
  } const cases[] = {
      {"welded", 0.0f, 12, 0},
      {"rounding error", 4e-4f, 12, 0},  // 40 times the weld tolerance
      {"near the limit", 1.9e-3f, 12, 0},
      {"a real gap", 2.2e-3f, 16, 8},
      {"a wide gap", 0.05f, 16, 8},
  };
  Quiet quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const rg::Geo split = test::makeBox({-1, -1, -1}, {1, 1, 1}, true);
    rg::MeshBuilder b;
    for (std::size_t i = 0; i < split.mesh(0).pointsCount(); ++i) {
      glm::vec3 p = split.mesh(0).point(i);
      if (i / 4 == 4) p.x += c.gap;  // the fifth face is the +x one
      b.addPoint(p);
    }
    for (std::size_t f = 0; f < split.mesh(0).facesCount(); ++f) {
      const auto face = split.mesh(0).face(f);
      b.addFace(std::vector<std::uint32_t>(face.begin(), face.end()));
    }
    rg::Geo geo;
    geo.addMesh(b.mesh());
    const auto mesh = createMesh(geo, rg::FaceIdSet(), quiet, MeshOptions{true});
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->edgeInfos.size(), c.edges);
    EXPECT_EQ(std::size_t(std::count_if(mesh->edgeInfos.begin(), mesh->edgeInfos.end(),
                                        [](const EdgeInfo& e) { return e.isBoundary; })),
              c.borders);
  }
  // A sliver card 1e-4 wide keeps its corners: each is a side from the
  // others, and the tolerance follows its shortest side.
  std::vector<glm::vec3> v = {{0, 0, 0}, {1, 0, 0}, {1, 1e-4f, 0}, {0, 1e-4f, 0}};
  std::vector<FaceRecord> faces = {rec({0, 1, 2, 3}, 0)};
  closeCracks(v, faces);
  EXPECT_EQ(v.size(), 4u);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].first.size(), 4u);
  // Two cards side by side, the second's near corners 1e-4 off the
  // first's: one card of six border sides.
  v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1e-4f, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 1e-4f}};
  faces = {rec({0, 1, 2, 3}, 0), rec({4, 5, 6, 7}, 1)};
  closeCracks(v, faces);
  ASSERT_EQ(faces.size(), 2u);
  const std::vector<EdgeInfo> edges = buildEdgeInfos(v, {faces[0].first, faces[1].first}, true);
  EXPECT_EQ(edges.size(), 7u);
  EXPECT_EQ(std::count_if(edges.begin(), edges.end(), [](const EdgeInfo& e) { return e.isBoundary; }), 6);
  // Two cards touching at a corner only (a door standing on a floor's
  // corner, 3e-5 apart) stay apart.
  v = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 1, 3e-5f}, {1, 1, 1}, {0.5f, 1, 1}};
  faces = {rec({0, 1, 2, 3}, 0), rec({4, 5, 6}, 1)};
  closeCracks(v, faces);
  EXPECT_EQ(v.size(), 7u);
  // The cylinder itself: a closed surface.
  const rg::Geo cylinder = test::loadModel("/usr/share/assimp/models/NFF/NFF/cylinder.nff");
  if (cylinder.facesCount() == 0) return;  // assimp-testmodels missing
  const auto mesh = createMesh(cylinder, rg::FaceIdSet(), quiet, MeshOptions{true});
  ASSERT_TRUE(mesh);
  EXPECT_EQ(std::count_if(mesh->edgeInfos.begin(), mesh->edgeInfos.end(),
                          [](const EdgeInfo& e) { return e.isBoundary; }),
            0);
}

TEST(EdgeMesh, IgnoredFacesOccludeButGiveNoTrianglePlaneOrEdge) {
  rg::Geo geo = test::makeBox({-1, -1, -1}, {1, 1, 1}, false);
  rg::MeshBuilder screen;
  screen.addPoint({-3, -3, 3}).addPoint({3, -3, 3}).addPoint({3, 3, 3}).addPoint({-3, 3, 3});
  screen.addFace({0, 1, 2, 3});
  geo.addMesh(screen.mesh());
  rg::FaceIdSet ignored;
  ignored.add(6);
  Quiet quiet;
  const auto mesh = edges::createMesh(geo, ignored, quiet);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->triangles.size(), 6u);
  EXPECT_EQ(mesh->edgeInfos.size(), 12u);
  const glm::mat4 mv = glm::lookAt(glm::vec3(0.1f, 0.2f, 40), glm::vec3(0), glm::vec3(0, 1, 0));
  std::vector<std::uint8_t> types(6, 0);
  mesh->visibilityChecker.markInvisibleFaces(mv, types);
  EXPECT_EQ(types, std::vector<std::uint8_t>(6, 0x02));  // all behind the screen

  rg::FaceIdSet all;
  for (std::size_t f = 0; f < 7; ++f) all.add(f);
  const auto none = edges::createMesh(geo, all, quiet);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->triangles.empty());
  EXPECT_TRUE(none->planes.empty());
  EXPECT_TRUE(none->edgeInfos.empty());
  EXPECT_EQ(none->visibilityChecker.visibilityMasks.at(0).size(), 7u);
}

TEST(EdgeMesh, GeometryWithoutFacesGivesEmptyLists) {
  rg::Geo geo;
  rg::MeshBuilder b;
  b.addPoint({0, 0, 0}).addPoint({1, 0, 0});
  geo.addMesh(b.mesh());
  Quiet quiet;
  for (const rg::Geo& g : {rg::Geo(), geo}) {
    const auto mesh = edges::createMesh(g, {}, quiet);
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(mesh->triangles.empty());
    EXPECT_TRUE(mesh->edgeInfos.empty());
    std::vector<std::uint8_t> types;
    mesh->typeChecker.loadTypeMasksAndGetIndices(glm::mat4(1.0f), types);
  }
  EXPECT_TRUE(edges::createEmptyMesh()->vertices.empty());
}

TEST(EdgeMesh, CancellingGivesANullPointer) {
  const rg::Geo geo = test::makeSphere(2, 1.0f);
  for (const double at : {0.0, 0.5, 0.75}) {
    SCOPED_TRACE(at);
    AbortAbove abort(at);
    EXPECT_EQ(edges::createMesh(geo, {}, abort), nullptr);
  }
}

}  // namespace
}  // namespace edges::details
