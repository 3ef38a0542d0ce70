/*
 * Checks the merging of two tracking passes over the same frames: focal lengths, one list of model
 * matrices, and a set of transforms. Random passes come from makePasses, whose qualities cross in
 * the middle, so the merge has to hand over from the first pass to the second. The plain merge,
 * mergeModelMats, serves as the reference: the variant with fixing must equal it where no fix is
 * needed, and mergeTransforms must equal it for the transforms after the first.
 */
#include "tracking/merging/transform_merging.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/math/geometry_math.h"
#include "tests/support/random.h"
#include "tests/support/scenes.h"
#include "tests/tracking/merging/rotation_angle.h"
#include "tracking/merging/merging_exception.h"

namespace ot::merging {
namespace {

using Mats = std::vector<glm::mat4>;
using Doubles = std::vector<double>;

glm::mat4 randomPose(test::Rng& rng) {
  return math::toMat4(rng.uniformVec3(-1.5f, 1.5f), rng.uniformVec3(-4.0f, 4.0f));
}

// Two drifting passes over n frames with qualities that hand over in the
// middle.
struct Passes {
  Mats first, second;
  Doubles q1, q2;
};

// Needs n of at least 2: t runs from 0 to 1 over n - 1 steps, and n = 1 would divide zero by zero.
// With n = 9, frame 4 has t = 0.5 and both qualities are 0.55; before it the first pass is the
// better one, after it the second.
Passes makePasses(test::Rng& rng, std::size_t n) {
  Passes p;
  const glm::mat4 start = randomPose(rng);
  const glm::vec3 axis1 = glm::normalize(rng.uniformVec3(-1.0f, 1.0f));
  const glm::vec3 axis2 = glm::normalize(rng.uniformVec3(-1.0f, 1.0f));
  for (std::size_t k = 0; k < n; ++k) {
    const float t = static_cast<float>(k) / static_cast<float>(n - 1);
    p.first.push_back(start * glm::rotate(glm::mat4(1.0f), 0.3f * t, axis1));
    p.second.push_back(glm::translate(start, glm::vec3(0.2f)) *
                       glm::rotate(glm::mat4(1.0f), 0.3f * t, axis2));
    p.q1.push_back(1.0 - 0.9 * t);
    p.q2.push_back(0.1 + 0.9 * t);
  }
  return p;
}

// With equal qualities the blend is even over the range: 10 units in 4 steps gives 2.5 a frame.
// These values are exact in binary, so plain equality can be asked for.
TEST(FocalLengths, ConstantPassesBlendLinearly) {
  const std::vector<float> merged =
      mergeFocalLengths(std::vector<float>(5, 50.0f), Doubles(5, 1.0), std::vector<float>(5, 60.0f),
                        Doubles(5, 1.0), 0.0, 0.744);
  EXPECT_EQ(merged, (std::vector<float>{50.0f, 52.5f, 55.0f, 57.5f, 60.0f}));
}

TEST(CentringFix, NeededWhenTheOriginLiesOutsideTheBox) {
  struct Case {
    const char* name;
    glm::vec3 boxMin, boxMax;
    bool fix;
  };
  // A box that merely touches the origin needs no fix, so the bounds count as inside. Each of the
  // last six boxes misses the origin on one axis and one side, so dropping a single comparison
  // fails its own row.
  const Case cases[] = {
      {"origin inside", {-1, -1, -1}, {1, 1, 1}, false},
      {"origin on a face", {0, -1, -1}, {2, 1, 1}, false},
      {"origin on a corner", {0, 0, 0}, {1, 1, 1}, false},
      {"min x above 0", {2, -1, -1}, {4, 1, 1}, true},
      {"max x below 0", {-4, -1, -1}, {-2, 1, 1}, true},
      {"min y above 0", {-1, 0.5f, -1}, {1, 1, 1}, true},
      {"max y below 0", {-1, -1, -1}, {1, -0.5f, 1}, true},
      {"min z above 0", {-1, -1, 3}, {1, 1, 5}, true},
      {"max z below 0", {-1, -1, -5}, {1, 1, -3}, true},
  };
  test::Rng rng(5);
  const Passes p = makePasses(rng, 9);
  const Mats plain = mergeModelMats(p.first, p.q1, p.second, p.q2, 0.0, 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of what is expected, so a call that leaves the flag unwritten fails.
    bool fixUsed = !c.fix;
    const Mats merged = mergeModelMatsWithFixing(c.boxMin, c.boxMax, p.first, p.q1, p.second, p.q2,
                                                 0.0, 0.5, &fixUsed);
    EXPECT_EQ(fixUsed, c.fix);
    if (!c.fix) {
      EXPECT_EQ(merged, plain);
    }
    // The fix and its inverse cancel at the keyframes.
    EXPECT_LT(test::translationError(merged.front(), p.first.front()), 1e-5);
    EXPECT_LT(test::translationError(merged.back(), p.second.back()), 1e-5);
    EXPECT_LT(mergetest::rotationAngleDeg(merged.back(), p.second.back()), 1e-3);
  }
  // No flag to write: fine.
  EXPECT_NO_THROW(mergeModelMatsWithFixing({2, -1, -1}, {4, 1, 1}, p.first, p.q1, p.second, p.q2,
                                           0.0, 0.5, nullptr));
}

// Blending a pose with itself gives that pose at any weight, so what is left to measure is the
// error of applying the fix and undoing it.
TEST(CentringFix, IdenticalPassesComeBackUnchanged) {
  test::Rng rng(6);
  Mats pass;
  for (int k = 0; k < 7; ++k) pass.push_back(randomPose(rng));
  const Doubles q1{1, 1, 0.9, 0.3, 0.2, 0.2, 0.2}, q2{0.1, 0.4, 0.6, 0.8, 1, 1, 1};
  bool fixUsed = false;
  const Mats merged =
      mergeModelMatsWithFixing({2, -1, -1}, {4, 1, 1}, pass, q1, pass, q2, 0.0, 0.5, &fixUsed);
  EXPECT_TRUE(fixUsed);
  for (std::size_t k = 0; k < pass.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(mergetest::rotationAngleDeg(merged[k], pass[k]), 1e-3);
    EXPECT_LT(test::translationError(merged[k], pass[k]), 1e-5);
  }
}

// Constant passes A and B, all trusted: the merge moves the centre of
// rotation along the straight segment from its position under A to that
// under B. With the fix that centre is the box centre, without it the
// model's origin.
TEST(CentringFix, TheBoxCentreTravelsStraight) {
  const glm::mat4 a = math::toMat4(glm::vec3(0.1f, 0.2f, 0.0f), glm::vec3(0, 0, -10));
  const glm::mat4 b = math::toMat4(glm::vec3(0.1f, 1.4f, 0.3f), glm::vec3(1, 0, -11));
  const std::size_t n = 7;
  const Doubles q(n, 1.0);
  // The box centre lies 21 units from the origin, so even a modest turn about the origin carries
  // it along a wide arc, which makes the two paths easy to tell apart.
  const glm::vec3 boxMin(20, -1, -1), boxMax(22, 1, 1), centre(21, 0, 0);

  auto distanceToSegment = [](const glm::vec3& p, const glm::vec3& s0, const glm::vec3& s1) {
    const glm::vec3 d = s1 - s0;
    // The clamp keeps the nearest point within the segment, so overshooting an end counts as
    // distance too. s0 and s1 must differ, or the division is by zero.
    const float t = glm::clamp(glm::dot(p - s0, d) / glm::dot(d, d), 0.0f, 1.0f);
    return glm::length(p - (s0 + t * d));
  };
  bool fixUsed = false;
  const Mats fixed =
      mergeModelMatsWithFixing(boxMin, boxMax, Mats(n, a), q, Mats(n, b), q, 0.0, 0.5, &fixUsed);
  ASSERT_TRUE(fixUsed);
  const Mats plain = mergeModelMats(Mats(n, a), q, Mats(n, b), q, 0.0, 0.5);
  const glm::vec3 centreA = math::transform(centre, a), centreB = math::transform(centre, b);
  const glm::vec3 originA(a[3]), originB(b[3]);
  // The first and last frames are left out: there the merge equals a pass, so the centre sits on
  // its segment with or without the fix and the last check could not hold.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    SCOPED_TRACE(k);
    EXPECT_LT(distanceToSegment(math::transform(centre, fixed[k]), centreA, centreB), 1e-4f);
    EXPECT_LT(distanceToSegment(glm::vec3(plain[k][3]), originA, originB), 1e-5f);
    // Without the fix the far-off centre swings well off its segment.
    EXPECT_GT(distanceToSegment(math::transform(centre, plain[k]), centreA, centreB), 0.5f);
  }
}

TEST(Transforms, GlobalTransformFixedBonesPlain) {
  test::Rng rng(8);
  const std::size_t n = 11, transforms = 4;
  std::vector<Mats> first(transforms), second(transforms);
  Doubles q1, q2;
  for (std::size_t t = 0; t < transforms; ++t) {
    const Passes p = makePasses(rng, n);
    first[t] = p.first;
    second[t] = p.second;
    q1 = p.q1;
    q2 = p.q2;
  }
  // Frame 4 had 0.64 and frame 5 has 0.55, so 0.2 makes the quality dip and then rise again.
  q1[4] = 0.2;  // recovering qualities are part of the shared plan
  const glm::vec3 boxMin(2, -1, -1), boxMax(4, 1, 1);
  bool fixUsed = false;
  const std::vector<Mats> merged =
      mergeTransforms(first, second, q1, q2, 0.5, boxMin, boxMax, &fixUsed);
  EXPECT_TRUE(fixUsed);
  ASSERT_EQ(merged.size(), transforms);
  EXPECT_EQ(merged[0], mergeModelMatsWithFixing(boxMin, boxMax, first[0], q1, second[0], q2, 0.0,
                                                0.5, nullptr));
  for (std::size_t t = 1; t < transforms; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(merged[t], mergeModelMats(first[t], q1, second[t], q2, 0.0, 0.5));
    // Guards the check above: the fix would alter this transform, so equality with the plain merge
    // means that it was not applied.
    EXPECT_NE(merged[t], mergeModelMatsWithFixing(boxMin, boxMax, first[t], q1, second[t], q2, 0.0,
                                                  0.5, nullptr));
  }
  // Starts true, so the call has to write false even when there is nothing to merge; qualities
  // without transforms are no error.
  bool untouched = true;
  EXPECT_TRUE(mergeTransforms({}, {}, q1, q2, 0.5, boxMin, boxMax, &untouched).empty());
  EXPECT_FALSE(untouched);
}

TEST(Transforms, MisshapenPassesThrow) {
  test::Rng rng(9);
  const Passes p = makePasses(rng, 6);
  const Mats shorter(p.first.begin(), p.first.end() - 1);
  struct Case {
    const char* name;
    std::vector<Mats> first, second;
    Doubles q1, q2;
  };
  // The passes have 6 frames and shorter has 5, so each of the first four rows breaks one
  // agreement of counts. In the last row all counts agree; a single frame is refused for being too
  // few.
  const Case cases[] = {
      {"fewer backward transforms", {p.first, p.first}, {p.second}, p.q1, p.q2},
      {"a bone with a frame missing", {p.first, shorter}, {p.second, p.second}, p.q1, p.q2},
      {"the global transform with a frame missing", {p.first}, {shorter}, p.q1, p.q2},
      {"qualities of another length", {p.first}, {p.second}, p.q1, Doubles(5, 1.0)},
      {"one frame", {Mats(1)}, {Mats(1)}, {1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool fixUsed = false;
    EXPECT_THROW(
        mergeTransforms(c.first, c.second, c.q1, c.q2, 0.5, {2, -1, -1}, {4, 1, 1}, &fixUsed),
        MergingException);
  }
  EXPECT_THROW(mergeModelMatsWithFixing({2, -1, -1}, {4, 1, 1}, p.first, p.q1, shorter, p.q2, 0.0,
                                        0.5, nullptr),
               MergingException);
  EXPECT_THROW(mergeFocalLengths({50, 50}, {1, 1}, {60}, {1}, 0.0, 0.5), MergingException);
}

}  // namespace
}  // namespace ot::merging
