#pragma once

#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace DD::Image {
class ViewerContext;
}  // namespace DD::Image

namespace cn::render {

class RenderableGeoHandle;
class WireframeDensityHandle;

struct WireframeRenderingParams {
  explicit WireframeRenderingParams(bool textured) : textured(textured) {}

  glm::vec4 color{0.0f, 1.0f, 0.0f, 0.5f};  // RGBA
  bool lit = true;
  bool adaptiveOpacity = true;
  bool backFaceCulling = true;
  bool textured;
};

struct MotionBlurParams {
  enum ShutterOffset { Centered = 0, Start = 1, End = 2, Custom = 3 };

  bool enabled = false;
  int samples = 8;
  float shutter = 0.5f;  // frames the shutter stays open
  int shutterOffset = Centered;
  float customOffset = 0.0f;  // frames, used by Custom
};

// How the motion-blur copies are laid out around the current frame t: on
// the previous side `previousCount` copies at t - previousReach * (1 - i /
// previousCount), i = 0 .. count - 1, each drawn with alpha x
// 1.5 / (1 + previousCount); likewise on the next side with +. The current
// frame itself is not repeated. `active` is false when no copy is drawn
// (blur off, samples <= 1, shutter <= 0, or a clamped span of at most
// 0.001 frames).
struct MotionBlurLayout {
  bool active = false;
  float start = 0.0f;  // clamped to [-1, 0]
  float end = 0.0f;    // clamped to [0, 1]
  int previousCount = 0;
  int nextCount = 0;
  float previousReach = 0.0f;
  float nextReach = 0.0f;

  // Frame offsets from t of the copies, previous side first, each side from
  // its far end towards t.
  std::vector<float> previousOffsets() const;
  std::vector<float> nextOffsets() const;
  static float alphaFactor(int count) { return 1.5f / (1.0f + static_cast<float>(count)); }
};

MotionBlurLayout motionBlurLayout(const MotionBlurParams& params);

// The adaptive-opacity factor 0.4 - 0.2 log2(density / zoom), floored at
// 0.2 (a NaN factor takes the floor). Each doubling of the density over the
// zoom lowers it by 0.2; halving raises it without bound, except that a
// ratio that is not a positive finite number (no wireframe on screen, a
// zero zoom) gives 1: the colour's own alpha, never an infinite one.
double adaptiveOpacityFactor(double density, double zoom);

// Draws one frame of a node's wireframe inside the viewer's GL context:
// a depth pre-pass of the offset surfaces then the polygon outlines, so
// hidden lines vanish; optional three-light rig, back-face culling and
// texture (textureName 0 binds none); an alpha that follows the
// wireframe's density at the viewer's zoom; and, when enabled, motion-blur
// copies at poses interpolated towards previousModel and nextModel,
// stencilled out of the current silhouette. view and projection are the
// camera's (projection into the viewer's image space), the models the
// object's at t - 1, t and t + 1. Every GL state it changes is restored.
// The caller has refreshed the geometry handle (and the density handle
// when adaptive opacity applies).
void render(const DD::Image::ViewerContext& viewer, RenderableGeoHandle& geo,
            const WireframeDensityHandle& density, const glm::mat4& view,
            const glm::mat4& projection, const glm::mat4& previousModel, const glm::mat4& model,
            const glm::mat4& nextModel, const WireframeRenderingParams& params,
            unsigned int textureName, const MotionBlurParams& motionBlur);

}  // namespace cn::render
