/*
 * Exercises the functions that store a byte vector in the disk cache under a hash, look it up,
 * read it back and invalidate it. The tests run against the test host's cache, which can be
 * switched off or told to fail its next operation of a given kind. Failures are compared by
 * message text through errorOf.
 */
#include "host/framework/disk_cache.h"

#include <fstream>

#include "ndk/Hash.h"
#include "ndk/Image_Cache.h"
#include "tests/host/framework/fixture.h"

namespace hosttest {
namespace {

namespace dc = cn::caching::details;
using DD::Image::Hash;
using ndk::testing::DiskCache;

class DiskCacheBlobs : public HostFixture {
 protected:
  static Hash hashOf(uint64_t v) {
    Hash h;
    h.reset(v);
    return h;
  }
  // Gives the text of a DiskCacheException, or a fixed text when f returns normally, so that a
  // call that wrongly succeeds shows up as a mismatch. Other exception types pass through and fail
  // the test.
  template <typename F>
  static std::string errorOf(F f) {
    try {
      f();
    } catch (const dc::DiskCacheException& e) {
      return e.what();
    }
    return "no exception";
  }
  // The zero byte before the end would cut the blob short if it were handled as a C string.
  const std::vector<char> blob{'Z', 'R', 'D', 'C', 1, 0, 2};
};

TEST_F(DiskCacheBlobs, BlobRoundTripsAndIsNeverReplaced) {
  const Hash h = hashOf(11);
  std::vector<char> out{'x'};
  EXPECT_FALSE(dc::readNukeCacheFile(h, out));
  // A miss reports false and leaves the caller's vector as it was.
  EXPECT_EQ(out, std::vector<char>{'x'});
  EXPECT_FALSE(dc::fileInCache(h));
  dc::writeNukeCacheFileIfNotExist(h, blob);
  EXPECT_TRUE(dc::fileInCache(h));
  dc::writeNukeCacheFileIfNotExist(h, std::vector<char>{'n', 'e', 'w'});
  ASSERT_TRUE(dc::readNukeCacheFile(h, out));
  EXPECT_EQ(out, blob);
  dc::invalidateCacheFile(h);
  EXPECT_FALSE(dc::fileInCache(h));
}

TEST_F(DiskCacheBlobs, EmptyBlobIsNotWrittenAndAnEmptyFileIsAnError) {
  const Hash h = hashOf(12);
  dc::writeNukeCacheFileIfNotExist(h, {});
  EXPECT_FALSE(dc::fileInCache(h));
  // Opening the stream creates a file of zero length at the path the cache uses for h.
  std::ofstream(DD::Image::Image_Cache::mainCache().pathOf(h)).close();
  std::vector<char> out;
  EXPECT_EQ(errorOf([&] { dc::readNukeCacheFile(h, out); }), "Cache file is empty");
}

TEST_F(DiskCacheBlobs, InactiveCacheThrowsExceptOnInvalidate) {
  const Hash h = hashOf(13);
  dc::writeNukeCacheFileIfNotExist(h, blob);
  host.diskCache().setActive(false);
  std::vector<char> out;
  EXPECT_EQ(errorOf([&] { dc::fileInCache(h); }), "Cache is not active");
  EXPECT_EQ(errorOf([&] { dc::readNukeCacheFile(h, out); }), "Cache is not active");
  EXPECT_EQ(errorOf([&] { dc::writeNukeCacheFileIfNotExist(h, blob); }), "Cache is not active");
  EXPECT_NO_THROW(dc::invalidateCacheFile(h));
  host.diskCache().setActive(true);
  // The invalidate call made while the cache was off did nothing, so the blob is still there.
  EXPECT_TRUE(dc::fileInCache(h));
}

TEST_F(DiskCacheBlobs, HostFaultsBecomeTheirTextsAndLeaveNoBrokenState) {
  const struct {
    const char* name;
    int fault;
    bool reading;
    const char* text;
  } cases[] = {
      {"open", DiskCache::Open, true, "Error opening data cache directory"},
      {"read", DiskCache::Read, true, "Error reading data cache directory"},
      {"create", DiskCache::Create, false, "Error creating new cache directory for cache data"},
      {"write", DiskCache::Write, false, "Error writing data to cache"},
  };
  uint64_t key = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys run from 101 to 104, so no case finds a blob left by an earlier one.
    const Hash h = hashOf(++key);
    // Stored before the fault is armed, so that there is something to read once the one-off fault
    // has passed.
    if (c.reading) dc::writeNukeCacheFileIfNotExist(h, blob);
    host.diskCache().failNext(c.fault);
    std::vector<char> out{'x'};
    if (c.reading) {
      EXPECT_EQ(errorOf([&] { dc::readNukeCacheFile(h, out); }), c.text);
      EXPECT_EQ(out, std::vector<char>{'x'});
      ASSERT_TRUE(dc::readNukeCacheFile(h, out));  // the fault was one-off
      EXPECT_EQ(out, blob);
    } else {
      EXPECT_EQ(errorOf([&] { dc::writeNukeCacheFileIfNotExist(h, blob); }), c.text);
      EXPECT_FALSE(dc::fileInCache(h));
      // A write is skipped when an entry exists, so this one succeeds because the failed write
      // left none behind.
      dc::writeNukeCacheFileIfNotExist(h, blob);
      EXPECT_TRUE(dc::fileInCache(h));
    }
  }
}

}  // namespace
}  // namespace hosttest
