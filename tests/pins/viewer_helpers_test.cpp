#include "pins/viewer_helpers.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "pins/pin_drawing.h"
#include "tests/support/scenes.h"

namespace {

// Two meshes: a triangle (points 0..2) and a quad (points 3..6).
rg::Geo twoMeshGeo() {
  rg::Geo geo;
  rg::MeshBuilder a;
  a.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addFace({0, 1, 2});
  geo.addMesh(a.mesh());
  rg::MeshBuilder b;
  b.addPoint({0, 0, 1}).addPoint({2, 0, 1}).addPoint({2, 2, 1}).addPoint({0, 2, 1});
  b.addFace({0, 1, 2, 3});
  geo.addMesh(b.mesh());
  return geo;
}

rg::SurfacePoint sp(glm::vec3 w, std::size_t a, std::size_t b, std::size_t c) {
  rg::SurfacePoint s;
  s.barycentric = w;
  s.pointIdxs = {{a, b, c}};
  return s;
}

}  // namespace

TEST(ViewerHelpers, PinIsAlwaysEnabled) {
  const hx::Pin p = sr::detail::pin({3.5f, 4.0f}, sp({0.2f, 0.3f, 0.5f}, 4, 5, 6), false);
  EXPECT_TRUE(p.enabled());
  EXPECT_EQ(p.imgPos(), glm::vec2(3.5f, 4.0f));
  EXPECT_EQ(sr::detail::toSurfacePoints({p}).front(), sp({0.2f, 0.3f, 0.5f}, 4, 5, 6));
}

TEST(ViewerHelpers, PinRefusesIndicesBeyond32Bits) {
  EXPECT_THROW(sr::detail::pin({0, 0}, sp({1, 0, 0}, std::size_t(1) << 33, 0, 0), true),
               hx::BaseException);
}

TEST(ViewerHelpers, UnresolvedPinShortensOnlyObjectPoints) {
  const rg::Geo geo = twoMeshGeo();
  const std::vector<hx::Pin> pins = {
      sr::detail::pin({10, 20}, sp({1, 0, 0}, 1, 2, 0), true),
      sr::detail::pin({30, 40}, sp({1, 0, 0}, 7, 0, 0), true),  // beyond the 7 points
      sr::detail::pin({50, 60}, sp({0.5f, 0.5f, 0}, 4, 5, 3), true),
  };
  EXPECT_EQ(sr::detail::toImagePoints(pins),
            (std::vector<glm::vec2>{{10, 20}, {30, 40}, {50, 60}}));
  EXPECT_EQ(sr::detail::toSurfacePoints(pins).size(), 3u);
  const auto obj = sr::detail::toObjectPoints(geo, pins);
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj[0], glm::vec3(1, 0, 0));
  EXPECT_EQ(obj[1], glm::vec3(2, 1, 1));

  // Resolved together, the pairs stay aligned: the image position of the
  // third pin goes with its own object point.
  const auto r = sr::detail::resolvePins(geo, pins);
  ASSERT_EQ(r.imagePoints.size(), 2u);
  ASSERT_EQ(r.objectPoints.size(), 2u);
  ASSERT_EQ(r.surfacePoints.size(), 2u);
  EXPECT_EQ(r.pinIndices, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(r.imagePoints[1], glm::vec2(50, 60));
  EXPECT_EQ(r.objectPoints[1], glm::vec3(2, 1, 1));
}

TEST(ViewerHelpers, ModelPointCloudSizes) {
  const rg::Geo geo = twoMeshGeo();
  EXPECT_TRUE(sr::detail::fillModelPointCloud(geo, 0).empty());
  EXPECT_TRUE(sr::detail::fillModelPointCloud(rg::Geo(), 5).empty());
  const auto three = sr::detail::fillModelPointCloud(geo, 3);
  ASSERT_EQ(three.size(), 3u);
  const std::vector<glm::vec3> all(geo.points().begin(), geo.points().end());
  auto key = [](const glm::vec3& v) { return std::make_tuple(v.x, v.y, v.z); };
  std::set<std::tuple<float, float, float>> allSet;
  for (const auto& v : all) allSet.insert(key(v));
  std::set<std::tuple<float, float, float>> seen;
  for (const auto& v : three) {
    EXPECT_EQ(allSet.count(key(v)), 1u);
    seen.insert(key(v));
  }
  EXPECT_EQ(seen.size(), 3u);  // distinct points (the geometry has no duplicates)

  for (std::size_t count : {7u, 8u, 1000u}) {
    SCOPED_TRACE(count);
    auto every = sr::detail::fillModelPointCloud(geo, count);
    ASSERT_EQ(every.size(), all.size());
    std::set<std::tuple<float, float, float>> got;
    for (const auto& v : every) got.insert(key(v));
    EXPECT_EQ(got, allSet);
  }
}

