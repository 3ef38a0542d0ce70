#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

// Runs the registered benchmarks (honouring the usual --benchmark_* flags),
// then prints, for every argument that both families ran with, the real
// time of ours, of the peer, ours / peer and the accuracy checks recorded
// for that argument (of repeated runs, the fastest). Ratios above 1 mean
// we are slower. Counters (accuracy
// figures) are printed by the normal report. Returns the process exit
// code: 1 when a check failed or nothing was measured (exitStatus).
int runAndPrintRatios(int argc, char** argv, const std::string& oursPrefix,
                      const std::string& peerPrefix);

// The same with several (ours, peer) family pairs, each printed as a table.
int runAndPrintRatios(int argc, char** argv,
                      const std::vector<std::pair<std::string, std::string>>& pairs);

// Records the accuracy check of one run: `family` is the benchmark's name
// ("BM_Ours") and `args` its arguments as the library prints them ("/100",
// "/0/1000", or "" without arguments; argsOf builds it). `passed` says
// whether the accuracy the run prints meets its stated bound, `what`
// states the figure and the bound. Printed beside the ratios, as FAILED
// when not passed; a later record for the same run replaces the earlier.
void recordCheck(const std::string& family, const std::string& args, bool passed,
                 const std::string& what);

// "/a/b/..." of a run's first `count` arguments, read from the state.
template <typename State>
std::string argsOf(const State& state, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "/" + std::to_string(state.range(i));
  return out;
}

}  // namespace bench
