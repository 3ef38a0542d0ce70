#pragma once

#include <cstddef>

#include <benchmark/benchmark.h>

namespace bench {

// Runs the benchmarks the command line selects (benchmark::Initialize has
// read it), reported by `display`, and keeps what they measured, so that a
// program that measured nothing cannot pass: see measuredAll(). Returns the
// number of runs that measured a time.
std::size_t runSelectedBenchmarks(benchmark::BenchmarkReporter& display);

// Whether the benchmarks run so far measured what was selected. When not,
// prints a line "FAILED: ..." saying what is missing: no benchmark matched
// the filter, a run stopped with an error (its input missing, SkipWithError:
// the run's name and message), or no run measured anything. A listing of
// the benchmarks (--benchmark_list_tests) measures nothing and passes.
bool measuredAll();

// The exit status of a benchmark program whose own checks gave `ok`: 0 when
// they passed and measuredAll(), 1 otherwise.
int exitStatus(bool ok);

}  // namespace bench
