#include "tracking/merging/merger.h"

#include <string>

#include "tracking/merging/detail/merge_plan.h"
#include "tracking/merging/merging_exception.h"

namespace ot::merging {

namespace detail {

template <typename T>
std::vector<T> applyPlan(const MergePlan& plan, const std::vector<double>& q1,
                         const std::vector<double>& q2, const std::vector<T>& first,
                         const std::vector<T>& second) {
  // Every bend below is what Merger<T>::tightenUp does to a copy of the
  // stretch, done while the result is written: one pass over the inputs.
  using Ops = ElementOps<T>;
  const std::size_t n = plan.n;
  std::vector<T> result;
  result.reserve(n);

  if (plan.oneFrame) {
    // Both passes meet at their midpoint at frame m: the first bent towards
    // it over [0, m], the second from its end over [m, n - 1].
    const std::size_t m = plan.lo;
    const T mid = Ops::midpoint(first[m], second[m]);
    const typename Ops::Difference d1 = Ops::difference(first[m], mid);
    const typename Ops::Difference d2 = Ops::difference(second[m], mid);
    const double steps1 = static_cast<double>(m);
    for (std::size_t k = 0; k < m; ++k)
      result.push_back(Ops::apply(first[k], bendFraction(q1[0], q1[m], q1[k], k, steps1), d1));
    result.push_back(mid);
    const double steps2 = static_cast<double>(n - 1 - m);
    for (std::size_t k = m + 1; k < n; ++k)
      result.push_back(
          Ops::apply(second[k], bendFraction(q2[n - 1], q2[m], q2[k], n - 1 - k, steps2), d2));
    return result;
  }

  // Wider window [lo, hi]: the first pass bent onto the second at hi, the
  // second onto the (unchanged) first at lo, then blended by the weights.
  // Outside the window the weights are exactly 0 (before lo) and 1 (after
  // hi) and nothing is bent, so those frames are the passes' own.
  const std::size_t lo = plan.lo;
  const std::size_t hi = plan.hi;
  const double steps = static_cast<double>(hi - lo);
  const typename Ops::Difference d1 = Ops::difference(first[hi], second[hi]);
  const typename Ops::Difference d2 = Ops::difference(second[lo], first[lo]);
  result.insert(result.end(), first.begin(), first.begin() + static_cast<std::ptrdiff_t>(lo));
  for (std::size_t k = lo; k <= hi; ++k) {
    const T bent1 =
        k == hi ? second[hi]
                : Ops::apply(first[k], bendFraction(q1[lo], q1[hi], q1[k], k - lo, steps), d1);
    const T bent2 =
        k == lo ? first[lo]
                : Ops::apply(second[k], bendFraction(q2[hi], q2[lo], q2[k], hi - k, steps), d2);
    result.push_back(Ops::blend(bent1, bent2, plan.weights[k]));
  }
  result.insert(result.end(), second.begin() + static_cast<std::ptrdiff_t>(hi + 1), second.end());
  return result;
}

template std::vector<float> applyPlan(const MergePlan&, const std::vector<double>&,
                                      const std::vector<double>&, const std::vector<float>&,
                                      const std::vector<float>&);
template std::vector<glm::mat4> applyPlan(const MergePlan&, const std::vector<double>&,
                                          const std::vector<double>&, const std::vector<glm::mat4>&,
                                          const std::vector<glm::mat4>&);

}  // namespace detail

template <typename T>
std::vector<T> Merger<T>::merge() {
  if (first.size() != firstMeasures.size() || second.size() != secondMeasures.size() ||
      first.size() != second.size())
    throw MergingException(
        "merging: pass lengths " + std::to_string(first.size()) + " and " +
        std::to_string(second.size()) + " with " + std::to_string(firstMeasures.size()) + " and " +
        std::to_string(secondMeasures.size()) + " qualities; expected one length for all four");
  const detail::MergePlan plan = detail::planMerge(firstMeasures, secondMeasures, floor, threshold);
  return detail::applyPlan(plan, firstMeasures, secondMeasures, first, second);
}

template struct Merger<float>;
template struct Merger<glm::mat4>;

}  // namespace ot::merging
