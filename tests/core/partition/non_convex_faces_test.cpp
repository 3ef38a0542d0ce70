#include "core/partition/non_convex_faces.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>

#include "core/geo/mesh_builder.h"
#include "tests/support/random.h"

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

// The quad shortcuts (convex, one reflex corner, self-crossing) give the
// faces, corner orders and vertex normals that the partition gives, on
// quads of every shape: random corners (all three kinds) in tilted planes,
// clockwise and counter-clockwise, and near-degenerate ones (a corner on
// or next to the line of two others, repeated corners, an infinite or NaN
// coordinate) that must take the partition. The mesh is made so that a
// piece order or corner rotation that differs shows in the faces.
TEST(TransformNonConvexFaces, QuadShortcutsGiveThePartitionsFaces) {
  test::Rng rng(29);
  MeshBuilder b;
  std::vector<glm::vec3> normals;
  std::uint32_t next = 0;
  int kinds[3] = {0, 0, 0};  // convex, one reflex, crossed (counted in the plane)
  for (int q = 0; q < 4000; ++q) {
    glm::vec2 c[4];
    for (auto& p : c) p = rng.uniformVec2(-1.0f, 1.0f);
    const int degenerate = static_cast<int>(rng.uniformInt(0, 9));
    if (degenerate == 0) c[2] = 0.5f * (c[1] + c[3]);          // on a line
    if (degenerate == 1) c[2] = 0.5f * (c[1] + c[3]) + 1e-7f;  // next to it
    if (degenerate == 2) c[3] = c[0];                          // repeated
    if (degenerate == 3) c[2] = 0.5f * (c[1] + c[3]) + rng.uniformVec2(-1e-3f, 1e-3f);
    int turns[2] = {0, 0};
    for (int k = 0; k < 4; ++k) {
      const glm::vec2 a = c[k], m = c[(k + 1) % 4], e = c[(k + 2) % 4];
      const float t = (m.x - a.x) * (e.y - a.y) - (m.y - a.y) * (e.x - a.x);
      ++turns[t > 0 ? 0 : 1];
    }
    const int minority = std::min(turns[0], turns[1]);
    ++kinds[minority];
    // A tilted plane, so that the dropped axis varies.
    const glm::vec3 u = glm::normalize(rng.uniformVec3(-1.0f, 1.0f));
    const glm::vec3 v = glm::normalize(glm::cross(u, rng.uniformVec3(-1.0f, 1.0f)));
    const glm::vec3 o = rng.uniformVec3(-10.0f, 10.0f);
    for (int k = 0; k < 4; ++k) {
      glm::vec3 p = o + c[k].x * u + c[k].y * v;
      // Now and then a corner that is not finite.
      if (degenerate == 4 && k == 1) p.y = std::numeric_limits<float>::infinity();
      if (degenerate == 5 && k == 2) p.x = std::numeric_limits<float>::quiet_NaN();
      b.addPoint(p);
    }
    b.addFace({next, next + 1, next + 2, next + 3});
    for (std::uint32_t k = 0; k < 4; ++k) normals.emplace_back(float(q), float(k), 0.0f);
    next += 4;
  }
  b.setNormalsAttribute(VERTEX_BASED, std::move(normals));
  Geo shortcut;
  shortcut.addMesh(b.mesh());
  Geo reference(shortcut);
  transformNonConvexFacesInPlace(shortcut, /*quadShortcuts=*/true);
  transformNonConvexFacesInPlace(reference, /*quadShortcuts=*/false);
  for (int k = 0; k < 3; ++k) EXPECT_GT(kinds[k], 300) << "kind " << k;
  ASSERT_GT(reference.facesCount(), 4000u);  // some quads were split
  ASSERT_EQ(shortcut.facesCount(), reference.facesCount());
  EXPECT_EQ(facesOf(shortcut.mesh(0)), facesOf(reference.mesh(0)));
  ASSERT_EQ(shortcut.mesh(0).normalsCount(), reference.mesh(0).normalsCount());
  for (std::size_t n = 0; n < reference.mesh(0).normalsCount(); ++n)
    ASSERT_EQ(shortcut.mesh(0).normal(n), reference.mesh(0).normal(n)) << n;
}

