// The normal equations of one Gauss-Newton step, A = J^T J and g = J^T r,
// for a dense row-major Jacobian of the 7-parameter pose-and-focal fit
// (argument: rows). Ours: the one-pass small kernel at the widest level the
// processor runs (BM_Ours), and capped at AVX2 (BM_OursAvx2, for processors
// without AVX-512). The peer is the general path the solver falls back to:
// Eigen's symmetric rank update of the lower triangle, mirrored, plus a
// J^T r product. maxRelErr is the largest difference from a sequential
// double loop, relative to the largest entry.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "bench/support/ratios.h"
#include "solvers/lsq/detail/normal_kernels.h"

namespace {

constexpr std::size_t kParams = 7;

struct Problem {
  std::size_t rows = 0;
  std::vector<double> J;  // rows x kParams, contiguous
  std::vector<double> r;
  std::vector<double> A, g;  // sequential sums
};

Problem makeProblem(std::size_t rows) {
  std::mt19937_64 engine(17);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Problem p;
  p.rows = rows;
  p.J.resize(rows * kParams);
  p.r.resize(rows);
  for (double& v : p.J) v = 100.0 * uniform(engine);
  for (double& v : p.r) v = uniform(engine);
  p.A.assign(kParams * kParams, 0.0);
  p.g.assign(kParams, 0.0);
  for (std::size_t k = 0; k < rows; ++k)
    for (std::size_t i = 0; i < kParams; ++i) {
      p.g[i] += p.J[k * kParams + i] * p.r[k];
      for (std::size_t j = 0; j < kParams; ++j)
        p.A[i * kParams + j] += p.J[k * kParams + i] * p.J[k * kParams + j];
    }
  return p;
}

double maxRelErr(const Problem& p, const double* A, const double* g) {
  double scale = 0.0, err = 0.0;
  for (std::size_t i = 0; i < kParams * kParams; ++i) {
    scale = std::max(scale, std::abs(p.A[i]));
    err = std::max(err, std::abs(A[i] - p.A[i]));
  }
  double gScale = 0.0, gErr = 0.0;
  for (std::size_t i = 0; i < kParams; ++i) {
    gScale = std::max(gScale, std::abs(p.g[i]));
    gErr = std::max(gErr, std::abs(g[i] - p.g[i]));
  }
  return std::max(err / scale, gErr / gScale);
}

void runOurs(benchmark::State& state, cn::pnp::detail::SimdLevel level, const char* family) {
  const Problem p = makeProblem(static_cast<std::size_t>(state.range(0)));
  std::vector<double> A(kParams * kParams), g(kParams);
  if (!cn::pnp::detail::normalEquationsSmall(p.J.data(), p.rows, kParams, kParams, p.r.data(),
                                             A.data(), g.data(), level)) {
    state.SkipWithError("no vector kernel on this processor");
    return;
  }
  for (auto _ : state) {
    cn::pnp::detail::normalEquationsSmall(p.J.data(), p.rows, kParams, kParams, p.r.data(),
                                          A.data(), g.data(), level);
    benchmark::DoNotOptimize(A.data());
    benchmark::DoNotOptimize(g.data());
    benchmark::ClobberMemory();
  }
  const double err = maxRelErr(p, A.data(), g.data());
  state.counters["maxRelErr"] = err;
  // Sums of a few thousand products in another order: equal to rounding.
  constexpr double kBound = 1e-12;
  char what[100];
  std::snprintf(what, sizeof what, "max relative error %.3g (bound %.0e)", err, kBound);
  bench::recordCheck(family, bench::argsOf(state, 1), err <= kBound, what);
}

void BM_Ours(benchmark::State& state) {
  runOurs(state, cn::pnp::detail::SimdLevel::Avx512, "BM_Ours");
}

void BM_OursAvx2(benchmark::State& state) {
  runOurs(state, cn::pnp::detail::SimdLevel::Avx2, "BM_OursAvx2");
}

void BM_Eigen(benchmark::State& state) {
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Problem p = makeProblem(static_cast<std::size_t>(state.range(0)));
  const Eigen::Map<const RowMajor> J(p.J.data(), static_cast<Eigen::Index>(p.rows), kParams);
  const Eigen::Map<const Eigen::VectorXd> r(p.r.data(), static_cast<Eigen::Index>(p.rows));
  RowMajor A(kParams, kParams);
  Eigen::VectorXd g(kParams);
  for (auto _ : state) {
    A.setZero();
    A.selfadjointView<Eigen::Lower>().rankUpdate(J.transpose());
    A.triangularView<Eigen::StrictlyUpper>() = A.transpose();
    g.noalias() = J.transpose() * r;
    benchmark::DoNotOptimize(A.data());
    benchmark::DoNotOptimize(g.data());
    benchmark::ClobberMemory();
  }
  state.counters["maxRelErr"] = maxRelErr(p, A.data(), g.data());
}

}  // namespace

BENCHMARK(BM_Ours)->Arg(100)->Arg(500)->Arg(2000);
BENCHMARK(BM_OursAvx2)->Arg(100)->Arg(500)->Arg(2000);
BENCHMARK(BM_Eigen)->Arg(100)->Arg(500)->Arg(2000);

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_Ours", "BM_Eigen");
}
