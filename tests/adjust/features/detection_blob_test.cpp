/*
 * Pins down the byte format of serialized FrameDetectionData and what the reader and writer do
 * with bad input. A blob is a 24-byte header (magic with zero padding, version, keypoint count N)
 * followed by 1113 bytes per keypoint. The tests build data from a seed, serialize it, and then
 * either compare bytes, read it back, or damage a copy at a known offset and expect an empty
 * result. A last test covers the copy from a raw buffer into a matrix.
 */
#include "adjust/features/detection_blob.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/random.h"

namespace features::details {
namespace {

// The content depends only on n and the seed, so a failure can be repeated. Octave and class id
// may be negative, which makes the round trip cover their sign as well.
FrameDetectionData makeData(std::size_t n, std::uint64_t seed) {
  test::Rng rng(seed);
  FrameDetectionData data;
  data.descriptors.create(static_cast<int>(n), 61);
  data.histDescriptors.create(static_cast<int>(n), 256);
  for (std::size_t i = 0; i < n; ++i) {
    cv::KeyPoint kp(static_cast<float>(rng.uniform(0, 1920)), static_cast<float>(rng.uniform(0, 1080)),
                    static_cast<float>(rng.uniform(2, 80)), static_cast<float>(rng.uniform(0, 360)),
                    static_cast<float>(rng.uniform(0, 1)),
                    static_cast<int>(rng.uniformInt(-3, 9)), static_cast<int>(rng.uniformInt(-1, 4)));
    data.keyPoints.push_back(kp);
    for (int b = 0; b < 61; ++b)
      data.descriptors(static_cast<int>(i), b) = static_cast<unsigned char>(rng.uniformInt(0, 255));
    for (int b = 0; b < 256; ++b)
      data.histDescriptors(static_cast<int>(i), b) = static_cast<float>(rng.uniform(-1, 1));
  }
  return data;
}

// Building the value byte by byte gives little-endian order on any host. The cast to unsigned char
// matters: a signed 0xff would be sign-extended and set all the higher bits. The caller must make
// sure that at + 8 does not pass the end.
std::uint64_t u64At(const std::vector<char>& blob, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(static_cast<unsigned char>(blob[at + i])) << (8 * i);
  return v;
}

// The little-endian counterpart of u64At. If the eight bytes do not fit, the ASSERT returns from
// this helper alone and the blob stays unchanged.
void putU64(std::vector<char>& blob, std::size_t at, std::uint64_t v) {
  ASSERT_LE(at + 8, blob.size());
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  std::memcpy(blob.data() + at, bytes, 8);
}

TEST(DetectionBlob, EmptyDataIsTheBareHeader) {
  // Starting from 100 filler bytes shows that serialize replaces the old content instead of
  // appending to it.
  std::vector<char> blob(100, 'x');
  FrameDetectionData empty;
  FrameDetectionData::serialize(empty, blob);
  ASSERT_EQ(blob.size(), 24u);
  EXPECT_EQ(std::memcmp(blob.data(), "ZRDC\0\0\0\0", 8), 0);
  EXPECT_EQ(u64At(blob, 8), 1u);
  EXPECT_EQ(u64At(blob, 16), 0u);
  const auto back = FrameDetectionData::deserialize(blob);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->keyPoints.empty());
  EXPECT_EQ(back->descriptors.rows, 0);
  EXPECT_EQ(back->histDescriptors.rows, 0);
}

TEST(DetectionBlob, GoldenBytesOfOneKeyPoint) {
  FrameDetectionData data;
  data.keyPoints.emplace_back(1.5f, -2.0f, 3.0f, 90.0f, 0.25f, 7, -1);
  data.descriptors = cv::Mat_<unsigned char>(1, 61, static_cast<unsigned char>(0xab));
  data.histDescriptors = cv::Mat_<float>(1, 256, 0.0f);
  data.histDescriptors(0, 255) = 1.0f;
  std::vector<char> blob;
  FrameDetectionData::serialize(data, blob);
  // One keypoint takes 28 bytes of fields, 61 of descriptor and 256 * 4 = 1024 of histogram,
  // together 1113.
  ASSERT_EQ(blob.size(), 24u + 1113u);
  // Seven little-endian 4-byte fields: x, y, size, angle, response, octave, class id. For example
  // 1.5f is 0x3fc00000 and so ends in c0 3f, and class id -1 is four ff bytes.
  const unsigned char record[28] = {0x00, 0x00, 0xc0, 0x3f,  0x00, 0x00, 0x00, 0xc0, 0x00, 0x00,
                                    0x40, 0x40, 0x00, 0x00,  0xb4, 0x42, 0x00, 0x00, 0x80, 0x3e,
                                    0x07, 0x00, 0x00, 0x00,  0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(blob.data() + 24, record, 28), 0);
  // The descriptor starts at 24 + 28 = 52, right after the header and the keypoint fields.
  for (int b = 0; b < 61; ++b) EXPECT_EQ(static_cast<unsigned char>(blob[52 + b]), 0xab);
  // The last float, 1.0f, little-endian.
  const unsigned char one[4] = {0x00, 0x00, 0x80, 0x3f};
  EXPECT_EQ(std::memcmp(blob.data() + blob.size() - 4, one, 4), 0);
}

TEST(DetectionBlob, RoundTripIsBitExact) {
  for (const std::size_t n : {1u, 2u, 37u}) {
    SCOPED_TRACE(n);
    const FrameDetectionData data = makeData(n, 100 + n);
    std::vector<char> blob;
    FrameDetectionData::serialize(data, blob);
    ASSERT_EQ(blob.size(), 24u + 1113u * n);
    const auto back = FrameDetectionData::deserialize(blob);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->keyPoints.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const cv::KeyPoint& a = data.keyPoints[i];
      const cv::KeyPoint& b = back->keyPoints[i];
      // Comparing memory rather than values also tells 0.0 from -0.0, which == would treat as
      // equal.
      EXPECT_EQ(std::memcmp(&a.pt, &b.pt, sizeof(a.pt)), 0);
      EXPECT_EQ(std::memcmp(&a.size, &b.size, 4), 0);
      EXPECT_EQ(std::memcmp(&a.angle, &b.angle, 4), 0);
      EXPECT_EQ(std::memcmp(&a.response, &b.response, 4), 0);
      EXPECT_EQ(a.octave, b.octave);
      EXPECT_EQ(a.class_id, b.class_id);
    }
    // One comparison over n * 61 bytes relies on both matrices storing their rows without gaps.
    EXPECT_EQ(std::memcmp(data.descriptors.ptr(), back->descriptors.ptr(), n * 61), 0);
    EXPECT_EQ(std::memcmp(data.histDescriptors.ptr(), back->histDescriptors.ptr(), n * 1024), 0);
    // The reader's result owns its data.
    EXPECT_FALSE(back->descriptors.ptr() >= reinterpret_cast<const unsigned char*>(blob.data()) &&
                 back->descriptors.ptr() < reinterpret_cast<const unsigned char*>(blob.data()) + blob.size());
  }
}

