#include "tracking/precalc/zip_utils.h"

#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/random.h"
#include "tests/tracking/precalc/precalc_test_support.h"

namespace zip_utils {
namespace {

using ot::precalc::test::fileExists;
using ot::precalc::test::readFileBytes;
using ot::precalc::test::runTool;
using ot::precalc::test::TempDir;
using ot::precalc::test::writeFileBytes;

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  ::test::Rng rng(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng.uniformInt(0, 255));
  return bytes;
}

std::string entryText(const ZipReader& reader, const std::string& name) {
  const auto entry = reader.readEntry(name);
  return std::string(static_cast<const char*>(entry.buffer()), entry.bufferSize());
}

const std::vector<std::pair<std::string, std::string>>& sampleEntries() {
  static const std::vector<std::pair<std::string, std::string>> entries = {
      {"0", std::string(5000, 'a')},
      {"17_backward", randomBytes(300000, 3)},
      {"-3", ""},
      {"HEADER", std::string("ZRPC\0\0\0\0", 8)},
  };
  return entries;
}

void writeSample(const std::string& path) {
  ZipWriter writer(path);
  ASSERT_TRUE(writer);
  for (const auto& [name, bytes] : sampleEntries())
    ASSERT_TRUE(writer.writeEntry(name, bytes.data(), bytes.size())) << name;
  ASSERT_TRUE(writer.finalize());
  EXPECT_FALSE(writer);
}

TEST(ZipWriter, EntriesReadBackByteForByte) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeSample(path);
  ZipReader reader(path);
  ASSERT_TRUE(reader);
  for (const auto& [name, bytes] : sampleEntries()) {
    SCOPED_TRACE(name);
    const auto entry = reader.readEntry(name);
    ASSERT_NE(entry.buffer(), nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(entry.buffer()), entry.bufferSize()), bytes);
  }
  const auto missing = reader.readEntry("18");
  EXPECT_EQ(missing.buffer(), nullptr);
  EXPECT_EQ(missing.bufferSize(), 0u);
}

TEST(ZipWriter, ArchiveOpensInOtherZipTools) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeSample(path);

  const int unzip = runTool("unzip", "unzip -tq '" + path + "' >/dev/null");
  const int python = runTool(
      "python3",
      "python3 -c \"import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert [i.filename for i in z.infolist()] == ['0', '17_backward', '-3', 'HEADER']\n"
      "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
      "assert z.read('0') == b'a' * 5000\n"
      "assert z.read('-3') == b''\n\" '" +
          path + "'");
  if (unzip < 0 && python < 0) GTEST_SKIP() << "neither unzip nor python3 is installed";
  if (unzip >= 0) {
    EXPECT_EQ(unzip, 0) << "unzip -t rejects the archive";
  }
  if (python >= 0) {
    EXPECT_EQ(python, 0) << "Python's zipfile rejects the archive";
  }
}

TEST(ZipWriter, UnwritableTargetRefusesEverythingAndWritesNothing) {
  TempDir dir;
  for (const std::string& path : {std::string("/nonexistent-precalc-dir/a.zip"), dir.path()}) {
    SCOPED_TRACE(path);
    ZipWriter writer(path);
    EXPECT_FALSE(writer);
    EXPECT_FALSE(writer.writeEntry("0", "abc", 3));
    EXPECT_FALSE(writer.finalize());
  }
  EXPECT_FALSE(fileExists("/nonexistent-precalc-dir/a.zip"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ZipWriter, TargetKeepsItsContentUntilFinalize) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeFileBytes(path, "previous analysis");
  {
    ZipWriter writer(path);
    ASSERT_TRUE(writer.writeEntry("0", "abc", 3));
    EXPECT_EQ(readFileBytes(path), "previous analysis");
  }  // destroyed without finalize
  EXPECT_EQ(readFileBytes(path), "previous analysis");
  {
    ZipWriter writer(path);
    ASSERT_TRUE(writer.writeEntry("0", "abc", 3));
    writer.discard();
    EXPECT_FALSE(writer.finalize());
  }
  EXPECT_EQ(readFileBytes(path), "previous analysis");

  ZipWriter writer(path);
  ASSERT_TRUE(writer.writeEntry("0", "abc", 3));
  ASSERT_TRUE(writer.finalize());
  ZipReader reader(path);
  EXPECT_EQ(entryText(reader, "0"), "abc");
  // No scratch or temporary files are left beside the target.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ZipWriter, ArchiveWithoutEntriesIsAnEmptyZip) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeFileBytes(path, "previous analysis");
  ZipWriter writer(path);
  ASSERT_TRUE(writer.finalize());
  ZipReader reader(path);
  EXPECT_TRUE(reader);
  EXPECT_EQ(reader.readEntry("0").buffer(), nullptr);
}

// A file-size limit stands in for a full disk: writes past it fail (EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST(ZipWriter, FullDiskFailsWritesAndFinalizeAndKeepsTheTarget) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeFileBytes(path, "previous analysis");
  const std::string incompressible = randomBytes(200000, 9);
  ZipWriter writer(path);
  ASSERT_TRUE(writer.writeEntry("0", incompressible.data(), incompressible.size()));
  {
    FileSizeLimit limit(100000);
    EXPECT_FALSE(writer.writeEntry("1", incompressible.data(), incompressible.size()));
    EXPECT_TRUE(writer) << "a failed write leaves the writer open";
    EXPECT_FALSE(writer.finalize());
  }
  EXPECT_EQ(readFileBytes(path), "previous analysis");
}

