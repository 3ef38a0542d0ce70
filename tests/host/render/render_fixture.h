#pragma once

#include <GL/gl.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <opencv2/core.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "host/render/render2d_i.h"
#include "ndk/OutputContext.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/GlContext.h"
#include "tests/support/scenes.h"

namespace rendertest {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Draws straight into the offscreen context with the matrices of the test
// host's 2D viewer at zoom 1, pan (320, 240): image pixels are window
// pixels, and the projection maps z downwards as glOrtho(.., -1, 1) does.
class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* gl = ndk::testing::GlContext::instance(&why);
    if (!gl || !gl->makeCurrent(kWidth, kHeight)) GTEST_SKIP() << "no offscreen OpenGL: " << why;
    glViewport(0, 0, kWidth, kHeight);
    glMatrixMode(GL_PROJECTION);
    const glm::mat4 p(2.0f / kWidth, 0, 0, 0, 0, 2.0f / kHeight, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1);
    glLoadMatrixf(glm::value_ptr(p));
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    clear();
    viewer.setZoom(1.0f);
    viewer.setEvent(DD::Image::DRAW_LINES);
  }

  static void clear() {
    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }

  // RGBA8, row 0 at the bottom (GL's order): pixel (x, y) in image pixels.
  static cv::Mat pixels() {
    cv::Mat out(kHeight, kWidth, CV_8UC4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, out.data);
    return out;
  }
  static cv::Vec4b at(const cv::Mat& px, int x, int y) { return px.at<cv::Vec4b>(y, x); }
  // Largest value of one channel within r pixels of (x, y).
  static int maxNear(const cv::Mat& px, int x, int y, int channel, int r = 1) {
    int best = 0;
    for (int yy = y - r; yy <= y + r; ++yy)
      for (int xx = x - r; xx <= x + r; ++xx)
        if (xx >= 0 && yy >= 0 && xx < px.cols && yy < px.rows)
          best = std::max<int>(best, px.at<cv::Vec4b>(yy, xx)[channel]);
    return best;
  }
  // Sum of one channel over the pixels x - 1 .. x + 1 of row y: the whole
  // of a smoothed one-pixel line crossing the row near x, however its
  // coverage splits between neighbouring pixels.
  static int rowSum(const cv::Mat& px, int x, int y, int channel) {
    int sum = 0;
    for (int xx = x - 1; xx <= x + 1; ++xx)
      if (xx >= 0 && xx < px.cols) sum += px.at<cv::Vec4b>(y, xx)[channel];
    return sum;
  }
  static bool litNear(const cv::Mat& px, int x, int y, int r = 1) {
    for (int c = 0; c < 3; ++c)
      if (maxNear(px, x, y, c, r) > 0) return true;
    return false;
  }

  DD::Image::ViewerContext viewer;
};

// The camera of the tests: at the origin looking along -z, focal 400 px,
// principal point at the window centre.
inline glm::mat4 cameraProjection(float near = 0.1f, float far = 1000.0f) {
  return test::pixelProjection(400.0f, 320.0f, 240.0f, near, far);
}

// A square [-1, 1]^2 in the plane z = 0 facing +z (counter-clockwise seen
// from the camera), with per-point uvs.
inline rg::Geo squareGeo() {
  rg::MeshBuilder b;
  b.addPoint({-1, -1, 0}).addPoint({1, -1, 0}).addPoint({1, 1, 0}).addPoint({-1, 1, 0});
  b.addFace({0, 1, 2, 3});
  b.setUvsAttribute(rg::POINT_BASED, std::vector<glm::vec2>{{0, 0}, {1, 0}, {1, 1}, {0, 1}});
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// The cube [-1, 1]^3 as six outward-facing (counter-clockwise) quads.
inline rg::Geo cubeGeo() {
  rg::MeshBuilder b;
  for (int i = 0; i < 8; ++i)
    b.addPoint({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
  b.addFace({0, 2, 3, 1});  // z = -1
  b.addFace({4, 5, 7, 6});  // z = +1
  b.addFace({0, 1, 5, 4});  // y = -1
  b.addFace({2, 6, 7, 3});  // y = +1
  b.addFace({0, 4, 6, 2});  // x = -1
  b.addFace({1, 3, 7, 5});  // x = +1
  rg::Geo geo;
  geo.addMesh(b.mesh());
  return geo;
}

// Image pixel of an object point.
inline glm::vec2 project(const glm::mat4& projection, const glm::mat4& view, const glm::mat4& model,
                         const glm::vec3& p) {
  const glm::vec4 h = projection * view * model * glm::vec4(p, 1.0f);
  return glm::vec2(h) / h.w;
}

// A node as the render component sees it, with settable answers.
class FakeRender2d : public Render2dI {
 public:
  DD::Image::Node* node() const override { return nullptr; }
  const DD::Image::OutputContext& uiContext() const override { return context; }
  bool panel_visible() const override { return panelVisible; }
  glm::mat4 globalTransformationMatAt(double frame) const override {
    return modelAt ? modelAt(frame) : model;
  }
  DD::Image::Hash singleGeometryHashAt(double) override { return geometryHash; }
  const rg::Geo& transformedGeoAt(double) override {
    ++geometryReads;
    return geo;
  }
  const rg::RiggedGeo* riggedGeo() override { return nullptr; }
  bool isNodeActive() const override { return true; }
  DD::Image::Format imageFormat() const override { return format; }
  glm::mat4 cameraViewMatAt(double) const override { return view; }
  glm::mat4 cameraProjMatAt(double) const override { return projection; }
  glm::mat4 cameraViewProjMatAt(double) const override { return projection * view; }
  cn::WarningsManager& warningsManager() override { throw std::logic_error("no warning panel"); }
  bool textureAvailable() const override { return false; }
  unsigned int textureIdx() const override { return 0; }
  void loadOrUpdateTexture() override {}
  void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>&) override {}
  void drawingFailed(const char* what) override { failures.push_back(what ? what : ""); }
  std::vector<std::string> failures;

  DD::Image::OutputContext context;
  bool panelVisible = true;
  glm::mat4 model{1.0f};
  std::function<glm::mat4(double)> modelAt;
  glm::mat4 view{1.0f};
  glm::mat4 projection = cameraProjection();
  DD::Image::Hash geometryHash{42};
  DD::Image::Format format{kWidth, kHeight};
  rg::Geo geo;
  int geometryReads = 0;
};

}  // namespace rendertest
