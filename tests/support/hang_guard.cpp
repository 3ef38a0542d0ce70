#include "tests/support/hang_guard.h"

#include <future>
#include <memory>
#include <thread>

namespace test {

bool finishesWithin(std::function<void()> work, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    // A hung worker can't be joined; it keeps what it captured.
    worker.detach();
    return false;
  }
  // Joined, not detached: the worker's thread-exit cleanup (libraries free
  // their per-thread state there) must end before the test program does, or
  // the leak checker sees that state half freed.
  worker.join();
  return true;
}

}  // namespace test
