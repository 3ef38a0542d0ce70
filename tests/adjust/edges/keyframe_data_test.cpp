/*
 * Pins the byte layout of a serialized KeyFrameData, the blobs that deserialize must refuse, and
 * the order in which the edge points of several frames are merged. The blob tests build on a
 * generated frame and its bytes, then read them back whole or after one deliberate change. One
 * test compares against bytes written by hand, because a round trip alone would still pass if
 * writer and reader changed their layout together.
 */
#include "adjust/edges/keyframe_data.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace edges {
namespace {

// Every value is exactly representable for small n, so tests can compare without a tolerance.
// Points differ by index, which exposes a swapped order: point 1 is position (1, 1.5, -1),
// direction (2, 2, 3).
KeyFrameData sample(std::size_t n) {
  KeyFrameData d;
  d.lvl0Energy = 0.5;
  d.lvl1Energy = -1.25;
  d.lvl2Energy = 3.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(i);
    d.edgePoints.push_back({{f, f + 0.5f, -f}, {0, 0, 1}, {1.0f + f, 2, 3}});
  }
  return d;
}

std::vector<char> blobOf(const KeyFrameData& d) {
  std::vector<char> bytes;
  KeyFrameData::serialize(d, bytes);
  return bytes;
}

// Overwrites eight bytes in place, lowest byte first, whatever the host's byte order. It never
// grows b, so at + 8 must not exceed its size.
void putU64(std::vector<char>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(KeyFrameBlob, GoldenBytesOfOnePoint) {
  KeyFrameData d;
  d.lvl0Energy = 1.0;
  d.lvl1Energy = 2.0;
  d.lvl2Energy = -0.5;
  d.edgePoints.push_back({{1, 2, 3}, {0, 0, 1}, {-1, 0.5f, 0}});
  const std::vector<char> bytes = blobOf(d);
  // 84 bytes are 48 of header (three 8-byte integers, three doubles) plus 36 for one point of nine
  // floats.
  const unsigned char golden[84] = {
      'Z', 'R', 'E',  'C',  0, 0, 0,    0,                       // magic
      1,   0,   0,    0,    0, 0, 0,    0,                       // version
      1,   0,   0,    0,    0, 0, 0,    0,                       // N
      0,   0,   0,    0,    0, 0, 0xF0, 0x3F,                    // 1.0
      0,   0,   0,    0,    0, 0, 0x00, 0x40,                    // 2.0
      0,   0,   0,    0,    0, 0, 0xE0, 0xBF,                    // -0.5
      0,   0,   0x80, 0x3F, 0, 0, 0,    0x40, 0, 0, 0x40, 0x40,  // position 1 2 3
      0,   0,   0,    0,    0, 0, 0,    0,    0, 0, 0x80, 0x3F,  // normal 0 0 1
      0,   0,   0x80, 0xBF, 0, 0, 0,    0x3F, 0, 0, 0,    0,     // direction -1 0.5 0
  };
  // Must stop the test on a mismatch, since the loop below indexes bytes up to the golden length.
  ASSERT_EQ(bytes.size(), sizeof golden);
  for (std::size_t i = 0; i < sizeof golden; ++i)
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), golden[i]) << "byte " << i;
}

TEST(KeyFrameBlob, RoundTripsAndSizes) {
  for (const std::size_t n : {0u, 1u, 7u}) {
    SCOPED_TRACE(n);
    const KeyFrameData d = sample(n);
    // Starts longer than any result here (300 bytes at n = 7), so leftover or appended content
    // would show in the size.
    std::vector<char> bytes(1000, 'x');
    KeyFrameData::serialize(d, bytes);
    ASSERT_EQ(bytes.size(), 48 + 36 * n);
    const auto back = KeyFrameData::deserialize(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->lvl0Energy, d.lvl0Energy);
    EXPECT_EQ(back->lvl1Energy, d.lvl1Energy);
    EXPECT_EQ(back->lvl2Energy, d.lvl2Energy);
    ASSERT_EQ(back->edgePoints.size(), n);
    // Comparing bytes also catches a lost sign of zero: point 0 has z = -0.0f, which == would
    // equate with 0.
    if (n > 0) EXPECT_EQ(std::memcmp(back->edgePoints.data(), d.edgePoints.data(), 36 * n), 0);
  }
}

TEST(KeyFrameBlob, NanEnergiesRoundTrip) {
  KeyFrameData d = sample(2);
  d.lvl0Energy = std::numeric_limits<double>::quiet_NaN();
  d.lvl2Energy = -std::numeric_limits<double>::infinity();
  const auto back = KeyFrameData::deserialize(blobOf(d));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::isnan(back->lvl0Energy));
  EXPECT_EQ(back->lvl2Energy, d.lvl2Energy);
}

TEST(KeyFrameBlob, RejectsCorruptBlobs) {
  const std::vector<char> good = blobOf(sample(0));
  const std::vector<char> two = blobOf(sample(2));
  auto with = [](std::vector<char> b, std::size_t at, std::uint64_t v) {
    putU64(b, at, v);
    return b;
  };
  auto resized = [](std::vector<char> b, std::size_t n) {
    b.resize(n, 0);
    return b;
  };
  // N = 2^62 matters because 36 * 2^62 wraps to 0 in 64 bits, so an unguarded size check would
  // accept the 48 bytes.
  const std::pair<const char*, std::vector<char>> cases[] = {
      {"0 bytes", {}},
      {"23 bytes", resized(good, 23)},
      {"47 bytes", resized(good, 47)},
      {"49 bytes", resized(good, 49)},
      {"24 bytes with N = 0", resized(good, 24)},
      {"version 2", with(good, 8, 2)},
      {"version 0", with(good, 8, 0)},
      {"non-zero byte 4",
       [&] {
         auto b = good;
         b[4] = 1;
         return b;
       }()},
      {"non-zero byte 7",
       [&] {
         auto b = good;
         b[7] = 1;
         return b;
       }()},
      {"other magic",
       [&] {
         auto b = good;
         b[0] = 'X';
         return b;
       }()},
      {"N = 2^62 with 48 bytes", with(good, 16, std::uint64_t{1} << 62)},
      {"N = 2^64 - 1", with(good, 16, ~std::uint64_t{0})},
      {"N one too many", with(two, 16, 3)},
      {"N one too few", with(two, 16, 1)},
      {"truncated point", resized(two, two.size() - 1)},
      {"trailing byte", resized(two, two.size() + 1)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(KeyFrameData::deserialize(bytes).has_value());
  }
}

TEST(KeyFrameData, MergeKeepsKeyframeAndPointOrder) {
  std::vector<KeyFrameData> frames = {sample(2), sample(0), sample(1)};
  // Without this mark the last point would have x = 0, just like the first one, and a wrong frame
  // order could go unnoticed.
  frames[2].edgePoints[0].position.x = 42.0f;
  const auto merged = details::mergeEdgePointLists(frames);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].position.x, 0.0f);
  EXPECT_EQ(merged[1].position.x, 1.0f);
  EXPECT_EQ(merged[2].position.x, 42.0f);
  EXPECT_TRUE(details::mergeEdgePointLists({}).empty());
}

}  // namespace
}  // namespace edges
