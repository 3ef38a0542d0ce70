#include "pins/projector.h"

#include <cmath>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

#include "core/geo/surface_point.h"
#include "host/framework/undo.h"

namespace sr {

bool Projector::project(double frame, const rg::SurfacePoint& sp, glm::vec2& out) const {
  glm::vec3 p(0.0f);
  if (!getSurfacePoint(frame, sp, p)) return false;
  const cn::scene::Mvp m = getMvp(frame);
  const glm::vec4 c = m.projection * m.view * m.model * glm::vec4(p, 1.0f);
  // Behind or on the camera plane the division mirrors the point or gives
  // infinities: such a point has no image position.
  if (!(c.w > 0.0f)) return false;
  const glm::vec2 result(c.x / c.w, c.y / c.w);
  if (!std::isfinite(result.x) || !std::isfinite(result.y)) return false;
  out = result;
  return true;
}

PinInteractionContext::PinInteractionContext() = default;

// The context lives in the pin knob, and so ends only with its node: an
// interaction still active then (the node deleted mid-drag, a script
// loaded, the host quitting) ends its group without change notices, which
// would reach the node's ops, already gone.
PinInteractionContext::~PinInteractionContext() {
  if (!undo_) return;
  cn::detail::endGroupOfDeletedNode();
  undo_.reset();
}

void PinInteractionContext::start(const Transformations& pose, const glm::vec2& mousePos,
                                  float focalLength, int pin) {
  active_ = true;
  initialTransformations_ = pose;
  startMousePos_ = mousePos;
  initialFocalLength_ = focalLength;
  pin_ = pin;
  // The new step first, then the old one (if any) goes.
  std::unique_ptr<cn::Undo> older = std::move(undo_);
  undo_ = std::make_unique<cn::Undo>();
  older.reset();
}

void PinInteractionContext::stop() {
  active_ = false;
  undo_.reset();
  initialTransformations_.clear();
}

glm::vec2 PinInteractionContext::getPinPos(const glm::vec2& mousePos, bool fine) const {
  if (!fine) return mousePos;
  return startMousePos_ + (mousePos - startMousePos_) / kFineDivisor;
}

}  // namespace sr
