#include "api/mienmold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "api/detail/builder_impl.h"
#include "api/detail/mienmold_impl.h"
#include "api/no_progress_callback.h"
#include "core/math/geometry_math.h"
#include "texture/skinloom.h"
#include "tests/api/api_fixture.h"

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
      "0 0 "                  // face modeller
      "0 0 "                  // builder
      "0 1 0 0 0 0 "          // pins storage: class, its map (class, 0 entries, item version)
      "0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 "  // identity projection
      "0 0 0 0 "              // poses
      "0 0 " +                // keyframes
      std::to_string(args.size()) + " " + args +
      " 0 1 0.59999999999999998 0\n";
  EXPECT_EQ(newBuilder().serialize(), expected);
}

TEST(MienmoldTest, RefusesVersionsOutsideTheTable) {
  const std::pair<int, std::string> cases[] = {
      {5, "Failed to load face data for version 5. Most likely your build is outdated. The last "
          "version available in this build is 4."},
      {0, "Failed to load face data for obsolete version 0. You should use an older build to "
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
// keyframes' pins are solved. The builder below has pins and a pose on
// frame 3 but no keyframe (its archive with the keyframe set emptied).
TEST(MienmoldTest, PinsOfAFrameThatIsNoKeyframeWaitForIt) {
  Scene scene(4);
  scene.builder.removeKeyframe(20);
  const std::string text = scene.builder.serialize();
  const std::string keyframes = " 1 0 10 5 4 115 ";
  const std::size_t at = text.find(keyframes);
  ASSERT_NE(at, std::string::npos) << text;
  hx::Mienmold builder = newBuilder();
  ASSERT_TRUE(builder.deserialize(text.substr(0, at) + " 0 0 5 4 115 " +
                                  text.substr(at + keyframes.size())));
  ASSERT_TRUE(builder.keyframes().empty());
  EXPECT_EQ(builder.pinsCount(10), 4u);
  const glm::mat4 before = builder.modelMat(10);
  const std::vector<glm::vec3> shape = builder.appliedArgsModelVertices();
  builder.solveForCurrentPins(10);
  EXPECT_EQ(builder.modelMat(10), before);
  EXPECT_EQ(builder.appliedArgsModelVertices(), shape);
  builder.setKeyframe(10);
  builder.solveForCurrentPins(10);
  EXPECT_NE(builder.modelMat(10), before);
  EXPECT_NE(builder.appliedArgsModelVertices(), shape);
}

}  // namespace
