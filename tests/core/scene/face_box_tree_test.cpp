#include "core/scene/face_box_tree.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/scene/face_box_tree_cache.h"

namespace cn::scene {
namespace {

// Camera to pixels: x = 100 X / -Z + 50, y = 100 Y / -Z + 50.
glm::mat4 pixelProjection() {
  glm::mat4 p(0.0f);
  p[0][0] = 100.0f;
  p[1][1] = 100.0f;
  p[2][0] = -50.0f;
  p[2][1] = -50.0f;
  p[2][2] = -1.002f;
  p[3][2] = -0.2002f;
  p[2][3] = -1.0f;
  return p;
}

// 3,000 random triangles in a box about the origin, most a few hundredths
// across, some long slivers, a few with a corner index past their points
// or a NaN corner (never held), and faces of two corners.
rg::Geo randomGeo(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> at(-1.0f, 1.0f), near(-0.03f, 0.03f);
  rg::MeshBuilder b;
  for (int f = 0; f < 3000; ++f) {
    const glm::vec3 c(at(rng), at(rng), at(rng));
    const float reach = f % 50 == 0 ? 20.0f : 1.0f;
    const auto base = static_cast<std::uint32_t>(b.pointsCount());
    for (int k = 0; k < 3; ++k) b.addPoint(c + reach * glm::vec3(near(rng), near(rng), near(rng)));
    if (f % 97 == 0) {
      b.addFace({base, base + 1});
    } else {
      b.addFace({base, base + 1, base + 2});
    }
  }
  const auto base = static_cast<std::uint32_t>(b.pointsCount());
  b.addPoint({0.0f, 0.0f, 0.0f}).addPoint({NAN, 0.0f, 0.0f}).addPoint({0.0f, 0.01f, 0.0f});
  b.addFace({base, base + 1, base + 2});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// Every face with all corners in front of the camera whose projected
// corners' bounds meet [lo, hi], by looking at each.
std::vector<std::uint32_t> meetingFaces(const rg::Geo& geo, const glm::mat4& modelView,
                                        const glm::vec2& lo, const glm::vec2& hi) {
  std::vector<std::uint32_t> out;
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    const auto corners = geo.faceVertices(f);
    if (corners.size() < 3) continue;
    glm::vec2 a(INFINITY), b(-INFINITY);
    bool inFront = true;
    for (const auto& v : corners) {
      const glm::vec3 c = glm::vec3(modelView * glm::vec4(*v.point, 1.0f));
      const glm::vec3 q = math::transform(c, pixelProjection());
      inFront = inFront && c.z < 0.0f && std::isfinite(q.x) && std::isfinite(q.y);
      a = glm::min(a, glm::vec2(q));
      b = glm::max(b, glm::vec2(q));
    }
    if (inFront && a.x <= hi.x && b.x >= lo.x && a.y <= hi.y && b.y >= lo.y)
      out.push_back(static_cast<std::uint32_t>(f));
  }
  return out;
}

// The tree lists, in ascending order, every face a one-pixel window meets,
// for poses that put the geometry in front of the camera and that put the
// camera inside it (faces behind the camera, boxes straddling it); in front
// of the camera, a small share of the faces.
TEST(FaceBoxTree, ListsEveryFaceThatMeetsTheWindow) {
  const rg::Geo geo = randomGeo(3);
  const FaceBoxTree tree(geo);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> pixel(0.0f, 100.0f);
  const std::pair<const char*, glm::mat4> poses[] = {
      {"in front", glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, -0.2f, -4.0f))},
      {"turned, in front",
       glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -3.0f)) *
           glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)))},
      {"camera inside", glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -0.2f))}};
  for (const auto& [name, modelView] : poses) {
    SCOPED_TRACE(name);
    std::size_t listed = 0, meeting = 0;
    for (int w = 0; w < 300; ++w) {
      const glm::vec2 c(pixel(rng), pixel(rng));
      const std::vector<std::uint32_t> expected =
          meetingFaces(geo, modelView, c - 0.5f, c + 0.5f);
      std::vector<std::uint32_t> got = {7777777u};  // kept: the tree appends
      tree.facesNear(modelView, pixelProjection(), c - 0.5f, c + 0.5f, got);
      ASSERT_EQ(got.front(), 7777777u);
      got.erase(got.begin());
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
      EXPECT_TRUE(std::includes(got.begin(), got.end(), expected.begin(), expected.end()))
          << "window at " << c.x << "," << c.y;
      listed += got.size();
      meeting += expected.size();
    }
    EXPECT_GT(meeting, 50u);
    // Of the 3,000 faces, a few dozen a window at most in front of the
    // camera (slivers and scattered faces make loose boxes).
    if (name != std::string("camera inside")) EXPECT_LT(listed, 300u * 100u);
  }
}

TEST(FaceBoxTree, KnowsTheGeometryItWasBuiltFrom) {
  const rg::Geo geo = randomGeo(5);
  const FaceBoxTree tree(geo);
  EXPECT_TRUE(tree.builtFrom(geo));
  EXPECT_TRUE(tree.builtFrom(rg::Geo(geo)));
  rg::Geo moved = geo;
  moved.point(1234).x = std::nextafter(moved.point(1234).x, 2.0f);
  EXPECT_FALSE(tree.builtFrom(moved));
  rg::Geo rewired = geo;
  rewired.face(10)[1] = rewired.face(10)[2];
  EXPECT_FALSE(tree.builtFrom(rewired));
  EXPECT_FALSE(tree.builtFrom(randomGeo(6)));
  // The same corner list cut into faces elsewhere.
  const auto cut = [](std::uint32_t firstFaceCorners) {
    rg::MeshBuilder b;
    for (int k = 0; k < 6; ++k) b.addPoint({float(k), float(k * k), 1.0f});
    std::vector<std::uint32_t> first, second;
    for (std::uint32_t k = 0; k < 6; ++k) (k < firstFaceCorners ? first : second).push_back(k);
    b.addFace(first).addFace(second);
    rg::Geo out;
    out.addMesh(b.mesh());
    return out;
  };
  EXPECT_TRUE(FaceBoxTree(cut(3)).builtFrom(cut(3)));
  EXPECT_FALSE(FaceBoxTree(cut(3)).builtFrom(cut(4)));
}

// Built for the first geometry asked for and kept while it is; once
// another one is asked for, built only the second time in a row the same
// geometry is, and dropped for another one.
TEST(FaceBoxTreeCache, BuildsAtOnceThenForAGeometryAskedForTwiceInARow) {
  const rg::Geo a = randomGeo(7), b = randomGeo(8);
  FaceBoxTreeCache cache;
  const FaceBoxTree* tree = cache.treeFor(a);
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->builtFrom(a));
  EXPECT_EQ(cache.treeFor(rg::Geo(a)), tree);
  EXPECT_EQ(cache.treeFor(b), nullptr);
  EXPECT_EQ(cache.treeFor(a), nullptr);
  tree = cache.treeFor(a);
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->builtFrom(a));
  rg::Geo moved = a;
  moved.point(17).y = std::nextafter(moved.point(17).y, -2.0f);
  EXPECT_EQ(cache.treeFor(moved), nullptr);
  EXPECT_EQ(cache.treeFor(b), nullptr);
  tree = cache.treeFor(b);
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->builtFrom(b));
}

}  // namespace
}  // namespace cn::scene
