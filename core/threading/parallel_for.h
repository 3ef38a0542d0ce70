#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>

#include "core/threading/latch.h"
#include "core/threading/thread_pool.h"

namespace cn::threading {

namespace detail {

// How a loop over [0, count) is split: `tasks` jobs of `chunk` indices each
// (the last of an asynchronous loop may be shorter), and the indices from
// `restBegin` to count that the calling thread runs itself.
struct ChunkPlan {
  std::size_t chunk = 1;
  std::size_t tasks = 0;
  std::size_t restBegin = 0;
};

// chunk = max(count / concurrency, minChunk) (minChunk 0 counts as 1), so at
// most about `concurrency` jobs are posted. Synchronous loops leave the
// remainder count mod chunk to the caller; asynchronous ones post it as one
// more job.
inline ChunkPlan planChunks(std::size_t count, bool async, std::size_t minChunk,
                            std::size_t concurrency) {
  ChunkPlan plan;
  plan.chunk = std::max<std::size_t>(count / std::max<std::size_t>(concurrency, 1),
                                     std::max<std::size_t>(minChunk, 1));
  const std::size_t rest = count % plan.chunk;
  plan.tasks = count / plan.chunk + (async && rest != 0 ? 1 : 0);
  plan.restBegin = async ? count : count - rest;
  return plan;
}

}  // namespace detail

namespace details {

// The job of one chunk: body(i) for i in [begin, end) in order, then one
// count-down. A throwing body ends the chunk early; its error goes to the
// latch, and once any chunk has failed the others skip their remaining
// indices. The latch is counted down in every case.
template <typename Body>
void callForRangeAndCountDown(Body& body, std::size_t begin, std::size_t end, Latch& latch) {
  std::exception_ptr error;
  try {
    for (std::size_t i = begin; i < end && !latch.failed(); ++i) body(i);
  } catch (...) {
    error = std::current_exception();
  }
  latch.countDown(std::move(error));
}

}  // namespace details

namespace detail {

// Calls body(i) for every i in [0, count) on `pool`, split by planChunks with
// CONCURRENCY_LEVEL. Synchronous: the caller runs the remainder, waits for
// every job and returns an empty Waiter; the first exception of the body is
// rethrown after all jobs have ended. Asynchronous: returns the Waiter at
// once; `body` must outlive it and be waited for before it goes away.
// Bodies of different indices run concurrently and must write only to
// per-index results.
template <typename Body>
Waiter parallelForImpl(Body& body, std::size_t count, bool async, std::size_t minChunk,
                       ThreadPool& pool) {
  const ChunkPlan plan = planChunks(count, async, minChunk, CONCURRENCY_LEVEL);
  auto latch = std::make_shared<Latch>(plan.tasks);
  for (std::size_t k = 0; k < plan.tasks; ++k) {
    const std::size_t begin = k * plan.chunk;
    const std::size_t end = std::min(begin + plan.chunk, count);
    try {
      pool.post([&body, latch, begin, end] {
        details::callForRangeAndCountDown(body, begin, end, *latch);
      });
    } catch (...) {
      // Jobs that could not be posted count down with the error, so that
      // nobody waits for them.
      for (; k < plan.tasks; ++k) latch->countDown(std::current_exception());
      break;
    }
  }
  Waiter waiter(std::move(latch), &pool);
  if (async) return waiter;

  std::exception_ptr callerError;
  try {
    for (std::size_t i = plan.restBegin; i < count && !waiter.latch()->failed(); ++i) body(i);
  } catch (...) {
    callerError = std::current_exception();
  }
  // The jobs hold a reference to body: wait for all of them before leaving,
  // also when the caller's own part failed.
  waiter.waitNoThrow();
  if (callerError) std::rethrow_exception(callerError);
  waiter.wait();  // rethrows the first error of a job
  return Waiter();
}

}  // namespace detail

// Calls body(i) for every i in [0, count) on the pool's workers and the
// calling thread, and returns when all have run. At most about
// CONCURRENCY_LEVEL jobs of at least minChunk indices are posted. When a body
// throws, the remaining indices may be skipped and the first exception is
// rethrown here after every job has ended. Safe to call from a job of the
// same pool.
template <typename Body>
void parallelFor(std::size_t count, Body&& body, std::size_t minChunk = 1,
                 ThreadPool& pool = defaultThreadPool()) {
  detail::parallelForImpl(body, count, /*async=*/false, minChunk, pool);
}

// The same without waiting: every index runs on the pool. `body` is taken by
// reference and must stay alive until the returned Waiter's wait() returns.
template <typename Body>
Waiter parallelForAsync(std::size_t count, Body& body, std::size_t minChunk = 1,
                        ThreadPool& pool = defaultThreadPool()) {
  return detail::parallelForImpl(body, count, /*async=*/true, minChunk, pool);
}

}  // namespace cn::threading
