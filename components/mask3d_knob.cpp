/*
 * Lets the user paint faces of the posed geometry with a round viewer brush and keeps the painted
 * face ids as the value of a knob. While the brush is on, draw_handle draws the circle and
 * registers processPainting for mouse events. A press projects the geometry into geoData_, and
 * presses and drags then test the brush against that projection and edit faces_. The release
 * reports the finished stroke to the host. Shift with the left button resizes the brush instead of
 * painting. Painted faces are drawn over the geometry from the same set that to_script and
 * from_script save and load.
 */
#include "components/mask3d_knob.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include <glm/geometric.hpp>

#include "components/masks.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/table_holder.h"
#include "host/render/gl_state.h"
#include "ndk/GLHelpers.h"
#include "ndk/Knobs.h"
#include "ndk/Matrix4.h"
#include "ndk/Op.h"
#include "ndk/OutputContext.h"
#include "ndk/ViewerContext.h"

#include <GL/gl.h>
#include <glm/gtc/type_ptr.hpp>

namespace ot::mask3d {

namespace {

const char* const kBrushTooltip =
    "Go to 'draw surface mask' mode. Use the left mouse button to paint object faces and the "
    "right button to undo painting. Features from painted faces will be ignored while tracking. "
    "Sometimes painting faces which are specular or transparent greatly improves tracking.";

}  // namespace

// The comparisons are negated so that NaN, which fails every comparison, ends up at the minimum
// instead of passing through.
float clampBrushRadius(float radius) {
  if (!(radius > MIN_BRUSH_RADIUS)) return MIN_BRUSH_RADIUS;
  if (!(radius < MAX_BRUSH_RADIUS)) return MAX_BRUSH_RADIUS;
  return radius;
}

float resizedBrushRadius(float startRadius, const glm::vec2& drag) {
  // The growing direction, 65 degrees above the x axis, and the cosine of
  // the half-width of the cone in which the drag counts in full.
  static const glm::vec2 increaseDir(static_cast<float>(std::cos(1.134464)),
                                     static_cast<float>(std::sin(1.134464)));
  static const float halfGoodAngle = static_cast<float>(std::cos(0.2617994));
  const float m = glm::length(drag);
  // A zero or non-finite length would make the division below meaningless, so the radius stays as
  // it was.
  if (!(m > 0.0f) || !std::isfinite(m)) return startRadius;
  const float c = glm::dot(drag / m, increaseDir);
  // halfGoodAngle is a cosine, about 0.966 for 15 degrees, so a larger |c| means a smaller angle.
  // Using |c| gives shrinking drags the same full-strength cone on the opposite side.
  const float s = std::fabs(c) > halfGoodAngle ? 1.0f : std::fabs(c);
  return clampBrushRadius(c > 0.0f ? startRadius + m * s : startRadius - m * s);
}

namespace {

// Host viewer events and modifiers.
constexpr int kDrawLines = 5;
constexpr int kPush = 7;
constexpr int kDrag = 8;
constexpr int kRelease = 9;
constexpr int kMove = 16;
constexpr int kShift = 0x02000000;
// The top seven bits of the state word; kShift is the lowest of them.
constexpr int kAnyModifier = static_cast<int>(0xFE000000u);

// The z component of the 3D cross product: positive when b lies counter-clockwise from a, zero
// when they are parallel.
float cross2(const glm::vec2& a, const glm::vec2& b) { return a.x * b.y - a.y * b.x; }

// r2 is the squared radius, which avoids a square root; a point exactly on the rim counts as
// inside.
bool anyVisiblePointInDisc(const details::VisiblePointsView& points, const glm::vec2& centre,
                           float r2) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    const glm::vec2 d(points[i].x - centre.x, points[i].y - centre.y);
    if (glm::dot(d, d) <= r2) return true;
  }
  return false;
}

// Mouse position in window pixels, y upwards.
glm::vec2 windowMouse(const DD::Image::ViewerContext* ctx) {
  return {ctx->window_mouse_x(),
          static_cast<float>(ctx->viewport().t) - ctx->window_mouse_y()};
}

}  // namespace

