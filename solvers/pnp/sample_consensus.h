#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/scene/mvp.h"
#include "solvers/pnp/point_pair.h"
#include "solvers/pnp/rigid_pose_solvers.h"

// Robust rigid pose from pairs with outliers by sample consensus.
//
// Every sample holds m pairs drawn from `pairs` (m = 5 without anchor pairs,
// 4 with) followed by all `anchorPairs`. Its pose (projection * view *
// model, the view and projection of mvp) comes from EPnP, or, when the mask
// fixes anything, smoothing is on (any of the z, xy or rotation weights not
// 0) or the focal length is estimated, from one plain (unweighted)
// least-squares fit of solvePnP / solvePnPWithFocalLengthEstimation started
// at mvp. A pose's inliers are
// the pairs within `threshold` (image units) and the anchor pairs within
// 2 * threshold. A candidate beats the best when it has more anchor
// inliers, or as many and more inliers (earlier wins ties). With 4 or more
// anchor pairs, the pose of the anchors alone is the first best. After the
// samples (in the parallel entries after the merge of the tasks), the pose
// fitted the same way to all of the best's inliers and anchor inliers gets
// one turn and replaces the best when it ranks higher.
//
// Success when the best has at least 90 % of the anchor pairs as anchor
// inliers and |inliers| + |anchorPairs| > 5, or when
// |inliers| >= minInlierRatio * |pairs|. Only then are `inliers` (indices
// into pairs) and `anchorInliers` (indices into anchorPairs), both
// ascending, written and true returned. Fewer pairs than m return false.
//
// RANSAC draws each sample uniformly from all pairs; PROSAC from the best
// ranked ones (pairs ordered from most to least trusted), a set that grows
// with the samples. Samples come from a generator seeded by `seed`, so
// results are reproducible; the parallel entries give each task its own
// generator derived from (seed, task index). Parallel PROSAC tasks share
// one growth schedule: task k of K takes the samples k, k + K, k + 2K, ...
// below `iterations` of the serial sequence (see ProsacSampleBuilder).
namespace cn::pnp {

inline constexpr std::uint64_t DEFAULT_CONSENSUS_SEED = 0x5eed5eedULL;

bool runRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
               const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
               const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
               double minInlierRatio, bool estimateFocalLength, std::vector<std::size_t>& inliers,
               std::vector<std::size_t>& anchorInliers,
               std::uint64_t seed = DEFAULT_CONSENSUS_SEED);

bool runProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
               const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
               const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
               double minInlierRatio, bool estimateFocalLength, std::vector<std::size_t>& inliers,
               std::vector<std::size_t>& anchorInliers,
               std::uint64_t seed = DEFAULT_CONSENSUS_SEED);

// The same split into tasks on the default worker pool (see
// detail::planConsensusTasks) and merged in task order by the ranking rule;
// the tasks, and so the result, follow the pool's concurrency level (see
// AdaptiveStop below for a result that does not). Both outputs are emptied
// first in every case. Must not be called while
// holding a lock that pool jobs take.
bool runParallelRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
                       double minInlierRatio, bool estimateFocalLength,
                       std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers,
                       std::uint64_t seed = DEFAULT_CONSENSUS_SEED);

bool runParallelProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
                       double minInlierRatio, bool estimateFocalLength,
                       std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers,
                       std::uint64_t seed = DEFAULT_CONSENSUS_SEED);

// RANSAC that stops once it has most likely drawn a sample of inliers
// alone: the samples (of the serial sequence above) are drawn and ranked in
// rounds of 16, and the run ends after the first round that brings the
// count drawn to detail::requiredSamples(best inliers so far, |pairs|, m,
// confidence), `iterations` staying the cap; then the local optimisation
// and the success rule as above. A confidence outside (0, 1) never stops
// early, so the cap's run is the plain entry's, sample for sample.
struct AdaptiveStop {
  double confidence = 0.999;
  std::size_t* samplesDrawn = nullptr;  // when set, receives the count drawn
};

bool runRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
               const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
               const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
               double minInlierRatio, bool estimateFocalLength, std::vector<std::size_t>& inliers,
               std::vector<std::size_t>& anchorInliers, std::uint64_t seed,
               const AdaptiveStop& stop);

