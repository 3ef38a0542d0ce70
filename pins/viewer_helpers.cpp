/*
 * Supports pin drawing in the GL viewer: it projects a model point to window pixels, compares its
 * depth with the depth buffer there, and fades the pin colour by how far the point lies behind the
 * drawn surface. The matrices come from the GL state current at the call, so these helpers need
 * the viewer's context. Depth is read either one pixel per pin or once into a DepthTile that many
 * pins share. The remaining helpers need no GL: they sample model points and split pins into
 * image, surface and object points.
 */
#include "pins/viewer_helpers.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <glm/gtc/type_ptr.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "ndk/ViewerContext.h"

namespace sr::detail {

namespace {

// Round half away from zero.
int roundHalfAway(float v) {
  // The cast truncates toward zero, so the half carries the sign: -2.5 becomes -3.0 and then -3.
  // Callers check fitsInt first, because casting an out-of-range float to int is undefined.
  return v < 0.0f ? static_cast<int>(v - 0.5f) : static_cast<int>(v + 0.5f);
}

// A window coordinate that a pixel index can hold (GL coordinates are ints).
bool fitsInt(float v) { return std::isfinite(v) && std::fabs(v) < 1.0e9f; }

}  // namespace

glm::vec2 getMousePos(const DD::Image::ViewerContext* viewer) {
  return {viewer->mouse_x(), viewer->mouse_y()};
}

// Built from the current viewport and depth range. With viewport 0, 0, 100, 50, x = -1 maps to 0
// and x = 1 to 100. Depth is expected in 0..1, not -1..1, and maps to the depth range, which is
// why windowPoint rescales z before applying this matrix.
glm::mat4 calcCommonViewPortMat() {
  GLint vp[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, vp);
  GLdouble range[2] = {0.0, 1.0};
  glGetDoublev(GL_DEPTH_RANGE, range);
  const float n = static_cast<float>(range[0]);
  const float f = static_cast<float>(range[1]);
  const float vx = static_cast<float>(vp[0]), vy = static_cast<float>(vp[1]);
  const float vw = static_cast<float>(vp[2]), vh = static_cast<float>(vp[3]);
  glm::mat4 m(1.0f);
  m[0][0] = vw / 2.0f;
  m[3][0] = vx + vw / 2.0f;
  m[1][1] = vh / 2.0f;
  m[3][1] = vy + vh / 2.0f;
  m[2][2] = f - n;
  m[3][2] = n;
  return m;
}

glm::mat4 calcCommonMvpMat(const cn::scene::Mvp& mvp) {
  glm::mat4 g(1.0f), h(1.0f);
  glGetFloatv(GL_PROJECTION_MATRIX, glm::value_ptr(g));
  glGetFloatv(GL_MODELVIEW_MATRIX, glm::value_ptr(h));
  glm::mat4 flipDepth(1.0f);
  // A negative z scale in the host matrices would reverse the depth order of the result, so z is
  // negated before they apply.
  if ((g * h)[2][2] < 0.0f) flipDepth[2][2] = -1.0f;
  return g * h * flipDepth * mvp.projection * mvp.view * mvp.model;
}

// Turns a depth-buffer value into a linear distance, 0 at the near plane and 1 at the far one.
// With near 1 and far 3, depth 0.5 gives 6 / 4 = 1.5, then (1.5 - 1) / 2 = 0.25.
float linearizeDepth(float depth, float far, float near) {
  return (2.0f * far * near / ((far + near) - (2.0f * depth - 1.0f) * (far - near)) - near) /
         (far - near);
}

namespace {

// How far behind the surface at depth d the window point w lies (see
// pointBelowConfidence).
float belowConfidence(const glm::vec3& w, float d, const glm::mat4& projection) {
  // Recovers the clip planes from a perspective matrix in the GL convention; another kind of
  // projection would give wrong planes.
  const float near = projection[3][2] / (projection[2][2] - 1.0f);
  const float far = projection[3][2] / (projection[2][2] + 1.0f);
  const float lp = linearizeDepth(w.z, far, near);
  const float ld = linearizeDepth(d, far, near);
  // The ramp is 1% of the point's own linear depth: at 0.5 behind a surface at 0.4975 the result
  // is 0.0025 / 0.005 = 0.5. A point in front goes negative and clamps to 0.
  const float r = (lp - ld) / (0.01f * lp);
  // Zero over zero, for a point and surface both on the near plane, would pass through clamp as
  // NaN.
  if (std::isnan(r)) return 0.0f;
  return std::clamp(r, 0.0f, 1.0f);
}

}  // namespace

glm::vec3 windowPoint(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport) {
  glm::vec3 q = math::transform(p, commonMvp);
  q.z = q.z * 0.5f + 0.5f;
  return math::transform(q, viewport);
}

float pointBelowConfidence(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                           const glm::mat4& projection) {
  const glm::vec3 w = windowPoint(p, commonMvp, viewport);
  if (!fitsInt(w.x) || !fitsInt(w.y)) return 0.0f;
  // Starts at the far value, so if GL writes nothing, a point between the clip planes counts as
  // visible.
  float d = 1.0f;
  glReadPixels(roundHalfAway(w.x), roundHalfAway(w.y), 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
  return belowConfidence(w, d, projection);
}

float pointBelowConfidence(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                           const glm::mat4& projection, const DepthTile& tile) {
  const glm::vec3 w = windowPoint(p, commonMvp, viewport);
  if (!fitsInt(w.x) || !fitsInt(w.y)) return 0.0f;
  return belowConfidence(w, tile.at(roundHalfAway(w.x), roundHalfAway(w.y)), projection);
}

// Reads the smallest rectangle covering the points inside the viewport. It returns false and
// leaves the tile without pixels when no point qualifies or the rectangle exceeds maxPixels, so a
// few widely spread pins can't force a huge read.
bool DepthTile::read(const std::vector<glm::vec2>& windowPoints, std::size_t maxPixels) {
  depth_.clear();
  w_ = h_ = 0;
  GLint vp[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, vp);
  // The bounds start inverted, so they stay inverted if no point is accepted.
  int x0 = vp[0] + vp[2], y0 = vp[1] + vp[3], x1 = vp[0] - 1, y1 = vp[1] - 1;
  for (const glm::vec2& w : windowPoints) {
    if (!fitsInt(w.x) || !fitsInt(w.y)) continue;
    const int x = roundHalfAway(w.x), y = roundHalfAway(w.y);
    if (x < vp[0] || y < vp[1] || x >= vp[0] + vp[2] || y >= vp[1] + vp[3]) continue;
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x);
    y1 = std::max(y1, y);
  }
  if (x1 < x0 || y1 < y0) return false;
  const std::size_t pixels = static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1);
  if (pixels > maxPixels) return false;
  x0_ = x0;
  y0_ = y0;
  w_ = x1 - x0 + 1;
  h_ = y1 - y0 + 1;
  depth_.assign(pixels, 1.0f);
  // Tightly packed rows; the caller's pack state is put back.
  const GLenum pack[] = {GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS};
  // A float is 4 bytes, so alignment 4 adds no padding, and row length 0 means rows of w_ pixels.
  const GLint tight[] = {4, 0, 0, 0};
  GLint saved[4] = {4, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    glGetIntegerv(pack[i], &saved[i]);
    glPixelStorei(pack[i], tight[i]);
  }
  glReadPixels(x0_, y0_, w_, h_, GL_DEPTH_COMPONENT, GL_FLOAT, depth_.data());
  for (int i = 0; i < 4; ++i) glPixelStorei(pack[i], saved[i]);
  return true;
}

