/*
 * Computes a camera's projection from its lens and the map from clip space to format pixels.
 * Derived cameras override worldMatrixAt and lensAt; _validate calls both at the op's context and
 * caches the results that the plain getters return. projectionAt works for any context and leaves
 * that cache alone.
 */
#include "ndk/CameraOp.h"

#include <cmath>

#include "ndk/Format.h"

namespace DD::Image {
namespace {

class DefaultCamera : public CameraOp {
 public:
  DefaultCamera() : CameraOp(nullptr) {}
  const char* Class() const override { return "DefaultCamera"; }
};

}  // namespace

// Matches the projection to the default lens, so projection() is usable before the first
// validation.
CameraOp::CameraOp(Node* node) : Op(node) { projection_ = projectionOf(lens_); }

CameraOp::~CameraOp() = default;

CameraOp* CameraOp::default_camera() {
  static DefaultCamera camera;
  return &camera;
}

Matrix4 CameraOp::worldMatrixAt(const OutputContext&) const { return Matrix4(); }

CameraOp::Lens CameraOp::lensAt(const OutputContext&) const { return Lens{}; }

Matrix4 CameraOp::projectionAt(const OutputContext& context) const {
  return projectionOf(lensAt(context));
}

Matrix4 CameraOp::projectionOf(const Lens& lens) {
  Matrix4 p;
  const double f = lens.focalMm, hap = lens.hapertureMm, n = lens.nearPlane, fa = lens.farPlane;
  const double sx = lens.winScaleX, sy = lens.winScaleY;
  const double tx = lens.winTranslateX, ty = lens.winTranslateY;
  // Written as !(fa > n) so that equal planes are refused too, which keeps fa - n from being zero
  // below.
  if (!(std::isfinite(f) && std::isfinite(hap) && std::isfinite(n) && std::isfinite(fa)) ||
      f <= 0 || hap <= 0 || !(fa > n))
    return p;
  if (!(std::isfinite(sx) && std::isfinite(sy) && sx > 0 && sy > 0 && std::isfinite(tx) &&
        std::isfinite(ty)))
    return p;
  // Clears the identity's diagonal; p[3][3] must stay 0 so that w is exactly -z.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) p[c][r] = 0.0f;
  // The default lens gives 2 * 50 / 24.576, about 4.07.
  p[0][0] = static_cast<float>(2.0 * f / hap / sx);
  p[1][1] = static_cast<float>(2.0 * f / hap / sy);
  // Negative because the divide is by -z: -tx * z / -z adds +tx to the result.
  p[2][0] = static_cast<float>(-tx);
  p[2][1] = static_cast<float>(-ty);
  p[2][2] = static_cast<float>(-(fa + n) / (fa - n));
  p[3][2] = static_cast<float>(-2.0 * fa * n / (fa - n));
  p[2][3] = -1.0f;
  return p;
}

void CameraOp::to_format(Matrix4& m, const Format* format) {
  m.makeIdentity();
  if (!format) return;
  const float w = static_cast<float>(format->width());
  const float h = static_cast<float>(format->height());
  // A 1920 x 1080 format at the origin with square pixels gets scales 960 and 960 and offsets 960
  // and 540; an aspect of 2 makes the vertical scale 1920.
  m[0][0] = w / 2;
  // A pixel aspect a (a pixel's width over its height) puts a times as many
  // rows as columns into one unit of the picture. A broken aspect counts
  // as square.
  const double a = format->pixel_aspect();
  m[1][1] = static_cast<float>(w / 2 * (std::isfinite(a) && a > 0.0 ? a : 1.0));
  m[3][0] = static_cast<float>(format->x()) + w / 2;
  m[3][1] = static_cast<float>(format->y()) + h / 2;
}

void CameraOp::_validate(bool) {
  world_ = worldMatrixAt(outputContext());
  lens_ = lensAt(outputContext());
  projection_ = projectionOf(lens_);
}

}  // namespace DD::Image
