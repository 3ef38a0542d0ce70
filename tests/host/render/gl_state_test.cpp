// Checks the GL helpers that the overlays are built on: the scoped state guard, the cross, the
// extension lookup and the projector. The drawing tests work in image pixels under the fixture's
// projection and read colour or depth back. The guard does its work in its constructor and
// destructor, so the first test closes a block around it before it looks at the restored state,
// while the depth test keeps its guard alive to the end. The macro has to come before the GL
// headers, or glext.h does not declare glGetStringi.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>

#include "host/render/gl_state.h"
#include "ndk/GLHelpers.h"

#include "tests/host/render/render_fixture.h"

namespace rendertest {
namespace {

using GlState = GlTest;

TEST_F(GlState, GuardMapsCameraSpaceToImagePixelsAndRestoresState) {
  GLfloat mvBefore[16], projBefore[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, mvBefore);
  glGetFloatv(GL_PROJECTION_MATRIX, projBefore);
  {
    // The block changes blending, culling, polygon mode and depth testing and undoes none of them.
    // Restoring them is left entirely to the guard's destructor at the closing brace.
    cn::render::ScopedOpenGlStateHandle guard(glm::mat4(1.0f), cameraProjection());
    glEnable(GL_BLEND);
    glEnable(GL_CULL_FACE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glEnable(GL_DEPTH_TEST);
    glPointSize(1.0f);
    glColor4f(1, 0, 0, 1);
    glBegin(GL_POINTS);
    // Projected by hand: x = 400 * 1 / 10 + 320 = 360 and y = 400 * 0.5 / 10 + 240 = 260.
    cn::render::drawPoint(glm::vec3(1.0f, 0.5f, -10.0f));  // pixel (360, 260)
    glEnd();
  }
  const cv::Mat px = pixels();
  EXPECT_EQ(at(px, 360, 260), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(cv::countNonZero(px.reshape(1)), 2);  // one pixel: red and alpha
  EXPECT_FALSE(glIsEnabled(GL_BLEND));
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
  GLint mode[2];
  glGetIntegerv(GL_POLYGON_MODE, mode);
  EXPECT_EQ(mode[0], GL_FILL);
  GLfloat mv[16], proj[16];
  glGetFloatv(GL_MODELVIEW_MATRIX, mv);
  glGetFloatv(GL_PROJECTION_MATRIX, proj);
  EXPECT_EQ(std::memcmp(mv, mvBefore, sizeof mv), 0);
  EXPECT_EQ(std::memcmp(proj, projBefore, sizeof proj), 0);
  GLint matrixMode = 0;
  glGetIntegerv(GL_MATRIX_MODE, &matrixMode);
  EXPECT_EQ(matrixMode, GL_MODELVIEW);
}

TEST_F(GlState, NearerSurfacesGetSmallerDepthInsideTheGuard) {
  cn::render::ScopedOpenGlStateHandle guard(glm::mat4(1.0f), cameraProjection(1.0f, 100.0f));
  glEnable(GL_DEPTH_TEST);
  // Both points fall on pixel (320, 240), the nearer one first. With GL's default GL_LESS the
  // farther one is rejected, so the depth read below is that of z = -5.
  for (float z : {-5.0f, -50.0f}) {
    glBegin(GL_POINTS);
    glVertex3f(0.0f, 0.0f, z);
    glEnd();
  }
  float near = 0, far = 0;
  glReadPixels(320, 240, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &near);
  // Without this clear the point at -50 would be rejected again, and the second read would return
  // the nearer depth once more.
  glClear(GL_DEPTH_BUFFER_BIT);
  glBegin(GL_POINTS);
  glVertex3f(0.0f, 0.0f, -50.0f);
  glEnd();
  glReadPixels(320, 240, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
  EXPECT_LT(near, far);
}

TEST_F(GlState, CrossIsAnXSpanningItsSize) {
  glColor4f(1, 1, 1, 1);
  cn::render::drawCross(glm::vec2(100.5f, 100.5f), 20.0f);
  const cv::Mat px = pixels();
  EXPECT_GT(maxNear(px, 95, 95, 0, 0), 0);
  EXPECT_GT(maxNear(px, 105, 105, 0, 0), 0);
  EXPECT_GT(maxNear(px, 95, 105, 0, 0), 0);
  EXPECT_GT(maxNear(px, 105, 95, 0, 0), 0);
  EXPECT_EQ(maxNear(px, 100, 108, 0, 0), 0);  // no plus
  // Pixel 115 is 14.5 away from the centre on each axis, more than half the size of 20.
  EXPECT_EQ(maxNear(px, 115, 115, 0, 2), 0);  // within the size
  clear();
  cn::render::drawCross(glm::vec2(50.5f, 50.5f), 0.0f);  // two zero-length lines: nothing wide
  // Allows at most two white pixels with four channels each, since a zero-length line may light
  // one pixel or none.
  EXPECT_LE(cv::countNonZero(pixels().reshape(1)), 8);
}

TEST_F(GlState, ExtensionsAreMatchedWhole) {
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  if (count == 0) GTEST_SKIP() << "the context lists no extensions";
  const char* first = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(cn::render::isExtensionAvailable(first));
  // The first extension's name without its last character. A plain substring search over the
  // extension list would find it, so it has to be rejected.
  const std::string prefix(first, std::strlen(first) - 1);
  EXPECT_FALSE(cn::render::isExtensionAvailable(prefix.c_str()));
  EXPECT_FALSE(cn::render::isExtensionAvailable("GL_NOT_AN_EXTENSION"));
  EXPECT_FALSE(cn::render::isExtensionAvailable(nullptr));
}

TEST(NukeProjector, ProjectsThroughTheHostsGlProjection) {
  cn::render::NukeProjector p{DD::Image::Matrix4(cameraProjection()),
                              DD::Image::Box(0, 0, 640, 480)};
  // cameraProjection maps to pixels; the viewport then maps NDC again, so
  // check against the host's own call.
  float wx, wy, wz;
  ASSERT_TRUE(DD::Image::GLProject(0.1f, 0.2f, -10.0f, p.matrix, p.viewport, &wx, &wy, &wz));
  const glm::vec3 r = p(glm::vec3(0.1f, 0.2f, -10.0f));
  EXPECT_EQ(r, glm::vec3(wx, wy, wz));
  glm::mat4 flat(1.0f);
  // With this element at 0 the origin gets w = 0 and can't be divided through. The projector then
  // returns the zero vector.
  flat[3][3] = 0.0f;
  const cn::render::NukeProjector degenerate{DD::Image::Matrix4(flat),
                                             DD::Image::Box(0, 0, 640, 480)};
  EXPECT_EQ(degenerate(glm::vec3(0.0f)), glm::vec3(0.0f));
}

}  // namespace
}  // namespace rendertest
