/*
 * Records the largest size asked of the wrapped malloc while a probe lives, and forwards each call
 * to the real one.
 */
#include "tests/tracking/precalc/allocation_probe.h"

#include <atomic>

extern "C" void* __real_malloc(std::size_t size);  // NOLINT: the linker's name

namespace {

std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {  // NOLINT: the linker's name
  if (g_recording.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once size is stored or another thread has
    // stored one at least as large.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  return __real_malloc(size);
}

namespace ot::precalc::test {

AllocationProbe::AllocationProbe() {
  // Cleared before recording starts, or an early allocation could be lost.
  g_largest.store(0);
  g_recording.store(true);
}

AllocationProbe::~AllocationProbe() { g_recording.store(false); }

std::size_t AllocationProbe::largest() const { return g_largest.load(); }

}  // namespace ot::precalc::test