// Pixels outside the tile answer 1.0, as if nothing were drawn there. Inside, rows run upward from
// y0_: with x0_ 10, y0_ 20 and w_ 4, pixel (12, 21) is index 1 * 4 + 2 = 6.
float DepthTile::at(int x, int y) const {
  if (x < x0_ || y < y0_ || x >= x0_ + w_ || y >= y0_ + h_) return 1.0f;
  return depth_[static_cast<std::size_t>(y - y0_) * static_cast<std::size_t>(w_) + static_cast<std::size_t>(x - x0_)];
}

void setupPinDrawing(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4 colour) {
  setupPinDrawing(p, commonMvp, viewport, projection, colour, nullptr);
}

void setupPinDrawing(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4 colour, const DepthTile* tile) {
  // Without a filled tile each pin costs its own glReadPixels, which also means this can't run
  // between glBegin and glEnd.
  const float c = tile && !tile->empty() ? pointBelowConfidence(p, commonMvp, viewport, projection, *tile)
                                         : pointBelowConfidence(p, commonMvp, viewport, projection);
  // A fully hidden pin keeps 40% of its alpha, so it stays visible through the model.
  colour.a *= 1.0f - 0.6f * c;
  glColor4fv(glm::value_ptr(colour));
  glPointSize(5.0f);
}

