#include <dlfcn.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/ViewerContext.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"

namespace rendertest {
namespace {

using ndk::testing::Viewer;

class Render2dNode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Viewer::available(&why)) GTEST_SKIP() << "no offscreen OpenGL: " << why;
    host.loadPlugin(RENDER_TEST_PLUGIN);
    node = host.createNode("RenderTest");
    host.openPanel(node, true);
    host.setValue(node, "lit_wireframe", 0.0);
    host.setValue(node, "adaptive_opacity", 0.0);
    host.setValue(node, "wireframe_color", 1.0);  // opaque green: (1, 1, 1, 1)
    Viewer& v = host.viewer(node);
    v.setPan(320, 240);  // image pixels are window pixels
  }
  Viewer& viewer() { return host.viewer(node); }
  // Green at image pixel (x, y), summed over x - 1 .. x + 1 (smoothed lines).
  int green(const cv::Mat& px, int x, int y) {
    int sum = 0;
    for (int xx = x - 1; xx <= x + 1; ++xx) sum += px.at<cv::Vec4b>(479 - y, xx)[1];
    return sum;
  }
  // The warning area's text, empty while the area is hidden.
  std::string message() {
    DD::Image::Knob* k = host.knob(node, "warning_message");
    return k->isVisible() ? k->get_text() : std::string();
  }
  std::vector<std::string> pythonSets() {
    std::vector<std::string> out;
    for (const auto& c : host.python().calls())
      if (c.text.find("['warning_message'].setValue(") != std::string::npos) out.push_back(c.text);
    return out;
  }

  // The warning keys shown now, through the plug-in's entry point.
  std::string activeKeys() {
    void* module = dlopen(RENDER_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (!module) return "plug-in not loaded";
    auto entry = reinterpret_cast<std::string (*)(DD::Image::Op*)>(
        dlsym(module, "rendertest_active_warnings"));
    dlclose(module);
    return entry ? entry(node->uiOp()) : "no entry point";
  }

  ndk::testing::TestHost host;
  ndk::testing::NodeRef node = nullptr;
};

TEST_F(Render2dNode, WireframeOfTheSquareIsDrawnWhereTheCameraSeesIt) {
  host.setValue(node, "shape", 1.0);
  Viewer& v = viewer();
  v.redraw();
  ASSERT_TRUE(v.errors().empty()) << v.errors()[0];
  EXPECT_TRUE(v.stateLeaks().empty()) << v.stateLeaks()[0];
  const cv::Mat px = v.pixels();
  // The square spans x in [280, 360] and y in [200, 280] at depth 10.
  EXPECT_GT(green(px, 280, 240), 200);
  EXPECT_GT(green(px, 360, 240), 200);
  EXPECT_EQ(green(px, 320, 240), 0);
  EXPECT_EQ(green(px, 250, 240), 0);
  // Nothing for a closed panel.
  host.openPanel(node, false);
  v.redraw();
  EXPECT_EQ(cv::countNonZero(v.pixels().reshape(1)), 0);
}

TEST_F(Render2dNode, CubeShowsNoHiddenEdges) {
  Viewer& v = viewer();
  v.redraw();
  const cv::Mat px = v.pixels();
  // Seen head-on: the front face's square (x 280 .. 360 at depth 9 is 275.6
  // .. 364.4); the back face's edges (x 283.6 and 356.4) lie inside it.
  EXPECT_GT(green(px, 276, 240), 150);
  EXPECT_EQ(green(px, 284, 240), 0);
  EXPECT_EQ(green(px, 356, 240), 0);
}

TEST_F(Render2dNode, MotionBlurCopiesTrailTheMovingSquare) {
  host.setValue(node, "shape", 1.0);
  host.setValue(node, "vx", 3.0);  // 120 px per frame
  host.setValue(node, "enable_motion_blur", 1.0);
  host.setFrame(1.0);
  Viewer& v = viewer();
  v.redraw();
  const cv::Mat px = v.pixels();
  EXPECT_NEAR(green(px, 390, 240), 255 * 0.3, 20);  // next side, 0.25 frames
  EXPECT_NEAR(green(px, 250, 240), 255 * 0.3, 20);  // previous side
  EXPECT_EQ(green(px, 310, 240), 0);                // inside the silhouette
  EXPECT_TRUE(v.stateLeaks().empty());
}

TEST_F(Render2dNode, RenderWarningsReachThePanelAsPlainText) {
  host.setValue(node, "tz", 10.0);  // behind the camera
  viewer().redraw();
  EXPECT_EQ(activeKeys(), "RENDER_WARNING_NEAR\nRENDER_WARNING_Z_FIGHTING\n");
  EXPECT_EQ(message(),
            "The object is fully clipped by near plane.\n"
            "Z fighting is possible. Fix camera's near and far planes.");
  // Set on the knob itself, not through the host's Python.
  EXPECT_TRUE(pythonSets().empty());

  host.setValue(node, "tz", -10.0);
  host.setValue(node, "near", 0.0005);
  viewer().redraw();
  EXPECT_EQ(activeKeys(), "RENDER_WARNING_ZERO_NEAR\n");
  EXPECT_EQ(message(), "Camera's near plane is close to zero.");

  host.setValue(node, "near", 0.01);
  viewer().redraw();
  EXPECT_EQ(message(), "");

  // A geometry without points changes no warning.
  host.setValue(node, "near", 0.0005);
  viewer().redraw();
  host.setValue(node, "shape", 2.0);
  host.setValue(node, "near", 0.01);
  viewer().redraw();
  EXPECT_EQ(message(), "Camera's near plane is close to zero.");
}

