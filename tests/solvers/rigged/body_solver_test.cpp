/*
 * Checks that solveBodyPnP recovers one set of bone rotations from the matchings of several
 * keyframes, and that BodyLMObjective stacks the residuals of those keyframes in order.
 * makeBodyScene prepares the input: a synthetic rig, a start pose, a true pose, and two keyframes
 * whose image points are projections of the true pose. The tests either solve from the start pose
 * and compare with the truth, or alter the keyframes first and expect the start pose back. The
 * generators take fixed seeds, so a failing scene can be rebuilt from its seed.
 */
#include "solvers/rigged/body_solver.h"

#include <cmath>
#include <limits>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/math/geometry_math.h"
#include "face/model/mw_model.h"
#include "tests/support/rigs.h"
#include "tests/support/scenes.h"

namespace body {
namespace {

// The solver takes a face model, but these tests look at the bones, so a single point at the
// origin is enough. The static local is built on the first call and lives until the program ends,
// which keeps the returned reference valid.
const mn::model::MWModel& faceModel() {
  static const mn::model::MWModel model(std::vector<std::vector<glm::dvec3>>{{glm::dvec3(0.0)}});
  return model;
}

// makeBodyScene fills this by position with the rig first, so a new or reordered member has to be
// matched in its braces.
struct BodyScene {
  test::SyntheticRig rig;
  std::vector<glm::mat4> start;  // given bone transforms
  std::vector<glm::mat4> truth;
  std::vector<mn::solver::KeyFrameMatchings> keyFrames;
};

// Two keyframes that see the body turned by -0.4 and +0.4 rad about the
// vertical (the second also scaled by modelScale), each with half of the
// surface points. boneShape is applied after every bone's rotation.
BodyScene makeBodyScene(std::uint64_t seed, double noisePx, float modelScale, const glm::mat4& boneShape) {
  test::RigOptions options;
  options.bones = 5;
  options.influences = 2;
  options.trianglesPerBone = 20;
  options.surfacePoints = 400;
  BodyScene s{test::makeRig(options, seed), {}, {}, {}};
  // One generator feeds the bone rotations first and the pixel noise afterwards. Changing the
  // order of the draws changes the scene that a given seed produces.
  test::Rng rng(seed + 7);
  const auto rotated = test::randomBoneRotations(s.rig, 20.0 * M_PI / 180.0, rng);
  for (std::size_t b = 0; b < rotated.size(); ++b) {
    // Start and truth carry the same boneShape on the right, so what separates them is the bone
    // rotation that the solver has to find.
    s.start.push_back(s.rig.restLocals[b] * boneShape);
    s.truth.push_back(rotated[b] * boneShape);
  }
  for (int k = 0; k < 2; ++k) {
    mn::solver::KeyFrameMatchings frame;
    frame.mvp = s.rig.mvp;
    frame.mvp.model = glm::rotate(glm::mat4(1.0f), k == 0 ? -0.4f : 0.4f, glm::vec3(0, 1, 0));
    // The scale stands to the right of the rotation, so points are scaled about the model origin
    // before they are turned.
    if (k == 1) frame.mvp.model = frame.mvp.model * glm::scale(glm::mat4(1.0f), glm::vec3(modelScale));
    std::vector<rg::SurfacePoint> points;
    // Keyframe 0 takes points 0, 2, 4 and so on, keyframe 1 takes 1, 3, 5. No point is seen twice,
    // so a fit that used one keyframe would ignore half of the data.
    for (std::size_t i = static_cast<std::size_t>(k); i < s.rig.surfacePoints.size(); i += 2)
      points.push_back(s.rig.surfacePoints[i]);
    const auto images = test::projectRig(s.rig, frame.mvp.model, s.truth, points, noisePx, rng);
    for (std::size_t i = 0; i < points.size(); ++i) frame.matchings.push_back({images[i], points[i]});
    s.keyFrames.push_back(frame);
  }
  return s;
}

TEST(SolveBodyPnP, FitsSharedBoneRotationsToSeveralKeyFrames) {
  // glm indexes the column first, so shape[1][0] adds a share of y to x: (x, y, z) becomes (1.2x +
  // 0.1y, 0.9y, z).
  glm::mat4 shape(1.0f);
  shape[0][0] = 1.2f;
  shape[1][1] = 0.9f;
  shape[1][0] = 0.1f;
  struct Case {
    const char* name;
    float modelScale;
    glm::mat4 boneShape;
  };
  const Case cases[] = {{"rigid", 1.0f, glm::mat4(1.0f)}, {"scaled model and sheared bones", 1.5f, shape}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BodyScene s = makeBodyScene(4, 1.0, c.modelScale, c.boneShape);
    const std::vector<double> args{0.5, -1.0};
    const BodySolveResult result = solveBodyPnP(s.rig.holder, faceModel(), args, s.start, s.keyFrames, 3);
    ASSERT_EQ(result.boneTransforms.size(), 5u);
    EXPECT_EQ(result.modelArgs, args);
    ASSERT_EQ(result.modelMats.size(), 2u);
    // Compared exactly, including the 1.5 scale of the second case: the fit moves bones and hands
    // each keyframe's model matrix back as given.
    EXPECT_EQ(result.modelMats[1], s.keyFrames[1].mvp.model);
    for (std::size_t b = 0; b < 5; ++b) {
      SCOPED_TRACE(b);
      // Rotations recovered (the pull toward the start is weak against
      // 400 reprojection rows), translation and shape kept.
      EXPECT_LT(test::rotationErrorDeg(result.boneTransforms[b], s.truth[b]), 2.0);
      for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 3; ++row)
          EXPECT_NEAR(result.boneTransforms[b][col][row], s.truth[b][col][row], 0.05f);
      // Exact equality is intended. Translations are not fitted, so even a rounding error from
      // taking the matrix apart and rebuilding it would fail here.
      EXPECT_EQ(glm::vec3(result.boneTransforms[b][3]), glm::vec3(s.start[b][3]));
    }
  }
}

TEST(SolveBodyPnP, ReturnsTheGivenBonesWhenNothingIsFitted) {
  const BodyScene s = makeBodyScene(5, 0.0, 1.0f, glm::mat4(1.0f));
  auto empty = s.keyFrames;
  for (auto& frame : empty) frame.matchings.clear();
  auto nan = s.keyFrames;
  // A single bad coordinate in the second keyframe is enough to drop the whole fit; the first
  // keyframe is not solved by itself.
  nan[1].matchings[3].imgPos.y = std::numeric_limits<float>::quiet_NaN();
  auto outside = s.keyFrames;
  // Index 1073741824 lies far beyond the rig's points, so the corner has to be refused before it
  // is used to read the geometry.
  outside[0].matchings[0].surfacePoint.pointIdxs[2] = 1u << 30;
  // Four transforms for a rig of five bones. The result must then hold these four, not a list
  // padded to the rig's size.
  const std::vector<glm::mat4> wrongCount(s.start.begin(), s.start.end() - 1);
  struct Case {
    const char* name;
    const std::vector<mn::solver::KeyFrameMatchings>* frames;
    const std::vector<glm::mat4>* bones;
  };
  const Case cases[] = {
      {"no matchings", &empty, &s.start},
      {"NaN image point", &nan, &s.start},
      {"corner beyond the geometry", &outside, &s.start},
      {"wrong bone count", &s.keyFrames, &wrongCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call must return normally for each case: bad input is answered with the given bones and
    // model matrices, not with an exception.
    const BodySolveResult result = solveBodyPnP(s.rig.holder, faceModel(), {}, *c.bones, *c.frames, 0);
    EXPECT_EQ(result.boneTransforms, *c.bones);
    ASSERT_EQ(result.modelMats.size(), c.frames->size());
    for (std::size_t k = 0; k < c.frames->size(); ++k) EXPECT_EQ(result.modelMats[k], (*c.frames)[k].mvp.model);
  }
}

TEST(SolveBodyPnP, ExactMatchingsLeaveTheBonesInPlace) {
  BodyScene s = makeBodyScene(6, 0.0, 1.0f, glm::mat4(1.0f));
  // Matchings of the start pose itself, plus a keyframe without matchings.
  test::Rng rng(1);
  for (auto& frame : s.keyFrames) {
    std::vector<rg::SurfacePoint> points;
    for (const auto& m : frame.matchings) points.push_back(m.surfacePoint);
    const auto images = test::projectRig(s.rig, frame.mvp.model, s.start, points, 0.0, rng);
    for (std::size_t i = 0; i < points.size(); ++i) frame.matchings[i].imgPos = images[i];
  }
  // The empty braces are the matchings. This keyframe adds no residuals but still needs its entry
  // in modelMats, hence the size of 3 below.
  s.keyFrames.push_back(mn::solver::KeyFrameMatchings{{}, s.rig.mvp});
  const BodySolveResult result = solveBodyPnP(s.rig.holder, faceModel(), {}, s.start, s.keyFrames, 0);
  ASSERT_EQ(result.modelMats.size(), 3u);
  for (std::size_t b = 0; b < 5; ++b)
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row)
        EXPECT_NEAR(result.boneTransforms[b][col][row], s.start[b][col][row], 1e-4);
}

TEST(BodyLMObjective, StacksKeyFramesAndRejectsFreeGlobalParameters) {
  const BodyScene s = makeBodyScene(7, 0.0, 1.0f, glm::mat4(1.0f));
  auto frames = s.keyFrames;
  // The empty keyframe goes in the middle, where a wrong offset would also shift the rows of the
  // keyframe behind it.
  frames.insert(frames.begin() + 1, mn::solver::KeyFrameMatchings{{}, s.rig.mvp});
  const auto pose = rg::detail::matsToDecomposed(glm::mat4(1.0f), s.start);
  std::vector<rg::SurfacePoint> all;
  for (const auto& f : frames)
    for (const auto& m : f.matchings) all.push_back(m.surfacePoint);
  const rg::detail::SplittedParams split =
      rg::detail::createSplittedParams(s.rig.holder, all, pose, fixedAllButBoneRotations(5));
  const BodyLMObjective objective(s.rig.holder, split, frames);
  EXPECT_EQ(objective.frames(), 3u);
  const std::size_t m0 = 2 * frames[0].matchings.size();
  // Each matching gives two rows, x and y, and entry k is where keyframe k starts, with the total
  // at the end. With 200 matchings in each of the outer keyframes this reads {0, 400, 400, 800};
  // the repeated value is the empty keyframe.
  EXPECT_EQ(objective.frameOffsets(), (std::vector<std::size_t>{0, m0, m0, m0 + 2 * frames[2].matchings.size()}));
  // Three angles for each of five bones are free, as the mask holds the global parameters and the
  // bone translations.
  EXPECT_EQ(objective.paramCount(), 15u);

  rg::detail::SplittedParams freeGlobal = split;
  // Indices 0 to 5 belong to the global transform, so this frees its third angle. The keyframes
  // bring their own model matrices, and the constructor must refuse a free global parameter.
  freeGlobal.fixedMask[2] = false;
  EXPECT_THROW(BodyLMObjective(s.rig.holder, freeGlobal, frames), rg::RiggedProblemError);
}

}  // namespace
}  // namespace body
