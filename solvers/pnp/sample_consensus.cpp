#include "solvers/pnp/sample_consensus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>

#include "core/threading/parallel_for.h"
#include "core/threading/thread_pool.h"
#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/inliers.h"

namespace cn::pnp {
namespace detail {

std::uint64_t ConsensusRandom::next() {
  // SplitMix64 (Steele, Lea, Flood 2014).
  state_ += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::size_t ConsensusRandom::below(std::size_t n) {
  // Lemire's multiply-and-reject: exactly uniform, one multiplication in
  // the common case.
  const std::uint64_t bound = n;
  unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::size_t>(product >> 64);
}

std::uint64_t taskSeed(std::uint64_t seed, std::size_t task) {
  ConsensusRandom mix(seed ^ (0xd1b54a32d192ed03ULL * (static_cast<std::uint64_t>(task) + 1)));
  return mix.next();
}

ConsensusTaskPlan planConsensusTasks(std::size_t iterations, std::size_t concurrencyLevel) {
  ConsensusTaskPlan plan;
  const std::size_t workers = concurrencyLevel > 1 ? concurrencyLevel - 1 : 1;
  plan.tasks = std::max<std::size_t>(1, std::min(workers, iterations / 10));
  plan.iterationsPerTask = (iterations + plan.tasks - 1) / plan.tasks;
  return plan;
}

std::size_t requiredSamples(std::size_t inlierCount, std::size_t pairCount, std::size_t m,
                            double confidence) {
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  if (pairCount == 0 || inlierCount == 0 || !(confidence > 0.0 && confidence < 1.0)) return kNever;
  const double w = std::min(1.0, static_cast<double>(inlierCount) / static_cast<double>(pairCount));
  const double allInliers = std::pow(w, static_cast<double>(m));
  if (allInliers >= 1.0) return 0;
  const double n = std::log1p(-confidence) / std::log1p(-allInliers);
  if (!(n < 1e15)) return kNever;
  return static_cast<std::size_t>(std::ceil(n));
}

bool isConsensusSuccess(std::size_t inlierCount, std::size_t anchorInlierCount,
                        std::size_t pairCount, std::size_t anchorPairCount, double minInlierRatio) {
  if (anchorPairCount > 0 &&
      static_cast<double>(anchorInlierCount) >= 0.9 * static_cast<double>(anchorPairCount) &&
      static_cast<double>(inlierCount + anchorPairCount) > 5.0)
    return true;
  return static_cast<double>(inlierCount) >= minInlierRatio * static_cast<double>(pairCount);
}

RansacSampleBuilder::RansacSampleBuilder(std::size_t m, std::size_t pairCount, std::uint64_t seed)
    : m_(m), indices_(pairCount), sample_(m), random_(seed) {
  for (std::size_t i = 0; i < pairCount; ++i) indices_[i] = i;
}

const std::vector<std::size_t>& RansacSampleBuilder::next() {
  const std::size_t n = indices_.size();
  for (std::size_t i = 0; i < m_; ++i) {
    const std::size_t j = i + random_.below(n - i);
    std::swap(indices_[i], indices_[j]);
    sample_[i] = indices_[i];
  }
  return sample_;
}

ProsacSampleBuilder::ProsacSampleBuilder(std::size_t m, std::size_t pairCount, std::uint64_t seed,
                                         std::size_t firstSample, std::size_t stride)
    : m_(m),
      pairCount_(pairCount),
      sample_(m),
      random_(seed),
      n_(m),
      nextDraw_(firstSample),
      stride_(stride > 0 ? stride : 1) {
  T_ = 200000.0f;
  for (std::size_t i = 0; i < m; ++i)
    T_ = T_ * (static_cast<float>(m - i) / static_cast<float>(pairCount - i));
  indices_.reserve(pairCount);
  for (std::size_t i = 0; i < m; ++i) indices_.push_back(i);
}

void ProsacSampleBuilder::grow() {
  if (t_ == TPrime_ && n_ < pairCount_) {
    indices_.push_back(n_);
    ++n_;
    const float tNew = (static_cast<float>(n_) / static_cast<float>(n_ - m_)) * T_;
    TPrime_ += static_cast<std::size_t>(std::ceil(tNew - T_));
    T_ = tNew;
  }
}

const std::vector<std::size_t>& ProsacSampleBuilder::next() {
  // Samples of the sequence that other tasks draw still move the schedule.
  for (; t_ < nextDraw_; ++t_) grow();
  grow();
  for (std::size_t i = 0; i < m_; ++i) {
    const std::size_t j = i + random_.below(n_ - i);
    std::swap(indices_[i], indices_[j]);
    sample_[i] = indices_[i];
  }
  ++t_;
  nextDraw_ += stride_;
  return sample_;
}

}  // namespace detail

namespace {

struct ConsensusArgs {
  const scene::Mvp& mvp;
  const std::vector<PointPair>& pairs;
  const std::vector<PointPair>& anchorPairs;
  const std::vector<bool>& mask;
  const SmoothingConfig& smoothing;
  float threshold;
  double minInlierRatio;
  bool estimateFocalLength;
};

std::size_t sampleSize(const std::vector<PointPair>& anchorPairs) {
  return anchorPairs.empty() ? 5 : 4;
}

bool isIterative(const ConsensusArgs& args) {
  const bool anyFixed = std::find(args.mask.begin(), args.mask.end(), true) != args.mask.end();
  // `!= 0` is true for NaN too.
  const SmoothingConfig& s = args.smoothing;
  if (anyFixed || s.zTranslationWeight != 0.0f || s.xyTranslationsWeight != 0.0f ||
      s.rotationsWeight != 0.0f)
    return true;
  return args.estimateFocalLength;
}

// One plain least-squares run (no robust loss): a sample holds too few
// pairs for a robust loss to judge, and an empty list would run nothing.
const LossList& plainFit() {
  static const LossList list{boost::shared_ptr<LossFunction>()};
  return list;
}

// How far a pose is taken: a minimal sample's pose only counts inliers and
// goes without EPnP's closing refinement; the pose of the anchors and that
// of the local optimisation get it.
enum class PoseUse { Sample, Fit };

// projection * view * model of one sample's pose; false when the pose could
// not be computed (the sample is then skipped).
bool calculateMvpMat(const ConsensusArgs& args, const std::vector<PointPair>& sample,
                     bool iterative, glm::mat4& mvpMat, PoseUse use = PoseUse::Fit) {
  const scene::Mvp& mvp = args.mvp;
  SolveStatus status = SolveStatus::Solved;
  glm::mat4 model;
  glm::mat4 projection = mvp.projection;
  if (!iterative) {
    model = use == PoseUse::Sample ? detail::solveEPnPUnrefined(sample, mvp, &status)
                                   : solveEPnP(sample, mvp, &status);
  } else if (args.estimateFocalLength) {
    const auto [m, focal] = solvePnPWithFocalLengthEstimation(sample, mvp, args.mask, plainFit(),
                                                              {}, args.smoothing, &status);
    model = m;
    projection[0][0] = focal;
    projection[1][1] = mvp.projection[1][1] * (focal / mvp.projection[0][0]);
  } else {
    model = solvePnP(sample, mvp, args.mask, plainFit(), {}, args.smoothing, &status);
  }
  if (status != SolveStatus::Solved) return false;
  mvpMat = projection * mvp.view * model;
  return true;
}

// One whole consensus on the calling thread.
// Local optimisation (Chum, Matas, Kittler 2003): the pose fitted (as a
// sample's) to all inliers and anchor inliers of the best is more accurate
// than the best sample's own and usually gathers the few true inliers that
// the sample's noise left just outside the threshold. It replaces the best
// when it ranks higher.
void localOptimisation(const ConsensusArgs& args, bool iterative, std::vector<std::size_t>& best,
                       std::vector<std::size_t>& bestAnchor) {
  if (best.size() < sampleSize(args.anchorPairs)) return;
  std::vector<PointPair> all;
  all.reserve(best.size() + bestAnchor.size());
  for (std::size_t i : best) all.push_back(args.pairs[i]);
  for (std::size_t i : bestAnchor) all.push_back(args.anchorPairs[i]);
  glm::mat4 pose;
  if (!calculateMvpMat(args, all, iterative, pose)) return;
  std::vector<std::size_t> candidate, candidateAnchor;
  findInliers(pose, args.threshold, args.pairs, candidate);
  findInliers(pose, 2.0f * args.threshold, args.anchorPairs, candidateAnchor);
  if (candidateAnchor.size() > bestAnchor.size() ||
      (candidateAnchor.size() == bestAnchor.size() && candidate.size() > best.size())) {
    best.swap(candidate);
    bestAnchor.swap(candidateAnchor);
  }
}

// The best pose's inliers so far, and the rule that ranks a candidate
// against it. Starts, with 4 or more anchor pairs, from the pose of the
// anchors alone.
struct Ranking {
  Ranking(const ConsensusArgs& args, const cn::detail::PairColumns& columns, bool iterative)
      : args_(args), columns_(columns) {
    glm::mat4 pose;
    if (args.anchorPairs.size() > 3 && calculateMvpMat(args, args.anchorPairs, iterative, pose)) {
      findInliers(pose, args.threshold, args.pairs, best);
      findInliers(pose, 2.0f * args.threshold, args.anchorPairs, bestAnchor);
    }
  }

