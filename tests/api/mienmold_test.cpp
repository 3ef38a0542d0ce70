#include "api/mienmold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <opencv2/core.hpp>

#include "api/detail/builder_impl.h"
#include "api/detail/mienmold_impl.h"
#include "api/no_progress_callback.h"
#include "core/math/geometry_math.h"
#include "face/solver/model_args_animated_storage.h"
#include "face/solver/rigidity.h"
#include "tests/api/api_fixture.h"
#include "tests/api/threads.h"
#include "texture/skinloom.h"

namespace {

using apitest::faceDataDir;

const glm::mat4 kIdentity(1.0f);

hx::Mienmold newBuilder() { return hx::Mienmold(hx::Mienmold::latestFaceVersion(), faceDataDir()); }

glm::mat4 pose(const glm::vec3& angles, const glm::vec3& translation) {
  return math::toMat4<float>(angles, translation);
}

// Two keyframes of one head, both started from the centred pose, pinned
// toward the truth's poses.
struct Scene {
  hx::Mienmold builder = newBuilder();
  rg::Geo truth = apitest::deformedFace(apitest::someArgs(7));
  glm::mat4 truePose[2] = {pose({0.1f, 0.3f, 0.02f}, {1.0f, -1.0f, -62.0f}),
                           pose({-0.05f, -0.35f, 0.0f}, {-2.0f, 0.5f, -58.0f})};

