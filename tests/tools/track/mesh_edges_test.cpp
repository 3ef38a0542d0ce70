// The edges of a mesh that an image can show, and their cache.
#include "tools/track/mesh_edges.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "tests/tools/track/support/open_surfaces.h"
#include "tests/tools/track/support/tessellations.h"

namespace ot::track {
namespace {

// A unit cube of six quads, each cut into two triangles: 12 faces.
PolyMesh triangulatedCube() {
  PolyMesh m;
  for (int i = 0; i < 8; ++i) m.points.emplace_back(i & 1, (i >> 1) & 1, (i >> 2) & 1);
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    m.faces.push_back({q[0], q[1], q[2]});
    m.faces.push_back({q[0], q[2], q[3]});
  }
  return m;
}

int count(const MeshEdges& e, MeshEdges::Kind kind) {
  int n = 0;
  for (const MeshEdges::Edge& edge : e.edges) n += edge.kind == kind;
  return n;
}

TEST(MeshEdgesTest, ACubesDiagonalsAreSmoothAndItsEdgesCreases) {
  const MeshEdges e = findMeshEdges(triangulatedCube());
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(count(e, MeshEdges::Kind::Crease), 12);
  EXPECT_EQ(count(e, MeshEdges::Kind::Smooth), 6);
  EXPECT_EQ(count(e, MeshEdges::Kind::Border), 0);
}

// The same cube as tools write it: every face stored twice (once each way
// round for a double-sided export), every second face turned round, all
// of them turned round. Each is the same surface: the same edges of the
// same kinds, closed, each face's normal pointing out of the cube.
TEST(MeshEdgesTest, RepeatedAndTurnedFacesAreTheSameSurface) {
  for (const auto& [name, mesh] : faceOrderVariants(triangulatedCube())) {
    SCOPED_TRACE(name);
    const MeshEdges e = findMeshEdges(mesh);
    EXPECT_TRUE(e.closed);
    EXPECT_EQ(count(e, MeshEdges::Kind::Crease), 12);
    EXPECT_EQ(count(e, MeshEdges::Kind::Smooth), 6);
    EXPECT_EQ(count(e, MeshEdges::Kind::Border), 0);
    int kept = 0;
    for (std::size_t f = 0; f < e.faces.size(); ++f) {
      if (e.faces[f].size() < 3) continue;
      ++kept;
      EXPECT_TRUE(e.sided[f]);
      glm::dvec3 centre(0.0);
      for (const std::uint32_t i : e.faces[f]) centre += e.points[i] / double(e.faces[f].size());
      EXPECT_GT(glm::dot(e.normals[f], centre - glm::dvec3(0.5)), 0.0) << "face " << f << " points inwards";
    }
    EXPECT_EQ(kept, 12);
    for (const MeshEdges::Edge& edge : e.edges) EXPECT_TRUE(edge.facesAgree);
  }
}

// A surface with no consistent orientation (a strip given a half twist):
// its faces' sides are not known, and its edges say that their faces do
// not agree where the twist closes.
TEST(MeshEdgesTest, ASurfaceWithoutAConsistentOrientationIsNotSided) {
  PolyMesh strip;
  constexpr int kSegments = 12;
  for (int i = 0; i < kSegments; ++i) {
    const double u = 2.0 * M_PI * i / kSegments, twist = 0.5 * u;
    const glm::dvec3 centre(std::cos(u), std::sin(u), 0.0);
    const glm::dvec3 across = 0.3 * (std::cos(twist) * centre + std::sin(twist) * glm::dvec3(0.0, 0.0, 1.0));
    strip.points.push_back(centre - across);
    strip.points.push_back(centre + across);
  }
  for (int i = 0; i < kSegments; ++i) {
    const std::uint32_t a = 2 * i, b = 2 * i + 1;
    // The last quad joins the first edge turned over.
    const std::uint32_t c = i + 1 < kSegments ? 2 * i + 3 : 0, d = i + 1 < kSegments ? 2 * i + 2 : 1;
    strip.faces.push_back({a, b, c, d});
  }
  const MeshEdges e = findMeshEdges(strip);
  EXPECT_FALSE(e.closed);
  int disagree = 0;
  for (const MeshEdges::Edge& edge : e.edges) disagree += edge.kind != MeshEdges::Kind::Border && !edge.facesAgree;
  EXPECT_EQ(disagree, 1);
  for (std::size_t f = 0; f < e.faces.size(); ++f) {
    EXPECT_FALSE(e.sided[f]) << "face " << f;
    EXPECT_TRUE(e.twoSided[f]) << "face " << f;
  }
}

// A surface with a border shows both its sides, written either way round
// and however its faces are stored; a closed one only its outside, also
// beside an open one in the same mesh.
TEST(MeshEdgesTest, OpenSurfacesShowBothSidesClosedOnesTheirOutside) {
  const auto withQuadBeside = [](PolyMesh m) {
    const PolyMesh quad = unitQuad();
    const auto base = std::uint32_t(m.points.size());
    for (const glm::dvec3& p : quad.points) m.points.push_back(p + glm::dvec3(3.0, 0.0, 0.0));
    m.faces.push_back({base, base + 1, base + 2, base + 3});
    return m;
  };
  const struct {
    const char* name;
    PolyMesh mesh;
    std::size_t openFaces;  // the last faces of the mesh
  } cases[] = {
      {"cube", triangulatedCube(), 0},
      {"quad", unitQuad(), 1},
      {"terrain", terrainPatch(4), 32},
      {"cup", openCup(12), 36},
      {"cube and quad", withQuadBeside(triangulatedCube()), 1},
  };
  for (const auto& c : cases)
    for (const auto& [variant, mesh] : faceOrderVariants(c.mesh)) {
      SCOPED_TRACE(std::string(c.name) + ", " + variant);
      const MeshEdges e = findMeshEdges(mesh);
      EXPECT_EQ(e.closed, c.openFaces == 0);
      ASSERT_EQ(e.twoSided.size(), mesh.faces.size());
      // faceOrderVariants keeps the faces' order, repeats after the originals.
      for (std::size_t f = 0; f < c.mesh.faces.size(); ++f) {
        EXPECT_TRUE(e.sided[f]) << "face " << f;
        EXPECT_EQ(e.twoSided[f] != 0, f + c.openFaces >= c.mesh.faces.size()) << "face " << f;
      }
    }
}

// The cache finds a mesh by its contents: the same contents in another
// object share the edges worked out, and a mesh changed in place, however
// little, gets its own.
TEST(MeshEdgesTest, TheCacheNeverGivesAChangedMeshItsOldEdges) {
  const PolyMesh cube = triangulatedCube();
  const std::shared_ptr<const MeshEdges> first = meshEdgesOf(cube);
  const PolyMesh copy = cube;
  EXPECT_EQ(meshEdgesOf(copy), first);
  const struct {
    const char* change;
    std::function<void(PolyMesh&)> apply;
  } changes[] = {
      {"a point moved by the least a double can", [](PolyMesh& m) { m.points[7].x = std::nextafter(1.0, 2.0); }},
      {"a face's corners turned", [](PolyMesh& m) { m.faces[0] = {m.faces[0][1], m.faces[0][2], m.faces[0][0]}; }},
      {"a face with a corner more", [](PolyMesh& m) { m.faces[0].push_back(1); }},
      {"a corner moved to the next face", [](PolyMesh& m) {
         m.faces[1].insert(m.faces[1].begin(), m.faces[0].back());
         m.faces[0].pop_back();
       }},
      {"a face less", [](PolyMesh& m) { m.faces.pop_back(); }},
      {"a point more", [](PolyMesh& m) { m.points.emplace_back(2.0, 2.0, 2.0); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    PolyMesh changed = cube;
    c.apply(changed);
    const std::shared_ptr<const MeshEdges> edges = meshEdgesOf(changed);
    EXPECT_NE(edges, first);
    const MeshEdges fresh = findMeshEdges(changed);
    EXPECT_EQ(edges->points, fresh.points);
    EXPECT_EQ(edges->faces, fresh.faces);
    EXPECT_EQ(edges->edges.size(), fresh.edges.size());
  }
  // Back as it was: found again (or worked out again), never a changed one's.
  const std::shared_ptr<const MeshEdges> again = meshEdgesOf(cube);
  EXPECT_EQ(again->points, first->points);
  EXPECT_EQ(again->faces, first->faces);
}

}  // namespace
}  // namespace ot::track