  // The ranking looks at the anchors first: a pose with fewer anchor
  // inliers cannot win, one with as many must have more inliers, so the
  // count stops as soon as that is out of reach (the outcome is the same).
  void consider(const glm::mat4& pose) {
    findInliers(pose, 2.0f * args_.threshold, args_.anchorPairs, candidateAnchor_);
    if (candidateAnchor_.size() < bestAnchor.size()) return;
    const std::size_t needed = candidateAnchor_.size() > bestAnchor.size() ? 0 : best.size() + 1;
    if (!cn::detail::findInliersReaching(pose, args_.threshold, columns_, needed, candidate_))
      return;
    best.swap(candidate_);
    bestAnchor.swap(candidateAnchor_);
  }

  std::vector<std::size_t> best, bestAnchor;

 private:
  const ConsensusArgs& args_;
  const cn::detail::PairColumns& columns_;
  std::vector<std::size_t> candidate_, candidateAnchor_;
};

// Task `task` of `tasks` (0 of 1 for a serial run): its sampler and the
// number of samples it draws.
struct TaskShare {
  std::size_t task = 0;
  std::size_t tasks = 1;
  std::size_t iterations = 0;
  bool serial = true;  // a whole consensus; false for a task of a parallel run
};

// RANSAC's draws have no schedule: every task draws uniformly.
detail::RansacSampleBuilder makeSampler(detail::RansacSampleBuilder*, std::size_t m,
                                        std::size_t pairCount, std::uint64_t seed,
                                        const TaskShare&) {
  return detail::RansacSampleBuilder(m, pairCount, seed);
}

detail::ProsacSampleBuilder makeSampler(detail::ProsacSampleBuilder*, std::size_t m,
                                        std::size_t pairCount, std::uint64_t seed,
                                        const TaskShare& share) {
  return detail::ProsacSampleBuilder(m, pairCount, seed, share.task, share.tasks);
}

template <typename Sampler>
bool runSampleConsensus(const ConsensusArgs& args, const cn::detail::PairColumns& columns,
                        const TaskShare& share, std::uint64_t seed,
                        std::vector<std::size_t>& inliers,
                        std::vector<std::size_t>& anchorInliers) {
  const std::size_t iterations = share.iterations;
  const std::size_t m = sampleSize(args.anchorPairs);
  const std::vector<PointPair>& pairs = args.pairs;
  const std::vector<PointPair>& anchors = args.anchorPairs;
  if (pairs.size() < m) return false;
  const bool iterative = isIterative(args);

  Ranking ranking(args, columns, iterative);
  std::vector<std::size_t>& best = ranking.best;
  std::vector<std::size_t>& bestAnchor = ranking.bestAnchor;
  glm::mat4 pose;

  Sampler sampler = makeSampler(static_cast<Sampler*>(nullptr), m, pairs.size(), seed, share);
  std::vector<PointPair> sample(m);
  sample.insert(sample.end(), anchors.begin(), anchors.end());
  auto rank = [&](const glm::mat4& samplePose) { ranking.consider(samplePose); };
  std::size_t it = 0;
  if (!iterative) {
    // Closed-form poses two samples at a time (drawn and ranked in the
    // sequence's order; the draws do not depend on the ranking): their
    // EPnP solves run together, each as it would alone.
    std::vector<PointPair> second = sample;
    std::array<glm::mat4, 2> models;
    std::array<SolveStatus, 2> status;
    const glm::mat4 projectionView = args.mvp.projection * args.mvp.view;
    for (; it + 2 <= iterations; it += 2) {
      const std::vector<std::size_t>& drawn = sampler.next();
      for (std::size_t k = 0; k < m; ++k) sample[k] = pairs[drawn[k]];
      const std::vector<std::size_t>& drawnSecond = sampler.next();
      for (std::size_t k = 0; k < m; ++k) second[k] = pairs[drawnSecond[k]];
      detail::solveEPnPUnrefinedPair(sample, second, args.mvp, models, status);
      for (int j = 0; j < 2; ++j)
        if (status[std::size_t(j)] == SolveStatus::Solved)
          rank(projectionView * models[std::size_t(j)]);
    }
  }
  for (; it < iterations; ++it) {
    const std::vector<std::size_t>& drawn = sampler.next();
    for (std::size_t k = 0; k < m; ++k) sample[k] = pairs[drawn[k]];
    if (!calculateMvpMat(args, sample, iterative, pose, PoseUse::Sample)) continue;
    rank(pose);
  }

  // A parallel task leaves this to the merge, which does it once.
  if (share.serial) localOptimisation(args, iterative, best, bestAnchor);

  if (!detail::isConsensusSuccess(best.size(), bestAnchor.size(), pairs.size(), anchors.size(),
                                  args.minInlierRatio))
    return false;
  inliers.swap(best);
  anchorInliers.swap(bestAnchor);
  return true;
}

// RANSAC tasks draw ceil(iterations / tasks) samples each. PROSAC task k
// draws the samples k, k + tasks, ... below `iterations` of the one
// schedule, so the tasks together draw exactly the serial sequence's count.
template <typename Sampler>
TaskShare taskShare(const detail::ConsensusTaskPlan& plan, std::size_t iterations,
                    std::size_t task) {
  TaskShare share{task, plan.tasks, plan.iterationsPerTask, /*serial=*/false};
  if constexpr (std::is_same_v<Sampler, detail::ProsacSampleBuilder>)
    share.iterations = task < iterations ? (iterations - task + plan.tasks - 1) / plan.tasks : 0;
  return share;
}

template <typename Sampler>
bool runParallel(const ConsensusArgs& args, std::size_t iterations, std::uint64_t seed,
                 std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers) {
  inliers.clear();
  anchorInliers.clear();
  const detail::ConsensusTaskPlan plan =
      detail::planConsensusTasks(iterations, threading::CONCURRENCY_LEVEL);

  // Read by every task.
  const cn::detail::PairColumns columns(args.pairs);
  std::vector<std::vector<std::size_t>> taskInliers(plan.tasks), taskAnchorInliers(plan.tasks);
  std::vector<char> found(plan.tasks, 0);
  auto body = [&](std::size_t task) {
    // A task must not throw into the pool: a failure is a task without result.
    try {
      found[task] = runSampleConsensus<Sampler>(
                        args, columns, taskShare<Sampler>(plan, iterations, task),
                        detail::taskSeed(seed, task), taskInliers[task], taskAnchorInliers[task])
                        ? 1
                        : 0;
    } catch (const std::exception&) {
      found[task] = 0;
    }
  };
  threading::parallelFor(plan.tasks, body, /*minChunk=*/1);

  bool any = false;
  for (std::size_t task = 0; task < plan.tasks; ++task) {
    if (!found[task]) continue;
    const bool better = !any || taskAnchorInliers[task].size() > anchorInliers.size() ||
                        (taskAnchorInliers[task].size() == anchorInliers.size() &&
                         taskInliers[task].size() > inliers.size());
    if (better) {
      inliers.swap(taskInliers[task]);
      anchorInliers.swap(taskAnchorInliers[task]);
    }
    any = true;
  }
  if (any) localOptimisation(args, isIterative(args), inliers, anchorInliers);
  return any;
}

// RANSAC in rounds of kAdaptiveRound samples, all drawn from one generator
// in the serial sequence's order: a round's poses are solved side by side
// (on the pool's workers when `parallel` and they are iterative fits), then
// ranked one by one in that order, so that the outcome does not depend on
// the number of threads.
// After each round the run stops once it has drawn requiredSamples for the
// best inlier ratio so far, or `iterations` samples.
constexpr std::size_t kAdaptiveRound = 16;

bool runAdaptiveRansac(const ConsensusArgs& args, std::size_t iterations, double confidence,
                       std::uint64_t seed, bool parallel, std::vector<std::size_t>& inliers,
                       std::vector<std::size_t>& anchorInliers, std::size_t* drawnOut) {
  const std::size_t m = sampleSize(args.anchorPairs);
  const std::vector<PointPair>& pairs = args.pairs;
  if (drawnOut) *drawnOut = 0;
  if (pairs.size() < m) return false;
  const bool iterative = isIterative(args);
  const cn::detail::PairColumns columns(pairs);
  Ranking ranking(args, columns, iterative);

  detail::RansacSampleBuilder sampler(m, pairs.size(), seed);
  std::vector<PointPair> base(m);
  base.insert(base.end(), args.anchorPairs.begin(), args.anchorPairs.end());
  std::vector<std::vector<PointPair>> samples(kAdaptiveRound, base);
  std::array<glm::mat4, kAdaptiveRound> poses;
  std::array<char, kAdaptiveRound> solved{};
  const glm::mat4 projectionView = args.mvp.projection * args.mvp.view;
  std::size_t count = 0;
  // Samples 2c and 2c + 1 of the round: closed-form poses two at a time, as
  // the serial run solves them (each as it would alone).
  auto solvePair = [&](std::size_t c) {
    for (std::size_t k = 2 * c; k < std::min(2 * c + 2, count); ++k) solved[k] = 0;
    try {
      if (!iterative && 2 * c + 1 < count) {
        std::array<glm::mat4, 2> models;
        std::array<SolveStatus, 2> status;
        detail::solveEPnPUnrefinedPair(samples[2 * c], samples[2 * c + 1], args.mvp, models, status);
        for (std::size_t j = 0; j < 2; ++j) {
          solved[2 * c + j] = status[j] == SolveStatus::Solved ? 1 : 0;
          poses[2 * c + j] = projectionView * models[j];
        }
        return;
      }
      for (std::size_t k = 2 * c; k < std::min(2 * c + 2, count); ++k)
        solved[k] = calculateMvpMat(args, samples[k], iterative, poses[k], PoseUse::Sample) ? 1 : 0;
    } catch (const std::exception&) {
      // A sample whose pose throws is skipped, as one that fails.
    }
  };

  std::size_t drawn = 0;
  while (drawn < iterations) {
    count = std::min(kAdaptiveRound, iterations - drawn);
    for (std::size_t k = 0; k < count; ++k) {
      const std::vector<std::size_t>& indices = sampler.next();
      for (std::size_t j = 0; j < m; ++j) samples[k][j] = pairs[indices[j]];
    }
    const std::size_t pairsOfSamples = (count + 1) / 2;
    // A closed-form round (sixteen EPnP solves of a few pairs, under ten
    // microseconds each) takes less time on this thread than waking the
    // workers for it does; rounds of iterative fits go to the pool.
    if (parallel && iterative && pairsOfSamples > 1) {
      threading::parallelFor(pairsOfSamples, solvePair, /*minChunk=*/1);
    } else {
      for (std::size_t c = 0; c < pairsOfSamples; ++c) solvePair(c);
    }
    for (std::size_t k = 0; k < count; ++k)
      if (solved[k]) ranking.consider(poses[k]);
    drawn += count;
    if (drawn >= detail::requiredSamples(ranking.best.size(), pairs.size(), m, confidence)) break;
  }
  if (drawnOut) *drawnOut = drawn;

  localOptimisation(args, iterative, ranking.best, ranking.bestAnchor);
  if (!detail::isConsensusSuccess(ranking.best.size(), ranking.bestAnchor.size(), pairs.size(),
                                  args.anchorPairs.size(), args.minInlierRatio))
    return false;
  inliers.swap(ranking.best);
  anchorInliers.swap(ranking.bestAnchor);
  return true;
}

}  // namespace

bool runRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
               const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
               const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
               double minInlierRatio, bool estimateFocalLength, std::vector<std::size_t>& inliers,
               std::vector<std::size_t>& anchorInliers, std::uint64_t seed) {
  const ConsensusArgs args{mvp,       pairs,     anchorPairs,    mask,
                           smoothing, threshold, minInlierRatio, estimateFocalLength};
  return runSampleConsensus<detail::RansacSampleBuilder>(
      args, cn::detail::PairColumns(pairs), TaskShare{0, 1, iterations, /*serial=*/true}, seed,
      inliers, anchorInliers);
}

bool runProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
               const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
               const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
               double minInlierRatio, bool estimateFocalLength, std::vector<std::size_t>& inliers,
               std::vector<std::size_t>& anchorInliers, std::uint64_t seed) {
  const ConsensusArgs args{mvp,       pairs,     anchorPairs,    mask,
                           smoothing, threshold, minInlierRatio, estimateFocalLength};
  return runSampleConsensus<detail::ProsacSampleBuilder>(
      args, cn::detail::PairColumns(pairs), TaskShare{0, 1, iterations, /*serial=*/true}, seed,
      inliers, anchorInliers);
}

