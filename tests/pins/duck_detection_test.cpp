// The feature detection of the automatic keyframe against the truth of the
// duck frames (tests/pins/duck_truth.h): every keypoint of keyframe 1 that
// lies on the duck is lifted onto the mesh with the true pose, and its true
// position in another frame is the projection of that surface point with
// that frame's true pose. A match is correct when the frame's keypoint lies
// within 3 px of it. These figures separate the causes of a poor automatic
// keyframe: too few correct matches (the object and the detector), a
// consensus that drops them, a convention mismatch between keypoints and
// projections, or the edge refinement. The detection itself has no clock
// in it, so everything here is deterministic.
//
// Measured (640 x 480, the duck about 200 px high; "repeatable": keyframe
// points with a frame keypoint within 3 px of their true position):
//   frame 3 (2 deg):  57 keyframe points on the duck, 46 matches, 39 correct;
//                     the consensus keeps all 39 among its 46 pairs (the
//                     other 7 lie on the outline, which is no fixed surface
//                     point); detection 0.66 deg; a PnP on the 39 correct
//                     ones alone 0.06 deg.
//   frame 20 (20 deg): 23 repeatable points, none with a descriptor near its
//                     partner's (Hamming 100 to 269 of 486 bits: the duck's
//                     few textured spots, the eye, the beak's edge and the
//                     wing's shading, are round blobs whose orientation, and
//                     with it the rotation-invariant descriptor, does not
//                     survive the turn); 14 matches, none correct; the
//                     consensus takes 12 of them, a pose 10.1 deg off.
//                     OpenCV's AKAZE + BFMatcher + solvePnPRansac on the same
//                     frames does no better (see the benchmark).
// Frames rendered with the depth test reversed show the duck's far side
// through its near side: its texture then moves against the surface the
// poses describe (frame 3: 36 correct matches, PnP on them 1.12 deg), which
// the bounds below catch.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "adjust/features/frame_detection_data.h"
#include "adjust/features/keyframe_matching.h"
#include "adjust/features/pose_from_matches.h"
#include "core/scene/mvp.h"
#include "ndk/Node.h"
#include "ndk/testing/TestHost.h"
#include "ndk/testing/Viewer.h"
#include "pins/stakerig_node.h"
#include "solvers/lsq/loss_function.h"
#include "solvers/pnp/closed_form_pose.h"
#include "solvers/pnp/rigid_pose_solvers.h"
#include "tests/pins/duck_truth.h"
#include "tests/support/scenes.h"

