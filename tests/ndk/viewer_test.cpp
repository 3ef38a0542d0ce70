/*
 * Tests the projection helpers on their own, then a viewer that draws an NdkDraw node offscreen. A
 * redraw sets up the matrices and handles; mouse and key events are offered to the handles, whose
 * callbacks add lines to an event list that the tests compare. The window is 640 by 480 with its
 * centre at (320, 240). Mouse and handle positions count y from the top, while GL rows count from
 * the bottom, so GL row r is row 479 - r of the pixel image.
 */
#include <GL/gl.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "ndk/GLHelpers.h"
#include "ndk/testing/GlContext.h"
#include "ndk/testing/Viewer.h"
#include "tests/ndk/media_fixture.h"

namespace ndktest {
namespace {

using namespace DD::Image;
using ndk::testing::Viewer;

TEST(GLHelpers, ProjectAndUnprojectInvertEachOther) {
  test::Rng rng(5);
  glm::mat4 persp(0.0f);
  persp[0][0] = 2.1f;
  persp[1][1] = 2.8f;
  persp[2][2] = -1.002f;
  persp[3][2] = -0.2002f;
  // Makes w the negated eye-space z, so points in front of the camera get a positive w.
  persp[2][3] = -1.0f;
  glm::mat4 view(1.0f);
  // Moves the scene 6 units away: points within -1 to 1 end up 5 to 7 units in front of the
  // camera, which keeps w positive and the depth between 0 and 1.
  view[3] = glm::vec4(0.3f, -0.2f, -6.0f, 1.0f);
  const Matrix4 m(persp * view);
  // A viewport that does not start at the origin shows whether both directions apply its offset.
  const Box vp(10, 20, 650, 500);
  for (int i = 0; i < 50; ++i) {
    const glm::vec3 p = rng.uniformVec3(-1.0f, 1.0f);
    float wx, wy, wz, x, y, z;
    ASSERT_TRUE(GLProject(p.x, p.y, p.z, m, vp, &wx, &wy, &wz));
    EXPECT_GT(wz, 0.0f);
    EXPECT_LT(wz, 1.0f);
    ASSERT_TRUE(GLUnproject(wx, wy, wz, m, vp, &x, &y, &z));
    EXPECT_NEAR(x, p.x, 1e-3);
    EXPECT_NEAR(y, p.y, 1e-3);
    EXPECT_NEAR(z, p.z, 1e-3);
  }
  // The camera's own plane has w = 0: no projection.
  float wx = -7;
  glm::mat4 flat(1.0f);
  flat[3][3] = 0.0f;
  EXPECT_FALSE(GLProject(0, 0, 0, Matrix4(flat), vp, &wx, nullptr, nullptr));
  // A failed projection leaves the output as it was, and outputs that are not wanted may be null.
  EXPECT_EQ(wx, -7);
  // The zero matrix has no inverse, so there is nothing to unproject with.
  EXPECT_FALSE(GLUnproject(1, 1, 0.5f, Matrix4(glm::mat4(0.0f)), vp, &wx, nullptr, nullptr));
}

class Viewers : public MediaTest {
 protected:
  // Without an offscreen context the test is skipped before the node is made, and its body does
  // not run. The event list is cleared so that each test starts from an empty one.
  void SetUp() override {
    std::string why;
    if (!Viewer::available(&why)) GTEST_SKIP() << "no offscreen OpenGL: " << why;
    node = host.createNode("NdkDraw");
    media->drawEvents()->clear();
  }
  // Returns the shared list itself, so clear() on the result empties what the callbacks write to.
  std::vector<std::string>& events() { return *media->drawEvents(); }
  ndk::testing::NodeRef node = nullptr;
};

TEST_F(Viewers, ModelViewIn2DIsTheImageToWindowMap) {
  Viewer& v = host.viewer(node);
  struct Case {
    float zoom, panX, panY;
  };
  for (const Case& c :
       {Case{1.0f, 320.0f, 240.0f}, Case{2.0f, 100.0f, 50.0f}, Case{0.25f, -40.0f, 900.0f}}) {
    SCOPED_TRACE(c.zoom);
    v.setZoom(c.zoom);
    v.setPan(c.panX, c.panY);
    v.redraw();
    glm::mat4 want(1.0f);
    want[0][0] = want[1][1] = c.zoom;
    // The pan is the image point shown at the window centre: window = (image - pan) * zoom +
    // centre. For zoom 2 and pan (100, 50) the offsets are 120 and 140, so image point (10, 20)
    // lands at (140, 180).
    want[3][0] = 320.0f - c.panX * c.zoom;
    want[3][1] = 240.0f - c.panY * c.zoom;
    const float* gl = lastModelview();
    for (int k = 0; k < 16; ++k) EXPECT_EQ(gl[k], (&want[0][0])[k]) << k;
    EXPECT_EQ(v.context().modelmatrix, Matrix4(want));
    EXPECT_EQ(v.context().viewport(), Box(0, 0, 640, 480));
    // Window pixel of an image point, by the map and through the reported
    // matrices.
    float wx, wy;
    ASSERT_TRUE(GLProject(10.0f, 20.0f, 0.0f, v.context().proj_matrix() * v.context().modelmatrix,
                          v.context().viewport(), &wx, &wy, nullptr));
    EXPECT_NEAR(wx, (10.0f - c.panX) * c.zoom + 320.0f, 1e-3);
    EXPECT_NEAR(wy, (20.0f - c.panY) * c.zoom + 240.0f, 1e-3);
  }
}

// Counting lit pixels on and off the line together fixes its exact extent: one missing pixel
// lowers the first count, one extra raises the second.
TEST_F(Viewers, GreenLineShowsUpWhereItWasDrawnAndNowhereElse) {
  Viewer& v = host.viewer(node);
  v.redraw();
  const cv::Mat px = v.pixels();
  ASSERT_EQ(px.rows, 480);
  ASSERT_EQ(px.cols, 640);
  const int lineRow = 479 - 200;  // GL row 200, counted from the top
  int green = 0, stray = 0;
  for (int y = 0; y < px.rows; ++y)
    for (int x = 0; x < px.cols; ++x) {
      const cv::Vec4b p = px.at<cv::Vec4b>(y, x);
      const bool lit = p[0] || p[1] || p[2];
      // The range is half open, x 50 to 249, which gives the 200 pixels expected below.
      const bool onLine = y == lineRow && x >= 50 && x < 250;
      if (onLine && p == cv::Vec4b(0, 255, 0, 255)) ++green;
      if (lit && !onLine) ++stray;
    }
  EXPECT_EQ(green, 200);
  EXPECT_EQ(stray, 0);
  EXPECT_TRUE(v.stateLeaks().empty());
  // Raw read-back is bottom-up.
  EXPECT_EQ(v.pixelsRaw().at<cv::Vec4b>(200, 100), cv::Vec4b(0, 255, 0, 255));
}

// A push is offered first to the nearest point handle within 6 px, then to the areas. Whichever
// accepts it receives the drags and the release, wherever the mouse goes.
TEST_F(Viewers, PushGoesToTheNearestPointHandleWhichKeepsTheDrag) {
  Viewer& v = host.viewer(node);
  v.redraw();
  ASSERT_EQ(v.handles().size(), 4u);
  EXPECT_EQ(v.handles()[0].windowX, 100.0f);
  EXPECT_EQ(v.handles()[0].windowY, 380.0f);
  // Handles at window x 100 and 104 (y 380): 103 is nearer to the second.
  EXPECT_TRUE(v.mouse(PUSH, 103.0f, 381.0f));
  EXPECT_TRUE(v.mouse(DRAG, 160.0f, 300.0f));
  EXPECT_TRUE(v.mouse(RELEASE, 161.0f, 300.0f));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"point 1 push", "point 1 drag", "point 1 release"}));
  EXPECT_EQ(v.context().mouse_x(), 161.0f);
  // The context reports y counted from the bottom, 480 - 300 = 180, and keeps the window's own y
  // beside it.
  EXPECT_EQ(v.context().mouse_y(), 180.0f);
  EXPECT_EQ(v.context().window_mouse_y(), 300.0f);
  // Event passes draw nothing: the frame is still the last redraw's.
  EXPECT_EQ(cv::countNonZero(v.pixels().reshape(1)), 200 * 2);

  events().clear();
  EXPECT_TRUE(v.mouse(PUSH, 101.0f, 380.0f));
  EXPECT_EQ(events(), (std::vector<std::string>{"point 0 push"}));

  // Beyond 6 px: the area handles (key area first, the last registered),
  // which decline a push here; no capture, so a drag goes nowhere.
  events().clear();
  // 387 is 7 px from the handles at y 380, just out of reach.
  EXPECT_FALSE(v.mouse(PUSH, 100.0f, 387.0f));
  EXPECT_FALSE(v.mouse(DRAG, 120.0f, 390.0f));
  EXPECT_EQ(events(), (std::vector<std::string>{"keyarea 0 push 1", "area 0 push"}));

  // A point handle that declines passes the push to the areas.
  host.setValue(node, "points_decline", 1.0);
  host.setValue(node, "area_takes_push", 1.0);
  events().clear();
  EXPECT_TRUE(v.mouse(PUSH, 100.0f, 380.0f));
  EXPECT_TRUE(v.mouse(DRAG, 110.0f, 380.0f));
  // Point 1 is only 4 px away but is not asked: when the nearest point declines, the push goes
  // straight to the areas. The area that takes it then gets the drag.
  EXPECT_EQ(events(), (std::vector<std::string>{"point 0 push", "keyarea 0 push 1", "area 0 push",
                                                "area 0 drag"}));
}

