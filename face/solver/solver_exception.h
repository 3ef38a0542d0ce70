#pragma once

#include <string>

#include "core/utils/base_exception.h"

namespace mn::solver {

// A face-solver entry point was called with input that breaks its contract
// (no keyframe, a keyframe index or argument id out of range, argument or
// point counts that do not match, non-finite start values, unknown
// activation codes). Thrown before anything is changed; numerical failure of
// a solve is reported in its result instead.
class SolverException : public utils::BaseException {
 public:
  explicit SolverException(const std::string& message) : utils::BaseException(message) {}
};

}  // namespace mn::solver
