/*
 * Runs benchmarks while keeping the fastest time per family and arguments, then prints paired
 * families side by side with their accuracy checks. Benchmarks call recordCheck while they run,
 * and the reporter collects times from the same runs; both are keyed by family and argument
 * string, which is how a table row finds its check. The tables and the exit status are worked out
 * after the runs have returned.
 */
#include "bench/support/ratios.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/measured.h"

namespace bench {
namespace {

// Splits "BM_Name/64/real_time" into the family "BM_Name" and the rest.
std::pair<std::string, std::string> splitName(const std::string& name) {
  // The slash stays with the rest, so "BM_Name/64" gives "/64", the form recordCheck takes.
  const auto slash = name.find('/');
  if (slash == std::string::npos) return {name, ""};
  return {name.substr(0, slash), name.substr(slash)};
}

struct Check {
  bool passed = false;
  std::string what;
};

// Guards writes to checks(), since a benchmark may run on several threads. The readers take no
// lock: they run after the benchmarks have finished.
std::mutex& checksMutex() {
  static std::mutex m;
  return m;
}

// [family][args]
std::map<std::string, std::map<std::string, Check>>& checks() {
  static std::map<std::string, std::map<std::string, Check>> c;
  return c;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregates such as the mean or median are skipped: they are not runs, and a small one such
      // as a deviation would pass for the fastest time.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto [family, args] = splitName(run.benchmark_name());
      // The adjusted time is in the run's own unit and the multipliers are units per second: 2.5
      // ms becomes 2.5 * 1e9 / 1e3 = 2.5e6 ns.
      const double ns = run.GetAdjustedRealTime() *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                        benchmark::GetTimeUnitMultiplier(run.time_unit);
      // Repetitions of a run: the fastest counts (the least disturbed by
      // other work on the machine).
      const auto it = timesNs_[family].find(args);
      if (it == timesNs_[family].end() || ns < it->second) timesNs_[family][args] = ns;
    }
  }

  // Prints nothing when either family has no time. Rows need equal argument strings, options
  // included: "/64" does not pair with "/64/real_time".
  void printRatios(const std::string& ours, const std::string& peer) const {
    const auto o = timesNs_.find(ours);
    const auto p = timesNs_.find(peer);
    if (o == timesNs_.end() || p == timesNs_.end()) return;
    std::printf("\n%-28s %14s %14s %10s  %s\n", (ours + " / " + peer).c_str(), "ours [us]",
                "peer [us]", "ratio", "accuracy check");
    for (const auto& [args, oursNs] : o->second) {
      const auto it = p->second.find(args);
      if (it == p->second.end()) continue;
      std::printf("%-28s %14.3f %14.3f %10.3f  %s\n", args.empty() ? "-" : args.c_str(),
                  oursNs / 1e3, it->second / 1e3, oursNs / it->second,
                  checkText(ours, peer, args).c_str());
    }
  }

 private:
  // The checks of both runs of one argument: "ok: ..." or "FAILED: ...";
  // "no check" when none was recorded.
  static std::string checkText(const std::string& ours, const std::string& peer,
                               const std::string& args) {
    std::string out;
    for (const std::string* family : {&ours, &peer}) {
      const auto f = checks().find(*family);
      if (f == checks().end()) continue;
      // The run's arguments may end in options ("/100/real_time").
      auto c = f->second.end();
      // The added slash makes "/100" match "/100/real_time" while "/10" does not. Keys ascend and
      // the last match wins, so "/100/8" is preferred to "/100" for "/100/8/real_time".
      for (auto k = f->second.begin(); k != f->second.end(); ++k)
        if (args == k->first || args.rfind(k->first + "/", 0) == 0) c = k;
      if (c == f->second.end()) continue;
      if (!out.empty()) out += "; ";
      out += (c->second.passed ? "ok: " : "FAILED: ") + c->second.what;
    }
    return out.empty() ? "no check" : out;
  }

  std::map<std::string, std::map<std::string, double>> timesNs_;
};

}  // namespace

void recordCheck(const std::string& family, const std::string& args, bool passed,
                 const std::string& what) {
  const std::lock_guard<std::mutex> lock(checksMutex());
  checks()[family][args] = Check{passed, what};
}

int runAndPrintRatios(int argc, char** argv, const std::string& oursPrefix,
                      const std::string& peerPrefix) {
  return runAndPrintRatios(argc, argv, {{oursPrefix, peerPrefix}});
}

int runAndPrintRatios(int argc, char** argv,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The returned count can be dropped because exitStatus below consults the totals this call
  // keeps.
  runSelectedBenchmarks(reporter);
  for (const auto& [ours, peer] : pairs) reporter.printRatios(ours, peer);
  benchmark::Shutdown();
  // Every recorded check, also of runs without a peer row.
  bool failed = false;
  for (const auto& [family, byArgs] : checks())
    for (const auto& [args, check] : byArgs)
      if (!check.passed) {
        std::printf("FAILED %s%s: %s\n", family.c_str(), args.c_str(), check.what.c_str());
        failed = true;
      }
  // exitStatus calls measuredAll() even when a check failed, so missing measurements are printed
  // too.
  return exitStatus(!failed);
}

}  // namespace bench
