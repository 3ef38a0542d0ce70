#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "components/visible_surface.h"

#include "core/geo/face_id_set.h"
#include "core/utils/drawing_disabler.h"
#include "ndk/Knob.h"

namespace DD::Image {
class Knob_Closure;
class OutputContext;
class ViewerContext;
}  // namespace DD::Image

namespace cn {
class Masks;
}  // namespace cn

namespace ot::mask3d {

// Brush radius limits, window pixels.
constexpr float MIN_BRUSH_RADIUS = 5.0f;
constexpr float MAX_BRUSH_RADIUS = 100.0f;

// The radius clamped to [MIN_BRUSH_RADIUS, MAX_BRUSH_RADIUS]; NaN gives the
// minimum.
float clampBrushRadius(float radius);

// The radius after a Shift + left drag by `drag` window pixels (y up) from a
// resize that began with `startRadius`. Along the 65-degree direction
// (0.42262, 0.90631), within 15 degrees of it either way, the radius
// changes one pixel per pixel dragged (up-right grows, down-left shrinks);
// across it, in proportion to the cosine. A zero-length (or non-finite)
// drag has no direction and leaves `startRadius` as it was. Clamped.
float resizedBrushRadius(float startRadius, const glm::vec2& drag);

// The visible faces of `data` the brush disc hits (brushHitsFace), in
// ascending order, into `out` (cleared first). Faces whose projected
// bounding box lies farther than the radius are rejected before the exact
// test.
void facesUnderBrush(const details::GeoDataHandle& data, const glm::vec2& centre, float radius,
                     std::vector<std::size_t>& out);

// Whether the brush disc (centre, radius, window pixels) hits a face whose
// projected corners (window x, y) are `corners`: all corners inside; or a
// corner inside, the centre inside the face or an edge within the radius,
// and one of the face's visible points inside the disc. Edges shorter than
// 1e-5 px^2 are skipped.
bool brushHitsFace(const std::vector<glm::vec2>& corners, const details::VisiblePointsView& points,
                   const glm::vec2& centre, float radius);

// The surface mask: face ids of the tracked geometry painted in the viewer
// ("mask3d" in the node's script, ids ascending in braces). It adds its own
// knob group (brush switch, radius, ignore switch, clear button) and a
// colour knob. Only the host's UI thread reaches it.
class Mask3DKnob : public DD::Image::Knob {
 public:
  Mask3DKnob(DD::Image::Knob_Closure* closure, cn::Masks& masks, const char* name);
  ~Mask3DKnob() override;

  // Adds the group; returns the custom knob named `name` (made only while
  // the closure makes knobs).
  static Mask3DKnob* knobs(DD::Image::Knob_Closure& f, cn::Masks& masks, const char* name);
  void processColorSetupKnob(DD::Image::Knob_Closure& f);

  const char* Class() const override { return "Mask3DKnob"; }
  void to_script(std::ostream& os, const DD::Image::OutputContext* context,
                 bool quote) const override;
  // Ids as unsigned decimal words. Anything else (a sign, letters, a value
  // beyond 64 bits, an unbalanced brace) raises "Failed to load from
  // script" and keeps the painted faces. The same set: false, no undo step.
  bool from_script(const char* text) override;
  bool not_default() const override { return true; }
  // Handles while the node shows its geometry, drawing is not disabled and
  // there is geometry.
  bool build_handle(DD::Image::ViewerContext* ctx) override;
  void draw_handle(DD::Image::ViewerContext* ctx) override;

  // "enable_surface_mask_brush" and "clear_surface_mask": true.
  bool knob_changed(DD::Image::Knob* knob);

  // Painted faces, or none while "ignore_surface_mask" is on.
  const rg::FaceIdSet& ignorableFaceIds() const { return ignore_ ? emptyFaces_ : faces_; }
  const rg::FaceIdSet& paintedFaces() const { return faces_; }
  bool isBrushEnabled() const { return brushEnabled_; }
  float brushRadius() const { return brushRadius_; }
  // While a guard lives the mask is neither drawn nor painted.
  cn::DrawingDisabler disableDrawing() { return cn::DrawingDisabler(disableCounter_); }
  bool drawingDisabled() const { return disableCounter_ != 0; }

  // One undo step; nothing when no face is painted.
  void clear();
  // Clamped, set as a user edit of "surface_mask_brush_radius".
  void setBrushRadius(float radius);

  // Brush outline: the complement of the mask colour, alpha 0.9 while a
  // stroke or resize is in progress, else 0.3.
  glm::vec4 calcBrushColor() const;
  // Painted faces: the mask colour; grey at 0.66 of its alpha while ignored.
  glm::vec4 calcMaskColor() const;

  // A brush resize (Shift + left drag): start at a window position, move to
  // another (the radius follows resizedBrushRadius), end.
  void beginBrushResize(const glm::vec2& windowPos);
  void dragBrushResize(const glm::vec2& windowPos);
  void endBrushResize();

  // The viewer's mouse events while the brush is on (handle callbacks).
  static bool processPainting(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index);
  static bool processBrushResize(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index);
  // Adds (left button) or removes (right button) the visible faces under
  // the brush; whether anything changed. The undo step of a stroke opens at
  // its first change.
  bool paint(DD::Image::ViewerContext* ctx);
  glm::vec2 getBrushPos(const DD::Image::ViewerContext* ctx);
  const details::GeoDataHandle& visibility() const { return geoData_; }

 private:
  void drawBrush(DD::Image::ViewerContext* ctx);
  void drawSelectedFaces(DD::Image::ViewerContext* ctx);
  void makeSelectedFacesDrawing();
  void drawInvisibleGeo();

  cn::Masks& masks_;
  details::GeoDataHandle geoData_;
  std::size_t disableCounter_ = 0;
  bool brushEnabled_ = false;
  float brushRadius_ = 10.0f;
  bool ignore_ = false;
  rg::FaceIdSet faces_;
  const rg::FaceIdSet emptyFaces_;
  bool interacting_ = false;
  bool brushFrozen_ = false;
  glm::vec2 brushCentre_{0.0f, 0.0f};
  glm::vec2 resizeStart_{0.0f, 0.0f};
  float radiusAtResizeStart_ = 0.0f;
  float maskColor_[4] = {0.0f, 0.0f, 1.0f, 0.5f};
  glm::mat4 savedViewerModel_{1.0f};
  bool strokeChanged_ = false;
};

}  // namespace ot::mask3d