// Picks up to count distinct vertices by a partial shuffle: step i swaps a random remaining point
// into slot i. The fixed seed makes repeated calls on the same geometry return the same sample.
std::vector<glm::vec3> fillModelPointCloud(const rg::Geo& geo, std::size_t count) {
  if (count == 0) return {};
  std::vector<glm::vec3> points;
  points.reserve(geo.pointsCount());
  for (const glm::vec3& p : geo.points()) points.push_back(p);
  const std::size_t n = points.size();
  // For an empty geometry k is 0, so the loop never evaluates n - 1, which would wrap.
  const std::size_t k = std::min(count, n);
  std::mt19937 rng(0x5eed5eedu);
  for (std::size_t i = 0; i < k; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, n - 1);
    std::swap(points[i], points[pick(rng)]);
  }
  points.resize(k);
  return points;
}

hx::Pin pin(const glm::vec2& imagePos, const rg::SurfacePoint& sp, bool /*flag*/) {
  return hx::Pin(imagePos, hx::detail::convert(sp), true);
}

std::vector<glm::vec2> toImagePoints(const std::vector<hx::Pin>& pins) {
  std::vector<glm::vec2> out;
  out.reserve(pins.size());
  for (const hx::Pin& p : pins) out.push_back(p.imgPos());
  return out;
}

std::vector<rg::SurfacePoint> toSurfacePoints(const std::vector<hx::Pin>& pins) {
  std::vector<rg::SurfacePoint> out;
  out.reserve(pins.size());
  for (const hx::Pin& p : pins) out.push_back(hx::detail::convert(p.surfacePoint()));
  return out;
}

// Pins whose surface point can't be resolved are dropped, so indices may not match toImagePoints;
// use resolvePins when the lists must correspond.
std::vector<glm::vec3> toObjectPoints(const rg::Geo& geo, const std::vector<hx::Pin>& pins) {
  std::vector<glm::vec3> out;
  out.reserve(pins.size());
  for (const hx::Pin& p : pins) {
    glm::vec3 pos(0.0f);
    if (rg::getSurfacePoint(geo, hx::detail::convert(p.surfacePoint()), pos)) out.push_back(pos);
  }
  return out;
}

// Skips an unresolvable pin in all four lists at once, keeping them parallel. If pin 1 of three
// fails, pinIndices is 0, 2 and entry 1 of each list belongs to pin 2.
ResolvedPins resolvePins(const rg::Geo& geo, const std::vector<hx::Pin>& pins) {
  ResolvedPins out;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const rg::SurfacePoint sp = hx::detail::convert(pins[i].surfacePoint());
    glm::vec3 pos(0.0f);
    if (!rg::getSurfacePoint(geo, sp, pos)) continue;
    out.imagePoints.push_back(pins[i].imgPos());
    out.objectPoints.push_back(pos);
    out.surfacePoints.push_back(sp);
    out.pinIndices.push_back(i);
  }
  return out;
}

}  // namespace sr::detail
