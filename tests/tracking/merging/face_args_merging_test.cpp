/*
 * Checks that merging two passes of per-frame argument lists, indexed [frame][argument], treats
 * every argument as a float series of its own under qualities common to the frame. Constant passes
 * give results that can be worked by hand; random ones are compared with mergeFocalLengths on the
 * extracted series. The other tests fix how many arguments take part and which shapes are refused.
 */
#include "tracking/merging/face_args_merging.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/random.h"
#include "tracking/merging/merging_exception.h"
#include "tracking/merging/transform_merging.h"

namespace mn {
namespace {

using Args = std::vector<std::vector<double>>;
using Doubles = std::vector<double>;

TEST(FaceModelArgs, EachArgumentMergedOnItsOwn) {
  const Args first(5, Doubles{0.0, 1.0});
  const Args second(5, Doubles{1.0, 1.0});
  const Args merged = mergeFaceModelArgs(first, Doubles(5, 1.0), second, Doubles(5, 1.0), 0.0, 0.5);
  // Argument 0 closes a gap of 1 in four equal steps, hence 0.25 per frame; argument 1 is equal in
  // both passes and must stay exactly 1.
  const Args expected{{0.0, 1.0}, {0.25, 1.0}, {0.5, 1.0}, {0.75, 1.0}, {1.0, 1.0}};
  EXPECT_EQ(merged, expected);
}

TEST(FaceModelArgs, MergedInSinglePrecision) {
  const Args pass(4, Doubles{0.1, -1.0 / 3.0});
  // A pass merged with itself has no gap to close, so rounding to float is the one change left to
  // see.
  const Args merged = mergeFaceModelArgs(pass, Doubles(4, 1.0), pass, Doubles(4, 1.0), 0.0, 0.5);
  for (const Doubles& frame : merged) {
    EXPECT_EQ(frame[0], static_cast<double>(0.1f));
    EXPECT_NE(frame[0], 0.1);
    EXPECT_EQ(frame[1], static_cast<double>(static_cast<float>(-1.0 / 3.0)));
  }
}

// The arguments share one window and one set of weights: each equals the
// float merge of its own series with the same qualities.
TEST(FaceModelArgs, MatchTheFloatMergeOfEachSeries) {
  test::Rng rng(7);
  const std::size_t n = 12, m = 6;
  Args first(n, Doubles(m)), second(n, Doubles(m));
  Doubles q1(n), q2(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t a = 0; a < m; ++a) {
      first[j][a] = rng.uniform(-1.0, 1.0);
      second[j][a] = rng.uniform(-1.0, 1.0);
    }
    // q1 falls from 1.0 to 0.12 while q2 rises from 0.1 to 0.98, so they cross mid-range: 0.52
    // against 0.58 at j = 6.
    q1[j] = 1.0 - 0.08 * static_cast<double>(j);
    q2[j] = 0.1 + 0.08 * static_cast<double>(j);
  }
  const Args merged = mergeFaceModelArgs(first, q1, second, q2, 0.0, 0.5);
  for (std::size_t a = 0; a < m; ++a) {
    SCOPED_TRACE(a);
    std::vector<float> s1(n), s2(n);
    for (std::size_t j = 0; j < n; ++j) {
      s1[j] = static_cast<float>(first[j][a]);
      s2[j] = static_cast<float>(second[j][a]);
    }
    const std::vector<float> expected = ot::merging::mergeFocalLengths(s1, q1, s2, q2, 0.0, 0.5);
    // Widening a float to double is exact, so equality needs no tolerance.
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(merged[j][a], static_cast<double>(expected[j]));
  }
}

TEST(FaceModelArgs, ArgumentCountComesFromTheStartKeyframe) {
  // No arguments at the start keyframe: the forward pass comes back as it is.
  const Args noArgs{{}, {0.1, 0.2}, {0.3}};
  EXPECT_EQ(mergeFaceModelArgs(noArgs, Doubles(3, 1.0), Args{{}, {1.0}, {2.0}}, Doubles(3, 1.0),
                               0.0, 0.5),
            noArgs);
  // Entries beyond the start keyframe's count are the forward pass's.
  const Args first{{0.0}, {0.0, 0.1}, {0.0}};
  // The 9.0 must not reach the result: the start keyframe has one argument, so index 1 of frame 1
  // stays the forward pass's double 0.1, not even rounded to float.
  const Args second{{1.0}, {1.0, 9.0}, {1.0}};
  const Args merged = mergeFaceModelArgs(first, Doubles(3, 1.0), second, Doubles(3, 1.0), 0.0, 0.5);
  ASSERT_EQ(merged[1].size(), 2u);
  EXPECT_EQ(merged[1][1], 0.1);
  EXPECT_EQ(merged[1][0], 0.5);
}

TEST(FaceModelArgs, MisshapenPassesThrow) {
  struct Case {
    const char* name;
    Args first, second;
    Doubles q1, q2;
  };
  const Doubles q3(3, 1.0);
  // Even with no arguments to merge, the frame counts must agree, so an empty keyframe does not
  // bypass the shape check.
  const Case cases[] = {
      {"a forward frame shorter than the keyframe", {{1, 2}, {1}, {1, 2}}, Args(3, {1, 2}), q3, q3},
      {"a backward frame shorter than the keyframe", Args(3, {1, 2}), {{1, 2}, {1, 2}, {}}, q3, q3},
      {"fewer backward frames", Args(3, {1, 2}), Args(2, {1, 2}), q3, q3},
      {"fewer qualities", Args(3, {1, 2}), Args(3, {1, 2}), q3, Doubles(2, 1.0)},
      {"empty keyframe, fewer backward frames", Args(3, Doubles{}), Args(2, Doubles{}), q3, q3},
      {"one frame", Args(1, {1, 2}), Args(1, {1, 2}), {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(mergeFaceModelArgs(c.first, c.q1, c.second, c.q2, 0.0, 0.5),
                 ot::merging::MergingException);
  }
}

}  // namespace
}  // namespace mn
