/*
 * Checks a cache that holds values in memory and as files in the host's Image_Cache, both found by
 * a Hash. The tests act out a restart by making a second cache object over the same directory: its
 * memory starts empty, so a value it returns must come from the file. Counted::parses then tells
 * the two sources apart, since a memory hit leaves it unchanged. Other tests damage the file,
 * switch the disk cache off or make one host operation fail, then look at the returned value, the
 * file and the log.
 */
#include "components/caching/disk_lru_cache.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adjust/edges/keyframe_data.h"
#include "adjust/features/frame_detection_data.h"
#include "core/utils/logging.h"
#include "ndk/Image_Cache.h"
#include "ndk/testing/TestHost.h"

namespace cn::caching {
namespace {

using DD::Image::Hash;
using DD::Image::Image_Cache;

// A value whose blob is "VAL1" and four bytes of payload; counts parses.
struct Counted {
  std::int32_t payload = 0;
  // Static, so the count runs across all cache objects in a test; SetUp sets it back to zero.
  static int parses;
  static void serialize(const Counted& v, std::vector<char>& out) {
    out.assign(8, 0);
    std::memcpy(out.data(), "VAL1", 4);
    std::memcpy(out.data() + 4, &v.payload, 4);
  }
  static boost::optional<Counted> deserialize(const std::vector<char>& in) {
    // Counted before the blob is checked, so a rejected blob counts as a parse too.
    ++parses;
    if (in.size() != 8 || std::memcmp(in.data(), "VAL1", 4) != 0) return boost::none;
    Counted v;
    std::memcpy(&v.payload, in.data() + 4, 4);
    return v;
  }
};
int Counted::parses = 0;

// Tests that loop over cases take keys from separate ranges (100, 200 and 300 upwards), one per
// case, so a file left by one case cannot affect the next.
Hash key(int i) {
  Hash h;
  h.append(i);
  return h;
}

bool fileExists(const Hash& h) { return Image_Cache::mainCache().has_file(h); }

void writeRaw(const Hash& h, const std::vector<char>& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // file is looked for. An empty vector still creates a file, of zero length.
  std::ofstream(Image_Cache::mainCache().pathOf(h), std::ios::binary)
      .write(bytes.data(), std::streamsize(bytes.size()));
  ASSERT_TRUE(fileExists(h));
}

// Log records of warning severity, collected while it lives.
class WarningLog {
 public:
  // The old severity is saved before it is changed, so the destructor can put it back for later
  // tests.
  WarningLog() : previous_(logging::maxSeverity()) { logging::setMaxSeverity(logging::Severity::Warn); }
  ~WarningLog() { logging::setMaxSeverity(previous_); }
  std::string text() const { return capture_.text(); }

 private:
  logging::Severity previous_;
  logging::ScopedLogCapture capture_;
};

class DiskLruCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::parses = 0; }
  // GoogleTest builds a new fixture for each test, so files do not carry over between tests, only
  // between the steps of one.
  ndk::testing::TestHost host;  // a fresh, active disk-cache directory
};

TEST_F(DiskLruCacheTest, StoreWritesTheBlobAndAFreshCacheReadsItBack) {
  {
    DiskLruCache<Counted> cache(4);
    EXPECT_TRUE(cache.store(key(1), Counted{42}));
    EXPECT_TRUE(fileExists(key(1)));
  }
  DiskLruCache<Counted> restarted(4);
  const auto got = restarted.get(key(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, 42);
  EXPECT_EQ(Counted::parses, 1);
  // Now in memory: no second parse.
  ASSERT_TRUE(restarted.get(key(1)));
  EXPECT_EQ(Counted::parses, 1);
  EXPECT_TRUE(restarted.memory().contains(key(1)));
}

TEST_F(DiskLruCacheTest, MemoryHitRewritesAHostFileTheHostRemoved) {
  DiskLruCache<Counted> cache(4);
  cache.store(key(7), Counted{7});
  // Removed directly through the host, so the cache object still holds the value in memory.
  Image_Cache::mainCache().remove(key(7));
  ASSERT_FALSE(fileExists(key(7)));
  const auto got = cache.get(key(7));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, 7);
  EXPECT_TRUE(fileExists(key(7)));
  DiskLruCache<Counted> other(4);
  EXPECT_EQ(other.get(key(7))->payload, 7);
}

