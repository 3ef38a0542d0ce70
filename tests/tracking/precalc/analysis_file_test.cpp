/*
 * Pins down the file format of stored analysis results from both sides. Saver output is compared
 * with byte strings put together by hand, and Loader is fed archives written through ZipWriter
 * whose headers are wrong in magic, version, offset or size. The raw entries come from header and
 * frameEntry, which check nothing, so a test can break one field at a time. messageOf turns a
 * thrown LoadingException into text, and the tests compare exact messages to tell the kinds of
 * failure apart.
 */
#include "tracking/precalc/analysis_file.h"

#include <cstring>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracking/precalc/allocation_probe.h"
#include "tests/tracking/precalc/precalc_test_support.h"
#include "tracking/precalc/zip_utils.h"

namespace ot::precalc {
namespace {

using test::TempDir;

FeatureInfo feature(std::uint32_t id, float x, float y, float quality, float distance, float error,
                    bool tracked) {
  FeatureInfo f;
  f.id = id;
  f.x = x;
  f.y = y;
  f.quality = quality;
  f.flowQuality.forwardBackwardDistance = distance;
  f.flowQuality.flowError = error;
  f.flowQuality.tracked = tracked;
  return f;
}

std::string rawEntry(const std::string& path, const std::string& name) {
  zip_utils::ZipReader reader(path);
  const auto entry = reader.readEntry(name);
  return std::string(static_cast<const char*>(entry.buffer()), entry.bufferSize());
}

// Little-endian byte strings for the golden files.
std::string u64(std::uint64_t v) {
  std::string s;
  // Shifting makes the result independent of the host's own byte order: 17 gives hex 11 followed
  // by seven zero bytes.
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string u32(std::uint32_t v) { return u64(v).substr(0, 4); }
std::string f32(float v) {
  // Copies the bit pattern; a numeric cast would turn 1.5 into 1.
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}

TEST(AnalysisFile, WritesTheGoldenBytes) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  // Given as 9 then 4, while the entry below must hold 4 first: records are stored by rising id.
  const std::vector<FeatureInfo> outOfOrder = {
      feature(9, 1.5f, -2.25f, 0.125f, 0.5f, 3.0f, false),
      feature(4, 100.0f, 200.0f, 7.0f, 0.0f, 0.0f, true),
  };
  const std::vector<FeatureInfo> callersCopy = outOfOrder;
  {
    details::Saver saver(path);
    ASSERT_TRUE(saver.save(17, outOfOrder, true));
    ASSERT_TRUE(saver.save(-3, {}, false));
    ASSERT_TRUE(saver.saveInfo(Info(1920, 1080, -3, 17)));
    ASSERT_TRUE(saver.finalize());
  }
  EXPECT_EQ(outOfOrder.size(), callersCopy.size());
  EXPECT_EQ(outOfOrder[0].id, 9u) << "the caller's list is not reordered";

  // The explicit length keeps the four zero bytes; without it the string would end after ZRPC.
  const std::string magic = std::string("ZRPC\0\0\0\0", 8);
  // The header takes 40 bytes, four fields of 8 and two of 4. Frame numbers are signed, so -3 is
  // stored as hex FD FF FF FF.
  EXPECT_EQ(rawEntry(path, "HEADER"),
            magic + u64(7) + u64(1920) + u64(1080) + u32(static_cast<std::uint32_t>(-3)) + u32(17));
  // A record takes 28 bytes: the id, five floats, and one flag byte with three of padding. Two of
  // them make the 56 declared below, after an entry header of 32 bytes.
  const std::string record4 = u32(4) + f32(100.0f) + f32(200.0f) + f32(7.0f) + f32(0.0f) +
                              f32(0.0f) + std::string("\1\0\0\0", 4);
  const std::string record9 = u32(9) + f32(1.5f) + f32(-2.25f) + f32(0.125f) + f32(0.5f) +
                              f32(3.0f) + std::string("\0\0\0\0", 4);
  EXPECT_EQ(rawEntry(path, "17"), magic + u64(7) + u64(32) + u64(56) + record4 + record9);
  EXPECT_EQ(rawEntry(path, "-3_backward"), magic + u64(7) + u64(32) + u64(0));
  EXPECT_EQ(test::zipEntryNames(path),
            (std::vector<std::string>{"17", "-3_backward", "HEADER"}));
}

TEST(AnalysisFile, RoundTripsThroughTheLoader) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  const std::vector<FeatureInfo> features = {feature(1, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, true),
                                             feature(5, 639.5f, 479.25f, 1e-6f, 12.0f, 40.0f, false)};
  {
    details::Saver saver(path);
    ASSERT_TRUE(saver.save(0, features, true));
    ASSERT_TRUE(saver.save(0, {}, false));
    ASSERT_TRUE(saver.saveInfo(Info(640, 480, 0, 0)));
    ASSERT_TRUE(saver.finalize());
  }
  const Loader loader(path);
  EXPECT_EQ(loader.loadInfo(), Info(640, 480, 0, 0));
  const auto loaded = loader.load(0, true);
  ASSERT_EQ(loaded.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loaded[i].id, features[i].id);
    EXPECT_EQ(loaded[i].x, features[i].x);
    EXPECT_EQ(loaded[i].y, features[i].y);
    EXPECT_EQ(loaded[i].quality, features[i].quality);
    EXPECT_EQ(loaded[i].flowQuality.forwardBackwardDistance,
              features[i].flowQuality.forwardBackwardDistance);
    EXPECT_EQ(loaded[i].flowQuality.flowError, features[i].flowQuality.flowError);
    EXPECT_EQ(loaded[i].flowQuality.tracked, features[i].flowQuality.tracked);
  }
  // A frame saved with no features loads as an empty list, whereas a frame that was not saved
  // throws.
  EXPECT_TRUE(loader.load(0, false).empty());
}