TEST_F(Viewers, MoveGoesToAreasOnlyAndKeysReachTheKeyArea) {
  Viewer& v = host.viewer(node);
  // The position is exactly that of point 0, yet no point event is logged. No redraw comes first,
  // so the event call has to find the handles by itself.
  EXPECT_TRUE(v.mouse(MOVE, 100.0f, 380.0f, 0));
  EXPECT_EQ(events(), (std::vector<std::string>{"keyarea 0 move 0", "area 0 move"}));
  events().clear();
  EXPECT_TRUE(v.key('t', ViewerContext::SHIFT));
  // 116 is the character code of 't'. The key area takes the key, so the plain area is not asked.
  EXPECT_EQ(events(), (std::vector<std::string>{"keyarea 0 key 116"}));
  EXPECT_EQ(v.context().state_, ViewerContext::SHIFT);
}

TEST_F(Viewers, ThrowingHandleCallbackIsCaughtAndLogged) {
  Viewer& v = host.viewer(node);
  host.setValue(node, "throw_in_callback", 1.0);
  // A callback that throws counts as having declined. The areas decline as well, so the whole push
  // returns false.
  EXPECT_FALSE(v.mouse(PUSH, 100.0f, 380.0f));
  ASSERT_EQ(v.errors().size(), 1u);
  EXPECT_NE(v.errors()[0].find("handle callback failed"), std::string::npos);
  // The push went on to the areas, and the viewer still draws.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"point 0 push", "keyarea 0 push 1", "area 0 push"}));
  v.redraw();
  // Row 279 is 479 - 200, a pixel on the green line.
  EXPECT_EQ(v.pixels().at<cv::Vec4b>(279, 100), cv::Vec4b(0, 255, 0, 255));
}

