#include "solvers/pnp/sample_consensus.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/inliers.h"
#include "tests/solvers/pnp/pnp_test_util.h"
#include "tests/support/scenes.h"

namespace cn::pnp {
namespace {

using pnptest::toPairs;
using pnptest::withModel;

TEST(SampleConsensus, TaskPlanSplitsIterations) {
  struct Case {
    std::size_t iterations, concurrency, tasks, perTask;
  };
  const Case cases[] = {
      {25, 9, 2, 13},                   // 8 hardware threads
      {1000, 9, 8, 125}, {9, 9, 1, 9},  // under 10 iterations: still one task
      {0, 9, 1, 0},      {100, 2, 1, 100}, {100, 1, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.iterations) + " at " +
                 ::testing::PrintToString(c.concurrency));
    const auto plan = detail::planConsensusTasks(c.iterations, c.concurrency);
    EXPECT_EQ(plan.tasks, c.tasks);
    EXPECT_EQ(plan.iterationsPerTask, c.perTask);
  }
}

TEST(SampleConsensus, SuccessRuleOfAnchorsAndRatio) {
  struct Case {
    const char* name;
    std::size_t inliers, anchorInliers, pairs, anchors;
    double ratio;
    bool success;
  };
  const Case cases[] = {
      {"4 anchors in, 2 inliers", 2, 4, 100, 4, 0.5, true},
      {"4 anchors in, 1 inlier", 1, 4, 100, 4, 0.5, false},
      {"4 anchors in, 1 inlier, ratio met", 1, 4, 2, 4, 0.5, true},
      {"3 of 4 anchors in", 10, 3, 100, 4, 0.5, false},
      {"no anchors, ratio met exactly", 50, 0, 100, 0, 0.5, true},
      {"no anchors, ratio missed", 49, 0, 100, 0, 0.5, false},
      {"ratio 0", 0, 0, 100, 0, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::isConsensusSuccess(c.inliers, c.anchorInliers, c.pairs, c.anchors, c.ratio),
              c.success);
  }
}

TEST(SampleConsensus, RansacSamplesAreDistinctAndReproducible) {
  detail::RansacSampleBuilder a(5, 12, 7), b(5, 12, 7), c(5, 12, 8);
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    const auto sa = a.next();
    const auto sb = b.next();
    const auto sc = c.next();
    EXPECT_EQ(sa, sb);
    differs |= sa != sc;
    EXPECT_EQ(std::set<std::size_t>(sa.begin(), sa.end()).size(), 5u);
    for (std::size_t j : sa) EXPECT_LT(j, 12u);
  }
  EXPECT_TRUE(differs);
}

TEST(SampleConsensus, ProsacGrowsTheSetOneByOne) {
  detail::ProsacSampleBuilder sampler(5, 100, 3);
  for (std::size_t t = 0; t < 6; ++t) {
    const auto sample = sampler.next();
    EXPECT_EQ(sampler.setSize(), 5 + t);
    for (std::size_t j : sample) EXPECT_LT(j, 5 + t);
    EXPECT_EQ(std::set<std::size_t>(sample.begin(), sample.end()).size(), 5u);
  }
  detail::ProsacSampleBuilder full(5, 5, 3);
  for (int t = 0; t < 10; ++t) {
    full.next();
    EXPECT_EQ(full.setSize(), 5u);
  }
}

// Parallel PROSAC tasks share one schedule: task k of K draws the samples
// k, k + K, ... of the serial sequence from sets of the serial sizes.
TEST(SampleConsensus, ProsacTasksShareOneGrowthSchedule) {
  const std::size_t pairCount = 300, samples = 700, tasks = 7;
  detail::ProsacSampleBuilder serial(5, pairCount, 1);
  std::vector<std::size_t> serialSizes;
  for (std::size_t t = 0; t < samples; ++t) {
    serial.next();
    serialSizes.push_back(serial.setSize());
  }
  ASSERT_GT(serialSizes.back(), 60u);  // the schedule does grow far
  for (std::size_t k = 0; k < tasks; ++k) {
    SCOPED_TRACE(k);
    detail::ProsacSampleBuilder task(5, pairCount, 100 + k, k, tasks);
    for (std::size_t t = k; t < samples; t += tasks) {
      const auto sample = task.next();
      ASSERT_EQ(task.setSize(), serialSizes[t]) << "sample " << t;
      for (std::size_t j : sample) EXPECT_LT(j, serialSizes[t]);
      EXPECT_EQ(std::set<std::size_t>(sample.begin(), sample.end()).size(), 5u);
    }
  }
}

