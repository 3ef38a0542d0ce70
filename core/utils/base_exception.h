#pragma once

#include <exception>
#include <string>

namespace utils {

// Root of the system's own exceptions: a standard exception that carries its
// message. Subsystems derive their own kinds (loading, calculation, format
// errors) so that callers can catch them apart; the nodes show what() to the
// user, so the message names the value at fault and what was expected.
class BaseException : public std::exception {
 public:
  explicit BaseException(const std::string& message);
  ~BaseException() override;

  const char* what() const noexcept override;

 private:
  std::string message_;
};

}  // namespace utils