// The same, each round's iterative poses (the least-squares fits of the
// class comment) solved side by side on the default worker pool and ranked
// in the serial order: the serial entry's result, bit for bit, at any
// thread count. A round of closed-form poses costs less than waking the
// workers and runs on the calling thread. Both outputs are emptied first in
// every case. Must not be called while holding a lock that pool jobs take.
bool runParallelRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
                       double minInlierRatio, bool estimateFocalLength,
                       std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers,
                       std::uint64_t seed, const AdaptiveStop& stop);

namespace detail {

// A small, fast generator (SplitMix64) with unbiased bounded draws. One per
// consensus task: never shared between threads.
class ConsensusRandom {
 public:
  explicit ConsensusRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, n); n must be > 0.
  std::size_t below(std::size_t n);

 private:
  std::uint64_t state_;
};

// Seed of parallel task `task` derived from the caller's seed.
std::uint64_t taskSeed(std::uint64_t seed, std::size_t task);

struct ConsensusTaskPlan {
  std::size_t tasks = 0;
  std::size_t iterationsPerTask = 0;
};

// tasks = max(1, min(max(1, concurrencyLevel - 1), iterations / 10)),
// iterations per task = ceil(iterations / tasks) (0 for 0 iterations).
ConsensusTaskPlan planConsensusTasks(std::size_t iterations, std::size_t concurrencyLevel);

// Samples to draw, of m pairs each, so that one holds inliers alone with
// probability `confidence`, when inlierCount of pairCount pairs are inliers:
// ceil(log(1 - confidence) / log(1 - w^m)), w = inlierCount / pairCount;
// 0 when every pair is an inlier, SIZE_MAX (never enough) for no inliers or
// a confidence outside (0, 1).
std::size_t requiredSamples(std::size_t inlierCount, std::size_t pairCount, std::size_t m,
                            double confidence);

// The success rule of the class comment.
bool isConsensusSuccess(std::size_t inlierCount, std::size_t anchorInlierCount,
                        std::size_t pairCount, std::size_t anchorPairCount, double minInlierRatio);

// Draws the index samples: a partial Fisher-Yates shuffle of the first m
// positions of a persistent index list, over all pairs (RANSAC) or over a
// prefix of the pairs that grows with the samples (PROSAC, from
// T_N = 200000). next() returns the m drawn indices.
class RansacSampleBuilder {
 public:
  RansacSampleBuilder(std::size_t m, std::size_t pairCount, std::uint64_t seed);
  const std::vector<std::size_t>& next();

 private:
  std::size_t m_;
  std::vector<std::size_t> indices_;
  std::vector<std::size_t> sample_;
  ConsensusRandom random_;
};

// PROSAC's growth schedule is one sequence over the samples of a whole
// consensus: the set size of sample t depends on t alone. A builder draws
// the samples firstSample, firstSample + stride, firstSample + 2 stride, ...
// of that sequence, so that parallel task k of K (firstSample = k,
// stride = K) draws its share of what one serial PROSAC of the same sample
// count would, from sets of the same sizes, instead of restarting the
// schedule at the m best pairs.
class ProsacSampleBuilder {
 public:
  ProsacSampleBuilder(std::size_t m, std::size_t pairCount, std::uint64_t seed,
                      std::size_t firstSample = 0, std::size_t stride = 1);
  const std::vector<std::size_t>& next();
  // The size of the set the last sample was drawn from.
  std::size_t setSize() const { return n_; }

 private:
  // The growth step due before global sample t_.
  void grow();

  std::size_t m_;
  std::size_t pairCount_;
  std::vector<std::size_t> indices_;
  std::vector<std::size_t> sample_;
  ConsensusRandom random_;
  float T_ = 0.0f;
  std::size_t TPrime_ = 1;
  std::size_t t_ = 0;  // global index of the next sample of the schedule
  std::size_t n_ = 0;
  std::size_t nextDraw_ = 0;  // global index of this builder's next sample
  std::size_t stride_ = 1;
};

}  // namespace detail

}  // namespace cn::pnp