// A numeric facet with a decimal comma, as in many European locales.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  // Groups of three digits: a stream that follows this locale would print 1000000 as 1.000.000 and
  // 12.5 as 12,5.
  std::string do_grouping() const override { return "\3"; }
  char do_thousands_sep() const override { return '.'; }
};

TEST(AnalysisFile, FrameEntryNames) {
  // Set globally, so that formatting which follows the global locale shows up in the names. The
  // new locale owns the facet made with new and deletes it.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  // Whole numbers come out without point or exponent, and fractions with up to 19 significant
  // digits, which is why 0.1 shows its binary error while 12.5, exact in binary, stays short.
  const struct {
    double frame;
    bool forward;
    const char* name;
  } cases[] = {
      {0, true, "0"},           {17, true, "17"},
      {-3, true, "-3"},         {17, false, "17_backward"},
      {12.5, true, "12.5"},     {1000000, true, "1000000"},
      {0.1, true, "0.1000000000000000056"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(details::makeFrameEntryName(c.frame, c.forward), c.name);
  }
  // Restored for the tests that follow; a failed EXPECT above does not leave the function, so this
  // line is still reached.
  std::locale::global(previous);
}

TEST(AnalysisFile, InfoTextAndVersionMessage) {
  EXPECT_EQ(makeString(Info(1920, 1080, 1, 250)), "Image format: 1920x1080\nFrame range: [1, 250]");
  EXPECT_EQ(makeString(Info(64, 48, -10, -2)), "Image format: 64x48\nFrame range: [-10, -2]");
  EXPECT_EQ(ui_strings::precalcWrongVersionError(6, 7),
            "the analysis version (6) doesn't match the expected version (7)");
  EXPECT_NE(Info(1, 2, 3, 4), Info(1, 2, 3, 5));
}

std::string header(std::uint64_t magic, std::uint64_t version, std::int32_t first = 1,
                   std::int32_t last = 9) {
  return u64(magic) + u64(version) + u64(64) + u64(48) + u32(static_cast<std::uint32_t>(first)) +
         u32(static_cast<std::uint32_t>(last));
}

// offset and size are written as given, without regard to payload, so an entry can declare a range
// it does not hold. For a payload that follows directly, offset is 32, the length of the four
// fields.
std::string frameEntry(std::uint64_t magic, std::uint64_t version, std::uint64_t offset,
                       std::uint64_t size, const std::string& payload) {
  return u64(magic) + u64(version) + u64(offset) + u64(size) + payload;
}

void writeRawArchive(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_utils::ZipWriter writer(path);
  for (const auto& [name, bytes] : entries) ASSERT_TRUE(writer.writeEntry(name, bytes.data(), bytes.size()));
  ASSERT_TRUE(writer.finalize());
}

// Other exception types pass through and fail the test. The fallback text equals none of the
// expected messages.
template <typename F>
std::string messageOf(F&& call) {
  try {
    call();
  } catch (const LoadingException& error) {
    return error.what();
  }
  return "(no exception)";
}

const std::uint64_t kMagic = details::PRECALC_MAGIC;
const char* const kCorrupted = "file is corrupted or has a wrong version";
const char* const kNoFrame = "there is no precalculated data for that frame";

TEST(AnalysisFile, HeaderChecksInOrder) {
  TempDir dir;
  // Lengths of 39 and 41 straddle the exact 40. With magic and version both bad the answer is
  // kCorrupted, so the magic is checked before the version. Setting bit 32 leaves the letters ZRPC
  // whole, so comparing just those four bytes would not be enough.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string message;
  } cases[] = {
      {"no HEADER", {{"0", "x"}}, kCorrupted},
      {"HEADER of 41 bytes", {{"HEADER", header(kMagic, 7) + "x"}}, kCorrupted},
      {"HEADER of 39 bytes", {{"HEADER", header(kMagic, 7).substr(0, 39)}}, kCorrupted},
      {"fifth magic byte set", {{"HEADER", header(kMagic | (1ULL << 32), 7)}}, kCorrupted},
      {"bad magic and bad version", {{"HEADER", header(0x1234, 8)}}, kCorrupted},
      {"version 8", {{"HEADER", header(kMagic, 8)}},
       "the analysis version (8) doesn't match the expected version (7)"},
      {"version 6", {{"HEADER", header(kMagic, 6)}},
       "the analysis version (6) doesn't match the expected version (7)"},
      {"first frame after last", {{"HEADER", header(kMagic, 7, 10, 9)}}, kCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".zrpc");
    writeRawArchive(path, c.entries);
    // Construction does not throw, even for a bad or missing archive; the error surfaces at the
    // load.
    const Loader loader(path);
    EXPECT_EQ(messageOf([&] { loader.loadInfo(); }), c.message);
  }
  const Loader missing(dir.file("missing.zrpc"));
  EXPECT_EQ(messageOf([&] { missing.loadInfo(); }), "failed to open the file");
  EXPECT_EQ(messageOf([&] { missing.load(0, true); }), "failed to open the file");
  test::writeFileBytes(dir.file("text.zrpc"), "not a zip");
  const Loader text(dir.file("text.zrpc"));
  EXPECT_EQ(messageOf([&] { text.loadInfo(); }), "failed to open the file");

  const std::string good = dir.file("good.zrpc");
  writeRawArchive(good, {{"HEADER", header(kMagic, 7, -5, 5)}});
  EXPECT_EQ(Loader(good).loadInfo(), Info(64, 48, -5, 5));
}