  explicit Scene(std::size_t pins0, std::size_t pins1 = 0) {
    builder.setProjectionMat(apitest::projection(1500.0f));
    builder.centerModelMat(10);
    builder.centerModelMat(20);
    apitest::pinPoints(builder, 10, apitest::frontPoints(pins0), truth, truePose[0]);
    if (pins1 > 0) apitest::pinPoints(builder, 20, apitest::frontPoints(pins1), truth, truePose[1]);
  }
};

// The arguments as the face modeller's argument text.
std::string argsText(const std::vector<double>& args) {
  mn::sr::ModelArgsAnimatedStorage storage(args.size(), 4);
  storage.setModelArgs(args);
  std::ostringstream text;
  storage.serialize(text, false);
  return text.str();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? NAN : v[v.size() / 2];
}

TEST(MienmoldTest, NewBuilderIsEmpty) {
  const hx::Mienmold builder = newBuilder();
  EXPECT_TRUE(builder.keyframes().empty());
  EXPECT_EQ(builder.keyframesCount(), 0u);
  EXPECT_EQ(builder.projectionMat(), kIdentity);
  for (const int k : {-3, 0, 17}) {
    EXPECT_EQ(builder.modelMat(k), kIdentity);
    EXPECT_EQ(builder.pinsCount(k), 0u);
  }
  const std::vector<bool> masks = builder.masks();
  ASSERT_FALSE(masks.empty());
  EXPECT_EQ(masks, std::vector<bool>(masks.size(), true));
  EXPECT_EQ(builder.masksNames().size(), masks.size());
  EXPECT_EQ(apitest::deformedFace(std::vector<double>(115, 0.0)).pointsCount(),
            builder.appliedArgsModelVertices().size());
  // The node's default: the pins weigh 0.001 / 0.6.
  EXPECT_EQ(builder.currentRigidity(), 0.6);
  EXPECT_EQ(hx::Mienmold::defaultRigidity(), 0.6);
}

// The whole text of a new builder, token by token.
TEST(MienmoldTest, ArchiveOfNewBuilderIsTheDocumentedText) {
  const std::string args = "4 115";
  const std::string expected =
      "22 serialization::archive 10 "
      "0 0 "          // face modeller
      "0 0 "          // builder
      "0 1 0 0 0 0 "  // pins storage: class, its map (class, 0 entries, item version)
      "0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 "  // identity projection
      "0 0 0 0 "                                  // poses
      "0 0 " +                                    // keyframes
      std::to_string(args.size()) +
      " " + args + " 0 1 0.59999999999999998 0\n";
  EXPECT_EQ(newBuilder().serialize(), expected);
}

TEST(MienmoldTest, RefusesVersionsOutsideTheTable) {
  const std::pair<int, std::string> cases[] = {
      {5,
       "Failed to load face data for version 5. Most likely your build is outdated. The last "
       "version available in this build is 4."},
      {0,
       "Failed to load face data for obsolete version 0. You should use an older build to "
       "load this version"},
  };
  for (const auto& [version, message] : cases) {
    SCOPED_TRACE(version);
    try {
      hx::Mienmold builder(version, faceDataDir());
      ADD_FAILURE() << "no exception";
    } catch (const hx::ModelLoadingException& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  EXPECT_THROW(hx::Mienmold(4, faceDataDir() + "/missing"), hx::ModelLoadingException);
}

// Pins are kept per frame whether or not the frame is a keyframe; only
// keyframes' pins are solved. The builder below has pins on frame 10 but
// neither a keyframe nor a pose there (its archive with the pose map and the
// keyframe set emptied).
TEST(MienmoldTest, PinsOfAFrameThatIsNoKeyframeWaitForIt) {
  Scene scene(4);
  scene.builder.removeKeyframe(20);
  const glm::mat4 centred = scene.builder.modelMat(10);
  const std::string text = scene.builder.serialize();
  const std::string projectionEnd = " -0.20002 0 ";
  const std::size_t posesAt = text.find(projectionEnd);
  const std::string keyframes = " 1 0 10 5 4 115 ";
  const std::size_t keyframesAt = text.find(keyframes);
  ASSERT_NE(posesAt, std::string::npos) << text;
  ASSERT_NE(keyframesAt, std::string::npos) << text;
  hx::Mienmold builder = newBuilder();
  ASSERT_TRUE(builder.deserialize(text.substr(0, posesAt) + projectionEnd + "0 0 0 0 0 0 5 4 115 " +
                                  text.substr(keyframesAt + keyframes.size())));
  ASSERT_TRUE(builder.keyframes().empty());
  EXPECT_EQ(builder.pinsCount(10), 4u);
  const std::vector<glm::vec3> shape = builder.appliedArgsModelVertices();
  builder.solveForCurrentPins(10);
  EXPECT_EQ(builder.modelMat(10), kIdentity);
  EXPECT_EQ(builder.appliedArgsModelVertices(), shape);
  builder.setModelMat(10, centred);
  builder.solveForCurrentPins(10);
  EXPECT_NE(builder.modelMat(10), centred);
  EXPECT_NE(builder.appliedArgsModelVertices(), shape);
}

// Three enabled pins re-pose that keyframe alone; a fourth (enabled) one
// makes it a full solve of the shape and every pinned keyframe's pose.
TEST(MienmoldTest, FewPinsRePoseTheKeyframeAndFourFitEverything) {
  Scene scene(4, 5);
  hx::Mienmold& b = scene.builder;
  b.centerModelMat(30);  // a keyframe without pins
  const glm::mat4 pose30 = b.modelMat(30);
  const glm::mat4 pose20 = b.modelMat(20);
  const std::vector<glm::vec3> shape = b.appliedArgsModelVertices();

  b.pinEnable(10, 3, false);  // three enabled pins
  const double before = median(apitest::pinResiduals(b, 10));
  b.solveForCurrentPins(10);
  EXPECT_LT(median(apitest::pinResiduals(b, 10)), 0.5 * before);
  EXPECT_EQ(b.modelMat(20), pose20);
  EXPECT_EQ(b.modelMat(30), pose30);
  EXPECT_EQ(b.appliedArgsModelVertices(), shape);

  b.pinEnable(10, 3, true);
  const glm::mat4 pose10 = b.modelMat(10);
  b.solveForCurrentPins(10);
  EXPECT_NE(b.modelMat(10), pose10);
  EXPECT_NE(b.modelMat(20), pose20);
  EXPECT_EQ(b.modelMat(30), pose30);
  EXPECT_NE(b.appliedArgsModelVertices(), shape);
  // A fit, not just a change: both keyframes' pins now sit near their
  // surface points.
  EXPECT_LT(median(apitest::pinResiduals(b, 10)), 2.0);
  EXPECT_LT(median(apitest::pinResiduals(b, 20)), 2.0);
}

TEST(MienmoldTest, PinEditingKeepsSurfacePointsAndIndices) {
  Scene scene(4);
  hx::Mienmold& b = scene.builder;
  const hx::Pin second = b.pin(10, 1);
  const hx::Pin third = b.pin(10, 2);
  b.pinEnable(10, 1, false);
  EXPECT_FALSE(b.pin(10, 1).enabled());
  b.movePin(10, 1, {100.0f, 200.0f});
  const hx::Pin moved = b.pin(10, 1);
  EXPECT_TRUE(moved.enabled());
  EXPECT_EQ(moved.imgPos(), glm::vec2(100.0f, 200.0f));
  EXPECT_EQ(moved.surfacePoint(), second.surfacePoint());

  b.removePin(10, 1);
  EXPECT_EQ(b.pinsCount(10), 3u);
  EXPECT_EQ(b.pin(10, 1), third);

  b.removeKeyframe(10);
  EXPECT_EQ(b.pinsCount(10), 0u);
  EXPECT_EQ(b.modelMat(10), kIdentity);
  EXPECT_EQ(b.keyframes(), std::vector<int>{20});
  b.removeKeyframe(99);  // absent: nothing happens
  EXPECT_EQ(b.keyframes(), std::vector<int>{20});
}

// Refused pin and mask addresses and non-finite values throw before
// anything changes.
TEST(MienmoldTest, BadArgumentsThrowAndChangeNothing) {
  Scene scene(3);
  hx::Mienmold& b = scene.builder;
  const std::string before = b.serialize();
  const std::uint64_t masks = b.masks().size();
  const std::vector<cv::Mat_<cv::Vec4f>> oneImage(1, cv::Mat_<cv::Vec4f>(8, 8));
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"pin index", [&] { b.pin(10, 3); }},
      {"pin frame", [&] { b.pin(11, 0); }},
      {"movePin",
       [&] {
         b.movePin(10, 3, {1.0f, 1.0f});
       }},
      {"movePin frame",
       [&] {
         b.movePin(12, 0, {1.0f, 1.0f});
       }},
      {"pinEnable", [&] { b.pinEnable(10, 7, false); }},
      {"removePin", [&] { b.removePin(10, 3); }},
      {"removePin huge", [&] { b.removePin(10, ~std::uint64_t{0}); }},
      {"setMask", [&] { b.setMask(masks, false); }},
      {"movePin NaN",
       [&] {
         b.movePin(10, 0, {NAN, 1.0f});
       }},
      {"addPin infinite",
       [&] {
         b.addPin(10, {INFINITY, 1.0f});
       }},
      {"setModelMat NaN", [&] { b.setModelMat(10, glm::mat4(NAN)); }},
      {"setProjectionMat NaN", [&] { b.setProjectionMat(glm::mat4(NAN)); }},
      {"images short",
       [&] {
         b.buildTexture(oneImage, {10, 20}, 16, 16, 1.0f, 0.0f, true, false, false);
       }},
      {"no texels", [&] { b.buildTexture(oneImage, {10}, 0, 16, 1.0f, 0.0f, true, false, false); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), hx::BaseException);
    EXPECT_EQ(b.serialize(), before);
    EXPECT_EQ(b.masks(), std::vector<bool>(masks, true));
  }
}

TEST(MienmoldTest, IdentityPoseGivesZeroAnglesAndTranslation) {
  hx::detail::MienmoldImpl impl(4, faceDataDir());
  impl.setProjectionMat(apitest::projection(1500.0f));
  impl.centerModelMat(1);
  const auto pin = impl.addPin(1, {960.0f, 540.0f});
  ASSERT_TRUE(pin);
  impl.setModelMat(1, kIdentity);
  impl.setModelMat(2, pose({0.1f, -0.2f, 0.3f}, {1.0f, 2.0f, -50.0f}));
  std::vector<int> frames;
  const auto matchings = impl.loadMatchings(frames);
  ASSERT_EQ(frames, std::vector<int>{1});  // frame 2 has no pins
  EXPECT_EQ(matchings[0].initialTransform.first, glm::vec3(0.0f));
  EXPECT_EQ(matchings[0].initialTransform.second, glm::vec3(0.0f));
  ASSERT_EQ(matchings[0].matchings.size(), 1u);
  EXPECT_EQ(matchings[0].matchings[0].imgPos, glm::vec2(960.0f, 540.0f));

  // Other poses come back as the angles they were built from.
  impl.setModelMat(1, pose({0.1f, -0.2f, 0.3f}, {1.0f, 2.0f, -50.0f}));
  const auto turned = impl.loadMatchings(frames);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(turned[0].initialTransform.first[i], glm::vec3(0.1f, -0.2f, 0.3f)[i], 1e-5);
    EXPECT_NEAR(turned[0].initialTransform.second[i], glm::vec3(1.0f, 2.0f, -50.0f)[i], 1e-5);
  }
}