// Tests a projected face against the brush disc, cheapest cases first. A face whose corners all
// lie in the disc is hit at once. One that overlaps it only partly, by a corner, by surrounding
// the centre or by an edge, also needs a visible point inside the disc, so touching a hidden part
// does not paint it. A face without corners is never hit.
bool brushHitsFace(const std::vector<glm::vec2>& v, const details::VisiblePointsView& points,
                   const glm::vec2& centre, float radius) {
  const std::size_t n = v.size();
  if (n == 0) return false;
  const float r2 = radius * radius;
  float area = 0.0f;
  bool allIn = true;
  bool anyIn = false;
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec2& a = v[i];
    const glm::vec2& b = v[(i + 1) % n];
    // Sums to twice the signed area, positive for counter-clockwise corners with y upwards: the
    // unit square (0,0), (1,0), (1,1), (0,1) gives 2. Only the sign is used, to know which side of
    // the edges is the inside.
    area += (a.y + b.y) * (a.x - b.x);
    const glm::vec2 d = a - centre;
    const bool in = glm::dot(d, d) <= r2;
    allIn = allIn && in;
    anyIn = anyIn || in;
  }
  if (allIn) return true;
  // The centre counts as inside when it is on the inner side of every edge, which describes the
  // interior of a convex face. The small tolerance accepts a centre lying on an edge.
  bool centreInside = true;
  for (std::size_t i = 0; i < n && centreInside; ++i) {
    const float c = cross2(v[i] - centre, v[(i + 1) % n] - centre);
    centreInside = area > 0.0f ? c > -1e-5f : c < 1e-5f;
  }
  if (anyIn || centreInside) return anyVisiblePointInDisc(points, centre, r2);
  // No corner is in the disc here, so an edge can reach it only with a point between its ends: the
  // foot of the perpendicular from the centre. For a = (-3,4) and b = (3,4) relative to the
  // centre, t is 0.5 and q is (0,4), a hit from radius 4 upwards. The index wraps at k = n to
  // close the outline.
  glm::vec2 a = v[0] - centre;
  for (std::size_t k = 1; k <= n; ++k) {
    const glm::vec2 b = v[k % n] - centre;
    const glm::vec2 e = b - a;
    const float len2 = glm::dot(e, e);
    if (len2 < 1e-5f) continue;  // degenerate edge: keep its start
    const float t = -glm::dot(a, e) / len2;
    if (t >= 0.0f && t <= 1.0f) {
      const glm::vec2 q = a + t * e;
      // The visible-point test does not depend on which edge was reached, so the first such edge
      // settles the answer.
      if (glm::dot(q, q) <= r2) return anyVisiblePointInDisc(points, centre, r2);
    }
    a = b;
  }
  return false;
}

// Replaces out with the flat ids of the visible faces the brush touches. The centre and radius
// must be in the same window pixels as the projected points.
void facesUnderBrush(const details::GeoDataHandle& data, const glm::vec2& centre, float radius,
                     std::vector<std::size_t>& out) {
  out.clear();
  const rg::Geo& projected = data.projectedMesh();
  const details::VisibleFaceList& faces = data.visibleFaces();
  // Nothing of a face (corners, edges, visible points inside it) can come
  // within the radius when its box does not: only the faces whose boxes do,
  // in increasing id order.
  std::vector<std::uint32_t> near;
  data.facesNear(centre, radius, near);
  std::vector<glm::vec2> corners;
  for (const std::uint32_t i : near) {
    // near holds positions in the visible face list, not face ids, so each has to be looked up
    // here.
    const std::size_t f = faces[i];
    if (f >= projected.facesCount()) continue;
    const std::size_t m = projected.meshIdxOfFace(f);
    const rg::Mesh& mesh = projected.mesh(m);
    // Flat ids run through all meshes in turn, and a mesh expects its own index: with 100 faces
    // before mesh m, flat id 103 is its face 3.
    const auto face = mesh.face(f - projected.cumulativeFacesCount(m));
    corners.clear();
    for (std::size_t k = 0; k < face.size(); ++k) {
      const glm::vec3& p = mesh.point(face[k]);
      corners.emplace_back(p.x, p.y);
    }
    if (brushHitsFace(corners, data.visiblePoints(f), centre, radius)) out.push_back(f);
  }
}

Mask3DKnob::Mask3DKnob(DD::Image::Knob_Closure* closure, cn::Masks& masks, const char* name)
    : DD::Image::Knob(closure, name), masks_(masks) {}

Mask3DKnob::~Mask3DKnob() = default;

