#pragma once

#include <cstddef>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "core/scene/mvp.h"

namespace rg {
class Geo;
}  // namespace rg

namespace hx {
class Pin;
}  // namespace hx

namespace sr::detail {

class DepthTile;

// Colours of the pins in the 2D viewer.
struct PinColours {
  glm::vec4 pinned{1.0f, 0.0f, 0.0f, 1.0f};
  glm::vec4 unpinned{1.0f, 1.0f, 0.0f, 1.0f};
  glm::vec4 residual{0.0f, 1.0f, 1.0f, 0.5f};
};

// One pin: in the residual colour, the stippled residual from imagePos to
// where objectPoint projects under mvp (projection * view * model) with a dot
// there; then the pin colour is set up for the pin's point (faded when
// objectPoint lies behind the depth buffer's surface, point size 5). The
// caller draws the pin's point (the host does, through its handle). The
// hidden test reads the depth buffer at the pin, or looks it up in `tile`
// when one was read for the pass (read before the first residual is drawn).
void drawResidualAndSetupPin(const cn::scene::Mvp& mvp, const glm::mat4& commonMvp,
                             const glm::mat4& viewport, const glm::vec3& objectPoint,
                             const glm::vec2& imagePos, const glm::vec4& residualColour,
                             const glm::vec4& colour, const DepthTile* tile = nullptr);

// A pin to draw: its storage index, image position, object point and colour.
struct PinToDraw {
  std::size_t index;
  glm::vec2 imagePos;
  glm::vec3 objectPoint;
  glm::vec4 colour;
};

// The pins of a frame to draw, in storage order, each paired with its own
// object point on geo: pins whose surface point does not resolve are not
// drawn (they'd have no residual and no hidden test); while an interaction
// is active, unpinned pins are not drawn either. `indices` gives each pin's
// storage index (the pins' own positions when empty).
std::vector<PinToDraw> pinsToDraw(const rg::Geo& geo, const std::vector<hx::Pin>& pins,
                                  const std::vector<std::size_t>& indices, bool interactionActive,
                                  const PinColours& colours);

}  // namespace sr::detail