TEST(SampleConsensus, BoundedDrawsAreUniform) {
  detail::ConsensusRandom random(11);
  std::vector<int> counts(7, 0);
  const int draws = 70000;
  for (int i = 0; i < draws; ++i) ++counts[random.below(7)];
  for (int c : counts) EXPECT_NEAR(c, draws / 7, 400);
}

struct ConsensusScene {
  test::SyntheticScene scene;
  std::vector<PointPair> pairs;
};

ConsensusScene makeConsensusScene(std::uint64_t seed, double noisePx, std::size_t points = 300) {
  test::SceneOptions options;
  options.points = points;
  options.noisePx = noisePx;
  options.outlierRatio = 0.3;
  options.minOutlierPx = 30.0;
  ConsensusScene s{test::makeScene(options, seed), {}};
  s.pairs = toPairs(s.scene);
  return s;
}

using Entry = bool (*)(const scene::Mvp&, const std::vector<PointPair>&,
                       const std::vector<PointPair>&, const std::vector<bool>&,
                       const SmoothingConfig&, float, std::size_t, double, bool,
                       std::vector<std::size_t>&, std::vector<std::size_t>&, std::uint64_t);

const std::pair<const char*, Entry> ENTRIES[] = {
    {"ransac", &runRansac},
    {"prosac", &runProsac},
    {"parallel ransac", &runParallelRansac},
    {"parallel prosac", &runParallelProsac},
};

TEST(SampleConsensus, FindsTheExactInlierSetWithoutNoise) {
  for (const auto& [name, entry] : ENTRIES) {
    SCOPED_TRACE(name);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const auto s = makeConsensusScene(seed, 0.0);
      std::vector<std::size_t> inliers, anchorInliers;
      const bool ok =
          entry(withModel(s.scene.mvp, glm::mat4(1.0f)), s.pairs, {}, {}, SmoothingConfig(), 4.55f,
                100, 0.5, false, inliers, anchorInliers, DEFAULT_CONSENSUS_SEED);
      ASSERT_TRUE(ok) << seed;
      EXPECT_EQ(inliers, s.scene.inlierIndices()) << seed;
      EXPECT_TRUE(anchorInliers.empty());
    }
  }
}

TEST(SampleConsensus, RecoversInliersUnderNoiseAndOutliers) {
  for (const auto& [name, entry] : ENTRIES) {
    SCOPED_TRACE(name);
    for (std::uint64_t seed = 4; seed <= 7; ++seed) {
      const auto s = makeConsensusScene(seed, 1.0);
      std::vector<std::size_t> inliers, anchorInliers;
      ASSERT_TRUE(entry(s.scene.mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, 200, 0.5, false,
                        inliers, anchorInliers, 99));
      const auto truth = s.scene.inlierIndices();
      std::vector<std::size_t> common;
      std::set_intersection(inliers.begin(), inliers.end(), truth.begin(), truth.end(),
                            std::back_inserter(common));
      EXPECT_EQ(common.size(), inliers.size()) << "an outlier was taken, seed " << seed;
      EXPECT_GE(common.size(), static_cast<std::size_t>(0.95 * truth.size())) << seed;
    }
  }
}

TEST(SampleConsensus, ParallelRunsAreReproducible) {
  const auto s = makeConsensusScene(8, 1.0);
  std::vector<std::size_t> a, b, anchorsA, anchorsB;
  ASSERT_TRUE(runParallelRansac(s.scene.mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, 60, 0.5,
                                false, a, anchorsA, 5));
  ASSERT_TRUE(runParallelRansac(s.scene.mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, 60, 0.5,
                                false, b, anchorsB, 5));
  EXPECT_EQ(a, b);
}

TEST(SampleConsensus, TooFewPairsFail) {
  const auto s = makeConsensusScene(9, 0.0, 4);
  for (const auto& [name, entry] : ENTRIES) {
    SCOPED_TRACE(name);
    std::vector<std::size_t> inliers = {7}, anchorInliers = {8};
    EXPECT_FALSE(entry(s.scene.mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, 50, 0.0, false,
                       inliers, anchorInliers, 1));
    const bool parallel = std::string(name).find("parallel") != std::string::npos;
    EXPECT_EQ(inliers.empty(), parallel);
    EXPECT_EQ(anchorInliers.empty(), parallel);
  }
}

