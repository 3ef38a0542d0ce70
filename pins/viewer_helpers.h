#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/geo/surface_point.h"
#include "core/scene/mvp.h"

namespace DD::Image {
class ViewerContext;
}  // namespace DD::Image

namespace hx {
class Pin;
}  // namespace hx

// Helpers with which the pin knob works against the viewer. Matrices are
// column-major: A[c][r] is column c, row r. The GL readers run only inside
// the viewer's drawing call, with its GL context current.
namespace sr::detail {

// The mouse position the viewer reports; in the 2D viewer these are image
// pixels, the coordinates pins are stored in. viewer must not be null.
glm::vec2 getMousePos(const DD::Image::ViewerContext* viewer);

// Normalised device coordinates to window pixels and depth range, from the
// GL viewport and depth range: rows (vw/2, 0, 0, vx + vw/2),
// (0, vh/2, 0, vy + vh/2), (0, 0, f - n, n), (0, 0, 0, 1).
glm::mat4 calcCommonViewPortMat();
// G * H * D * P * V * M: object space straight to the viewer's clip space,
// G and H being GL's projection and modelview matrices. D mirrors depth
// when G * H maps z downwards (a 2D viewer's glOrtho(.., -1, 1)), exactly
// as the geometry renderer does (cn::render::ScopedOpenGlStateHandle): so
// a pin's depth and the depth the object left in the buffer are measured
// alike, nearer points at smaller window depths. Otherwise D is identity.
glm::mat4 calcCommonMvpMat(const cn::scene::Mvp& mvp);

// A depth-buffer value d in [0, 1] to linear depth normalised so that d = 0
// gives 0 and d = 1 gives 1.
float linearizeDepth(float depth, float far, float near);

// How far the object point p lies behind the visible surface, from the depth
// buffer: 0 on or in front of it, 1 at 1 % of its own linear depth or more
// behind it, linear in between; 0 when not a number. commonMvp and viewport
// come from the two readers above, projection is the Mvp's projection (its
// near and far planes linearise the depths).
float pointBelowConfidence(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                           const glm::mat4& projection);

// The depth buffer over one window rectangle, read with a single
// glReadPixels: one pipeline synchronisation per drawing pass instead of one
// per pin. Pixels are addressed as pointBelowConfidence addresses them
// (window coordinates rounded half away from zero).
class DepthTile {
 public:
  // Reads the smallest rectangle holding every point, clipped to the GL
  // viewport. False (nothing read) when no point is inside the viewport or
  // the rectangle exceeds maxPixels; the caller then reads per point.
  bool read(const std::vector<glm::vec2>& windowPoints, std::size_t maxPixels = std::size_t{1} << 20);
  // The depth at window pixel (x, y); 1 (the far plane, what a read outside
  // the framebuffer leaves) outside the rectangle.
  float at(int x, int y) const;
  bool empty() const { return depth_.empty(); }

 private:
  int x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  std::vector<float> depth_;
};

// The window position (x, y) and depth-range depth (z) of object point p.
glm::vec3 windowPoint(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport);

// pointBelowConfidence with the depth taken from a tile read before.
float pointBelowConfidence(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                           const glm::mat4& projection, const DepthTile& tile);

// Sets the GL colour for a pin at p, its alpha scaled by (1 - 0.6 c) for the
// hidden confidence c above (a fully hidden pin keeps 40 %), and a point size
// of 5.
void setupPinDrawing(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4 colour);
// The same with the hidden test on a tile (a single read when tile is null).
void setupPinDrawing(const glm::vec3& p, const glm::mat4& commonMvp, const glm::mat4& viewport,
                     const glm::mat4& projection, glm::vec4 colour, const DepthTile* tile);

// min(count, points) distinct points of the geometry drawn at random (a
// partial Fisher-Yates shuffle over all points in flat order). The random
// source is local and seeded with a fixed value, so the draw is the same on
// every call and touches no process-wide state.
std::vector<glm::vec3> fillModelPointCloud(const rg::Geo& geo, std::size_t count);

// An enabled pin at the image position on the surface point. The flag is not
// consulted. Throws hx::BaseException when an index does not fit 32 bits.
hx::Pin pin(const glm::vec2& imagePos, const rg::SurfacePoint& sp, bool flag);

// One element per pin, in order.
std::vector<glm::vec2> toImagePoints(const std::vector<hx::Pin>& pins);
std::vector<rg::SurfacePoint> toSurfacePoints(const std::vector<hx::Pin>& pins);
// The positions on geo of the pins whose surface points resolve, in order;
// pins that do not resolve are skipped, so the list may be shorter.
std::vector<glm::vec3> toObjectPoints(const rg::Geo& geo, const std::vector<hx::Pin>& pins);

// Pins resolved together: the image positions and object points of the pins
// whose surface points resolve on geo, pairwise aligned, with the index of
// each in the pin list. Solves, drawing and re-solving use these so that an
// unresolved pin never shifts the pairs.
struct ResolvedPins {
  std::vector<glm::vec2> imagePoints;
  std::vector<glm::vec3> objectPoints;
  std::vector<rg::SurfacePoint> surfacePoints;
  std::vector<std::size_t> pinIndices;
};
ResolvedPins resolvePins(const rg::Geo& geo, const std::vector<hx::Pin>& pins);

}  // namespace sr::detail