TEST_F(Render2dNode, ModelSizeWarningAboveTwoMillion) {
  host.setValue(node, "shape", 3.0);
  viewer().redraw();
  EXPECT_EQ(activeKeys(), "");
  host.setValue(node, "shape", 4.0);
  viewer().redraw();
  EXPECT_EQ(activeKeys(), "RENDER_WARNING_MODEL_SIZE\n");
  EXPECT_EQ(message(), "Model is too big and may cause performance issues.");
  host.setValue(node, "shape", 1.0);
  viewer().redraw();
  EXPECT_EQ(activeKeys(), "");
}

TEST_F(Render2dNode, DisablerSuspendsDrawingWhileItLives) {
  host.setValue(node, "shape", 1.0);
  host.setValue(node, "hold_disabler", 1.0);
  Viewer& v = viewer();
  v.redraw();
  EXPECT_EQ(cv::countNonZero(v.pixels().reshape(1)), 0);
  host.setValue(node, "hold_disabler", 0.0);
  v.redraw();
  EXPECT_GT(green(v.pixels(), 280, 240), 200);
}

TEST_F(Render2dNode, BoneColourKnobOnlyForTwoColourPainting) {
  DD::Image::Knob* colour = host.knob(node, "bone_weights_color");
  host.setEnum(node, "draw_bone_weights", "two colors");
  EXPECT_TRUE(colour->isVisible());
  host.setEnum(node, "draw_bone_weights", "rainbow");
  EXPECT_FALSE(colour->isVisible());
  host.setEnum(node, "draw_bone_weights", "two colors");
  EXPECT_TRUE(colour->isVisible());
}

TEST_F(Render2dNode, HotkeysFireFromTheViewerIn2DOnly) {
  Viewer& v = viewer();
  EXPECT_TRUE(v.key('z'));
  EXPECT_TRUE(v.key('Z'));
  EXPECT_FALSE(v.key('z', DD::Image::ViewerContext::SHIFT));
  EXPECT_FALSE(v.key('x'));
  EXPECT_EQ(host.knob(node, "presses")->get_value(), 2.0);
  v.setMode(DD::Image::VIEWER_PERSP);
  EXPECT_FALSE(v.key('z'));
  EXPECT_EQ(host.knob(node, "presses")->get_value(), 2.0);
}

TEST_F(Render2dNode, CentreViewPansToTheObjectWhilePlayingButNotForAnEmptyBox) {
  host.setValue(node, "center_view", 1.0);
  host.setValue(node, "vx", 1.0);  // 40 px per frame
  Viewer& v = viewer();
  v.setPlaying(true);
  host.setFrame(3.0);
  v.context().clearLog();
  v.redraw();
  bool panned = false;
  for (const auto& e : v.log())
    if (e.what == "pan") {
      panned = true;
      EXPECT_NEAR(e.x, 400.0f, 1e-3);
      EXPECT_NEAR(e.y, 240.0f, 1e-3);
    }
  EXPECT_TRUE(panned);

  host.setValue(node, "shape", 2.0);
  v.context().clearLog();
  v.redraw();
  for (const auto& e : v.log()) EXPECT_NE(e.what, "pan");
}

// Geometry that can't be built is the node's error, whether the draw
// callback or the pan to the geometry meets it: nothing reaches the host,
// nothing is drawn, and the node draws again once the geometry builds.
TEST_F(Render2dNode, GeometryThatFailsToBuildIsTheNodesErrorNotTheHosts) {
  host.setValue(node, "center_view", 1.0);
  for (const bool playing : {false, true}) {
    SCOPED_TRACE(playing ? "playing" : "still");
    Viewer& v = viewer();
    v.setPlaying(playing);
    host.setValue(node, "shape", 0.0);
    v.redraw();
    ASSERT_GT(cv::countNonZero(v.pixels().reshape(1)), 100);

    host.setValue(node, "shape", -1.0);
    v.redraw();
    for (const auto& e : v.errors()) ADD_FAILURE() << "escaped into the viewer: " << e;
    EXPECT_EQ(cv::countNonZero(v.pixels().reshape(1)), 0);
    EXPECT_EQ(host.error(node), "no such shape");

    host.setValue(node, "shape", 0.0);
    v.redraw();
    EXPECT_TRUE(v.errors().empty());
    EXPECT_GT(cv::countNonZero(v.pixels().reshape(1)), 100);
  }
}

}  // namespace
}  // namespace rendertest
