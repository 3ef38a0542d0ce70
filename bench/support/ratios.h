#pragma once

#include <string>

namespace bench {

// Runs the registered benchmarks (honouring the usual --benchmark_* flags),
// then prints, for every argument that both families ran with, the real
// time of ours, of the peer, and ours / peer. Ratios above 1 mean we are
// slower. Counters (accuracy figures) are printed by the normal report.
// Returns the process exit code.
int runAndPrintRatios(int argc, char** argv, const std::string& oursPrefix,
                      const std::string& peerPrefix);

}  // namespace bench
