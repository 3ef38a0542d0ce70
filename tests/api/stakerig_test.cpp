/*
 * Exercises hx::Stakerig: adding and moving pins, keyframes, solving for pose and focal length,
 * and saving to text. Most solve tests drag pins to where a known true pose puts them and then
 * expect the solver to return that pose from a different start. Tests of refused calls compare the
 * serialized text before and after, which shows a partial change to any saved state. The last
 * three tests use the ViSP scenes and skip themselves when none are installed.
 */
#include "api/stakerig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api/builder.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "tests/api/pose_scenes.h"
#include "texture/skinloom.h"

namespace {

using apitest::box;
using apitest::camera;
using apitest::project;

// What modelMat gives for a frame without a pose, and the projection of a new rig; both are
// compared exactly.
const glm::mat4 kIdentity(1.0f);

glm::mat4 pose(const glm::vec3& angles, const glm::vec3& translation) {
  return math::toMat4<float>(angles, translation);
}

// A 2 x 1.5 x 1 box seen by a 600 px camera at about 4 units (it fills
// half the image), keyframe 3 posed at `start`.
struct BoxRig {
  hx::Stakerig rig;
  rg::Geo geo = box({2.0f, 1.5f, 1.0f});
  glm::mat4 start = pose({0.2f, -0.3f, 0.05f}, {0.1f, -0.2f, -4.0f});
  glm::mat4 truth = pose({0.45f, -0.62f, 0.1f}, {0.3f, 0.1f, -4.5f});

  // The members above are initialised before this body runs, so `geo` and `start` are ready.
  // Setting the pose is what makes frame 3 a keyframe.
  BoxRig() {
    rig.setGeo(hx::detail::convert(geo));
    rig.setProjectionMat(camera(600.0f));
    rig.setModelMat(3, start);
  }
  // Reads `geo` and `truth` at the time of the call, so a test may change them first. Only the
  // pins move: the pose stays at `start` until a solve. The fixed seed makes noisy pins
  // repeatable.
  apitest::PinPairs pin(std::size_t count, double noisePx = 0.0) {
    return apitest::pinTowardPose(rig, 3, geo, truth, count, noisePx, 5);
  }
};

TEST(StakerigTest, NewObjectHasNothing) {
  const hx::Stakerig rig;
  EXPECT_EQ(rig.keyframesCount(), 0u);
  EXPECT_TRUE(rig.keyframes().empty());
  EXPECT_EQ(rig.pinsCount(), 0u);
  EXPECT_EQ(rig.projectionMat(), kIdentity);
  for (const int k : {-1, 0, 5}) EXPECT_EQ(rig.modelMat(k), kIdentity);
}

// Every operation that needs the geometry refuses before changing anything.
TEST(StakerigTest, OperationsNeedingGeometryThrowAbsentGeo) {
  hx::Stakerig rig;
  rig.setModelMat(2, pose({0.1f, 0.0f, 0.0f}, {0.0f, 0.0f, -5.0f}));
  // A pin without a stored position at frame 9 would have to be projected.
  {
    BoxRig withGeo;
    // addPin itself needs geometry, so the pin is made on a second rig and brought over through
    // the archive, which holds no geometry. The aim is the centre of the box's front face, at half
    // its depth of 1.
    ASSERT_TRUE(withGeo.rig.addPin(3, project(camera(600.0f), withGeo.start, {0, 0, 0.5f})));
    ASSERT_TRUE(rig.deserialize(withGeo.rig.serialize()));
  }
  // Taken after all the setup, so that every case is measured against the same state. Frame 4, for
  // instance, is no keyframe, and a centring call that created it before refusing would show up in
  // the text.
  const std::string before = rig.serialize();
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"geo", [&] { rig.geo(); }},
      {"addPin", [&] { rig.addPin(3, {320.0f, 240.0f}); }},
      {"solveForCurrentPins", [&] { rig.solveForCurrentPins(3); }},
      {"centerModelMat", [&] { rig.centerModelMat(4); }},
      {"pin without a position there", [&] { rig.pin(9, 0); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const hx::AbsentGeoException& e) {
      EXPECT_STREQ(e.what(), "the operation requires geo");
    }
    EXPECT_EQ(rig.serialize(), before);
  }
  // A stored position needs no geometry.
  EXPECT_NO_THROW(rig.pin(3, 0));
}