// A new knob is allocated only when the closure is making knobs; otherwise the cast picks up what
// CustomKnob returns. That can be null, in which case the value pointers below are null too and so
// is the result.
Mask3DKnob* Mask3DKnob::knobs(DD::Image::Knob_Closure& f, cn::Masks& masks, const char* name) {
  using namespace DD::Image;
  TextKnob(f, "Surface mask");
  Mask3DKnob* made = f.makeKnobs() ? new Mask3DKnob(&f, masks, name) : nullptr;
  auto* knob = dynamic_cast<Mask3DKnob*>(CustomKnob(f, made, name));
  SetFlags(f, Knob::NO_RERENDER);
  SpacerKnob(f, 5);
  // The custom knob holds the values of its group, so every op copy of the
  // node shares them.
  bool* enabled = knob ? &knob->brushEnabled_ : nullptr;
  float* radius = knob ? &knob->brushRadius_ : nullptr;
  bool* ignore = knob ? &knob->ignore_ : nullptr;
  BoolKnob(f, enabled, "enable_surface_mask_brush", "@Roto/BrushTool");
  // DO_NOT_WRITE keeps the brush mode out of the saved script, unlike the radius and the ignore
  // switch.
  SetFlags(f, Knob::NO_RERENDER | Knob::DO_NOT_WRITE);
  Tooltip(f, kBrushTooltip);
  SpacerKnob(f, 5);
  FloatKnob(f, radius, "surface_mask_brush_radius", "brush radius");
  SetRange(f, MIN_BRUSH_RADIUS, MAX_BRUSH_RADIUS);
  SetFlags(f, Knob::FORCE_RANGE | Knob::LOG_SLIDER);
  SetFlags(f, Knob::NO_ANIMATION | Knob::NO_RERENDER | Knob::SMALL_UI);
  ClearFlags(f, Knob::SLIDER);
  Tooltip(f,
          "Radius of the paint brush profile, measured in pixels. Shift+drag in the Viewer to set "
          "interactively.");
  SpacerKnob(f, 5);
  BoolKnob(f, ignore, "ignore_surface_mask", "ignore");
  SetFlags(f, Knob::NO_RERENDER);
  Tooltip(f, "Ignore surface mask. Features from painted faces won't be ignored.");
  SpacerKnob(f, 5);
  ButtonKnob(f, "clear_surface_mask", "clear");
  SetFlags(f, Knob::NO_RERENDER);
  Tooltip(f, "Clear all painted faces.");
  SpacerKnob(f, 20);
  SpacerKnob(f, 0);
  return knob;
}

// Kept apart from knobs() so the colour control can be placed elsewhere in the panel. The four
// floats in maskColor_ also determine the brush colour.
void Mask3DKnob::processColorSetupKnob(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  AColorKnob(f, maskColor_, "surface_mask_color", "surface mask");
  SetFlags(f, Knob::NO_RERENDER);
  Tooltip(f, "Specify painted faces color.");
}

// Writes the ids separated by spaces, for example {3 7 12} when quoted; an empty set gives {} or
// nothing.
void Mask3DKnob::to_script(std::ostream& os, const DD::Image::OutputContext*, bool quote) const {
  if (quote) os << '{';
  bool first = true;
  for (std::size_t id : faces_) {
    if (!first) os << ' ';
    os << id;
    first = false;
  }
  if (quote) os << '}';
}

// Parses everything into a separate set first, so one bad word leaves the current mask untouched.
// Null or empty text means an empty mask. Returns true only when the mask really changed, so
// reloading the same value makes no undo step.
bool Mask3DKnob::from_script(const char* text) {
  Script_List list(text != nullptr ? text : "");
  rg::FaceIdSet next;
  // A negative size marks text that could not be split into a list; the loop would simply skip it,
  // so it has to be caught here.
  bool ok = list.size() >= 0;
  for (int i = 0; ok && i < list.size(); ++i) {
    const std::optional<unsigned long> id = cn::tryParseSizeT(list[i]);
    // The empty word would read as 0: a face id is never blank.
    if (!id || list[i][0] == '\0') {
      ok = false;
    } else {
      next.add(*id);
    }
  }
  if (!ok) {
    error("Failed to load from script");
    return false;
  }
  if (next == faces_) return false;
  // The undo step records the value as it is now, so this must come before faces_ is replaced, and
  // changed() after it.
  new_undo();
  faces_ = std::move(next);
  changed();
  return true;
}