TEST(AnalysisFile, FrameChecksInOrderAndTheLoaderStaysUsable) {
  TempDir dir;
  // The flag byte is 7 and the padding is non-zero on purpose, so the checks at the end can tell
  // whether the loader normalises both.
  const std::string record = u32(3) + f32(1.0f) + f32(2.0f) + f32(0.5f) + f32(0.25f) + f32(8.0f) +
                             std::string("\7\xAA\xBB\xCC", 4);
  const std::string path = dir.file("a.zrpc");
  // Equals 2^64 - 16. Adding the size 28 wraps round to 12, which lies within the 60-byte entry,
  // so a check of offset + size alone would accept frame 7.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 15;
  // Entry 2 is one byte short of the 32-byte header, 5 declares 30 bytes, no multiple of 28, and 6
  // declares two records but holds one. Entry 8 is valid: its record starts at 40, past eight
  // bytes of filler.
  writeRawArchive(
      path,
      {{"1", frameEntry(kMagic, 7, 32, 28, record)},
       {"2", std::string(31, '\0')},
       {"3", frameEntry(kMagic ^ 0xFF, 7, 32, 28, record)},
       {"4", frameEntry(kMagic, 8, 32, 28, record)},
       {"5", frameEntry(kMagic, 7, 32, 30, record + "xx")},
       {"6", frameEntry(kMagic, 7, 32, 56, record)},
       {"7", frameEntry(kMagic, 7, huge, 28, record)},
       {"8", frameEntry(kMagic, 7, 40, 28, "padding!" + record)},
       {"9", frameEntry(kMagic, 7, 32, 0, "")},
       {"1_backward", frameEntry(kMagic, 7, 32, 0, "")}});
  const Loader loader(path);
  // An absent entry has its own message, also when the other direction exists, as for frame 2
  // backward.
  const struct {
    double frame;
    bool forward;
    std::string message;
  } failures[] = {
      {12.5, true, kNoFrame},
      {10, true, kNoFrame},
      {2, false, kNoFrame},
      {2, true, kCorrupted},
      {3, true, kCorrupted},
      {4, true, "the analysis version (8) doesn't match the expected version (7)"},
      {5, true, kCorrupted},
      {6, true, kCorrupted},
      {7, true, kCorrupted},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(std::to_string(c.frame) + (c.forward ? "" : " backward"));
    EXPECT_EQ(messageOf([&] { loader.load(c.frame, c.forward); }), c.message);
    // The failure leaves the loader usable.
    EXPECT_EQ(loader.load(1, true).size(), 1u);
  }
  // Frame 8 holds the same record behind filler; a loader that ignored the offset would read the
  // id from the filler text.
  for (double frame : {1.0, 8.0}) {
    SCOPED_TRACE(frame);
    const auto loaded = loader.load(frame, true);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, 3u);
    EXPECT_EQ(loaded[0].x, 1.0f);
    EXPECT_EQ(loaded[0].y, 2.0f);
    EXPECT_EQ(loaded[0].quality, 0.5f);
    EXPECT_EQ(loaded[0].flowQuality.forwardBackwardDistance, 0.25f);
    EXPECT_EQ(loaded[0].flowQuality.flowError, 8.0f);
    EXPECT_TRUE(loaded[0].flowQuality.tracked) << "any non-zero byte is tracked";
    // The flag is a proper bool (the byte 1) and the padding is cleared,
    // whatever the file held there.
    unsigned char flag = 0;
    // Reads the byte itself, since a bool holding 7 could still test as true.
    std::memcpy(&flag, &loaded[0].flowQuality.tracked, 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded[0].flowQuality.padding), 3),
              std::string(3, '\0'));
  }
  EXPECT_TRUE(loader.load(9, true).empty());
  EXPECT_TRUE(loader.load(1, false).empty());
}

