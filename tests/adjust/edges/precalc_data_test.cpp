/*
 * Checks the data prepared for a mesh and a camera: how a face's type byte becomes a visibility
 * flag and a side, and what a box gets when seen from far off and from within. The rest checks the
 * BMP writer byte by byte, by saving small images to the test's temporary directory and reading
 * them back whole.
 */
#include "adjust/edges/precalc_data.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "adjust/edges/mesh.h"
#include "core/geo/face_id_set.h"
#include "core/utils/progress_callback.h"
#include "tests/adjust/edges/test_meshes.h"

namespace edges {
namespace {

// Each test uses its own name, so tests do not overwrite each other's files.
std::string tempPath(const char* name) { return ::testing::TempDir() + "/edges_" + name + ".bmp"; }

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened reads as
// empty.
std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Bit 1 means hidden, whatever the other bits. With the high four bits set the side is decided:
// bit 0 set gives 0, facing the camera, and clear gives 1, facing away. Without them the side is
// 2, undecided. So 0xF2 is hidden and facing away.
TEST(PrecalcData, FaceTypeMaskTable) {
  const struct {
    std::uint8_t type;
    std::uint32_t visible;
    std::uint32_t side;
  } cases[] = {{0x00, 1, 2}, {0x02, 0, 2}, {0xF0, 1, 1}, {0xF1, 1, 0}, {0xF2, 0, 1}, {0xF3, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const PrecalcData::FaceInfo info = convertFaceTypeMask(c.type);
    EXPECT_EQ(info.isVisible, c.visible);
    EXPECT_EQ(info.side, c.side);
  }
}

class Quiet : public utils::ProgressCallback {
 public:
  bool setProgressAndCheckAbort(double) override { return false; }
};

TEST(PrecalcData, ViewOfABoxFromOutsideAndInside) {
  Quiet quiet;
  const auto mesh = createMesh(test::makeBox({-1, -1, -1}, {1, 1, 1}, false), {}, quiet);
  ASSERT_TRUE(mesh);
  // Far in front of the +z face, a little off axis: +z faces the camera,
  // -z faces away and is hidden, and the sides are left undecided or away.
  const glm::mat4 far = glm::lookAt(glm::vec3(0.1f, 0.2f, 40), glm::vec3(0), glm::vec3(0, 1, 0));
  const PrecalcData data = loadPrecalcData(*mesh, far);
  EXPECT_EQ(data.triangles, mesh->triangles);
  EXPECT_EQ(data.vertices, mesh->vertices);
  ASSERT_EQ(data.faceInfos.size(), 6u);
  int front = 0;
  for (std::size_t t = 0; t < 6; ++t) {
    // Faces are found by their normal, so the test does not depend on the order in which
    // createMesh lists them.
    const float nz = mesh->planes[t].normal.z;
    if (nz > 0.9f) {
      EXPECT_EQ(data.faceInfos[t].side, 0u);
      EXPECT_EQ(data.faceInfos[t].isVisible, 1u);
      ++front;
    } else if (nz < -0.9f) {
      EXPECT_EQ(data.faceInfos[t].side, 1u);
      EXPECT_EQ(data.faceInfos[t].isVisible, 0u);
    }
  }
  // Without this count the loop would also pass if no face had matched.
  EXPECT_EQ(front, 1);
  // Inside one box radius: everything left to the per-pose test.
  const glm::mat4 near = glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, -0.5f));
  // The view moves the scene by -0.5 along z, which puts the camera at (0, 0, 0.5), within the
  // box's radius of sqrt(3), about 1.73. Every face must then be visible with side 2, and all
  // eight corners are kept for projection.
  const PrecalcData inside = loadPrecalcData(*mesh, near);
  for (const auto& info : inside.faceInfos) {
    EXPECT_EQ(info.isVisible, 1u);
    EXPECT_EQ(info.side, 2u);
  }
  EXPECT_EQ(inside.verticesToProject.size(), 8u);
}

// 58 bytes are a 14-byte file header, a 40-byte info header, three bytes of pixel and one of
// padding. The pixel's bytes are stored in the order given.
TEST(Bmp, OnePixelIsA58ByteFile) {
  const std::uint8_t pixel[3] = {0x10, 0x20, 0x30};
  const std::string path = tempPath("one");
  ASSERT_TRUE(details::precalc::saveBmpImage(pixel, 1, 1, path));
  const std::vector<std::uint8_t> expected = {
      'B', 'M', 58, 0, 0,    0,    0,    0, 0, 0, 54, 0, 0, 0,  // file header
      40,  0,   0,  0, 1,    0,    0,    0, 1, 0, 0,  0, 1, 0,
      24,  0,   0,  0, 0,    0,    0,    0,  // info header
      0,   0,   0,  0, 0,    0,    0,    0, 0, 0, 0,  0, 0, 0,
      0,   0,   0,  0, 0x10, 0x20, 0x30, 0};  // the pixel and one padding byte
  EXPECT_EQ(readAll(path), expected);
  std::remove(path.c_str());
}

// Rows are filled up to a multiple of four bytes: width 5 takes 15 bytes and one of padding, width
// 4 takes 12 and none. Rows keep their order in memory, and as a BMP of positive height starts
// with its bottom row, the first one is shown lowest.
TEST(Bmp, RowsArePaddedAndWrittenBottomUp) {
  const struct {
    int width;
    std::size_t padding;
  } cases[] = {{2, 2}, {4, 0}, {3, 3}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const int height = 2;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(3 * c.width * height));
    // Values start at 1, so no pixel byte can pass for a padding zero.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i + 1);
    const std::string path = tempPath("rows");
    ASSERT_TRUE(details::precalc::saveBmpImage(pixels.data(), height, c.width, path));
    const std::vector<std::uint8_t> file = readAll(path);
    const std::size_t row = 3 * static_cast<std::size_t>(c.width) + c.padding;
    ASSERT_EQ(file.size(), 54 + height * row);
    // The size is little-endian and at most 54 + 2 * 16 = 86 here, so its two low bytes are
    // enough.
    EXPECT_EQ(file[2] | file[3] << 8, static_cast<int>(file.size()));
    EXPECT_EQ(file[18], c.width);
    EXPECT_EQ(file[22], height);
    for (int r = 0; r < height; ++r) {
      const std::size_t at = 54 + static_cast<std::size_t>(r) * row;
      for (std::size_t k = 0; k < 3 * static_cast<std::size_t>(c.width); ++k)
        EXPECT_EQ(file[at + k], pixels[static_cast<std::size_t>(r * 3 * c.width) + k]);
      for (std::size_t k = 0; k < c.padding; ++k) EXPECT_EQ(file[at + 3 * c.width + k], 0);
    }
    std::remove(path.c_str());
  }
}

TEST(Bmp, RefusesBadSizesNullPixelsAndUnwritablePaths) {
  const std::uint8_t pixel[3] = {1, 2, 3};
  const std::string path = tempPath("refused");
  // Clears a leftover from an earlier run, which would make the check that nothing was written
  // fail.
  std::remove(path.c_str());
  EXPECT_FALSE(details::precalc::saveBmpImage(pixel, 0, 1, path));
  EXPECT_FALSE(details::precalc::saveBmpImage(pixel, 1, -4, path));
  EXPECT_FALSE(details::precalc::saveBmpImage(nullptr, 1, 1, path));
  // Such an image exceeds the 32-bit size field of the format, and the buffer holds only three
  // bytes, so the refusal must come before any pixel is read.
  EXPECT_FALSE(details::precalc::saveBmpImage(pixel, 1 << 30, 1 << 30, path));
  EXPECT_FALSE(std::ifstream(path).good());  // nothing written
  EXPECT_FALSE(details::precalc::saveBmpImage(pixel, 1, 1, "/nonexistent-dir/x.bmp"));
}

}  // namespace
}  // namespace edges
