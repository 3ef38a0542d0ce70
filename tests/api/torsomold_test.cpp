#include "api/torsomold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "api/detail/torsomold_impl.h"
#include "face/solver/model_args_animated_storage.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/math/finite.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "rig/scene_loader.h"
#include "ndk/testing/GlContext.h"
#include "tests/api/body_scene.h"
#include "tests/api/pose_scenes.h"
#include "tests/api/threads.h"
#include "tests/support/textured_render.h"

namespace {

namespace fs = std::filesystem;
using namespace apitest;

const std::string& bodyDir() {
  static const std::string dir = bodyDataDir(API_TEST_OUTPUT_DIR);
  return dir;
}

const glm::mat4 kIdentity(1.0f);
std::vector<glm::vec3> points(const rg::Geo& geo) {
  std::vector<glm::vec3> out;
  for (std::size_t i = 0; i < geo.pointsCount(); ++i) out.push_back(geo.point(i));
  return out;
}

// The arguments as the body modeller's argument text.
std::string argsText(const std::vector<double>& args) {
  mn::sr::ModelArgsAnimatedStorage storage(args.size(), 1);
  storage.setModelArgs(args);
  std::ostringstream stream;
  storage.serialize(stream, false);
  return stream.str();
}

class TorsomoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBodyRig)) GTEST_SKIP() << "assimp-testmodels is not installed";
  }
};


TEST_F(TorsomoldTest, NewBuilderHasTheFilesBonesAndZeroArguments) {
  const hx::Torsomold builder(bodyDir());
  ASSERT_EQ(builder.bonesCount(), fileRig().bonesCount());
  EXPECT_EQ(builder.bonesCount(), 14u);
  for (std::size_t b = 0; b < builder.bonesCount(); ++b)
    EXPECT_EQ(builder.boneMat(b), fileRig().localTransform(b)) << "bone " << b;
  EXPECT_EQ(builder.appliedArgsModelVertices(), points(fileRig().transformed()));
  const hx::detail::TorsomoldImpl impl(bodyDir());
  EXPECT_EQ(impl.modelArgs(), std::vector<double>(100, 0.0));
  EXPECT_EQ(impl.bodyModel().argsCount(), 100u);
  EXPECT_TRUE(builder.keyframes().empty());
  EXPECT_EQ(builder.projectionMat(), kIdentity);
}

TEST_F(TorsomoldTest, BonesShapeTheModelAndArgumentsDoNot) {
  hx::detail::TorsomoldImpl builder(bodyDir());
  const std::vector<glm::vec3> rest = builder.appliedArgsModelVertices();
  std::vector<double> args(100, 0.0);
  args[3] = 0.5;
  ASSERT_TRUE(builder.setArgs(argsText(args)));
  EXPECT_EQ(builder.modelArgs(), args);
  EXPECT_EQ(builder.appliedArgsModelVertices(), rest);

  builder.setBoneMat(kTurned[0], turned(builder.boneMat(kTurned[0]), {0.0f, 0.0f, 1.0f}));
  EXPECT_NE(builder.appliedArgsModelVertices(), rest);
  builder.setBoneMat(kTurned[0], fileRig().localTransform(kTurned[0]));
  EXPECT_EQ(builder.appliedArgsModelVertices(), rest);
  EXPECT_FALSE(builder.setArgs("not arguments"));
  EXPECT_EQ(builder.modelArgs(), args);
}

// Const calls on one builder from several threads at once, each time right
// after a bone changed: every thread sees the body posed by the current
// bones.
TEST_F(TorsomoldTest, ConstCallsOnSeveralThreadsSeeTheCurrentBody) {
  constexpr int kThreads = 4;
  const glm::vec3 axes[] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  hx::Torsomold builder(bodyDir());
  hx::Torsomold reference(bodyDir());
  for (std::size_t round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::size_t bone = kTurned[round % 2];
    for (hx::Torsomold* b : {&builder, &reference})
      b->setBoneMat(bone, turned(b->boneMat(bone), axes[round % 3]));
    const std::vector<glm::vec3> expected = reference.appliedArgsModelVertices();
    std::vector<std::vector<glm::vec3>> seen(kThreads);
    apitest::runAtOnce(kThreads, [&](int t) { seen[t] = builder.appliedArgsModelVertices(); });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
  }
}

