/*
 * Keeps the current viewer of each thread and a bounded log of what drawing code reported, and
 * maps positions between model and window coordinates. gl_text finds its viewer through the
 * current pointer, so setCurrent must come first on the same thread. GLProject and GLUnproject
 * reverse each other, up to rounding, for the same invertible matrix and viewport.
 */
#include "ndk/ViewerContext.h"

#include <cmath>

#include <GL/gl.h>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "ndk/GLHelpers.h"

namespace DD::Image {
namespace {

thread_local ViewerContext* currentViewer = nullptr;

}  // namespace

ViewerContext::ViewerContext() = default;

ViewerContext::~ViewerContext() {
  if (currentViewer == this) currentViewer = nullptr;
}

void ViewerContext::request_pan(float x, float y) { addLog({"pan", "", x, y, 0.0f}); }

void ViewerContext::addLog(LogEntry e) {
  // The oldest quarter goes at once, so that the cost per entry stays constant.
  if (log_.size() >= kMaxLogEntries)
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kMaxLogEntries / 4));
  log_.push_back(std::move(e));
}

void ViewerContext::add_draw_handle(DrawCallback callback, void* data, Node* node, int mask) {
  if (callback) drawHandles_.push_back({callback, data, node, mask});
}

void ViewerContext::registerHandle(Knob*, int, HandleCallback, int, float, float, float, int) {}

ViewerContext* ViewerContext::current() { return currentViewer; }

void ViewerContext::setCurrent(ViewerContext* ctx) { currentViewer = ctx; }

bool GLProject(float x, float y, float z, const Matrix4& m, const Box& vp, float* wx, float* wy,
               float* wz) {
  const glm::vec4 clip = m.toGlm() * glm::vec4(x, y, z, 1.0f);
  // On failure the outputs keep their old values. Otherwise -1 to 1 maps onto the viewport: with x
  // from 0 to 200, an ndc.x of 0.5 gives (0.5 + 1) * 0.5 * 200 = 150.
  if (clip.w == 0.0f || !std::isfinite(clip.w)) return false;
  const glm::vec4 ndc = clip / clip.w;
  if (wx) *wx = static_cast<float>(vp.x) + (ndc.x + 1.0f) * 0.5f * static_cast<float>(vp.r - vp.x);
  if (wy) *wy = static_cast<float>(vp.y) + (ndc.y + 1.0f) * 0.5f * static_cast<float>(vp.t - vp.y);
  if (wz) *wz = (ndc.z + 1.0f) * 0.5f;
  return true;
}

bool GLUnproject(float wx, float wy, float wz, const Matrix4& m, const Box& vp, float* x, float* y,
                 float* z) {
  const float w = static_cast<float>(vp.r - vp.x), h = static_cast<float>(vp.t - vp.y);
  if (w == 0.0f || h == 0.0f) return false;
  const glm::mat4 g = m.toGlm();
  // A singular matrix has no inverse, so the window position cannot be traced back to one point.
  if (glm::determinant(g) == 0.0f) return false;
  const glm::vec4 ndc((wx - static_cast<float>(vp.x)) / w * 2.0f - 1.0f,
                      (wy - static_cast<float>(vp.y)) / h * 2.0f - 1.0f, wz * 2.0f - 1.0f, 1.0f);
  const glm::vec4 p = glm::inverse(g) * ndc;
  if (p.w == 0.0f || !std::isfinite(p.w)) return false;
  if (x) *x = p.x / p.w;
  if (y) *y = p.y / p.w;
  if (z) *z = p.z / p.w;
  return true;
}

void gl_text(const char* text, float x, float y, float z) {
  ViewerContext* v = ViewerContext::current();
  if (!v) return;
  v->addLog({"text", text ? text : "", x, y, z});
  glBegin(GL_POINTS);
  glVertex3f(x, y, z);
  glEnd();
}

}  // namespace DD::Image