// The brush switch needs no work here, since draw_handle reads brushEnabled_ itself; true only
// reports the knob as handled.
bool Mask3DKnob::knob_changed(DD::Image::Knob* knob) {
  if (knob == nullptr) return false;
  if (knob->name() == "enable_surface_mask_brush") return true;
  if (knob->name() == "clear_surface_mask") {
    clear();
    return true;
  }
  return false;
}

void Mask3DKnob::clear() {
  // Clearing nothing is no change: no undo step.
  if (faces_.size() == 0) return;
  new_undo();
  faces_.clear();
  changed();
}

// Goes through the radius knob when the op has one, so the panel and the host learn of the new
// value. Writing the member directly is the fallback.
void Mask3DKnob::setBrushRadius(float radius) {
  const float r = clampBrushRadius(radius);
  DD::Image::Op* o = op();
  DD::Image::Knob* k = o != nullptr ? o->knob("surface_mask_brush_radius") : nullptr;
  if (k != nullptr) {
    k->set_value(r);
    k->changed();
  } else {
    brushRadius_ = r;
  }
}

// The complement of the mask colour, so the circle stands out against painted faces: a red mask
// gives a cyan brush. It is more opaque while a stroke or resize is under way.
glm::vec4 Mask3DKnob::calcBrushColor() const {
  return {1.0f - maskColor_[0], 1.0f - maskColor_[1], 1.0f - maskColor_[2],
          interacting_ ? 0.9f : 0.3f};
}

glm::vec4 Mask3DKnob::calcMaskColor() const {
  if (ignore_) return {0.5f, 0.5f, 0.5f, maskColor_[3] * 0.66f};
  return {maskColor_[0], maskColor_[1], maskColor_[2], maskColor_[3]};
}

// Freezing the brush keeps the circle centred where it was while the mouse moves to set its size.
// The start position and radius are the base for every later drag event.
void Mask3DKnob::beginBrushResize(const glm::vec2& windowPos) {
  interacting_ = true;
  brushFrozen_ = true;
  resizeStart_ = windowPos;
  radiusAtResizeStart_ = brushRadius_;
}

void Mask3DKnob::dragBrushResize(const glm::vec2& windowPos) {
  const glm::vec2 d = windowPos - resizeStart_;
  // A drag that has not moved has no direction: leave the radius alone.
  if (d.x == 0.0f && d.y == 0.0f) return;
  // Computed from the radius at the press and the whole drag so far, so successive events do not
  // add up.
  setBrushRadius(resizedBrushRadius(radiusAtResizeStart_, d));
}

void Mask3DKnob::endBrushResize() {
  interacting_ = false;
  brushFrozen_ = false;
}

// Decides whether the host should call draw_handle for this viewer. In a non-zero viewer mode the
// node's 3D display must also be on.
bool Mask3DKnob::build_handle(DD::Image::ViewerContext* ctx) {
  if (ctx == nullptr) return false;
  cn::MasksI& a = masks_.adapter();
  if (ctx->viewer_mode() != 0 && a.display3d() == 0) return false;
  if (disableCounter_ != 0) return false;
  return !a.sceneHolder().empty();
}

// Runs for drawing as well as for mouse events. With the brush off it only draws the painted faces
// and registers no handle, so the mouse stays free for the viewer.
void Mask3DKnob::draw_handle(DD::Image::ViewerContext* ctx) {
  const int event = ctx->event();
  if (!brushEnabled_) {
    if (event == kDrawLines) drawSelectedFaces(ctx);
    return;
  }
  if (event == kDrawLines) {
    drawSelectedFaces(ctx);
  } else if (event != kPush && event != kDrag && event != kRelease && event != kMove) {
    return;
  }
  // The circle follows the mouse, so each move has to ask for a new drawing.
  if (event == kMove) redraw();
  drawBrush(ctx);
  // Remembered for processPainting, which falls back to it when the context of a press carries an
  // identity model matrix.
  savedViewerModel_ = ctx->modelmatrix.toGlm();
  begin_handle(DD::Image::Knob::ANYWHERE_MOUSEMOVES, ctx, &Mask3DKnob::processPainting, 0, 0, 0,
               0, 3);
  end_handle(ctx);
}

