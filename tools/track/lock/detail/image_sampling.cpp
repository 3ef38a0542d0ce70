/*
 * Measures grey-level slopes across and along a drawn edge as averages of central differences
 * between greyAt samples.
 */
#include "tools/track/lock/detail/image_sampling.h"

namespace ot::track::lock::detail {

Derivatives derivativesAt(const cv::Mat& grey, const glm::dvec2& q, const glm::dvec2& n,
                          const glm::dvec2& e) {
  Derivatives d;
  for (int s = -2; s <= 2; ++s) {
    const glm::dvec2 m = q + double(s) * e;
    d.across += greyAt(grey, m.x + n.x, m.y + n.y) - greyAt(grey, m.x - n.x, m.y - n.y);
  }
  // Five differences, each over the 2 px from -n to +n, make 10; the three below, over 4 px each,
  // make 12.
  d.across /= 10.0f;
  for (int u = -1; u <= 1; ++u) {
    const glm::dvec2 m = q + double(u) * n;
    d.along += greyAt(grey, m.x + 2.0 * e.x, m.y + 2.0 * e.y) -
               greyAt(grey, m.x - 2.0 * e.x, m.y - 2.0 * e.y);
  }
  d.along /= 12.0f;
  return d;
}

}  // namespace ot::track::lock::detail
