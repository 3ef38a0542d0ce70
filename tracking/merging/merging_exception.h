#pragma once

#include <string>

#include "core/utils/base_exception.h"

namespace ot::merging {

// Misuse of the merging functions that would otherwise read out of bounds:
// passes or quality series of different lengths, fewer than two frames, a
// face-argument vector shorter than the start keyframe's. The refine command
// shows what() to the user; nothing has been written when it is thrown.
class MergingException : public utils::BaseException {
 public:
  explicit MergingException(const std::string& message);
  ~MergingException() override;
};

}  // namespace ot::merging
