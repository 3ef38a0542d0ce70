#pragma once

#include <cstdint>
#include <string>

namespace hx {

// How a mesh lays out its normals or texture coordinates. The numbers equal
// those of the geometry model's rg::AttributeType.
enum AttributeType : std::int32_t {
  POINT_BASED = 0,    // one value per point
  VERTEX_BASED = 1,   // one value per face vertex
  NOT_PRESENTED = 2,  // no values
};

// "POINT_BASED", "VERTEX_BASED", and "NOT_PRESENTED" for 2 and any other
// number.
std::string toString(AttributeType type);
// The whole text, case-sensitively: "POINT_BASED" and "VERTEX_BASED" give
// their enumerators, every other text (the empty one included)
// NOT_PRESENTED. Never fails.
AttributeType fromString(const std::string& text);

}  // namespace hx