TEST(ViewerHelpers, ModelPointCloudIsReproducibleAndLeavesRandUntouched) {
  rg::Geo geo;
  rg::MeshBuilder b;
  for (int i = 0; i < 200; ++i) b.addPoint({float(i), 0, 0});
  b.addFace({0, 1, 2});
  geo.addMesh(b.mesh());
  std::srand(77);
  const int expectedRand = std::rand();
  std::srand(77);
  const auto a = sr::detail::fillModelPointCloud(geo, 50);
  EXPECT_EQ(std::rand(), expectedRand);
  const auto c = sr::detail::fillModelPointCloud(geo, 50);
  EXPECT_EQ(a, c);
  // A shuffle, not the first points in order.
  std::vector<glm::vec3> prefix;
  for (int i = 0; i < 50; ++i) prefix.push_back({float(i), 0, 0});
  EXPECT_NE(a, prefix);
}

TEST(ViewerHelpers, LinearizeDepthEnds) {
  const struct {
    float d, expected;
  } rows[] = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.d);
    EXPECT_NEAR(sr::detail::linearizeDepth(row.d, 1000.0f, 0.1f), row.expected, 5e-4f);
  }
  // The depth of eye distance z (perspective, GL convention) linearises to
  // (z - near) / (far - near).
  const glm::mat4 p = test::pixelProjection(500.0f, 0.0f, 0.0f, 0.5f, 100.0f);
  for (float z : {0.5f, 2.0f, 10.0f, 60.0f}) {
    SCOPED_TRACE(z);
    const glm::vec4 c = p * glm::vec4(0, 0, -z, 1);
    const float d = c.z / c.w * 0.5f + 0.5f;
    EXPECT_NEAR(sr::detail::linearizeDepth(d, 100.0f, 0.5f), (z - 0.5f) / 99.5f, 2e-4f);
  }
}

TEST(ViewerHelpers, MousePosIsTheViewersImagePosition) {
  DD::Image::ViewerContext viewer;
  viewer.setMouse(123.5f, 45.25f, 10.0f, 20.0f);
  EXPECT_EQ(sr::detail::getMousePos(&viewer), glm::vec2(123.5f, 45.25f));
}

namespace {

constexpr int kW = 320;
constexpr int kH = 240;

// An offscreen context whose GL projection maps image pixels to the window
// (depth passed through) and identity modelview.
class GlHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* gl = ndk::testing::GlContext::instance(&why);
    if (!gl || !gl->makeCurrent(kW, kH)) GTEST_SKIP() << "no offscreen OpenGL: " << why;
    glViewport(0, 0, kW, kH);
    glDepthRange(0.0, 1.0);
    glMatrixMode(GL_PROJECTION);
    const glm::mat4 g(2.0f / kW, 0, 0, 0, 0, 2.0f / kH, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1);
    glLoadMatrixf(glm::value_ptr(g));
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearDepth(1.0);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    mvp.projection = test::pixelProjection(400.0f, kW / 2.0f, kH / 2.0f, kNear, kFar);
  }

  // A plane at eye distance z over the left half of the image, drawn through
  // the same matrices the pins are tested with.
  void drawPlaneLeftHalf(float z) {
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    const glm::mat4 pvm = mvp.projection * mvp.view * mvp.model;
    glLoadMatrixf(glm::value_ptr(pvm));
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glBegin(GL_QUADS);
    glVertex3f(-10.0f * z, -10.0f * z, -z);
    glVertex3f(0.0f, -10.0f * z, -z);
    glVertex3f(0.0f, 10.0f * z, -z);
    glVertex3f(-10.0f * z, 10.0f * z, -z);
    glEnd();
    glDisable(GL_DEPTH_TEST);
    glPopMatrix();
    glFinish();
  }

  static constexpr float kNear = 0.1f;
  static constexpr float kFar = 100.0f;
  cn::scene::Mvp mvp;
};

}  // namespace

TEST_F(GlHelpers, ViewportMatrixFromGlState) {
  glViewport(10, 20, 300, 200);
  glDepthRange(0.25, 0.75);
  const glm::mat4 w = sr::detail::calcCommonViewPortMat();
  glDepthRange(0.0, 1.0);
  // NDC corners to the window and the depth range.
  const glm::vec4 lo = w * glm::vec4(-1, -1, 0, 1);
  const glm::vec4 hi = w * glm::vec4(1, 1, 1, 1);
  EXPECT_EQ(lo, glm::vec4(10, 20, 0.25f, 1));
  EXPECT_EQ(hi, glm::vec4(310, 220, 0.75f, 1));
}

