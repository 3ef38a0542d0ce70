#pragma once

#include <cmath>

#include <glm/mat4x4.hpp>

#include "adjust/edges/integral_adapter.h"

namespace cn::threading {
class HotTeam;
}

namespace edges::details {

// A calculator's score with NaN read as 0: a pose without score is a bad
// pose for the search and its criteria. Holds a reference.
template <typename T>
struct NanCatcher {
  const T& calculator;
  double operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    const double v = calculator(modelView, projection);
    return std::isnan(v) ? 0.0 : v;
  }
};

// The data of the search's objective: the adapter and the thirteen
// evaluation records of one gradient request (parameter k lowered and raised
// by kGradientStep at 2k and 2k + 1, the centre at 12). Owned by one search,
// so searches never share records.
template <typename T>
struct EdgeObjective {
  static constexpr double kGradientStep = 0.001;  // normalised parameter units
  struct Record {
    double x[6];
    double result;
  };
  const IntegralAdapter<NanCatcher<T>>* adapter = nullptr;
  // The team that shares out the thirteen evaluations with the calling
  // thread; null: all on the caller.
  cn::threading::HotTeam* team = nullptr;
  Record records[13];
};

// The NLopt objective over an EdgeObjective<T> (`data`): the adapter's value
// at x and, when `gradient` is not null and n is 6, its central-difference
// gradient; the thirteen evaluations are shared out between `team` and the
// calling thread, with results bit-identical to evaluating them in turn on
// one thread. Instantiated for
// MeshBasedIntegralCalculator and SumOfIntegrals.
template <typename T>
double calcEdgeIntegral(unsigned n, const double* x, double* gradient, void* data);

}  // namespace edges::details
