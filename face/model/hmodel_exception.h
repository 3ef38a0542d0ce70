#pragma once

#include <string>

#include "core/utils/base_exception.h"

namespace mn {

// The error of every face-data reader: mesh files (OBJ, FBX), polygroups,
// modifier models and option files. what() is the reader's fixed lower-case
// message, sometimes followed by the detail at fault (a line number, a size).
// Callers that tolerate a missing or bad file catch it by this type.
class HModelException : public utils::BaseException {
 public:
  explicit HModelException(const std::string& message);
  ~HModelException() override;
};

}  // namespace mn
