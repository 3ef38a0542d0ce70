#pragma once

namespace ot::track {

// A length of `pxAt640x480` pixels at 640 x 480, scaled with the frame's
// diagonal.
double lockThreshold(int width, int height, double pxAt640x480);

}  // namespace ot::track
