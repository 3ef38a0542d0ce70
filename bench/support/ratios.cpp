#include "bench/support/ratios.h"

#include <cstdio>
#include <map>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {
namespace {

// Splits "BM_Name/64/real_time" into the family "BM_Name" and the rest.
std::pair<std::string, std::string> splitName(const std::string& name) {
  const auto slash = name.find('/');
  if (slash == std::string::npos) return {name, ""};
  return {name.substr(0, slash), name.substr(slash)};
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto [family, args] = splitName(run.benchmark_name());
      timesNs_[family][args] = run.GetAdjustedRealTime() *
                               benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                               benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void printRatios(const std::string& ours, const std::string& peer) const {
    const auto o = timesNs_.find(ours);
    const auto p = timesNs_.find(peer);
    if (o == timesNs_.end() || p == timesNs_.end()) return;
    std::printf("\n%-28s %14s %14s %10s\n", (ours + " / " + peer).c_str(), "ours [us]",
                "peer [us]", "ratio");
    for (const auto& [args, oursNs] : o->second) {
      const auto it = p->second.find(args);
      if (it == p->second.end()) continue;
      std::printf("%-28s %14.3f %14.3f %10.3f\n", args.empty() ? "-" : args.c_str(),
                  oursNs / 1e3, it->second / 1e3, oursNs / it->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> timesNs_;
};

}  // namespace

int runAndPrintRatios(int argc, char** argv, const std::string& oursPrefix,
                      const std::string& peerPrefix) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios(oursPrefix, peerPrefix);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
