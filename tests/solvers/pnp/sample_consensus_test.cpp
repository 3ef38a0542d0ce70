#include "solvers/pnp/sample_consensus.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

ConsensusScene makeConsensusScene(std::uint64_t seed, double noisePx, std::size_t points = 300,
                                  double outlierRatio = 0.3) {
  test::SceneOptions options;
  options.points = points;
  options.noisePx = noisePx;
  options.outlierRatio = outlierRatio;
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

TEST(SampleConsensus, RequiredSamplesFollowTheInlierRatio) {
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t inliers, pairs, m;
    double confidence;
    std::size_t expected;
  };
  const Case cases[] = {
      {100, 100, 5, 0.999, 0},      // every pair an inlier: any sample will do
      {90, 100, 5, 0.999, 8},       // log(0.001) / log(1 - 0.9^5) = 7.7
      {70, 100, 5, 0.999, 38},      // / log(1 - 0.7^5) = 37.5
      {70, 100, 4, 0.999, 26},      // smaller samples (with anchor pairs): 25.2
      {70, 100, 5, 0.99, 26},       // less confidence: 25.03
      {30, 100, 5, 0.999, 2840},    // beyond any cap the tracker sets
      {0, 100, 5, 0.999, kNever},   // no inlier yet
      {50, 0, 5, 0.999, kNever},    // no pairs
      {70, 100, 5, 0.0, kNever},    // no confidence asked: never stop early
      {70, 100, 5, 1.0, kNever},    // certainty: never stop early
      {70, 100, 5, NAN, kNever},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::requiredSamples(c.inliers, c.pairs, c.m, c.confidence), c.expected)
        << c.inliers << " of " << c.pairs << ", m " << c.m << ", p " << c.confidence;
}

// The adaptive stop on scenes of every inlier share: where the bound is
// reached early the run stops after the round that reaches it and still
// finds the exact inliers; where it is not (30 % inliers needs 2840
// samples), it draws the cap and ends as the plain entry with the same
// samples. The parallel entry gives the serial result, count included.
TEST(SampleConsensus, AdaptiveStopEndsOnceASampleOfInliersIsLikely) {
  struct Case {
    std::uint64_t seed;
    double outlierRatio, noisePx;
    std::size_t cap, minDrawn, maxDrawn;
  };
  const Case cases[] = {
      {21, 0.0, 0.0, 500, 16, 16},    // clean: the first round settles it
      {22, 0.3, 0.0, 500, 32, 64},    // 200 of 300 inliers: 50 samples, rounded up to a round
      {23, 0.3, 1.0, 500, 32, 64},    // with noise
      {24, 0.7, 0.0, 1500, 1500, 1500},  // 30 % inliers: the cap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto s = makeConsensusScene(c.seed, c.noisePx, 300, c.outlierRatio);
    ASSERT_GT(s.scene.inlierIndices().size(), 60u);
    const scene::Mvp mvp = withModel(s.scene.mvp, glm::mat4(1.0f));
    std::size_t drawn = 0, parallelDrawn = 0;
    std::vector<std::size_t> inliers, anchors, parallel, parallelAnchors;
    ASSERT_TRUE(runRansac(mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, c.cap, 0.2, false,
                          inliers, anchors, 7, AdaptiveStop{0.999, &drawn}));
    EXPECT_GE(drawn, c.minDrawn);
    EXPECT_LE(drawn, c.maxDrawn);
    EXPECT_EQ(drawn % 16 == 0 || drawn == c.cap, true) << drawn;
    const auto truth = s.scene.inlierIndices();
    if (c.noisePx == 0.0) EXPECT_EQ(inliers, truth);
    std::vector<std::size_t> common;
    std::set_intersection(inliers.begin(), inliers.end(), truth.begin(), truth.end(),
                          std::back_inserter(common));
    EXPECT_EQ(common.size(), inliers.size()) << "an outlier was taken";
    EXPECT_GE(common.size(), static_cast<std::size_t>(0.95 * double(truth.size())));

    ASSERT_TRUE(runParallelRansac(mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, c.cap, 0.2,
                                  false, parallel, parallelAnchors, 7,
                                  AdaptiveStop{0.999, &parallelDrawn}));
    EXPECT_EQ(parallel, inliers);
    EXPECT_EQ(parallelDrawn, drawn);
    if (drawn == c.cap) {
      std::vector<std::size_t> plain, plainAnchors;
      ASSERT_TRUE(runRansac(mvp, s.pairs, {}, {}, SmoothingConfig(), 4.55f, c.cap, 0.2, false,
                            plain, plainAnchors, 7));
      EXPECT_EQ(plain, inliers);
    }
  }
}

