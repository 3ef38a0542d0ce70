/*
 * Scales lengths by the frame's diagonal over 800, so 1280 x 960 doubles them.
 */
#include "tools/track/lock/lock_threshold.h"

#include <cmath>

namespace ot::track {

double lockThreshold(int width, int height, double pxAt640x480) {
  return pxAt640x480 * std::hypot(double(width), double(height)) / 800.0;
}

}  // namespace ot::track
