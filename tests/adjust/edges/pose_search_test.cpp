#include "adjust/edges/pose_search.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlopt.hpp>

#include "core/utils/progress_callback.h"

namespace edges::details {
namespace {

// An objective that records the points NLopt evaluates and can be told to
// throw on chosen calls; its value is `value(x)`.
struct Recording {
  // Also holds the points of calls that threw, so its size is the number of evaluations attempted.
  std::vector<std::vector<double>> points;
  // Zero-based: 0 is the evaluation at the search's start point, and with one evaluation per
  // optimisation k is hop k.
  std::vector<int> throwOnCalls;
  double (*value)(const std::vector<double>&) = [](const std::vector<double>&) { return 0.0; };

  // Static because NLopt takes a plain function pointer and hands the object back through data, so
  // the Recording must stay at its address as long as the optimiser is used.
  static double eval(const std::vector<double>& x, std::vector<double>& grad, void* data) {
    auto* self = static_cast<Recording*>(data);
    const int call = static_cast<int>(self->points.size());
    // Recorded before the throw below, otherwise a failed call would leave no point and shift the
    // numbers of the later calls.
    self->points.push_back(x);
    for (const int c : self->throwOnCalls)
      if (c == call) throw std::runtime_error("objective failed");
    // NLopt passes an empty gradient to derivative-free algorithms such as Nelder-Mead, so there
    // is nothing to fill for them.
    if (!grad.empty()) std::fill(grad.begin(), grad.end(), 0.0);
    return self->value(x);
  }
};

// A local "optimisation" that evaluates the start once and stops there.
nlopt::opt oneEvaluation(unsigned n, Recording& rec) {
  // The returned optimiser keeps a pointer to rec, which the caller must keep alive. The limit of
  // one evaluation ends a run straight after its start point.
  nlopt::opt opt(nlopt::LN_NELDERMEAD, n);
  opt.set_min_objective(&Recording::eval, &rec);
  opt.set_maxeval(1);
  return opt;
}

// Accepts hop k when script[k] (counting calls).
class ScriptedBounds : public Bounds {
 public:
  explicit ScriptedBounds(std::vector<bool> script) : script_(std::move(script)) {}
  bool shouldAccept(const std::vector<double>&) const override {
    // Counts its own calls, hence the mutable counter in a const method. Hops beyond the end of
    // the script are refused.
    const std::size_t k = calls_++;
    return k < script_.size() && script_[k];
  }
  mutable std::size_t calls_ = 0;

 private:
  std::vector<bool> script_;
};

// Never stops the search, so the hop count alone ends it. Each row of calls is iteration, accepted
// as 1 or 0, value, best; calls[0][1] is therefore whether the first hop was accepted.
class Recorder : public TerminationCriterion {
 public:
  void init(double best) override { inits.push_back(best); }
  bool shouldStop(unsigned long iteration, bool accepted, double value, double best) override {
    calls.push_back({static_cast<double>(iteration), accepted ? 1.0 : 0.0, value, best});
    return false;
  }
  std::vector<double> inits;
  std::vector<std::vector<double>> calls;
};

// Gives the same answer at every call: with abort set, the search is told to stop the first time
// it reports.
class Progress : public utils::ProgressCallback {
 public:
  explicit Progress(bool abort = false) : abort_(abort) {}
  bool setProgressAndCheckAbort(double f) override {
    fractions.push_back(f);
    return abort_;
  }
  std::vector<double> fractions;

