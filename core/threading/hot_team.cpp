#include "core/threading/hot_team.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "core/threading/cpu_relax.h"
#include "core/threading/thread_pool.h"

namespace cn::threading {
namespace {

// How often (in spin iterations) a spinning thread reads the clock.
constexpr unsigned kClockEvery = 64;

}  // namespace

// The loop being run and the team's bookkeeping. The generation is even
// while no loop is open and odd while one is; the loop's description
// (count, fn, ctx) is written only while the generation is even and no
// member is inside, and read only by members inside an open generation.
struct HotTeam::State {
  explicit State(Options o) : options(o) {}

  // The generation and the loop's description share a line that is read by
  // every thread and written only between loops; the index counter (taken
  // by every claim) and the members' count (twice per member and loop) have
  // lines of their own, so that claims do not evict the description.
  const Options options;
  alignas(64) std::atomic<std::uint64_t> generation{0};
  std::size_t count = 0;
  std::size_t chunk = 1;  // indices claimed at once
  void (*fn)(void*, std::size_t) = nullptr;
  void* ctx = nullptr;
  std::atomic<bool> failed{false};
  alignas(64) std::atomic<unsigned> inside{0};  // members between entering a loop and leaving it
  alignas(64) std::atomic<std::size_t> next{0};
  alignas(64) std::mutex errorMutex;
  std::exception_ptr error;  // guarded by errorMutex

  std::atomic<bool> running{false};  // a run() is in progress
  std::atomic<bool> stopping{false};

  // Members asleep between loops wait here; run() and the destructor wake
  // them. `sleepers` is raised under `sleepMutex` before a member's last
  // look at the generation, and read by run() after it opened a loop, so
  // either the member sees the loop or run() sees the sleeper.
  alignas(64) std::atomic<unsigned> sleepers{0};
  std::mutex sleepMutex;
  std::condition_variable wake;

  void wakeSleepers() {
    if (sleepers.load() == 0) return;
    std::lock_guard<std::mutex> lock(sleepMutex);
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable left;
  unsigned posted = 0;   // member jobs posted and not yet ended, guarded by mutex
  unsigned started = 0;  // member jobs started and not yet ended, guarded by mutex

  // Runs chunks of indices until none is left. Indices after a failure are
  // skipped.
  void drain() {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= count) return;
      const std::size_t end = count - begin < chunk ? count : begin + chunk;
      for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
        try {
          fn(ctx, i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(errorMutex);
          if (!error) error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
    }
  }

  void memberLoop() {
    // A loop already open when the member starts is joined too.
    std::uint64_t seen = generation.load() & ~std::uint64_t(1);
    auto idleSince = std::chrono::steady_clock::now();
    auto idleFor = std::chrono::steady_clock::duration::zero();
    unsigned spins = 0;
    std::uint64_t looked = generation.load();
    while (!stopping.load(std::memory_order_relaxed)) {
      const std::uint64_t g = generation.load();
      if (g != looked) {
        // Loops are coming, even those the caller finished before this
        // member saw them open: the team is busy, keep spinning.
        looked = g;
        idleSince = std::chrono::steady_clock::now();
        spins = 0;
      }
      if ((g & 1u) != 0 && g != seen) {
        inside.fetch_add(1);
        // Re-read after announcing: the caller closes the loop before it
        // waits for `inside` to drop to 0, so either it sees this member
        // inside or this member sees the loop closed.
        if (generation.load() == g) drain();
        inside.fetch_sub(1, std::memory_order_release);
        seen = g;
        idleSince = std::chrono::steady_clock::now();
        idleFor = std::chrono::steady_clock::duration::zero();
        spins = 0;
        continue;
      }
      if (++spins % kClockEvery != 0) {
        cpuRelax();
        continue;
      }
      idleFor = std::chrono::steady_clock::now() - idleSince;
      if (idleFor < options.spin) continue;
      // No loop within the spin window: sleep until one opens, the team
      // stops or the idle window ends.
      std::unique_lock<std::mutex> lock(sleepMutex);
      sleepers.fetch_add(1);
      const bool woken = wake.wait_until(lock, idleSince + options.idle, [this, seen] {
        const std::uint64_t now = generation.load();
        return stopping.load() || ((now & 1u) != 0 && now != seen);
      });
      sleepers.fetch_sub(1);
      if (!woken) return;
      idleSince = std::chrono::steady_clock::now();
    }
  }
};

HotTeam::HotTeam(ThreadPool& pool, unsigned members) : HotTeam(pool, members, Options()) {}

HotTeam::HotTeam(ThreadPool& pool, unsigned members, Options options)
    : pool_(pool), members_(members), state_(std::make_shared<State>(options)) {}

HotTeam::~HotTeam() {
  {
    std::lock_guard<std::mutex> sleeping(state_->sleepMutex);
    state_->stopping.store(true);
    state_->wake.notify_all();
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Members that have not started yet see `stopping` when they do and end
  // at once; they keep the state alive through their own reference.
  state_->left.wait(lock, [this] { return state_->started == 0; });
}

unsigned HotTeam::memberJobs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->posted;
}

void HotTeam::postMissingMembers() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  while (state_->posted < members_) {
    std::shared_ptr<State> state = state_;
    try {
      pool_.post([state] {
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (state->stopping.load()) {
            --state->posted;
            state->left.notify_all();
            return;
          }
          ++state->started;
        }
        state->memberLoop();
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->started;
        --state->posted;
        state->left.notify_all();
      });
    } catch (...) {
      return;  // the caller runs what no member takes
    }
    ++state_->posted;
  }
}

void HotTeam::runErased(std::size_t count, void (*fn)(void*, std::size_t), void* ctx) {
  if (count == 0) return;
  State& s = *state_;
  if (members_ == 0 || s.running.exchange(true)) {
    // No team, or a run() inside a body: the caller runs the loop alone.
    for (std::size_t i = 0; i < count; ++i) fn(ctx, i);
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{s.running};

  postMissingMembers();
  s.count = count;
  // Single indices for short loops (the best balance when each index is
  // substantial work); chunks of about an eighth of a thread's share for
  // long ones, so that the shared counter is not the bottleneck.
  s.chunk = std::max<std::size_t>(1, count / (8 * (std::size_t(members_) + 1)));
  s.fn = fn;
  s.ctx = ctx;
  s.error = nullptr;
  s.failed.store(false, std::memory_order_relaxed);
  s.next.store(0, std::memory_order_relaxed);
  s.generation.fetch_add(1);  // open
  s.wakeSleepers();
  s.drain();
  s.generation.fetch_add(1);  // closed: no member enters any more
  // Members inside finish the index they claimed, then leave.
  for (unsigned spins = 0; s.inside.load() != 0; ++spins) {
    if (spins < 4096)
      cpuRelax();
    else
      std::this_thread::yield();
  }
  if (s.error) {
    std::exception_ptr error = s.error;
    s.error = nullptr;
    std::rethrow_exception(error);
  }
}

}  // namespace cn::threading
