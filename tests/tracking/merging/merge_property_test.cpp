// Two passes made from one true trajectory with opposite drifts: the forward
// pass drifts after frame K, the backward pass (mirrored drift) before frame
// J. Their measures are the RMS pixel errors of the object's points, turned
// into qualities as the refine command does, and the global transforms are
// merged. The merged trajectory must follow the truth wherever both passes
// do, and never be worse than the better pass by more than the error the
// qualities still trust.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/math/geometry_math.h"
#include "tests/support/random.h"
#include "tracking/merging/pass_measures.h"
#include "tracking/merging/transform_merging.h"

namespace ot::merging {
namespace {

constexpr double kPxPerUnit = 200.0;  // a 1-unit object about 10 units from the camera

// RMS distance in pixels between the object's points placed by a and by b.
double errorPx(const glm::mat4& a, const glm::mat4& b, const std::vector<glm::vec3>& points) {
  double sum = 0.0;
  for (const glm::vec3& p : points) {
    const glm::vec3 d = math::transform(p, a) - math::transform(p, b);
    sum += glm::dot(d, d);
  }
  return kPxPerUnit * std::sqrt(sum / static_cast<double>(points.size()));
}

struct Trial {
  std::size_t n, K, J;
  std::vector<glm::mat4> truth, forward, backward;
  std::vector<glm::vec3> points;
  glm::vec3 boxMin, boxMax;
};

Trial makeTrial(test::Rng& rng, bool overlapping) {
  Trial t;
  t.n = static_cast<std::size_t>(rng.uniformInt(20, 80));
  const std::size_t a = static_cast<std::size_t>(rng.uniformInt(2, static_cast<long>(t.n) - 3));
  const std::size_t b = static_cast<std::size_t>(rng.uniformInt(2, static_cast<long>(t.n) - 3));
  // Overlapping drifts: K < J, every frame inside some stretch.
  t.K = overlapping ? std::min(a, b) : std::max(a, b);
  t.J = overlapping ? std::max(a, b) : std::min(a, b);

  // Object points in a box whose centre may lie away from the origin.
  const glm::vec3 centre = rng.uniform() < 0.5 ? glm::vec3(0.0f) : rng.uniformVec3(-3.0f, 3.0f);
  t.boxMin = centre - glm::vec3(0.5f);
  t.boxMax = centre + glm::vec3(0.5f);
  for (int i = 0; i < 20; ++i) t.points.push_back(centre + rng.uniformVec3(-0.5f, 0.5f));

  // A smooth true trajectory.
  const glm::vec3 angles0 = rng.uniformVec3(-1.0f, 1.0f),
                  angleRate = rng.uniformVec3(-0.02f, 0.02f);
  const glm::vec3 move0 = rng.uniformVec3(-1.0f, 1.0f) + glm::vec3(0, 0, -10);
  const glm::vec3 moveRate = rng.uniformVec3(-0.05f, 0.05f);
  for (std::size_t k = 0; k < t.n; ++k) {
    const float s = static_cast<float>(k);
    t.truth.push_back(math::toMat4(angles0 + s * angleRate, move0 + s * moveRate));
  }

  // Drift per frame: a turn about the object's centre and a slide, the
  // backward pass the mirror of the forward one.
  const glm::vec3 axis = glm::normalize(rng.uniformVec3(-1.0f, 1.0f));
  const float turn = static_cast<float>(rng.uniform(0.001, 0.01));  // rad per frame
  const glm::vec3 slide = rng.uniformVec3(-0.01f, 0.01f);           // units per frame
  auto drift = [&](float frames) {
    return glm::translate(glm::mat4(1.0f), centre + frames * slide) *
           glm::rotate(glm::mat4(1.0f), frames * turn, axis) *
           glm::translate(glm::mat4(1.0f), -centre);
  };
  for (std::size_t k = 0; k < t.n; ++k) {
    const float afterK = k > t.K ? static_cast<float>(k - t.K) : 0.0f;
    const float beforeJ = k < t.J ? static_cast<float>(t.J - k) : 0.0f;
    t.forward.push_back(t.truth[k] * drift(afterK));
    t.backward.push_back(t.truth[k] * drift(-beforeJ));
  }
  return t;
}

void checkTrial(const Trial& t) {
  std::vector<double> q1(t.n), q2(t.n), e1(t.n), e2(t.n);
  for (std::size_t k = 0; k < t.n; ++k) {
    e1[k] = q1[k] = errorPx(t.forward[k], t.truth[k], t.points);
    e2[k] = q2[k] = errorPx(t.backward[k], t.truth[k], t.points);
  }
  q1.front() = q1.back() = q2.front() = q2.back() = 0.0;  // as the refine command does
  const unsigned long pixels = 1920ul * 1080ul;
  const double threshold = preprocessMeasures(q1, q2, pixels);
  const double trustedPx = 0.6 * std::sqrt(static_cast<double>(pixels) / 100000.0);

  bool fixUsed = false;
  const std::vector<glm::mat4> merged = mergeTransforms({t.forward}, {t.backward}, q1, q2,
                                                        threshold, t.boxMin, t.boxMax, &fixUsed)[0];
  ASSERT_EQ(merged.size(), t.n);
  for (std::size_t k = 0; k < t.n; ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + " of " + std::to_string(t.n) + ", K " +
                 std::to_string(t.K) + ", J " + std::to_string(t.J));
    const double em = errorPx(merged[k], t.truth[k], t.points);
    const bool outside = k <= t.K && k >= t.J;
    if (outside) {
      EXPECT_LT(em, 1e-3) << "both passes follow the truth here";
    } else {
      EXPECT_LE(em, std::max(e1[k], e2[k]) + 1e-3) << "worse than both passes";
      EXPECT_LE(em, std::min(e1[k], e2[k]) + trustedPx)
          << "forward " << e1[k] << " px, backward " << e2[k] << " px";
    }
  }
}

TEST(MergeProperty, SeparateDriftsMergeOntoTheTruth) {
  test::Rng rng(2024);
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    checkTrial(makeTrial(rng, /*overlapping=*/false));
  }
}

TEST(MergeProperty, OverlappingDriftsMergeNoWorseThanTheBetterPass) {
  test::Rng rng(2025);
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    checkTrial(makeTrial(rng, /*overlapping=*/true));
  }
}

}  // namespace
}  // namespace ot::merging
