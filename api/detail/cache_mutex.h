#pragma once

#include <mutex>

namespace hx::detail {

// The lock of a cache that const methods fill, so that several threads may
// read one object at once. A copy of the owner gets its own unlocked mutex:
// copying or assigning the owner copies the cache, not the lock.
class CacheMutex {
 public:
  CacheMutex() = default;
  CacheMutex(const CacheMutex& /*other*/) {}
  CacheMutex& operator=(const CacheMutex& /*other*/) { return *this; }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace hx::detail
