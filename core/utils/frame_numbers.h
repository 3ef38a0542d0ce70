#pragma once

#include <climits>
#include <cstdint>

namespace cn {

// Frame numbers of the nodes are ints; a host's frames are doubles. A
// frame is truncated toward zero and held at the int limits (NaN counts as
// 0), and a frame moved by another saturates there instead of wrapping
// round.
inline int truncateFrame(double frame) {
  if (!(frame == frame)) return 0;
  if (frame <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (frame >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(frame);
}

inline int shiftFrame(int frame, int shift) {
  const std::int64_t sum = static_cast<std::int64_t>(frame) + shift;
  if (sum < INT_MIN) return INT_MIN;
  if (sum > INT_MAX) return INT_MAX;
  return static_cast<int>(sum);
}

}  // namespace cn
