/*
 * Runs benchmarks, reduces their timings to one robust figure per name or side, and judges the
 * figures against bounds. Registered benchmarks pass through a console reporter that keeps the
 * fastest run in a map, which the ratio check then reads. Accuracy checks travel separately,
 * through a process-wide table that the benchmarks fill and a final report reads. A second route
 * times two callables directly in alternating pairs and takes medians.
 */
#include "bench/support/fastest_times.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/measured.h"

namespace bench {
namespace {

class FastestReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps a reference, so the map must outlive the reporter.
  explicit FastestReporter(std::map<std::string, double>& times) : times_(times) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregates such as the mean, and runs that ended in an error, would distort the minimum.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      // The adjusted time is per iteration in the run's own unit. For 2.5 us the factor is 1e9 /
      // 1e6, which gives 2500 ns.
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto it = times_.find(run.benchmark_name());
      if (it == times_.end() || ns < it->second) times_[run.benchmark_name()] = ns;
    }
  }

 private:
  std::map<std::string, double>& times_;
};

}  // namespace

std::map<std::string, double> runAndTakeFastest(int argc, char** argv) {
  std::map<std::string, double> times;
  // Initialize removes the flags it knows from argv, so whatever remains afterwards is
  // unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return times;
  FastestReporter reporter(times);
  runSelectedBenchmarks(reporter);
  benchmark::Shutdown();
  return times;
}

std::map<std::string, double> fastestPerFamily(const std::map<std::string, double>& runs) {
  std::map<std::string, double> times;
  for (const auto& [name, ns] : runs) {
    // A name without a slash is kept whole, because find then returns npos and substr takes
    // everything.
    const std::string family = name.substr(0, name.find('/'));
    const auto it = times.find(family);
    if (it == times.end() || ns < it->second) times[family] = ns;
  }
  return times;
}

namespace {

struct FamilyCheck {
  bool passed = false;
  std::string what;
};

// Created on first use, so the table exists however early a check is recorded.
std::map<std::string, FamilyCheck>& familyChecks() {
  static std::map<std::string, FamilyCheck> checks;
  return checks;
}

}  // namespace

void recordFamilyCheck(const std::string& family, bool passed, const std::string& what) {
  familyChecks()[family] = FamilyCheck{passed, what};
}

bool reportFamilyChecks(std::size_t expected) {
  bool ok = true;
  for (const auto& [family, check] : familyChecks()) {
    std::printf("%s: %s%s\n", family.c_str(), check.what.c_str(), check.passed ? "" : "  FAILED");
    ok = ok && check.passed;
  }
  // A check that was never recorded leaves no entry to fail, so only the count reveals it.
  if (familyChecks().size() < expected) {
    std::printf("some checks did not run  FAILED\n");
    ok = false;
  }
  return ok;
}

namespace {

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

}  // namespace

double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

bool checkRatio(const std::string& label, const std::map<std::string, double>& times,
                const std::string& ours, const std::string& peer, double bound) {
  const auto o = times.find(ours);
  const auto p = times.find(peer);
  // A missing time or a zero peer counts as a failure, which also keeps the division below valid.
  if (o == times.end() || p == times.end() || p->second <= 0.0) {
    std::printf("%s: not measured  FAILED\n", label.c_str());
    return false;
  }
  const double ratio = o->second / p->second;
  const bool ok = ratio <= bound;
  std::printf("%s: ours %.3f us, peer %.3f us, ratio %.3f (bound %.2f)%s\n", label.c_str(),
              o->second / 1e3, p->second / 1e3, ratio, bound, ok ? "" : "  FAILED");
  return ok;
}

void registerInTurn(const std::string& first, void (*firstFn)(benchmark::State&),
                    const std::string& second, void (*secondFn)(benchmark::State&), int rounds,
                    const std::function<void(benchmark::internal::Benchmark*)>& configure) {
  for (int round = 0; round < rounds; ++round)
    for (int side = 0; side < 2; ++side) {
      // True when `first` is due: round 0 registers first, second and round 1 second, first.
      // Benchmarks run in the order they are registered.
      const bool isFirst = (side == 0) == (round % 2 == 0);
      configure(benchmark::RegisterBenchmark((isFirst ? first : second).c_str(),
                                             isFirst ? firstFn : secondFn));
    }
}

// Takes a copy because nth_element reorders it.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  std::nth_element(values.begin(), values.begin() + n / 2, values.end());
  const double upper = values[n / 2];
  if (n % 2) return upper;
  // nth_element leaves nothing larger than `upper` in the front half, so the largest value there
  // is the lower middle: {4, 1, 3, 2} gives (3 + 2) / 2 = 2.5.
  return 0.5 * (upper + *std::max_element(values.begin(), values.begin() + n / 2));
}

InTurnMedians medianOfPairsInTurn(std::size_t pairs, CpuClock clock,
                                  const std::function<void()>& ours,
                                  const std::function<void()>& peer) {
  const auto cpuNow = [clock] {
    return clock == CpuClock::Thread ? threadCpuSeconds() : processCpuSeconds();
  };
  // Index 0 is ours and 1 the peer, as `timed` takes them.
  std::vector<double> real[2], cpu[2];
  const auto timed = [&](int side) {
    // The CPU clock is read outside the wall-clock pair, so the cost of reading it does not enter
    // the real time.
    const double c0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    (side == 0 ? ours : peer)();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpuNow();
    real[side].push_back(std::chrono::duration<double>(t1 - t0).count());
    cpu[side].push_back(c1 - c0);
  };
  // Warm-up calls, left out of the samples so that first-use costs do not weigh on either side.
  ours();
  peer();
  for (std::size_t i = 0; i < pairs; ++i) {
    const int first = i % 2 == 0 ? 0 : 1;
    timed(first);
    timed(1 - first);
  }
  InTurnMedians m;
  m.oursRealS = median(real[0]);
  m.peerRealS = median(real[1]);
  m.oursCpuS = median(cpu[0]);
  m.peerCpuS = median(cpu[1]);
  m.pairs = pairs;
  return m;
}

}  // namespace bench
