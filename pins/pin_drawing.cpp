/*
 * Prepares pins for drawing in the viewer. One function selects the pins of a frame and pairs each
 * with its object point and colour; the other draws a pin's residual line and then leaves the GL
 * state ready for the pin's point, which the caller draws.
 */
#include "pins/pin_drawing.h"

#include <GL/gl.h>

#include <glm/gtc/type_ptr.hpp>

#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "core/math/geometry_math.h"
#include "host/render/debug_primitives.h"
#include "pins/viewer_helpers.h"

namespace sr::detail {

void drawResidualAndSetupPin(const cn::scene::Mvp& mvp, const glm::mat4& commonMvp,
                             const glm::mat4& viewport, const glm::vec3& objectPoint,
                             const glm::vec2& imagePos, const glm::vec4& residualColour,
                             const glm::vec4& colour, const DepthTile* tile) {
  // Must precede drawResidual, which is given no colour of its own. The pin's colour is passed to
  // setupPinDrawing afterwards, so the two steps can't be swapped.
  glColor4fv(glm::value_ptr(residualColour));
  const glm::vec3 p = math::transform(objectPoint, mvp.projection * mvp.view * mvp.model);
  cn::render::drawResidual(imagePos, glm::vec2(p.x, p.y));
  setupPinDrawing(objectPoint, commonMvp, viewport, mvp.projection, colour, tile);
}

std::vector<PinToDraw> pinsToDraw(const rg::Geo& geo, const std::vector<hx::Pin>& pins,
                                  const std::vector<std::size_t>& indices, bool interactionActive,
                                  const PinColours& colours) {
  std::vector<PinToDraw> out;
  out.reserve(pins.size());
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const hx::Pin& pin = pins[i];
    if (interactionActive && !pin.enabled()) continue;
    glm::vec3 object(0.0f);
    if (!rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), object)) continue;
    // Skipped pins make the position in `out` differ from i, so the storage index travels with the
    // pin. With indices {4, 7}, the pin at i = 1 gets 7.
    out.push_back({i < indices.size() ? indices[i] : i, pin.imgPos(), object,
                   pin.enabled() ? colours.pinned : colours.unpinned});
  }
  return out;
}

}  // namespace sr::detail
