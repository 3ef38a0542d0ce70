#include "components/mask3d_knob.h"

#include <cmath>
#include <ostream>

#include <glm/geometric.hpp>

#include "components/masks.h"
#include "host/framework/table_holder.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"

namespace ot::mask3d {

namespace {

const char* const kBrushTooltip =
    "Go to 'draw surface mask' mode. Use the left mouse button to paint object faces and the "
    "right button to undo painting. Features from painted faces will be ignored while tracking. "
    "Sometimes painting faces which are specular or transparent greatly improves tracking.";

}  // namespace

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
  if (!(m > 0.0f) || !std::isfinite(m)) return startRadius;
  const float c = glm::dot(drag / m, increaseDir);
  const float s = std::fabs(c) > halfGoodAngle ? 1.0f : std::fabs(c);
  return clampBrushRadius(c > 0.0f ? startRadius + m * s : startRadius - m * s);
}

Mask3DKnob::Mask3DKnob(DD::Image::Knob_Closure* closure, cn::Masks& masks, const char* name)
    : DD::Image::Knob(closure, name), masks_(masks) {}

Mask3DKnob::~Mask3DKnob() = default;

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

void Mask3DKnob::processColorSetupKnob(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  AColorKnob(f, maskColor_, "surface_mask_color", "surface mask");
  SetFlags(f, Knob::NO_RERENDER);
  Tooltip(f, "Specify painted faces color.");
}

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

bool Mask3DKnob::from_script(const char* text) {
  Script_List list(text != nullptr ? text : "");
  rg::FaceIdSet next;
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
  new_undo();
  faces_ = std::move(next);
  changed();
  return true;
}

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

glm::vec4 Mask3DKnob::calcBrushColor() const {
  return {1.0f - maskColor_[0], 1.0f - maskColor_[1], 1.0f - maskColor_[2],
          interacting_ ? 0.9f : 0.3f};
}

glm::vec4 Mask3DKnob::calcMaskColor() const {
  if (ignore_) return {0.5f, 0.5f, 0.5f, maskColor_[3] * 0.66f};
  return {maskColor_[0], maskColor_[1], maskColor_[2], maskColor_[3]};
}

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
  setBrushRadius(resizedBrushRadius(radiusAtResizeStart_, d));
}

void Mask3DKnob::endBrushResize() {
  interacting_ = false;
  brushFrozen_ = false;
}

}  // namespace ot::mask3d
