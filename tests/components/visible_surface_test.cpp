// Visible-surface data of the surface-mask brush: which faces a view shows,
// where, and when the data is rebuilt.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "components/mask3d_knob.h"
#include "components/visible_surface.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "ndk/Matrix4.h"
#include "ndk/ViewerContext.h"
#include "tests/support/random.h"

namespace {

using ot::mask3d::details::GeoDataClient;
using ot::mask3d::details::GeoDataHandle;

// A closed box [-1, 1]^3 whose six sides are n x n grids of outward quads
// (counter-clockwise seen from outside). Face id = side * n * n + cell.
rg::Geo gridBox(int n) {
  rg::MeshBuilder mb;
  std::uint32_t next = 0;
  const glm::vec3 axes[6][3] = {
      // normal, u, v with u x v = normal
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
      {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
      {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
  };
  for (const auto& side : axes) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        auto corner = [&](int a, int b) {
          return side[0] + side[1] * (-1.0f + 2.0f * float(a) / float(n)) +
                 side[2] * (-1.0f + 2.0f * float(b) / float(n));
        };
        mb.addPoint(corner(i, j)).addPoint(corner(i + 1, j)).addPoint(corner(i + 1, j + 1))
            .addPoint(corner(i, j + 1));
        mb.addFace({next, next + 1, next + 2, next + 3});
        next += 4;
      }
  }
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  return geo;
}

glm::vec3 faceNormal(int id, int n) {
  static const glm::vec3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},
                                       {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  return normals[id / (n * n)];
}

struct View3d {
  DD::Image::ViewerContext ctx;
  glm::mat4 viewerModel;
  glm::vec3 eye;
  View3d(const glm::vec3& eyeIn, int w = 640, int h = 480) : eye(eyeIn) {
    ctx.setMode(1);
    ctx.setViewport(DD::Image::Box(0, 0, w, h));
    ctx.setProjMatrix(DD::Image::Matrix4::fromGlm(
        glm::perspective(glm::radians(40.0f), float(w) / float(h), 0.1f, 100.0f)));
    ctx.setCameraPosition(DD::Image::Vector3(eye.x, eye.y, eye.z));
    viewerModel = glm::lookAt(eye, glm::vec3(0.0f), glm::vec3(0, 1, 0));
  }
};

GeoDataClient client(const rg::Geo& geo, const View3d& v, std::uint64_t hash = 1,
                     bool culling = false, const glm::mat4& global = glm::mat4(1.0f)) {
  return GeoDataClient{geo, DD::Image::Hash(hash), global, glm::mat4(1.0f), glm::mat4(1.0f),
                       v.viewerModel, v.ctx, culling};
}

TEST(VisibleSurface, ConvexBoxShowsExactlyItsFrontFacesFromRandomViews) {
  const int n = 4;
  const rg::Geo geo = gridBox(n);
  test::Rng rng(321);
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    glm::vec3 eye = rng.uniformVec3(-1.0f, 1.0f);
    if (glm::length(eye) < 0.2f) eye = glm::vec3(0.3f, 0.5f, 0.8f);
    eye = glm::normalize(eye) * float(rng.uniform(5.0, 9.0));
    View3d view(eye);
    GeoDataHandle data;
    EXPECT_FALSE(data.idImageAllocated());
    for (bool culling : {false, true}) {
      data.update(client(geo, view, 1, culling));
      EXPECT_TRUE(data.idImageAllocated());
      for (int f = 0; f < 6 * n * n; ++f) {
        // Front-facing and not nearly edge-on, measured from the face
        // centroid as the filter does.
        const rg::Mesh& mesh = geo.mesh(0);
        glm::vec3 c(0.0f);
        for (int k = 0; k < 4; ++k) c += mesh.point(mesh.facePoint(std::size_t(f), std::size_t(k)));
        c /= 4.0f;
        const float cosine = glm::dot(faceNormal(f, n), glm::normalize(eye - c));
        if (std::fabs(cosine) < 0.1f) continue;  // within the filter's reach: either answer
        const bool visible = data.visibleFaces().contains(std::size_t(f));
        if (cosine > 0.0f) {
          EXPECT_TRUE(visible) << "face " << f << " cos " << cosine << " culling " << culling;
          if (cosine > 0.3f)
            EXPECT_GT(data.visiblePoints(std::size_t(f)).size(), 3000u) << "face " << f;
        } else if (culling) {
          EXPECT_FALSE(visible) << "face " << f << " cos " << cosine;
        } else if (visible) {
          // Without culling a back face can only show along the silhouette
          // edge it shares with a front face (equal depths there): a sliver
          // at most a few pixels wide.
          EXPECT_LT(data.visiblePoints(std::size_t(f)).size(), 3000u)
              << "face " << f << " cos " << cosine;
        }
      }
    }
  }
}

