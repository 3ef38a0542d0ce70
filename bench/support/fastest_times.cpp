#include "bench/support/fastest_times.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/measured.h"

namespace bench {
namespace {

class FastestReporter : public benchmark::ConsoleReporter {
 public:
  explicit FastestReporter(std::map<std::string, double>& times) : times_(times) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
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
      const bool isFirst = (side == 0) == (round % 2 == 0);
      configure(benchmark::RegisterBenchmark((isFirst ? first : second).c_str(),
                                             isFirst ? firstFn : secondFn));
    }
}

}  // namespace bench
