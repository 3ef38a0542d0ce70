#pragma once

#include <vector>

#include "core/utils/base_exception.h"

namespace DD::Image {
class Hash;
}  // namespace DD::Image

// Blobs of derived data kept in the host's disk cache, one per hash. The
// host decides the directory, the file names, limits and clean-up; the
// contents are opaque here. Host UI thread only.
namespace cn::caching::details {

// Every failure of the host cache, with one of the texts:
// "Cache is not active", "Cache file is empty", "Error opening data cache
// directory", "Error reading data cache directory", "Error creating new
// cache directory for cache data", "Error writing data to cache".
class DiskCacheException : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
  ~DiskCacheException() override;
};

// Whether the cache holds a blob for the hash. Throws when inactive.
bool fileInCache(const DD::Image::Hash& hash);

// Reads the whole blob into `out`; false (out untouched) when there is
// none. Throws DiskCacheException when the cache is inactive, the file is
// empty, cannot be opened or cannot be read.
bool readNukeCacheFile(const DD::Image::Hash& hash, std::vector<char>& out);

// Writes `data` unless a blob for the hash exists (never replaced). An
// empty blob is never written: it could not be read back. Throws
// DiskCacheException when the cache is inactive or the file cannot be made
// or written (no partial file is left).
void writeNukeCacheFileIfNotExist(const DD::Image::Hash& hash, const std::vector<char>& data);

// Removes the hash's blob; does nothing when the cache is inactive.
void invalidateCacheFile(const DD::Image::Hash& hash);

}  // namespace cn::caching::details