TEST_F(GlHelpers, CommonMvpChainsGlMatricesBeforeTheMvp) {
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslatef(5.0f, 0.0f, 0.0f);
  mvp.model = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -4));
  mvp.view = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 0, 0));
  const glm::mat4 a = sr::detail::calcCommonMvpMat(mvp);
  glLoadIdentity();
  // Object origin -> camera (0.5, 0, -4) -> pixel x = 400 * 0.5 / 4 + 160 = 210,
  // shifted 5 pixels by the modelview, then to NDC by the projection.
  const glm::vec3 ndc = math::transform(glm::vec3(0.0f), a);
  EXPECT_NEAR(ndc.x, (215.0f / kW) * 2.0f - 1.0f, 1e-5f);
  EXPECT_NEAR(ndc.y, 0.0f, 1e-5f);
}

TEST_F(GlHelpers, PointBelowConfidenceRamp) {
  const float zs = 5.0f;
  drawPlaneLeftHalf(zs);
  const glm::mat4 a = sr::detail::calcCommonMvpMat(mvp);
  const glm::mat4 w = sr::detail::calcCommonViewPortMat();
  const float ls = (zs - kNear) / (kFar - kNear);
  // A point whose linear depth is lp with (lp - ls) / (0.01 lp) = r: its eye
  // distance from lp = ls / (1 - 0.01 r).
  auto behind = [&](float r) {
    const float lp = ls / (1.0f - 0.01f * r);
    return kNear + lp * (kFar - kNear);
  };
  const struct {
    const char* what;
    float z;
    float expected;
  } rows[] = {
      {"on the surface", zs, 0.0f},
      {"in front", 4.0f, 0.0f},
      {"half a percent behind", behind(0.5f), 0.5f},
      {"two percent behind", behind(2.0f), 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // x = -0.3 z is in the left half (pixel 400 * -0.3 + 160 = 40).
    const glm::vec3 p(-0.3f * row.z, 0.1f * row.z, -row.z);
    EXPECT_NEAR(sr::detail::pointBelowConfidence(p, a, w, mvp.projection), row.expected, 0.02f);
  }
  // Over the empty right half (depth cleared to the far plane) nothing hides it.
  EXPECT_EQ(sr::detail::pointBelowConfidence({0.3f * 50, 0, -50.0f}, a, w, mvp.projection), 0.0f);
  // Far outside the window: no read, not hidden.
  EXPECT_EQ(sr::detail::pointBelowConfidence({1e6f, 0, -5.0f}, a, w, mvp.projection), 0.0f);
}

// One read of the depth under all pins answers as the per-pin reads do,
// also for pins on the tile's edges, outside the viewport and far away.
TEST_F(GlHelpers, DepthTileAnswersAsPerPinReads) {
  drawPlaneLeftHalf(5.0f);
  const glm::mat4 a = sr::detail::calcCommonMvpMat(mvp);
  const glm::mat4 w = sr::detail::calcCommonViewPortMat();
  std::vector<glm::vec3> points;
  for (float z : {3.0f, 5.0f, 5.02f, 5.2f, 20.0f})
    for (float x : {-0.35f, -0.2f, -0.01f, 0.01f, 0.3f})
      for (float y : {-0.25f, 0.0f, 0.2f}) points.push_back({x * z, y * z, -z});
  points.push_back({-0.45f * 5, 0.0f, -5.0f});  // beyond the left edge
  points.push_back({1e6f, 0, -5.0f});           // no pixel at all
  std::vector<glm::vec2> windowPoints;
  for (const auto& p : points) windowPoints.push_back(glm::vec2(sr::detail::windowPoint(p, a, w)));
  sr::detail::DepthTile tile;
  ASSERT_TRUE(tile.read(windowPoints));
  int hidden = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    const float single = sr::detail::pointBelowConfidence(points[i], a, w, mvp.projection);
    EXPECT_EQ(sr::detail::pointBelowConfidence(points[i], a, w, mvp.projection, tile), single);
    hidden += single > 0.5f ? 1 : 0;
  }
  EXPECT_GT(hidden, 5);  // the table does test hidden pins
  // A tile over the pixel limit is not read; nothing inside the viewport neither.
  sr::detail::DepthTile big;
  EXPECT_FALSE(big.read(windowPoints, 16));
  EXPECT_TRUE(big.empty());
  EXPECT_FALSE(big.read({glm::vec2(-50.0f, -50.0f), glm::vec2(1e7f, 3.0f)}));
}

