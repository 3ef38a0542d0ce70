#pragma once

// What the parts of a tracking run share: the clock of its timings and the
// counted nouns of its messages.

#include <chrono>
#include <string>

namespace ot::track::detail {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// "1 frame", "2 frames".
inline std::string count(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace ot::track::detail