TEST(MienmoldTest, SetFocalLengthKeepsTheAspect) {
  const struct {
    float m00, m11, focal, want00, want11;
  } cases[] = {
      {2.0f, 3.0f, 4.0f, 4.0f, 6.0f},
      {1500.0f, 1500.0f, 1200.0f, 1200.0f, 1200.0f},
      {0.0f, 3.0f, 4.0f, 4.0f, 4.0f},  // no aspect to keep
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m00);
    glm::mat4 p(1.0f);
    p[0][0] = c.m00;
    p[1][1] = c.m11;
    p[2][0] = 7.0f;
    hx::detail::setFocalLength(p, c.focal);
    EXPECT_EQ(p[0][0], c.want00);
    EXPECT_EQ(p[1][1], c.want11);
    EXPECT_EQ(p[2][0], 7.0f);
  }
}

TEST(MienmoldTest, MasksCutTheModel) {
  hx::Mienmold b = newBuilder();
  b.setProjectionMat(apitest::projection(1500.0f));
  b.centerModelMat(1);
  const glm::vec2 centre(960.0f, 540.0f);
  ASSERT_TRUE(b.addPin(1, centre));
  const std::size_t points = b.appliedArgsModelVertices().size();
  for (std::uint64_t i = 0; i < b.masks().size(); ++i) b.setMask(i, false);
  EXPECT_EQ(b.appliedArgsModelVertices().size(), points);  // points stay
  for (const glm::vec2 at : {centre, glm::vec2(900.0f, 400.0f), glm::vec2(1000.0f, 700.0f)})
    EXPECT_FALSE(b.addPin(1, at));
  EXPECT_EQ(b.pinsCount(1), 1u);
  b.setMask(0, true);
  EXPECT_EQ(b.masks()[0], true);
}

