#pragma once

#include <map>
#include <string>

namespace bench {

// Runs the registered benchmarks (honouring the usual --benchmark_* flags)
// with the console report and returns, per benchmark name ("BM_Ours",
// "BM_Hash/3072"), the fastest real time of its runs in nanoseconds: a
// family registered several times in alternation with its peer is timed
// at its least disturbed run. Empty when the arguments are not understood.
std::map<std::string, double> runAndTakeFastest(int argc, char** argv);

// Prints "<label>: ours, peer, ratio (bound)" and FAILED on a miss;
// returns whether both times exist and ours / peer <= bound.
bool checkRatio(const std::string& label, const std::map<std::string, double>& times,
                const std::string& ours, const std::string& peer, double bound);

}  // namespace bench