// Quads are classified several at a time: each quad's answer is its own,
// whatever its neighbours in the batch are. Quads whose turns sit at or
// inside the margin (a corner on the line of its neighbours, a corner
// nudged off it by far less than the margin, a sliver, a point-sized quad)
// between clear ones, in every position of a batch, give the faces of the
// long way (no shortcuts).
TEST(TransformNonConvexFaces, QuadsOfEveryKindInOneBatchGiveThePartitionsFaces) {
  const std::vector<std::vector<glm::vec3>> kinds{
      {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}},        // convex
      {{0, 0, 0}, {2, 0, 0}, {1, 0.5f, 0}, {0, 2, 0}},     // one reflex corner
      {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 2, 0}},        // a corner on a line
      {{0, 0, 0}, {1, 1e-6f, 0}, {2, 0, 0}, {1, 2, 0}},    // nudged outwards, inside the margin
      {{0, 0, 0}, {1, -1e-6f, 0}, {2, 0, 0}, {1, 2, 0}},   // nudged inwards, inside the margin
      {{0, 0, 0}, {2, 0, 0}, {2, 1e-7f, 0}, {0, 1e-7f, 0}},  // a sliver
      {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},        // one point
      {{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 2, 0}},        // crossed
  };
  MeshBuilder b;
  std::uint32_t next = 0;
  // Every kind after every other one, and a triangle now and then so that
  // the batches start at every offset.
  for (std::size_t a = 0; a < kinds.size(); ++a)
    for (std::size_t c = 0; c < kinds.size(); ++c)
      for (const std::size_t kind : {a, c}) {
        const glm::vec3 shift(0, 0, 3.0f * float(next));
        for (const glm::vec3& p : kinds[kind]) b.addPoint(p + shift);
        b.addFace({next, next + 1, next + 2, next + 3});
        next += 4;
        if ((a + c) % 3 == 0) {
          for (int k = 0; k < 3; ++k) b.addPoint(kinds[0][k] + shift + glm::vec3(0, 0, 1));
          b.addFace({next, next + 1, next + 2});
          next += 3;
        }
      }
  Geo shortcut;
  shortcut.addMesh(b.mesh());
  Geo reference(shortcut);
  transformNonConvexFacesInPlace(shortcut, /*quadShortcuts=*/true);
  transformNonConvexFacesInPlace(reference, /*quadShortcuts=*/false);
  ASSERT_GT(reference.facesCount(), shortcut.mesh(0).facesCount() / 2);
  EXPECT_EQ(facesOf(shortcut.mesh(0)), facesOf(reference.mesh(0)));
}

// In place, a geometry whose faces all stay as they are is not rebuilt; one
// with a split face gets new cumulative face counts.
TEST(TransformNonConvexFaces, InPlaceKeepsUnchangedMeshesAndRecountsSplitOnes) {
  const std::vector<glm::vec3> pts{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {1, 0.5f, 0}};
  Geo convex = geoOf(pts, {{0, 1, 2}});
  const glm::vec3* before = &convex.mesh(0).point(0);
  transformNonConvexFacesInPlace(convex);
  EXPECT_EQ(&convex.mesh(0).point(0), before);
  Geo geo = geoOf(pts, {{0, 1, 2}, {0, 1, 2, 3}});
  geo.addMesh(geoOf(pts, {{0, 1, 2}}).mesh(0));
  transformNonConvexFacesInPlace(geo);
  ASSERT_EQ(geo.meshesCount(), 2u);
  EXPECT_EQ(geo.mesh(0).facesCount(), 3u);
  EXPECT_EQ(geo.cumulativeFacesCount(1), 3u);
  EXPECT_EQ(geo.facesCount(), 4u);
}

// A large mesh is emitted in chunks of faces on the worker pool and joined
// in order: the same small block of quads (convex, one reflex corner,
// crossed, repeated corners) with per-vertex normals, repeated many times,
// comes out as the small block's result repeated.
TEST(TransformNonConvexFaces, LargeMeshesJoinTheirChunksInOrder) {
  const std::vector<glm::vec3> block{{0, 0, 0}, {2, 0, 0}, {2, 2, 0},    {0, 2, 0},   // convex
                                     {0, 0, 1}, {2, 0, 1}, {1, 0.5f, 1}, {0, 2, 1},   // reflex
                                     {0, 0, 2}, {2, 2, 2}, {2, 0, 2},    {0, 2, 2}};  // crossed
  const std::vector<Face> blockFaces{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {0, 1, 1, 2, 3}};
  const auto make = [&](std::uint32_t copies) {
    MeshBuilder b;
    std::vector<glm::vec3> normals;
    for (std::uint32_t c = 0; c < copies; ++c) {
      for (const glm::vec3& p : block) b.addPoint(p + glm::vec3(0, 0, 3.0f * float(c)));
      for (std::size_t f = 0; f < blockFaces.size(); ++f) {
        Face face = blockFaces[f];
        for (auto& q : face) q += c * static_cast<std::uint32_t>(block.size());
        b.addFace(face);
        for (std::size_t k = 0; k < face.size(); ++k)
          normals.emplace_back(float(c), float(f), float(k));
      }
    }
    b.setNormalsAttribute(VERTEX_BASED, std::move(normals));
    Geo geo;
    geo.addMesh(b.mesh());
    transformNonConvexFacesInPlace(geo);
    return geo;
  };
  const Geo one = make(1);
  const std::uint32_t copies = 20000;  // 80000 faces: many chunks
  const Geo many = make(copies);
  const std::vector<Face> oneFaces = facesOf(one.mesh(0));
  ASSERT_EQ(oneFaces.size(), 5u);  // the reflex quad became two triangles
  const std::vector<Face> manyFaces = facesOf(many.mesh(0));
  ASSERT_EQ(manyFaces.size(), oneFaces.size() * copies);
  ASSERT_EQ(many.mesh(0).normalsCount(), one.mesh(0).normalsCount() * copies);
  std::size_t normal = 0;
  for (std::uint32_t c = 0; c < copies; ++c) {
    for (std::size_t f = 0; f < oneFaces.size(); ++f) {
      Face want = oneFaces[f];
      for (auto& q : want) q += c * static_cast<std::uint32_t>(block.size());
      ASSERT_EQ(manyFaces[c * oneFaces.size() + f], want) << "copy " << c << " face " << f;
    }
    for (std::size_t k = 0; k < one.mesh(0).normalsCount(); ++k, ++normal) {
      const glm::vec3 want = one.mesh(0).normal(k) + glm::vec3(float(c), 0, 0);
      ASSERT_EQ(many.mesh(0).normal(normal), want) << "copy " << c << " normal " << k;
    }
  }
}

