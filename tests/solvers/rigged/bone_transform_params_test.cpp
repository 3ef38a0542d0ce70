/*
 * Checks the conversions between poses, flat parameter vectors and matrices that the rigged
 * solvers build on. A flat vector holds six values per transform, three angles and then three
 * translations, with the global transform first and bone b starting at index 6 * (b + 1). A mask
 * over that vector splits it into free and fixed values, and merging must restore the full order.
 * The last tests cover splitting a matrix into a rigid part and a shape, and reading a pose from
 * text.
 */
#include "solvers/rigged/bone_transform_params.h"

#include <cmath>
#include <cstdint>
#include <sstream>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/math/geometry_math.h"
#include "tests/support/rigs.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The count is 6 * (bones + 1), so no bones still leaves the 6 global values and 30 bones give
// 186.
TEST(BoneTransformParams, ParamCountCoversGlobalAndBones) {
  EXPECT_EQ(rg::details::calcParamCount(0), 6u);
  EXPECT_EQ(rg::details::calcParamCount(30), 186u);
}

TEST(BoneTransformParams, ParamsToMatrixIsTranslationTimesRotation) {
  const std::vector<double> zeros(6, 0.0);
  EXPECT_EQ(rg::details::paramsToMatrix(zeros.begin()), glm::dmat4(1.0));

  const std::vector<double> params{0.0, 0.0, PI / 2, 1.0, 2.0, 3.0};
  // The quarter turn about z takes (1, 0, 0) to (0, 1, 0), and the translation then gives (1, 3,
  // 3). Translating first would give another point, so this pins the order.
  const glm::dvec4 p = rg::details::paramsToMatrix(params.begin()) * glm::dvec4(1, 0, 0, 1);
  EXPECT_NEAR(p.x, 1.0, 1e-6);
  EXPECT_NEAR(p.y, 3.0, 1e-6);
  EXPECT_NEAR(p.z, 3.0, 1e-6);
  EXPECT_EQ(p.w, 1.0);

  // Values enter rounded to single precision, as the float matrix is built.
  const std::vector<double> fine{0.1, -0.2, 0.3, 1.0000000001, 2.0, 3.0};
  // 1.0000000001 has no float of its own and becomes 1.0f, which is why the plain 1 here can be
  // compared exactly.
  const glm::mat4 expected = math::toMat4<float>(glm::vec3(0.1f, -0.2f, 0.3f), glm::vec3(1, 2, 3));
  EXPECT_EQ(rg::details::paramsToMatrix(fine.begin()), glm::dmat4(expected));

  const std::vector<double> two{0, 0, 0, 1, 2, 3, 0.1, -0.2, 0.3, 1, 2, 3};
  const auto mats = rg::details::paramsToMatrices(two.begin(), two.end());
  ASSERT_EQ(mats.size(), 2u);
  EXPECT_EQ(mats[1], glm::dmat4(expected));
}

