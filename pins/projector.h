#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/scene/mvp.h"

namespace rg {
struct SurfacePoint;
}  // namespace rg

namespace cn {
class Undo;
}  // namespace cn

namespace sr {

// Where points of the geometry lie in the image at a frame. The projection
// of the Mvp maps camera space straight to image pixels, so a projected
// point is an image position in pixels (no viewport transform follows).
class Projector {
 public:
  // The 3D position, in the geometry's own space (before the global
  // transformation), of the surface point on the geometry of that frame;
  // false when the surface point does not lie on that geometry.
  virtual bool getSurfacePoint(double frame, const rg::SurfacePoint& sp, glm::vec3& out) const = 0;
  // Model, camera view, inverse view and projection of the frame.
  virtual cn::scene::Mvp getMvp(double frame) const = 0;
  virtual ~Projector() = default;

  // The image position of a surface point at a frame:
  // c = projection * view * model * (p, 1), out = (c.x / c.w, c.y / c.w).
  // False, with `out` untouched, when the surface point does not resolve,
  // when the point lies on or behind the camera plane (c.w <= 0, where the
  // division would mirror it or give infinities) or the result is not
  // finite.
  bool project(double frame, const rg::SurfacePoint& sp, glm::vec2& out) const;
};

// The state of one pin interaction (a drag, an addition or a deletion) from
// the mouse press to the release: the pose and focal length at the start,
// the press position, the pin handled and the undo step that collects every
// change of the interaction, so that it is one step in the host's undo.
// The undo step is held exactly while the interaction is active. Host UI
// thread only.
class PinInteractionContext {
 public:
  using Transformations = std::vector<std::pair<glm::vec3, glm::vec3>>;

  // Divisor of the mouse offset from the press in fine mode.
  static constexpr float kFineDivisor = 3.333f;

  PinInteractionContext();
  ~PinInteractionContext();
  PinInteractionContext(const PinInteractionContext&) = delete;
  PinInteractionContext& operator=(const PinInteractionContext&) = delete;

  bool active() const { return active_; }
  // The pin index given to the last start (-1 before the first).
  int pin() const { return pin_; }
  float initialFocalLength() const { return initialFocalLength_; }
  const Transformations& initialTransformations() const { return initialTransformations_; }
  // The interaction's undo step; null when idle.
  cn::Undo* undo() const { return undo_.get(); }

  // Begins an interaction: saves the pose, the press position, the focal
  // length and the pin, and opens a new undo step. An older step still held
  // (start without stop) is closed after the new one is in place.
  void start(const Transformations& pose, const glm::vec2& mousePos, float focalLength, int pin);
  // Ends it: closes the undo step and forgets the pose. The pin, the press
  // position and the focal length keep their values.
  void stop();

  // Where the pin goes for the mouse position: the mouse itself, or in fine
  // mode press + (mouse - press) / 3.333, always measured from the press.
  glm::vec2 getPinPos(const glm::vec2& mousePos, bool fine) const;

 private:
  bool active_ = false;
  Transformations initialTransformations_;
  glm::vec2 startMousePos_{0.0f};
  int pin_ = -1;
  std::unique_ptr<cn::Undo> undo_;
  float initialFocalLength_ = 0.0f;
};

}  // namespace sr