TEST(VisibleSurface, PointsOfAFaceLieOnItsProjectionInRowMajorOrder) {
  const rg::Geo geo = gridBox(2);
  View3d view({3.0f, 4.0f, 6.0f});
  GeoDataHandle data;
  data.update(client(geo, view, 1, true));  // culled: no silhouette slivers
  ASSERT_GT(data.visibleFaces().size(), 0u);
  const rg::Geo& projected = data.projectedMesh();
  for (std::size_t f : data.visibleFaces()) {
    SCOPED_TRACE(f);
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (int k = 0; k < 4; ++k) {
      const glm::vec3 p = projected.mesh(0).point(projected.mesh(0).facePoint(f, std::size_t(k)));
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
    }
    const auto pts = data.visiblePoints(f);
    ASSERT_GT(pts.size(), 100u);
    for (std::size_t i = 0; i < pts.size(); ++i) {
      EXPECT_GE(pts[i].x, minX - 1.0f);
      EXPECT_LE(pts[i].x, maxX + 1.0f);
      EXPECT_GE(pts[i].y, minY - 1.0f);
      EXPECT_LE(pts[i].y, maxY + 1.0f);
      if (i > 0) {
        const bool ordered = pts[i].y > pts[i - 1].y ||
                             (pts[i].y == pts[i - 1].y && pts[i].x > pts[i - 1].x);
        ASSERT_TRUE(ordered) << i;
      }
    }
  }
}