// A frame entry holds at most 50000 records (the analysis's cap): one that
// declares more is no analysis data, however well it compresses, and is
// refused before its size is allocated.
TEST(AnalysisFile, FrameEntriesBeyondTheFeatureCapAreRefused) {
  TempDir dir;
  const std::string path = dir.file("a.zrpc");
  const std::string record = u32(3) + f32(1.0f) + f32(2.0f) + f32(0.5f) + f32(0.25f) + f32(8.0f) +
                             std::string("\1\0\0\0", 4);
  const auto entryOf = [&](std::size_t records) {
    std::string payload;
    payload.reserve(records * record.size());
    for (std::size_t i = 0; i < records; ++i) payload += record;
    return frameEntry(kMagic, 7, 32, 28 * records, payload);
  };
  // At 28 bytes a record the payloads are 1400000, 1400028 and 11200000 bytes; the first is
  // exactly at the cap and must load.
  writeRawArchive(path, {{"1", entryOf(50000)}, {"2", entryOf(50001)}, {"3", entryOf(400000)}});
  const Loader loader(path);
  EXPECT_EQ(loader.load(1, true).size(), 50000u);
  for (const double frame : {2.0, 3.0}) {
    SCOPED_TRACE(frame);
    // Made after the archive is written, so it sees just the load, and once per round, since one
    // probe may live at a time. The limit of 2 MiB sits above the 1.4 MB of a full frame and far
    // under the 11.2 MB that frame 3 declares.
    test::AllocationProbe probe;
    EXPECT_EQ(messageOf([&] { loader.load(frame, true); }), kNoFrame);
    EXPECT_LT(probe.largest(), std::size_t(2) << 20);
  }
}

TEST(AnalysisFile, SaverOnUnwritablePathFailsAndWritesNothing) {
  // The constructor does not throw for the missing directory; each later call returns false
  // instead, finalize included.
  details::Saver saver("/nonexistent-precalc-dir/a.zrpc");
  EXPECT_FALSE(saver.save(0, {}, true));
  EXPECT_FALSE(saver.saveInfo(Info(1, 1, 0, 0)));
  EXPECT_FALSE(saver.finalize());
  EXPECT_FALSE(test::fileExists("/nonexistent-precalc-dir/a.zrpc"));
}

}  // namespace
}  // namespace ot::precalc
