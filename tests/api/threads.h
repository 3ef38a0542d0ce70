#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace apitest {

// Runs call(0) ... call(threads - 1) on as many threads, released together
// once all of them have started, and waits for them.
inline void runAtOnce(int threads, const std::function<void(int)>& call) {
  std::atomic<int> waiting{threads};
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t)
    running.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      call(t);
    });
  for (std::thread& thread : running) thread.join();
}

}  // namespace apitest