TEST_F(TorsomoldTest, FewPinsOnlyRePoseTheKeyframe) {
  const BodyScene scene;
  for (const std::size_t pins : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(pins) + " pins");
    hx::detail::TorsomoldImpl builder(bodyDir());
    builder.setProjectionMat(bodyCamera());
    builder.setModelMat(0, scene.startPose[0]);
    builder.setModelMat(1, scene.startPose[1]);
    std::vector<double> args(100, 0.25);
    ASSERT_TRUE(builder.setArgs(argsText(args)));
    ASSERT_EQ(pinFaces(builder, 0, scene, BodyScene::facesOf(-1, 3), pins), pins);
    builder.solveForCurrentPins(0);
    EXPECT_NE(builder.modelMat(0), scene.startPose[0]);
    EXPECT_EQ(builder.modelMat(1), scene.startPose[1]);
    for (std::size_t b = 0; b < builder.bonesCount(); ++b)
      EXPECT_EQ(builder.boneMat(b), fileRig().localTransform(b));
    EXPECT_EQ(builder.modelArgs(), args);
  }
}

// The body seen at three poses with two bones turned, 15 pins per keyframe,
// from the rest bones and poses off the truth (the scene's start: 3 degrees
// and a few per cent of the depth; four times that): the full solve finds
// the turned bones and the poses. Every bone of this rig moves every part
// of its skin a little; the bones that no pin follows mostly must keep
// their transforms rather than wander. The model arguments shape nothing,
// and must not change the fit.
TEST_F(TorsomoldTest, FullSolveFindsTheTurnedBonesAndThePoses) {
  struct Case {
    float startScale;  // times the scene's start offset
    double arg;        // every model argument
  };
  const Case cases[] = {{1.0f, 0.0}, {1.0f, 0.7}, {4.0f, 0.0}};
  std::vector<glm::mat4> bonesWithZeroArgs;
  for (const Case& c : cases) {
    SCOPED_TRACE("start x" + std::to_string(c.startScale) + ", arguments " + std::to_string(c.arg));
    BodyScene scene;
    for (int k = 0; k < 3; ++k)
      scene.startPose[k] = scene.truePose[k] * pose(c.startScale * glm::vec3(0.03f, -0.04f, 0.02f),
                                                    c.startScale * glm::vec3(150.0f, -120.0f, 300.0f));
    hx::detail::TorsomoldImpl builder(bodyDir());
    ASSERT_TRUE(builder.setArgs(argsText(std::vector<double>(100, c.arg))));
    ASSERT_TRUE(pinBody(builder, scene));
    const double before = meanPinResidual(builder);
    ASSERT_GT(before, 10.0);
    for (const std::size_t b : kTurned)
      ASSERT_GT(boneErrorDeg(builder.boneMat(b), scene.trueBones[b]), 19.0);
    builder.solveForCurrentPins(1);
    EXPECT_LT(meanPinResidual(builder), 0.01) << "from " << before;
    for (const std::size_t b : kTurned)
      EXPECT_LT(boneErrorDeg(builder.boneMat(b), scene.trueBones[b]), 1.0) << "bone " << b;
    for (int k = 0; k < 3; ++k) {
      EXPECT_LT(apitest::rotationErrorDeg(builder.modelMat(k), scene.truePose[k]), 0.2)
          << "keyframe " << k;
      EXPECT_LT(glm::length(glm::vec3(builder.modelMat(k)[3] - scene.truePose[k][3])),
                1e-3f * std::abs(scene.truePose[k][3].z))
          << "keyframe " << k;
    }
    // Only the root's, bone 11's and the turned bones' skins carry pins; the
    // root is held, so the chain above bone 11 and the first chain keep
    // their file transforms exactly.
    for (std::size_t b = 0; b < builder.bonesCount(); ++b) {
      if (b == 11 || b == kTurned[0] || b == kTurned[1]) continue;
      EXPECT_TRUE(builder.boneMat(b) == fileRig().localTransform(b)) << "bone " << b << " moved";
    }
    EXPECT_EQ(builder.modelArgs(), std::vector<double>(100, c.arg));
    if (c.startScale != 1.0f) continue;
    std::vector<glm::mat4> bones;
    for (std::size_t b = 0; b < builder.bonesCount(); ++b) bones.push_back(builder.boneMat(b));
    if (bonesWithZeroArgs.empty())
      bonesWithZeroArgs = bones;
    else
      EXPECT_EQ(bones, bonesWithZeroArgs);
  }
}

// A keyframe with one or two enabled pins cannot fix its pose: the full
// solve keeps that pose, its pins still pulling on the bones, and fits the
// keyframes whose pins can fix theirs.
TEST_F(TorsomoldTest, FullSolveKeepsPosesThatTooFewPinsHold) {
  const BodyScene scene;
  hx::detail::TorsomoldImpl builder(bodyDir());
  ASSERT_TRUE(pinBody(builder, scene));
  const std::pair<int, std::uint64_t> kept[] = {{0, 1}, {2, 2}};
  for (const auto& [k, pins] : kept)
    while (builder.pinsCount(k) > pins) builder.removePin(k, builder.pinsCount(k) - 1);
  builder.solveForCurrentPins(1);
  for (const auto& [k, pins] : kept) EXPECT_EQ(builder.modelMat(k), scene.startPose[k]) << k;
  EXPECT_NE(builder.modelMat(1), scene.startPose[1]);
  EXPECT_LT(apitest::rotationErrorDeg(builder.modelMat(1), scene.truePose[1]),
            apitest::rotationErrorDeg(scene.startPose[1], scene.truePose[1]));
  for (std::size_t b = 0; b < builder.bonesCount(); ++b)
    EXPECT_TRUE(math::allFinite(builder.boneMat(b))) << b;
}

