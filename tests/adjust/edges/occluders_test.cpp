// The model's faces as occluders of points on its edges, and the edge
// integral that leaves out what they hide.
#include "adjust/edges/occluders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "adjust/edges/edge_integrals.h"
#include "adjust/edges/gradient.h"
#include "adjust/edges/mask2d.h"
#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/scene/mvp.h"
#include "core/utils/progress_callback.h"
#include "tests/adjust/edges/edge_scenes.h"
#include "tests/adjust/edges/test_meshes.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"

namespace edges {
namespace {

// A pinhole looking down +z, focal 100, centre (0, 0).
glm::dvec2 project(const glm::dvec3& c) { return {100.0 * c.x / c.z, 100.0 * c.y / c.z}; }

Occluders build(const std::vector<glm::dvec3>& points,
                const std::vector<std::vector<std::uint32_t>>& faces, bool grid = true) {
  std::vector<glm::dvec2> image;
  for (const auto& p : points) image.push_back(p.z > 0.0 ? project(p) : glm::dvec2(NAN));
  Occluders o;
  o.build(faces, points, image, glm::dvec3(0.0, 0.0, 1.0), grid);
  return o;
}

TEST(Occluders, PointsBehindANearerFaceAreHidden) {
  // A square at depth 5 over [-1, 1]^2; an L-shaped (non-convex) face at
  // depth 4 whose notch covers x > 0, y > 0 of the square.
  const std::vector<glm::dvec3> points = {
      {-1, -1, 5}, {1, -1, 5}, {1, 1, 5}, {-1, 1, 5},
      {-0.8, -0.8, 4}, {0.8, -0.8, 4}, {0.8, 0, 4}, {0, 0, 4}, {0, 0.8, 4}, {-0.8, 0.8, 4},
  };
  const Occluders o =
      build(points, {{0, 1, 2, 3}, {4, 5, 6, 7, 8, 9}});
  ASSERT_EQ(o.faceCount(), 2u);
  struct Case {
    const char* what;
    glm::dvec3 point;
    bool hidden;
  };
  const Case cases[] = {
      {"behind the square", {0.2, 0.2, 7}, true},
      {"behind the L", {-0.5, -0.5, 4.9}, true},
      {"in the L's notch, on the square", {0.5, 0.5, 5}, false},
      {"on the square's own plane, its border", {1.0, 0.0, 5}, false},
      {"on the square, just inside its plane", {0.9, 0.9, 5 * (1 - 2e-4)}, false},
      {"in front of both", {0, 0, 3}, false},
      {"beside both", {3, 0, 6}, false},
      {"behind the camera", {0, 0, -6}, false},
  };
  // The same answers without the grid, and through the candidates of a
  // short segment from the point away from the camera (one from the point
  // towards the camera has every hiding face nearer than its far end).
  const Occluders flat = build(points, {{0, 1, 2, 3}, {4, 5, 6, 7, 8, 9}}, false);
  std::vector<std::uint32_t> candidates;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const glm::dvec2 p = c.point.z > 0 ? project(c.point) : glm::dvec2(0.0);
    EXPECT_EQ(o.hides(c.point, p), c.hidden);
    EXPECT_EQ(flat.hides(c.point, p), c.hidden);
    o.candidates(c.point, c.point * 1.00001, p, project(c.point * 1.00001), candidates);
    EXPECT_EQ(o.hidesAmong(candidates, c.point, p), c.hidden);
  }
  // A segment on the square's plane has no candidate in the square, one
  // behind both has both.
  o.candidates({-1, -1, 5}, {1, -1, 5}, {-20, -20}, {20, -20}, candidates);
  EXPECT_EQ(candidates, std::vector<std::uint32_t>{1u});
  o.candidates({-1, 0, 9}, {1, 0, 9}, {-11.1, 0}, {11.1, 0}, candidates);
  EXPECT_EQ(candidates.size(), 2u);
  // Behind both but beside their outlines: none. Within a quarter pixel of
  // the (convex) square's border: only the L (not convex, so kept whenever
  // its box meets the stretch); a little further in, both.
  o.candidates({2.5, -1, 9}, {2.5, 1, 9}, project({2.5, -1, 9}), project({2.5, 1, 9}), candidates);
  EXPECT_TRUE(candidates.empty());
  o.candidates({1.8, -1, 9}, {1.8, 1, 9}, {19.9, -11.1}, {19.9, 11.1}, candidates);
  EXPECT_EQ(candidates, std::vector<std::uint32_t>{1u});
  o.candidates({1.8, -1, 9}, {1.8, 1, 9}, {19.7, -11.1}, {19.7, 11.1}, candidates);
  EXPECT_EQ(candidates, (std::vector<std::uint32_t>{0u, 1u}));
  // The same faces seen by a camera looking down -z (the engine's).
  std::vector<glm::dvec3> mirrored = points;
  for (auto& p : mirrored) p.z = -p.z;
  std::vector<glm::dvec2> image;
  for (const auto& p : mirrored) image.push_back(project(glm::dvec3(p.x, p.y, -p.z)));
  Occluders m;
  m.build({{0, 3, 2, 1}, {4, 9, 8, 7, 6, 5}}, mirrored, image, glm::dvec3(0.0, 0.0, -1.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const glm::dvec3 x(c.point.x, c.point.y, -c.point.z);
    EXPECT_EQ(m.hides(x, c.point.z > 0 ? project(c.point) : glm::dvec2(0.0)), c.hidden);
  }
}

// A fine grid of small triangles at depth 5 (a dense mesh seen face on),
// `extra` large faces nearer over it, and the points and faces for build().
struct DenseScene {
  std::vector<glm::dvec3> points;
  std::vector<std::vector<std::uint32_t>> faces;
};
DenseScene denseScene(int n, int large) {
  DenseScene s;
  for (int r = 0; r <= n; ++r)
    for (int c = 0; c <= n; ++c) s.points.push_back({-4.0 + 8.0 * c / n, -4.0 + 8.0 * r / n, 5.0});
  const auto at = [n](int r, int c) { return std::uint32_t(r * (n + 1) + c); };
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      s.faces.push_back({at(r, c), at(r, c + 1), at(r + 1, c + 1)});
      s.faces.push_back({at(r, c), at(r + 1, c + 1), at(r + 1, c)});
    }
  // Large quads nearer, each over most of the grid, tilted apart.
  for (int k = 0; k < large; ++k) {
    const double z = 3.0 + 0.005 * k, t = 0.001 * k;
    const std::uint32_t first = std::uint32_t(s.points.size());
    s.points.insert(s.points.end(), {{-2.4, -2.4, z}, {2.4, -2.4, z + t}, {2.4, 2.4, z + t}, {-2.4, 2.4, z}});
    s.faces.push_back({first, first + 1, first + 2, first + 3});
  }
  return s;
}

// The grid finds the faces a stretch needs among the few under it: the
// same candidates, and so the same hidden samples, as a look at every
// face, while its cell lists hold at most 16 entries a face (with 64 x 64
// cells over any model) however the faces' sizes mix.
TEST(Occluders, GridCandidatesAreEveryFacesAndItsSizeGrowsWithTheFaces) {
  struct Case {
    const char* what;
    int n, large;
  };
  const Case cases[] = {
      {"a dense grid", 120, 0},
      {"a dense grid under large faces", 120, 100},
      {"few faces", 2, 3},
  };
  test::Rng rng(79);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DenseScene s = denseScene(c.n, c.large);
    const Occluders grid = build(s.points, s.faces);
    const Occluders flat = build(s.points, s.faces, false);
    ASSERT_EQ(grid.faceCount(), s.faces.size());
    EXPECT_LE(grid.gridEntries(), 64u * 64u + 16u * s.faces.size());
    EXPECT_LE(grid.cellCount(), 3u * std::max<std::size_t>(64u * 64u, s.faces.size()) + 1u);
    if (c.n > 10) {
      EXPECT_GT(grid.cellCount(), 1000u);  // fine enough to matter
    }
    std::vector<std::uint32_t> fromGrid, fromAll;
    int hidden = 0;
    for (int i = 0; i < 400; ++i) {
      // Short stretches behind the grid (some long), as a fine mesh's edges.
      const glm::dvec3 a(rng.uniform(-5.0, 5.0), rng.uniform(-5.0, 5.0), rng.uniform(4.0, 7.0));
      const double length = i % 10 == 0 ? 2.0 : 0.05;
      const glm::dvec3 b = a + glm::dvec3(rng.uniform(-length, length), rng.uniform(-length, length), 0.0);
      grid.candidates(a, b, project(a), project(b), fromGrid);
      flat.candidates(a, b, project(a), project(b), fromAll);
      ASSERT_EQ(fromGrid, fromAll) << "stretch " << i;
      const glm::dvec3 mid = 0.5 * (a + b);
      const bool h = grid.hidesAmong(fromGrid, mid, project(mid));
      EXPECT_EQ(h, flat.hides(mid, project(mid)));
      hidden += h;
    }
    EXPECT_GT(hidden, 0);
  }
}

