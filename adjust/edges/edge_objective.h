#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>

#include <glm/mat4x4.hpp>

#include "adjust/edges/edge_integrals.h"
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
//
// With a team, a request is one loop: first the records evaluated whole
// (see wholeEvaluations), then, for each other record, a pose step and
// T::kParts parts (T's split evaluation), pose-major. Every thread takes the
// next unclaimed index, so all pose steps are claimed before any part, and
// a part waits (briefly) for its pose step only when that step still runs
// on another thread. Each part writes its own padded slot; the caller adds
// them in part order afterwards.
template <typename T>
struct EdgeObjective {
  static constexpr double kGradientStep = 0.001;  // normalised parameter units
  static constexpr std::size_t kPoses = 13;
  struct Record {
    double x[6];
    double result;
  };
  // One part's sum in a cache line of its own: parts finished side by side
  // on different threads do not contend for a line.
  struct alignas(64) PartSlot {
    SumAndCount value;
  };
  const IntegralAdapter<NanCatcher<T>>* adapter = nullptr;
  // The team that shares out the evaluations with the calling thread;
  // null: all on the caller.
  cn::threading::HotTeam* team = nullptr;
  // Records a shared request evaluates whole, one per index, before it
  // splits the rest; negative: as many as fill whole rounds of the team's
  // threads (8 of 13 on 8 threads, 12 on 4). The results do not depend on
  // it.
  int wholeEvaluations = -1;
  Record records[kPoses];
  // Scratch of a shared request; it grows to the mesh's size on the first
  // request and is reused after.
  typename T::Pose poses[kPoses];
  PartSlot parts[kPoses][T::kParts];
  // Per pose: 0 while its step has not ended, 1 when ready, 2 when it threw.
  std::atomic<int> poseState[kPoses] = {};
  // Set when any pose step threw: waiting parts give up (the team skips
  // steps not yet started once a body threw).
  std::atomic<bool> poseFailed{false};
};
// The NLopt objective over an EdgeObjective<T> (`data`): the adapter's value
// at x and, when `gradient` is not null and n is 6, its central-difference
// gradient; the thirteen evaluations are shared out, part by part, between
// `team` and the calling thread, with results bit-identical to evaluating
// them in turn on one thread (the adapter's value at each point). Instantiated for
// MeshBasedIntegralCalculator and SumOfIntegrals.
template <typename T>
double calcEdgeIntegral(unsigned n, const double* x, double* gradient, void* data);

}  // namespace edges::details
