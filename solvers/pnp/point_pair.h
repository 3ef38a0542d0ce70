#pragma once

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace cn::pnp {

// One 2D-3D correspondence, the input of every pose solve: a point in the
// object's own (model) coordinates and where it is observed in the image,
// in the coordinates the solve's projection produces after division by w
// (image pixels for the projection of a cn::scene::Mvp). Lists of pairs are
// ordered: residual rows, inlier indices and helper handling go by position.
class PointPair {
 public:
  PointPair() = default;
  PointPair(const glm::vec2& imagePoint, const glm::vec3& objectPoint)
      : imagePoint_(imagePoint), objectPoint_(objectPoint) {}

  const glm::vec2& imagePoint() const { return imagePoint_; }
  const glm::vec3& objectPoint() const { return objectPoint_; }

 private:
  glm::vec2 imagePoint_{0.0f};
  glm::vec3 objectPoint_{0.0f};
};

// How a pose solve ended, for callers that ask (an optional out-argument of
// the solvers). On anything but Solved the returned pose is the starting
// pose, so that no NaN reaches the caller.
enum class SolveStatus {
  Solved,        // a finite pose was computed
  BadInput,      // too few pairs, mismatched sizes, non-finite numbers
  Failed,        // the numerics failed (no finite step, non-finite result)
  FocalAtBound,  // the estimated focal length ran to a bound of its range
};

}  // namespace cn::pnp