namespace {

using features::details::FrameData;
using features::details::imagePointOf;

constexpr float kCorrectPx = 3.0f;

pinstest::DuckTruth& truth() {
  static pinstest::DuckTruth t;
  return t;
}

glm::vec2 project(const cn::scene::Mvp& m, const glm::vec3& p) {
  const glm::vec4 q = m.projection * m.view * m.model * glm::vec4(p, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

struct MatchFigures {
  std::size_t onDuck = 0;
  std::size_t matches = 0;
  std::vector<cn::pnp::PointPair> correct;
  features::details::PositionRecord detection;
  std::size_t detectionCorrect = 0;
};

class DuckDetectionTest : public ::testing::Test {
 protected:
  DuckDetectionTest() { host.loadPlugin(CORVANTA_PLUGIN); }

  void SetUp() override {
    std::string why;
    if (!ndk::testing::Viewer::available(&why)) GTEST_SKIP() << why;
    const pinstest::DuckScene scene = pinstest::makeDuckScene(host, truth());
    ASSERT_TRUE(truth().ok) << truth().why;
    node = scene.node;
    key = features::computeKeyFrameData(truth().frames[0], {});
  }

  sr::StakerigNode& op() { return *static_cast<sr::StakerigNode*>(node->uiOp()); }

  // The view of truth frame i, through the node's camera.
  cn::scene::Mvp mvpAt(int i) {
    cn::scene::Mvp m;
    m.model = truth().models[i] * truth().initial;
    m.view = op().cameraInputComponent().cameraViewMatAt(1.0);
    m.inverseView = glm::inverse(m.view);
    m.projection = op().cameraInputComponent().cameraProjMatAt(1.0);
    return m;
  }

  features::details::UnprojectedKeyPoints lifted() {
    return features::details::unproject(FrameData(key), truth().geo, {}, mvpAt(0), pinstest::kDuckW,
                                        pinstest::kDuckH);
  }

  // Matches and detection of keyframe 1 against truth frame i.
  MatchFigures figuresAt(int i) {
    MatchFigures f;
    const features::FrameDetectionData frame = features::computeKeyFrameData(truth().frames[i], {});
    const cn::scene::Mvp truthMvp = mvpAt(i);
    const auto u = lifted();
    f.onDuck = u.objectPoints.size();
    const FrameData frameData(frame);
    const auto matches = features::details::findMatches(u.frameData, frameData);
    f.matches = matches.size();
    for (const auto& m : matches) {
      const glm::vec2 at = imagePointOf(frame.keyPoints[m.secondIdx]);
      const glm::vec3& o = u.objectPoints[m.firstIdx];
      if (glm::length(project(truthMvp, o) - at) < kCorrectPx) f.correct.emplace_back(at, o);
    }
    const std::vector<features::details::KeyFrameInfo> infos{{1.0, mvpAt(0), FrameData(key)}};
    f.detection = features::details::detectPositionImpl(truthMvp, truth().geo, {}, frameData,
                                                        pinstest::kDuckW, pinstest::kDuckH, infos,
                                                        {}, {});
    for (const auto& p : f.detection.pairs)
      if (glm::length(project(truthMvp, p.objectPoint()) - p.imagePoint()) < kCorrectPx)
        ++f.detectionCorrect;
    return f;
  }

  ndk::testing::TestHost host;
  ndk::testing::NodeRef node = nullptr;
  features::FrameDetectionData key;
};

// Lifting and projection share one pixel frame: every keyframe keypoint
// kept on the duck is lifted to the surface point that the keyframe's pose
// projects back onto the keypoint's image point. Rows counted from the top
// instead of the bottom, or pixel centres on whole numbers on one side,
// miss by rows or by 0.7 px.
TEST_F(DuckDetectionTest, KeyframePointsLiftToWhereTheKeyframeShowsThem) {
  const auto u = lifted();
  ASSERT_GE(u.objectPoints.size(), 40u);
  const cn::scene::Mvp key0 = mvpAt(0);
  for (std::size_t i = 0; i < u.objectPoints.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(glm::length(project(key0, u.objectPoints[i]) - imagePointOf(u.frameData.keyPoints[i])),
              0.01f);
  }
}

// Two degrees on, most matches are true, the consensus keeps every one of
// them, and its pose is as good as a PnP on the true matches alone.
TEST_F(DuckDetectionTest, TwoDegreesOnTheConsensusKeepsTheCorrectMatches) {
  const MatchFigures f = figuresAt(2);
  std::printf(
      "[ detection ] frame 3: %zu keyframe points on the duck, %zu matches, %zu correct; "
      "consensus %zu pairs, %zu correct\n",
      f.onDuck, f.matches, f.correct.size(), f.detection.pairs.size(), f.detectionCorrect);
  ASSERT_GE(f.correct.size(), 30u);
  EXPECT_GE(double(f.correct.size()), 0.8 * double(f.matches));
  ASSERT_TRUE(f.detection.found);
  EXPECT_GE(f.detectionCorrect, f.correct.size());

  // The pose from the correct matches only: EPnP, then least squares.
  const cn::scene::Mvp truthMvp = mvpAt(2);
  cn::scene::Mvp start = truthMvp;
  start.model = mvpAt(0).model;
  start.model = cn::pnp::solveEPnP(f.correct, start);
  const cn::pnp::LossList plain{boost::shared_ptr<cn::pnp::LossFunction>()};
  const glm::mat4 fromCorrect =
      cn::pnp::solvePnP(f.correct, start, {}, plain, {}, cn::pnp::SmoothingConfig());
  const double correctErr = test::rotationErrorDeg(fromCorrect, truthMvp.model);
  const double detectedErr = test::rotationErrorDeg(f.detection.model, truthMvp.model);
  std::printf("[ detection ] frame 3: detected pose %.3f deg off, PnP on the correct matches %.3f deg\n",
              detectedErr, correctErr);
  EXPECT_LT(correctErr, 0.3);
  // The consensus' outline points cost the detection more than half a
  // degree; the edge refinement takes it from there.
  EXPECT_LT(detectedErr, 1.0);
}

// Twenty degrees on, the figures above (printed) show a detection starved of
// correct matches. What holds whatever they are: the detection is
// repeatable, pairs and pose alike, so that the automatic keyframe's result
// differs between runs only by its edge refinement's clock.
TEST_F(DuckDetectionTest, TwentyDegreesOnTheDetectionIsRepeatable) {
  const MatchFigures f = figuresAt(1);
  const cn::scene::Mvp truthMvp = mvpAt(1);
  std::printf(
      "[ detection ] frame 20: %zu keyframe points on the duck, %zu matches, %zu correct; "
      "consensus %zu pairs, %zu correct, pose %.3f deg off\n",
      f.onDuck, f.matches, f.correct.size(), f.detection.pairs.size(), f.detectionCorrect,
      f.detection.found ? test::rotationErrorDeg(f.detection.model, truthMvp.model) : -1.0);
  ASSERT_TRUE(f.detection.found);
  const MatchFigures again = figuresAt(1);
  ASSERT_EQ(again.detection.pairs.size(), f.detection.pairs.size());
  for (std::size_t i = 0; i < f.detection.pairs.size(); ++i) {
    EXPECT_EQ(again.detection.pairs[i].imagePoint(), f.detection.pairs[i].imagePoint()) << i;
    EXPECT_EQ(again.detection.pairs[i].objectPoint(), f.detection.pairs[i].objectPoint()) << i;
  }
  EXPECT_EQ(again.detection.model, f.detection.model);
}

}  // namespace