TEST(MienmoldTest, AutomaticRigidityFollowsTheLargestPinnedFace) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    Scene scene(4, 3);
    hx::Mienmold& b = scene.builder;
    b.centerModelMat(30);  // larger on screen? not pinned: does not count
    b.setAutoRigidity(automatic);
    // The projected face sizes before the solve, of the keyframes with at
    // least three enabled pins.
    double largest = 0.0;
    for (const int k : {10, 20}) {
      glm::vec2 lo(1e30f), hi(-1e30f);
      for (const glm::vec3& v : b.appliedArgsModelVertices()) {
        const glm::vec2 p = apitest::project(b.projectionMat(), b.modelMat(k), v);
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
      }
      largest = std::max(largest, double(std::max(hi.x - lo.x, hi.y - lo.y)));
    }
    b.solveForCurrentPins(10);
    if (automatic)
      EXPECT_NEAR(b.currentRigidity(), 0.001 * largest, 1e-6 * largest);
    else
      EXPECT_EQ(b.currentRigidity(), 0.6);
  }
}

// The automatic rigidity measures the deformed face without deforming all
// of it when it can (only the points that can bound its projection): the
// rigidity must be the one the whole deformed face gives, to the bit, for
// the neutral face and small arguments seen from the front, the side and
// close up. Large arguments and a keyframe too close for the bound go the
// whole face's way.
TEST(MienmoldTest, AutomaticRigidityMeasuresTheWholeFaceExactly) {
  struct Case {
    double argsScale;  // times apitest::someArgs (values in [-0.3, 0.3])
    float yaw;         // of the first keyframe; the others turn further
    float distance;
    bool shortcut;     // only the points that can bound the face are deformed
  };
  const Case cases[] = {{0.0, 0.0f, 60.0f, true},    {0.01, 0.2f, 60.0f, true},
                        {0.03, 0.9f, 45.0f, true},   {0.02, -1.4f, 80.0f, true},
                        {0.01, 2.6f, 30.0f, true},   {1.0, 0.2f, 60.0f, false},
                        {0.0, 0.3f, 12.0f, false}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale " << c.argsScale << ", yaw " << c.yaw
                                      << ", distance " << c.distance);
    hx::detail::MienmoldImpl impl(4, faceDataDir());
    impl.setProjectionMat(apitest::projection(1500.0f));
    std::vector<double> args = apitest::someArgs(seed++);
    for (double& a : args) a *= c.argsScale;
    ASSERT_TRUE(impl.setArgs(argsText(args)));

    std::vector<mn::solver::KeyFrameMatchings> matchings(4);
    for (int k = 0; k < 4; ++k) {
      matchings[k].mvp = impl.kfMpv(-1);
      matchings[k].mvp.model = pose({0.1f * float(k), c.yaw + 0.4f * float(k), 0.05f},
                                    {2.0f - float(k), -1.0f, -c.distance - 4.0f * float(k)});
      // The last keyframe has two matchings: it does not count.
      matchings[k].matchings.resize(k == 3 ? 2 : 3 + k);
    }
    matchings[3].mvp.model = pose({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -20.0f});  // the largest

    const rg::Geo& measured = impl.rigidityGeo(matchings);
    const std::size_t measuredPoints = measured.pointsCount();
    double fast = -1.0;
    const bool fastFound = mn::reg::findRegularization(measured, matchings, fast);
    const rg::Geo& whole = impl.appliedArgsModelRg();
    double exact = -1.0;
    ASSERT_TRUE(mn::reg::findRegularization(whole, matchings, exact));
    ASSERT_TRUE(fastFound);
    EXPECT_EQ(fast, exact);
    if (c.shortcut)
      EXPECT_LT(measuredPoints, whole.pointsCount() / 2);
    else
      EXPECT_EQ(measuredPoints, whole.pointsCount());
  }
}

