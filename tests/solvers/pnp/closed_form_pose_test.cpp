#include "solvers/pnp/closed_form_pose.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include "solvers/pnp/detail/epnp.h"

#include "tests/solvers/pnp/pnp_test_util.h"
#include "tests/support/scenes.h"

namespace cn::pnp {
namespace {

using pnptest::bitEqual;
using pnptest::toPairs;
using pnptest::withModel;

glm::vec2 projectPoint(const scene::Mvp& mvp, const glm::vec3& p) {
  const glm::vec4 q = mvp.projection * mvp.view * mvp.model * glm::vec4(p, 1.0f);
  return {q.x / q.w, q.y / q.w};
}

glm::vec3 toCamera(const scene::Mvp& mvp, const glm::vec3& p) {
  return glm::vec3(mvp.view * mvp.model * glm::vec4(p, 1.0f));
}

TEST(ClosedFormPose, CvCalibrationOfAPixelProjectionIsTheCameraMatrix) {
  const auto k = detail::toCvCalibration(test::pixelProjection(800.0f, 320.0f, 240.0f));
  const std::array<double, 9> expected = {800, 0, 320, 0, 800, 240, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(k[i], expected[i], 1e-3) << i;
}

TEST(ClosedFormPose, EPnPRecoversExactPoseFromAnyStart) {
  test::SceneOptions options;
  options.points = 6;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const auto scene = test::makeScene(options, seed);
    test::Rng rng(seed);
    const glm::mat4 starts[] = {glm::mat4(1.0f),
                                test::perturbPose(scene.mvp.model, 120.0, 3.0, rng)};
    for (const glm::mat4& start : starts) {
      SolveStatus status = SolveStatus::Failed;
      const glm::mat4 model = solveEPnP(toPairs(scene), withModel(scene.mvp, start), &status);
      EXPECT_EQ(status, SolveStatus::Solved);
      EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 0.05);
      EXPECT_LT(test::translationError(model, scene.mvp.model),
                1e-3 * std::abs(scene.mvp.model[3][2]) + 1e-2);
    }
  }
}

TEST(ClosedFormPose, EPnPOnNoisyPointsIsClose) {
  test::SceneOptions options;
  options.points = 50;
  options.noisePx = 1.0;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const auto scene = test::makeScene(options, seed);
    const glm::mat4 model = solveEPnP(toPairs(scene), withModel(scene.mvp, glm::mat4(1.0f)));
    EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 1.0) << seed;
  }
}

TEST(ClosedFormPose, EPnPRefusesBadInput) {
  test::SceneOptions options;
  options.points = 6;
  const auto scene = test::makeScene(options, 3);
  auto pairs = toPairs(scene);
  auto nanPairs = pairs;
  nanPairs[2] = PointPair({NAN, 0.0f}, {0, 0, 0});
  const std::pair<const char*, std::vector<PointPair>> cases[] = {
      {"no pairs", {}},
      {"three pairs", {pairs.begin(), pairs.begin() + 3}},
      {"NaN", nanPairs},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    SolveStatus status = SolveStatus::Solved;
    EXPECT_TRUE(bitEqual(solveEPnP(input, scene.mvp, &status), scene.mvp.model));
    EXPECT_EQ(status, SolveStatus::BadInput);
  }
}

TEST(ClosedFormPose, P1PMovesOntoTheRayAtTheSameDepth) {
  const auto scene = test::makeScene(test::SceneOptions(), 7);
  const glm::vec3 x = scene.object[0];
  const glm::vec2 pin = projectPoint(scene.mvp, x) + glm::vec2(40.0f, -25.0f);
  const glm::mat4 model = solveP1P(PointPair(pin, x), scene.mvp);
  const scene::Mvp moved = withModel(scene.mvp, model);
  const glm::vec2 reached = projectPoint(moved, x);
  EXPECT_NEAR(reached.x, pin.x, 1e-2);
  EXPECT_NEAR(reached.y, pin.y, 1e-2);
  EXPECT_NEAR(toCamera(moved, x).z, toCamera(scene.mvp, x).z,
              1e-4 * std::abs(toCamera(scene.mvp, x).z));
  EXPECT_LT(test::rotationErrorDeg(model, scene.mvp.model), 1e-3);  // translation only

  // A pin that is already hit leaves the pose as it is.
  const glm::mat4 same = solveP1P(PointPair(projectPoint(scene.mvp, x), x), scene.mvp);
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(same[c][r], scene.mvp.model[c][r], 1e-4);
}