TEST(SampleConsensus, ParallelEntryWithFewIterationsStillRuns) {
  const auto s = makeConsensusScene(10, 0.0, 60);
  std::vector<std::size_t> inliers, anchorInliers;
  EXPECT_TRUE(runParallelRansac(s.scene.mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, 0, 0.0,
                                false, inliers, anchorInliers));
  // Fewer than ten samples still make one task: on outlier-free pairs its
  // nine samples give the exact pose and every pair is an inlier.
  test::SceneOptions options;
  options.points = 60;
  const auto clean = test::makeScene(options, 10);
  ASSERT_TRUE(runParallelProsac(withModel(clean.mvp, glm::mat4(1.0f)), toPairs(clean), {}, {},
                                SmoothingConfig(), 2.0f, 9, 0.5, false, inliers, anchorInliers, 3));
  EXPECT_EQ(inliers, clean.inlierIndices());
  EXPECT_EQ(inliers.size(), 60u);
}

// Pairs in detection order whose first 20 are collinear corners (a 3D line,
// correctly projected): samples from them alone are degenerate. PROSAC's
// set must grow past them; the parallel entry, whose tasks share the
// serial schedule, succeeds as often as the serial one and finds the same
// share of the true inliers.
TEST(SampleConsensus, ParallelProsacGrowsPastDegenerateLeadingPairs) {
  int serialFound = 0, parallelFound = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    test::SceneOptions options;
    options.points = 150;
    options.noisePx = 0.5;
    options.outlierRatio = 0.2;
    options.minOutlierPx = 30.0;
    test::SyntheticScene scene = test::makeScene(options, seed);
    const glm::mat4 full = scene.mvp.projection * scene.mvp.view * scene.mvp.model;
    test::Rng rng(seed);
    for (std::size_t i = 0; i < 20; ++i) {
      const float s = -1.0f + 0.1f * static_cast<float>(i);
      scene.object[i] = glm::vec3(s, 0.5f * s, -0.3f * s);
      const glm::vec4 q = full * glm::vec4(scene.object[i], 1.0f);
      scene.image[i] = glm::vec2(q.x / q.w + static_cast<float>(rng.normal(0.0, 0.5)),
                                 q.y / q.w + static_cast<float>(rng.normal(0.0, 0.5)));
      scene.isOutlier[i] = false;
    }
    const std::vector<PointPair> pairs = toPairs(scene);
    const auto truth = scene.inlierIndices();
    const scene::Mvp start = withModel(scene.mvp, glm::mat4(1.0f));
    std::vector<std::size_t> serialInliers, parallelInliers, anchorInliers;
    const bool serial = runProsac(start, pairs, {}, {}, SmoothingConfig(), 3.0f, 100, 0.6, false,
                                  serialInliers, anchorInliers, seed);
    const bool parallel = runParallelProsac(start, pairs, {}, {}, SmoothingConfig(), 3.0f, 100, 0.6,
                                            false, parallelInliers, anchorInliers, seed);
    serialFound += serial;
    parallelFound += parallel;
    if (parallel) EXPECT_GE(parallelInliers.size(), static_cast<std::size_t>(0.9 * truth.size()));
  }
  EXPECT_EQ(serialFound, 8);
  EXPECT_GE(parallelFound, serialFound);
}

// A planar target (all object points on one plane) with outliers: every
// sample is planar, and the consensus must still find the inliers from any
// start, in both image conventions.
TEST(SampleConsensus, FindsTheInliersOfAPlanarTarget) {
  for (const bool yDown : {false, true}) {
    for (std::uint64_t seed = 30; seed <= 35; ++seed) {
      SCOPED_TRACE(testing::Message() << "y down " << yDown << ", seed " << seed);
      test::SceneOptions options;
      options.points = 120;
      options.noisePx = 1.0;
      options.outlierRatio = 0.3;
      options.minOutlierPx = 30.0;
      options.planar = true;
      test::SyntheticScene scene = test::makeScene(options, seed);
      if (yDown) {
        scene.mvp.projection[1][1] = -scene.mvp.projection[1][1];
        scene.mvp.projection[2][1] = -(options.height - 1.0f) - scene.mvp.projection[2][1];
        for (glm::vec2& u : scene.image) u.y = (options.height - 1.0f) - u.y;
      }
      const auto truth = scene.inlierIndices();
      std::vector<std::size_t> inliers, anchorInliers;
      ASSERT_TRUE(runParallelRansac(withModel(scene.mvp, glm::mat4(1.0f)), toPairs(scene), {}, {},
                                    SmoothingConfig(), 4.55f, 100, 0.5, false, inliers,
                                    anchorInliers, seed));
      std::vector<std::size_t> common;
      std::set_intersection(inliers.begin(), inliers.end(), truth.begin(), truth.end(),
                            std::back_inserter(common));
      EXPECT_GE(common.size(), static_cast<std::size_t>(0.95 * truth.size()));
      EXPECT_LE(inliers.size(), common.size() + 1);
    }
  }
}

