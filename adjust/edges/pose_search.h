#pragma once

#include <cstdint>
#include <random>
#include <variant>
#include <vector>

#include "core/utils/base_exception.h"

namespace nlopt {
class opt;
}
namespace utils {
class ProgressCallback;
}

namespace edges::details {

// Invalid arguments of the pose search (non-finite bounds, bound or step
// lists of the wrong length).
class PoseSearchError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

// Which points a basin-hopping hop may move to.
class Bounds {
 public:
  virtual ~Bounds() = default;
  virtual bool shouldAccept(const std::vector<double>& x) const = 0;
};

// When a basin-hopping search ends early. init() gets the value of the
// first local optimisation; shouldStop() is asked after every hop with the
// hop index (from 0), whether it was accepted, its value and the best value
// so far. Values are in the objective's own sense (larger is better for a
// maximised objective).
class TerminationCriterion {
 public:
  virtual ~TerminationCriterion() = default;
  virtual void init(double best) = 0;
  virtual bool shouldStop(unsigned long iteration, bool accepted, double value, double best) = 0;
};

// A box, inclusive, one number for every component or one per component. A
// NaN component of x passes. Non-finite bounds and per-component lists of
// different lengths are refused (PoseSearchError); an x whose length differs
// from a per-component list is not accepted.
class LowerAndUpperBounds : public Bounds {
 public:
  using Limit = std::variant<double, std::vector<double>>;
  LowerAndUpperBounds(double lower, double upper);
  LowerAndUpperBounds(std::vector<double> lower, std::vector<double> upper);

  bool shouldAccept(const std::vector<double>& x) const override;

  Limit lower;
  Limit upper;
};

// Stops once at least minIterations hops have run and the best value has
// not improved by an accepted hop for maxStallIterations hops in a row.
class IterBasedCriterion : public TerminationCriterion {
 public:
  IterBasedCriterion(std::uint64_t minIterations, std::uint64_t maxStallIterations);
  void init(double best) override;
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override;

  std::uint64_t minIterations;
  std::uint64_t maxStallIterations;
  double lastBest = 0.0;
  std::uint64_t stallCount = 0;
};

// Stops once `hops` hops have run (asked after hop i, from i = hops - 1
// on); with 0, after every hop.
class HopCountCriterion : public TerminationCriterion {
 public:
  explicit HopCountCriterion(std::uint64_t hops);
  void init(double best) override;
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override;

  std::uint64_t hops;
};

// Stops on a stall whose allowed length shrinks as the best value nears the
// keyframes' own scores: 2 hops above maxScore, 5 above 0.85 x medianScore,
// 10 above 0.5 x medianScore.
class KfBasedCriterion : public TerminationCriterion {
 public:
  KfBasedCriterion(double medianScore, double maxScore);
  void init(double best) override;
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override;

  double medianScore;
  double maxScore;
  double lastBest = 0.0;
  std::uint64_t stallCount = 0;
};

// Stops once more than maxSeconds have passed since init(). `expired`
// records that it has answered yes once.
class TimeBasedCriterion : public TerminationCriterion {
 public:
  explicit TimeBasedCriterion(double maxSeconds);
  void init(double best) override;
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override;

  double maxSeconds;
  std::int64_t startTicks = 0;
  bool expired = false;
};

// Two criteria (not owned) combined; both are always asked, second first,
// so that each keeps its own state.
class LogicalOperation : public TerminationCriterion {
 public:
  LogicalOperation(TerminationCriterion& first, TerminationCriterion& second);
  LogicalOperation(const LogicalOperation&) = delete;
  LogicalOperation& operator=(const LogicalOperation&) = delete;

  void init(double best) override;
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override;
  virtual bool performOperation(bool a, bool b) const = 0;

  TerminationCriterion& first;
  TerminationCriterion& second;
};

class ConjunctionOfCriteria : public LogicalOperation {
 public:
  using LogicalOperation::LogicalOperation;
  bool performOperation(bool a, bool b) const override { return a && b; }
};

class DisjunctionOfCriteria : public LogicalOperation {
 public:
  using LogicalOperation::LogicalOperation;
  bool performOperation(bool a, bool b) const override { return a || b; }
};

// The random numbers of one search: MT19937-64 (seed 5489 unless told
// otherwise) and uniform draws u = a + (b - a) * (w * 2^-64) from one engine
// output w rounded to double, redrawn while u >= b. A search draws, per hop,
// one number in [-1, 1) per component in component order, then one in
// [0, 1) when the Metropolis test is reached. Several searches may share
// one sequence (to continue it) on one thread; never share it between
// threads.
class SearchRandom {
 public:
  static constexpr std::uint64_t kDefaultSeed = 5489u;
  explicit SearchRandom(std::uint64_t seed = kDefaultSeed) : engine_(seed) {}
  void reseed(std::uint64_t seed) { engine_.seed(seed); }
  double uniform(double a, double b);

 private:
  std::mt19937_64 engine_;
};

// Told the start point of every local optimisation of a search, on the
// search's thread, just before NLopt runs from it: for objectives that hold
// per-pose choices fixed for the length of one local optimisation.
class LocalOptimisationListener {
 public:
  virtual ~LocalOptimisationListener() = default;
  virtual void onLocalOptimisation(const std::vector<double>& start) = 0;
};

// Basin hopping over NLopt local optimisations. `opt` is configured by the
// caller (algorithm, dimension, objective and its direction, bounds,
// tolerances); the search only runs optimize() on start vectors. `minimize`
// must name the direction the objective was registered with.
//
// From x, one local optimisation; then up to niter hops: displace the
// current point by stepSizes[i] x f x u (u in [-1, 1)), optimise locally, and
// accept when NLopt succeeded, `bounds` accepts the point and the Metropolis
// test at `temperature` passes; every `interval` hops the step factor f
// grows by 1/0.9 when more than half were accepted, shrinks by 0.9 when
// fewer. A hop whose optimisation throws is rejected. `criterion` (may be
// null) can end the search after any hop; `progress` (may be null) is
// called with i / niter before hop i and ends the search when it answers
// "abort".
//
// Returns the best value in the objective's own sense and leaves the best
// point in x (x unchanged, value -inf for a maximised objective, when no
// local optimisation succeeded). `interval` 0 counts as 1. `random` (may be
// null: a fresh sequence with the default seed) carries the draws, so that
// searches on different threads never share state. `listener` (may be
// null) hears of every local optimisation before it runs. Throws
// PoseSearchError when stepSizes does not have one entry per component of
// x.
double runBasinHopping(nlopt::opt& opt, std::vector<double>& x, const Bounds& bounds,
                       unsigned long niter, double temperature,
                       const std::vector<double>& stepSizes, unsigned long interval, bool minimize,
                       TerminationCriterion* criterion, utils::ProgressCallback* progress,
                       SearchRandom* random = nullptr,
                       LocalOptimisationListener* listener = nullptr);

// The same with one step size for every component.
double runBasinHopping(nlopt::opt& opt, std::vector<double>& x, const Bounds& bounds,
                       unsigned long niter, double temperature, double stepSize,
                       unsigned long interval, bool minimize, TerminationCriterion* criterion,
                       utils::ProgressCallback* progress, SearchRandom* random = nullptr,
                       LocalOptimisationListener* listener = nullptr);

}  // namespace edges::details