TEST(VisibleSurface, RebuildsOnlyWhenTheViewGeometryOrCullingChanged) {
  const rg::Geo geo = gridBox(2);
  View3d view({3.0f, 4.0f, 6.0f});
  GeoDataHandle data;
  data.update(client(geo, view));
  data.update(client(geo, view));
  EXPECT_EQ(data.rebuildCount(), 1u);
  struct Case {
    const char* name;
    std::function<void(View3d&, std::uint64_t&, bool&, glm::mat4&)> change;
  };
  const std::vector<Case> cases = {
      {"viewer moved", [](View3d& v, std::uint64_t&, bool&, glm::mat4&) {
         v.viewerModel = glm::translate(v.viewerModel, glm::vec3(0.01f, 0, 0));
       }},
      {"viewport", [](View3d& v, std::uint64_t&, bool&, glm::mat4&) {
         v.ctx.setViewport(DD::Image::Box(0, 0, 641, 480));
       }},
      {"geometry hash", [](View3d&, std::uint64_t& h, bool&, glm::mat4&) { h = 2; }},
      {"culling", [](View3d&, std::uint64_t&, bool& c, glm::mat4&) { c = true; }},
      {"global transformation", [](View3d&, std::uint64_t&, bool&, glm::mat4& g) {
         g = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0.1f, 0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View3d v({3.0f, 4.0f, 6.0f});
    std::uint64_t hash = 1;
    bool culling = false;
    glm::mat4 global(1.0f);
    GeoDataHandle d;
    d.update(client(geo, v, hash, culling, global));
    c.change(v, hash, culling, global);
    d.update(client(geo, v, hash, culling, global));
    EXPECT_EQ(d.rebuildCount(), 2u);
    d.update(client(geo, v, hash, culling, global));
    EXPECT_EQ(d.rebuildCount(), 2u);
  }
}

TEST(VisibleSurface, GeometryOffTheViewportShowsNothing) {
  const rg::Geo geo = gridBox(2);
  View3d view({3.0f, 4.0f, 6.0f});
  GeoDataHandle data;
  data.update(client(geo, view));
  ASSERT_GT(data.visibleFaces().size(), 0u);
  const glm::mat4 far = glm::translate(glm::mat4(1.0f), glm::vec3(40.0f, 0, 0));
  data.update(client(geo, view, 1, false, far));
  EXPECT_EQ(data.visibleFaces().size(), 0u);
  EXPECT_EQ(data.visibleFaceBoxes().size(), 0u);
  EXPECT_EQ(data.projectedMesh().pointsCount(), geo.pointsCount());
  // No window points of the earlier view are left for a brush to find.
  for (std::size_t f = 0; f < geo.facesCount(); ++f) EXPECT_EQ(data.visiblePoints(f).size(), 0u) << f;
}

TEST(VisibleSurface, EdgeOnFacesKeepNoWindowPointsAndBoxesFollowTheFaces) {
  const rg::Geo geo = gridBox(2);
  View3d view({1.1f, 0.4f, 6.0f});  // the +z side face-on, the +x side edge-on (|N . d| < 0.02)
  GeoDataHandle data;
  data.update(client(geo, view, 1, true));
  ASSERT_GT(data.visibleFaces().size(), 0u);
  ASSERT_EQ(data.visibleFaceBoxes().size(), data.visibleFaces().size());
  const rg::Mesh& window = data.projectedMesh().mesh(0);
  for (std::size_t i = 0; i < data.visibleFaces().size(); ++i) {
    const std::size_t f = data.visibleFaces()[i];
    SCOPED_TRACE(f);
    if (i > 0) EXPECT_LT(data.visibleFaces()[i - 1], f);  // increasing ids
    const glm::vec4& box = data.visibleFaceBoxes()[i];
    for (int k = 0; k < 4; ++k) {
      const glm::vec3& p = window.point(window.facePoint(f, std::size_t(k)));
      EXPECT_GE(p.x, box.x);
      EXPECT_GE(p.y, box.y);
      EXPECT_LE(p.x, box.z);
      EXPECT_LE(p.y, box.w);
    }
    EXPECT_GT(data.visiblePoints(f).size(), 0u);
  }
  // Faces that show but are dropped as edge-on keep no points either.
  for (std::size_t f = 0; f < geo.facesCount(); ++f)
    if (!data.visibleFaces().contains(f)) EXPECT_EQ(data.visiblePoints(f).size(), 0u) << f;
}

TEST(VisibleSurface, EdgeOnFilterUsesTheCameraOrTheOrthographicAxis) {
  // One triangle in the plane z = 0 (normal +z) and one in x = 0 (normal +x).
  rg::MeshBuilder mb;
  mb.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0});
  mb.addPoint({0, 0, 0}).addPoint({0, 1, 0}).addPoint({0, 0, 1});
  mb.addFace({0, 1, 2}).addFace({3, 4, 5});
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  struct Case {
    const char* name;
    int mode;
    glm::vec3 camera;
    bool keepZ, keepX;
  };
  const Case cases[] = {
      {"perspective, in front of z face", 1, {0.1f, 0.3f, 5.0f}, true, false},
      {"perspective, z face nearly edge-on", 1, {0.3f + 100.0f, 0.3f, 5.0f}, false, true},
      {"ortho +x axis", 2, {0, 0, 100}, false, true},
      {"ortho -z axis", 7, {100, 0, 0}, true, false},
      {"unknown mode", 9, {0, 0, 5}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ot::mask3d::details::GeoDataHandle data;
    // Fill the visible set through a view that shows both faces, then filter.
    View3d view({3.0f, 2.5f, 3.5f});
    data.update(client(geo, view));
    ASSERT_TRUE(data.visibleFaces().contains(0));
    ASSERT_TRUE(data.visibleFaces().contains(1));
    data.filterVisibleFaces(geo, c.camera, c.mode);
    EXPECT_EQ(data.visibleFaces().contains(0), c.keepZ);
    EXPECT_EQ(data.visibleFaces().contains(1), c.keepX);
  }
}

TEST(VisibleSurface, ViewerMatricesIn2dAnd3d) {
  const glm::mat4 model = glm::translate(glm::mat4(1.0f), glm::vec3(1, 2, 3));
  const glm::mat4 view = glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 1, 0));
  const glm::mat4 proj = glm::perspective(0.8f, 1.5f, 0.1f, 50.0f);
  const glm::mat4 vModel = glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
  const glm::mat4 vProj = glm::ortho(0.0f, 640.0f, 0.0f, 480.0f);
  const auto m2 = ot::mask3d::details::calcViewerMatrices(model, view, proj, vModel, vProj, 0);
  EXPECT_EQ(m2.first, view * model);
  EXPECT_EQ(m2.second, vProj * vModel * proj);
  const auto m3 = ot::mask3d::details::calcViewerMatrices(model, view, proj, vModel, vProj, 1);
  EXPECT_EQ(m3.first, vModel * model);
  EXPECT_EQ(m3.second, vProj);
}

}  // namespace

