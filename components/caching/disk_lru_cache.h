#pragma once

#include <cstddef>
#include <exception>
#include <vector>

#include <boost/optional.hpp>

#include "components/caching/lru_cache.h"
#include "host/framework/disk_cache.h"
#include "ndk/Hash.h"

namespace cn::caching {

namespace details {

// Logs a failure of the host disk cache at warning severity, naming the
// function where it happened.
void logDiskCacheFailure(const char* function, const std::exception& error);

// Writes the value's blob as the hash's host disk-cache file unless one
// exists. Never throws on a disk-cache failure: it is logged and the
// hash's file removed (no half-written blob survives). Exceptions of
// Value::serialize (a value that cannot be written) are handled the same.
template <typename Value>
void writeToDisk(const DD::Image::Hash& hash, const Value& value) {
  try {
    if (fileInCache(hash)) return;
    std::vector<char> bytes;
    Value::serialize(value, bytes);
    writeNukeCacheFileIfNotExist(hash, bytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    logDiskCacheFailure("cn::caching::details::writeToDisk", e);
    invalidateCacheFile(hash);
  }
}

// The value parsed from the hash's host disk-cache file; empty when there
// is none, when it cannot be read (logged, file removed) or when it does
// not parse (Value::deserialize refuses short, foreign or inconsistent
// blobs). The blob is read whole, so memory is bounded by the file's size.
template <typename Value>
boost::optional<Value> readFromDisk(const DD::Image::Hash& hash) {
  std::vector<char> bytes;
  try {
    if (!readNukeCacheFile(hash, bytes)) return boost::none;
  } catch (const DiskCacheException& e) {
    logDiskCacheFailure("cn::caching::details::readFromDisk", e);
    invalidateCacheFile(hash);
    return boost::none;
  }
  auto parsed = Value::deserialize(bytes);
  if (!parsed) return boost::none;
  return boost::optional<Value>(std::move(*parsed));
}

}  // namespace details

// An LruCache over host hashes whose entries are also kept as files in the
// host's disk cache, so that they survive eviction and a restart. Value
// provides static serialize(const Value&, std::vector<char>&) and
// deserialize(const std::vector<char>&) giving an optional Value that is
// empty for any blob it cannot parse. The disk cache may be off or fail at
// any time: that is logged and memory caching goes on. Host UI thread.
template <typename Value>
class DiskLruCache {
 public:
  explicit DiskLruCache(std::size_t capacity) : memory_(capacity) {}

  // Memory first (rewriting the host file when the host lost it), then the
  // host file (kept in memory when it parses, removed when it does not, so
  // a bad blob is read once).
  boost::optional<Value> get(const DD::Image::Hash& hash) {
    boost::optional<Value> value = memory_.get(hash);
    if (value) {
      details::writeToDisk(hash, *value);
      return value;
    }
    value = details::readFromDisk<Value>(hash);
    if (value) {
      memory_.store(hash, *value);
    } else {
      details::invalidateCacheFile(hash);
    }
    return value;
  }

  // Writes the host file, then stores in memory; the memory store's answer
  // (false: the key was present, nothing changed there).
  bool store(const DD::Image::Hash& hash, const Value& value) {
    details::writeToDisk(hash, value);
    return memory_.store(hash, value);
  }

  LruCache<DD::Image::Hash, Value>& memory() { return memory_; }
  const LruCache<DD::Image::Hash, Value>& memory() const { return memory_; }

 private:
  LruCache<DD::Image::Hash, Value> memory_;
};

}  // namespace cn::caching
