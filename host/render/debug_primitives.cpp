/*
 * Draws a dashed segment between two positions and marks its end, in two or three dimensions.
 */
#include "host/render/debug_primitives.h"

#include <GL/gl.h>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "host/render/gl_state.h"

namespace cn::render {

template <typename Point>
void drawResidual(const Point& from, const Point& to) {
  glLineStipple(1, 0x00FF);
  glEnable(GL_LINE_STIPPLE);
  glBegin(GL_LINES);
  drawPoint(from);
  drawPoint(to);
  glEnd();
  glDisable(GL_LINE_STIPPLE);
  glPointSize(3.0f);
  glBegin(GL_POINTS);
  drawPoint(to);
  glEnd();
}

// The template's body is in this source file, so other sources can link only to these instances.
template void drawResidual<glm::vec2>(const glm::vec2&, const glm::vec2&);
template void drawResidual<glm::vec3>(const glm::vec3&, const glm::vec3&);

}  // namespace cn::render
