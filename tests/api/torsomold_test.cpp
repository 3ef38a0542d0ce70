#include "api/torsomold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "api/detail/torsomold_impl.h"
#include "face/solver/model_args_animated_storage.h"
#include "core/geo/surface_point.h"
#include "core/hx/conversions.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "rig/scene_loader.h"
#include "tests/api/pose_scenes.h"

namespace {

namespace fs = std::filesystem;

const glm::mat4 kIdentity(1.0f);
const char* const kRig = "/usr/share/assimp/models/FBX/animation_with_skeleton.fbx";

// A data directory whose body file is assimp-testmodels' rig (14 bones).
const std::string& bodyDir() {
  static const std::string dir = [] {
    const fs::path path = fs::path(API_TEST_OUTPUT_DIR) / "body_data";
    fs::create_directories(path);
    fs::copy_file(kRig, path / "mh_rigged_man.fbx", fs::copy_options::overwrite_existing);
    return path.string();
  }();
  return dir;
}

const rg::RiggedGeo& fileRig() {
  static const rg::RiggedGeo rig = [] {
    rrg::SceneLoader loader;
    std::string error;
    if (!loader.loadScene(kRig, &error, false)) throw std::runtime_error(error);
    return loader.getRedGeo();
  }();
  return rig;
}

// A 600 px pinhole camera to pixels of a 640 x 480 image (y up), depth
// from 10 to 100000: the rig is about 7600 units wide.
glm::mat4 camera() {
  const float n = 10.0f, f = 100000.0f;
  glm::mat4 p(0.0f);
  p[0][0] = 600.0f;
  p[1][1] = 600.0f;
  p[2][0] = -320.0f;
  p[2][1] = -240.0f;
  p[2][2] = -(f + n) / (f - n);
  p[2][3] = -1.0f;
  p[3][2] = -2.0f * f * n / (f - n);
  return p;
}

glm::mat4 pose(const glm::vec3& angles, const glm::vec3& translation) {
  return math::toMat4<float>(angles, translation);
}

// The bones the body test turns, and by how much.
constexpr std::size_t kTurned[2] = {12, 13};
constexpr float kTurnDeg = 20.0f;

glm::mat4 turned(const glm::mat4& local, const glm::vec3& axis) {
  return local * glm::rotate(glm::mat4(1.0f), glm::radians(kTurnDeg), glm::normalize(axis));
}

// The flat point indices of a face's first three corners.
std::vector<std::size_t> faceIndices(const rg::Geo& geo, std::size_t face) {
  const std::size_t first = geo.cumulativePointsCount(geo.meshIdxOfFace(face));
  std::vector<std::size_t> ids;
  for (const auto idx : geo.face(face)) {
    if (ids.size() == 3) break;
    ids.push_back(first + static_cast<std::size_t>(idx));
  }
  return ids;
}

// The rotation between two bone transforms, degrees.
double boneErrorDeg(const glm::mat4& a, const glm::mat4& b) {
  return apitest::rotationErrorDeg(a, b);
}

// Three keyframes of the body at known poses, its bones kTurned turned by
// kTurnDeg; the builder starts from the rest bones and poses 3 degrees and
// a few per cent of the depth off. 15 pins per keyframe at the true
// projections of known surface points on the skin of the root and of the
// last bones of the second chain (the rig's bones are two chains, 0 to 6
// and 7 to 13; only the skins of bones 0, 3, 5, 10 to 13 follow one bone
// mostly).
struct BodyScene {
  std::vector<glm::mat4> trueBones = fileRig().localTransforms();
  // Views 45 degrees apart around the body and from above and below: the
  // body is flat (7600 wide, 210 deep), so one view says little of depth.
  glm::mat4 truePose[3] = {pose({0.5f, 0.8f, 0.0f}, {-300.0f, -100.0f, -12000.0f}),
                           pose({-0.4f, -0.8f, 0.05f}, {200.0f, 50.0f, -11000.0f}),
                           pose({0.9f, 0.0f, -0.1f}, {0.0f, -200.0f, -13000.0f})};
  glm::mat4 startPose[3];
  rg::Geo truth;

