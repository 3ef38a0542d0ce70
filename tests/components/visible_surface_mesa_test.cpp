// Visible-surface data of the surface-mask brush on real meshes
// (assimp-testmodels' spider, duck and human) from seeded random views,
// against Mesa drawing the same view's face ids as colours into the test
// host's EGL pbuffer at 2048 x 2048 with the same stretch of the on-screen
// box. Faces the two disagree on must be within a pixel of a silhouette (a
// pixel next to the background, to a face sharing no corner with it or to
// a neighbour turned the other way) or seen edge-on (the filter's |N . d|
// <= 0.06); of the other faces at most one in 100, of at most 16 pixels,
// may differ.
// Slivers under two id pixels wide may differ too (our rasteriser rounds
// corners to pixel centres). A brush stroke hits exactly the faces Mesa
// shows under the disc, but for those same exceptions and faces whose
// pixels come within two id pixels of the disc's rim.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <array>
#include <string>
#include <vector>

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <assimp/Importer.hpp>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "components/mask3d_knob.h"
#include "components/visible_surface.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "ndk/Matrix4.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "tests/components/support/gl_face_ids.h"
#include "tests/components/support/id_image_view.h"
#include "tests/support/random.h"

namespace {

using ot::mask3d::details::GeoDataClient;
using ot::mask3d::details::GeoDataHandle;

constexpr int kSize = GeoDataHandle::kIdImageSize;
const std::string kModels = "/usr/share/assimp/models/";

// The model's meshes as triangles in the scene's frame, one rg::Mesh each.
rg::Geo loadModel(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(
      path, aiProcess_PreTransformVertices | aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
  rg::Geo geo;
  if (!scene) return geo;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* in = scene->mMeshes[m];
    rg::MeshBuilder b;
    for (unsigned v = 0; v < in->mNumVertices; ++v)
      b.addPoint({in->mVertices[v].x, in->mVertices[v].y, in->mVertices[v].z});
    bool any = false;
    for (unsigned f = 0; f < in->mNumFaces; ++f) {
      const aiFace& face = in->mFaces[f];
      if (face.mNumIndices != 3) continue;
      b.addFace({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
      any = true;
    }
    if (any) geo.addMesh(b.mesh());
  }
  return geo;
}

struct Bounds {
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
};

Bounds boundsOf(const rg::Geo& geo) {
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    for (auto p = geo.mesh(m).pBegin(); p != geo.mesh(m).pEnd(); ++p) {
      lo = glm::min(lo, *p);
      hi = glm::max(hi, *p);
    }
  return {(lo + hi) * 0.5f, glm::length(hi - lo) * 0.5f};
}

// A 3D viewer of 1280 x 720 looking at the model's centre from `dir`, far
// enough for the whole model to show.
struct View {
  DD::Image::ViewerContext ctx;
  glm::mat4 viewerModel;
  glm::mat4 projection;
  glm::vec3 eye;
  View(const Bounds& b, const glm::vec3& dir) {
    const float w = 1280.0f, h = 720.0f;
    const float fovy = glm::radians(40.0f);
    const float distance = b.radius / std::sin(fovy * 0.5f) * 1.1f;
    eye = b.centre + glm::normalize(dir) * distance;
    projection = glm::perspective(fovy, w / h, distance * 0.05f, distance * 4.0f);
    ctx.setMode(1);
    ctx.setViewport(DD::Image::Box(0, 0, int(w), int(h)));
    ctx.setProjMatrix(DD::Image::Matrix4::fromGlm(projection));
    ctx.setCameraPosition(DD::Image::Vector3(eye.x, eye.y, eye.z));
    const glm::vec3 up = std::fabs(glm::normalize(dir).y) > 0.95f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    viewerModel = glm::lookAt(eye, b.centre, up);
  }
};

// Mesa's id image of the view: face id + 1 as 24-bit RGB per pixel (0: no
// face), rows bottom-up, the on-screen box [lo, hi] stretched over the
// image with one pixel of border as the visible-surface data draws it.
class MesaIds {
 public:
  static bool available(std::string& why) {
    ndk::testing::GlContext* gl = ndk::testing::GlContext::instance(&why);
    return gl && gl->makeCurrent(kSize, kSize);
  }

  static std::vector<std::uint32_t> render(const rg::Geo& geo, const View& v, const glm::vec2& lo,
                                           const glm::vec2& hi, bool culling) {
    ndk::testing::GlContext::instance()->makeCurrent(kSize, kSize);
    const glm::mat4 toClip = ot::components::test::idImageClipFromObject(
        v.ctx.viewport(), v.projection, v.viewerModel, lo, hi, kSize);
    return ot::components::test::glFaceIds(geo, kSize, toClip, culling);
  }
};

// The on-screen box of the projected geometry within the viewport.
void screenBox(const GeoDataHandle& data, const View& v, glm::vec2& lo, glm::vec2& hi) {
  lo = glm::vec2(1e30f);
  hi = glm::vec2(-1e30f);
  const rg::Geo& projected = data.projectedMesh();
  for (std::size_t m = 0; m < projected.meshesCount(); ++m)
    for (auto p = projected.mesh(m).pBegin(); p != projected.mesh(m).pEnd(); ++p) {
      lo = glm::min(lo, glm::vec2(*p));
      hi = glm::max(hi, glm::vec2(*p));
    }
  const DD::Image::Box vp = v.ctx.viewport();
  lo = glm::max(lo, glm::vec2(float(vp.x), float(vp.y)));
  hi = glm::min(hi, glm::vec2(float(vp.r - 1), float(vp.t - 1)));
}

// Flat point indices of each face, for "shares a corner".
struct Corners {
  std::vector<std::array<std::uint32_t, 3>> of;
  explicit Corners(const rg::Geo& geo) {
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
      const rg::Mesh& mesh = geo.mesh(m);
      const auto offset = std::uint32_t(geo.cumulativePointsCount(m));
      for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        const auto face = mesh.face(f);
        of.push_back({offset + face[0], offset + face[1], offset + face[2]});
      }
    }
  }
  bool share(std::size_t a, std::size_t b) const {
    for (auto i : of[a])
      for (auto j : of[b])
        if (i == j) return true;
    return false;
  }
};

// |N . d| of a face measured as the filter does (corners 0, n/3, n - n/3).
float facing(const rg::Geo& geo, std::size_t f, const glm::vec3& eye) {
  const std::size_t m = geo.meshIdxOfFace(f);
  const rg::Mesh& mesh = geo.mesh(m);
  const auto face = mesh.face(f - geo.cumulativeFacesCount(m));
  const glm::vec3 a = mesh.point(face[0]), b = mesh.point(face[1]), c = mesh.point(face[2]);
  const glm::vec3 n = glm::normalize(glm::cross(b - a, c - a));
  return std::fabs(glm::dot(n, glm::normalize(eye - (a + b + c) / 3.0f)));
}

// The smallest altitude of a face's projected triangle in id-image pixels
// (window pixels scaled by 1 / sx and 1 / sy).
float altitudePx(const rg::Geo& projected, std::size_t f, float sx, float sy) {
  const std::size_t m = projected.meshIdxOfFace(f);
  const rg::Mesh& mesh = projected.mesh(m);
  const auto face = mesh.face(f - projected.cumulativeFacesCount(m));
  glm::vec2 p[3];
  for (int k = 0; k < 3; ++k) {
    const glm::vec3& q = mesh.point(face[std::size_t(k)]);
    p[k] = glm::vec2(q.x / sx, q.y / sy);
  }
  const float area2 = std::fabs((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[1].y - p[0].y) * (p[2].x - p[0].x));
  const float longest = std::max({glm::length(p[1] - p[0]), glm::length(p[2] - p[1]), glm::length(p[0] - p[2])});
  return longest > 0.0f ? area2 / longest : 0.0f;
}

struct Comparison {
  std::size_t mesaFaces = 0, oursFaces = 0, shared = 0;
  std::size_t explained = 0, unexplained = 0, largestUnexplainedPx = 0;
  std::vector<std::size_t> unexplainedFaces;
};

struct Case {
  const char* model;
  std::uint64_t seed;
};

class RealMeshes : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string why;
    if (!MesaIds::available(why)) GTEST_SKIP() << "no EGL context: " << why;
    geo = loadModel(kModels + GetParam().model);
    ASSERT_GT(geo.facesCount(), 100u) << "needs " << GetParam().model << " (assimp-testmodels)";
    bounds = boundsOf(geo);
  }

  // Pixels of the Mesa image that lie next to the background, to a face
  // sharing no corner with their own, or to a corner-sharing face turned
  // the other way (a contour edge) (8-neighbourhood), dilated by one pixel:
  // "within a pixel of a silhouette".
  std::vector<std::uint8_t> nearSilhouette(const std::vector<std::uint32_t>& ids,
                                           const Corners& corners, const glm::vec3& eye) const {
    std::vector<std::int8_t> side(geo.facesCount());
    for (std::size_t f = 0; f < side.size(); ++f) side[f] = frontFacing(f, eye) ? 1 : -1;
    std::vector<std::uint8_t> edge(ids.size(), 0), near(ids.size(), 0);
    for (int y = 1; y + 1 < kSize; ++y)
      for (int x = 1; x + 1 < kSize; ++x) {
        const std::uint32_t a = ids[std::size_t(y) * kSize + x];
        if (a == 0) continue;
        for (int dy = -1; dy <= 1 && !edge[std::size_t(y) * kSize + x]; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const std::uint32_t b = ids[std::size_t(y + dy) * kSize + (x + dx)];
            if (b == a) continue;
            if (b == 0 || side[a - 1] != side[b - 1] || !corners.share(a - 1, b - 1)) {
              edge[std::size_t(y) * kSize + x] = 1;
              break;
            }
          }
      }
    for (int y = 1; y + 1 < kSize; ++y)
      for (int x = 1; x + 1 < kSize; ++x) {
        bool any = false;
        for (int dy = -1; dy <= 1 && !any; ++dy)
          for (int dx = -1; dx <= 1 && !any; ++dx) any = edge[std::size_t(y + dy) * kSize + (x + dx)];
        near[std::size_t(y) * kSize + x] = any;
      }
    return near;
  }

  bool frontFacing(std::size_t f, const glm::vec3& eye) const {
    const std::size_t m = geo.meshIdxOfFace(f);
    const rg::Mesh& mesh = geo.mesh(m);
    const auto face = mesh.face(f - geo.cumulativeFacesCount(m));
    const glm::vec3 a = mesh.point(face[0]), b = mesh.point(face[1]), c = mesh.point(face[2]);
    return glm::dot(glm::cross(b - a, c - a), eye - a) > 0.0f;
  }

  rg::Geo geo;
  Bounds bounds;
};

