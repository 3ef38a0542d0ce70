#pragma once

#include <functional>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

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

// Registers `rounds` runs of each of two benchmarks in turn: `first` starts
// the first round and the side that starts turns from round to round, so
// that both see the machine alike and neither always follows the other.
// `configure` sets each registration's options (unit, timing, arguments).
void registerInTurn(const std::string& first, void (*firstFn)(benchmark::State&),
                    const std::string& second, void (*secondFn)(benchmark::State&), int rounds,
                    const std::function<void(benchmark::internal::Benchmark*)>& configure);

}  // namespace bench
