#include "core/threading/hot_team.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/threading/latch.h"
#include "core/threading/run_parallel.h"
#include "core/threading/thread_pool.h"
#include "tests/support/hang_guard.h"

namespace cn::threading {
namespace {

using test::finishesWithin;

TEST(HotTeam, RunsEveryIndexExactlyOnceOverManyLoops) {
  ThreadPool pool(4);
  HotTeam team(pool, 3);
  for (const std::size_t count : {0u, 1u, 2u, 13u, 1000u, 4099u}) {
    SCOPED_TRACE(testing::Message() << count << " indices");
    for (int loop = 0; loop < 300; ++loop) {
      // Plain ints: what a member writes must be visible to the caller once
      // run() returns.
      std::vector<int> hits(count, 0);
      team.run(count, [&hits, loop](std::size_t i) { hits[i] += loop + 1; });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i], loop + 1) << i;
    }
  }
}

// The threads that ran loops of six 1 ms indices on `team`: loops keep
// coming until two threads took part (on a loaded machine a member may
// start late) or 20 seconds passed.
std::set<std::thread::id> threadsTakingPart(HotTeam& team) {
  std::set<std::thread::id> threads;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (threads.size() < 2 && std::chrono::steady_clock::now() < giveUp) {
    std::vector<std::thread::id> ids(6);
    team.run(ids.size(), [&ids](std::size_t i) {
      ids[i] = std::this_thread::get_id();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    threads.insert(ids.begin(), ids.end());
  }
  return threads;
}

TEST(HotTeam, MembersTakeIndicesBesidesTheCaller) {
  ThreadPool pool(3);
  HotTeam team(pool, 2);
  EXPECT_GE(threadsTakingPart(team).size(), 2u);
}

TEST(HotTeam, FirstExceptionReachesTheCallerAndTheTeamStaysUsable) {
  ThreadPool pool(3);
  HotTeam team(pool, 3);
  struct Case {
    const char* name;
    std::size_t failing;  // -1: every index throws
  };
  const Case cases[] = {{"first index", 0}, {"last index", 12}, {"every index", std::size_t(-1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool finished = finishesWithin(
        [&] {
          for (int loop = 0; loop < 50; ++loop) {
            EXPECT_THROW(team.run(13,
                                  [&c](std::size_t i) {
                                    if (i == c.failing || c.failing == std::size_t(-1))
                                      throw std::runtime_error("body failed");
                                  }),
                         std::runtime_error);
            std::vector<int> hits(13, 0);
            team.run(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 13);
          }
        },
        std::chrono::seconds(120));
    ASSERT_TRUE(finished) << "a loop hung after a throwing body";
  }
}

TEST(HotTeam, CallerAloneFinishesWhenMembersCannotStart) {
  // The only worker of the pool runs the loop: the posted members wait in
  // the queue, the caller takes every index, and the team's destruction
  // does not wait for members that never started.
  auto pool = std::make_shared<ThreadPool>(1);
  std::vector<std::thread::id> ids(13);
  std::thread::id worker;
  const bool finished = finishesWithin(
      [&] {
        runParallel(
            [&] {
              worker = std::this_thread::get_id();
              HotTeam team(*pool, 3);
              for (int loop = 0; loop < 20; ++loop)
                team.run(ids.size(), [&ids](std::size_t i) { ids[i] = std::this_thread::get_id(); });
            },
            *pool)
            .get();
        pool.reset();  // queued members start, see the team gone and end
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(finished) << "deadlock with a one-worker pool";
  for (const auto& id : ids) EXPECT_EQ(id, worker);

  ThreadPool none(0);  // nothing ever runs a posted member
  HotTeam team(none, 4);
  std::vector<int> hits(7, 0);
  team.run(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 7);
}

TEST(HotTeam, DestructionGivesEveryWorkerBack) {
  ThreadPool pool(3);
  {
    HotTeam::Options options;
    options.idle = std::chrono::seconds(60);  // members would stay for a minute
    HotTeam team(pool, 3, options);
    std::vector<int> hits(100, 0);
    team.run(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
  }
  // Three jobs that only end together: they need all three workers.
  const bool finished = finishesWithin(
      [&] {
        auto latch = std::make_shared<Latch>(3);
        std::vector<SharedFuture<void>> jobs;
        for (int j = 0; j < 3; ++j)
          jobs.push_back(runParallel(
              [latch] {
                latch->countDown();
                latch->wait();
              },
              pool));
        for (auto& job : jobs) job.get();
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(finished) << "a member kept its worker after the team was destroyed";
}

TEST(HotTeam, IdleMembersLeaveAndComeBackForTheNextLoop) {
  ThreadPool pool(2);
  HotTeam::Options options;
  options.spin = std::chrono::microseconds(50);
  options.idle = std::chrono::microseconds(500);
  HotTeam team(pool, 2, options);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<int> hits(40, 0);
    team.run(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 40);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (team.memberJobs() > 0 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(team.memberJobs(), 0u);
    EXPECT_EQ(pool.queuedJobs(), 0u);
  }
}

// Members between bursts sleep: an idle team holding its workers costs
// (nearly) no processor time, where spinning or yielding members would burn
// a core each for the whole idle window.
TEST(HotTeam, IdleMembersSleepInsteadOfSpinning) {
  ThreadPool pool(3);
  HotTeam::Options options;
  options.idle = std::chrono::seconds(60);  // members stay for the whole test
  HotTeam team(pool, 3, options);
  std::vector<int> hits(300, 0);
  team.run(hits.size(), [&hits](std::size_t i) { ++hits[i]; });
  ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), 300);
  auto processSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  const double before = processSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const double used = processSeconds() - before;
  EXPECT_GT(team.memberJobs(), 0u);
  // Three spinning members would use up to 1.2 s here, and still well over
  // 0.1 s on a machine loaded several times over.
  EXPECT_LT(used, 0.1) << "processor seconds used by an idle team in 0.4 s";
  // Sleeping members still join the next loop.
  EXPECT_GE(threadsTakingPart(team).size(), 2u);
}

TEST(HotTeam, RunFromInsideABodyRunsOnItsCaller) {
  ThreadPool pool(3);
  HotTeam team(pool, 3);
  std::vector<std::atomic<int>> hits(5 * 7);
  const bool finished = finishesWithin(
      [&] {
        team.run(5, [&](std::size_t outer) {
          team.run(7, [&](std::size_t inner) { ++hits[outer * 7 + inner]; });
        });
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(finished);
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], 1) << i;
}

}  // namespace
}  // namespace cn::threading