TEST(Occluders, FacesCrossingTheCameraPlaneOrNamingNoPointAreLeftOut) {
  const std::vector<glm::dvec3> points = {{-1, -1, 2}, {1, -1, 2}, {1, 1, -2}, {-1, 1, 2},
                                          {-1, -1, 3}, {1, -1, 3}, {1, 1, 3}};
  const Occluders o = build(points, {{0, 1, 2, 3}, {4, 5, 6, 99}, {4, 5}});
  EXPECT_EQ(o.faceCount(), 0u);
  EXPECT_FALSE(o.hides({0.0, 0.0, 10.0}, {0.0, 0.0}));
}

// The edge integral of a box with a small box in front of its right
// border: with occlusion the samples of that border behind the small box
// are left out, the others stay; alike with the per-view tables and
// without them (as a mesh of many faces is built), where every face's
// side is tested at the pose.
TEST(Occluders, EdgeSamplesThatANearerPartHidesDoNotCount) {
  rg::Geo geo = test::makeBox({-1, -1, -1}, {1, 1, 1}, false);
  const rg::Geo front = test::makeBox({0.5f, -0.3f, 1.3f}, {1.5f, 0.3f, 2.0f}, false);
  geo.addMesh(front.mesh(0));
  cn::scene::Mvp mvp;
  mvp.view = glm::lookAt(glm::vec3(0.3f, 0.4f, 7.0f), glm::vec3(0.0f), glm::vec3(0, 1, 0));
  mvp.projection = test::pixelProjection(700.0f, 320.0f, 240.0f);
  const cv::Mat_<float> image = test::renderShaded(geo, mvp, 640, 480);
  class Quiet : public utils::ProgressCallback {
   public:
    bool setProgressAndCheckAbort(double) override { return false; }
  } quiet;
  std::vector<EdgeResponseAtPoint> withTables;
  for (const bool tables : {true, false}) {
    SCOPED_TRACE(tables ? "with the view tables" : "without the view tables");
    const auto plain =
        edges::createMesh(geo, rg::FaceIdSet(), quiet, details::MeshOptions{false, false, tables});
    const auto hidden =
        edges::createMesh(geo, rg::FaceIdSet(), quiet, details::MeshOptions{false, true, tables});
    ASSERT_TRUE(plain && hidden);
    EXPECT_TRUE(plain->occluderFaces.empty());
    EXPECT_EQ(hidden->occluderFaces.size(), 12u);
    EXPECT_EQ(hidden->visibilityChecker.visibilityMasks.size(), tables ? 1280u : 0u);
    EXPECT_EQ(hidden->typeChecker.checkers.size(), tables ? 4u : 0u);
    const details::Gradient gradient(image, true, details::Gradient::InterpolationMethod::Bilinear,
                                     details::Gradient::DerivationMethod::Sobel);
    details::MeshBasedIntegralCalculator all(*plain, details::Mask2D(), 0.2);
    details::MeshBasedIntegralCalculator seen(*hidden, details::Mask2D(), 0.2);
    all.setGradient(gradient);
    seen.setGradient(gradient);
    const glm::mat4 modelView = mvp.view * mvp.model;
    const auto a = all.calcEdgeResponses(modelView, mvp.projection);
    const auto s = seen.calcEdgeResponses(modelView, mvp.projection);
    // The big box's right border (x = 1, z = 1) behind the small box (the
    // stretch |y| < 0.25 surely, |y| < 0.5 at most).
    const auto behind = [](const glm::vec3& p, float y) {
      return p.z > 0.99f && p.z < 1.01f && p.x > 0.99f && p.x < 1.01f && std::abs(p.y) < y;
    };
    std::size_t allBehind = 0, seenBehind = 0, gone = 0;
    for (const auto& r : a) allBehind += behind(r.point, 0.25f);
    for (const auto& r : s) seenBehind += behind(r.point, 0.25f);
    EXPECT_GT(allBehind, 10u);
    EXPECT_EQ(seenBehind, 0u);
    // Every sample that went lay behind the small box; the others stay.
    for (const auto& r : a) {
      bool kept = false;
      for (const auto& q : s) kept = kept || glm::length(q.point - r.point) < 1e-5f;
      if (kept) continue;
      ++gone;
      EXPECT_TRUE(behind(r.point, 0.5f)) << r.point.x << " " << r.point.y << " " << r.point.z;
    }
    EXPECT_EQ(s.size() + gone, a.size());
    EXPECT_GE(gone, allBehind);
    // Hidden samples lay on the small box's flat face: the mean response rises.
    EXPECT_GT(seen(modelView, mvp.projection), all(modelView, mvp.projection));
    // The tables leave out faces that the view cell's corners see only
    // edge on; the pose's own tests keep every sample the tables keep.
    if (tables) {
      withTables = s;
      continue;
    }
    for (const auto& r : withTables) {
      bool kept = false;
      for (const auto& q : s) kept = kept || glm::length(q.point - r.point) < 1e-5f;
      EXPECT_TRUE(kept) << r.point.x << " " << r.point.y << " " << r.point.z;
    }
  }
}

}  // namespace
}  // namespace edges