 private:
  bool abort_;
};

// Wide but finite, because LowerAndUpperBounds refuses infinite limits.
const LowerAndUpperBounds kAnywhere(-1e300, 1e300);

// Pins the mapping from engine output to number: low + (high - low) * (w / 2^64), one output per
// draw. Here w / 2^64 is about 0.787, so the first draw from [-1, 1] is about 0.574. The
// comparisons are exact, so a different engine, seed or formula fails.
TEST(SearchRandom, DrawsFromTheStandardEngineSeeded5489) {
  SearchRandom r;
  // The first output of MT19937-64 with seed 5489.
  const double w = 14514284786278117030.0;
  EXPECT_EQ(r.uniform(-1.0, 1.0), -1.0 + 2.0 * (w * 0x1p-64));
  std::mt19937_64 engine(5489);
  // Skips the output that the first uniform call has already used.
  engine();
  EXPECT_EQ(r.uniform(0.0, 1.0), static_cast<double>(engine()) * 0x1p-64);
  r.reseed(5489);
  EXPECT_EQ(r.uniform(-1.0, 1.0), -1.0 + 2.0 * (w * 0x1p-64));
}

// The start 3 has value 6, which must reach the criterion's init and the return value. Progress is
// not reported because there is no hop to report before.
TEST(BasinHopping, NoHopsMeansOneLocalOptimisationAndNoDraw) {
  Recording rec;
  rec.value = [](const std::vector<double>& x) { return x[0] * 2.0; };
  nlopt::opt opt = oneEvaluation(1, rec);
  std::vector<double> x = {3.0};
  Recorder criterion;
  Progress progress;
  SearchRandom random(77);
  const double best =
      runBasinHopping(opt, x, kAnywhere, 0, 1.0, 0.5, 1, true, &criterion, &progress, &random);
  EXPECT_EQ(best, 6.0);
  EXPECT_EQ(rec.points.size(), 1u);
  EXPECT_EQ(criterion.inits, std::vector<double>{6.0});
  EXPECT_TRUE(progress.fractions.empty());
  // A generator with the same seed that was never used gives the same next number only if the
  // search drew nothing.
  SearchRandom fresh(77);
  EXPECT_EQ(random.uniform(0.0, 1.0), fresh.uniform(0.0, 1.0));
}

// The listener hears every local optimisation's start point before NLopt
// evaluates anything from it: the start, then each hop's displaced point,
// failed ones included.
TEST(BasinHopping, ListenerHearsEachLocalOptimisationsStartBeforeItRuns) {
  Recording rec;
  rec.value = [](const std::vector<double>& x) { return x[0] * x[0] + x[1] * x[1]; };
  // Call 2 is the second hop. Its optimisation throws, yet the listener must have heard of it and
  // the two hops after it must still run.
  rec.throwOnCalls = {2};
  nlopt::opt opt = oneEvaluation(2, rec);
  struct Listener : LocalOptimisationListener {
    Recording* rec = nullptr;
    std::vector<std::vector<double>> starts;
    std::vector<std::size_t> evaluationsBefore;
    void onLocalOptimisation(const std::vector<double>& start) override {
      starts.push_back(start);
      evaluationsBefore.push_back(rec->points.size());
    }
  } listener;
  listener.rec = &rec;
  std::vector<double> x = {0.5, -0.25};
  SearchRandom random(3);
  runBasinHopping(opt, x, kAnywhere, 4, 1.0, 0.5, 1, true, nullptr, nullptr, &random, &listener);
  // One start and four hops; each optimisation here is one evaluation at
  // its start point.
  ASSERT_EQ(listener.starts.size(), 5u);
  ASSERT_EQ(rec.points.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    // Exactly k evaluations lie before optimisation k, so the listener was told before its own
    // evaluation and after the previous one.
    EXPECT_EQ(listener.evaluationsBefore[k], k);
    EXPECT_EQ(listener.starts[k], rec.points[k]);
  }
  EXPECT_EQ(listener.starts[0], (std::vector<double>{0.5, -0.25}));
}

// Replays the draws of the search: per hop one displacement draw per
// component, then one Metropolis draw when the bounds accepted the hop.
TEST(BasinHopping, StepFactorFollowsTheAcceptanceRateEveryInterval) {
  // The interval is eight hops and the target rate 0.5. Four accepted of eight meets it and keeps
  // the factor at 1; five is too many and enlarges the step by 1 / 0.9; three is too few and
  // shrinks it to 0.9. Only the ninth hop shows the new factor.
  const struct {
    int acceptedOfFirstEight;
    double factor;
  } cases[] = {{4, 1.0}, {5, 1.0 / 0.9}, {3, 0.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptedOfFirstEight);
    std::vector<bool> script(9, false);
    // Spreads the accepted hops: k = 0 to 3 gives hops 0, 2, 4 and 6, and k = 4 wraps round to hop
    // 1. The indices are distinct, which the count below confirms.
    for (int k = 0; k < c.acceptedOfFirstEight; ++k)
      script[static_cast<std::size_t>(2 * k % 8 + (2 * k >= 8))] = true;
    int count = 0;
    for (int k = 0; k < 8; ++k) count += script[k] ? 1 : 0;
    ASSERT_EQ(count, c.acceptedOfFirstEight);

    Recording rec;
    nlopt::opt opt = oneEvaluation(2, rec);
    std::vector<double> x = {0.0, 0.0};
    ScriptedBounds bounds(script);
    const std::vector<double> steps = {0.5, 2.0};
    // The objective is 0 everywhere and the temperature infinite, so the Metropolis test cannot
    // refuse a hop and the script alone decides. No generator is passed, so the search must draw
    // like a default-constructed SearchRandom.
    runBasinHopping(opt, x, bounds, 9, std::numeric_limits<double>::infinity(), steps, 8, true,
                    nullptr, nullptr, nullptr);
    ASSERT_EQ(rec.points.size(), 10u);  // the start and nine hops

    SearchRandom replay;
    std::vector<double> current = {0.0, 0.0};
    for (int hop = 0; hop < 9; ++hop) {
      const double f = hop < 8 ? 1.0 : c.factor;
      std::vector<double> trial = current;
      // The points are compared exactly, so the step is scaled by the factor before it is
      // multiplied by the draw; another grouping could round differently.
      for (int i = 0; i < 2; ++i) trial[i] += (steps[i] * f) * replay.uniform(-1.0, 1.0);
      EXPECT_EQ(rec.points[static_cast<std::size_t>(hop + 1)], trial) << "hop " << hop;
      // Only an accepted hop uses up a Metropolis draw and moves the point from which the next hop
      // starts. Replaying that draw for a refused hop would shift all later ones.
      if (script[static_cast<std::size_t>(hop)]) {
        replay.uniform(0.0, 1.0);
        current = trial;
      }
    }
  }
}

// Call 1, the first hop, throws. The second moves x by at most 0.1 from 1, so its value is at most
// 1.21, and at temperature 1e9 such a rise is practically certain to be accepted.
TEST(BasinHopping, FailedHopIsRejectedButTheCriterionIsAsked) {
  Recording rec;
  rec.value = [](const std::vector<double>& x) { return x[0] * x[0]; };
  rec.throwOnCalls = {1};
  nlopt::opt opt = oneEvaluation(1, rec);
  std::vector<double> x = {1.0};
  Recorder criterion;
  runBasinHopping(opt, x, kAnywhere, 2, 1e9, 0.1, 1, true, &criterion, nullptr, nullptr);
  ASSERT_EQ(criterion.calls.size(), 2u);
  EXPECT_EQ(criterion.calls[0][1], 0.0);  // not accepted
  EXPECT_EQ(criterion.calls[0][2], 1.0);  // the current value
  EXPECT_EQ(criterion.calls[1][1], 1.0);
}

// With no value from the start, the best begins at infinity, the worst for a minimised objective,
// so the first hop that succeeds must replace both it and x.
TEST(BasinHopping, AfterAFailedStartTheFirstGoodHopBecomesTheBest) {
  Recording rec;
  rec.value = [](const std::vector<double>& x) { return x[0]; };
  rec.throwOnCalls = {0};
  nlopt::opt opt = oneEvaluation(1, rec);
  std::vector<double> x = {5.0};
  Recorder criterion;
  const double best =
      runBasinHopping(opt, x, kAnywhere, 1, 1.0, 0.1, 1, true, &criterion, nullptr, nullptr);
  EXPECT_EQ(criterion.inits, std::vector<double>{std::numeric_limits<double>::infinity()});
  EXPECT_EQ(x, rec.points[1]);
  EXPECT_EQ(best, rec.points[1][0]);

  // Nothing ever succeeds: x unchanged, -inf for a maximised objective.
  Recording failing;
  // Covers the start and all three hops. This optimiser is built by hand because oneEvaluation
  // sets an objective to minimise.
  failing.throwOnCalls = {0, 1, 2, 3};
  nlopt::opt opt2(nlopt::LN_NELDERMEAD, 1);
  opt2.set_max_objective(&Recording::eval, &failing);
  opt2.set_maxeval(1);
  std::vector<double> y = {5.0};
  EXPECT_EQ(runBasinHopping(opt2, y, kAnywhere, 3, 1.0, 0.1, 1, false, nullptr, nullptr, nullptr),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(y, std::vector<double>{5.0});
}

TEST(BasinHopping, ProgressAndAbort) {
  Recording rec;
  nlopt::opt opt = oneEvaluation(1, rec);
  std::vector<double> x = {1.0};
  Progress abort(true);
  // Progress is asked before a hop, first with 0 / 5. The abort comes after the start's
  // optimisation, so one point is evaluated and x keeps the start.
  runBasinHopping(opt, x, kAnywhere, 5, 1.0, 0.1, 1, true, nullptr, &abort, nullptr);
  EXPECT_EQ(x, std::vector<double>{1.0});
  EXPECT_EQ(rec.points.size(), 1u);
  EXPECT_EQ(abort.fractions, std::vector<double>{0.0});

  Recording rec2;
  nlopt::opt opt2 = oneEvaluation(1, rec2);
  Progress progress;
  runBasinHopping(opt2, x, kAnywhere, 4, 1.0, 0.1, 0 /* counts as 1 */, true, nullptr, &progress,
                  nullptr);
  // Hop k of four reports k / 4 before it runs, so 1.0 is never reported.
  EXPECT_EQ(progress.fractions, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
  EXPECT_EQ(rec2.points.size(), 5u);  // no criterion: exactly niter hops
}

// Gives a fixed answer and counts the questions, to show whether a combination skips one of its
// parts.
class Counting : public TerminationCriterion {
 public:
  explicit Counting(bool answer) : answer_(answer) {}
  void init(double) override { ++inits; }
  bool shouldStop(unsigned long, bool, double, double) override {
    ++asked;
    return answer_;
  }
  int inits = 0;
  int asked = 0;

 private:
  bool answer_;
};

// Criteria keep state between hops, such as a stall count, so a combination must not stop asking
// once the first answer settles the result. Each part is placed where short-circuiting would skip
// one: no decides the conjunction, yes the disjunction.
TEST(Criteria, LogicalCombinationsAskBothEveryTime) {
  Counting yes(true), no(false);
  ConjunctionOfCriteria both(yes, no);
  DisjunctionOfCriteria either(no, yes);
  both.init(1.0);
  EXPECT_FALSE(both.shouldStop(0, false, 0, 0));
  EXPECT_TRUE(either.shouldStop(0, false, 0, 0));
  EXPECT_EQ(yes.inits, 1);
  EXPECT_EQ(no.inits, 1);
  EXPECT_EQ(yes.asked, 2);
  EXPECT_EQ(no.asked, 2);

  // Iterations and time: stops only when both agree.
  IterBasedCriterion iter(0, 1);
  TimeBasedCriterion time(1e9);
  ConjunctionOfCriteria iterAndTime(iter, time);
  iterAndTime.init(0.0);
  EXPECT_FALSE(iterAndTime.shouldStop(5, false, 0, 0));
  EXPECT_EQ(iter.stallCount, 1u);  // asked although time said no
  // A negative time limit has already passed when the criterion is first asked.
  TimeBasedCriterion expired(-1.0);
  ConjunctionOfCriteria iterAndExpired(iter, expired);
  iterAndExpired.init(0.0);
  EXPECT_TRUE(iterAndExpired.shouldStop(6, false, 0, 0));
}

// The hop count's floor for the other criteria: yes from the n-th hop on
// (index n - 1), whatever the values; 0 and 1 say yes at once.
TEST(Criteria, HopCountAnswersFromItsHopOn) {
  for (const std::uint64_t hops : {0u, 1u, 4u}) {
    SCOPED_TRACE(hops);
    HopCountCriterion count(hops);
    count.init(1.0);
    for (unsigned long i = 0; i < 8; ++i)
      EXPECT_EQ(count.shouldStop(i, i % 2 == 0, double(i), double(i)), i + 1 >= hops) << i;
  }
  // Held back by it, an iteration criterion that would stop at once
  // stops only from hop 4 on.
  IterBasedCriterion iter(0, 0);
  HopCountCriterion four(4);
  ConjunctionOfCriteria floored(iter, four);
  floored.init(0.0);
  for (unsigned long i = 0; i < 6; ++i) EXPECT_EQ(floored.shouldStop(i, false, 0, 0), i >= 3) << i;
}

TEST(Criteria, IterationAndKeyframeStalls) {
  IterBasedCriterion iter(3, 2);
  // The best starts at 1, so the 2 in the next call is a change and clears the stall count.
  iter.init(1.0);
  EXPECT_FALSE(iter.shouldStop(0, true, 2.0, 2.0));  // improved: reset
  EXPECT_FALSE(iter.shouldStop(1, false, 0.5, 2.0));
  EXPECT_FALSE(iter.shouldStop(2, true, 2.0, 2.0));  // accepted, same best: stall 2
  EXPECT_TRUE(iter.shouldStop(3, false, 0.5, 2.0));
  IterBasedCriterion nan(0, 1);
  // NaN never compares equal, not even to itself, so an unchanging NaN best does not count as a
  // stall.
  nan.init(std::nan(""));
  EXPECT_FALSE(nan.shouldStop(0, true, 0, std::nan("")));  // NaN counts as different

  // The best never changes within a case, so every call is a stall. Above the maximum of 100.5 two
  // are enough; 90 needs five and 60 needs ten. At 40 the criterion does not stop within the
  // twenty calls, shown as -1.
  const struct {
    double best;
    int stallsToStop;
  } cases[] = {{101.0, 2}, {90.0, 5}, {60.0, 10}, {40.0, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.best);
    KfBasedCriterion kf(/*median=*/100.0, /*max=*/100.5);
    kf.init(c.best);
    int stopAt = -1;
    for (int i = 0; i < 20 && stopAt < 0; ++i)
      if (kf.shouldStop(static_cast<unsigned long>(i), false, 0, c.best)) stopAt = i + 1;
    EXPECT_EQ(stopAt, c.stallsToStop);
  }
}

// Scalar limits apply to vectors of any length, the empty one included, while per-component limits
// also fix the length. Limits that are NaN, infinite or of unequal length throw at construction.
TEST(Bounds, InclusiveNaNPassesBadBoundsRefused) {
  const LowerAndUpperBounds scalar(-1.0, 2.0);
  EXPECT_TRUE(scalar.shouldAccept({}));
  EXPECT_TRUE(scalar.shouldAccept({-1.0, 2.0}));
  EXPECT_TRUE(scalar.shouldAccept({std::nan(""), 0.0}));
  EXPECT_FALSE(scalar.shouldAccept({0.0, 2.0000001}));
  const LowerAndUpperBounds perComponent({0.0, -5.0}, {1.0, -4.0});
  EXPECT_TRUE(perComponent.shouldAccept({1.0, -4.0}));
  EXPECT_FALSE(perComponent.shouldAccept({0.5, -3.0}));
  EXPECT_FALSE(perComponent.shouldAccept({0.5, -4.5, 0.0}));  // wrong length
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(LowerAndUpperBounds(std::nan(""), 1.0), PoseSearchError);
  EXPECT_THROW(LowerAndUpperBounds(0.0, inf), PoseSearchError);
  EXPECT_THROW(LowerAndUpperBounds({0.0, 0.0}, {1.0, inf}), PoseSearchError);
  EXPECT_THROW(LowerAndUpperBounds({0.0}, {1.0, 1.0}), PoseSearchError);

  Recording rec;
  nlopt::opt opt = oneEvaluation(2, rec);
  std::vector<double> x = {0.0, 0.0};
  // One step length for a point of two components must be refused.
  EXPECT_THROW(
      runBasinHopping(opt, x, scalar, 3, 1.0, std::vector<double>{0.1}, 1, true, nullptr, nullptr),
      PoseSearchError);
}

// A maximised one-dimensional objective with a local peak at 0 and the
// global one near 3; SLSQP climbs within a basin.
double twoPeaks(unsigned, const double* x, double* grad, void*) {
  // The slope of exp(-u * u) is -2u times itself, which gives both gradient terms. At x = 3 the
  // value is 2 + exp(-9); the lower peak near 0 is only about 1.
  const double a = std::exp(-x[0] * x[0]), b = 2.0 * std::exp(-(x[0] - 3.0) * (x[0] - 3.0));
  // NLopt passes a null gradient when it does not need one.
  if (grad) grad[0] = -2.0 * x[0] * a - 2.0 * (x[0] - 3.0) * b;
  return a + b;
}

// Starts at 0.2, in the basin of the lower peak, from which SLSQP alone climbs to the wrong one.
// Steps of up to 2 let hops reach the basin near 3. The limits given to NLopt and to the hop test
// are the same.
double searchTwoPeaks(SearchRandom* random) {
  nlopt::opt opt(nlopt::LD_SLSQP, 1);
  opt.set_max_objective(&twoPeaks, nullptr);
  opt.set_lower_bounds(-6.0);
  opt.set_upper_bounds(8.0);
  opt.set_xtol_abs(1e-8);
  opt.set_maxeval(200);
  std::vector<double> x = {0.2};
  IterBasedCriterion criterion(10, 15);
  const LowerAndUpperBounds bounds(-6.0, 8.0);
  const double best =
      runBasinHopping(opt, x, bounds, 100, 0.5, 2.0, 10, false, &criterion, nullptr, random);
  EXPECT_NEAR(x[0], 3.0, 1e-3);
  return best;
}

// Three searches with equally seeded generators must agree to the last bit. State shared between
// searches could break that once two of them run at the same time.
TEST(BasinHopping, FindsTheGlobalPeakAndRunsIndependentlyOnTwoThreads) {
  SearchRandom sequential;
  const double expected = searchTwoPeaks(&sequential);
  EXPECT_NEAR(expected, 2.0 + std::exp(-9.0), 1e-3);
  double a = 0.0, b = 0.0;
  std::thread ta([&] {
    SearchRandom r;
    a = searchTwoPeaks(&r);
  });
  std::thread tb([&] {
    SearchRandom r;
    b = searchTwoPeaks(&r);
  });
  // Both threads write to locals of this test, so they must be joined before a and b are read.
  ta.join();
  tb.join();
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

}  // namespace
}  // namespace edges::details