TEST(MienmoldTest, FocalEstimationRewritesTheProjection) {
  for (const bool estimate : {true, false}) {
    SCOPED_TRACE(estimate);
    Scene scene(10, 10);
    hx::Mienmold& b = scene.builder;
    glm::mat4 p = apitest::projection(1100.0f);
    p[1][1] = 1210.0f;  // non-square pixels
    b.setProjectionMat(p);
    b.setFocalLengthEstimation(estimate);
    b.solveForCurrentPins(20);
    const glm::mat4 after = b.projectionMat();
    if (!estimate) {
      EXPECT_EQ(after, p);
      continue;
    }
    EXPECT_NE(after[0][0], p[0][0]);
    EXPECT_NEAR(after[1][1] / after[0][0], 1.1f, 1e-5);
    // The pins were made at focal 1500: the fit finds its way toward it.
    EXPECT_GT(after[0][0], 1100.0f);
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        if (!(c == r && c < 2)) {
          EXPECT_EQ(after[c][r], p[c][r]);
        }
  }
}

TEST(MienmoldTest, UnmorphReturnsTheNeutralFaceAndKeepsTheRest) {
  Scene scene(5);
  hx::Mienmold& b = scene.builder;
  const std::vector<glm::vec3> neutral = b.appliedArgsModelVertices();
  b.solveForCurrentPins(10);
  ASSERT_NE(b.appliedArgsModelVertices(), neutral);
  const glm::mat4 posed = b.modelMat(10);
  const hx::Pin pin = b.pin(10, 4);
  b.unmorph();
  EXPECT_EQ(b.appliedArgsModelVertices(), neutral);
  EXPECT_EQ(b.modelMat(10), posed);
  EXPECT_EQ(b.pinsCount(10), 5u);
  EXPECT_EQ(b.pin(10, 4), pin);
}

