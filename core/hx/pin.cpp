/*
 * Gives pins their comparison and two text forms: plain stream operators, which report bad input
 * through the stream's state, and archive hooks, which throw. Both readers fill locals and then
 * assign a whole new pin.
 */
#include "core/hx/pin.h"

#include <cmath>
#include <istream>
#include <ostream>

#include "core/hx/text_archive.h"

namespace hx {

Pin::Pin(const glm::vec2& imgPos, const SurfacePoint& surfacePoint, bool enabled)
    : imgPos_(imgPos), surfacePoint_(surfacePoint), enabled_(enabled) {}

bool operator==(const Pin& a, const Pin& b) {
  return a.imgPos() == b.imgPos() && a.surfacePoint() == b.surfacePoint() &&
         a.enabled() == b.enabled();
}

bool operator!=(const Pin& a, const Pin& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const Pin& pin) {
  const glm::vec2 pos = pin.imgPos();
  // The flag is written as an int, so a stream set to boolalpha still gets 1 or 0.
  return os << pos.x << ' ' << pos.y << ' ' << pin.surfacePoint() << ' '
            << (pin.enabled() ? 1 : 0);
}

std::istream& operator>>(std::istream& is, Pin& pin) {
  glm::vec2 pos(0.0f);
  SurfacePoint point;
  // Once an earlier field has failed, later extractions do nothing, so this 0 stays and the pin
  // ends up disabled.
  int enabled = 0;
  is >> pos.x >> pos.y >> point >> enabled;
  pin = Pin(pos, point, enabled != 0);
  return is;
}

void archiveSave(detail::TextOArchive& ar, const Pin& pin, unsigned /*version*/) {
  ar << pin.imgPos() << pin.surfacePoint() << pin.enabled();
}

// The members are read into temporaries and the pin is rebuilt from them.
void archiveLoad(detail::TextIArchive& ar, Pin& pin, unsigned version) {
  glm::vec2 pos(0.0f);
  SurfacePoint point;
  bool enabled = true;
  ar >> pos >> point >> enabled;
  // The archive's float reader accepts nan and inf, so they are refused here, before the target
  // pin is changed.
  if (!std::isfinite(pos.x) || !std::isfinite(pos.y))
    throw detail::SerializationException(static_cast<int>(version), "pin image position is not finite");
  pin = Pin(pos, point, enabled);
}

}  // namespace hx
