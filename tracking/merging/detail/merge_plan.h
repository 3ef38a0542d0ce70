#pragma once

#include <cstddef>
#include <vector>

// What the pass merger decides from the two quality series alone: the
// transition window and the blend weights. Every transform of a refine
// shares the same qualities, so one plan serves all of them.
namespace ot::merging::detail {

// Holds when the threshold exceeds a quality: the frame is not trusted.
struct MeasureChecker {
  double threshold;
  bool operator()(double quality) const { return threshold > quality; }
};

struct MergePlan {
  std::size_t n = 0;
  // The transition window [lo, hi]. When oneFrame, lo == hi is the single
  // frame where the passes meet at their midpoint; otherwise the window
  // spans at least two frames (five, or the whole range when shorter).
  std::size_t lo = 0;
  std::size_t hi = 0;
  bool oneFrame = false;
  // Wider window only: n weights of the second pass, 0 at frame 0, 1 at
  // frame n - 1, smoothed by the kernel (1/4, 1/2, 1/4) in between.
  std::vector<double> weights;
};

// Plans the merge and rewrites both quality series in place: a non-finite
// quality becomes 0 (the worst), then q1 becomes its running minimum from
// the start and q2 its running minimum from the end. Throws
// MergingException when the series differ in length or hold fewer than two
// frames.
MergePlan planMerge(std::vector<double>& q1, std::vector<double>& q2, double floor,
                    double threshold);

// Bends copies of `first` and `second` (both of length plan.n) inside the
// window and blends them by the plan; q1 and q2 are the series planMerge
// rewrote. Defined for float and glm::mat4.
template <typename T>
std::vector<T> applyPlan(const MergePlan& plan, const std::vector<double>& q1,
                         const std::vector<double>& q2, const std::vector<T>& first,
                         const std::vector<T>& second);

}  // namespace ot::merging::detail
