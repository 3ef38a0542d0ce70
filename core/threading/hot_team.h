#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace cn::threading {

class ThreadPool;

// A small team of pool workers kept awake for a burst of short fork-join
// loops (many loops of a few tens of microseconds each, as in a
// finite-difference gradient inside an optimiser).
//
// Waking a sleeping pool worker is a system call whose cost is comparable to
// the work of such a loop. A team borrows up to `members` workers of `pool`
// through ordinary jobs; between loops a member spins on the team's state
// with a pause instruction for a short window (loops of one burst follow
// each other within it, so a busy team needs no wake-ups), then sleeps
// until the next loop opens (run() wakes sleeping members, one system call
// for all of them) and leaves (its worker goes back to the pool) when no
// loop came within the idle window. The next run() posts replacements for
// members that left. A team between bursts thus costs no processor time.
//
// run() hands out indices through one atomic counter (one index at a time
// for short loops, chunks for long ones). The calling thread
// takes indices too and never waits for a member to start, so a team whose
// members cannot get a worker (a busy pool, a one-worker pool whose worker
// is the caller) still finishes, on the caller alone. run() returns when
// every index has run; which thread ran an index is unspecified, so bodies
// of different indices must write only to per-index results.
//
// One thread at a time calls run(); a run() that finds another one in
// progress (a body calling run() on its own team) runs its loop serially on
// its caller. The destructor stops the members and waits for those that
// are running; members that were posted but had not started yet leave as
// soon as a worker picks them up. Neither copied nor moved.
class HotTeam {
 public:
  struct Options {
    // Idle time a member spins with a pause instruction before it sleeps.
    std::chrono::microseconds spin{100};
    // Idle time after which a sleeping member leaves the team.
    std::chrono::microseconds idle{2000};
  };

  // Borrows up to `members` workers of `pool` (0: the caller runs every
  // loop alone). Members are posted on the first run(), not here.
  HotTeam(ThreadPool& pool, unsigned members);
  HotTeam(ThreadPool& pool, unsigned members, Options options);
  ~HotTeam();

  HotTeam(const HotTeam&) = delete;
  HotTeam& operator=(const HotTeam&) = delete;

  unsigned members() const { return members_; }

  // Calls body(i) for every i in [0, count) on the members and the calling
  // thread; returns when all have run. When a body throws, the indices not
  // yet started are skipped and the first exception is rethrown here after
  // every started index has ended.
  template <typename Body>
  void run(std::size_t count, Body&& body) {
    using B = std::remove_reference_t<Body>;
    runErased(count, [](void* ctx, std::size_t i) { (*static_cast<B*>(ctx))(i); },
              const_cast<void*>(static_cast<const void*>(&body)));
  }

  // Member jobs posted to the pool and not yet ended (queued or running);
  // for tests.
  unsigned memberJobs() const;

  struct State;  // shared with the member jobs

 private:
  void runErased(std::size_t count, void (*fn)(void*, std::size_t), void* ctx);
  void postMissingMembers();

  ThreadPool& pool_;
  unsigned members_;
  std::shared_ptr<State> state_;
};

}  // namespace cn::threading