struct P2PSetup {
  test::SyntheticScene scene;
  PointPair moving;  // the pin with the larger error
  PointPair anchor;
};

// Anchor exactly hit; the other pin `offset` pixels from its projection.
P2PSetup makeP2P(std::uint64_t seed, glm::vec2 offset) {
  test::SceneOptions options;
  options.points = 2;
  P2PSetup s{test::makeScene(options, seed), {}, {}};
  const glm::vec3 xa = s.scene.object[0], xb = s.scene.object[1];
  s.anchor = PointPair(projectPoint(s.scene.mvp, xb), xb);
  s.moving = PointPair(projectPoint(s.scene.mvp, xa) + offset, xa);
  return s;
}

void expectP2PResult(const P2PSetup& s, const glm::mat4& model) {
  const scene::Mvp moved = withModel(s.scene.mvp, model);
  const glm::vec2 anchorNow = projectPoint(moved, s.anchor.objectPoint());
  EXPECT_NEAR(anchorNow.x, s.anchor.imagePoint().x, 2e-2);
  EXPECT_NEAR(anchorNow.y, s.anchor.imagePoint().y, 2e-2);
  const glm::vec2 movingNow = projectPoint(moved, s.moving.objectPoint());
  EXPECT_NEAR(movingNow.x, s.moving.imagePoint().x, 5e-2);
  EXPECT_NEAR(movingNow.y, s.moving.imagePoint().y, 5e-2);
  // Rigid: distances within the object are kept.
  EXPECT_NEAR(glm::length(toCamera(moved, s.moving.objectPoint()) -
                          toCamera(moved, s.anchor.objectPoint())),
              glm::length(s.moving.objectPoint() - s.anchor.objectPoint()), 1e-3);
}

TEST(ClosedFormPose, P2PKeepsTheAnchorAndReachesTheOtherPin) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const P2PSetup s = makeP2P(seed, {30.0f, -12.0f});
    const glm::mat4 ab = solveP2P(s.moving, s.anchor, s.scene.mvp);
    const glm::mat4 ba = solveP2P(s.anchor, s.moving, s.scene.mvp);
    expectP2PResult(s, ab);
    EXPECT_TRUE(bitEqual(ab, ba));
  }
}

TEST(ClosedFormPose, P2PTurnsBeyondNinetyDegrees) {
  // The pin on the opposite side of the anchor: a turn of about 180 degrees
  // about the anchor's line of sight.
  test::SceneOptions options;
  options.points = 2;
  const auto scene = test::makeScene(options, 11);
  const glm::vec3 xa = scene.object[0], xb = scene.object[1];
  const glm::vec2 pb = projectPoint(scene.mvp, xb);
  const glm::vec2 pa = projectPoint(scene.mvp, xa);
  P2PSetup s{scene, PointPair(pb - 0.8f * (pa - pb), xa), PointPair(pb, xb)};
  expectP2PResult(s, solveP2P(s.moving, s.anchor, scene.mvp));
}

TEST(ClosedFormPose, P2PDegenerateLinesOfSightStayFinite) {
  test::SceneOptions options;
  options.points = 2;
  const auto scene = test::makeScene(options, 13);
  const glm::vec3 xb = scene.object[1];
  const glm::vec2 pb = projectPoint(scene.mvp, xb);
  const PointPair anchor(pb, xb);

  // The other pin dragged onto the anchor's pixel: the pose stays.
  const PointPair onAnchorRay(pb, scene.object[0]);
  EXPECT_TRUE(bitEqual(solveP2P(onAnchorRay, anchor, scene.mvp), scene.mvp.model));

  // The other object point on the anchor's line of sight (behind it): no
  // rotation about that line moves it; the pin is reached by translation.
  const glm::vec3 camB = toCamera(scene.mvp, xb);
  const glm::vec3 camA = camB * 1.3f;
  const glm::vec3 xa =
      glm::vec3(glm::inverse(scene.mvp.view * scene.mvp.model) * glm::vec4(camA, 1.0f));
  const PointPair behind(pb + glm::vec2(25.0f, 10.0f), xa);
  const glm::mat4 model = solveP2P(behind, anchor, scene.mvp);
  EXPECT_TRUE(pnptest::bitEqual(model, model));  // no NaN (NaN != NaN)
  const glm::vec2 reached = projectPoint(withModel(scene.mvp, model), xa);
  EXPECT_NEAR(reached.x, behind.imagePoint().x, 0.05);
  EXPECT_NEAR(reached.y, behind.imagePoint().y, 0.05);
}

}  // namespace
}  // namespace cn::pnp

