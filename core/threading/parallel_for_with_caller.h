#pragma once

#include <cstddef>
#include <exception>

#include "core/threading/parallel_for.h"

namespace cn::threading {

// body(i) for every i in [0, count): index 0 on the calling thread, the
// others posted to the pool at once (one job each, count - 1 of them at
// most CONCURRENCY_LEVEL useful). For a few large pieces of work: the
// caller starts on its piece instead of waiting for a worker to wake, and
// a busy machine that is slow to run the workers delays the loop by less.
// Returns when every index has run. A job's error makes the jobs not yet
// started skip their index; the caller's error, else the first error of a
// job, is rethrown once every job has ended. Bodies of different indices
// run concurrently and must write only to per-index results.
template <typename Body>
void parallelForWithCaller(std::size_t count, Body&& body, ThreadPool& pool = defaultThreadPool()) {
  if (count == 0) return;
  if (count == 1) {
    body(std::size_t{0});
    return;
  }
  auto rest = [&body](std::size_t i) { body(i + 1); };
  const Waiter others = parallelForAsync(count - 1, rest, 1, pool);
  std::exception_ptr callerError;
  try {
    body(std::size_t{0});
  } catch (...) {
    callerError = std::current_exception();
  }
  others.waitNoThrow();  // the jobs hold references to body
  if (callerError) std::rethrow_exception(callerError);
  others.wait();
}

}  // namespace cn::threading
