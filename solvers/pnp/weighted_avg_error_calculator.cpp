/*
 * Projects each object point through one combined matrix, weighs the x and y errors in a single
 * call of the loss, and averages the weighted error lengths into one score.
 */
#include "solvers/pnp/weighted_avg_error_calculator.h"

#include <cmath>

#include "core/math/geometry_math.h"

namespace cn::pnp {

WeightedAvgErrorCalculator::WeightedAvgErrorCalculator(const glm::mat4& viewProjection,
                                                       const std::vector<PointPair>& pairs,
                                                       const boost::shared_ptr<LossFunction>& loss)
    : viewProjection_(viewProjection), pairs_(pairs), loss_(loss) {}

double WeightedAvgErrorCalculator::operator()(const glm::mat4& model) const {
  const std::size_t n = pairs_.size();
  if (n == 0) return 0.0;
  const glm::mat4 q = viewProjection_ * model;
  std::vector<double> errors(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec3 p = math::transform<float>(pairs_[i].objectPoint(), q);
    // Errors are interleaved, x at 2i and y at 2i + 1; the loop that sums them reads the weights
    // by the same index.
    errors[2 * i] = static_cast<double>(p.x - pairs_[i].imagePoint().x);
    errors[2 * i + 1] = static_cast<double>(p.y - pairs_[i].imagePoint().y);
  }
  const std::vector<double> weights =
      loss_ ? computeWeights(*loss_, errors) : std::vector<double>(2 * n, 1.0);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const double ex = weights[2 * i] * errors[2 * i];
    const double ey = weights[2 * i + 1] * errors[2 * i + 1];
    // Dividing by n before adding makes the sum the mean: with unit weights, errors (3, 4) and (0,
    // 0) give 5 / 2 + 0 = 2.5.
    sum += static_cast<float>(std::sqrt(ex * ex + ey * ey) / static_cast<double>(n));
  }
  return static_cast<double>(sum);
}

}  // namespace cn::pnp