TEST_F(DiskLruCacheTest, GarbageUnderAKeyIsReadOnceRemovedAndNotReadAgain) {
  const std::vector<std::pair<const char*, std::vector<char>>> blobs = {
      {"wrong magic", {'X', 'A', 'L', '1', 0, 0, 0, 0}},
      {"short", {'V', 'A'}},
      {"long", std::vector<char>(4096, 'V')},
  };
  int i = 0;
  for (const auto& [name, bytes] : blobs) {
    SCOPED_TRACE(name);
    Counted::parses = 0;
    const Hash h = key(100 + i++);
    writeRaw(h, bytes);
    DiskLruCache<Counted> cache(4);
    EXPECT_FALSE(cache.get(h));
    EXPECT_EQ(Counted::parses, 1);
    EXPECT_FALSE(fileExists(h));
    // The bad file is gone by now, so this is a plain miss and the parse count stays at 1.
    EXPECT_FALSE(cache.get(h));
    EXPECT_EQ(Counted::parses, 1);
    // The caller computes the value again: a good blob replaces the bad.
    cache.store(h, Counted{5});
    DiskLruCache<Counted> fresh(4);
    EXPECT_EQ(fresh.get(h)->payload, 5);
  }
}

TEST_F(DiskLruCacheTest, HostCorruptedFileOfARealValueIsDropped) {
  edges::KeyFrameData data;
  data.lvl0Energy = 0.5;
  data.edgePoints.resize(3);
  {
    DiskLruCache<edges::KeyFrameData> cache(2);
    cache.store(key(3), data);
  }
  // The cache that stored the value is already destroyed; the next one has nothing in memory and
  // must read the damaged file.
  host.diskCache().corrupt(key(3));
  DiskLruCache<edges::KeyFrameData> cache(2);
  EXPECT_FALSE(cache.get(key(3)));
  EXPECT_FALSE(fileExists(key(3)));
}

// A blob of `size` bytes: magic, version 1 and the count `n`, zeros after.
std::vector<char> header(const char* magic, std::uint64_t n, std::size_t size) {
  // Bytes 4 to 7 stay zero, the version fills 8 to 15 and the count 16 to 23, so size must be at
  // least 24.
  std::vector<char> blob(size, 0);
  std::memcpy(blob.data(), magic, 4);
  const std::uint64_t version = 1;
  std::memcpy(blob.data() + 8, &version, 8);
  std::memcpy(blob.data() + 16, &n, 8);
  return blob;
}

