#pragma once

#include <exception>
#include <string>

namespace ndk {

// Root of the layer's own exceptions (a script that cannot be read, a test
// host asked for something that is not there). The layer stands alone: it
// shares no exception type with the plug-ins it hosts, as the host's SDK
// shares none with ours. Code that wants one hierarchy translates at its
// boundary with the layer.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace ndk
