/*
 * Searches for the best parameter vector by basin hopping: a local optimisation of the start, then
 * random shifts of the current point, each optimised again and kept or dropped by the bounds and a
 * Metropolis test. Inside the loop lower values are better; the sign that arranges this is undone
 * for the criterion and for the returned value. The criterion is initialised after the first local
 * optimisation and consulted after each hop, so the stall counters and the clock carry state from
 * one hop to the next.
 */
#include "adjust/edges/pose_search.h"

#include <cmath>
#include <limits>
#include <string>

#include <nlopt.hpp>
#include <opencv2/core/utility.hpp>

#include "core/utils/progress_callback.h"

namespace edges::details {
namespace {

bool allFinite(const LowerAndUpperBounds::Limit& limit) {
  if (const double* v = std::get_if<double>(&limit)) return std::isfinite(*v);
  for (const double v : std::get<std::vector<double>>(limit))
    if (!std::isfinite(v)) return false;
  return true;
}

// A single number serves every component; a list is indexed unchecked, so fits() must have passed
// first.
double limitAt(const LowerAndUpperBounds::Limit& limit, std::size_t i) {
  if (const double* v = std::get_if<double>(&limit)) return *v;
  return std::get<std::vector<double>>(limit)[i];
}

bool fits(const LowerAndUpperBounds::Limit& limit, std::size_t n) {
  const auto* v = std::get_if<std::vector<double>>(&limit);
  return !v || v->size() == n;
}

// The optimiser with the sign that turns its value into the search's
// internal scale (lower is better).
struct OptWrapper {
  nlopt::opt& opt;
  double sign;
  LocalOptimisationListener* listener = nullptr;

  // Runs a local optimisation from x in place; false (x unspecified) when it
  // throws or ends with a non-positive code.
  bool optimize(std::vector<double>& x, double& internalValue) const {
    // Exceptions, the listener's included, become a failed run, so one bad hop doesn't end the
    // whole search.
    try {
      if (listener) listener->onLocalOptimisation(x);
      double value = 0.0;
      const nlopt::result code = opt.optimize(x, value);
      internalValue = sign * value;
      return code > 0;
    } catch (...) {
      return false;
    }
  }
};

// The caller's criterion seen through the sign: it always gets values in the
// objective's own sense.
class TerminationCriterionWrapper : public TerminationCriterion {
 public:
  TerminationCriterionWrapper(TerminationCriterion* criterion, double factor)
      : criterion_(criterion), factor_(factor) {}
  TerminationCriterionWrapper(const TerminationCriterionWrapper&) = delete;
  TerminationCriterionWrapper& operator=(const TerminationCriterionWrapper&) = delete;

  void init(double best) override {
    // With a factor of -1 a maximised score of 0.8, held internally as -0.8, reaches the criterion
    // as 0.8 again.
    if (criterion_) criterion_->init(factor_ * best);
  }
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override {
    // Without a criterion this is false, leaving the hop limit and the progress callback to end
    // the search.
    return criterion_ &&
           criterion_->shouldStop(iteration, accepted, factor_ * value, factor_ * best);
  }

