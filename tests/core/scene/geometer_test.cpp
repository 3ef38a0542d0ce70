#include "core/scene/geometer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/render/ids_renderer.h"
#include "core/scene/face_box_tree.h"

namespace cn::scene {
namespace {

constexpr std::size_t kNone = Geometer::kNoFace;

// Camera to pixels: x = 100 X / -Z + 50, y = 100 Y / -Z + 50, near 0.1,
// far 100.
glm::mat4 pixelProjection() {
  const float n = 0.1f, f = 100.0f;
  glm::mat4 p(0.0f);
  p[0][0] = 100.0f;
  p[1][1] = 100.0f;
  p[2][0] = -50.0f;
  p[2][1] = -50.0f;
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * f * n / (f - n);
  return p;
}

Mvp view() {
  Mvp mvp;
  mvp.projection = pixelProjection();
  return mvp;
}

// A square in the plane z at x, y in [x0, x1] x [y0, y1], counter-clockwise
// seen from the camera (looking along -z).
void addSquare(rg::MeshBuilder& b, float x0, float y0, float x1, float y1, float z, bool flip) {
  const auto base = static_cast<std::uint32_t>(b.pointsCount());
  b.addPoint({x0, y0, z}).addPoint({x1, y0, z}).addPoint({x1, y1, z}).addPoint({x0, y1, z});
  if (flip) {
    b.addFace({base, base + 3, base + 2, base + 1});
  } else {
    b.addFace({base, base + 1, base + 2, base + 3});
  }
}

rg::Geo geoOf(rg::MeshBuilder& b) {
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// Pixel of the camera-space point (x, y, z).
glm::vec2 pixelOf(float x, float y, float z) {
  return {100.0f * x / -z + 50.0f, 100.0f * y / -z + 50.0f};
}

TEST(BruteForceGeometer, MissesBetweenAndOutsideFaces) {
  rg::MeshBuilder b;
  addSquare(b, -1.0f, -1.0f, -0.1f, 1.0f, -5.0f, false);
  addSquare(b, 0.1f, -1.0f, 1.0f, 1.0f, -5.0f, false);
  const rg::Geo geo = geoOf(b);
  const BruteForceGeometer brute(geo, view(), false);
  EXPECT_EQ(brute.unproject(pixelOf(0.0f, 0.0f, -5.0f), nullptr, nullptr), kNone);
  EXPECT_EQ(brute.unproject(pixelOf(3.0f, 0.0f, -5.0f), nullptr, nullptr), kNone);
  EXPECT_EQ(brute.unproject(pixelOf(0.5f, 0.0f, -5.0f), nullptr, nullptr), 1u);
}

TEST(BruteForceGeometer, NearestHitInFrontOfTheCameraWins) {
  rg::MeshBuilder b;
  addSquare(b, -1, -1, 1, 1, -8.0f, false);  // face 0, far
  addSquare(b, -1, -1, 1, 1, -4.0f, false);  // face 1, near
  addSquare(b, -1, -1, 1, 1, -4.0f, false);  // face 2, same depth as 1
  addSquare(b, -1, -1, 1, 1, 2.0f, false);   // face 3, behind the camera
  const rg::Geo geo = geoOf(b);
  const BruteForceGeometer brute(geo, view(), false);
  glm::vec3 point(0.0f);
  rg::SurfacePoint sp;
  const glm::vec2 pixel = pixelOf(0.25f, 0.5f, -4.0f);
  ASSERT_EQ(brute.unproject(pixel, &point, &sp), 1u);
  EXPECT_NEAR(point.x, 0.25f, 1e-4);
  EXPECT_NEAR(point.y, 0.5f, 1e-4);
  EXPECT_NEAR(point.z, -4.0f, 1e-4);
  glm::vec3 fromSp;
  ASSERT_TRUE(rg::getSurfacePoint(geo, sp, fromSp));
  EXPECT_NEAR(glm::length(fromSp - point), 0.0f, 1e-4);
  EXPECT_GE(sp.pointIdxs[0], 4u);
  EXPECT_LT(sp.pointIdxs[0], 8u);
}

TEST(BruteForceGeometer, BackFaceCullingIgnoresFacesSeenFromBehind) {
  rg::MeshBuilder b;
  addSquare(b, -1, -1, 1, 1, -6.0f, false);  // face 0, front
  addSquare(b, -1, -1, 1, 1, -3.0f, true);   // face 1, nearer but turned away
  const rg::Geo geo = geoOf(b);
  const glm::vec2 pixel = pixelOf(0.0f, 0.0f, -3.0f);
  EXPECT_EQ(BruteForceGeometer(geo, view(), true).unproject(pixel, nullptr, nullptr), 0u);
  EXPECT_EQ(BruteForceGeometer(geo, view(), false).unproject(pixel, nullptr, nullptr), 1u);
}

TEST(BruteForceGeometer, PointOnTheSharedEdgeIsFoundByTheFirstTriangle) {
  rg::MeshBuilder b;
  addSquare(b, -1, -1, 1, 1, -5.0f, false);
  const rg::Geo geo = geoOf(b);
  rg::SurfacePoint sp;
  ASSERT_EQ(BruteForceGeometer(geo, view(), false).unproject(pixelOf(0, 0, -5), nullptr, &sp), 0u);
  EXPECT_EQ(sp.pointIdxs[1], 1u);  // fan triangle (V0, V1, V2)
  EXPECT_EQ(sp.pointIdxs[2], 2u);
}

TEST(BruteForceGeometer, RepeatedCornersDoNotShiftTheSurfacePointIndices) {
  // Corner 1 repeats corner 0's position; the surface point must name the
  // points actually used by the fan of the remaining corners.
  rg::MeshBuilder b;
  b.addPoint({-1, -1, -5}).addPoint({-1, -1, -5}).addPoint({1, -1, -5}).addPoint({1, 1, -5});
  b.addPoint({-1, 1, -5});
  b.addFace({0, 1, 2, 3, 4});
  const rg::Geo geo = geoOf(b);
  glm::vec3 point;
  rg::SurfacePoint sp;
  ASSERT_EQ(
      BruteForceGeometer(geo, view(), false).unproject(pixelOf(0.5f, -0.5f, -5.0f), &point, &sp),
      0u);
  glm::vec3 fromSp;
  ASSERT_TRUE(rg::getSurfacePoint(geo, sp, fromSp));
  EXPECT_NEAR(glm::length(fromSp - point), 0.0f, 1e-4);
}

TEST(Geometer, TransformToWorldSpace) {
  rg::Geo geo;
  Mvp mvp = view();
  glm::vec3 p(1.0f, 2.0f, -3.0f);
  BruteForceGeometer(geo, mvp, false).transformToWorldSpace(p);
  EXPECT_EQ(p, glm::vec3(1.0f, 2.0f, -3.0f));
  mvp.model = glm::mat4(2.0f);
  mvp.model[3][3] = 1.0f;
  mvp.inverseView[3] = glm::vec4(0.0f, 0.0f, 10.0f, 1.0f);
  glm::vec3 q(1.0f, 2.0f, -3.0f);
  BruteForceGeometer(geo, mvp, false).transformToWorldSpace(q);
  EXPECT_NEAR(q.x, 0.5f, 1e-6);
  EXPECT_NEAR(q.y, 1.0f, 1e-6);
  EXPECT_NEAR(q.z, 3.5f, 1e-6);
}

// The geometry of `b` rendered at 100 x 100 (back faces culled) through
// view(), with the id-image geometer and the brute-force one of that view.
struct RenderedScene {
  explicit RenderedScene(rg::MeshBuilder& b) : geo(geoOf(b)) {
    renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
  }
  const rg::Geo geo;
  const Mvp mvp = view();
  render::IdsRenderer renderer{100, 100};
  const IdsMaskGeometer mask{geo, mvp, renderer.ids};
  const BruteForceGeometer brute{geo, mvp, true};
};

TEST(IdsMaskGeometer, AgreesWithTheRenderAndWritesTheSurfacePointAlone) {
  rg::MeshBuilder b;
  addSquare(b, -1, -1, 1, 1, -5.0f, false);
  addSquare(b, -0.5f, -0.5f, 0.5f, 0.5f, -3.0f, false);
  const RenderedScene scene(b);
  const IdsMaskGeometer& mask = scene.mask;
  const BruteForceGeometer& brute = scene.brute;

  const glm::vec2 pixel = pixelOf(0.1f, 0.2f, -3.0f);
  EXPECT_EQ(mask.unproject(pixel, nullptr, nullptr), 1u);
  rg::SurfacePoint sp, bruteSp;
  sp.pointIdxs = {99, 99, 99};
  ASSERT_EQ(mask.unproject(pixel, nullptr, &sp), 1u);
  ASSERT_EQ(brute.unproject(pixel, nullptr, &bruteSp), 1u);
  EXPECT_EQ(sp.pointIdxs, bruteSp.pointIdxs);
  glm::vec3 point;
  ASSERT_EQ(mask.unproject(pixel, &point, nullptr), 1u);
  EXPECT_NEAR(point.x, 0.1f, 1e-4);
  EXPECT_NEAR(point.z, -3.0f, 1e-4);
  EXPECT_EQ(mask.unproject({-5.0f, 0.0f}, &point, &sp), kNone);
}

TEST(IdsMaskGeometer, IdsBeyondTheGeometryAreMisses) {
  rg::MeshBuilder b;
  addSquare(b, -1, -1, 1, 1, -5.0f, false);
  const rg::Geo geo = geoOf(b);
  render::IdsRenderer::IdsMat ids(100, 100);
  ids.set(0, 0, 100, 100, 7);  // an id image of another geometry
  const IdsMaskGeometer mask(geo, view(), ids);
  glm::vec3 point(42.0f);
  rg::SurfacePoint sp;
  EXPECT_EQ(mask.unproject({50.0f, 50.0f}, &point, &sp), kNone);
  EXPECT_EQ(mask.unproject({50.0f, 50.0f}, nullptr, nullptr), kNone);
  EXPECT_EQ(point, glm::vec3(42.0f));
}

// The square [x0, x0 + n step] x [y0, y0 + n step] in the plane z, cut
// into n x n cells of two triangles, counter-clockwise seen from the camera.
void addFineGrid(rg::MeshBuilder& b, float x0, float y0, float step, int n, float z) {
  const auto base = static_cast<std::uint32_t>(b.pointsCount());
  for (int j = 0; j <= n; ++j)
    for (int i = 0; i <= n; ++i) b.addPoint({x0 + float(i) * step, y0 + float(j) * step, z});
  const auto at = [&](int i, int j) { return base + static_cast<std::uint32_t>(j * (n + 1) + i); };
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      b.addFace({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      b.addFace({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
}

// Faces a fifth of a pixel wide own few pixel centres, and the face owning
// a point's pixel seldom holds the point: the surface under every point is
// still found, the same face and point as testing every face would give.
// Where a nearer surface covers the fine one (a nearer fine grid, a large
// square), the nearer one is found; away from the large square's edge.
TEST(IdsMaskGeometer, FindsTheSurfaceOnFacesSmallerThanAPixel) {
  rg::MeshBuilder b;
  addFineGrid(b, -0.25f, -0.25f, 0.01f, 50, -5.0f);  // 0.2 px cells, x and y in 45 .. 55 px
  addFineGrid(b, 0.0f, -0.2f, 0.01f, 20, -4.0f);     // nearer, 0.25 px cells, x 50 .. 55 px
  addSquare(b, -0.2f, 0.03f, -0.03f, 0.2f, -3.0f, false);  // nearer still, x 43 .. 49 px
  const RenderedScene scene(b);
  const IdsMaskGeometer& mask = scene.mask;
  const BruteForceGeometer& brute = scene.brute;
  const std::size_t squareFace = scene.geo.facesCount() - 1;

  int onSmallFaces = 0, pixelFaceElsewhere = 0, onSquare = 0;
  for (float y = 45.37f; y < 55.0f; y += 0.29f) {
    for (float x = 45.21f; x < 55.0f; x += 0.31f) {
      const glm::vec2 p(x, y);
      if (std::fabs(x - 49.0f) < 1.0f || std::fabs(y - 50.6f) < 1.0f) continue;  // square's edges
      SCOPED_TRACE(testing::Message() << x << "," << y);
      glm::vec3 point(0.0f), brutePoint(0.0f);
      rg::SurfacePoint sp, bruteSp;
      const std::size_t expected = brute.unproject(p, &brutePoint, &bruteSp);
      ASSERT_NE(expected, kNone);
      ASSERT_EQ(mask.unproject(p, &point, &sp), expected);
      EXPECT_EQ(sp.pointIdxs, bruteSp.pointIdxs);
      EXPECT_LT(glm::length(point - brutePoint), 1e-4f);
      if (expected == squareFace) {
        ++onSquare;
      } else {
        ++onSmallFaces;
        pixelFaceElsewhere += scene.renderer.ids.findFaceId(p) != expected;
      }
    }
  }
  EXPECT_GT(onSquare, 50);
  EXPECT_GT(onSmallFaces, 500);
  EXPECT_GT(pixelFaceElsewhere, onSmallFaces / 2);  // the case this is about
}

// The small faces at a missed pixel found through a FaceBoxTree give the
// answers the per-pixel listing gives, point for point: the face, the
// surface point and the 3D point, for a model turned and moved off the
// camera's axis, over fine grids one behind the other, a large square in
// front, a face a tenth of a pixel across alone (it owns no pixel) and a
// fine grid reaching behind the camera (its faces there are never small).
TEST(IdsMaskGeometer, FindsTheSameSurfaceThroughAFaceTree) {
  rg::MeshBuilder b;
  addFineGrid(b, -0.25f, -0.25f, 0.01f, 50, -5.0f);
  addFineGrid(b, 0.0f, -0.2f, 0.01f, 20, -4.0f);
  addSquare(b, -0.2f, 0.03f, -0.03f, 0.2f, -3.0f, false);
  const auto lone = static_cast<std::uint32_t>(b.pointsCount());
  b.addPoint({0.3f, 0.3f, -5.0f}).addPoint({0.3005f, 0.3f, -5.0f}).addPoint({0.3f, 0.3005f, -5.0f});
  b.addFace({lone, lone + 1, lone + 2});
  // A strip some of whose points lie behind the camera.
  const auto strip = static_cast<std::uint32_t>(b.pointsCount());
  for (int i = 0; i <= 40; ++i) {
    b.addPoint({0.001f * float(i), -0.001f, i % 3 == 0 ? 0.01f : -0.05f});
    b.addPoint({0.001f * float(i), 0.001f, -0.05f});
  }
  for (std::uint32_t i = 0; i < 40; ++i) {
    b.addFace({strip + 2 * i, strip + 2 * i + 2, strip + 2 * i + 3});
    b.addFace({strip + 2 * i, strip + 2 * i + 3, strip + 2 * i + 1});
  }
  const rg::Geo geo = geoOf(b);
  Mvp mvp = view();
  const float turn = 0.05f;
  mvp.model = glm::mat4(1.0f);
  mvp.model[0][0] = std::cos(turn);
  mvp.model[0][1] = std::sin(turn);
  mvp.model[1][0] = -std::sin(turn);
  mvp.model[1][1] = std::cos(turn);
  mvp.model[3] = glm::vec4(0.01f, -0.02f, 0.0f, 1.0f);
  render::IdsRenderer renderer(100, 100);
  renderer.render(geo, mvp.view * mvp.model, mvp.projection, true);
  const FaceBoxTree tree(geo);
  const IdsMaskGeometer listed(geo, mvp, renderer.ids);
  const IdsMaskGeometer throughTree(geo, mvp, renderer.ids, &tree);

  int found = 0, small = 0;
  for (float y = 40.13f; y < 62.0f; y += 0.173f) {
    for (float x = 40.07f; x < 62.0f; x += 0.191f) {
      const glm::vec2 p(x, y);
      SCOPED_TRACE(testing::Message() << x << "," << y);
      glm::vec3 point(0.0f), treePoint(0.0f);
      rg::SurfacePoint sp, treeSp;
      const std::size_t expected = listed.unproject(p, &point, &sp);
      ASSERT_EQ(throughTree.unproject(p, &treePoint, &treeSp), expected);
      if (expected == kNone) continue;
      ++found;
      small += renderer.ids.findFaceId(p) != expected;
      EXPECT_EQ(treeSp.pointIdxs, sp.pointIdxs);
      EXPECT_EQ(treeSp.barycentric, sp.barycentric);
      EXPECT_EQ(treePoint, point);
    }
  }
  EXPECT_GT(found, 3000);
  EXPECT_GT(small, 1000);
  // The lone face, which owns no pixel of the render.
  const glm::vec3 loneInCamera = glm::vec3(mvp.model * glm::vec4(0.3001f, 0.3001f, -5.0f, 1.0f));
  rg::SurfacePoint loneSp;
  EXPECT_EQ(throughTree.unproject(pixelOf(loneInCamera.x, loneInCamera.y, loneInCamera.z), nullptr,
                                  &loneSp),
            geo.facesCount() - 1 - 2 * 40);
}

TEST(SceneState, EqualityByHashAndExactMatrix) {
  const glm::mat4 m(1.0f);
  glm::mat4 negativeZero = m;
  negativeZero[3][0] = -0.0f;
  const DD::Image::Hash h(12345);
  EXPECT_EQ(SceneState(h, m), SceneState(h, negativeZero));
  EXPECT_NE(SceneState(), SceneState(h, m));
  EXPECT_EQ(SceneState(), SceneState());
  glm::mat4 nan = m;
  nan[1][2] = NAN;
  EXPECT_NE(SceneState(h, nan), SceneState(h, nan));
}

}  // namespace
}  // namespace cn::scene
