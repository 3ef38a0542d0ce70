#pragma once

#include <string>

#include "core/utils/base_exception.h"

namespace hx {

// Root of the core API's failures. what() returns the message given at
// construction. It derives from the system-wide utils::BaseException, so a
// caller that catches either base (or std::exception) sees it.
class BaseException : public utils::BaseException {
 public:
  explicit BaseException(const std::string& message);
  ~BaseException() override;
};

// An operation of the pin tool needs a geometry and none is set
// ("the operation requires geo").
class AbsentGeoException : public BaseException {
 public:
  explicit AbsentGeoException(const std::string& message);
  ~AbsentGeoException() override;
};

// A modeller's face or body model can't be loaded.
class ModelLoadingException : public BaseException {
 public:
  explicit ModelLoadingException(const std::string& message);
  ~ModelLoadingException() override;
};

// Reserved for operations that are declared but not offered; nothing throws
// it today.
class NotImplementedException : public BaseException {
 public:
  explicit NotImplementedException(const std::string& message);
  ~NotImplementedException() override;
};

}  // namespace hx