TEST(DetectionBlob, CorruptBlobsReadAsEmpty) {
  std::vector<char> good;
  FrameDetectionData::serialize(makeData(3, 7), good);
  struct Case {
    const char* name;
    std::vector<char> blob;
  };
  // Each entry but the empty and the wrapping one is the good blob with a single change, so a
  // rejection can be traced to that change.
  std::vector<Case> cases;
  {
    auto b = good;
    b.push_back(0);
    cases.push_back({"one byte added", b});
  }
  {
    auto b = good;
    b.pop_back();
    cases.push_back({"one byte removed", b});
  }
  {
    auto b = good;
    putU64(b, 8, 2);
    cases.push_back({"version 2", b});
  }
  {
    auto b = good;
    putU64(b, 8, 0);
    cases.push_back({"version 0", b});
  }
  {
    auto b = good;
    b[0] = 'X';
    cases.push_back({"magic", b});
  }
  {
    auto b = good;
    // Byte 5 lies in the four zero bytes after the magic letters, which the reader must check too.
    b[5] = 1;
    cases.push_back({"magic padding", b});
  }
  {
    auto b = good;
    // One byte less than the header, so the count at offset 16 is cut short.
    b.resize(23);
    cases.push_back({"23 bytes", b});
  }
  cases.push_back({"empty", {}});
  {
    auto b = good;
    // Four keypoints would need 24 + 4 * 1113 = 4476 bytes, but the blob for three has only 3363.
    putU64(b, 16, 4);
    cases.push_back({"N one too many", b});
  }
  {
    // 1113 is odd, hence invertible modulo 2^64: for a blob of 24 + 5 bytes,
    // N = 5 / 1113 (mod 2^64) makes 24 + 1113 N wrap around to exactly the
    // blob's size. A reader that multiplied first would accept it.
    std::uint64_t inverse = 1;
    // Each round doubles the number of correct low bits. Since 1113 mod 8 is 1, the start value is
    // right in 3 bits, then 6, 12, 24, 48 and 96, so all 64 are right before the loop ends.
    for (int i = 0; i < 6; ++i) inverse *= 2 - 1113 * inverse;  // Newton's iteration
    const std::uint64_t n = inverse * 5;
    std::vector<char> b(24 + 5, 0);
    std::memcpy(b.data(), "ZRDC", 4);
    putU64(b, 8, 1);
    putU64(b, 16, n);
    EXPECT_EQ(24 + 1113 * n, b.size());  // the wrap the reader must not fall for
    cases.push_back({"N whose size wraps around to the blob's", b});
  }
  {
    auto b = good;
    putU64(b, 16, std::numeric_limits<std::uint64_t>::max());
    cases.push_back({"N all ones", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::optional<FrameDetectionData> result;
    EXPECT_NO_THROW(result = FrameDetectionData::deserialize(c.blob));
    EXPECT_FALSE(result);
  }
  // The undamaged blob must still be readable, or the rejections above would prove nothing.
  EXPECT_TRUE(FrameDetectionData::deserialize(good));
}

TEST(DetectionBlob, WriterRefusesMalformedMatricesAndKeepsTheBlob) {
  FrameDetectionData bad = makeData(2, 3);
  bad.descriptors = cv::Mat_<unsigned char>(2, 60, static_cast<unsigned char>(0));
  // Known content in the output shows that a refused write leaves it untouched.
  std::vector<char> blob = {'k', 'e', 'e', 'p'};
  EXPECT_THROW(FrameDetectionData::serialize(bad, blob), DetectionDataError);
  EXPECT_EQ(blob, (std::vector<char>{'k', 'e', 'e', 'p'}));
  FrameDetectionData shortHist = makeData(2, 3);
  // Two keypoints with a single histogram row: the row counts disagree.
  shortHist.histDescriptors = shortHist.histDescriptors.rowRange(0, 1).clone();
  EXPECT_THROW(FrameDetectionData::serialize(shortHist, blob), utils::BaseException);
  EXPECT_EQ(blob.size(), 4u);
}

TEST(CopyBufferToMat, CopiesAndOwns) {
  const float values[6] = {1, 2, 3, 4, 5, 6};
  cv::Mat_<float> out;
  // The return value is the number of bytes copied, 2 * 3 * 4 = 24.
  EXPECT_EQ(utils::copyBufferToMat<float>(reinterpret_cast<const char*>(values), out, 2, 3), 24u);
  ASSERT_EQ(out.rows, 2);
  ASSERT_EQ(out.cols, 3);
  EXPECT_EQ(out(1, 2), 6.0f);
  EXPECT_NE(reinterpret_cast<const void*>(out.ptr()), reinterpret_cast<const void*>(values));
  cv::Mat_<unsigned char> bytes;
  // 2^40 rows do not fit the int dimensions of cv::Mat, so the call must throw.
  EXPECT_THROW(utils::copyBufferToMat<unsigned char>("", bytes, 1ul << 40, 1), utils::BaseException);
}

}  // namespace
}  // namespace features::details