TEST(BoneTransformParams, MergeParamsInterleavesFixedAndFreeValues) {
  {
    SCOPED_TRACE("all free");
    std::vector<double> out;
    std::vector<std::size_t> toAll, toFree;
    // The arguments are free values, fixed values and the mask. toAll maps a free index to its
    // place in the full vector, and toFree maps back.
    rg::details::mergeParams({4, 5, 6}, {}, {false, false, false}, out, &toAll, &toFree);
    EXPECT_EQ(out, (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(toAll, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(toFree, (std::vector<std::size_t>{0, 1, 2}));
  }
  {
    SCOPED_TRACE("mixed");
    std::vector<double> out;
    std::vector<std::size_t> toAll, toFree;
    rg::details::mergeParams({7, 9}, {2}, {false, true, false}, out, &toAll, &toFree);
    EXPECT_EQ(out, (std::vector<double>{7, 2, 9}));
    // The free values 7 and 9 land at full indices 0 and 2. Index 1 is fixed and has no free
    // index, which SIZE_MAX marks; it must not be used as a subscript.
    EXPECT_EQ(toAll, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(toFree, (std::vector<std::size_t>{0, SIZE_MAX, 1}));
  }
}

TEST(BoneTransformParams, SplitFixesBonesThatMoveNoSurfacePoint) {
  test::RigOptions options;
  options.bones = 4;
  // With one influence per point, a point follows its own bone and that bone's ancestors, so the
  // set of bones that matter can be told exactly.
  options.influences = 1;
  const test::SyntheticRig rig = test::makeRig(options, 3);
  // Only points of bone 1: bones 0 (its ancestor) and 1 stay free, 2 and 3 are fixed.
  std::vector<rg::SurfacePoint> points;
  for (std::size_t i = 0; i < rig.surfacePoints.size(); ++i)
    if (rig.surfacePointBone[i] == 1) points.push_back(rig.surfacePoints[i]);
  ASSERT_FALSE(points.empty());

  rg::DecomposedTransformations pose;
  // Five transforms: the global one and four bones. Values differ with t so that a swap between
  // transforms would show.
  for (std::size_t t = 0; t < 5; ++t)
    pose.emplace_back(glm::vec3(0.1f * t, 0.2f, 0.3f), glm::vec3(1.0f, 2.0f * t, 3.0f));
  std::vector<bool> mask(30, false);
  mask[1] = true;   // a global angle
  mask[10] = true;  // bone 0's y translation
  const rg::detail::SplittedParams split = rg::detail::createSplittedParams(rig.holder, points, pose, mask);

  for (std::size_t k = 0; k < 30; ++k) {
    SCOPED_TRACE(k);
    // Bone 2 starts at 6 * (2 + 1) = 18, so everything from there on belongs to bones 2 and 3,
    // which move none of the points. Indices 1 and 10 come from the caller's mask and must
    // survive.
    const bool expected = k == 1 || k == 10 || k >= 18;
    EXPECT_EQ(split.fixedMask[k], expected);
  }
  // The global transform and bones 0 and 1 hold 18 values, less the 2 masked ones: 16 free. The 12
  // values of bones 2 and 3 plus those 2 make 14 fixed.
  EXPECT_EQ(split.notFixedParams.size(), 16u);
  EXPECT_EQ(split.fixedParams.size(), 14u);

  // Merging gives the pose back in full order; the free entries are those
  // decomposedTransformationsToParams picks.
  const std::vector<double> full = rg::detail::mergeParams(split);
  ASSERT_EQ(full.size(), 30u);
  for (std::size_t t = 0; t < 5; ++t)
    for (std::size_t c = 0; c < 3; ++c) {
      // Exact comparison works because every float converts to double without loss.
      EXPECT_EQ(full[6 * t + c], static_cast<double>(pose[t].first[static_cast<int>(c)]));
      EXPECT_EQ(full[6 * t + 3 + c], static_cast<double>(pose[t].second[static_cast<int>(c)]));
    }
  EXPECT_EQ(rg::detail::decomposedTransformationsToParams(pose, split.fixedMask), split.notFixedParams);
  EXPECT_TRUE(rg::detail::decomposedTransformationsToParams({}, {}).empty());
  EXPECT_EQ(rg::detail::paramsToDecomposedTransformations(full), pose);
}

TEST(BoneTransformParams, MatsToDecomposedKeepsRotationAndTranslation) {
  const glm::mat4 global = math::toMat4<float>(glm::vec3(0.1f, -0.2f, 0.3f), glm::vec3(1, 2, 3));
  const glm::mat4 bone = math::toMat4<float>(glm::vec3(-0.5f, 0.4f, 1.0f), glm::vec3(0, 1, 0));
  // A scaled and sheared bone: the rotation is recovered, not garbled.
  glm::mat4 shape(1.0f);
  shape[0][0] = 2.0f;
  shape[1][1] = 0.5f;
  shape[1][0] = 0.25f;
  // The shape stands on the right, so it leaves the translation column alone and both bones must
  // yield the same angles.
  const auto pose = rg::detail::matsToDecomposed(global, {bone, bone * shape});
  ASSERT_EQ(pose.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    const glm::vec3 angles = t == 0 ? glm::vec3(0.1f, -0.2f, 0.3f) : glm::vec3(-0.5f, 0.4f, 1.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pose[t].first[c], angles[c], 1e-5);
  }
  const auto parts = rg::details::splitRigidAndShape(bone * shape);
  // Angles alone could look right while the shape was wrong, so the product of both parts has to
  // give the input matrix back.
  const glm::mat4 rebuilt = math::toMat4<float>(parts.rigid.first, parts.rigid.second) * parts.shape;
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(rebuilt[c][r], (bone * shape)[c][r], 1e-5);
  // A mirrored matrix keeps a proper rotation and puts the mirror in the shape.
  glm::mat4 mirror(1.0f);
  // A mirror has determinant -1 and no rotation can express it, so the sign has to end up in the
  // shape.
  mirror[2][2] = -1.0f;
  const auto mirrored = rg::details::splitRigidAndShape(bone * mirror);
  EXPECT_LT(mirrored.shape[2][2], 0.0f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mirrored.rigid.first[c], pose[1].first[c], 1e-5);
}

// This file stays outside namespace rg: `text >> pose` compiles only if
// argument-dependent lookup finds rg's operator>>.
TEST(BoneTransformParams, ReadsPoseTextInGroupsOfSixAndNothingElse) {
  using Pose = rg::DecomposedTransformations;
  const Pose one = {{glm::vec3(0.0f), glm::vec3(1, 2, 3)}};
  const Pose two = {{glm::vec3(0.5f, 0, 0), glm::vec3(1, 2, 3)},
                    {glm::vec3(0, 0.25f, 0), glm::vec3(4, 5, 6)}};
  struct Case {
    const char* name;
    const char* text;
    // An empty pose doubles as the refusal mark, so an empty text and a malformed one cannot be
    // told apart by the result.
    Pose expected;  // empty: refused
  };
  const Case cases[] = {
      {"one transform", "0 0 0 1 2 3", one},
      {"blanks around", "  0 0 0\t1 2 3 \n", one},
      {"two transforms", "0.5 0 0 1 2 3\n0 0.25 0 4 5 6", two},
      {"empty", "", {}},
      {"five numbers", "0 0 0 1 2", {}},
      {"seven numbers", "0 0 0 1 2 3 4", {}},
      {"trailing word", "0 0 0 1 2 3 end", {}},
      {"trailing letter glued to a number", "0 0 0 1 2 3x", {}},
      {"trailing sign", "0 0 0 1 2 3 -", {}},
      {"trailing exponent", "0 0 0 1 2 3 4e", {}},
      {"word in the middle", "0 0 0 a 1 2 3", {}},
      {"comma decimal in the C locale", "0 0 0 1,5 2 3", {}},
      {"beyond float range", "0 0 0 1 2 1e40", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream text(c.text);
    // The target starts with a stale transform. It must be replaced on success and cleared on
    // refusal, not appended to or left in place.
    Pose pose = {{glm::vec3(9.0f), glm::vec3(9.0f)}};
    text >> pose;
    EXPECT_EQ(pose, c.expected);
    // This holds for accepted texts too, so a caller has to test whether the pose is empty and
    // cannot rely on the stream state.
    EXPECT_TRUE(text.fail());  // reading ends only on a failed read
  }
}

}  // namespace