TEST(StakerigTest, AddPinStoresOnlyHitsAndMakesNoKeyframe) {
  BoxRig s;
  EXPECT_FALSE(s.rig.addPin(3, {5.0f, 5.0f}));  // the image corner: nothing there
  EXPECT_EQ(s.rig.pinsCount(), 0u);
  // A point on the front face: z is half the depth of 1, and x and y lie inside the half sizes 1
  // and 0.75.
  const glm::vec2 onBox = project(s.rig.projectionMat(), s.start, {0.3f, 0.2f, 0.5f});
  const std::optional<hx::Pin> added = s.rig.addPin(3, onBox);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->enabled());
  EXPECT_EQ(added->imgPos(), onBox);
  EXPECT_EQ(s.rig.pinsCount(), 1u);
  // Keyframe 3 comes from BoxRig's setModelMat, so the list must be the same after the pin as
  // before it.
  EXPECT_EQ(s.rig.keyframes(), std::vector<int>{3});
  EXPECT_EQ(s.rig.pin(3, 0), *added);
}

TEST(StakerigTest, SprungBackPinStandsAtItsProjection) {
  BoxRig s;
  s.pin(6);
  // No solve has run, so the pose is still `start`. The pins stood at their places under `truth`
  // and must now return to where `start` projects their surface points.
  s.rig.springPinsBack(3);
  for (std::uint64_t i = 0; i < s.rig.pinsCount(); ++i) {
    const hx::Pin p = s.rig.pin(3, i);
    glm::vec3 point;
    ASSERT_TRUE(rg::getSurfacePoint(s.geo, hx::detail::convert(p.surfacePoint()), point));
    const glm::vec2 expected = project(s.rig.projectionMat(), s.start, point);
    EXPECT_NEAR(p.imgPos().x, expected.x, 1e-3f);
    EXPECT_NEAR(p.imgPos().y, expected.y, 1e-3f);
  }
}

TEST(StakerigTest, SolveWithoutPinsKeepsThePoseAndMakesAKeyframe) {
  BoxRig s;
  s.rig.solveForCurrentPins(3);
  // Exact equality: with no pins the pose has to come back untouched, not merely close.
  EXPECT_EQ(s.rig.modelMat(3), s.start);
  s.rig.solveForCurrentPins(11);
  // Frame 11 had no pose, so it becomes a keyframe holding the identity.
  EXPECT_EQ(s.rig.modelMat(11), kIdentity);
  EXPECT_EQ(s.rig.keyframes(), (std::vector<int>{3, 11}));
}

TEST(StakerigTest, SolveFindsThePinnedPose) {
  BoxRig s;
  // The pins carry no noise, so `truth` fits them up to float rounding, which allows the tight
  // limits below: 1e-5 of the depth 4.5 is 0.000045 units.
  s.pin(12);
  s.rig.solveForCurrentPins(3);
  EXPECT_LT(apitest::rotationErrorDeg(s.rig.modelMat(3), s.truth), 1e-3);
  EXPECT_LT(apitest::relativeTranslationError(s.rig.modelMat(3), s.truth), 1e-5);
}