TEST(ZipReader, MissingOrNonZipFileIsNotOpen) {
  TempDir dir;
  writeFileBytes(dir.file("text.zip"), "this is not a zip archive at all");
  for (const std::string& path : {dir.file("missing.zip"), dir.file("text.zip")}) {
    SCOPED_TRACE(path);
    ZipReader reader(path);
    EXPECT_FALSE(reader);
    EXPECT_EQ(reader.readEntry("0").buffer(), nullptr);
  }
}

// A zip archive of stored (uncompressed) entries, built by hand so that its
// fields can be forged.
struct StoredZip {
  std::string bytes;
  std::vector<std::size_t> localHeaders;
  std::vector<std::size_t> centralHeaders;
};

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void patch32(std::string& s, std::size_t at, std::uint32_t v) {
  std::string bytes;
  put32(bytes, v);
  s.replace(at, 4, bytes);
}

StoredZip storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  StoredZip zip;
  std::string central;
  for (const auto& [name, data] : entries) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(zip.bytes.size());
    zip.localHeaders.push_back(zip.bytes.size());
    put32(zip.bytes, 0x04034b50);
    put16(zip.bytes, 20);
    put16(zip.bytes, 0);
    put16(zip.bytes, 0);  // stored
    put16(zip.bytes, 0);
    put16(zip.bytes, 0x21);
    put32(zip.bytes, crc);
    put32(zip.bytes, static_cast<std::uint32_t>(data.size()));
    put32(zip.bytes, static_cast<std::uint32_t>(data.size()));
    put16(zip.bytes, static_cast<unsigned>(name.size()));
    put16(zip.bytes, 0);
    zip.bytes += name + data;

    zip.centralHeaders.push_back(central.size());
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, static_cast<std::uint32_t>(data.size()));
    put16(central, static_cast<unsigned>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(zip.bytes.size());
  for (std::size_t& at : zip.centralHeaders) at += centralOffset;
  zip.bytes += central;
  put32(zip.bytes, 0x06054b50);
  put16(zip.bytes, 0);
  put16(zip.bytes, 0);
  put16(zip.bytes, static_cast<unsigned>(entries.size()));
  put16(zip.bytes, static_cast<unsigned>(entries.size()));
  put32(zip.bytes, static_cast<std::uint32_t>(central.size()));
  put32(zip.bytes, centralOffset);
  put16(zip.bytes, 0);
  return zip;
}

TEST(ZipReader, ForgedOrDamagedEntriesGiveEmptyOwners) {
  TempDir dir;
  const std::string path = dir.file("forged.zip");
  const std::string data = "0123456789abcdef";
  {
    const StoredZip good = storedZip({{"0", data}});
    writeFileBytes(path, good.bytes);
    ZipReader reader(path);
    EXPECT_EQ(entryText(reader, "0"), data) << "the hand-made archive itself is sound";
    EXPECT_EQ(reader.readEntry("0", /*maxSize=*/15).buffer(), nullptr) << "over the caller's limit";
  }
  struct Case {
    const char* name;
    std::function<void(StoredZip&)> forge;
  };
  const Case cases[] = {
      {"size claims 2 GB",
       [](StoredZip& z) {
         patch32(z.bytes, z.centralHeaders[0] + 24, 0x7FFFFFFF);
         patch32(z.bytes, z.localHeaders[0] + 22, 0x7FFFFFFF);
       }},
      {"size claims one byte more",
       [](StoredZip& z) {
         patch32(z.bytes, z.centralHeaders[0] + 24, 17);
         patch32(z.bytes, z.localHeaders[0] + 22, 17);
       }},
      {"damaged data (checksum)", [](StoredZip& z) { z.bytes[z.localHeaders[0] + 31] ^= 0x55; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredZip forged = storedZip({{"0", data}});
    c.forge(forged);
    writeFileBytes(path, forged.bytes);
    ZipReader reader(path);
    const auto entry = reader.readEntry("0");
    EXPECT_EQ(entry.buffer(), nullptr);
    EXPECT_EQ(entry.bufferSize(), 0u);
  }
}

TEST(EntryBufferOwner, MoveTransfersAndReleasesTheOldBuffer) {
  void* first = std::malloc(16);
  void* second = std::malloc(32);
  ZipReader::EntryBufferOwner a(first, 16);
  ZipReader::EntryBufferOwner b(second, 32);
  a = std::move(b);  // releases `first` (a leak shows under the sanitizer build)
  EXPECT_EQ(a.buffer(), second);
  EXPECT_EQ(a.bufferSize(), 32u);
  EXPECT_EQ(b.buffer(), nullptr);
  EXPECT_EQ(b.bufferSize(), 0u);
  ZipReader::EntryBufferOwner c(std::move(a));
  EXPECT_EQ(c.buffer(), second);
  EXPECT_EQ(a.buffer(), nullptr);
  EXPECT_EQ(a.bufferSize(), 0u);
}

}  // namespace
}  // namespace zip_utils
