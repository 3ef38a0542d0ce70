/*
 * Derives the length scale of translation offsets from a point cloud: a box with sides 3, 6 and 9
 * has mean side 6 and gives 0.6.
 */
#include "adjust/edges/integral_adapter.h"

#include <algorithm>
#include <limits>

namespace edges::details {

double calcTranslationLimitSize(const std::vector<glm::vec3>& points) {
  if (points.empty()) return 0.0;
  glm::vec3 lo(std::numeric_limits<float>::max());
  // Negated max(), because numeric_limits<float>::min() is the smallest positive value.
  glm::vec3 hi(-std::numeric_limits<float>::max());
  for (const glm::vec3& p : points) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  const glm::vec3 extent = hi - lo;
  const float sum = (extent.x + extent.y) + extent.z;
  const double limit = static_cast<double>(sum) / 3.0 / 10.0;
  return std::isfinite(limit) ? limit : 0.0;
}

}  // namespace edges::details
