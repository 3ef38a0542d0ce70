#pragma once

#include "ndk/Matrix4.h"
#include "ndk/Op.h"

namespace DD::Image {

class Format;

// A camera. Conventions (matrices indexed [column][row], as Matrix4):
// - worldMatrixAt maps camera space to world space (camera looks down -z,
//   y up);
// - the projection is GL's perspective with P[0][0] = P[1][1] =
//   2 * focal / horizontal aperture, P[2][2] = -(far + near) / (far - near),
//   P[3][2] = -2 * far * near / (far - near), P[2][3] = -1: camera space to
//   clip space with x in [-1, 1] across the aperture;
// - the lens window then scales and moves that picture after the divide:
//   ndc = (x / winScaleX + winTranslateX, y / winScaleY + winTranslateY),
//   so P[0][0] and P[1][1] are divided by the scales and P[2][0], P[2][1]
//   are minus the translations (both in units of half the aperture's
//   width); a vertical scale unlike the horizontal one gives a camera
//   whose own projection is not square, a translation a principal point
//   off the format's centre;
// - to_format maps that x range onto the format's pixels [x, r]:
//   T(x + w/2, y + h/2, 0) * S(w/2, w/2 * pixel aspect, 1), so
//   (to_format * P)[0][0] is the focal length in pixels, and square pixels
//   and an unscaled window keep P[0][0] = P[1][1].
// A pixel of a camera-space point p is then (to_format * P * p) divided by
// its w; pixel centres sit at half-integers.
class CameraOp : public Op {
 public:
  struct Lens {
    double focalMm = 50.0;
    double hapertureMm = 24.576;
    double nearPlane = 0.1;
    double farPlane = 10000.0;
    double winTranslateX = 0.0, winTranslateY = 0.0;
    double winScaleX = 1.0, winScaleY = 1.0;
  };

  explicit CameraOp(Node* node);
  ~CameraOp() override;

  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }

  // The process camera used when a node has none: identity world matrix,
  // focal 50 mm, horizontal aperture 24.576 mm, near 0.1, far 10000.
  static CameraOp* default_camera();

  // Camera parameters at a context; the defaults are the values above.
  virtual Matrix4 worldMatrixAt(const OutputContext& context) const;
  virtual Lens lensAt(const OutputContext& context) const;

  Matrix4 projectionAt(const OutputContext& context) const;
  // The projection at this op's context, as of its last validation.
  const Matrix4& projection() const { return projection_; }
  const Matrix4& matrix() const { return world_; }
  double focalLengthMm() const { return lens_.focalMm; }
  double hapertureMm() const { return lens_.hapertureMm; }
  double nearPlane() const { return lens_.nearPlane; }
  double farPlane() const { return lens_.farPlane; }

  // The perspective of a lens (see above). A non-positive or non-finite
  // aperture, focal length or window scale, a non-finite window
  // translation, or near >= far, gives the identity.
  static Matrix4 projectionOf(const Lens& lens);
  // Sets m to the map from clip x, y in [-1, 1] to the format's pixels.
  static void to_format(Matrix4& m, const Format* format);

  void _validate(bool forReal) override;

 private:
  Matrix4 world_;
  Matrix4 projection_;
  Lens lens_;
};

}  // namespace DD::Image