TEST(MienmoldTest, ArchiveRoundTripRestoresEverything) {
  Scene scene(6, 4);
  hx::Mienmold& b = scene.builder;
  b.solveForCurrentPins(10);
  b.pinEnable(20, 2, false);
  b.setKeyframe(-5);
  b.setFocalLengthEstimation(true);
  b.setAutoRigidity(false);
  b.setRigidity(1.0 / 3.0);
  b.selectUvSet(1);
  ASSERT_EQ(b.selectedUvSet(), 1u);
  const std::string text = b.serialize();

  hx::Mienmold copy = newBuilder();
  ASSERT_TRUE(copy.deserialize(text));
  EXPECT_EQ(copy.serialize(), text);
  EXPECT_EQ(copy.keyframes(), (std::vector<int>{-5, 10, 20}));
  EXPECT_EQ(copy.currentRigidity(), 1.0 / 3.0);
  EXPECT_EQ(copy.selectedUvSet(), 1u);
  // Floats travel as 8 significant digits, doubles exactly.
  const auto near = [](float a, float b) {
    return std::abs(a - b) <= 1e-7f * std::max(1.0f, std::abs(b));
  };
  for (int e = 0; e < 16; ++e)
    EXPECT_TRUE(near(copy.projectionMat()[e / 4][e % 4], b.projectionMat()[e / 4][e % 4]));
  for (const int k : {10, 20}) {
    for (int e = 0; e < 16; ++e)
      EXPECT_TRUE(near(copy.modelMat(k)[e / 4][e % 4], b.modelMat(k)[e / 4][e % 4]));
    ASSERT_EQ(copy.pinsCount(k), b.pinsCount(k));
    for (std::uint64_t i = 0; i < b.pinsCount(k); ++i) {
      const hx::Pin x = copy.pin(k, i), y = b.pin(k, i);
      EXPECT_TRUE(near(x.imgPos().x, y.imgPos().x) && near(x.imgPos().y, y.imgPos().y));
      EXPECT_EQ(x.surfacePoint().pointIdxs, y.surfacePoint().pointIdxs);
      EXPECT_EQ(x.enabled(), y.enabled());
    }
  }
  EXPECT_EQ(copy.appliedArgsModelVertices(), b.appliedArgsModelVertices());
}

// A full solve that fails (a pin dragged absurdly far) leaves the builder
// as it was: the automatic rigidity that it found on the way included.
TEST(MienmoldTest, FailedFullSolveLeavesTheBuilderAsItWas) {
  Scene scene(4, 4);
  hx::Mienmold& b = scene.builder;
  b.setRigidity(2.0);
  b.movePin(20, 0, {1e30f, 1e30f});
  const std::string before = b.serialize();
  EXPECT_THROW(b.solveForCurrentPins(10), hx::SolveFailedException);
  EXPECT_EQ(b.serialize(), before);
  EXPECT_EQ(b.currentRigidity(), 2.0);
}