TEST_P(RealMeshes, VisibleFacesAndBrushHitsAreMesas) {
  test::Rng rng(GetParam().seed);
  const Corners corners(geo);
  GeoDataHandle data;
  for (int view = 0; view < 3; ++view) {
    glm::vec3 dir = rng.uniformVec3(-1.0f, 1.0f);
    if (glm::length(dir) < 0.2f) dir = glm::vec3(0.3f, 0.4f, 0.9f);
    const bool culling = view != 1;
    SCOPED_TRACE("view " + std::to_string(view) + (culling ? ", culled" : ", not culled"));
    const View v(bounds, dir);
    data.update(GeoDataClient{geo, DD::Image::Hash(view + 1), glm::mat4(1.0f), glm::mat4(1.0f),
                              glm::mat4(1.0f), v.viewerModel, v.ctx, culling});
    glm::vec2 lo, hi;
    screenBox(data, v, lo, hi);
    const std::vector<std::uint32_t> ids = MesaIds::render(geo, v, lo, hi, culling);
    const std::vector<std::uint8_t> near = nearSilhouette(ids, corners, v.eye);

    // Per face: Mesa shows it; Mesa shows it only near silhouettes.
    const std::size_t n = geo.facesCount();
    std::vector<std::uint8_t> mesa(n, 0), mesaAway(n, 0);
    std::vector<std::size_t> mesaPx(n, 0);
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] != 0 && ids[i] <= n) {
        mesa[ids[i] - 1] = 1;
        ++mesaPx[ids[i] - 1];
        if (!near[i]) mesaAway[ids[i] - 1] = 1;
      }
    const float sx = (hi.x - lo.x) / float(kSize - 2), sy = (hi.y - lo.y) / float(kSize - 2);
    Comparison c;
    for (std::size_t f = 0; f < n; ++f) {
      const bool ours = data.visibleFaces().contains(f);
      c.mesaFaces += mesa[f];
      c.oursFaces += ours;
      c.shared += mesa[f] && ours;
      if (bool(mesa[f]) == ours) continue;
      bool ok = facing(geo, f, v.eye) <= 0.0601f;  // edge-on: the filter's
      if (mesa[f] && !mesaAway[f]) ok = true;       // Mesa shows it only near a silhouette
      // A sliver under two id pixels wide: rounding two corners to pixel
      // centres, as our rasteriser does, can close it or open it.
      if (altitudePx(data.projectedMesh(), f, sx, sy) < 2.0f) ok = true;
      if (ours) {
        // Ours shows it where Mesa does not: all of its pixels within a
        // pixel of a silhouette of Mesa's, or at most two pixels where Mesa
        // shows a face sharing a corner with it (the two rasterisers' rules
        // for pixel centres on a shared edge).
        const auto pts = data.visiblePoints(f);
        bool allNear = pts.size() > 0, onSharedEdge = pts.size() > 0 && pts.size() <= 2;
        for (std::size_t i = 0; i < pts.size(); ++i) {
          const int x = int(std::lround((pts[i].x - lo.x) / sx)) + 1;
          const int y = int(std::lround((pts[i].y - lo.y) / sy)) + 1;
          const bool inside = x >= 0 && y >= 0 && x < kSize && y < kSize;
          const std::size_t at = inside ? std::size_t(y) * kSize + std::size_t(x) : 0;
          if (!inside || !near[at]) allNear = false;
          if (!inside || ids[at] == 0 || !corners.share(ids[at] - 1, f)) onSharedEdge = false;
        }
        ok = ok || allNear || onSharedEdge;
      }
      if (ok) {
        ++c.explained;
      } else {
        ++c.unexplained;
        c.largestUnexplainedPx =
            std::max({c.largestUnexplainedPx, mesaPx[f], data.visiblePoints(f).size()});
        if (c.unexplainedFaces.size() < 10) c.unexplainedFaces.push_back(f);
      }
    }
    std::printf("[ %s view %d ] Mesa %zu faces, ours %zu, both %zu; %zu apart near silhouettes or "
                "edge-on, %zu otherwise\n",
                GetParam().model, view, c.mesaFaces, c.oursFaces, c.shared, c.explained,
                c.unexplained);
    EXPECT_GT(c.shared, c.mesaFaces * 9 / 10);
    // Beyond those, a few faces of a few pixels (where surfaces meet at
    // nearly equal depths, which Mesa's 24-bit depth buffer and our float
    // depths settle differently): at most one face in 100, none of more
    // than 16 id pixels on either side.
    EXPECT_LE(c.unexplained, c.mesaFaces / 100)
        << "first faces: " << ::testing::PrintToString(c.unexplainedFaces);
    EXPECT_LE(c.largestUnexplainedPx, 16u)
        << "first faces: " << ::testing::PrintToString(c.unexplainedFaces);

    // Brush strokes: the faces hit are those Mesa shows under the disc.
    for (int stroke = 0; stroke < 4; ++stroke) {
      const auto& visible = data.visibleFaces();
      ASSERT_FALSE(visible.empty());
      const std::size_t f0 = visible[std::size_t(rng.uniformInt(0, std::int64_t(visible.size()) - 1))];
      const auto pts = data.visiblePoints(f0);
      ASSERT_GT(pts.size(), 0u);
      const auto centreV = pts[std::size_t(rng.uniformInt(0, std::int64_t(pts.size()) - 1))];
      const glm::vec2 centre(centreV.x, centreV.y);
      const float radius = float(rng.uniform(4.0, 40.0));
      SCOPED_TRACE("stroke at " + std::to_string(centre.x) + ", " + std::to_string(centre.y) +
                   " radius " + std::to_string(radius));
      std::vector<std::size_t> hit;
      ot::mask3d::facesUnderBrush(data, centre, radius, hit);
      std::sort(hit.begin(), hit.end());
      // Nearest Mesa pixel centre of each face to the brush centre.
      std::vector<float> nearest(n, 1e30f);
      const float reach = radius + 4.0f * std::hypot(sx, sy);
      const int x0 = std::max(0, int((centre.x - reach - lo.x) / sx));
      const int x1 = std::min(kSize - 1, int((centre.x + reach - lo.x) / sx) + 2);
      const int y0 = std::max(0, int((centre.y - reach - lo.y) / sy));
      const int y1 = std::min(kSize - 1, int((centre.y + reach - lo.y) / sy) + 2);
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
          const std::uint32_t id = ids[std::size_t(y) * kSize + std::size_t(x)];
          if (id == 0 || id > n) continue;
          const glm::vec2 w(float(x - 1) * sx + lo.x, float(y - 1) * sy + lo.y);
          nearest[id - 1] = std::min(nearest[id - 1], glm::length(w - centre));
        }
      // Within two id pixels' diagonals of the rim either answer holds: our
      // rasteriser's rounding of corners moves a face's pixels by up to one.
      const float slack = 2.0f * std::hypot(sx, sy);
      std::size_t mesaUnder = 0, agreed = 0, unexplained = 0, largestPx = 0;
      for (std::size_t f = 0; f < n; ++f) {
        const bool mesaHit = nearest[f] <= radius;
        const bool oursHit = std::binary_search(hit.begin(), hit.end(), f);
        mesaUnder += mesaHit;
        agreed += mesaHit && oursHit;
        if (mesaHit == oursHit) continue;
        // Near the rim in either image.
        const auto p = data.visiblePoints(f);
        float oursNearest = 1e30f;
        for (std::size_t i = 0; i < p.size(); ++i)
          oursNearest = std::min(oursNearest, glm::length(glm::vec2(p[i].x, p[i].y) - centre));
        if (std::fabs(nearest[f] - radius) <= slack || std::fabs(oursNearest - radius) <= slack)
          continue;
        if (facing(geo, f, v.eye) <= 0.0601f || altitudePx(data.projectedMesh(), f, sx, sy) < 2.0f)
          continue;
        // Faces that the two visible sets already tell apart (above).
        if (bool(mesa[f]) != visible.contains(f)) continue;
        if (mesaHit && !mesaAway[f]) continue;
        ++unexplained;
        largestPx = std::max({largestPx, mesaPx[f], data.visiblePoints(f).size()});
      }
      std::printf("[ %s view %d stroke %d ] Mesa shows %zu faces under the disc, ours hit %zu, both "
                  "%zu, %zu apart otherwise\n",
                  GetParam().model, view, stroke, mesaUnder, hit.size(), agreed, unexplained);
      // The same few-pixel faces as above may differ.
      EXPECT_LE(unexplained, 1 + mesaUnder / 100);
      EXPECT_LE(largestPx, 16u);
      EXPECT_GT(mesaUnder, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AssimpTestModels, RealMeshes,
                         ::testing::Values(Case{"FBX/spider.fbx", 11}, Case{"Collada/duck.dae", 12},
                                           Case{"Collada/human.zae", 13}),
                         [](const auto& info) {
                           std::string s = info.param.model;
                           s = s.substr(s.find('/') + 1);
                           return s.substr(0, s.find('.'));
                         });

}  // namespace
