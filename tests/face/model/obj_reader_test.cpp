/*
 * Feeds small OBJ texts to readObj through files in a temporary directory and checks the mesh, the
 * masks and the uv set names that come back. The cases run from an empty file, through absolute
 * and relative indices, to faces that are dropped and input that is refused. Errors are expected
 * as HModelException: a parse error names the line, while a file that cannot be read gives a fixed
 * message.
 */
#include <gtest/gtest.h>

#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"
#include "tests/face/model/test_files.h"

namespace mn::geo {
namespace {

// Copies the corner range into a vector, so that EXPECT_EQ can compare it with a literal and print
// both on a mismatch.
std::vector<std::uint32_t> facePoints(const rg::Mesh& mesh, std::size_t f) {
  return std::vector<std::uint32_t>(mesh.face(f).begin(), mesh.face(f).end());
}

TEST(ReadObj, EmptyFileGivesOneEmptyMesh) {
  test::TempDir dir;
  const HModelGeo geo = readObj(dir.write("e.obj", ""));
  EXPECT_EQ(geo.geo.meshesCount(), 1u);
  EXPECT_EQ(geo.geo.pointsCount(), 0u);
  EXPECT_TRUE(geo.masks.empty());
  EXPECT_TRUE(geo.additionalUvs.empty());
  EXPECT_TRUE(geo.uvSetNames.empty());
}

TEST(ReadObj, ReadsPointsFacesCornerAttributesAndGroups) {
  test::TempDir dir;
  // Faces before the elements they use; a quad; CRLF ends; comments.
  const std::string text =
      "# a comment line\r\n"
      "g b\r\n"
      "f 1/1/1 2/2/1 3/3/1 4/1/1\r\n"
      "o a   # trailing comment\r\n"
      "f 1//1 2/2 3\r\n"
      "g\r\n"
      "f 2/1/1 3/1/1 4/1/1\r\n"
      "g b\r\n"
      "f 2 3 4\r\n"
      "v 0 0 0\r\nv 1 0 0\r\nv 1 1 0 9\r\nv 0 1\r\n"
      "vt 0.5 0.25\r\nvt 1 1 0\r\nvt 0 1\r\n"
      "vn 0 0 1\r\n"
      "usemtl skin\r\ns 1\r\nl 1 2\r\n";
  const HModelGeo geo = readObj(dir.write("m.obj", text));
  const rg::Mesh& mesh = geo.geo.mesh(0);
  ASSERT_EQ(mesh.pointsCount(), 4u);
  // The fourth number on this vertex's line, 9, is ignored.
  EXPECT_EQ(mesh.point(2), glm::vec3(1, 1, 0));
  EXPECT_EQ(mesh.point(3), glm::vec3(0, 1, 0));  // missing z reads as 0
  ASSERT_EQ(mesh.facesCount(), 4u);
  EXPECT_EQ(facePoints(mesh, 0), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  ASSERT_EQ(mesh.uvsAttribute(), rg::VERTEX_BASED);
  ASSERT_EQ(mesh.normalsAttribute(), rg::VERTEX_BASED);
  // Uvs are stored per corner, 4 + 3 + 3 + 3 = 13, so corners without a texture index take a slot
  // too.
  EXPECT_EQ(mesh.uvsCount(), 13u);
  EXPECT_EQ(mesh.uv(0, 1), glm::vec2(1, 1));
  EXPECT_EQ(mesh.uv(1, 0), glm::vec2(0.5f, 0.25f));  // empty texture part: first coordinate
  EXPECT_EQ(geo.uvSetNames, std::vector<std::string>{"default uv"});
  // Group b comes first in the text, yet a is expected first. The bare "g" line leaves a in force,
  // so face 2 joins face 1 there, and the second "g b" adds face 3 to the mask that already holds
  // face 0.
  ASSERT_EQ(geo.masks.size(), 2u);
  EXPECT_EQ(geo.masks[0].name, "a");
  EXPECT_EQ(geo.masks[0].faceFlags, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(geo.masks[1].name, "b");
  EXPECT_EQ(geo.masks[1].faceFlags, (std::vector<bool>{true, false, false, true}));
}

TEST(ReadObj, RelativeIndicesCountBackFromElementsReadSoFar) {
  test::TempDir dir;
  // A negative index counts from the elements read up to its own line, not from the whole file. In
  // the first face -3 means point 0 of three; by the second face there are four points, so 4, -2
  // and -4 give 3, 2 and 0.
  const HModelGeo geo = readObj(dir.write(
      "r.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nf -3/-3 -2/-2 -1/-1\nv 5 5 5\nf 4 -2 -4\n"));
  const rg::Mesh& mesh = geo.geo.mesh(0);
  ASSERT_EQ(mesh.facesCount(), 2u);
  EXPECT_EQ(facePoints(mesh, 0), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(facePoints(mesh, 1), (std::vector<std::uint32_t>{3, 2, 0}));
  EXPECT_EQ(mesh.uv(0, 2), glm::vec2(1, 1));
}

TEST(ReadObj, FileWithoutGroupsHasOneUnnamedMaskAndNoUvNames) {
  test::TempDir dir;
  const HModelGeo geo = readObj(dir.write("n.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 3 2 1\n"));
  // Without a group line the faces still need an owner, so a single mask with an empty name covers
  // both of them.
  ASSERT_EQ(geo.masks.size(), 1u);
  EXPECT_EQ(geo.masks[0].name, "");
  EXPECT_EQ(geo.masks[0].faceFlags, (std::vector<bool>{true, true}));
  EXPECT_EQ(geo.geo.mesh(0).uvsAttribute(), rg::NOT_PRESENTED);
  EXPECT_EQ(geo.geo.mesh(0).normalsAttribute(), rg::NOT_PRESENTED);
  EXPECT_TRUE(geo.uvSetNames.empty());
}

TEST(ReadObj, DropsFacesWithFewerThanThreeCorners) {
  test::TempDir dir;
  const HModelGeo geo =
      readObj(dir.write("d.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf\nf 1 2\ng x\nf 1 2 3\nf 1\n"));
  // Dropped faces take no flag, so the mask has one entry for the one face kept. The short faces
  // before "g x" do not bring an unnamed mask into being either.
  EXPECT_EQ(geo.geo.facesCount(), 1u);
  ASSERT_EQ(geo.masks.size(), 1u);
  EXPECT_EQ(geo.masks[0].name, "x");
  EXPECT_EQ(geo.masks[0].faceFlags, std::vector<bool>{true});
}

TEST(ReadObj, RejectsBadCornersNamingTheLine) {
  test::TempDir dir;
  const std::string points = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n";
  const std::pair<const char*, std::string> cases[] = {
      {"point not a number", "f 1 x 3\n"},
      {"empty point part", "f /1 2 3\n"},
      {"zero index", "f 0 1 2\n"},
      {"point out of range", "f 1 2 4\n"},
      {"texture out of range", "f 1/2 2/1 3/1\n"},
      {"normal out of range", "f 1//2 2//1 3//1\n"},
      {"relative before first", "f -4 1 2\n"},
      {"texture not a number", "f 1/a 2 3\n"},
      {"overflowing index", "f 99999999999 1 2\n"},
      {"NaN coordinate", "v nan 0 0\nf 1 2 3\n"},
  };
  for (const auto& [name, face] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.write("bad.obj", points + face);
    try {
      readObj(path);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const HModelException& e) {
      EXPECT_NE(std::string(e.what()).find("failed to parse model geometry: line 6"), std::string::npos)
          << e.what();
    }
  }
  try {
    readObj(dir.file("missing.obj"));
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "failed to read model geometry");
  }
}

}  // namespace
}  // namespace mn::geo