// Matchings that name a point the face model lacks (no archive or pin can
// bring one in) fail the full solve with the builder's own exception, and
// the builder stays as it was.
TEST(MienmoldTest, FullSolveOfPointsTheModelLacksThrowsSolveFailed) {
  hx::detail::MienmoldImpl impl(4, faceDataDir());
  impl.setProjectionMat(apitest::projection(1500.0f));
  impl.centerModelMat(1);
  for (const glm::vec2 at : {glm::vec2(960.0f, 540.0f), glm::vec2(930.0f, 500.0f),
                             glm::vec2(990.0f, 500.0f), glm::vec2(960.0f, 600.0f)})
    ASSERT_TRUE(impl.addPin(1, at));
  std::vector<int> frames;
  std::vector<mn::solver::KeyFrameMatchings> matchings = impl.loadMatchings(frames);
  ASSERT_EQ(matchings.size(), 1u);
  matchings[0].matchings[2].surfacePoint.pointIdxs[1] = impl.appliedArgsModelVertices().size();
  impl.setRigidity(2.0);
  const std::string before = impl.serialize();
  EXPECT_THROW(impl.solveForMatchings(matchings, 0), hx::SolveFailedException);
  EXPECT_EQ(impl.serialize(), before);
}

// Const calls on one builder from several threads at once, each time right
// after a change left the model to be rebuilt: every thread sees the whole
// model of the current arguments and masks.
TEST(MienmoldTest, ConstCallsOnSeveralThreadsSeeTheCurrentModel) {
  constexpr int kThreads = 4;
  hx::detail::MienmoldImpl builder(4, faceDataDir());
  hx::detail::MienmoldImpl reference(4, faceDataDir());
  for (unsigned round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const std::string args = argsText(apitest::someArgs(round + 1));
    for (hx::detail::MienmoldImpl* b : {&builder, &reference}) {
      ASSERT_TRUE(b->setArgs(args));
      b->setMask(0, round % 2 == 0);
    }
    const std::vector<glm::vec3> points = reference.appliedArgsModelVertices();
    const std::size_t faces = reference.appliedArgsModel().facesCount();
    std::vector<std::vector<glm::vec3>> seenPoints(kThreads);
    std::vector<std::size_t> seenFaces(kThreads);
    apitest::runAtOnce(kThreads, [&](int t) {
      seenFaces[t] = builder.appliedArgsModel().facesCount();
      seenPoints[t] = builder.appliedArgsModelVertices();
    });
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seenPoints[t], points) << "thread " << t;
      EXPECT_EQ(seenFaces[t], faces) << "thread " << t;
    }
  }
}

// Whatever the text, a refused one leaves the builder as it was.
TEST(MienmoldTest, RefusedArchivesChangeNothing) {
  Scene source(4);
  source.builder.solveForCurrentPins(10);
  const std::string good = source.builder.serialize();
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::size_t argsAt = good.find(" 4 115 ");
  ASSERT_NE(argsAt, std::string::npos);
  std::string badArgs = good;
  badArgs[good.find(' ', argsAt + 8) + 5] = 'x';  // a non-hex digit in the arguments

  // The archive with another model-argument string (length and text).
  const auto withArgs = [&](const std::string& args) {
    const std::size_t at = good.find(" 4 115 ");
    const std::size_t lengthAt = good.rfind(' ', at - 1) + 1;
    const std::size_t length = std::stoul(good.substr(lengthAt, at - lengthAt));
    return good.substr(0, lengthAt) + std::to_string(args.size()) + " " + args +
           good.substr(at + 1 + length);
  };
  // The first pin with its first corner moved to the first point the face
  // model lacks.
  const std::size_t points = source.builder.appliedArgsModelVertices().size();
  const glm::uvec3 corners = source.builder.pin(10, 0).surfacePoint().pointIdxs;
  std::ostringstream onModel, beyond;
  onModel << ' ' << corners[0] << ' ' << corners[1] << ' ' << corners[2] << ' ';
  beyond << ' ' << points << ' ' << corners[1] << ' ' << corners[2] << ' ';

  mn::sr::ModelArgsAnimatedStorage eighteen(18, 4);
  eighteen.setModelArgs(std::vector<double>(18, 0.1));
  mn::sr::ModelArgsAnimatedStorage notFinite(115, 4);
  notFinite.setModelArgs(std::vector<double>(115, NAN));

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"arguments of another model", withArgs(eighteen.serialize())},
      {"arguments not finite", withArgs(notFinite.serialize())},
      {"other signature", replaced("serialization::archive", "serialization::archivf")},
      {"newer library", replaced("archive 10 ", "archive 20 ")},
      {"pins storage version 0", replaced("archive 10 0 0 0 0 0 1 ", "archive 10 0 0 0 0 0 0 ")},
      {"builder version 1", replaced("archive 10 0 0 0 0 ", "archive 10 0 0 0 1 ")},
      {"truncated", good.substr(0, good.size() / 2)},
      {"arguments unreadable", badArgs},
      {"no UV set", good.substr(0, good.size() - 3)},
      {"NaN in the projection", replaced(" 1500 ", " nan ")},
      {"pin beyond the face model", replaced(onModel.str(), beyond.str())},
      {"pose of a frame that is no keyframe", replaced(" 2 0 10 20 ", " 1 0 10 ")},
  };
  Scene scene(5, 4);
  scene.builder.setRigidity(2.0);
  scene.builder.setAutoRigidity(false);
  const std::string before = scene.builder.serialize();
  ASSERT_NE(before, good);
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(scene.builder.deserialize(text));
    EXPECT_EQ(scene.builder.serialize(), before);
  }
  EXPECT_TRUE(scene.builder.deserialize(good));
  EXPECT_EQ(scene.builder.serialize(), good);
}