// Handles the event only with shift and the left button held; false passes it on to painting.
// Every other event unfreezes the brush, so the circle follows the mouse again even if shift was
// let go before the button.
bool Mask3DKnob::processBrushResize(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int) {
  auto* self = dynamic_cast<Mask3DKnob*>(knob);
  if (self == nullptr || ctx == nullptr) return false;
  if (!(ctx->key_ == 1 && (ctx->state_ & kShift) != 0)) {
    self->brushFrozen_ = false;
    return false;
  }
  switch (ctx->event()) {
    case kPush: self->beginBrushResize(windowMouse(ctx)); return true;
    case kDrag: self->dragBrushResize(windowMouse(ctx)); return true;
    case kRelease: self->endBrushResize(); return true;
    default: return false;
  }
}

// Resizing gets the first chance at each event. After that a press prepares the projection and
// paints, a drag paints with the same projection, and a release closes the stroke.
bool Mask3DKnob::processPainting(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index) {
  if (processBrushResize(ctx, knob, index)) return true;
  auto* self = dynamic_cast<Mask3DKnob*>(knob);
  if (self == nullptr || ctx == nullptr) return false;
  cn::MasksI& a = self->masks_.adapter();
  if (!self->brushEnabled_ || a.sceneHolder().empty()) return false;
  // Modifiers keep a stroke from starting, leaving those combinations to the viewer, but pressing
  // one in the middle of a stroke does not interrupt it.
  if ((ctx->state_ & kAnyModifier) != 0 && !self->interacting_) return false;
  const int event = ctx->event();
  if (event == kRelease) {
    self->interacting_ = false;
    // Only a stroke that changed the mask ends its undo step.
    if (self->strokeChanged_) self->changed();
    self->strokeChanged_ = false;
    return true;
  }
  if (event == kPush) {
    glm::mat4 viewerModel = ctx->modelmatrix.toGlm();
    if (viewerModel == glm::mat4(1.0f)) viewerModel = self->savedViewerModel_;
    const double frame = a.uiContext().frame();
    const bool culling = a.backFaceCulling();
    const glm::mat4 proj = a.cameraProjMatAt(frame);
    const glm::mat4 view = a.cameraViewMatAt(frame);
    const glm::mat4 global = a.globalTransformationMatAt(frame);
    const DD::Image::Hash hash = a.singleGeometryHashAt(frame);
    // Fetched after the matrices and the hash, so no other adapter call comes between obtaining
    // this reference and using it.
    const rg::Geo& geo = a.transformedGeoAt(frame);
    self->geoData_.update(
        details::GeoDataClient{geo, hash, global, view, proj, viewerModel, *ctx, culling});
    self->interacting_ = true;
    self->strokeChanged_ = false;
  }
  if (event == kPush || event == kDrag) {
    if (ctx->key_ == 1 || ctx->key_ == 3) return self->paint(ctx);
    return false;
  }
  return false;
}

// Also stores the position, so a frozen brush keeps returning the last centre from before the
// freeze.
glm::vec2 Mask3DKnob::getBrushPos(const DD::Image::ViewerContext* ctx) {
  if (!brushFrozen_ && ctx != nullptr) brushCentre_ = windowMouse(ctx);
  return brushCentre_;
}

// Key 1 adds the faces under the brush and key 3 removes them. The result tells whether this event
// changed the mask.
bool Mask3DKnob::paint(DD::Image::ViewerContext* ctx) {
  const glm::vec2 centre = getBrushPos(ctx);
  const bool add = ctx->key_ == 1;
  std::vector<std::size_t> hit;
  facesUnderBrush(geoData_, centre, brushRadius_, hit);
  bool any = false;
  for (std::size_t f : hit) {
    if (add == faces_.contains(f)) continue;  // nothing to change
    // The undo step is opened once per stroke, just before its first change, so a drag over many
    // faces is undone in one go and a stroke that changes nothing leaves no step.
    if (!strokeChanged_) {
      new_undo();
      strokeChanged_ = true;
    }
    if (add) {
      faces_.add(f);
    } else {
      faces_.remove(f);
    }
    any = true;
  }
  return any;
}

