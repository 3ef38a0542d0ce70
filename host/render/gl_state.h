#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "ndk/Box.h"
#include "ndk/Matrix4.h"

namespace cn::render {

// Lets drawing code use a camera of its own inside the host's viewer and
// puts every piece of GL state back at the end. On construction: pushes all
// attribute groups; pushes the projection and multiplies onto it the host's
// current model-view (the viewer's image-to-window map) and then
// `projection`; pushes the model-view and loads `modelView`. Inside, a
// vertex v reaches the window as hostProjection * hostModelView *
// projection * modelView * v: `projection` maps camera space to the
// viewer's 2D image space (pixels), `modelView` is the camera's view
// matrix. When the host's projection times model-view maps z downwards
// (a 2D viewer's glOrtho(.., -1, 1)), a depth mirror is put between them
// and `projection`, so nearer points always get smaller window depths. The
// destructor pops both matrices and the attributes. Needs the
// viewer's GL context current; guards nest in strict reverse order.
class ScopedOpenGlStateHandle {
 public:
  ScopedOpenGlStateHandle(const glm::mat4& modelView, const glm::mat4& projection);
  ~ScopedOpenGlStateHandle();
  ScopedOpenGlStateHandle(const ScopedOpenGlStateHandle&) = delete;
  ScopedOpenGlStateHandle& operator=(const ScopedOpenGlStateHandle&) = delete;
};

// World point to window x, y and depth through the host's GL projection
// (gluProject-like): `matrix` maps world points to clip space, `viewport`
// is the window rectangle. A point the host cannot project (w = 0) gives
// (0, 0, 0).
struct NukeProjector {
  DD::Image::Matrix4 matrix;
  DD::Image::Box viewport;

  glm::vec3 operator()(const glm::vec3& point) const;
};

// One vertex, between the caller's glBegin and glEnd.
void drawPoint(const glm::vec3& point);
void drawPoint(const glm::vec2& point);

// A diagonal cross (an X) centred on `centre` whose arms span `size` in x
// and in y, as two GL lines in the current colour, width and matrices.
void drawCross(const glm::vec2& centre, float size);

// Whether the current GL context lists the extension under exactly this
// name (indexed GL_EXTENSIONS strings, compared whole).
bool isExtensionAvailable(const char* name);

}  // namespace cn::render