namespace cn::pnp {
namespace {

// Our EPnP against OpenCV's on the same points (OpenCV frame), 5 to 8 pairs
// with 1 px noise: as often within 2 degrees of the truth, and as accurate
// on average.
TEST(ClosedFormPose, OwnEPnPMatchesOpenCv) {
  test::Rng rng(99);
  const std::array<double, 9> k = {1500, 0, 960, 0, 1500, 540, 0, 0, 1};
  int oursFailed = 0, cvFailed = 0;
  double sumOurs = 0.0, sumCv = 0.0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 5 + static_cast<std::size_t>(trial % 4);
    const glm::mat4 r = test::randomRotation(rng, M_PI);
    const glm::dvec3 t(rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(4.0, 8.0));
    std::vector<glm::dvec3> object;
    std::vector<glm::dvec2> image;
    std::vector<cv::Point3d> cvObject;
    std::vector<cv::Point2d> cvImage;
    for (std::size_t i = 0; i < n; ++i) {
      const glm::dvec3 p(rng.uniformVec3(-1.0f, 1.0f));
      const glm::dvec3 c = glm::dmat3(glm::mat3(r)) * p + t;
      const glm::dvec2 u(k[0] * c.x / c.z + k[2] + rng.normal(0, 1),
                         k[4] * c.y / c.z + k[5] + rng.normal(0, 1));
      object.push_back(p);
      image.push_back(u);
      cvObject.emplace_back(p.x, p.y, p.z);
      cvImage.emplace_back(u.x, u.y);
    }
    glm::dmat3 rotation;
    glm::dvec3 translation;
    ASSERT_TRUE(detail::epnp(object, image, k, rotation, translation));
    cv::Vec3d rvec, tvec;
    cv::solvePnP(cvObject, cvImage, cv::Matx33d(k.data()), cv::noArray(), rvec, tvec, false,
                 cv::SOLVEPNP_EPNP);
    cv::Matx33d cvR;
    cv::Rodrigues(rvec, cvR);
    glm::mat4 ours(1.0f), theirs(1.0f);
    for (int c = 0; c < 3; ++c)
      for (int row = 0; row < 3; ++row) {
        ours[c][row] = static_cast<float>(rotation[c][row]);
        theirs[c][row] = static_cast<float>(cvR(row, c));
      }
    const bool oursOk = test::rotationErrorDeg(ours, r) <= 2.0;
    const bool cvOk = test::rotationErrorDeg(theirs, r) <= 2.0;
    sumOurs += test::rotationErrorDeg(ours, r);
    sumCv += test::rotationErrorDeg(theirs, r);
    oursFailed += !oursOk;
    cvFailed += !cvOk;
  }
  EXPECT_LE(oursFailed, cvFailed + 1);
  EXPECT_LE(sumOurs, 1.05 * sumCv);
}

// Exactly planar points are outside this EPnP formulation (OpenCV's EPnP,
// which takes them, is as unreliable there): the result is finite.
TEST(ClosedFormPose, EPnPOnPlanarPointsStaysFinite) {
  test::SceneOptions options;
  options.points = 8;
  options.planar = true;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const auto scene = test::makeScene(options, seed);
    SolveStatus status = SolveStatus::Failed;
    const glm::mat4 model =
        solveEPnP(toPairs(scene), withModel(scene.mvp, glm::mat4(1.0f)), &status);
    EXPECT_EQ(status, SolveStatus::Solved);
    EXPECT_TRUE(bitEqual(model, model)) << seed;  // NaN is not equal to itself
  }
}

}  // namespace
}  // namespace cn::pnp