TEST_F(Viewers, GlStateChangedByDrawingIsLoggedAndRestored) {
  Viewer& v = host.viewer(node);
  host.setValue(node, "leak_state", 1.0);
  v.redraw();
  ASSERT_FALSE(v.stateLeaks().empty());
  EXPECT_NE(v.stateLeaks()[0].find("line width"), std::string::npos) << v.stateLeaks()[0];
  EXPECT_NE(v.stateLeaks()[0].find("colour"), std::string::npos) << v.stateLeaks()[0];
  // glGetFloatv reads whichever context is current, so the viewer's has to be made current first.
  ndk::testing::GlContext::instance()->makeCurrent(640, 480);
  float width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_EQ(width, 1.0f);
}

// Each kind of state a drawing callback may leave behind is caught, named
// and put back, so the next pass draws as before.
TEST_F(Viewers, EveryKindOfGlStateLeakIsCaughtAndPutBack) {
  Viewer& v = host.viewer(node);
  v.redraw();
  ASSERT_TRUE(v.stateLeaks().empty()) << v.stateLeaks()[0];
  // Cloned because copies of a cv::Mat share their pixels; the reference picture must not change
  // with later redraws.
  const cv::Mat clean = v.pixels().clone();
  const std::pair<int, const char*> kinds[] = {
      {1, "polygon mode"}, {2, "depth function"}, {3, "blend function"},
      {4, "colour mask"},  {5, "stencil mask"},   {6, "stencil test"},
      {7, "scissor test"}, {8, "viewport"},       {9, "2D texture binding"},
      {10, "attribute stack depth"}, {11, "depth mask"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    // The list of leaks grows from pass to pass, so each kind is checked against the count before
    // it.
    const std::size_t before = v.stateLeaks().size();
    host.setValue(node, "leak_kind", kind);
    v.redraw();
    ASSERT_EQ(v.stateLeaks().size(), before + 1);
    EXPECT_NE(v.stateLeaks().back().find(name), std::string::npos) << v.stateLeaks().back();
    host.setValue(node, "leak_kind", 0);
    // A second pass with the leak switched off must log nothing new and draw the same picture.
    // State that was reported but not put back would show up here.
    v.redraw();
    EXPECT_EQ(v.stateLeaks().size(), before + 1) << v.stateLeaks().back();
    EXPECT_EQ(cv::norm(v.pixels(), clean, cv::NORM_INF), 0.0) << "the next pass drew differently";
  }
}

TEST_F(Viewers, DepthReadBackAndGlTextAreRecorded) {
  Viewer& v = host.viewer(node);
  v.redraw();
  EXPECT_EQ(v.depthAt(10, 10), 1.0f);  // cleared
  ndk::testing::GlContext::instance()->makeCurrent(640, 480);
  // gl_text writes to the log of the current viewer context. With none set, the second text is not
  // recorded, which is why the log holds one entry.
  ViewerContext::setCurrent(&v.context());
  gl_text("label", 5.0f, 6.0f, 0.0f);
  ViewerContext::setCurrent(nullptr);
  gl_text("outside a pass", 1.0f, 1.0f);
  ASSERT_EQ(v.log().size(), 1u);
  EXPECT_EQ(v.log()[0].text, "label");
  EXPECT_EQ(v.log()[0].x, 5.0f);

  // Text drawn pass after pass: the log keeps the newest entries only.
  ViewerContext::setCurrent(&v.context());
  // Three times the limit makes the log overflow repeatedly. The bounds below let it drop old
  // entries in blocks, down to half the limit, as long as the newest text is kept.
  const int many = 3 * static_cast<int>(ViewerContext::kMaxLogEntries);
  for (int i = 0; i < many; ++i) gl_text(std::to_string(i).c_str(), 0.0f, 0.0f, 0.0f);
  // The current context is shared state, so it is set back to null once the drawing is done.
  ViewerContext::setCurrent(nullptr);
  EXPECT_LE(v.log().size(), ViewerContext::kMaxLogEntries);
  EXPECT_GE(v.log().size(), ViewerContext::kMaxLogEntries / 2);
  EXPECT_EQ(v.log().back().text, std::to_string(many - 1));
}

TEST_F(Viewers, PerspectiveViewPlacesHandlesThroughTheCamera) {
  ndk::testing::TestCamera cam;
  // Straight in front of handle 0 at (100, 100, 0), which therefore appears at the window centre.
  cam.world[3] = glm::vec4(100.0f, 100.0f, 500.0f, 1.0f);  // looking down -z at the handles
  auto camera = host.cameraSource([cam](double) { return cam; });
  Viewer& v = host.viewer(node);
  v.setMode(VIEWER_PERSP);
  v.setCamera(camera);
  v.redraw();
  ASSERT_EQ(v.handles().size(), 4u);
  EXPECT_NEAR(v.handles()[0].windowX, 320.0f, 1e-3);
  EXPECT_NEAR(v.handles()[0].windowY, 240.0f, 1e-3);
  // 4 units to the side at depth 500: (2 f / aperture) * 4 / 500 * 320 px.
  const double offset = 2.0 * 50.0 / 24.576 * 4.0 / 500.0 * 320.0;
  // The offset comes to about 10.4 px, so handle 1 appears near x 330.4.
  EXPECT_NEAR(v.handles()[1].windowX, 320.0 + offset, 1e-3);
  EXPECT_EQ(v.context().camera_position(), Vector3(100.0f, 100.0f, 500.0f));
  // About 1 px from handle 1 and 11 px from handle 0, so only handle 1 is within reach.
  EXPECT_TRUE(v.mouse(PUSH, 331.0f, 241.0f));
  EXPECT_EQ(events().back(), "point 1 push");
}

TEST_F(Viewers, BackdropShowsTheInputImageAtItsPixels) {
  cv::Mat img(48, 64, CV_32FC4, cv::Scalar(0.0, 0.0, 1.0, 1.0));
  // OpenCV indexes by row and then column, so this is x 7, y 5. It differs from the rest of the
  // image so that its place can be found.
  img.at<cv::Vec4f>(5, 7) = cv::Vec4f(1.0f, 0.0f, 0.0f, 1.0f);
  auto source = host.imageSource([img](double) { return img; }, Format(64, 48));
  host.connect(node, 0, source);
  Viewer& v = host.viewer(node);
  v.setBackdrop(true);
  v.setZoom(2.0f);
  // Pixel x 7 starts at (7 - 32) * 2 + 320 = 270 and y 5 at (5 - 24) * 2 + 240 = 202. Image row 0
  // is drawn at the bottom.
  v.setPan(32.0f, 24.0f);  // image centre at the window centre
  v.redraw();
  const cv::Mat px = v.pixels();
  // Image pixel (7, 5) covers window x 270..271 and GL rows 202..203.
  EXPECT_EQ(px.at<cv::Vec4b>(479 - 202, 270), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(px.at<cv::Vec4b>(479 - 203, 271), cv::Vec4b(255, 0, 0, 255));
  // One step past the 2 by 2 block in either direction the background colour appears unmixed, so
  // the image is enlarged without smoothing.
  EXPECT_EQ(px.at<cv::Vec4b>(479 - 204, 270), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(px.at<cv::Vec4b>(479 - 202, 272), cv::Vec4b(0, 0, 255, 255));
  // The image begins at x (0 - 32) * 2 + 320 = 256, so 255 is outside it and stays fully
  // transparent.
  EXPECT_EQ(px.at<cv::Vec4b>(479 - 150, 255), cv::Vec4b(0, 0, 0, 0));  // left of the image
}

// The pan is given in each view's own axes, so it has to change with the mode to keep handle 0 at
// the centre. From behind, x is mirrored: (-104 + 100) * 2 + 320 = 312. From the right, x points
// along the view and both handles fall on 320.
TEST_F(Viewers, OrthographicViewsLookAlongTheirAxis) {
  Viewer& v = host.viewer(node);
  struct Case {
    int mode;
    float panX, panY;
    float handle1X, handle1Y;  // window position of the handle at (104, 100, 0)
  };
  // Handles at (100, 100, 0) and (104, 100, 0); zoom 2, so 4 units = 8 px.
  const Case cases[] = {
      {VIEWER_FRONT, 100.0f, 100.0f, 328.0f, 240.0f},  // x right, y up
      {VIEWER_BACK, -100.0f, 100.0f, 312.0f, 240.0f},  // x left
      {VIEWER_TOP, 100.0f, 0.0f, 328.0f, 240.0f},      // x right, z down the window
      {VIEWER_RIGHT, 0.0f, 100.0f, 320.0f, 240.0f},    // x along the view
  };
  v.setZoom(2.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    v.setMode(c.mode);
    v.setPan(c.panX, c.panY);
    v.redraw();
    ASSERT_EQ(v.handles().size(), 4u);
    EXPECT_NEAR(v.handles()[1].windowX, c.handle1X, 1e-2);
    EXPECT_NEAR(v.handles()[1].windowY, c.handle1Y, 1e-2);
  }
}

TEST_F(Viewers, PlaybackIsSeenByDrawingCode) {
  Viewer& v = host.viewer(node);
  std::vector<std::pair<double, bool>> seen;
  // The callback runs once per frame, both ends included. It redraws first, so the frame and the
  // playing flag are those a drawing pass sees.
  host.play(3, 5, [&](int) {
    v.redraw();
    seen.emplace_back(node->uiOp()->uiContext().frame(), v.context().playing());
  });
  EXPECT_EQ(seen, (std::vector<std::pair<double, bool>>{{3, true}, {4, true}, {5, true}}));
  // A redraw after play has returned must report the flag as off again.
  v.redraw();
  EXPECT_FALSE(v.context().playing());
}

}  // namespace
}  // namespace ndktest
