#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "solvers/pnp/point_pair.h"

namespace cn {

// Inlier distance in image pixels for an image of width x height:
// sqrt(width * height / 100000), at least 2 (about 4.55 for 1920 x 1080).
float computeMaxPnPErr(std::uint64_t width, std::uint64_t height);

// Clears `inliers`, then appends, in increasing order, the index of every
// pair whose object point, moved by M (object to image coordinates, e.g.
// projection * view * model) and divided by w, lies within `threshold` of
// its image point (distance <= threshold; NaN never counts). Re-entrant.
void findInliers(const glm::mat4& m, float threshold, const std::vector<pnp::PointPair>& pairs,
                 std::vector<std::size_t>& inliers);

namespace detail {

// findInliers that gives up as soon as fewer than `needed` inliers remain
// possible: returns false then (`inliers` holds a partial list); otherwise
// fills `inliers` exactly as findInliers does and returns true. The same
// arithmetic, so the same pairs count. The consensus uses it to skip the
// rest of a pose that can no longer beat the best.
bool findInliersReaching(const glm::mat4& m, float threshold,
                         const std::vector<pnp::PointPair>& pairs, std::size_t needed,
                         std::vector<std::size_t>& inliers);

// The pairs' coordinates column by column (object x, y, z, image x, y),
// made once per consensus: the inlier count of each sample pose then loads
// four pairs per instruction instead of gathering them from the pairs.
class PairColumns {
 public:
  explicit PairColumns(const std::vector<pnp::PointPair>& pairs);
  std::size_t size() const { return x_.size(); }

 private:
  friend bool findInliersReaching(const glm::mat4&, float, const PairColumns&, std::size_t,
                                  std::vector<std::size_t>&);
  std::vector<float> x_, y_, z_, u_, v_;
};

// findInliersReaching on the columns of the same pairs: the same
// arithmetic in the same order, so the same list bit for bit.
bool findInliersReaching(const glm::mat4& m, float threshold, const PairColumns& pairs,
                         std::size_t needed, std::vector<std::size_t>& inliers);

}  // namespace detail

}  // namespace cn