// An archive written with a model of more UV sets reads whole: its pins,
// poses, keyframes and arguments are kept, and a UV set this model lacks
// leaves the one selected before.
TEST(MienmoldTest, ArchiveNamingAUvSetTheModelLacksReadsTheRestAndKeepsTheSelection) {
  Scene source(6, 4);
  source.builder.solveForCurrentPins(10);
  source.builder.setAutoRigidity(false);
  source.builder.setRigidity(0.25);
  const std::string good = source.builder.serialize();
  ASSERT_EQ(source.builder.selectedUvSet(), 0u);
  ASSERT_EQ(good.substr(good.size() - 3), " 0\n");
  const std::string lacking = std::to_string(source.builder.uvSetsList().size());
  const std::string body = good.substr(0, good.size() - 3);

  for (const std::string& index : {lacking, std::string("99"), std::string("18446744073709551615")}) {
    SCOPED_TRACE(index);
    Scene scene(2);
    scene.builder.selectUvSet(1);
    ASSERT_EQ(scene.builder.selectedUvSet(), 1u);
    ASSERT_TRUE(scene.builder.deserialize(body + " " + index + "\n"));
    EXPECT_EQ(scene.builder.selectedUvSet(), 1u);
    EXPECT_EQ(scene.builder.serialize(), body + " 1\n");
    EXPECT_EQ(scene.builder.keyframes(), source.builder.keyframes());
    EXPECT_EQ(scene.builder.pinsCount(10), 6u);
    EXPECT_EQ(scene.builder.pinsCount(20), 4u);
    EXPECT_EQ(scene.builder.currentRigidity(), 0.25);
    EXPECT_EQ(scene.builder.appliedArgsModelVertices(), source.builder.appliedArgsModelVertices());
  }
}

TEST(MienmoldTest, TextureWithoutKeyframesIsZero) {
  const hx::Mienmold b = newBuilder();
  const cv::Mat_<cv::Vec4f> texture = b.buildTexture({}, {}, 24, 40, 1.0f, 2.0f, true, true, true);
  EXPECT_EQ(texture.rows, 24);
  EXPECT_EQ(texture.cols, 40);
  EXPECT_EQ(cv::countNonZero(texture.reshape(1)), 0);
}

TEST(NoProgressCallbackTest, NeverAsksToStop) {
  utils::NoProgressCallback progress;
  for (const double p : {0.0, 0.5, 1.0, -1.0}) EXPECT_FALSE(progress.setProgressAndCheckAbort(p));
}

}  // namespace