// Without attributes that follow the corners, runs of quads kept whole are
// joined straight from the mesh: long runs, runs across chunk borders, a
// whole chunk without a change, changes at the first and the last face,
// quads next to triangles and pentagons. The faces are the long way's
// (no shortcuts) in every case, with per-point normals and uvs kept.
TEST(TransformNonConvexFaces, RunsOfWholeQuadsJoinInOrder) {
  const std::vector<glm::vec3> convex{{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
  const std::vector<glm::vec3> reflex{{0, 0, 0}, {2, 0, 0}, {1, 0.5f, 0}, {0, 2, 0}};
  const std::uint32_t faces = 30000;  // several chunks
  const auto isReflex = [faces](std::uint32_t f) {
    return f == 0 || f == faces - 1 || (f > 20000 && f % 97 == 0) || (f >= 8190 && f < 8194);
  };
  for (const bool withNormals : {false, true}) {
    SCOPED_TRACE(withNormals ? "per-point normals and uvs" : "no attributes");
    MeshBuilder b;
    std::uint32_t next = 0;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    for (std::uint32_t f = 0; f < faces; ++f) {
      const glm::vec3 shift(0, 0, float(f));
      const std::vector<glm::vec3>& quad = isReflex(f) ? reflex : convex;
      for (const glm::vec3& p : quad) b.addPoint(p + shift);
      if (f % 1000 == 500) {
        b.addFace({next, next + 1, next + 2});  // a triangle
      } else if (f % 1000 == 700) {
        b.addPoint(glm::vec3(1, -1, 0) + shift);  // a convex pentagon
        b.addFace({next, next + 4, next + 1, next + 2, next + 3});
        ++next;
        normals.emplace_back(0, 0, -1);
        uvs.emplace_back(-1, -1);
      } else {
        b.addFace({next, next + 1, next + 2, next + 3});
      }
      for (int k = 0; k < 4; ++k) {
        normals.emplace_back(float(f), float(k), 1.0f);
        uvs.emplace_back(float(f), float(k));
      }
      next += 4;
    }
    if (withNormals) {
      // The pentagons' fifth points come before their quad's in the
      // normals list above; per-point lists only need the right count.
      b.setNormalsAttribute(POINT_BASED, std::move(normals));
      b.setUvsAttribute(POINT_BASED, std::move(uvs));
    }
    Geo shortcut;
    shortcut.addMesh(b.mesh());
    Geo reference(shortcut);
    transformNonConvexFacesInPlace(shortcut, /*quadShortcuts=*/true);
    transformNonConvexFacesInPlace(reference, /*quadShortcuts=*/false);
    ASSERT_GT(reference.facesCount(), std::size_t(faces));  // the reflex quads were split
    ASSERT_EQ(shortcut.facesCount(), reference.facesCount());
    EXPECT_EQ(facesOf(shortcut.mesh(0)), facesOf(reference.mesh(0)));
    ASSERT_EQ(shortcut.mesh(0).normalsCount(), reference.mesh(0).normalsCount());
    for (std::size_t n = 0; n < reference.mesh(0).normalsCount(); ++n)
      ASSERT_EQ(shortcut.mesh(0).normal(n), reference.mesh(0).normal(n)) << n;
    ASSERT_EQ(shortcut.mesh(0).uvsCount(), reference.mesh(0).uvsCount());
  }
  // A mesh of whole quads only comes out as it went in.
  MeshBuilder b;
  for (std::uint32_t f = 0; f < faces; ++f) {
    for (const glm::vec3& p : convex) b.addPoint(p + glm::vec3(0, 0, float(f)));
    b.addFace({4 * f, 4 * f + 1, 4 * f + 2, 4 * f + 3});
  }
  Geo whole;
  whole.addMesh(b.mesh());
  const glm::vec3* before = &whole.mesh(0).point(0);
  const std::vector<Face> facesBefore = facesOf(whole.mesh(0));
  transformNonConvexFacesInPlace(whole, /*quadShortcuts=*/true);
  EXPECT_EQ(&whole.mesh(0).point(0), before);
  EXPECT_EQ(facesOf(whole.mesh(0)), facesBefore);
}

}  // namespace
}  // namespace rg::detail
