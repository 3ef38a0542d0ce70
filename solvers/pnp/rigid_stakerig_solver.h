#pragma once

#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/scene/mvp.h"
#include "solvers/pnp/point_pair.h"

namespace cn::pnp {

// The pose solver behind pins: image point i is where object point i should
// appear. The method follows the pin count: none keeps the pose, one or two
// correct the current pose in closed form (solveP1P, solveP2P), more fit it
// by least squares (solvePnP, one plain run, no smoothing). Any fixed
// parameter in the mask selects the least-squares fit whatever the count.
// A copyable value; the const operations are re-entrant.
class RigidStakerigSolver {
 public:
  RigidStakerigSolver(const scene::Mvp& mvp, const std::vector<bool>& fixedMask);

  // The new model matrix. Fewer object points than image points, or a failed
  // fit, return mvp.model unchanged with a status other than Solved.
  glm::mat4 findTransformation(const std::vector<glm::vec2>& imagePoints,
                               const std::vector<glm::vec3>& objectPoints,
                               SolveStatus* status = nullptr) const;

  // The new model matrix and focal length (projection [0][0]) by the direct
  // focal-length search; on failure mvp.model and the starting focal length.
  std::pair<glm::mat4, float> findTransformationAndFocalLength(
      const std::vector<glm::vec2>& imagePoints, const std::vector<glm::vec3>& objectPoints,
      SolveStatus* status = nullptr) const;

  const scene::Mvp& mvp() const { return mvp_; }
  const std::vector<bool>& fixedMask() const { return fixedMask_; }

 private:
  scene::Mvp mvp_;
  std::vector<bool> fixedMask_;
};

namespace detail {
// Pair i = (image point i, object point i), one per image point; empty when
// there are fewer object points than image points.
std::vector<PointPair> makePointPairs(const std::vector<glm::vec2>& imagePoints,
                                      const std::vector<glm::vec3>& objectPoints);
}  // namespace detail

}  // namespace cn::pnp