 private:
  TerminationCriterion* criterion_;
  double factor_;
};

void makeRandomDisplacement(const std::vector<double>& stepSizes, double f, std::vector<double>& y,
                            SearchRandom& random) {
  for (std::size_t i = 0; i < y.size(); ++i) y[i] += (stepSizes[i] * f) * random.uniform(-1.0, 1.0);
}

// For a positive temperature an improvement gives an exponential of at least 1 and always passes.
// A result worse by 0.1 at temperature 0.1 gives exp(-1), about 0.37, so it passes roughly 37% of
// the time.
bool runMetropolis(double oldValue, double newValue, double temperature, SearchRandom& random) {
  const double u = random.uniform(0.0, 1.0);
  return std::exp(-(newValue - oldValue) / temperature) >= u;
}

double runMinimization(const OptWrapper& opt, std::vector<double>& x, const Bounds& bounds,
                       unsigned long niter, double temperature,
                       const std::vector<double>& stepSizes, unsigned long interval,
                       TerminationCriterion& criterion, utils::ProgressCallback* progress,
                       SearchRandom& random) {
  double best = std::numeric_limits<double>::infinity();
  {
    // Optimised on a copy, since a failed run may leave its vector changed; x then keeps the
    // caller's start and best stays infinite, so the first successful hop within the bounds is
    // accepted.
    std::vector<double> start = x;
    double value = 0.0;
    // A local optimisation that ends without success still hands back its
    // point only when NLopt reported a positive code.
    if (opt.optimize(start, value)) {
      x = start;
      best = value;
    }
  }
  std::vector<double> current = x;
  double currentValue = best;
  double f = 1.0;
  unsigned long accepted = 0;
  criterion.init(best);
  if (niter == 0) return best;

  std::vector<double> trial;
  for (unsigned long i = 0;; ++i) {
    // An abort leaves before the next hop, with x and best holding the best result so far.
    if (progress &&
        progress->setProgressAndCheckAbort(static_cast<double>(i) / static_cast<double>(niter)))
      break;
    // Hops leave from the last accepted point, which may be worse than the best; x alone keeps the
    // best.
    trial = current;
    makeRandomDisplacement(stepSizes, f, trial, random);
    std::vector<double> optimised = trial;
    double newValue = currentValue;
    const bool success = opt.optimize(optimised, newValue);
    bool hopAccepted = false;
    if (success) {
      trial.swap(optimised);
      // The bounds apply to the optimised point, not to the shifted start. A point outside them
      // consumes no Metropolis draw, which matters for repeating a random sequence.
      hopAccepted =
          bounds.shouldAccept(trial) && runMetropolis(currentValue, newValue, temperature, random);
    } else {
      // The failed run may already have written a value; the criterion must see the current one
      // instead.
      newValue = currentValue;
    }
    if (hopAccepted) {
      current = trial;
      ++accepted;
      currentValue = newValue;
      if (newValue < best) {
        x = trial;
        best = newValue;
      }
    }
    // The acceptance rate is taken over all hops so far, not just the last interval. With 7 of 10
    // accepted, f grows from 1 to about 1.11; with 3 of 10 it shrinks to 0.9; at exactly half it
    // stays.
    if ((i + 1) % interval == 0) {
      const double rate = static_cast<double>(accepted) / static_cast<double>(i + 1);
      if (rate > 0.5)
        f /= 0.9;
      else if (rate < 0.5)
        f *= 0.9;
    }
    // Asked before the hop limit is tested, so the criterion also sees the last hop.
    if (criterion.shouldStop(i, hopAccepted, newValue, best)) break;
    if (i + 1 == niter) break;
  }
  return best;
}

}  // namespace

// Needs a < b, or the loop cannot end. A draw close to 2^64 rounds up to it as a double and would
// return b itself; drawing again keeps b excluded.
double SearchRandom::uniform(double a, double b) {
  for (;;) {
    const double w = static_cast<double>(engine_());
    const double u = a + (b - a) * (w * 0x1p-64);
    if (u < b) return u;
  }
}

LowerAndUpperBounds::LowerAndUpperBounds(double lower, double upper) : lower(lower), upper(upper) {
  if (!std::isfinite(lower) || !std::isfinite(upper))
    throw PoseSearchError("pose search bounds must be finite, got lower " + std::to_string(lower) +
                          " and upper " + std::to_string(upper));
}

LowerAndUpperBounds::LowerAndUpperBounds(std::vector<double> lowerList,
                                         std::vector<double> upperList)
    : lower(std::move(lowerList)), upper(std::move(upperList)) {
  // Reads the members because the parameters have been moved from.
  const auto& lo = std::get<std::vector<double>>(lower);
  const auto& up = std::get<std::vector<double>>(upper);
  if (lo.size() != up.size())
    throw PoseSearchError("pose search bounds: " + std::to_string(lo.size()) + " lower and " +
                          std::to_string(up.size()) + " upper components");
  if (!allFinite(lower) || !allFinite(upper))
    throw PoseSearchError("pose search bounds must be finite in every component");
}

// Limits are inclusive. An empty x passes, while a list of another length than x rejects it.
bool LowerAndUpperBounds::shouldAccept(const std::vector<double>& x) const {
  if (x.empty()) return true;
  if (!fits(lower, x.size()) || !fits(upper, x.size())) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (limitAt(lower, i) > x[i] || x[i] > limitAt(upper, i)) return false;
  return true;
}

IterBasedCriterion::IterBasedCriterion(std::uint64_t minIterations,
                                       std::uint64_t maxStallIterations)
    : minIterations(minIterations), maxStallIterations(maxStallIterations) {}

void IterBasedCriterion::init(double best) { lastBest = best; }

// An accepted hop that leaves the best unchanged still counts as a stall. With minIterations 10
// and maxStallIterations 3, a last improvement at iteration 5 stops at 10, one at iteration 8
// stops at 11.
bool IterBasedCriterion::shouldStop(unsigned long iteration, bool accepted, double /*value*/,
                                    double best) {
  if (accepted && !(best == lastBest)) {
    lastBest = best;
    stallCount = 0;
    return false;
  }
  ++stallCount;
  return iteration >= minIterations && stallCount >= maxStallIterations;
}

HopCountCriterion::HopCountCriterion(std::uint64_t hops) : hops(hops) {}

void HopCountCriterion::init(double /*best*/) {}

bool HopCountCriterion::shouldStop(unsigned long iteration, bool, double, double) {
  // Iterations count from 0, so 5 hops end after iteration 4.
  return static_cast<std::uint64_t>(iteration) + 1 >= hops;
}

KfBasedCriterion::KfBasedCriterion(double medianScore, double maxScore)
    : medianScore(medianScore), maxScore(maxScore) {}

void KfBasedCriterion::init(double best) { lastBest = best; }

// The worse the best score, the fewer stalls are tolerated. With medianScore 10 and maxScore 20, a
// best of 25 stops after 2 stalls, 9 after 5 and 6 after 10; a best of 4 never stops here.
bool KfBasedCriterion::shouldStop(unsigned long /*iteration*/, bool accepted, double /*value*/,
                                  double best) {
  if (accepted && !(best == lastBest)) {
    lastBest = best;
    stallCount = 0;
    return false;
  }
  ++stallCount;
  return (best > maxScore && stallCount >= 2) || (best > 0.85 * medianScore && stallCount >= 5) ||
         (best > 0.5 * medianScore && stallCount >= 10);
}

TimeBasedCriterion::TimeBasedCriterion(double maxSeconds) : maxSeconds(maxSeconds) {}

// The clock starts after the first local optimisation, whose time is therefore not counted.
void TimeBasedCriterion::init(double /*best*/) { startTicks = cv::getTickCount(); }

bool TimeBasedCriterion::shouldStop(unsigned long, bool, double, double) {
  const double seconds =
      static_cast<double>(cv::getTickCount() - startTicks) / cv::getTickFrequency();
  // Stays true once the limit has been passed, as a record of why the search ended.
  expired = expired || seconds > maxSeconds;
  return seconds > maxSeconds;
}

LogicalOperation::LogicalOperation(TerminationCriterion& first, TerminationCriterion& second)
    : first(first), second(second) {}

void LogicalOperation::init(double best) {
  first.init(best);
  second.init(best);
}

bool LogicalOperation::shouldStop(unsigned long iteration, bool accepted, double value,
                                  double best) {
  // Both are evaluated before being combined: a short circuit would skip a hop in the other
  // criterion's stall count.
  const bool b = second.shouldStop(iteration, accepted, value, best);
  const bool a = first.shouldStop(iteration, accepted, value, best);
  return performOperation(a, b);
}

double runBasinHopping(nlopt::opt& opt, std::vector<double>& x, const Bounds& bounds,
                       unsigned long niter, double temperature,
                       const std::vector<double>& stepSizes, unsigned long interval, bool minimize,
                       TerminationCriterion* criterion, utils::ProgressCallback* progress,
                       SearchRandom* random, LocalOptimisationListener* listener) {
  if (stepSizes.size() != x.size())
    throw PoseSearchError("pose search: " + std::to_string(stepSizes.size()) + " step sizes for " +
                          std::to_string(x.size()) + " parameters");
  // Only flips the sign of the values; opt must already be set to optimise in the same direction.
  const double sign = minimize ? 1.0 : -1.0;
  SearchRandom own;
  SearchRandom& draws = random ? *random : own;
  const OptWrapper wrapped{opt, sign, listener};
  TerminationCriterionWrapper wrappedCriterion(criterion, sign);
  // x receives the best point in place. If no local optimisation succeeds, the result is infinity
  // when minimising and minus infinity when maximising. An interval of 0 becomes 1, as the loop
  // takes a remainder by it.
  return sign * runMinimization(wrapped, x, bounds, niter, temperature, stepSizes,
                                interval == 0 ? 1 : interval, wrappedCriterion, progress, draws);
}

double runBasinHopping(nlopt::opt& opt, std::vector<double>& x, const Bounds& bounds,
                       unsigned long niter, double temperature, double stepSize,
                       unsigned long interval, bool minimize, TerminationCriterion* criterion,
                       utils::ProgressCallback* progress, SearchRandom* random,
                       LocalOptimisationListener* listener) {
  return runBasinHopping(opt, x, bounds, niter, temperature,
                         std::vector<double>(x.size(), stepSize), interval, minimize, criterion,
                         progress, random, listener);
}

}  // namespace edges::details