bool runParallelRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
                       double minInlierRatio, bool estimateFocalLength,
                       std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers,
                       std::uint64_t seed) {
  const ConsensusArgs args{mvp,       pairs,     anchorPairs,    mask,
                           smoothing, threshold, minInlierRatio, estimateFocalLength};
  return runParallel<detail::RansacSampleBuilder>(args, iterations, seed, inliers, anchorInliers);
}

bool runParallelProsac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
                       double minInlierRatio, bool estimateFocalLength,
                       std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers,
                       std::uint64_t seed) {
  const ConsensusArgs args{mvp,       pairs,     anchorPairs,    mask,
                           smoothing, threshold, minInlierRatio, estimateFocalLength};
  return runParallel<detail::ProsacSampleBuilder>(args, iterations, seed, inliers, anchorInliers);
}

bool runRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
               const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
               const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
               double minInlierRatio, bool estimateFocalLength, std::vector<std::size_t>& inliers,
               std::vector<std::size_t>& anchorInliers, std::uint64_t seed,
               const AdaptiveStop& stop) {
  const ConsensusArgs args{mvp,       pairs,     anchorPairs,    mask,
                           smoothing, threshold, minInlierRatio, estimateFocalLength};
  return runAdaptiveRansac(args, iterations, stop.confidence, seed, /*parallel=*/false, inliers,
                           anchorInliers, stop.samplesDrawn);
}

bool runParallelRansac(const scene::Mvp& mvp, const std::vector<PointPair>& pairs,
                       const std::vector<PointPair>& anchorPairs, const std::vector<bool>& mask,
                       const SmoothingConfig& smoothing, float threshold, std::size_t iterations,
                       double minInlierRatio, bool estimateFocalLength,
                       std::vector<std::size_t>& inliers, std::vector<std::size_t>& anchorInliers,
                       std::uint64_t seed, const AdaptiveStop& stop) {
  inliers.clear();
  anchorInliers.clear();
  const ConsensusArgs args{mvp,       pairs,     anchorPairs,    mask,
                           smoothing, threshold, minInlierRatio, estimateFocalLength};
  return runAdaptiveRansac(args, iterations, stop.confidence, seed, /*parallel=*/true, inliers,
                           anchorInliers, stop.samplesDrawn);
}

}  // namespace cn::pnp
