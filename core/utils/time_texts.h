#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace utils {

using SystemTimeNs = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated toward zero
// (-1.5 s gives -1).
std::int64_t toUnixTimestamp(SystemTimeNs time);

// The UTC moment `seconds` after 1970-01-01 00:00:00 as
// "1970-Jan-02 00:00:00 UTC" (year of at least four digits, English month
// abbreviation). The full 64-bit range is handled, so dates after 2038 and
// before 1970 come out right.
std::string datetimeStr(std::chrono::duration<std::int64_t> seconds);

}  // namespace utils
