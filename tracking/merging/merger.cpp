#include "tracking/merging/merger.h"

#include <string>

#include "tracking/merging/detail/merge_plan.h"
#include "tracking/merging/merging_exception.h"

namespace ot::merging {

namespace detail {

template <typename T>
std::vector<T> applyPlan(const MergePlan& plan, const std::vector<double>& q1,
                         const std::vector<double>& q2, std::vector<T>& first,
                         std::vector<T>& second) {
  using Ops = ElementOps<T>;
  const std::size_t n = plan.n;
  const auto at = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };

  if (plan.oneFrame) {
    // Both passes meet at their midpoint at frame m: the first bent towards
    // it over [0, m], the second from its end over [m, n - 1].
    const std::size_t m = plan.lo;
    const T mid = Ops::midpoint(first[m], second[m]);
    std::vector<T> result(n);
    std::copy(first.begin(), first.begin() + at(m + 1), result.begin());
    Merger<T>::tightenUp(mid, result.begin(), result.begin() + at(m + 1), q1.begin());
    std::copy(second.begin() + at(m + 1), second.end(), result.begin() + at(m + 1));
    result[m] = second[m];
    Merger<T>::tightenUp(mid, result.rbegin(), result.rbegin() + at(n - m), q2.rbegin());
    return result;
  }

  // Wider window: the first pass bent onto the second at hi, the second
  // onto the (unchanged) first at lo, then blended by the weights.
  const std::size_t lo = plan.lo;
  const std::size_t hi = plan.hi;
  Merger<T>::tightenUp(second[hi], first.begin() + at(lo), first.begin() + at(hi + 1),
                       q1.begin() + at(lo));
  Merger<T>::tightenUp(first[lo], second.rbegin() + at(n - 1 - hi), second.rbegin() + at(n - lo),
                       q2.rbegin() + at(n - 1 - hi));
  std::vector<T> result;
  result.reserve(n);
  for (std::size_t k = 0; k < n; ++k)
    result.push_back(Ops::blend(first[k], second[k], plan.weights[k]));
  return result;
}

template std::vector<float> applyPlan(const MergePlan&, const std::vector<double>&,
                                      const std::vector<double>&, std::vector<float>&,
                                      std::vector<float>&);
template std::vector<glm::mat4> applyPlan(const MergePlan&, const std::vector<double>&,
                                          const std::vector<double>&, std::vector<glm::mat4>&,
                                          std::vector<glm::mat4>&);

}  // namespace detail

template <typename T>
std::vector<T> Merger<T>::merge() {
  if (first.size() != firstMeasures.size() || second.size() != secondMeasures.size() ||
      first.size() != second.size())
    throw MergingException("merging: pass lengths " + std::to_string(first.size()) + " and " +
                           std::to_string(second.size()) + " with " +
                           std::to_string(firstMeasures.size()) + " and " +
                           std::to_string(secondMeasures.size()) +
                           " qualities; expected one length for all four");
  const detail::MergePlan plan = detail::planMerge(firstMeasures, secondMeasures, floor, threshold);
  return detail::applyPlan(plan, firstMeasures, secondMeasures, first, second);
}

template struct Merger<float>;
template struct Merger<glm::mat4>;

}  // namespace ot::merging