// The focal length is estimated only with the flag on and four or more
// enabled pins; it then changes [0][0] and [1][1] alike.
TEST(StakerigTest, FocalLengthEstimationNeedsTheFlagAndFourPins) {
  struct Case {
    const char* name;
    bool estimate;
    std::size_t pins;
    bool changes;
  };
  const Case cases[] = {
      {"on, 3 pins", true, 3, false},
      {"on, 4 pins", true, 4, true},
      {"off, 8 pins", false, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoxRig s;
    s.rig.setProjectionMat(camera(750.0f));  // the truth is seen at 600
    s.rig.setFocalLengthEstimation(c.estimate);
    // Makes sure the case really runs with the number of pins it names; a missed pin would turn
    // the case of 4 into one of 3.
    ASSERT_EQ(s.pin(c.pins).image.size(), c.pins);
    const glm::mat4 before = s.rig.projectionMat();
    s.rig.solveForCurrentPins(3);
    const glm::mat4 after = s.rig.projectionMat();
    EXPECT_EQ(after[0][0] != before[0][0], c.changes);
    // The ratio of the two focal entries must survive the estimate, which keeps the pixel aspect.
    EXPECT_FLOAT_EQ(after[1][1] / after[0][0], before[1][1] / before[0][0]);
    // The other 14 entries, principal point and depth terms among them, must stay exactly equal.
    for (int col = 0; col < 4; ++col)
      for (int row = 0; row < 4; ++row)
        if (col != row || col > 1) {
          EXPECT_EQ(after[col][row], before[col][row]);
        }
  }
}

TEST(StakerigTest, DisabledPinTakesNoPartInTheSolve) {
  BoxRig s;
  s.pin(8);
  // Pin 0 is dragged far from where the truth puts it.
  const glm::vec2 wrong = s.rig.pin(3, 0).imgPos() + glm::vec2(60.0f, -40.0f);
  // A drag of about 72 pixels. The check after the first solve shows that the pin does disturb the
  // pose while enabled; without it, the good result with the pin disabled would prove little.
  s.rig.movePin(3, 0, wrong);
  s.rig.solveForCurrentPins(3);
  EXPECT_GT(apitest::rotationErrorDeg(s.rig.modelMat(3), s.truth), 0.1);
  // Goes back to the first start so that the second solve doesn't begin from the disturbed pose.
  // The pins keep their positions, and the seven still enabled agree on `truth`.
  s.rig.setModelMat(3, s.start);
  s.rig.pinEnable(3, 0, false);
  s.rig.solveForCurrentPins(3);
  EXPECT_LT(apitest::rotationErrorDeg(s.rig.modelMat(3), s.truth), 1e-3);
}

TEST(StakerigTest, RemovingAKeyframeKeepsThePinsData) {
  BoxRig s;
  s.pin(4);
  const hx::Pin before = s.rig.pin(3, 2);
  s.rig.removeKeyframe(3);
  s.rig.removeKeyframe(42);  // absent: ignored
  // The pose goes back to the identity while the pin's data at the same frame stays, as the
  // comparison with `before` checks.
  EXPECT_EQ(s.rig.modelMat(3), kIdentity);
  EXPECT_TRUE(s.rig.keyframes().empty());
  EXPECT_EQ(s.rig.pin(3, 2), before);
}

TEST(StakerigTest, SetModelMatMakesExactlyThatKeyframe) {
  hx::Stakerig rig;
  const glm::mat4 m = pose({0.1f, 0.2f, 0.3f}, {1.0f, 2.0f, -3.0f});
  rig.setModelMat(5, m);
  EXPECT_EQ(rig.keyframes(), std::vector<int>{5});
  EXPECT_EQ(rig.modelMat(5), m);
  // The neighbouring frame doesn't borrow the pose of keyframe 5.
  EXPECT_EQ(rig.modelMat(4), kIdentity);
}

TEST(StakerigTest, BadIndicesAndValuesThrowAndChangeNothing) {
  BoxRig s;
  s.pin(3);
  const std::string before = s.rig.serialize();
  const float nan = NAN;
  // Three pins make 0 to 2 the valid indices, so index 3 tests the first one past the end and 7
  // one further out. The matrices built from NaN have it on the diagonal and zeros elsewhere, so a
  // check has to look at single entries.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"pin", [&] { s.rig.pin(3, 3); }},
      {"movePin", [&] { s.rig.movePin(3, 7, {1.0f, 1.0f}); }},
      {"pinEnable", [&] { s.rig.pinEnable(3, 3, false); }},
      {"removePin", [&] { s.rig.removePin(3); }},
      {"NaN position", [&] { s.rig.movePin(3, 0, {nan, 1.0f}); }},
      {"NaN pose", [&] { s.rig.setModelMat(3, glm::mat4(nan)); }},
      {"NaN projection", [&] { s.rig.setProjectionMat(glm::mat4(nan)); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), hx::BaseException);
    EXPECT_EQ(s.rig.serialize(), before);
  }
}