TEST(SampleConsensus, FourAnchorsGiveTheFirstPose) {
  // All pairs but the anchors are useless to the samples (iterations 0): the
  // pose of the anchors alone decides.
  const auto s = makeConsensusScene(11, 0.0, 40);
  std::vector<PointPair> anchors;
  std::vector<std::size_t> inlierIdx = s.scene.inlierIndices();
  for (std::size_t k = 0; k < 6; ++k) anchors.push_back(s.pairs[inlierIdx[k]]);
  std::vector<std::size_t> inliers, anchorInliers;
  ASSERT_TRUE(runRansac(withModel(s.scene.mvp, glm::mat4(1.0f)), s.pairs, anchors, {},
                        SmoothingConfig(), 4.55f, 0, 0.5, false, inliers, anchorInliers));
  EXPECT_EQ(inliers, inlierIdx);
  EXPECT_EQ(anchorInliers, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// The iterative branch (a fixed parameter, smoothing, or the focal length
// estimated) fits each sample from the start pose, here an offset one: the
// consensus must still find the inliers, as EPnP's branch does.
TEST(SampleConsensus, IterativeSamplesFitFromAnOffsetStart) {
  struct Case {
    const char* name;
    std::vector<bool> mask;
    SmoothingConfig smoothing;
    bool estimateFocalLength;
  };
  const Case cases[] = {
      {"focal length estimated", {}, SmoothingConfig(), true},
      {"depth fixed", {false, false, false, false, false, true}, SmoothingConfig(), false},
      {"smoothing on", {}, SmoothingConfig(1e-4f, 1e-4f, 1e-4f, 0.0f), false},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed = 12; seed <= 14; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      const auto s = makeConsensusScene(seed, 0.5, 120);
      test::Rng rng(seed);
      // Turned by 8 degrees about the object's origin and moved sideways
      // (not in depth, which the second case keeps at its true value).
      const glm::mat4 start = test::perturbPose(s.scene.mvp.model, 8.0, 0.0, rng);
      std::vector<std::size_t> inliers, anchorInliers;
      const scene::Mvp startMvp = withModel(s.scene.mvp, start);
      std::vector<std::size_t> startInliers;
      findInliers(startMvp.projection * startMvp.view * startMvp.model, 4.55f, s.pairs,
                  startInliers);
      ASSERT_LT(startInliers.size(), s.scene.inlierIndices().size() / 2);  // the start is off
      ASSERT_TRUE(runParallelRansac(startMvp, s.pairs, {}, c.mask, c.smoothing, 4.55f, 100, 0.5,
                                    c.estimateFocalLength, inliers, anchorInliers, seed));
      const auto truth = s.scene.inlierIndices();
      std::vector<std::size_t> common;
      std::set_intersection(inliers.begin(), inliers.end(), truth.begin(), truth.end(),
                            std::back_inserter(common));
      EXPECT_GE(common.size(), static_cast<std::size_t>(0.9 * truth.size()));
      EXPECT_GE(common.size() + 2, inliers.size());  // at most a stray outlier or two
    }
  }
}

}  // namespace
}  // namespace cn::pnp

namespace cn::pnp {
namespace {

// The tracking path end to end: consensus, EPnP on the inliers, robust
// refinement; random poses and focal lengths, 1 px noise, 30 % outliers.
TEST(SampleConsensus, RecoversThePoseEndToEnd) {
  for (std::uint64_t seed = 20; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    const auto s = makeConsensusScene(seed, 1.0, 200);
    const scene::Mvp start = withModel(s.scene.mvp, glm::mat4(1.0f));
    std::vector<std::size_t> inliers, anchorInliers;
    // RANSAC: these pairs come in no particular order, which PROSAC assumes.
    ASSERT_TRUE(runParallelRansac(start, s.pairs, {}, {}, SmoothingConfig(), 4.55f, 100, 0.5, false,
                                  inliers, anchorInliers, seed));
    std::vector<PointPair> chosen;
    for (std::size_t i : inliers) chosen.push_back(s.pairs[i]);
    SolveStatus status = SolveStatus::Failed;
    const glm::mat4 epnp = solveEPnP(chosen, start, &status);
    ASSERT_EQ(status, SolveStatus::Solved);
    const glm::mat4 model = solvePnP(s.pairs, withModel(start, epnp), {},
                                     buildHuberAndTukeyBundle(), {}, SmoothingConfig(), &status);
    ASSERT_EQ(status, SolveStatus::Solved);
    EXPECT_LT(test::rotationErrorDeg(model, s.scene.mvp.model), 0.3);
    const double depth = std::abs((s.scene.mvp.view * s.scene.mvp.model)[3][2]);
    EXPECT_LT(test::translationError(model, s.scene.mvp.model), 0.01 * depth);
  }
}

}  // namespace
}  // namespace cn::pnp
