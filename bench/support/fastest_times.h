#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// The middle value (the mean of the two middle ones for an even count);
// 0 for none.
double median(std::vector<double> values);

// Which CPU time a run is charged: the calling thread's (work that runs on
// it alone) or the whole process's (work spread over worker pools).
enum class CpuClock { Thread, Process };

// Medians of runs made in turn with a peer: real and CPU seconds per side.
struct InTurnMedians {
  double oursRealS = 0.0;
  double peerRealS = 0.0;
  double oursCpuS = 0.0;
  double peerCpuS = 0.0;
  std::size_t pairs = 0;
};

// Runs `ours` and `peer` once each untimed (warm-up), then `pairs` pairs
// alternately led (ours, peer, peer, ours, ...), so that a change of the
// machine's load during the run falls on both sides alike, and returns the
// median of each side's real time and of its CPU time on `clock`. The
// median of many short pairs is what neither a spike nor one lucky run
// moves; both sides are summarised alike.
InTurnMedians medianOfPairsInTurn(std::size_t pairs, CpuClock clock,
                                  const std::function<void()>& ours,
                                  const std::function<void()>& peer);

}  // namespace bench
