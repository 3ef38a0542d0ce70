/*
 * Defines the geometry model's exception and the shared bounds check that throws it.
 */
#include "core/geo/geometry_error.h"

namespace rg {

GeometryError::GeometryError(const std::string& message) : utils::BaseException(message) {}

GeometryError::~GeometryError() = default;

namespace detail {

void checkIndex(std::size_t index, std::size_t count, const char* what, const char* countWhat) {
  // A count of 0 rejects every index; index 3 of count 3 fails too.
  if (index < count) return;
  throw GeometryError(std::string(what) + " " + std::to_string(index) + " is out of range (" +
                      countWhat + ": " + std::to_string(count) + ")");
}

}  // namespace detail

}  // namespace rg