// With anchor pairs (samples of 4 pairs plus all anchors) and with the
// iterative fit (a fixed degree of freedom), the parallel entry still
// gives the serial result, and a confidence of 0 runs the cap.
TEST(SampleConsensus, AdaptiveParallelRunIsTheSerialRun) {
  const auto s = makeConsensusScene(25, 1.0, 120);
  const scene::Mvp mvp = withModel(s.scene.mvp, glm::mat4(1.0f));
  const auto truth = s.scene.inlierIndices();
  const std::vector<PointPair> anchors = {s.pairs[truth[0]], s.pairs[truth[1]], s.pairs[truth[2]]};
  // Smoothing on: sample poses fitted from a start 8 degrees off.
  test::Rng rng(25);
  const scene::Mvp offStart = withModel(s.scene.mvp, test::perturbPose(s.scene.mvp.model, 8.0, 0.0, rng));
  const SmoothingConfig smoothing(1e-4f, 1e-4f, 1e-4f, 0.0f);
  struct Case {
    const char* name;
    scene::Mvp start;
    std::vector<PointPair> anchors;
    SmoothingConfig smoothing;
    double confidence;
    std::size_t cap;
  };
  const Case cases[] = {
      {"closed form", mvp, {}, SmoothingConfig(), 0.999, 300},
      {"anchors", mvp, anchors, SmoothingConfig(), 0.999, 300},
      {"iterative", offStart, {}, smoothing, 0.999, 100},
      {"no early stop", mvp, {}, SmoothingConfig(), 0.0, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t drawn = 0, parallelDrawn = 0;
    std::vector<std::size_t> a, aAnchors, b, bAnchors;
    const bool okA = runRansac(c.start, s.pairs, c.anchors, {}, c.smoothing, 4.55f, c.cap, 0.5,
                               false, a, aAnchors, 11, AdaptiveStop{c.confidence, &drawn});
    const bool okB = runParallelRansac(c.start, s.pairs, c.anchors, {}, c.smoothing, 4.55f, c.cap,
                                       0.5, false, b, bAnchors, 11,
                                       AdaptiveStop{c.confidence, &parallelDrawn});
    EXPECT_TRUE(okA);
    EXPECT_EQ(okA, okB);
    EXPECT_EQ(a, b);
    EXPECT_EQ(aAnchors, bAnchors);
    EXPECT_EQ(drawn, parallelDrawn);
    if (c.confidence == 0.0) EXPECT_EQ(drawn, c.cap);
    else EXPECT_LT(drawn, c.cap);
  }
  // Small noisy scenes, where the ranking's order decides which of nearly
  // equal samples wins: the same inliers on every seed.
  for (std::uint64_t seed = 30; seed < 50; ++seed) {
    const auto small = makeConsensusScene(seed, 2.0, 40, 0.4);
    std::vector<std::size_t> a, aAnchors, b, bAnchors;
    const bool okA = runRansac(small.scene.mvp, small.pairs, {}, {}, SmoothingConfig(), 3.0f, 200,
                               0.3, false, a, aAnchors, seed, AdaptiveStop{});
    const bool okB = runParallelRansac(small.scene.mvp, small.pairs, {}, {}, SmoothingConfig(),
                                       3.0f, 200, 0.3, false, b, bAnchors, seed, AdaptiveStop{});
    EXPECT_EQ(okA, okB) << seed;
    EXPECT_EQ(a, b) << seed;
  }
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
