#pragma once

#include <iosfwd>

#include <glm/vec2.hpp>

#include "core/hx/surface_point.h"

namespace hx {

// A pin ties a point on the geometry's surface to a position in an image:
// the solvers fit the geometry so that the surface point projects onto the
// image position. imgPos is in image pixels. Disabled pins are kept but take
// no part in solving.
class Pin {
 public:
  Pin() = default;
  Pin(const glm::vec2& imgPos, const SurfacePoint& surfacePoint, bool enabled);

  glm::vec2 imgPos() const { return imgPos_; }
  SurfacePoint surfacePoint() const { return surfacePoint_; }
  bool enabled() const { return enabled_; }

  void setImgPos(const glm::vec2& imgPos) { imgPos_ = imgPos; }
  void setEnabled(bool enabled) { enabled_ = enabled; }

 private:
  glm::vec2 imgPos_{0.0f};
  SurfacePoint surfacePoint_;
  bool enabled_ = true;
};

// Exact comparison of all fields.
bool operator==(const Pin& a, const Pin& b);
bool operator!=(const Pin& a, const Pin& b);

// Text form: x, y, the surface point's text form and the enabled flag as 1
// or 0, separated by single blanks; floats in the stream's current format.
std::ostream& operator<<(std::ostream& os, const Pin& pin);
// Reads two floats, a surface point and an integer (enabled when not 0) and
// assigns them all; fields that couldn't be read (failbit set) are 0, and
// enabled is then false.
std::istream& operator>>(std::istream& is, Pin& pin);

// Archive format: imgPos (vec2 object), surfacePoint (object), enabled (bool).
void archiveSave(detail::TextOArchive& ar, const Pin& pin, unsigned version);
void archiveLoad(detail::TextIArchive& ar, Pin& pin, unsigned version);

}  // namespace hx
