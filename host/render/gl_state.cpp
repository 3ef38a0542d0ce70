#define GL_GLEXT_PROTOTYPES 1
#include "host/render/gl_state.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>

#include <glm/gtc/type_ptr.hpp>

#include "ndk/GLHelpers.h"

namespace cn::render {

ScopedOpenGlStateHandle::ScopedOpenGlStateHandle(const glm::mat4& modelView,
                                                 const glm::mat4& projection) {
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glm::mat4 hostProjection, hostModelView;
  glGetFloatv(GL_PROJECTION_MATRIX, glm::value_ptr(hostProjection));
  glGetFloatv(GL_MODELVIEW_MATRIX, glm::value_ptr(hostModelView));
  glMultMatrixf(glm::value_ptr(hostModelView));
  // A 2D viewer's orthographic projection may map z downwards (glOrtho
  // with near -1, far 1 does): mirror depth back so that nearer camera
  // points keep smaller window depths and the usual depth test (LESS on a
  // buffer cleared to 1) hides what lies behind. x and y are unchanged.
  if ((hostProjection * hostModelView)[2][2] < 0.0f) {
    const glm::mat4 flipDepth(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f,
                              0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
    glMultMatrixf(glm::value_ptr(flipDepth));
  }
  glMultMatrixf(glm::value_ptr(projection));
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadMatrixf(glm::value_ptr(modelView));
}

ScopedOpenGlStateHandle::~ScopedOpenGlStateHandle() {
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopAttrib();
}

glm::vec3 NukeProjector::operator()(const glm::vec3& point) const {
  glm::vec3 result(0.0f);
  DD::Image::GLProject(point.x, point.y, point.z, matrix, viewport, &result.x, &result.y,
                       &result.z);
  return result;
}

void drawPoint(const glm::vec3& point) { glVertex3fv(glm::value_ptr(point)); }

void drawPoint(const glm::vec2& point) { glVertex2fv(glm::value_ptr(point)); }

void drawCross(const glm::vec2& centre, float size) {
  const float h = size * 0.5f;
  glBegin(GL_LINES);
  glVertex2f(centre.x - h, centre.y + h);
  glVertex2f(centre.x + h, centre.y - h);
  glVertex2f(centre.x - h, centre.y - h);
  glVertex2f(centre.x + h, centre.y + h);
  glEnd();
}

bool isExtensionAvailable(const char* name) {
  if (!name) return false;
  GLint count = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &count);
  for (GLint i = 0; i < count; ++i) {
    // glGetStringi is exported by the GL dispatch library itself (GL 3.0).
    const auto* ext =
        reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    if (ext && std::strcmp(ext, name) == 0) return true;
  }
  return false;
}

}  // namespace cn::render
