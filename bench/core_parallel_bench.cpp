// The parallel loop on the default pool against a plain std::thread fan-out
// (one thread per block, started and joined per loop), on the same bodies:
// a trivial body over many indices (overhead of chunking and the pool) and a
// 1 ms busy body over a few dozen indices (load balance).
// Arguments: index count, body time in microseconds (0: trivial body).
// BM_HotTeam runs the same loops through a hot team of CONCURRENCY_LEVEL - 1
// pool workers kept awake between loops; the 13-index rows are the size of
// the edge adjustment's gradient request (13 evaluations of about 20 us), where
// waking sleeping workers on every loop costs as much as the work.
// Both sides use the same thread count (printed as "threads"). Checked:
// one more loop after the timing writes every index, with the right value.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratios.h"
#include "core/threading/hot_team.h"
#include "core/threading/parallel_for.h"

namespace {

// Spins for `micros` microseconds (a sleeping body would measure the
// scheduler, not the loop), or does a few flops when micros is 0.
struct Body {
  std::vector<double>* out;
  int micros;
  void operator()(std::size_t i) const {
    if (micros == 0) {
      (*out)[i] = std::sqrt(static_cast<double>(i)) * 1.5;
      return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    double x = static_cast<double>(i);
    while (std::chrono::steady_clock::now() < end) x = x * 0.999 + 1.0;
    (*out)[i] = x;
  }
};

// Checks one more loop's output: every index written once, with the
// trivial body's exact value (the busy body's value depends on timing).
template <typename Loop>
void checkLoop(benchmark::State& state, const char* family, std::vector<double>& out,
               const Body& body, Loop&& loop) {
  std::fill(out.begin(), out.end(), std::nan(""));
  loop();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool ok = body.micros == 0 ? out[i] == std::sqrt(static_cast<double>(i)) * 1.5
                                     : !std::isnan(out[i]);
    if (!ok) ++wrong;
  }
  bench::recordCheck(family, bench::argsOf(state, 2), wrong == 0,
                     std::to_string(wrong) + " of " + std::to_string(out.size()) +
                         " indices missed or wrong (bound 0)");
}

void BM_ParallelFor(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<double> out(count);
  const Body body{&out, static_cast<int>(state.range(1))};
  cn::threading::defaultThreadPool();  // start the workers outside the timing
  for (auto _ : state) {
    cn::threading::parallelFor(count, body);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = cn::threading::CONCURRENCY_LEVEL;
  checkLoop(state, "BM_ParallelFor", out, body, [&] { cn::threading::parallelFor(count, body); });
}

void BM_ThreadFanOut(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<double> out(count);
  const Body body{&out, static_cast<int>(state.range(1))};
  const std::size_t threads = cn::threading::CONCURRENCY_LEVEL;
  const auto fanOut = [&] {
    std::vector<std::thread> workers;
    workers.reserve(threads);
    const std::size_t block = (count + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t begin = t * block;
      const std::size_t end = std::min(count, begin + block);
      if (begin >= end) break;
      workers.emplace_back([&body, begin, end] {
        for (std::size_t i = begin; i < end; ++i) body(i);
      });
    }
    for (auto& worker : workers) worker.join();
  };
  for (auto _ : state) {
    fanOut();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = static_cast<double>(threads);
  checkLoop(state, "BM_ThreadFanOut", out, body, fanOut);
}

void BM_HotTeam(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<double> out(count);
  const Body body{&out, static_cast<int>(state.range(1))};
  cn::threading::HotTeam team(cn::threading::defaultThreadPool(),
                              cn::threading::CONCURRENCY_LEVEL - 1);
  team.run(count, body);  // posts the members outside the timing
  for (auto _ : state) {
    team.run(count, body);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["threads"] = cn::threading::CONCURRENCY_LEVEL;
  checkLoop(state, "BM_HotTeam", out, body, [&] { team.run(count, body); });
}

void loopArgs(benchmark::internal::Benchmark* b) {
  b->Args({13, 0})
      ->Args({13, 20})
      ->Args({1000, 0})
      ->Args({100000, 0})
      ->Args({64, 1000})
      ->UseRealTime();
}

BENCHMARK(BM_ParallelFor)->Apply(loopArgs);
BENCHMARK(BM_ThreadFanOut)->Apply(loopArgs);
BENCHMARK(BM_HotTeam)->Apply(loopArgs);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_ParallelFor", "BM_ThreadFanOut");
}
