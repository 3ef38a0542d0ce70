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

}  // namespace
}  // namespace mn::datagen
