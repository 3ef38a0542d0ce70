/*
 * Exercises the merge of a first pass, anchored at frame 0, with a second one, anchored at the
 * last frame, for floats and for matrices. Qualities and a threshold go through planMerge, which
 * picks either a single meeting frame or a window with blend weights; the passes are then bent
 * towards each other and blended. The plan, the bending step tightenUp and the complete merge are
 * tested separately, with hand-worked tables first and random passes for the properties that must
 * hold whatever the qualities are.
 */
#include "tracking/merging/merger.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "tests/support/random.h"
#include "tests/support/scenes.h"
#include "tests/tracking/merging/rotation_angle.h"
#include "tracking/merging/detail/merge_plan.h"
#include "tracking/merging/merging_exception.h"

namespace ot::merging {
namespace {

using Floats = std::vector<float>;
using Doubles = std::vector<double>;

Floats mergeFloats(const Floats& first, const Doubles& q1, const Floats& second, const Doubles& q2,
                   double threshold) {
  Merger<float> merger{first, q1, second, q2, 0.0, threshold};
  return merger.merge();
}

TEST(FloatMerger, WorkedExamples) {
  struct Case {
    const char* name;
    float first;
    float second;
    Doubles q1;
    Doubles q2;
    Floats expected;
  };
  // In the first case both passes are bent along the same line from 0 to 1, so the blend gives
  // that line whatever the weights are. In the last, both passes are still trusted at frame 4
  // alone, so they meet there at the midpoint 5. The first pass's quality stays 1 up to frame 3
  // and drops to 0.9 at frame 4, so its whole bend falls on that step; the second pass mirrors
  // this between frames 4 and 5.
  const Case cases[] = {
      {"all trusted: window over the whole range",
       0.0f,
       1.0f,
       Doubles(5, 1.0),
       Doubles(5, 1.0),
       {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
      {"one-frame window at frame 2",
       0.0f,
       1.0f,
       {1, 1, 1, 0, 0},
       {0, 0, 1, 1, 1},
       {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}},
      {"the whole bend on the one frame where quality drops",
       0.0f,
       10.0f,
       {1, 1, 1, 1, 0.9, 0.2, 0.2, 0.2, 0.2},
       {0.1, 0.1, 0.1, 0.3, 0.9, 1, 1, 1, 1},
       {0, 0, 0, 0, 5, 10, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.q1.size();
    EXPECT_EQ(mergeFloats(Floats(n, c.first), c.q1, Floats(n, c.second), c.q2, 0.5), c.expected);
  }
}

TEST(MergePlan, WeightsOfTheWholeRangeWindow) {
  Doubles q1(5, 1.0), q2(5, 1.0);
  const detail::MergePlan plan = detail::planMerge(q1, q2, 0.0, 0.5);
  EXPECT_FALSE(plan.oneFrame);
  EXPECT_EQ(plan.lo, 0u);
  EXPECT_EQ(plan.hi, 4u);
  // The raw shares are 0, 0.5, 0.5, 0.5, 1. Smoothing with 1/4, 1/2, 1/4 gives 0.25 * 0 + 0.5 *
  // 0.5 + 0.25 * 0.5 = 0.375 at frame 1 and 0.625 at frame 3, while the ends stay exactly 0 and 1
  // so that each keyframe belongs to its own pass.
  EXPECT_EQ(plan.weights, (Doubles{0.0, 0.375, 0.5, 0.625, 1.0}));
}

TEST(MergePlan, WeightsFollowTheSecondPassShareThenSmooth) {
  struct Case {
    const char* name;
    double floor;
    Doubles expected;
  };
  // Raw shares q2 / (q1 + q2): 0, .375, .4375, .5, .5625, .625, 1.
  const Case cases[] = {
      {"floor 0", 0.0, {0, 0.296875, 0.4375, 0.5, 0.5625, 0.703125, 1}},
      // (q2 - .1) / (q1 + q2 - .2): 0, 5/14, 6/14, 7/14, 8/14, 9/14, 1.
      {"floor 0.1",
       0.1,
       {0, 0.5 * 5 / 14 + 0.25 * 6 / 14, (0.25 * 5 + 0.5 * 6 + 0.25 * 7) / 14, 0.5,
        (0.25 * 7 + 0.5 * 8 + 0.25 * 9) / 14, (0.25 * 8 + 0.5 * 9) / 14 + 0.25, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The qualities mirror each other around frame 3, so the expected weights at frames k and 6 -
    // k add up to 1.
    Doubles q1{1, 1, 0.9, 0.8, 0.7, 0.6, 0.6}, q2{0.6, 0.6, 0.7, 0.8, 0.9, 1, 1};
    const detail::MergePlan plan = detail::planMerge(q1, q2, c.floor, 0.5);
    ASSERT_EQ(plan.weights.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k)
      EXPECT_NEAR(plan.weights[k], c.expected[k], 1e-12) << "frame " << k;
  }
}

// Step qualities: the first pass trusted up to h, the second from g on.
TEST(MergePlan, WindowPlacementAndWidening) {
  struct Case {
    std::size_t n, h, g;
    bool oneFrame;
    std::size_t lo, hi;
  };
  // When h equals g the passes meet on one frame, except with just two frames, where the window is
  // the whole range. Otherwise the window spans h to g in either order and is widened to five
  // frames, or to all of them if there are fewer. Widening stays off a keyframe the span did not
  // touch when there is room on the other side: 1..2 becomes 1..5 and 7..8 becomes 4..8, whereas
  // 0..1 becomes 0..4.
  const Case cases[] = {
      {10, 2, 2, true, 2, 2},  {10, 0, 0, true, 0, 0},  {10, 9, 9, true, 9, 9},
      {10, 1, 2, false, 1, 5}, {10, 8, 7, false, 4, 8}, {10, 0, 1, false, 0, 4},
      {10, 3, 6, false, 3, 7}, {10, 6, 3, false, 3, 7}, {10, 5, 4, false, 3, 7},
      {10, 9, 0, false, 0, 9}, {4, 1, 2, false, 0, 3},  {2, 0, 0, false, 0, 1},
      {2, 0, 1, false, 0, 1},  {3, 1, 1, true, 1, 1},   {6, 4, 5, false, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " h " + std::to_string(c.h) + " g " +
                 std::to_string(c.g));
    Doubles q1(c.n), q2(c.n);
    for (std::size_t k = 0; k < c.n; ++k) {
      q1[k] = k <= c.h ? 1.0 : 0.0;
      q2[k] = k >= c.g ? 1.0 : 0.0;
    }
    if (c.h == 0) q1[0] = 0.0;  // untrusted from the start: h is 0 all the same
    const detail::MergePlan plan = detail::planMerge(q1, q2, 0.0, 0.5);
    EXPECT_EQ(plan.oneFrame, c.oneFrame);
    EXPECT_EQ(plan.lo, c.lo);
    EXPECT_EQ(plan.hi, c.hi);
    if (!c.oneFrame) {
      ASSERT_EQ(plan.weights.size(), c.n);
      EXPECT_EQ(plan.weights.front(), 0.0);
      EXPECT_EQ(plan.weights.back(), 1.0);
    }
  }
}

// A second pass untrusted even at its own keyframe: the keyframe stays the
// second pass's anchor, and the window does not run one past the last frame.
TEST(FloatMerger, SecondPassUntrustedAtItsKeyframe) {
  const Floats merged =
      mergeFloats(Floats(5, 0.0f), Doubles(5, 1.0), Floats(5, 10.0f), Doubles(5, 0.1), 0.5);
  // The passes meet on the last frame at the midpoint of 0 and 10. The first pass has flat
  // qualities, so it climbs there linearly, 1.25 per frame.
  EXPECT_EQ(merged, (Floats{0.0f, 1.25f, 2.5f, 3.75f, 5.0f}));
}

TEST(FloatMerger, FirstPassUntrustedAtItsKeyframeMeetsAtFrameZero) {
  Doubles q1(5, 0.1);
  const Floats merged = mergeFloats(Floats(5, 0.0f), q1, Floats(5, 10.0f), Doubles(5, 1.0), 0.5);
  // The mirrored case: the meeting point 5 is on frame 0, and the second pass is bent over the
  // whole range while keeping its 10 at the end.
  EXPECT_EQ(merged, (Floats{5.0f, 6.25f, 7.5f, 8.75f, 10.0f}));
}

TEST(FloatMerger, RecoveredQualityCountsAsItsRunningMinimum) {
  const Floats first{0, 1, 2, 3, 4, 5, 6}, second{3, 3, 3, 3, 3, 3, 3};
  // The minimum runs away from each pass's own keyframe: forwards for the first pass, where the
  // 0.3 at frame 2 caps all later frames, and backwards for the second, where the 0.7 at frame 4
  // caps frames 1 to 3.
  const Floats recovering =
      mergeFloats(first, {1, 1, 0.3, 0.9, 1, 0.6, 1}, second, {0.2, 1, 0.9, 1, 0.7, 1, 1}, 0.5);
  const Floats monotone = mergeFloats(first, {1, 1, 0.3, 0.3, 0.3, 0.3, 0.3}, second,
                                      {0.2, 0.7, 0.7, 0.7, 0.7, 1, 1}, 0.5);
  EXPECT_EQ(recovering, monotone);
}

TEST(FloatMerger, NonFiniteQualitiesCountAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Floats first{0, 1, 2, 3, 4, 5, 6}, second{3, 3, 3, 3, 3, 3, 3};
  const Floats withNonFinite =
      mergeFloats(first, {1, 1, 1, 0.8, nan, 0.6, 1}, second, {0.4, inf, 1, -inf, 1, 1, 1}, 0.5);
  const Floats withZeros =
      mergeFloats(first, {1, 1, 1, 0.8, 0, 0.6, 1}, second, {0.4, 0, 1, 0, 1, 1, 1}, 0.5);
  EXPECT_EQ(withNonFinite, withZeros);
  for (const float v : withNonFinite) EXPECT_TRUE(std::isfinite(v));
}

TEST(FloatMerger, IdenticalPassesComeBackUnchanged) {
  test::Rng rng(131);
  for (int trial = 0; trial < 100; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = static_cast<std::size_t>(rng.uniformInt(2, 30));
    Floats pass(n);
    Doubles q1(n), q2(n);
    for (std::size_t k = 0; k < n; ++k) {
      pass[k] = static_cast<float>(rng.uniform(-100.0, 100.0));
      // Qualities may exceed 1, so the range goes up to 1.2 to cover that.
      q1[k] = rng.uniform(0.0, 1.2);
      q2[k] = rng.uniform(0.0, 1.2);
    }
    // Equality is exact: with no gap between the passes, neither bending nor blending may
    // introduce a rounding error, wherever the window falls.
    EXPECT_EQ(mergeFloats(pass, q1, pass, q2, rng.uniform(0.0, 1.0)), pass);
  }
}

// The result starts at the first pass's keyframe and ends at the second's,
// unless a one-frame window sits on an end.
TEST(FloatMerger, EndsFollowTheirKeyframes) {
  test::Rng rng(132);
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = static_cast<std::size_t>(rng.uniformInt(3, 25));
    Floats first(n), second(n);
    Doubles q1(n), q2(n);
    for (std::size_t k = 0; k < n; ++k) {
      first[k] = static_cast<float>(rng.uniform(-10.0, 10.0));
      second[k] = static_cast<float>(rng.uniform(-10.0, 10.0));
      q1[k] = rng.uniform(0.3, 1.0);
      q2[k] = rng.uniform(0.3, 1.0);
    }
    // Both passes are trusted at their own keyframes; elsewhere qualities lie on either side of
    // the threshold 0.6, so windows of many shapes turn up.
    q1[0] = q2[n - 1] = 1.0;
    const Floats merged = mergeFloats(first, q1, second, q2, 0.6);
    ASSERT_EQ(merged.size(), n);
    Doubles m1 = q1, m2 = q2;
    const detail::MergePlan plan = detail::planMerge(m1, m2, 0.0, 0.6);
    // A one-frame window on an end replaces that keyframe's value by the midpoint of both passes,
    // so the end no longer equals its anchor.
    const bool meetsAtStart = plan.oneFrame && plan.lo == 0;
    const bool meetsAtEnd = plan.oneFrame && plan.lo == n - 1;
    if (!meetsAtStart) {
      EXPECT_EQ(merged.front(), first.front());
    }
    if (!meetsAtEnd) {
      EXPECT_EQ(merged.back(), second.back());
    }
    if (plan.oneFrame) {
      // The midpoint is written as first plus half the gap because the comparison is exact, and
      // another form such as (a + b) / 2 could round differently.
      EXPECT_EQ(merged[plan.lo], first[plan.lo] + (second[plan.lo] - first[plan.lo]) * 0.5f);
    }
  }
}

TEST(FloatMerger, MisshapenInputThrows) {
  struct Case {
    const char* name;
    Floats first, second;
    Doubles q1, q2;
  };
  const Case cases[] = {
      {"second pass shorter", {1, 2, 3}, {1, 2}, {1, 1, 1}, {1, 1}},
      {"qualities shorter", {1, 2, 3}, {1, 2, 3}, {1, 1}, {1, 1, 1}},
      {"one frame", {1}, {2}, {1}, {1}},
      {"no frames", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building a Merger from such input must not throw, as this line is outside EXPECT_THROW; the
    // shapes are refused by merge(). Two frames are the fewest it accepts.
    Merger<float> merger{c.first, c.q1, c.second, c.q2, 0.0, 0.5};
    EXPECT_THROW(merger.merge(), MergingException);
  }
}

TEST(TightenUp, BendsTowardsTheTargetFromTheFarEnd) {
  struct Case {
    const char* name;
    Floats values;
    Doubles measures;
    Floats expected;
  };
  // Walked backwards: index 3 keeps its value, index 0 lands on the target 3.
  const Case cases[] = {
      {"flat qualities: linear", {0, 0, 0, 0}, {1, 1, 1, 1}, {3, 2, 1, 0}},
      {"the drop at one step", {0, 0, 0, 0}, {0.2, 0.2, 1, 1}, {3, 2, 0, 0}},
      {"one element", {7}, {1}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Floats values = c.values;
    Merger<float>::tightenUp(3.0f, values.rbegin(), values.rend(), c.measures.rbegin());
    EXPECT_EQ(values, c.expected);
  }
  Floats untouched{1, 2};
  // An empty range must leave the values alone and not touch its first element.
  Merger<float>::tightenUp(3.0f, untouched.rbegin(), untouched.rbegin(), Doubles{1, 1}.rbegin());
  EXPECT_EQ(untouched, (Floats{1, 2}));
}

glm::mat4 pose(float angle, const glm::vec3& axis, const glm::vec3& translation) {
  glm::mat4 m = glm::rotate(glm::mat4(1.0f), angle, axis);
  // Column 3 of a glm matrix holds the translation, so setting it leaves the rotation as built.
  m[3] = glm::vec4(translation, 1.0f);
  return m;
}

// Constant passes A and B, all trusted: both bent passes run along the same
// path from A to B, turning at a constant rate about one axis.
TEST(MatrixMerger, ConstantPassesMeetAlongOnePath) {
  const glm::vec3 axis = glm::normalize(glm::vec3(1, 2, -1));
  const glm::mat4 a = pose(0.4f, glm::vec3(0, 1, 0), {1, 2, 3});
  // Multiplying on the right turns by 0.8 rad about the axis in a's own frame, the same side on
  // which the expected poses apply their partial turn.
  const glm::mat4 b = a * pose(0.8f, axis, {0, 0, 0});
  glm::mat4 bMoved = b;
  bMoved[3] = glm::vec4(5, 2, -1, 1);
  const std::size_t n = 5;
  Merger<glm::mat4> merger{std::vector<glm::mat4>(n, a),
                           Doubles(n, 1.0),
                           std::vector<glm::mat4>(n, bMoved),
                           Doubles(n, 1.0),
                           0.0,
                           0.5};
  const std::vector<glm::mat4> merged = merger.merge();
  ASSERT_EQ(merged.size(), n);
  EXPECT_EQ(merged.front(), a);
  EXPECT_EQ(merged.back(), bMoved);
  for (std::size_t k = 1; k + 1 < n; ++k) {
    SCOPED_TRACE(k);
    const float f = static_cast<float>(k) / 4.0f;
    // The translation is interpolated on its own: at k = 1, f is 0.25 and (1, 2, 3) towards (5, 2,
    // -1) gives (2, 2, 2). Reducing a to its mat3 drops its translation, which would otherwise be
    // counted twice.
    const glm::mat4 expected =
        pose(0.0f, {1, 0, 0}, glm::vec3(a[3]) + f * (glm::vec3(bMoved[3]) - glm::vec3(a[3]))) *
        glm::mat4(glm::mat3(a)) * glm::rotate(glm::mat4(1.0f), f * 0.8f, axis);
    EXPECT_LT(mergetest::rotationAngleDeg(merged[k], expected), 1e-3);
    EXPECT_LT(test::translationError(merged[k], expected), 1e-5);
  }
}

TEST(MatrixMerger, IdenticalPassesComeBackUnchanged) {
  test::Rng rng(133);
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = static_cast<std::size_t>(rng.uniformInt(2, 20));
    std::vector<glm::mat4> pass(n);
    Doubles q1(n), q2(n);
    for (std::size_t k = 0; k < n; ++k) {
      pass[k] = pose(static_cast<float>(rng.uniform(0.0, 3.0)),
                     glm::normalize(rng.uniformVec3(-1.0f, 1.0f)), rng.uniformVec3(-3.0f, 3.0f));
      q1[k] = rng.uniform(0.0, 1.2);
      q2[k] = rng.uniform(0.0, 1.2);
    }
    Merger<glm::mat4> merger{pass, q1, pass, q2, 0.0, rng.uniform(0.0, 1.0)};
    // Matrices are compared exactly, so a rotation must not be rebuilt through another
    // representation when there is no gap to close.
    EXPECT_EQ(merger.merge(), pass);
  }
}

// A rotation gap of a fraction of a degree is bent and blended like any other:
// the merged pose reaches the second pass where that one is trusted alone.
TEST(MatrixMerger, SmallRotationGapsAreNotDropped) {
  const glm::mat4 a = pose(0.3f, glm::vec3(0, 0, 1), {0, 0, -5});
  const glm::mat4 b = a * pose(glm::radians(0.2f), glm::vec3(1, 0, 0), {0, 0, 0});
  const std::size_t n = 9;
  // The first pass is trusted up to frame 4 and the second from frame 3 on, so the passes meet
  // mid-range.
  Merger<glm::mat4> merger{std::vector<glm::mat4>(n, a),
                           {1, 1, 1, 1, 1, 0.2, 0.2, 0.2, 0.2},
                           std::vector<glm::mat4>(n, b),
                           {0.2, 0.2, 0.2, 1, 1, 1, 1, 1, 1},
                           0.0,
                           0.5};
  const std::vector<glm::mat4> merged = merger.merge();
  double previous = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    const double fromA = mergetest::rotationAngleDeg(a, merged[k]);
    EXPECT_GE(fromA, previous - 1e-3);  // turns steadily from a towards b
    previous = fromA;
  }
  // Frame 4 must lie strictly between the poses: a gap treated as zero would leave it at 0 or at
  // the full 0.2 degrees.
  EXPECT_LT(mergetest::rotationAngleDeg(merged[4], a), 0.19);
  EXPECT_GT(mergetest::rotationAngleDeg(merged[4], a), 0.01);
  EXPECT_EQ(merged[n - 1], b);
}

}  // namespace
}  // namespace ot::merging