  BodyScene() {
    trueBones[kTurned[0]] = turned(trueBones[kTurned[0]], {0.3f, 0.2f, 1.0f});
    trueBones[kTurned[1]] = turned(trueBones[kTurned[1]], {1.0f, -0.4f, 0.2f});
    rg::RiggedGeo posed = fileRig();
    for (std::size_t b = 0; b < trueBones.size(); ++b) posed.setLocalTransform(b, trueBones[b]);
    truth = posed.transformed();
    for (int k = 0; k < 3; ++k)
      startPose[k] = truePose[k] * pose({0.03f, -0.04f, 0.02f}, {150.0f, -120.0f, 300.0f});
  }

  // Faces whose three points follow mostly `bone` (or no turned bone when
  // `bone` is -1), in a seeded order.
  static std::vector<std::size_t> facesOf(int bone, unsigned seed) {
    const rg::RiggedGeo& rig = fileRig();
    const rg::Geo& rest = rig.transformed();
    auto dominant = [&](std::size_t point) -> int {
      for (std::size_t k = 0; k < rig.pointBoneAffectionsCount(point); ++k)
        if (rig.pointBoneAffection(point, k).weight > 0.5f)
          return int(rig.pointBoneAffection(point, k).boneIdx);
      return -2;
    };
    std::vector<std::size_t> faces;
    for (std::size_t f = 0; f < rest.facesCount(); ++f) {
      bool all = true;
      std::vector<std::size_t> ids = faceIndices(rest, f);
      for (const std::size_t id : ids) {
        const int d = dominant(id);
        if (bone >= 0 ? d != bone : (d == int(kTurned[0]) || d == int(kTurned[1]) || d < 0))
          all = false;
      }
      if (all) faces.push_back(f);
    }
    std::shuffle(faces.begin(), faces.end(), std::mt19937(seed));
    return faces;
  }
};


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
    if (!fs::exists(kRig)) GTEST_SKIP() << "assimp-testmodels is not installed";
  }
};


// Pins keyframe k of the builder at the faces' centres: placed where the
// centre shows under the builder's current pose and bones, moved to where
// the pin's surface point shows on the truth. Faces whose centre is hidden
// or missed are passed over; returns the number placed.
std::size_t pinFaces(hx::detail::Builder& builder, int k, const BodyScene& scene,
                     const std::vector<std::size_t>& faces, std::size_t count) {
  const rg::Geo current = hx::detail::convert(builder.appliedArgsModel());
  std::size_t placed = 0;
  for (std::size_t i = 0; i < faces.size() && placed < count; ++i) {
    const std::vector<std::size_t> ids = faceIndices(current, faces[i]);
    if (ids.size() < 3) continue;
    const glm::vec3 centre =
        (current.point(ids[0]) + current.point(ids[1]) + current.point(ids[2])) / 3.0f;
    const std::optional<hx::Pin> pin = builder.addPin(
        k, apitest::project(builder.projectionMat(), builder.modelMat(k), centre));
    if (!pin) continue;
    glm::vec3 onTruth;
    if (!rg::getSurfacePoint(scene.truth, hx::detail::convert(pin->surfacePoint()), onTruth))
      continue;
    builder.movePin(k, builder.pinsCount(k) - 1,
                    apitest::project(builder.projectionMat(), scene.truePose[k], onTruth));
    ++placed;
  }
  return placed;
}

// Keyframes 0, 1, 2 at the scene's start poses, 15 pins each.
void pinBody(hx::detail::Builder& builder, const BodyScene& scene) {
  builder.setProjectionMat(camera());
  for (int k = 0; k < 3; ++k) builder.setModelMat(k, scene.startPose[k]);
  for (int k = 0; k < 3; ++k) {
    std::size_t placed = 0;
    // The root's skin holds the pose, bone 11's the chain above the turned
    // bones, theirs the turned bones.
    const std::pair<int, std::size_t> skins[] = {{0, 4}, {11, 4}, {12, 4}, {13, 3}};
    for (const auto& [bone, count] : skins)
      placed += pinFaces(builder, k, scene, BodyScene::facesOf(bone, 10 * bone + k), count);
    ASSERT_EQ(placed, 15u) << "keyframe " << k;
  }
}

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