namespace {

// Brute force: positions of the visible faces whose box comes within r.
std::vector<std::uint32_t> boxesNear(const GeoDataHandle& data, const glm::vec2& c, float r) {
  std::vector<std::uint32_t> out;
  const auto& boxes = data.visibleFaceBoxes();
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const glm::vec4& b = boxes[i];
    if (!(b.x > c.x + r || b.z < c.x - r || b.y > c.y + r || b.w < c.y - r))
      out.push_back(std::uint32_t(i));
  }
  return out;
}

}  // namespace

TEST(VisibleSurface, GridSearchFindsTheSameBoxesAsAFullScan) {
  // Small faces of a finely split box, plus one large quad in front of it
  // that spans many grid cells, partly off screen.
  rg::Geo geo = gridBox(24);
  rg::MeshBuilder big;
  big.addPoint({-6, -1, 1.5f}).addPoint({1.2f, -1, 1.5f}).addPoint({1.2f, -0.2f, 1.5f}).addPoint({-6, -0.2f, 1.5f});
  big.addFace({0, 1, 2, 3});
  geo.addMesh(big.mesh());
  View3d view({2.0f, 2.5f, 5.0f});
  GeoDataHandle data;
  data.update(client(geo, view, 1, true));
  ASSERT_GT(data.visibleFaces().size(), 500u);
  ASSERT_TRUE(data.visibleFaces().contains(geo.facesCount() - 1));  // the large quad
  test::Rng rng(77);
  std::vector<std::uint32_t> found;
  for (int q = 0; q < 300; ++q) {
    // Centres over and beyond the viewport; radii from a pixel to most of it.
    const glm::vec2 c(float(rng.uniform(-200.0, 840.0)), float(rng.uniform(-200.0, 680.0)));
    const float r = float(rng.uniform(0.5, q % 10 == 0 ? 400.0 : 40.0));
    SCOPED_TRACE(::testing::Message() << "centre " << c.x << ", " << c.y << " radius " << r);
    data.facesNear(c, r, found);
    EXPECT_EQ(found, boxesNear(data, c, r));
  }
  // After a filter from another camera (fewer faces, new positions) the
  // grid still answers as a full scan does.
  const std::size_t before = data.visibleFaces().size();
  data.filterVisibleFaces(geo, {30.0f, 0.5f, 0.5f}, 1);
  ASSERT_LT(data.visibleFaces().size(), before);
  ASSERT_EQ(data.visibleFaceBoxes().size(), data.visibleFaces().size());
  for (int q = 0; q < 50; ++q) {
    const glm::vec2 c(float(rng.uniform(0.0, 640.0)), float(rng.uniform(0.0, 480.0)));
    const float r = float(rng.uniform(0.5, 60.0));
    data.facesNear(c, r, found);
    EXPECT_EQ(found, boxesNear(data, c, r));
  }
  // A brush at a non-finite position hits nothing.
  std::vector<std::size_t> hit;
  ot::mask3d::facesUnderBrush(data, {std::nanf(""), 10.0f}, 5.0f, hit);
  EXPECT_TRUE(hit.empty());
}
