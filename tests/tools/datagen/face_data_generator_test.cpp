#include "tools/datagen/face_data_generator.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <glm/geometric.hpp>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace mn::datagen {
namespace {

namespace fs = std::filesystem;

using ::test::TempDir;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

FaceDataOptions small(std::uint64_t seed) {
  FaceDataOptions options;
  options.seed = seed;
  options.rings = 8;
  options.segments = 10;
  options.textureSize = 8;
  return options;
}

TEST(FaceDataGenerator, IsDeterministicFromTheSeed) {
  TempDir a, b, c;
  generateFaceData(a.path(), small(5));
  generateFaceData(b.path(), small(5));
  generateFaceData(c.path(), small(6));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(a.path())) {
    SCOPED_TRACE(entry.path().string());
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(read(entry.path()), read(fs::path(b.path()) / name));
  }
  EXPECT_EQ(files, 27u);
  EXPECT_NE(read(fs::path(a.path()) / "mw_mods100.dat"), read(fs::path(c.path()) / "mw_mods100.dat"));
}

TEST(FaceDataGenerator, HeadIsAClosedOutwardFacingShell) {
  const HeadMesh head = makeHeadMesh(FaceDataOptions());
  EXPECT_EQ(head.points.size(), 48u * 64u);
  EXPECT_EQ(head.faces.size(), 47u * 64u + 1u);
  std::size_t corners = 0;
  for (const auto& face : head.faces) corners += face.size();
  EXPECT_EQ(head.cornerNormals.size(), corners);
  EXPECT_EQ(head.legacyUvs.size(), corners);
  EXPECT_EQ(head.atlasUvs.size(), corners);
  EXPECT_EQ(head.faceGroups.size(), head.faces.size());
  // Normals point away from the head's centre almost everywhere.
  std::size_t corner = 0, outward = 0;
  for (const auto& face : head.faces)
    for (const std::uint32_t p : face)
      outward += glm::dot(head.cornerNormals[corner++], head.points[p]) > 0.0f;
  EXPECT_GT(outward, corners * 95 / 100);
  // A human-sized head, in centimetres.
  float top = -1e9f, bottom = 1e9f;
  for (const glm::vec3& p : head.points) top = std::max(top, p.y), bottom = std::min(bottom, p.y);
  EXPECT_GT(top - bottom, 15.0f);
  EXPECT_LT(top - bottom, 30.0f);
}

TEST(FaceDataGenerator, ExpressionModesAreLocal) {
  const HeadMesh head = makeHeadMesh(FaceDataOptions());
  const model::MWModel model = makeExpressionModel(head, 18, 1);
  const auto mods = model.getMods();
  for (std::size_t j = 0; j < 18; ++j) {
    SCOPED_TRACE(j);
    std::size_t moving = 0;
    for (const auto& point : mods) moving += glm::length(point[j]) > 1e-3;
    EXPECT_GT(moving, 0u);
    EXPECT_LT(moving, head.points.size() / 3);
  }
}

// The tracker holds a model's last two arguments fixed when blinking is
// not tracked: they must be the eyelids' closing, each the one lid's,
// acting one way, whatever the argument count.
TEST(FaceDataGenerator, TheLastTwoExpressionArgumentsCloseTheEyelids) {
  const HeadMesh head = makeHeadMesh(FaceDataOptions());
  // The landmarks' order: jaw, mouth, its corners, brows, upper eyelids
  // (the head's left first), cheeks.
  constexpr std::size_t kLidLeft = 6, kLidRight = 7;
  for (const std::uint64_t count : {18u, 20u, 36u, 3u}) {
    SCOPED_TRACE(count);
    const auto mods = makeExpressionModel(head, count, 1).getMods();
    const model::HModelOptions options = makeOptions(count, true, true);
    for (const auto& [arg, lid] : {std::pair{count - 2, kLidLeft}, std::pair{count - 1, kLidRight}}) {
      SCOPED_TRACE(arg);
      // Of the landmarks, the argument moves its lid most, and down.
      const glm::dvec3 moved = mods[head.landmarks[lid]][arg];
      EXPECT_LT(moved.y, -0.1);
      for (std::size_t mark = 0; mark < head.landmarks.size(); ++mark) {
        if (mark == lid) continue;
        EXPECT_LT(glm::length(mods[head.landmarks[mark]][arg]), glm::length(moved));
      }
      EXPECT_EQ(options.activations[arg], 1u);
    }
  }
  // No earlier argument moves a lid down as far (the brows' lowering drags
  // them a little).
  const auto mods = makeExpressionModel(head, 18, 1).getMods();
  for (const auto& [lid, own] : {std::pair{kLidLeft, 16u}, std::pair{kLidRight, 17u}}) {
    const glm::dvec3* lidMods = mods[head.landmarks[lid]].data();
    for (std::size_t arg = 0; arg < 16; ++arg)
      EXPECT_GT(lidMods[arg].y, 0.75 * lidMods[own].y) << "argument " << arg;
  }
}

}  // namespace
}  // namespace mn::datagen
