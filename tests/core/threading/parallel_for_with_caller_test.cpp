#include "core/threading/parallel_for_with_caller.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hang_guard.h"

namespace cn::threading {
namespace {

TEST(ParallelForWithCaller, RunsEveryIndexOnceAndTheFirstOnTheCaller) {
  for (const std::size_t count : {0u, 1u, 2u, 5u, 40u}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    std::thread::id first;
    parallelForWithCaller(count, [&](std::size_t i) {
      if (i == 0) first = std::this_thread::get_id();
      ++runs[i];
    });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    if (count > 0) {
      EXPECT_EQ(first, std::this_thread::get_id());
    }
  }
}

// An error comes back once no index runs any more (the jobs hold the
// body): the caller's after every job has run, a job's after the jobs
// started have ended (later ones may skip their index).
TEST(ParallelForWithCaller, RethrowsOnceNothingRuns) {
  for (const std::size_t failing : {0u, 3u}) {
    SCOPED_TRACE(failing);
    constexpr std::size_t kCount = 6;
    std::vector<std::atomic<int>> runs(kCount);
    std::atomic<int> active{0};
    EXPECT_THROW(parallelForWithCaller(kCount,
                                       [&](std::size_t i) {
                                         ++active;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                         ++runs[i];
                                         --active;
                                         if (i == failing) throw std::runtime_error("index");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(active.load(), 0);
    EXPECT_EQ(runs[failing].load(), 1);
    for (std::size_t i = 0; i < kCount; ++i) {
      EXPECT_LE(runs[i].load(), 1) << i;
      if (failing == 0) {
        EXPECT_EQ(runs[i].load(), 1) << i;
      }
    }
  }
}

// From a job of the same pool: the waiting worker helps, nothing hangs.
TEST(ParallelForWithCaller, NestsInsideJobsOfThePool) {
  std::atomic<int> total{0};
  EXPECT_TRUE(test::finishesWithin(
      [&] {
        parallelForWithCaller(8, [&](std::size_t) {
          parallelForWithCaller(8, [&](std::size_t) { ++total; });
        });
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(total.load(), 64);
}

}  // namespace
}  // namespace cn::threading
