#pragma once

#include <string>

#include "core/utils/base_exception.h"

namespace cn::pnp {

// Misuse of the least-squares framework that would otherwise read or write
// out of bounds (a fixed-parameter mask of the wrong length). Solvers report
// numerical failure in their results, never by this exception.
class LsqException : public utils::BaseException {
 public:
  explicit LsqException(const std::string& message) : utils::BaseException(message) {}
};

}  // namespace cn::pnp