// After setGeo with a smaller geometry, pins on points it lacks are left
// out of the solve (not solved at the origin), and projecting one throws.
TEST(StakerigTest, PinsBeyondASmallerGeometryStayOutOfTheSolve) {
  BoxRig s;
  // The same box as points 0..7, then a second box of 8 more points whose
  // pins would pull toward (0, 0, 0) once the second box is gone.
  rg::Geo two = s.geo;
  {
    rg::Geo other = box({1.0f, 1.0f, 1.0f});
    rg::Mesh moved = other.mesh(0);
    // The second box is 1 wide, so it now spans x from 3.5 to 4.5, while the first ends at x = 1.
    // The test x > 3 below tells their points apart.
    for (auto it = moved.pBegin(); it != moved.pEnd(); ++it) *it += glm::vec3(4.0f, 0.0f, 0.0f);
    two.addMesh(std::move(moved));
  }
  s.rig.setGeo(hx::detail::convert(two));
  // Together the boxes span x from -1 to 4.5; the shift of -2 and the greater distance bring both
  // into the image.
  s.rig.setModelMat(3, pose({0.2f, -0.3f, 0.05f}, {-2.0f, -0.2f, -12.0f}));
  const glm::mat4 start = s.rig.modelMat(3);
  s.start = start;
  s.truth = pose({0.25f, -0.22f, 0.0f}, {-1.8f, 0.1f, -12.5f});
  // Called directly because BoxRig::pin would look up surface points in `s.geo`, which lacks the
  // second box.
  const apitest::PinPairs pairs = apitest::pinTowardPose(s.rig, 3, two, s.truth, 40, 0.0, 9);
  std::size_t beyond = 0;
  for (const glm::vec3& p : pairs.object) beyond += p.x > 3.0f;
  // Both counts guard the test itself: enough pins on the second box to spoil the pose if they
  // took part, and enough on the first to determine it alone.
  ASSERT_GE(beyond, 3u);
  ASSERT_GE(pairs.object.size() - beyond, 6u);

  s.rig.setGeo(hx::detail::convert(s.geo));
  s.rig.solveForCurrentPins(3);
  EXPECT_LT(apitest::rotationErrorDeg(s.rig.modelMat(3), s.truth), 1e-3);
  EXPECT_LT(apitest::relativeTranslationError(s.rig.modelMat(3), s.truth), 1e-5);

  // Once sprung back, a pin has to be projected to be read, and this fails for those whose points
  // are gone. Before this call, their stored positions would do without geometry.
  s.rig.springPinsBack(3);
  std::size_t thrown = 0;
  for (std::uint64_t i = 0; i < s.rig.pinsCount(); ++i) {
    try {
      s.rig.pin(3, i);
    } catch (const hx::BaseException&) {
      ++thrown;
    }
  }
  // Equality works both ways: each pin on the lost box throws, and those on the remaining box
  // still read.
  EXPECT_EQ(thrown, beyond);
}

TEST(StakerigTest, ArchiveRestoresEverythingButTheGeometry) {
  BoxRig s;
  s.pin(5);
  s.rig.pinEnable(3, 1, false);
  // The state is made varied on purpose: a disabled pin, a negative frame, a keyframe made without
  // giving a pose, a fractional focal length and the flag switched on.
  s.rig.setModelMat(-4, pose({0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, -3.0f}));
  s.rig.setKeyframe(20);
  s.rig.setProjectionMat(camera(612.5f));
  s.rig.setFocalLengthEstimation(true);
  const std::string text = s.rig.serialize();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The leading 22 is the length of the signature that follows it.
  EXPECT_EQ(text.rfind("22 serialization::archive 10 0 0 0 1 ", 0), 0u) << text;

  hx::Stakerig loaded;
  ASSERT_TRUE(loaded.deserialize(text));
  // Writing the loaded object again must give the same text, which also covers saved state that
  // the getters below don't read. The keyframes come back in ascending order, whatever order they
  // were made in.
  EXPECT_EQ(loaded.serialize(), text);
  EXPECT_EQ(loaded.keyframes(), (std::vector<int>{-4, 3, 20}));
  EXPECT_EQ(loaded.projectionMat(), s.rig.projectionMat());
  EXPECT_EQ(loaded.modelMat(-4), s.rig.modelMat(-4));
  EXPECT_EQ(loaded.pinsCount(), 5u);
  EXPECT_EQ(loaded.pin(3, 1), s.rig.pin(3, 1));
  EXPECT_THROW(loaded.geo(), hx::AbsentGeoException);
}

