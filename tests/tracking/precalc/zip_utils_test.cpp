/*
 * Exercises a zip writer and reader on real files in temporary directories: round trips, outside
 * tools, failed writes and refused input. Good archives mostly come from ZipWriter through
 * writeSample; bad ones start in handZip, which lays out the bytes itself and records where each
 * header begins, so that a forgery can overwrite fields before the file is saved. A refused or
 * missing entry shows as an owner with a null buffer and size 0, while an entry that is really
 * empty has a non-null buffer. A writer has to be finalized before its target holds the new
 * archive.
 */
#include "tracking/precalc/zip_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include "tests/tracking/precalc/allocation_probe.h"
#include "tests/tracking/precalc/precalc_test_support.h"

namespace zip_utils {
namespace {

using ot::precalc::test::fileExists;
using ot::precalc::test::readFileBytes;
using ot::precalc::test::runTool;
using ot::precalc::test::TempDir;
using ot::precalc::test::writeFileBytes;

// Random bytes barely shrink under deflate, so the compressed size stays close to `size`; the
// full-disk test depends on that.
std::string randomBytes(std::size_t size, std::uint64_t seed) {
  ::test::Rng rng(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(rng.uniformInt(0, 255));
  return bytes;
}

// Copies the entry while its owner is still alive, with an explicit length so that zero bytes
// survive. A refused entry is hard to tell from an empty one here, so tests that care look at
// buffer() itself.
std::string entryText(const ZipReader& reader, const std::string& name) {
  const auto entry = reader.readEntry(name);
  return std::string(static_cast<const char*>(entry.buffer()), entry.bufferSize());
}

// Built once, so the bytes written and the bytes compared are the same. The names and their order
// are repeated in the Python check below and must change together with it. "HEADER" passes its
// length, 8, because a plain literal would stop at the first zero byte and keep 4.
const std::vector<std::pair<std::string, std::string>>& sampleEntries() {
  static const std::vector<std::pair<std::string, std::string>> entries = {
      {"0", std::string(5000, 'a')},
      {"17_backward", randomBytes(300000, 3)},
      {"-3", ""},
      {"HEADER", std::string("ZRPC\0\0\0\0", 8)},
  };
  return entries;
}

// The ASSERT macros need a void function and return from this helper alone, not from the calling
// test, which goes on and has to notice a bad archive itself.
void writeSample(const std::string& path) {
  ZipWriter writer(path);
  ASSERT_TRUE(writer);
  for (const auto& [name, bytes] : sampleEntries())
    ASSERT_TRUE(writer.writeEntry(name, bytes.data(), bytes.size())) << name;
  ASSERT_TRUE(writer.finalize());
  // A finalized writer tests false even after success, so the result of finalize() is what tells
  // success from failure.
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
    // This must hold for "-3" too: its size is 0, and the non-null buffer is all that sets it
    // apart from the missing "18" below.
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

  // The path is quoted for the shell, so it must not contain a single quote itself.
  const int unzip = runTool("unzip", "unzip -tq '" + path + "' >/dev/null");
  // testzip() reads each entry and gives None when the checksums match. The list comparison also
  // fixes the order of the entries, and the compress_type check covers the empty entry as well.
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
  // A negative result counts as "tool not installed". One tool is enough for the test to run; it
  // is skipped when both are absent.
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
  // Two kinds of bad target: a file whose parent directory does not exist, and a path that is
  // itself an existing directory.
  for (const std::string& path : {std::string("/nonexistent-precalc-dir/a.zip"), dir.path()}) {
    SCOPED_TRACE(path);
    ZipWriter writer(path);
    EXPECT_FALSE(writer);
    EXPECT_FALSE(writer.writeEntry("0", "abc", 3));
    EXPECT_FALSE(writer.finalize());
  }
  EXPECT_FALSE(fileExists("/nonexistent-precalc-dir/a.zip"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
  // A scratch file left inside the directory would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ZipWriter, TargetKeepsItsContentUntilFinalize) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeFileBytes(path, "previous analysis");
  {
    ZipWriter writer(path);
    ASSERT_TRUE(writer.writeEntry("0", "abc", 3));
    // The entry has been accepted by now, yet the target must still hold its old bytes.
    EXPECT_EQ(readFileBytes(path), "previous analysis");
  }  // destroyed without finalize
  EXPECT_EQ(readFileBytes(path), "previous analysis");
  {
    ZipWriter writer(path);
    ASSERT_TRUE(writer.writeEntry("0", "abc", 3));
    writer.discard();
    // After discard() there is nothing to commit, so finalize() has to report failure and not
    // replace the target.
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
  // Three writers have used this directory, so the count also covers what the destroyed and the
  // discarded one could have left.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ZipWriter, ArchiveWithoutEntriesIsAnEmptyZip) {
  TempDir dir;
  const std::string path = dir.file("a.zip");
  writeFileBytes(path, "previous analysis");
  ZipWriter writer(path);
  // With no entry written, finalize() still succeeds and replaces the old text, which was no zip,
  // with an archive that opens.
  ASSERT_TRUE(writer.finalize());
  ZipReader reader(path);
  EXPECT_TRUE(reader);
  EXPECT_EQ(reader.readEntry("0").buffer(), nullptr);
}

// A file-size limit stands in for a full disk: writes past it fail (EFBIG).
class FileSizeLimit {
 public:
  // Lowers the soft limit and keeps the hard one, because an unprivileged process can raise its
  // soft limit again but not its hard limit. The limit applies to the whole process, so objects of
  // this class should live briefly.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Done before the limit is lowered: by default SIGXFSZ kills the process, and with it ignored
    // the write returns an error instead.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back first, while the signal is still ignored, so no write can meet the low
    // limit with the old handler in place.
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
  // Written before the limit exists, so this entry succeeds; the failure then falls on a writer
  // that already holds good data.
  ASSERT_TRUE(writer.writeEntry("0", incompressible.data(), incompressible.size()));
  {
    FileSizeLimit limit(100000);
    // About 200000 bytes remain after compression, twice the limit of 100000, so the entry cannot
    // fit in one file.
    EXPECT_FALSE(writer.writeEntry("1", incompressible.data(), incompressible.size()));
    EXPECT_TRUE(writer) << "a failed write leaves the writer open";
    // The writer is still open, but finalize() must refuse: committing would replace the target
    // with an archive that lacks entry "1".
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
    // Reading from a reader that did not open is allowed and gives an empty owner.
    EXPECT_EQ(reader.readEntry("0").buffer(), nullptr);
  }
}

// An archive is read only as a regular file at its own name: a link at
// the name is not followed (one put where a run's analysis was could lead
// to a secret, or to another account's analysis), and a FIFO holds nothing
// up. "/proc/self/fd/N" reads the file open as descriptor N, and only it.
TEST(ZipReader, OpensNoLinkNorFifoAndReadsADescriptorsOwnFile) {
  TempDir dir;
  writeSample(dir.file("sample.zip"));
  std::filesystem::create_symlink(dir.file("sample.zip"), dir.file("link.zip"));
  // Nobody opens the writing end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(dir.file("fifo.zip").c_str(), 0600), 0);
  // The same file opens under its own name, so the refusal on the next line is due to the link and
  // not to the content.
  EXPECT_TRUE(ZipReader(dir.file("sample.zip")));
  EXPECT_FALSE(ZipReader(dir.file("link.zip")));
  // Opened in a child, so that a reader that blocks on the FIFO fails the
  // test instead of holding it: exit 0 when refused at once.
  const pid_t child = ::fork();
  // If the open blocks, the alarm's signal kills the child and WIFEXITED is false in the parent.
  // _exit leaves without running the exit handlers or flushing the output buffers copied from the
  // parent.
  if (child == 0) {
    ::alarm(10);
    ::_exit(ZipReader(dir.file("fifo.zip")) ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "blocked or opened: " << status;

  // The descriptor stays with the file itself, so it still reads the sample after the rename,
  // while the old name goes to a new file that is no zip.
  const int held = ::open(dir.file("sample.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::filesystem::rename(dir.file("sample.zip"), dir.file("moved.zip"));
  writeFileBytes(dir.file("sample.zip"), "not the file checked");
  // Opening by the old name would find the replacement text, so success here shows that the
  // descriptor's file was read.
  const ZipReader through("/proc/self/fd/" + std::to_string(held));
  EXPECT_TRUE(through);
  EXPECT_EQ(entryText(through, "0"), std::string(5000, 'a'));
  const int other = ::open(dir.file("sample.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // A descriptor path gets no exemption from the format check: this one refers to the replacement
  // text.
  EXPECT_FALSE(ZipReader("/proc/self/fd/" + std::to_string(other)));
  ::close(other);
  ::close(held);
}

// A zip archive built by hand so that its fields can be forged: stored
// (uncompressed) entries, or raw-deflated ones.
struct StoredZip {
  std::string bytes;
  // The three vectors run in parallel: index i in each belongs to the i-th entry given to handZip.
  // The offsets count from the start of `bytes`.
  std::vector<std::size_t> localHeaders;
  std::vector<std::size_t> centralHeaders;
  std::vector<std::size_t> data;  // offset of each entry's (compressed) bytes
};

// Zip fields are little-endian: 0x1234 is stored as 34 12.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 becomes 50 4b 03 04, the "PK" mark of a local header.
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// Overwrites in place, so the recorded offsets stay valid. At least four bytes must remain from
// `at`, or the string would grow.
void patch32(std::string& s, std::size_t at, std::uint32_t v) {
  std::string bytes;
  put32(bytes, v);
  s.replace(at, 4, bytes);
}

// Raw deflate (no zlib header) of `data` at the default level.
std::string rawDeflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits select the raw format, which is what zip's method 8 stores.
  EXPECT_EQ(
      deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // With deflateBound's room for the output, a single Z_FINISH call can complete the stream, so no
  // loop is needed.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Writes header, name and payload for each entry, gathers the central records in a separate
// string, then appends that string and the end record. Sizes and offsets are cast to 32 bits and
// counts to 16, so it suits small archives.
StoredZip handZip(const std::vector<std::pair<std::string, std::string>>& entries, bool deflated) {
  StoredZip zip;
  std::string central;
  for (const auto& [name, data] : entries) {
    // The checksum covers the uncompressed data, also when the payload is deflated.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::string payload = deflated ? rawDeflate(data) : data;
    const unsigned method = deflated ? 8 : 0;
    // Taken before the header is appended, since the central record must point at the header's
    // first byte.
    const auto offset = static_cast<std::uint32_t>(zip.bytes.size());
    zip.localHeaders.push_back(zip.bytes.size());
    put32(zip.bytes, 0x04034b50);
    put16(zip.bytes, 20);
    put16(zip.bytes, 0);
    put16(zip.bytes, method);
    put16(zip.bytes, 0);
    // The earliest DOS date, month 1 and day 1: (1 << 5) | 1 = 0x21. A zero month or day would be
    // no real date.
    put16(zip.bytes, 0x21);
    put32(zip.bytes, crc);
    put32(zip.bytes, static_cast<std::uint32_t>(payload.size()));
    put32(zip.bytes, static_cast<std::uint32_t>(data.size()));
    put16(zip.bytes, static_cast<unsigned>(name.size()));
    put16(zip.bytes, 0);
    zip.bytes += name;
    zip.data.push_back(zip.bytes.size());
    zip.bytes += payload;

    // Relative to the central directory for now, because its place is unknown until the last
    // payload is written.
    zip.centralHeaders.push_back(central.size());
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(payload.size()));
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
  // Makes the offsets absolute. One stored entry "0" of 16 bytes takes 30 + 1 + 16 = 47 bytes, so
  // its central header moves from 0 to 47.
  for (std::size_t& at : zip.centralHeaders) at += centralOffset;
  zip.bytes += central;
  put32(zip.bytes, 0x06054b50);
  put16(zip.bytes, 0);
  put16(zip.bytes, 0);
  // The entry count appears twice: entries on this disk, then entries in total.
  put16(zip.bytes, static_cast<unsigned>(entries.size()));
  put16(zip.bytes, static_cast<unsigned>(entries.size()));
  put32(zip.bytes, static_cast<std::uint32_t>(central.size()));
  put32(zip.bytes, centralOffset);
  put16(zip.bytes, 0);
  return zip;
}

StoredZip storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  return handZip(entries, false);
}

// Field offsets in the local and central headers.
constexpr std::size_t kLocalCrc = 14, kLocalCompressed = 18, kLocalSize = 22;
// Each is two more than its local counterpart, because a central header has one extra 16-bit
// version field after its signature.
constexpr std::size_t kCentralCrc = 16, kCentralCompressed = 20, kCentralSize = 24;

// Sets a field in both headers of entry `i`.
void forgeBoth(StoredZip& z, std::size_t i, std::size_t local, std::size_t central,
               std::uint32_t value) {
  // Both headers get the same value, so a reader cannot refuse the entry merely because they
  // disagree.
  patch32(z.bytes, z.localHeaders[i] + local, value);
  patch32(z.bytes, z.centralHeaders[i] + central, value);
}

// A change to an archive's bytes that its reader must refuse.
struct Forgery {
  const char* name;
  // Edits the bytes in place; moving them would make the recorded offsets wrong.
  std::function<void(StoredZip&)> forge;
};

// Each forgery of entry "0" (holding `data`) of a two-entry archive gives an
// empty owner, and the entry after it is still read.
template <std::size_t N>
void expectForgeriesRefused(const std::string& path, const std::string& data, bool deflated,
                            const Forgery (&forgeries)[N]) {
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    // Built anew for each case, so forgeries do not add up.
    StoredZip forged = handZip({{"0", data}, {"1", "x"}}, deflated);
    f.forge(forged);
    writeFileBytes(path, forged.bytes);
    ZipReader reader(path);
    const auto entry = reader.readEntry("0");
    EXPECT_EQ(entry.buffer(), nullptr);
    EXPECT_EQ(entry.bufferSize(), 0u);
    // Read through the same reader, so a refusal must not leave it in a state that spoils later
    // reads.
    EXPECT_EQ(entryText(reader, "1"), "x") << "the next entry is still read";
  }
}

TEST(ZipReader, DeflatedEntriesReadBackAndForgeriesGiveEmptyOwners) {
  TempDir dir;
  const std::string path = dir.file("deflated.zip");
  // Compressible text with random bytes inside: several deflate blocks of
  // both kinds.
  std::string data;
  for (int i = 0; i < 4000; ++i) data += "feature " + std::to_string(i % 97) + ";";
  data.insert(data.size() / 2, randomBytes(20000, 11));
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  {
    const StoredZip good = handZip({{"0", data}, {"empty", ""}, {"1", "x"}}, true);
    writeFileBytes(path, good.bytes);
    ZipReader reader(path);
    EXPECT_EQ(entryText(reader, "0"), data);
    EXPECT_EQ(entryText(reader, "1"), "x");
    const auto empty = reader.readEntry("empty");
    EXPECT_NE(empty.buffer(), nullptr);
    EXPECT_EQ(empty.bufferSize(), 0u);
    // The limit is one byte below the real size, the nearest value that must refuse.
    EXPECT_EQ(reader.readEntry("0", data.size() - 1).buffer(), nullptr) << "over the limit";
  }
  // `size` and `crc` are the true values, so each case is a known distance from a good archive.
  const Forgery cases[] = {
      {"size claims one byte more",
       [&](StoredZip& z) { forgeBoth(z, 0, kLocalSize, kCentralSize, size + 1); }},
      {"size claims one byte less",
       [&](StoredZip& z) { forgeBoth(z, 0, kLocalSize, kCentralSize, size - 1); }},
      {"size claims 2 GB",
       [&](StoredZip& z) { forgeBoth(z, 0, kLocalSize, kCentralSize, 0x7FFFFFFF); }},
      {"size claims nothing", [&](StoredZip& z) { forgeBoth(z, 0, kLocalSize, kCentralSize, 0); }},
      {"checksum field wrong",
       [&](StoredZip& z) { forgeBoth(z, 0, kLocalCrc, kCentralCrc, crc ^ 0x00010000u); }},
      {"compressed data damaged",
       [&](StoredZip& z) {
         // Entry "1" starts right after the payload of entry "0", so its header offset is where
         // that payload ends and the damage has to stop.
         const std::size_t end = z.localHeaders[1];
         for (std::size_t at = z.data[0] + 40; at < end; at += 97) z.bytes[at] ^= 0x5A;
       }},
      {"compressed size cuts the stream short",
       [&](StoredZip& z) {
         // The difference is the true compressed length; eight bytes less cuts off the end of the
         // stream.
         const auto compressed = static_cast<std::uint32_t>(z.localHeaders[1] - z.data[0]);
         forgeBoth(z, 0, kLocalCompressed, kCentralCompressed, compressed - 8);
       }},
      {"compressed size runs past the end of the file",
       [&](StoredZip& z) {
         // size() - data[0] reaches exactly to the end of the file, and the added 1 goes one byte
         // past it.
         forgeBoth(z, 0, kLocalCompressed, kCentralCompressed,
                   static_cast<std::uint32_t>(z.bytes.size() - z.data[0] + 1));
       }},
  };
  expectForgeriesRefused(path, data, /*deflated=*/true, cases);
}

// Archives of a hundred bytes or two whose one entry claims hundreds of
// megabytes: the zip library does not bound an entry's compressed size by
// the file, and a reader that trusted it allocated what the entry claimed
// (268 MB for a 104-byte archive, 524 MB for a stored one). Refused, with no
// allocation beyond what the file could hold.
TEST(ZipReader, TinyArchivesClaimingHugeEntriesAllocateNothingLarge) {
  TempDir dir;
  const std::string path = dir.file("tiny.zip");
  // The first case claims 0x10000000 / 0x40000 = 1024 to one, a possible deflate ratio, so only
  // the stream's length gives it away. In the last, 60 bytes fit in the file and 60 * 1032 = 61920
  // is within the ratio, so the refusal has to come from decoding.
  const struct {
    const char* name;
    bool deflated;
    std::uint32_t compressed, size;
  } cases[] = {
      {"deflated, a stream past the file's end", true, 0x40000u, 0x10000000u},
      {"deflated, the largest stream and ratio", true, 0xFFFFFFF0u, 0xFFFFFFF0u},
      {"stored, past the file's end", false, 0x1F400000u, 0x1F400000u},
      {"deflated, within the file's size, the largest ratio", true, 60u, 60u * 1032u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredZip zip = handZip({{"0", "x"}}, c.deflated);
    forgeBoth(zip, 0, kLocalCompressed, kCentralCompressed, c.compressed);
    forgeBoth(zip, 0, kLocalSize, kCentralSize, c.size);
    // The allocation bound below rests on this. The stored archive takes 32 + 47 + 22 = 101 bytes.
    ASSERT_LT(zip.bytes.size(), 128u);
    writeFileBytes(path, zip.bytes);
    ZipReader reader(path);
    ASSERT_TRUE(reader);
    // Created after the archive is built and opened, so that the measure is about readEntry.
    ot::precalc::test::AllocationProbe probe;
    const auto entry = reader.readEntry("0");
    EXPECT_EQ(entry.buffer(), nullptr);
    // At most the deflate ratio times the file: 132 KB for 128 bytes.
    EXPECT_LT(probe.largest(), std::size_t(256) << 10);
  }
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
  // Offsets 24 and 22 are the uncompressed sizes, so the compressed size stays 16 and the two
  // disagree. Offset 31 is the 30-byte header plus the one-byte name, the first data byte: '0'
  // (0x30) becomes 0x65.
  const Forgery cases[] = {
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
  expectForgeriesRefused(path, data, /*deflated=*/false, cases);
}

TEST(EntryBufferOwner, MoveTransfersAndReleasesTheOldBuffer) {
  // The test frees neither block itself; the owners take them over.
  void* first = std::malloc(16);
  void* second = std::malloc(32);
  ZipReader::EntryBufferOwner a(first, 16);
  ZipReader::EntryBufferOwner b(second, 32);
  a = std::move(b);  // releases `first` (a leak shows under the sanitizer build)
  EXPECT_EQ(a.buffer(), second);
  EXPECT_EQ(a.bufferSize(), 32u);
  // Reading a moved-from owner is deliberate: it must be empty, or two destructors would release
  // the same block.
  EXPECT_EQ(b.buffer(), nullptr);
  EXPECT_EQ(b.bufferSize(), 0u);
  // `second` has now gone from b to a to c, and c alone releases it.
  ZipReader::EntryBufferOwner c(std::move(a));
  EXPECT_EQ(c.buffer(), second);
  EXPECT_EQ(a.buffer(), nullptr);
  EXPECT_EQ(a.bufferSize(), 0u);
}

}  // namespace
}  // namespace zip_utils