// For the edge data, N = 2^62 + 1 gives 36 N = 9 * 2^64 + 36, which wraps to 36, and 48 + 36 = 84
// is the blob's true size. Comparing sizes in 64-bit arithmetic alone would therefore accept the
// blob; the count itself has to be bounded.
TEST_F(DiskLruCacheTest, HostileBlobsOfTheRealValuesNeitherCrashNorAllocate) {
  // Counts far beyond the blob, and counts whose size formula wraps around
  // 2^64 to exactly the blob's size (48 + 36 N and 24 + 1113 N).
  const struct {
    const char* name;
    std::vector<char> blob;
    bool edge;
  } cases[] = {
      {"edge data, 2^60 points", header("ZREC", std::uint64_t{1} << 60, 48), true},
      {"edge data, size wraps to 84", header("ZREC", 0x4000000000000001ULL, 84), true},
      {"detection data, 2^60 keypoints", header("ZRDC", std::uint64_t{1} << 60, 64), false},
      {"detection data, size wraps to 64", header("ZRDC", 0x58c8915d9d189c68ULL, 64), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash h = key(300 + i++);
    writeRaw(h, c.blob);
    // Picks the value type whose parser gets the blob.
    if (c.edge) {
      DiskLruCache<edges::KeyFrameData> cache(2);
      EXPECT_FALSE(cache.get(h));
    } else {
      DiskLruCache<features::FrameDetectionData> cache(2);
      EXPECT_FALSE(cache.get(h));
    }
    EXPECT_FALSE(fileExists(h));
  }
}

TEST_F(DiskLruCacheTest, CacheOffIsLoggedAndMemoryCachingGoesOn) {
  host.diskCache().setActive(false);
  WarningLog log;
  DiskLruCache<Counted> cache(4);
  // Store reports success although nothing reaches the disk, because the value is kept in memory.
  EXPECT_TRUE(cache.store(key(1), Counted{1}));
  const auto got = cache.get(key(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, 1);
  // This key was never stored, so memory cannot answer and the lookup goes on to the disk.
  EXPECT_FALSE(cache.get(key(2)));
  EXPECT_NE(log.text().find("Cache is not active"), std::string::npos);
  EXPECT_NE(log.text().find("writeToDisk"), std::string::npos);
  EXPECT_NE(log.text().find("readFromDisk"), std::string::npos);
  // Switched on again before the check, so that a missing file means nothing was written, not
  // merely that the cache is off.
  host.diskCache().setActive(true);
  EXPECT_FALSE(fileExists(key(1)));
}

TEST_F(DiskLruCacheTest, HostFaultsAreLoggedTheFileDroppedAndMemoryKept) {
  const struct {
    const char* name;
    int fault;
    const char* text;
    bool onStore;
  } cases[] = {
      {"create fails", ndk::testing::DiskCache::Create, "Error creating new cache directory", true},
      {"write fails", ndk::testing::DiskCache::Write, "Error writing data to cache", true},
      {"open fails", ndk::testing::DiskCache::Open, "Error opening data cache directory", false},
      {"read fails", ndk::testing::DiskCache::Read, "Error reading data cache directory", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hash h = key(200 + i++);
    // A new log per case, so a message from an earlier case cannot satisfy the check at the end.
    WarningLog log;
    if (c.onStore) {
      DiskLruCache<Counted> cache(4);
      host.diskCache().failNext(c.fault);
      EXPECT_TRUE(cache.store(h, Counted{3}));
      EXPECT_FALSE(fileExists(h));
      EXPECT_EQ(cache.memory().get(h)->payload, 3);
    } else {
      // This temporary cache writes a good file and is gone after the statement. The fault is set
      // only afterwards, so it hits the read and not this store.
      DiskLruCache<Counted>(4).store(h, Counted{3});
      DiskLruCache<Counted> cache(4);
      host.diskCache().failNext(c.fault);
      EXPECT_FALSE(cache.get(h));
      // The file held a valid value, yet a failed read drops it as well; the caller has to compute
      // the value again.
      EXPECT_FALSE(fileExists(h));
    }
    EXPECT_NE(log.text().find(c.text), std::string::npos) << log.text();
  }
}

TEST_F(DiskLruCacheTest, EmptyHostFileIsLoggedAndRemoved) {
  writeRaw(key(9), {});
  WarningLog log;
  DiskLruCache<Counted> cache(4);
  EXPECT_FALSE(cache.get(key(9)));
  EXPECT_FALSE(fileExists(key(9)));
  // An empty file is turned down before deserialize is called.
  EXPECT_EQ(Counted::parses, 0);
  EXPECT_NE(log.text().find("Cache file is empty"), std::string::npos);
}

TEST_F(DiskLruCacheTest, MemoryEvictionFallsBackToTheHostFile) {
  // With room for one value, storing key 2 pushes key 1 out of memory but leaves its file, so the
  // later get costs exactly one parse.
  DiskLruCache<Counted> cache(1);
  cache.store(key(1), Counted{1});
  cache.store(key(2), Counted{2});
  EXPECT_FALSE(cache.memory().contains(key(1)));
  EXPECT_EQ(cache.get(key(1))->payload, 1);
  EXPECT_EQ(Counted::parses, 1);
}

}  // namespace
}  // namespace cn::caching