// Text that is no complete record, or a record of a state the object's
// operations cannot reach, leaves the object exactly as it was, geometry
// included.
TEST(StakerigTest, RefusedArchivesChangeNothing) {
  BoxRig source;
  source.pin(4);
  source.rig.setModelMat(9, kIdentity);
  const std::string good = source.rig.serialize();

  // The target has its own geometry, pose and keyframes, different from those in the source, so
  // even a half-finished load would change its text.
  BoxRig target;
  target.rig.setModelMat(1, pose({0.1f, 0.0f, 0.0f}, {0.0f, 0.0f, -4.0f}));
  const std::string before = target.rig.serialize();
  std::string badVersion = good;
  badVersion.replace(badVersion.find(" 0 1 ") , 5, " 0 0 ");  // pins storage version 0
  // The pins storage's list of the pins with data at frame 3 without pin 3.
  std::string pinUnlisted = good;
  const std::string listed = " 0 0 0 3 4 0 0 1 2 3 ";
  const std::size_t listedAt = pinUnlisted.find(listed);
  // If the text were not found, the replacement below would have no valid place to work on. The
  // count drops from 4 to 3 along with the list, so the record still reads through and only its
  // disagreement with the pins gives it away.
  ASSERT_NE(listedAt, std::string::npos);
  pinUnlisted.replace(listedAt, listed.size(), " 0 0 0 3 3 0 0 1 2 ");
  // Keyframe 9 dropped, its pose kept.
  const std::string keyframes = " 2 0 3 9 0\n";
  ASSERT_EQ(good.substr(good.size() - keyframes.size()), keyframes);
  const std::string poseAlone = good.substr(0, good.size() - keyframes.size()) + " 1 0 3 0\n";
  // The cases go from text that is no archive, through records cut short, to complete ones whose
  // parts contradict each other. Cutting 3 characters removes the final flag with its space and
  // line end.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no archive", "hello world"},
      {"other signature", "22 serialization::archivf 10 0 0"},
      {"truncated after the pins", good.substr(0, good.find(" 0 0 ", good.size() / 2))},
      {"cut before the flag", good.substr(0, good.size() - 3)},
      {"pins storage version 0", badVersion},
      {"pins storage out of step", pinUnlisted},
      {"pose of a frame that is no keyframe", poseAlone},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(target.rig.deserialize(text));
    EXPECT_EQ(target.rig.serialize(), before);
    EXPECT_NO_THROW(target.rig.geo());
  }
}

// ViSP's real objects under their own cameras: pins near the corners, the
// pose solved from the centred start.
TEST(StakerigTest, RecoversTheFilePoseOfRealObjects) {
  const std::vector<apitest::PoseScene> scenes = apitest::vispScenes();
  if (scenes.empty()) GTEST_SKIP() << "visp-images-data is not installed";
  for (const apitest::PoseScene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    hx::Stakerig rig;
    rig.setGeo(hx::detail::convert(scene.geo));
    rig.setProjectionMat(scene.projection);
    // Must come before pinning, since pinTowardPose projects its aims through the rig's current
    // pose.
    rig.centerModelMat(0);
    const glm::mat4 start = rig.modelMat(0);
    // Guards against an empty success: a start already close to the true pose would pass the
    // limits below without any solving.
    ASSERT_GT(apitest::rotationErrorDeg(start, scene.truePose), 5.0);
    const apitest::PinPairs pairs =
        apitest::pinTowardPose(rig, 0, scene.geo, scene.truePose, 24, 0.0, 1);
    ASSERT_GE(pairs.image.size(), 8u);
    rig.solveForCurrentPins(0);
    EXPECT_LT(apitest::rotationErrorDeg(rig.modelMat(0), scene.truePose), 1e-3);
    EXPECT_LT(apitest::relativeTranslationError(rig.modelMat(0), scene.truePose), 1e-5);
  }
}

