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
  return v < 0.0f ? static_cast<int>(v - 0.5f) : static_cast<int>(v + 0.5f);
}

// A window coordinate that a pixel index can hold (GL coordinates are ints).
bool fitsInt(float v) { return std::isfinite(v) && std::fabs(v) < 1.0e9f; }

}  // namespace

glm::vec2 getMousePos(const DD::Image::ViewerContext* viewer) {
  return {viewer->mouse_x(), viewer->mouse_y()};
}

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
  if ((g * h)[2][2] < 0.0f) flipDepth[2][2] = -1.0f;
  return g * h * flipDepth * mvp.projection * mvp.view * mvp.model;
}

float linearizeDepth(float depth, float far, float near) {
  return (2.0f * far * near / ((far + near) - (2.0f * depth - 1.0f) * (far - near)) - near) /
         (far - near);
}

float pointBelowConfidence(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                           const glm::mat4& projection) {
  glm::vec3 q = math::transform(p, commonMvp);
  q.z = q.z * 0.5f + 0.5f;
  const glm::vec3 w = math::transform(q, viewport);
  const float near = projection[3][2] / (projection[2][2] - 1.0f);
  const float far = projection[3][2] / (projection[2][2] + 1.0f);
  if (!fitsInt(w.x) || !fitsInt(w.y)) return 0.0f;
  float d = 1.0f;
  glReadPixels(roundHalfAway(w.x), roundHalfAway(w.y), 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
  const float lp = linearizeDepth(w.z, far, near);
  const float ld = linearizeDepth(d, far, near);
  const float r = (lp - ld) / (0.01f * lp);
  if (std::isnan(r)) return 0.0f;
  return std::clamp(r, 0.0f, 1.0f);
}

void setupPinDrawing(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4 colour) {
  const float c = pointBelowConfidence(p, commonMvp, viewport, projection);
  colour.a *= 1.0f - 0.6f * c;
  glColor4fv(glm::value_ptr(colour));
  glPointSize(5.0f);
}

std::vector<glm::vec3> fillModelPointCloud(const rg::Geo& geo, std::size_t count) {
  if (count == 0) return {};
  std::vector<glm::vec3> points;
  points.reserve(geo.pointsCount());
  for (const glm::vec3& p : geo.points()) points.push_back(p);
  const std::size_t n = points.size();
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

std::vector<glm::vec3> toObjectPoints(const rg::Geo& geo, const std::vector<hx::Pin>& pins) {
  std::vector<glm::vec3> out;
  out.reserve(pins.size());
  for (const hx::Pin& p : pins) {
    glm::vec3 pos(0.0f);
    if (rg::getSurfacePoint(geo, hx::detail::convert(p.surfacePoint()), pos)) out.push_back(pos);
  }
  return out;
}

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
