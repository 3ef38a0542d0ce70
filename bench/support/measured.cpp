#include "bench/support/measured.h"

#include <cstdio>
#include <map>
#include <string>

namespace bench {
namespace {

struct Tally {
  bool ran = false;     // RunSpecifiedBenchmarks was called
  bool listed = false;  // ... and matched benchmarks without running them
  std::size_t matched = 0;
  std::size_t measured = 0;
  std::map<std::string, int> errors;  // "<run>: <message>", how many times
};

Tally& tally() {
  static Tally t;
  return t;
}

// Passes everything on to the display reporter and notes, per run, whether
// it measured a time or stopped with an error.
class TallyReporter : public benchmark::BenchmarkReporter {
 public:
  explicit TallyReporter(benchmark::BenchmarkReporter& display) : display_(display) {}

  bool ReportContext(const Context& context) override {
    started_ = true;
    return display_.ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred)
        ++tally().errors[run.benchmark_name() + ": " + run.error_message];
      else if (run.run_type == Run::RT_Iteration)
        ++tally().measured;
    }
    display_.ReportRuns(runs);
  }

  void Finalize() override { display_.Finalize(); }

  bool started() const { return started_; }

 private:
  benchmark::BenchmarkReporter& display_;
  bool started_ = false;
};

}  // namespace

std::size_t runSelectedBenchmarks(benchmark::BenchmarkReporter& display) {
  TallyReporter reporter(display);
  const std::size_t before = tally().measured;
  const std::size_t matched = benchmark::RunSpecifiedBenchmarks(&reporter);
  Tally& t = tally();
  t.ran = true;
  t.matched += matched;
  // A listing matches benchmarks and reports no context: nothing was run.
  if (matched > 0 && !reporter.started()) t.listed = true;
  return t.measured - before;
}

bool measuredAll() {
  const Tally& t = tally();
  if (!t.ran) {
    std::printf("FAILED: no benchmark was run\n");
    return false;
  }
  if (t.matched == 0) {
    std::printf("FAILED: no benchmark matches the filter '%s': nothing was measured\n",
                benchmark::GetBenchmarkFilter().c_str());
    return false;
  }
  for (const auto& [what, times] : t.errors)
    std::printf("FAILED: not measured: %s%s\n", what.c_str(),
                times > 1 ? (" (" + std::to_string(times) + " runs)").c_str() : "");
  if (!t.errors.empty()) return false;
  if (t.measured == 0 && !t.listed) {
    std::printf("FAILED: no run measured anything\n");
    return false;
  }
  return true;
}

int exitStatus(bool ok) {
  const bool measured = measuredAll();
  return ok && measured ? 0 : 1;
}

}  // namespace bench
