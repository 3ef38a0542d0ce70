#include "core/partition/non_convex_faces.h"

#include <vector>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"

namespace rg::detail {
namespace {

using Face = std::vector<std::uint32_t>;

std::vector<Face> facesOf(const Mesh& mesh) {
  std::vector<Face> faces;
  for (const auto face : mesh.faces()) faces.emplace_back(face.begin(), face.end());
  return faces;
}

Geo geoOf(const std::vector<glm::vec3>& points, const std::vector<Face>& faces) {
  MeshBuilder b;
  for (const glm::vec3& p : points) b.addPoint(p);
  for (const Face& f : faces) b.addFace(f);
  Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// Twice the signed area of a face in the plane of axes u, v.
float signedArea2(const Mesh& mesh, const Face& face, int u, int v) {
  float a = 0.0f;
  for (std::size_t k = 0; k < face.size(); ++k) {
    const glm::vec3& p = mesh.point(face[k]);
    const glm::vec3& q = mesh.point(face[(k + 1) % face.size()]);
    a += p[u] * q[v] - p[v] * q[u];
  }
  return a;
}

bool convex(const Mesh& mesh, const Face& face, int u, int v) {
  const float sign = signedArea2(mesh, face, u, v) > 0.0f ? 1.0f : -1.0f;
  for (std::size_t k = 0; k < face.size(); ++k) {
    const glm::vec3& a = mesh.point(face[k]);
    const glm::vec3& b = mesh.point(face[(k + 1) % face.size()]);
    const glm::vec3& c = mesh.point(face[(k + 2) % face.size()]);
    const float turn = (b[u] - a[u]) * (c[v] - a[v]) - (b[v] - a[v]) * (c[u] - a[u]);
    if (turn * sign < 0.0f) return false;
  }
  return true;
}

TEST(TransformNonConvexFaces, SmallAndConvexFacesStayWholeWithUniqueCorners) {
  const std::vector<glm::vec3> pts{{0, 0, 0}, {1, 0, 0}, {1, 1, 0},
                                   {0, 1, 0}, {0, 0, 0}, {1, 0, 0}};
  struct Case {
    const char* name;
    Face in;
    Face out;
  };
  const Case cases[] = {
      {"convex quad", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {"convex quad clockwise", {3, 2, 1, 0}, {3, 2, 1, 0}},
      {"triangle", {0, 1, 2}, {0, 1, 2}},
      {"quad whose last corner repeats the first", {0, 1, 2, 4}, {0, 1, 2}},
      {"triangle with two corners at one position", {0, 1, 5}, {0, 1}},
      {"all corners at one position", {0, 4, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Geo out = transformNonConvexFaces(geoOf(pts, {c.in}));
    ASSERT_EQ(out.meshesCount(), 1u);
    EXPECT_EQ(facesOf(out.mesh(0)), std::vector<Face>{c.out});
    EXPECT_EQ(out.mesh(0).pointsCount(), pts.size());
  }
}

TEST(TransformNonConvexFaces, LShapedHexagonSplitsIntoTwoConvexPiecesOfItsWinding) {
  struct Case {
    const char* name;
    std::vector<glm::vec3> points;
    int u;
    int v;
    bool clockwise;
  };
  const std::vector<glm::vec2> l{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  std::vector<glm::vec3> inZ, inX, inY, inZcw;
  for (const glm::vec2& p : l) {
    inZ.push_back({p.x, p.y, 0.0f});
    inX.push_back({5.0f, p.y, p.x});
    inY.push_back({p.x, 5.0f, p.y});
  }
  inZcw.assign(inZ.rbegin(), inZ.rend());
  const Case cases[] = {
      {"plane z = 0", inZ, 0, 1, false},
      {"plane z = 0, clockwise", inZcw, 0, 1, true},
      {"plane x = 5", inX, 2, 1, false},
      {"plane y = 5", inY, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Geo in = geoOf(c.points, {{0, 1, 2, 3, 4, 5}});
    const Geo out = transformNonConvexFaces(in);
    const Mesh& mesh = out.mesh(0);
    EXPECT_EQ(mesh.pointsCount(), 6u);
    const std::vector<Face> faces = facesOf(mesh);
    ASSERT_EQ(faces.size(), 2u);
    const float sourceArea = signedArea2(in.mesh(0), {0, 1, 2, 3, 4, 5}, c.u, c.v);
    float area = 0.0f;
    for (const Face& f : faces) {
      EXPECT_TRUE(convex(mesh, f, c.u, c.v));
      const float a = signedArea2(mesh, f, c.u, c.v);
      EXPECT_GT(a * sourceArea, 0.0f);  // same winding as the source face
      for (std::size_t k = 1; k < f.size(); ++k) EXPECT_LT(f[k - 1], f[k]);
      area += a;
    }
    EXPECT_FLOAT_EQ(area, sourceArea);
  }
}

TEST(TransformNonConvexFaces, CollinearFaceStaysWhole) {
  const Geo out =
      transformNonConvexFaces(geoOf({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {{0, 1, 2, 3}}));
  EXPECT_EQ(facesOf(out.mesh(0)), (std::vector<Face>{{0, 1, 2, 3}}));
}

TEST(TransformNonConvexFaces, VertexUvsFollowTheCornersAndPointNormalsStay) {
  MeshBuilder b;
  const std::vector<glm::vec2> l{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  std::vector<glm::vec3> normals;
  for (const glm::vec2& p : l) {
    b.addPoint({p.x, p.y, 0.0f});
    normals.push_back({0.0f, 0.0f, 1.0f + p.x});
  }
  b.addFace({0, 1, 2, 3, 4, 5});
  b.addFace({0, 1, 2});
  std::vector<glm::vec2> uvs;
  for (int k = 0; k < 9; ++k) uvs.push_back({static_cast<float>(k), 0.5f});
  b.setUvsAttribute(VERTEX_BASED, uvs);
  b.setNormalsAttribute(POINT_BASED, normals);
  Geo geo;
  geo.addMesh(b.mesh());
  geo.addMesh(geoOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}).mesh(0));

  const Geo out = transformNonConvexFaces(geo);
  ASSERT_EQ(out.meshesCount(), 2u);
  const Mesh& mesh = out.mesh(0);
  EXPECT_EQ(mesh.uvsAttribute(), VERTEX_BASED);
  EXPECT_EQ(mesh.uvsCount(), mesh.verticesCount());
  EXPECT_EQ(mesh.normalsAttribute(), POINT_BASED);
  EXPECT_EQ(std::vector<glm::vec3>(mesh.nBegin(), mesh.nEnd()), normals);
  for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
    const auto face = mesh.face(f);
    for (std::size_t k = 0; k < face.size(); ++k) {
      // In the source, point i of the hexagon has uv i, and the triangle's
      // corners uvs 6, 7, 8.
      const float expected =
          f + 1 == mesh.facesCount() ? 6.0f + static_cast<float>(k) : static_cast<float>(face[k]);
      EXPECT_EQ(mesh.uv(f, k).x, expected);
    }
  }
  EXPECT_EQ(out.mesh(1), geo.mesh(1));
}

}  // namespace
}  // namespace rg::detail