TEST(StakerigTest, NoisyPinsSolveAsWellAsOpenCv) {
  const std::vector<apitest::PoseScene> scenes = apitest::vispScenes();
  if (scenes.empty()) GTEST_SKIP() << "visp-images-data is not installed";
  for (const apitest::PoseScene& scene : scenes) {
    for (const unsigned seed : {3u, 4u, 5u}) {
      SCOPED_TRACE(scene.name + " seed " + std::to_string(seed));
      hx::Stakerig rig;
      rig.setGeo(hx::detail::convert(scene.geo));
      rig.setProjectionMat(scene.projection);
      rig.centerModelMat(0);
      // Kept before the solve overwrites it, so that OpenCV starts from the same pose.
      const glm::mat4 start = rig.modelMat(0);
      // The returned pairs hold the noisy positions that the pins were moved to, so both solvers
      // work on the same data.
      const apitest::PinPairs pairs =
          apitest::pinTowardPose(rig, 0, scene.geo, scene.truePose, 24, 1.0, seed);
      rig.solveForCurrentPins(0);
      const glm::mat4 cv = apitest::solvePnPOpenCv(pairs, scene.projection, start);
      const double ourRot = apitest::rotationErrorDeg(rig.modelMat(0), scene.truePose);
      const double cvRot = apitest::rotationErrorDeg(cv, scene.truePose);
      const double ourT = apitest::relativeTranslationError(rig.modelMat(0), scene.truePose);
      const double cvT = apitest::relativeTranslationError(cv, scene.truePose);
      // With noise neither solver can hit the true pose, so the error is judged against OpenCV's:
      // 0.05 degrees there allows 0.0551 here. The small constant keeps the limit usable when
      // OpenCV's error is almost zero.
      EXPECT_LE(ourRot, 1.1 * cvRot + 1e-4) << "OpenCV " << cvRot;
      EXPECT_LE(ourT, 1.1 * cvT + 1e-6) << "OpenCV " << cvT;
    }
  }
}

TEST(StakerigTest, EstimatesTheFocalLengthOfRealObjects) {
  const std::vector<apitest::PoseScene> scenes = apitest::vispScenes();
  if (scenes.empty()) GTEST_SKIP() << "visp-images-data is not installed";
  for (const apitest::PoseScene& scene : scenes) {
    for (const float off : {0.8f, 1.2f}) {
      SCOPED_TRACE(scene.name + " focal x " + std::to_string(off));
      const float focal = scene.projection[0][0];
      glm::mat4 start = scene.projection;
      // Only the two focal entries are scaled, by the same factor; the principal point stays
      // right, as the estimate isn't meant to move it. A focal length of 600 would start at 480 or
      // 720.
      start[0][0] *= off;
      start[1][1] *= off;
      hx::Stakerig rig;
      rig.setGeo(hx::detail::convert(scene.geo));
      rig.setProjectionMat(start);
      rig.setFocalLengthEstimation(true);
      rig.centerModelMat(0);
      // The pins are placed through the wrong camera but moved to where
      // the true camera sees their points.
      apitest::pinTowardPose(rig, 0, scene.geo, scene.truePose, 24, 0.0, 1, scene.projection);
      // The returned pairs aren't kept here, so the rig's own count shows whether enough pins were
      // placed.
      ASSERT_GE(rig.pinsCount(), 8u);
      rig.solveForCurrentPins(0);
      // Half a percent: 3 pixels for a focal length of 600, against a starting error of 120.
      EXPECT_NEAR(rig.projectionMat()[0][0], focal, 0.005f * focal);
      EXPECT_NEAR(rig.projectionMat()[1][1], scene.projection[1][1],
                  0.005f * scene.projection[1][1]);
    }
  }
}

}  // namespace
