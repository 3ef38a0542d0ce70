#pragma once

#include <cstddef>
#include <string>

#include "core/utils/base_exception.h"

namespace rg {

// Thrown by the checked accessors and validators of the geometry model when
// data from outside (files, scripts, the core API) names an element that
// does not exist or breaks a mesh invariant. The message names the value at
// fault and the valid range. The unchecked accessors never throw; they
// assert in debug builds.
class GeometryError : public utils::BaseException {
 public:
  explicit GeometryError(const std::string& message);
  ~GeometryError() override;
};

namespace detail {

// Throws GeometryError "<what> <index> is out of range (<countWhat>: <count>)"
// when index >= count.
void checkIndex(std::size_t index, std::size_t count, const char* what, const char* countWhat);

}  // namespace detail

}  // namespace rg
