/*
 * Reads, writes and removes blobs in the host's main image cache, keyed by hash. Reads and writes
 * first insist on an active cache, then hold the host's reader or writer in a scope guard, so an
 * exception on the way still hands it back. Failed transfers are detected by asking the cache for
 * its read or write status afterwards, which is then turned into an exception.
 */
#include "host/framework/disk_cache.h"

#include "ndk/Hash.h"
#include "ndk/Image_Cache.h"

namespace cn::caching::details {
namespace {

using DD::Image::Image_Cache;

Image_Cache& activeCache() {
  Image_Cache& cache = Image_Cache::mainCache();
  if (!cache.is_active()) throw DiskCacheException("Cache is not active");
  return cache;
}

// Gives a reader back to the cache on every path.
struct ReaderGuard {
  Image_Cache::Reader* reader;
  ~ReaderGuard() {
    if (reader) reader->release();
  }
};

// Closes a writer on every path; the cache discards a failed write.
struct WriterGuard {
  Image_Cache::Writer* writer;
  ~WriterGuard() {
    if (writer) writer->close();
  }
  void close() {
    Image_Cache::Writer* w = writer;
    // Cleared before closing so that the destructor does not close the same writer again.
    writer = nullptr;
    w->close();
  }
};

}  // namespace

DiskCacheException::~DiskCacheException() = default;

bool fileInCache(const DD::Image::Hash& hash) { return activeCache().has_file(hash); }

bool readNukeCacheFile(const DD::Image::Hash& hash, std::vector<char>& out) {
  Image_Cache& cache = activeCache();
  if (!cache.has_file(hash)) return false;
  const size_t size = cache.fileSize(hash);
  if (size == 0) throw DiskCacheException("Cache file is empty");
  ReaderGuard guard{cache.open(hash, false)};
  if (!guard.reader) throw DiskCacheException("Error opening data cache directory");
  std::vector<char> bytes(size);
  const size_t read = guard.reader->read(bytes.data(), size);
  // A short read that the status does not flag gives a shorter blob: 60 bytes read of 100 leave
  // 60.
  bytes.resize(read);
  if (!cache.read_status()) throw DiskCacheException("Error reading data cache directory");
  // Swapped in only after the status check, so a failed read leaves the caller's buffer as it was.
  out.swap(bytes);
  return true;
}

void writeNukeCacheFileIfNotExist(const DD::Image::Hash& hash, const std::vector<char>& data) {
  Image_Cache& cache = activeCache();
  if (cache.has_file(hash) || data.empty()) return;
  WriterGuard guard{cache.create(hash)};
  if (!guard.writer) throw DiskCacheException("Error creating new cache directory for cache data");
  guard.writer->write(data.data(), data.size());
  if (!cache.write_status()) throw DiskCacheException("Error writing data to cache");
  guard.close();
  // Asked again after closing, so that a failure which shows up only then is reported too.
  if (!cache.write_status()) throw DiskCacheException("Error writing data to cache");
}

void invalidateCacheFile(const DD::Image::Hash& hash) {
  Image_Cache& cache = Image_Cache::mainCache();
  if (cache.is_active()) cache.remove(hash);
}

}  // namespace cn::caching::details
