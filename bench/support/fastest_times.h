#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/measured.h"

namespace bench {

// Runs the registered benchmarks (honouring the usual --benchmark_* flags)
// with the console report and returns, per benchmark name ("BM_Ours",
// "BM_Hash/3072"), the fastest real time of its runs in nanoseconds: a
// family registered several times in alternation with its peer is timed
// at its least disturbed run. Empty when the arguments are not understood
// or nothing was measured. End the program with exitStatus(ok)
// (measured.h): a run whose input was missing fails it.
std::map<std::string, double> runAndTakeFastest(int argc, char** argv);

// Of the runs of runAndTakeFastest, the fastest of each family (the name
// before the first '/': "BM_NodeTrack" of "BM_NodeTrack/iterations:2/...").
std::map<std::string, double> fastestPerFamily(const std::map<std::string, double>& runs);

// The accuracy check of a benchmark family's run, stated as `what` (the
// figure and its bound); the family's last record counts.
void recordFamilyCheck(const std::string& family, bool passed, const std::string& what);
// Prints every family's check ("<family>: <what>", FAILED when not
// passed) and FAILED when fewer than `expected` families recorded one;
// returns whether all `expected` checks ran and passed.
bool reportFamilyChecks(std::size_t expected);

// CPU seconds used so far by the calling thread, and by the whole process
// (all its threads): beside a run's real time, what the machine's load
// does not stretch.
double threadCpuSeconds();
double processCpuSeconds();

// Prints "<label>: ours, peer, ratio (bound)" and FAILED on a miss;
// returns whether both times exist and ours / peer <= bound.
bool checkRatio(const std::string& label, const std::map<std::string, double>& times,
                const std::string& ours, const std::string& peer, double bound);

// Registers `rounds` runs of each of two benchmarks in turn: `first` starts
// the first round and the side that starts turns from round to round, so
// that both see the machine alike and neither always follows the other.
// `configure` sets each registration's options (unit, timing, arguments).
void registerInTurn(const std::string& first, void (*firstFn)(benchmark::State&),
                    const std::string& second, void (*secondFn)(benchmark::State&), int rounds,
                    const std::function<void(benchmark::internal::Benchmark*)>& configure);

}  // namespace bench
