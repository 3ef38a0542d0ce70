#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/threading/thread_pool.h"

namespace cn::threading {

// The shared result of a job posted by runParallel. Copies share one state.
// get() returns the job's result or rethrows what it threw. A worker of the
// job's pool that waits runs other queued jobs meanwhile, so a job may wait
// for jobs it posted even when every worker is busy waiting.
template <typename T>
class SharedFuture {
 public:
  SharedFuture() = default;
  SharedFuture(std::shared_future<T> future, ThreadPool* pool)
      : future_(std::move(future)), pool_(pool) {}

  bool valid() const { return future_.valid(); }
  bool isReady() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  void wait() const {
    if (pool_ && pool_->isWorkerThread()) {
      pool_->helpUntil([this] { return isReady(); });
    } else {
      future_.wait();
    }
  }

  // Waits at most `timeout`; returns true when the result is ready.
  template <typename Rep, typename Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& timeout) const {
    if (pool_ && pool_->isWorkerThread()) {
      return pool_->helpUntil(
          [this] { return isReady(); },
          std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    }
    return future_.wait_for(timeout) == std::future_status::ready;
  }

  decltype(auto) get() const {
    wait();
    return future_.get();
  }

 private:
  std::shared_future<T> future_;
  ThreadPool* pool_ = nullptr;
};

// Posts `job` to `pool` and returns its shared future at once. The job's
// result, or the exception it throws, arrives in the future.
template <typename Job, typename T = std::invoke_result_t<std::decay_t<Job>&>>
SharedFuture<T> runParallel(Job&& job, ThreadPool& pool = defaultThreadPool()) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::forward<Job>(job));
  std::shared_future<T> future = task->get_future().share();
  pool.post([task] { (*task)(); });
  return SharedFuture<T>(std::move(future), &pool);
}

}  // namespace cn::threading
