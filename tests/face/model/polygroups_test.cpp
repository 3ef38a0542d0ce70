/*
 * Checks the readers of polygroup and uv set name files, and the uv hash by which names are tied
 * to uv sets. Polygroup rows pair a face number counted from 1 with a group name and become one
 * mask per name. Name rows pair either a hash or an ordinal with a name, and sets without a match
 * get generated names. The hash is compared with a direct zlib crc32 call, because a change in its
 * seed, scaling or byte layout would stop existing name files from matching.
 */
#include <zlib.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/geo/mesh_builder.h"
#include "core/utils/logging.h"
#include "face/model/detail/mesh_groups.h"
#include "face/model/hmodel_exception.h"
#include "face/model/hmodel_geo.h"
#include "tests/face/model/test_files.h"

namespace mn::geo {
namespace {

// One triangle with per-corner UVs `uvs` (three values), plus extra sets.
HModelGeo withUvSets(const std::vector<glm::vec2>& uvs,
                     const std::vector<std::vector<glm::vec2>>& additional) {
  rg::MeshBuilder builder;
  builder.addPoint(glm::vec3(0)).addPoint(glm::vec3(1, 0, 0)).addPoint(glm::vec3(0, 1, 0));
  builder.addFace(std::vector<std::uint32_t>{0, 1, 2});
  if (!uvs.empty()) builder.setUvsAttribute(rg::VERTEX_BASED, uvs);
  HModelGeo geo;
  geo.geo.addMesh(builder.mesh());
  geo.additionalUvs = additional;
  return geo;
}

// Uses the same limit and last argument as the direct calls below. The name tests write these
// hashes into their files, so they hold only while readUvSetNames computes equal values for such
// small sets.
std::string hashOf(const std::vector<glm::vec2>& uvs) {
  return detail::calculateUvHash(uvs.data(), uvs.data() + uvs.size(), 50000, 3);
}

TEST(ReadPolygroups, BuildsOneMaskPerNameInNameOrder) {
  test::TempDir dir;
  // Rows may come in any order and the last one needs no newline. Faces 3 and 2 go to a, giving
  // {false, true, true}; the repeated "2,a" changes nothing, and face 2 may belong to b as well.
  const auto masks = readPolygroups(dir.write("p.csv", "3,a\n1,b\n2,a\n2,a\n2,b"), 3);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0].name, "a");
  EXPECT_EQ(masks[0].faceFlags, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(masks[1].name, "b");
  EXPECT_EQ(masks[1].faceFlags, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(readPolygroups(dir.write("e.csv", ""), 3).empty());
  const auto crlf = readPolygroups(dir.write("c.csv", "1,a\r\n+2,a\r\n"), 3);
  ASSERT_EQ(crlf.size(), 1u);
  // Lines end at the newline alone, so the carriage return stays in the name. The number may carry
  // a plus sign.
  EXPECT_EQ(crlf[0].name, "a\r");
  EXPECT_EQ(crlf[0].faceFlags, (std::vector<bool>{true, true, false}));
}

TEST(ReadPolygroups, RejectsBadFilesWithTheirMessages) {
  test::TempDir dir;
  const char* format = "failed to parse polygroups CSV file: illegal format";
  const char* number = "failed to parse polygroups file: the first field must be a number";
  const char* range = "invalid polygroups file: face index out of range";
  // The order of checks decides the message. A wrong field count, including a blank line at the
  // end, is a format error; a number too large to parse counts as not a number; 0, 4 and -1 do
  // parse and then fail the range 1 to 3.
  const std::pair<std::string, const char*> cases[] = {
      {"1,a,b\n", format},  {"1,a\n\n2,a\n", format}, {"1,a\n\n", format}, {"1\n", format},
      {" 1,a\n", number},   {",a\n", number},         {"x,a\n", number},   {"99999999999999999999,a\n", number},
      {"0,a\n", range},     {"4,a\n", range},         {"-1,a\n", range},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      readPolygroups(dir.write("bad.csv", text), 3);
      ADD_FAILURE() << "no exception";
    } catch (const HModelException& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  // A single newline at the end is not a blank line, and the highest face number, 3, is still in
  // range.
  EXPECT_EQ(readPolygroups(dir.write("ok.csv", "3,a\n"), 3).size(), 1u);
  try {
    readPolygroups(dir.file("missing.csv"), 3);
    FAIL();
  } catch (const HModelException& e) {
    EXPECT_STREQ(e.what(), "failed to open polygroups file");
  }
}

// Each group costs a flag per face: a small file of many one-line groups
// over a large mesh is refused before the masks exist.
TEST(ReadPolygroups, RefusesGroupsOutOfProportionToTheFile) {
  test::TempDir dir;
  std::string text;
  for (int g = 0; g < 3000; ++g) text += "1,g" + std::to_string(g) + "\n";  // about 24 KB
  // The 3000 masks would need about 3 GB here, against under 2 MB for the 5000 faces used at the
  // end of the test, so the same text is refused in one case and accepted in the other.
  const std::uint64_t faces = 8'000'000;  // 1 MB of flags per group
  try {
    readPolygroups(dir.write("many.csv", text), faces);
    FAIL() << "3000 masks of 8 million flags were built";
  } catch (const HModelException& e) {
    EXPECT_NE(std::string(e.what()).find("out of proportion"), std::string::npos) << e.what();
  }
  // The same groups over a face mesh's size are fine.
  EXPECT_EQ(readPolygroups(dir.write("many.csv", text), 5000).size(), 3000u);
}

TEST(UvHash, IsZlibCrcOfTruncatedScaledCoordinates) {
  // With no points the checksum keeps its starting value, so the hash of an empty set is that
  // value in decimal.
  EXPECT_EQ(detail::calculateUvHash(nullptr, nullptr, 50000, 3), "431121");
  const std::vector<glm::vec2> uvs = {{0.123f, -0.456f}, {1.0f, 0.999f}};
  // trunc(u·100), trunc(v·100) as little-endian int32.
  const std::int32_t ints[4] = {12, -45, 100, 99};
  unsigned char bytes[16];
  std::memcpy(bytes, ints, 16);
  const uLong crc = crc32(431121, bytes, 16);
  EXPECT_EQ(hashOf(uvs), std::to_string(crc));
  // Only the first maxCount points count.
  EXPECT_EQ(detail::calculateUvHash(uvs.data(), uvs.data() + 2, 1, 3),
            detail::calculateUvHash(uvs.data(), uvs.data() + 1, 50000, 3));
}

TEST(UvHash, SaturatesOutOfRangeValues) {
  // Both sets are beyond the int32 range once scaled by 100, so they must clamp to the same two
  // limits and hash alike. NaN has no nearest limit and is expected to count as 0.
  const std::vector<glm::vec2> huge = {{1e30f, -1e30f}};
  const std::vector<glm::vec2> limit = {{2147483647.0f, -2147483648.0f}};
  EXPECT_EQ(hashOf(huge), hashOf(limit));
  const std::vector<glm::vec2> nan = {{std::nanf(""), 0.0f}};
  EXPECT_EQ(hashOf(nan), hashOf({{0.0f, 0.0f}}));
}

TEST(ReadUvSetNames, MatchesByHashThenOrdinalThenCustom) {
  test::TempDir dir;
  const std::vector<glm::vec2> set0 = {{0, 0}, {1, 0}, {0, 1}};
  const std::vector<glm::vec2> set1 = {{0.5f, 0}, {1, 0}, {0, 1}};
  const std::vector<glm::vec2> set2 = {{0.7f, 0}, {1, 0}, {0, 1}};
  const HModelGeo geo = withUvSets(set0, {set1, set2});

  // The hash of set0 occurs twice and the later row wins. Ordinals count from 0 over only those
  // sets that no hash matched, so "0" names set1, and set2, with ordinal 1 and no row, becomes
  // "custom 2".
  const std::string names = dir.write("n.csv", hashOf(set0) + ",zero\n0,by ordinal\n" + hashOf(set0) + ",again\n");
  EXPECT_EQ(readUvSetNames(names, geo), (std::vector<std::string>{"again", "by ordinal", "custom 2"}));

  // Here set0 has no hash row and takes ordinal 0, which makes it "custom 1". That moves set1 to
  // ordinal 1, which the file names, while set2 is found by its hash and uses up no ordinal.
  const std::string byHash = dir.write("h.csv", hashOf(set2) + ",two\n1,one\n");
  EXPECT_EQ(readUvSetNames(byHash, geo), (std::vector<std::string>{"custom 1", "one", "two"}));
}

TEST(ReadUvSetNames, MissingOrMalformedFileGivesGeneratedNamesAndWarns) {
  test::TempDir dir;
  const HModelGeo geo = withUvSets({{0, 0}, {1, 0}, {0, 1}}, {{}, {}});
  // The warnings must pass the severity limit to reach the captures below. The limit outlives this
  // test, hence the call at the end that sets it to Error.
  logging::setMaxSeverity(logging::Severity::Warn);
  {
    logging::ScopedLogCapture capture;
    EXPECT_EQ(readUvSetNames(dir.file("missing.csv"), geo),
              (std::vector<std::string>{"custom 1", "custom 2", "custom 3"}));
    EXPECT_NE(capture.text().find("No uv names file: \"" + dir.file("missing.csv") + "\""),
              std::string::npos);
  }
  {
    logging::ScopedLogCapture capture;
    // One blank line voids the whole file: the valid rows "0,a" and "1,b" around it are not used.
    const std::string bad = dir.write("bad.csv", "0,a\n\n1,b\n");
    EXPECT_EQ(readUvSetNames(bad, geo), (std::vector<std::string>{"custom 1", "custom 2", "custom 3"}));
    EXPECT_NE(capture.text().find("Invalid format of file: \"" + bad + "\" line: "), std::string::npos);
  }
  logging::setMaxSeverity(logging::Severity::Error);
}

TEST(ReadUvSetNames, MeshWithoutUvsHashesAnEmptySet) {
  test::TempDir dir;
  // A mesh without uvs still counts as one set, so one name is returned, and it can be matched
  // through the hash of an empty set.
  const HModelGeo geo = withUvSets({}, {});
  EXPECT_EQ(readUvSetNames(dir.write("n.csv", "431121,empty\n"), geo), std::vector<std::string>{"empty"});
}

}  // namespace
}  // namespace mn::geo