TEST_F(TorsomoldTest, FewPinsOnlyRePoseTheKeyframe) {
  const BodyScene scene;
  for (const std::size_t pins : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(pins) + " pins");
    hx::detail::TorsomoldImpl builder(bodyDir());
    builder.setProjectionMat(camera());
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

// The mean distance (pixels) between the builder's pins and their surface
// points on its posed body, over all keyframes.
double meanPinResidual(const hx::detail::Builder& builder) {
  const rg::Geo geo = hx::detail::convert(builder.appliedArgsModel());
  double sum = 0.0;
  std::size_t count = 0;
  for (const int k : builder.keyframes())
    for (std::uint64_t i = 0; i < builder.pinsCount(k); ++i) {
      const hx::Pin pin = builder.pin(k, i);
      glm::vec3 point;
      if (!rg::getSurfacePoint(geo, hx::detail::convert(pin.surfacePoint()), point)) return NAN;
      sum += glm::length(apitest::project(builder.projectionMat(), builder.modelMat(k), point) -
                         pin.imgPos());
      ++count;
    }
  return count ? sum / double(count) : NAN;
}

// The body seen at three poses with two bones turned, 15 pins per keyframe:
// the full solve moves bones and poses until the pins fit. Every bone of
// this rig moves every part of its skin a little, so 45 pins leave bone
// rotations and poses trading against each other: the fit is judged on the
// pins, and the truth's distance is printed. The model arguments shape
// nothing, and must not change the fit.
TEST_F(TorsomoldTest, FullSolveFitsBonesAndPosesToThePins) {
  const BodyScene scene;
  std::vector<glm::mat4> bonesWithZeroArgs;
  for (const double arg : {0.0, 0.7}) {
    SCOPED_TRACE("arguments " + std::to_string(arg));
    hx::detail::TorsomoldImpl builder(bodyDir());
    ASSERT_TRUE(builder.setArgs(argsText(std::vector<double>(100, arg))));
    pinBody(builder, scene);
    const double before = meanPinResidual(builder);
    ASSERT_GT(before, 10.0);
    builder.solveForCurrentPins(1);
    const double after = meanPinResidual(builder);
    EXPECT_LT(after, 0.5) << "from " << before;
    EXPECT_EQ(builder.modelArgs(), std::vector<double>(100, arg));
    std::cout << "pins " << before << " px -> " << after << " px; turned bones off by";
    for (const std::size_t b : kTurned)
      std::cout << " " << boneErrorDeg(builder.boneMat(b), scene.trueBones[b]);
    std::cout << " deg; poses off by";
    for (int k = 0; k < 3; ++k)
      std::cout << " " << apitest::rotationErrorDeg(builder.modelMat(k), scene.truePose[k]);
    std::cout << " deg\n";
    std::vector<glm::mat4> bones;
    for (std::size_t b = 0; b < builder.bonesCount(); ++b) bones.push_back(builder.boneMat(b));
    if (bonesWithZeroArgs.empty())
      bonesWithZeroArgs = bones;
    else
      EXPECT_EQ(bones, bonesWithZeroArgs);
  }
}

TEST_F(TorsomoldTest, UnmorphRestoresBonesAndArgumentsOnly) {
  const BodyScene scene;
  hx::detail::TorsomoldImpl builder(bodyDir());
  pinBody(builder, scene);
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
  pinBody(builder, scene);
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

// An archive of another body (another bone count) is refused whole: the
// builder keeps its state and its posed body stays usable.
TEST_F(TorsomoldTest, ArchiveWithAnotherBoneCountIsRefused) {
  hx::Torsomold builder(bodyDir());
  builder.setModelMat(4, kIdentity);
  const std::string good = builder.serialize();
  builder.setBoneMat(0, turned(builder.boneMat(0), {0.0f, 1.0f, 0.0f}));
  const std::string before = builder.serialize();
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
  const std::pair<const char*, std::string> cases[] = {
      {"13 bones", fewer},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(builder.deserialize(text));
    EXPECT_EQ(builder.serialize(), before);
    EXPECT_NO_THROW(builder.appliedArgsModelVertices());
  }
}

}  // namespace