TEST_F(GlHelpers, HiddenPinKeepsFortyPercentOfItsAlpha) {
  const float zs = 5.0f;
  drawPlaneLeftHalf(zs);
  const glm::mat4 a = sr::detail::calcCommonMvpMat(mvp);
  const glm::mat4 w = sr::detail::calcCommonViewPortMat();
  const struct {
    float z;
    float alpha;
  } rows[] = {{zs, 0.5f}, {20.0f, 0.2f}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.z);
    sr::detail::setupPinDrawing({-0.3f * row.z, 0, -row.z}, a, w, mvp.projection,
                                glm::vec4(1, 0, 0, 0.5f));
    glm::vec4 c(0.0f);
    glGetFloatv(GL_CURRENT_COLOR, glm::value_ptr(c));
    EXPECT_NEAR(c.r, 1.0f, 1e-6f);
    EXPECT_NEAR(c.a, row.alpha, 1e-3f);
    float size = 0;
    glGetFloatv(GL_POINT_SIZE, &size);
    EXPECT_EQ(size, 5.0f);
  }
}

// Pin drawing: the residual, the pin colour and the pin's point.


namespace {

cv::Vec4b pixelAt(int x, int y) {
  cv::Vec4b v;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &v[0]);
  return v;
}

}  // namespace

TEST_F(GlHelpers, PinResidualAndFadedHiddenPin) {
  drawPlaneLeftHalf(5.0f);
  glDisable(GL_BLEND);
  const glm::mat4 a = sr::detail::calcCommonMvpMat(mvp);
  const glm::mat4 w = sr::detail::calcCommonViewPortMat();
  const sr::detail::PinColours colours;
  const struct {
    const char* what;
    float z;
    int alpha;
  } rows[] = {{"visible", 4.0f, 255}, {"hidden", 20.0f, 102}};
  int y = 60;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Object point projecting to pixel (40, y); the pin sits 30 pixels to its right.
    const float yc = (float(y) - kH / 2.0f) / 400.0f * row.z;
    const glm::vec3 object(-0.3f * row.z, yc, -row.z);
    const glm::vec2 pinPos(70.5f, float(y) + 0.5f);
    sr::detail::drawResidualAndSetupPin(mvp, a, w, object, pinPos, colours.residual, colours.pinned);
    glBegin(GL_POINTS);
    glVertex2f(pinPos.x, pinPos.y);
    glEnd();
    glFinish();
    const cv::Vec4b pin = pixelAt(70, y);
    EXPECT_EQ(pin[0], 255);
    EXPECT_EQ(pin[1], 0);
    EXPECT_NEAR(pin[3], row.alpha, 2);
    const cv::Vec4b dot = pixelAt(40, y);  // residual dot, cyan at half alpha
    EXPECT_EQ(dot[0], 0);
    EXPECT_EQ(dot[1], 255);
    EXPECT_EQ(dot[2], 255);
    EXPECT_NEAR(dot[3], 128, 1);
    y += 60;
  }
}

TEST(PinDrawing, PinsPairWithTheirOwnObjectPointsAndUnpinnedVanishDuringADrag) {
  const rg::Geo geo = twoMeshGeo();
  const std::vector<hx::Pin> pins = {
      hx::Pin({1, 1}, hx::detail::convert(sp({1, 0, 0}, 1, 2, 0)), true),
      hx::Pin({2, 2}, hx::detail::convert(sp({1, 0, 0}, 9, 0, 0)), true),  // off the geometry
      hx::Pin({3, 3}, hx::detail::convert(sp({0, 1, 0}, 3, 4, 5)), false),
  };
  const sr::detail::PinColours colours;
  const auto idle = sr::detail::pinsToDraw(geo, pins, {4, 7, 9}, false, colours);
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle[0].index, 4u);
  EXPECT_EQ(idle[0].objectPoint, glm::vec3(1, 0, 0));
  EXPECT_EQ(idle[0].colour, glm::vec4(1, 0, 0, 1));
  EXPECT_EQ(idle[1].index, 9u);
  EXPECT_EQ(idle[1].imagePos, glm::vec2(3, 3));
  EXPECT_EQ(idle[1].objectPoint, glm::vec3(2, 0, 1));
  EXPECT_EQ(idle[1].colour, glm::vec4(1, 1, 0, 1));
  const auto dragging = sr::detail::pinsToDraw(geo, pins, {}, true, colours);
  ASSERT_EQ(dragging.size(), 1u);
  EXPECT_EQ(dragging[0].index, 0u);
}
