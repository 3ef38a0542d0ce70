#pragma once

// Internals of the edge-based refinement, visible for tests.

#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/vec3.hpp>
#include <glm/mat4x4.hpp>
#include <opencv2/core.hpp>

#include "adjust/edges/integral_adapter.h"
#include "solvers/pnp/weighted_avg_error_calculator.h"
#include "tracking/executor/executor_types.h"

namespace tracking::experimental::detail {

// Accepts a candidate model while the pairs' weighted reprojection error
// differs from its value at the solved model by at most `tolerance` pixels.
class EdgePositionTest : public edges::PositionTest {
 public:
  EdgePositionTest(const glm::mat4& viewProjection, const std::vector<cn::pnp::PointPair>& pairs,
                   const boost::shared_ptr<cn::pnp::LossFunction>& loss, const glm::mat4& model,
                   double tolerance);
  ~EdgePositionTest() override;
  bool isAcceptable(const glm::mat4& model) const override;
  // The candidate's error is at most the start error plus the tolerance.
  bool isNoWorse(const glm::mat4& model) const;
  // A Gauss-Newton step may end wherever the pairs fit no worse than the
  // tolerance allows (isNoWorse): a step that fits them better is no reason
  // to stop.
  bool allowsStep(const glm::mat4& model) const override { return isNoWorse(model); }
  // The pairs' object points.
  const std::vector<glm::vec3>& heldPoints() const override { return points_; }
  double startError() const { return e0_; }
  // The pairs' weighted reprojection error at `model`, and the most that
  // isNoWorse allows.
  double error(const glm::mat4& model) const;
  double limit() const { return e0_ + tolerance_; }

 private:
  cn::pnp::WeightedAvgErrorCalculator calculator_;
  double tolerance_;
  double e0_;
  std::vector<glm::vec3> points_;
};

// The provider's RGB image as grey (OpenCV's RGB to grey); empty without one.
cv::Mat_<float> loadImage(int frame, ExperimentalDataProvider& provider);
// 255 where the client's mask is non-zero (zero when inverted), else 0;
// empty without a mask.
cv::Mat_<unsigned char> loadMask(int frame, ot::tracking::ExecutorClient& client);

}  // namespace tracking::experimental::detail