// Draws the circle at a fixed size in pixels. Each of its 50 points is placed in window space and
// taken back through the current matrices, so that GL projects it onto the same pixel again. Line
// mode turns the polygon into an outline.
void Mask3DKnob::drawBrush(DD::Image::ViewerContext* ctx) {
  const glm::vec4 colour = calcBrushColor();
  const glm::vec2 centre = getBrushPos(ctx);
  const DD::Image::Matrix4 m = ctx->proj_matrix() * ctx->modelmatrix;
  glPushAttrib(GL_ENABLE_BIT | GL_POLYGON_BIT | GL_CURRENT_BIT);
  glColor4f(colour.r, colour.g, colour.b, colour.a);
  glDisable(GL_DEPTH_TEST);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  glBegin(GL_POLYGON);
  constexpr int kSegments = 50;
  for (int k = 0; k < kSegments; ++k) {
    const double angle = k * 2.0 * 3.14159265358979323846 / kSegments;
    const float wx = centre.x + brushRadius_ * static_cast<float>(std::cos(angle));
    const float wy = centre.y + brushRadius_ * static_cast<float>(std::sin(angle));
    float x = 0, y = 0, z = 0;
    // A point that cannot be unprojected is left out, and the outline closes over the gap.
    if (DD::Image::GLUnproject(wx, wy, 0.5f, m, ctx->viewport(), &x, &y, &z)) glVertex3f(x, y, z);
  }
  glEnd();
  glPopAttrib();  // polygon mode, depth test and colour as they were
}

// In a non-zero viewer mode the viewer's own camera is already loaded, so only the object's
// transformation is multiplied in. In mode 0 the tracked camera's view and projection take over
// for the length of the block.
void Mask3DKnob::drawSelectedFaces(DD::Image::ViewerContext* ctx) {
  if (faces_.size() == 0) return;
  cn::MasksI& a = masks_.adapter();
  const double frame = a.uiContext().frame();
  const glm::mat4 global = a.globalTransformationMatAt(frame);
  if (ctx->viewer_mode() != 0) {
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glMultMatrixf(glm::value_ptr(global));
    makeSelectedFacesDrawing();
    // Selected again so that the pop hits the stack pushed above, whatever matrix mode the drawing
    // left behind.
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
  } else {
    const cn::render::ScopedOpenGlStateHandle state(a.cameraViewMatAt(frame) * global,
                                                    a.cameraProjMatAt(frame));
    makeSelectedFacesDrawing();
  }
}

void Mask3DKnob::makeSelectedFacesDrawing() {
  cn::MasksI& a = masks_.adapter();
  if (a.sceneHolder().empty()) return;
  const rg::Geo& geo = a.transformedGeoAt(a.uiContext().frame());
  // Depth test, function and writes are the viewer's again afterwards.
  glPushAttrib(GL_ENABLE_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  // Lay the geometry's nearest surface into the depth buffer.
  glPushAttrib(GL_DEPTH_BUFFER_BIT);
  // The first pass overwrites the depth already stored at the geometry's pixels, but leaves
  // whichever face was drawn last. The second pass, under the restored depth function, lets nearer
  // faces replace it.
  glDepthFunc(GL_ALWAYS);
  drawInvisibleGeo();
  glPopAttrib();
  drawInvisibleGeo();
  glPushAttrib(GL_POLYGON_BIT | GL_CURRENT_BIT | GL_ENABLE_BIT);
  glDisable(GL_CULL_FACE);
  glEnable(GL_POLYGON_OFFSET_FILL);
  // Pulls the painted faces slightly towards the viewer; at equal depth they would flicker against
  // the surface just laid down.
  glPolygonOffset(-1.0f, -1.0f);
  const glm::vec4 c = calcMaskColor();
  glColor4f(c.r, c.g, c.b, c.a);
  for (std::size_t f : faces_) {
    // Stopping here instead of skipping relies on the set being walked in increasing id order.
    if (f >= geo.facesCount()) break;  // ids beyond the geometry: kept, not drawn
    const std::size_t m = geo.meshIdxOfFace(f);
    const rg::Mesh& mesh = geo.mesh(m);
    const auto face = mesh.face(f - geo.cumulativeFacesCount(m));
    glBegin(GL_POLYGON);
    for (std::size_t k = 0; k < face.size(); ++k) glVertex3fv(glm::value_ptr(mesh.point(face[k])));
    glEnd();
  }
  glPopAttrib();
  glPopAttrib();
}

// Writes depth without colour. Culling is off so that faces turned away from the viewer also hide
// what is behind them, and the final pop restores the caller's colour mask.
void Mask3DKnob::drawInvisibleGeo() {
  glPushAttrib(GL_POLYGON_BIT | GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT);
  glDisable(GL_CULL_FACE);
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  masks_.adapter().renderInputGeo();
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glPopAttrib();
}

}  // namespace ot::mask3d
