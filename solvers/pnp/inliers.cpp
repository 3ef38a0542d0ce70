#include "solvers/pnp/inliers.h"

#include <algorithm>
#include <cmath>

namespace cn {

float computeMaxPnPErr(std::uint64_t width, std::uint64_t height) {
  const double v = std::sqrt(static_cast<double>(width * height) / 100000.0);
  return static_cast<float>(v < 2.0 ? 2.0 : v);
}

namespace {

// The inlier test of pairs [begin, end) appended to `inliers`; `needed` > 0
// stops early (false) once the count cannot reach it.
bool scanInliers(const glm::mat4& m, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::size_t needed, std::vector<std::size_t>& inliers) {
  inliers.clear();
  const float t2 = threshold * threshold;
  // The rows of M that the projection needs, as scalars (the loop is hot in
  // the consensus: one pass over every pair per sample).
  const float m00 = m[0][0], m10 = m[1][0], m20 = m[2][0], m30 = m[3][0];
  const float m01 = m[0][1], m11 = m[1][1], m21 = m[2][1], m31 = m[3][1];
  const float m03 = m[0][3], m13 = m[1][3], m23 = m[2][3], m33 = m[3][3];
  const std::size_t count = pairs.size();
  constexpr std::size_t BLOCK = 64;  // pairs between the early-exit checks
  for (std::size_t begin = 0; begin < count; begin += BLOCK) {
    if (inliers.size() + (count - begin) < needed) return false;
    const std::size_t end = std::min(count, begin + BLOCK);
    for (std::size_t i = begin; i < end; ++i) {
      const glm::vec3& p = pairs[i].objectPoint();
      const float w = m03 * p.x + m13 * p.y + m23 * p.z + m33;
      const float x = (m00 * p.x + m10 * p.y + m20 * p.z + m30) / w;
      const float y = (m01 * p.x + m11 * p.y + m21 * p.z + m31) / w;
      const float dx = x - pairs[i].imagePoint().x;
      const float dy = y - pairs[i].imagePoint().y;
      if (dx * dx + dy * dy <= t2) inliers.push_back(i);  // false for NaN
    }
  }
  return inliers.size() >= needed;
}

}  // namespace

void findInliers(const glm::mat4& m, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::vector<std::size_t>& inliers) {
  scanInliers(m, threshold, pairs, 0, inliers);
}

namespace detail {

bool findInliersReaching(const glm::mat4& m, float threshold,
                         const std::vector<pnp::PointPair>& pairs, std::size_t needed,
                         std::vector<std::size_t>& inliers) {
  return scanInliers(m, threshold, pairs, needed, inliers);
}

}  // namespace detail

}  // namespace cn