// The photographs of the body test: the truth drawn by GL in the test
// host's offscreen context at the three true poses (a checker texture
// where the rig has UVs). Every pin stands on the drawn body, as a pin a
// user places on a photograph does.
TEST_F(TorsomoldTest, BodyTestPinsLieOnTheRenderedBody) {
  constexpr int kW = 640, kH = 480;
  std::string why;
  auto* gl = ndk::testing::GlContext::instance(&why);
  if (!gl || !gl->makeCurrent(kW, kH)) GTEST_SKIP() << "no offscreen GL context: " << why;
  const BodyScene scene;
  hx::Torsomold builder(bodyDir());
  ASSERT_TRUE(pinBody(builder, scene));
  cv::Mat texture(64, 64, CV_8UC3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      texture.at<cv::Vec3b>(y, x) = ((x / 8 + y / 8) % 2) ? cv::Vec3b(230, 200, 170)
                                                          : cv::Vec3b(60, 40, 30);
  const glm::mat4 toWindow = test::imageToDeviceKeepingDepth(kW, kH);
  std::vector<test::GlView> views;
  for (int k = 0; k < 3; ++k) views.push_back({toWindow * bodyCamera(), scene.truePose[k]});
  const std::vector<cv::Mat4f> drawn = test::drawTexturedGeo(scene.truth, texture, views, kW, kH);
  ASSERT_EQ(drawn.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("keyframe " + std::to_string(k));
    ASSERT_GT(cv::countNonZero(drawn[std::size_t(k)].reshape(1, kW * kH * 4).col(0) > 0.0f), 0);
    for (std::uint64_t i = 0; i < builder.pinsCount(k); ++i) {
      const glm::vec2 at = builder.pin(k, i).imgPos();
      const int x = int(std::lround(at.x)), y = int(std::lround(at.y));
      ASSERT_TRUE(x >= 0 && x < kW && y >= 0 && y < kH) << "pin " << i << " off the image";
      // A pin at the body's rim may land on the pixel beside it.
      float covered = 0.0f;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && x + dx < kW && y + dy >= 0 && y + dy < kH)
            covered = std::max(covered, drawn[std::size_t(k)](y + dy, x + dx)[3]);
      EXPECT_GT(covered, 0.5f) << "pin " << i << " at " << at.x << ", " << at.y;
    }
  }
}

TEST_F(TorsomoldTest, UnmorphRestoresBonesAndArgumentsOnly) {
  const BodyScene scene;
  hx::detail::TorsomoldImpl builder(bodyDir());
  ASSERT_TRUE(pinBody(builder, scene));
  ASSERT_TRUE(builder.setArgs(
      argsText(std::vector<double>(100, 0.1))));
  builder.solveForCurrentPins(0);
  ASSERT_NE(builder.boneMat(kTurned[0]), fileRig().localTransform(kTurned[0]));
  const glm::mat4 solvedPose = builder.modelMat(2);
  builder.unmorph();
  for (std::size_t b = 0; b < builder.bonesCount(); ++b)
    EXPECT_EQ(builder.boneMat(b), fileRig().localTransform(b));
  EXPECT_EQ(builder.modelArgs(), std::vector<double>(100, 0.0));
  EXPECT_EQ(builder.modelMat(2), solvedPose);
  EXPECT_EQ(builder.pinsCount(2), 15u);
}

TEST_F(TorsomoldTest, UnreadableBodyFileThrowsTheLoadersText) {
  const fs::path bad = fs::path(API_TEST_OUTPUT_DIR) / "bad_body";
  fs::create_directories(bad);
  std::ofstream(bad / "mh_rigged_man.fbx") << "Kaydara FBX Binary  \0 not really";
  const fs::path missing = fs::path(API_TEST_OUTPUT_DIR) / "no_such_body_dir";
  for (const fs::path& dir : {bad, missing}) {
    SCOPED_TRACE(dir.string());
    const std::string path = dir.string() + "/mh_rigged_man.fbx";
    rrg::SceneLoader loader;
    std::string expected;
    ASSERT_FALSE(loader.loadScene(path, &expected, false));
    try {
      hx::Torsomold builder(dir.string());
      ADD_FAILURE() << "no exception";
    } catch (const hx::ModelLoadingException& e) {
      EXPECT_EQ(std::string(e.what()), expected);
      EXPECT_NE(std::string(e.what()).find("mh_rigged_man.fbx"), std::string::npos) << e.what();
    }
  }
}

