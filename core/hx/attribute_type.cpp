/*
 * Turns attribute layouts into fixed names and back, with NOT_PRESENTED as the fallback in both
 * directions, so neither function has an error path.
 */
#include "core/hx/attribute_type.h"

namespace hx {

std::string toString(AttributeType type) {
  switch (type) {
    case POINT_BASED:
      return "POINT_BASED";
    case VERTEX_BASED:
      return "VERTEX_BASED";
    default:
      return "NOT_PRESENTED";
  }
}

AttributeType fromString(const std::string& text) {
  if (text == "POINT_BASED") return POINT_BASED;
  if (text == "VERTEX_BASED") return VERTEX_BASED;
  return NOT_PRESENTED;
}

}  // namespace hx
