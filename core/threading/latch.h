#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

namespace cn::threading {

class ThreadPool;

// A count-down latch: wait() returns once countDown() has been called as
// often as the initial count. It also keeps the first error of the work it
// counts, so that whoever waits can rethrow it. Thread-safe.
class Latch {
 public:
  explicit Latch(std::size_t count);

  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Decreases the count; at 0 all waiters wake. A count at 0 stays 0.
  void countDown();
  // The same, recording `error` when it is the first non-null one.
  void countDown(std::exception_ptr error);

  // Blocks until the count is 0. Does not throw the recorded error.
  void wait();

  bool isReleased() const;

  // True once an error has been recorded; cheap, for early exits of the
  // remaining work.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  std::exception_ptr error() const;

 private:
  std::size_t count_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::exception_ptr error_;
  std::atomic<bool> failed_{false};
};

// A handle on the latch of an asynchronous parallel loop; empty when there is
// nothing to wait for.
class Waiter {
 public:
  Waiter() = default;
  // `pool` is the pool whose jobs count the latch down; a worker of that pool
  // that waits runs queued jobs meanwhile. It may be null.
  Waiter(std::shared_ptr<Latch> latch, ThreadPool* pool);

  // Waits for the latch when there is one, then rethrows the first error of
  // the loop's body, if any.
  void wait() const;

  // Waits like wait() but never throws the body's error.
  void waitNoThrow() const;

  const std::shared_ptr<Latch>& latch() const { return latch_; }

 private:
  std::shared_ptr<Latch> latch_;
  ThreadPool* pool_ = nullptr;
};

}  // namespace cn::threading
