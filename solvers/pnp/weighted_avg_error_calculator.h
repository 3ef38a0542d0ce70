#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/point_pair.h"

namespace cn::pnp {

// Scores a candidate model matrix by the robustly weighted mean reprojection
// distance over a fixed list of pairs:
//   score = sum_i |(w_2i e_2i, w_2i+1 e_2i+1)| / n,
// e the x and y errors of viewProjection * model, w the loss's weights of
// those errors (accumulated in single precision). An empty loss weighs every
// error 1 (the plain mean distance); no pairs score 0. A copyable value;
// operator() is re-entrant.
class WeightedAvgErrorCalculator {
 public:
  WeightedAvgErrorCalculator(const glm::mat4& viewProjection, const std::vector<PointPair>& pairs,
                             const boost::shared_ptr<LossFunction>& loss);

  double operator()(const glm::mat4& model) const;

 private:
  glm::mat4 viewProjection_;
  std::vector<PointPair> pairs_;
  boost::shared_ptr<LossFunction> loss_;
};

}  // namespace cn::pnp