TEST_F(TorsomoldTest, BoneIndicesOutOfRangeThrow) {
  hx::Torsomold builder(bodyDir());
  EXPECT_THROW(builder.boneMat(14), hx::BaseException);
  EXPECT_THROW(builder.setBoneMat(14, kIdentity), hx::BaseException);
  EXPECT_THROW(builder.setBoneMat(0, glm::mat4(NAN)), hx::BaseException);
  EXPECT_EQ(builder.boneMat(0), fileRig().localTransform(0));
}

TEST_F(TorsomoldTest, ArchiveIsTheBuilderPartThenTheBones) {
  const BodyScene scene;
  hx::Torsomold builder(bodyDir());
  ASSERT_TRUE(pinBody(builder, scene));
  builder.setBoneMat(3, turned(builder.boneMat(3), {1.0f, 0.0f, 0.0f}));
  builder.setKeyframe(9);
  const std::string text = builder.serialize();
  // The body modeller's and the builder's class records, then the pins.
  EXPECT_EQ(text.rfind("22 serialization::archive 10 0 0 0 0 0 1 ", 0), 0u);
  // Last: the bone list's class record, 14 matrices, item version 0.
  std::ostringstream bones;
  bones << " 0 0 14 0";
  EXPECT_NE(text.find(bones.str()), std::string::npos);

  hx::Torsomold loaded(bodyDir());
  ASSERT_TRUE(loaded.deserialize(text));
  EXPECT_EQ(loaded.serialize(), text);
  EXPECT_EQ(loaded.boneMat(3), builder.boneMat(3));
  EXPECT_EQ(loaded.keyframes(), (std::vector<int>{0, 1, 2, 9}));
  EXPECT_EQ(loaded.pin(2, 14), builder.pin(2, 14));
  EXPECT_EQ(loaded.appliedArgsModelVertices(), builder.appliedArgsModelVertices());
}

// An archive this body cannot hold (another bone count, pins on points it
// lacks, a pose without its keyframe) or cannot read is refused whole: the builder keeps its state and
// its posed body stays usable.
TEST_F(TorsomoldTest, RefusedArchivesChangeNothing) {
  const BodyScene scene;
  hx::Torsomold source(bodyDir());
  ASSERT_TRUE(pinBody(source, scene));
  const std::string good = source.serialize();
  const std::size_t at = good.rfind(" 0 0 14 0 ");
  ASSERT_NE(at, std::string::npos);
  // Drop the last matrix (4 vec4 of 4 floats) and say 13.
  std::string fewer = good.substr(0, at) + " 0 0 13 0 ";
  {
    std::istringstream rest(good.substr(at + 10));
    std::vector<std::string> tokens;
    for (std::string t; rest >> t;) tokens.push_back(t);
    for (std::size_t i = 0; i + 16 < tokens.size(); ++i) fewer += tokens[i] + " ";
    fewer.back() = '\n';
  }
  // The first pin with its first corner moved to the first point the body
  // lacks.
  const glm::uvec3 corners = source.pin(0, 0).surfacePoint().pointIdxs;
  std::ostringstream onBody, beyond;
  onBody << ' ' << corners[0] << ' ' << corners[1] << ' ' << corners[2] << ' ';
  beyond << ' ' << source.appliedArgsModelVertices().size() << ' ' << corners[1] << ' '
         << corners[2] << ' ';
  std::string pinBeyond = good;
  const std::size_t pinAt = pinBeyond.find(onBody.str());
  ASSERT_NE(pinAt, std::string::npos);
  pinBeyond.replace(pinAt, onBody.str().size(), beyond.str());

  // Keyframe 2 dropped, its pose kept.
  std::string poseAlone = good;
  const std::string keyframes = " 3 0 0 1 2 5 1 100 ";
  const std::size_t keyframesAt = poseAlone.find(keyframes);
  ASSERT_NE(keyframesAt, std::string::npos);
  poseAlone.replace(keyframesAt, keyframes.size(), " 2 0 0 1 5 1 100 ");

  const std::pair<const char*, std::string> cases[] = {
      {"13 bones", fewer},
      {"pin beyond the body", pinBeyond},
      {"pose of a frame that is no keyframe", poseAlone},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
  };
  hx::Torsomold builder(bodyDir());
  builder.setModelMat(4, kIdentity);
  builder.setBoneMat(0, turned(builder.boneMat(0), {0.0f, 1.0f, 0.0f}));
  const std::string before = builder.serialize();
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(builder.deserialize(text));
    EXPECT_EQ(builder.serialize(), before);
    EXPECT_NO_THROW(builder.appliedArgsModelVertices());
  }
  EXPECT_TRUE(builder.deserialize(good));
  EXPECT_EQ(builder.serialize(), good);
}

}  // namespace
