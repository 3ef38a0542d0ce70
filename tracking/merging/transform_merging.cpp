/*
 * Combines the forward and backward tracking passes into one series per transform, or one series
 * of focal lengths. The global transform goes through mergeModelMatsWithFixing, which may shift
 * the pivot to the box centre for the duration of the merge; the bone transforms then share a
 * single plan. On that route planMerge derives a plan from copies of the two quality series and
 * applyPlan produces the merged frames from it, while mergeModelMats and mergeFocalLengths hand
 * their input to a Merger.
 */
#include "tracking/merging/transform_merging.h"

#include <cstddef>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "tracking/merging/detail/merge_plan.h"
#include "tracking/merging/merger.h"
#include "tracking/merging/merging_exception.h"

namespace ot::merging {
namespace {

// The origin lies outside the box on some axis (strictly).
bool originOutside(const glm::vec3& boxMin, const glm::vec3& boxMax) {
  // Strict comparisons keep a box that merely touches the origin on the plain path: x from 0 to 4
  // is not outside, x from 2 to 4 is.
  return boxMin.x > 0.0f || boxMax.x < 0.0f || boxMin.y > 0.0f || boxMax.y < 0.0f ||
         boxMin.z > 0.0f || boxMax.z < 0.0f;
}

void checkLengths(std::size_t first, std::size_t second, std::size_t frames, const char* what) {
  if (first != frames || second != frames)
    throw MergingException(std::string("merging: ") + what + " has " + std::to_string(first) +
                           " and " + std::to_string(second) + " frames in the two passes; " +
                           std::to_string(frames) + " qualities");
}

}  // namespace

std::vector<std::vector<glm::mat4>> mergeTransforms(
    const std::vector<std::vector<glm::mat4>>& first,
    const std::vector<std::vector<glm::mat4>>& second, const std::vector<double>& firstMeasures,
    const std::vector<double>& secondMeasures, double threshold, const glm::vec3& boxMin,
    const glm::vec3& boxMax, bool* fixUsed) {
  if (first.size() != second.size())
    throw MergingException("merging: the passes hold " + std::to_string(first.size()) + " and " +
                           std::to_string(second.size()) + " transforms; expected the same number");
  // Every size is checked before anything is merged.
  const std::size_t frames = firstMeasures.size();
  // The length of secondMeasures is not compared here; the merge of transform 0 below checks it,
  // before the bones use that series.
  for (std::size_t t = 0; t < first.size(); ++t)
    checkLengths(first[t].size(), second[t].size(), frames,
                 t == 0 ? "the global transform" : "a bone transform");

  std::vector<std::vector<glm::mat4>> result(first.size());
  // Without this return, result[0] and first[0] below would index empty vectors.
  if (first.empty()) {
    if (fixUsed) *fixUsed = false;
    return result;
  }
  // The floor of 0.0 must equal the one given to planMerge below, or the global transform and the
  // bones could get different transition windows.
  result[0] = mergeModelMatsWithFixing(boxMin, boxMax, first[0], firstMeasures, second[0],
                                       secondMeasures, 0.0, threshold, fixUsed);
  if (first.size() == 1) return result;

  // The bones share the qualities, hence the window and the weights: plan
  // once, as mergeModelMats would for each of them.
  std::vector<double> q1 = firstMeasures;
  // planMerge and applyPlan work on these copies, so the caller's series stay as they are.
  std::vector<double> q2 = secondMeasures;
  const detail::MergePlan plan = detail::planMerge(q1, q2, 0.0, threshold);
  // Starts at 1 because transform 0 is already merged, with the centring that bones do not get.
  for (std::size_t t = 1; t < first.size(); ++t)
    result[t] = detail::applyPlan(plan, q1, q2, first[t], second[t]);
  return result;
}

std::vector<glm::mat4> mergeModelMatsWithFixing(const glm::vec3& boxMin, const glm::vec3& boxMax,
                                                std::vector<glm::mat4> first,
                                                const std::vector<double>& firstMeasures,
                                                std::vector<glm::mat4> second,
                                                const std::vector<double>& secondMeasures,
                                                double floor, double threshold, bool* fixUsed) {
  const bool fix = originOutside(boxMin, boxMax);
  // The shifting loop indexes second by the length of first, so this check has to come before it.
  if (fix && second.size() != first.size())
    throw MergingException("merging: the passes hold " + std::to_string(first.size()) + " and " +
                           std::to_string(second.size()) + " frames; expected the same number");
  if (fix) {
    // objectFromCentre: moves the transform's origin to the box centre
    // without moving the object.
    const glm::vec3 centre = (boxMin + boxMax) * 0.5f;
    const glm::mat4 objectFromCentre = glm::translate(glm::mat4(1.0f), centre);
    for (std::size_t i = 0; i < first.size(); ++i) {
      // Multiplying on the right applies the shift in the object's own frame. With a box from 2 to
      // 4 on x, c.x is 3, and an identity M becomes a translation by 3 on x.
      first[i] = first[i] * objectFromCentre;
      second[i] = second[i] * objectFromCentre;
    }
  }
  // mergeModelMats on the by-value series, without copying them again.
  if (first.size() != firstMeasures.size() || second.size() != secondMeasures.size() ||
      first.size() != second.size())
    throw MergingException("merging: the global transform has " + std::to_string(first.size()) +
                           " and " + std::to_string(second.size()) + " frames with " +
                           std::to_string(firstMeasures.size()) + " and " +
                           std::to_string(secondMeasures.size()) +
                           " qualities; expected one length for all four");
  std::vector<double> q1 = firstMeasures;
  std::vector<double> q2 = secondMeasures;
  const detail::MergePlan plan = detail::planMerge(q1, q2, floor, threshold);
  std::vector<glm::mat4> result = detail::applyPlan(plan, q1, q2, first, second);
  if (fix) {
    const glm::vec3 centre = (boxMin + boxMax) * 0.5f;
    const glm::mat4 centreFromObject = glm::inverse(glm::translate(glm::mat4(1.0f), centre));
    // Undoes the shift on the same side, since M T(c) T(c)^-1 = M: the translation by 3 from the
    // example becomes the identity again.
    for (glm::mat4& m : result) m = m * centreFromObject;
  }
  // Written last, so an exception thrown in this function leaves the caller's flag untouched.
  if (fixUsed) *fixUsed = fix;
  return result;
}

std::vector<glm::mat4> mergeModelMats(const std::vector<glm::mat4>& first,
                                      const std::vector<double>& firstMeasures,
                                      const std::vector<glm::mat4>& second,
                                      const std::vector<double>& secondMeasures, double floor,
                                      double threshold) {
  Merger<glm::mat4> merger{first, firstMeasures, second, secondMeasures, floor, threshold};
  return merger.merge();
}

// Takes the same route as mergeModelMats with one float per frame; there is no pivot to centre.
std::vector<float> mergeFocalLengths(const std::vector<float>& first,
                                     const std::vector<double>& firstMeasures,
                                     const std::vector<float>& second,
                                     const std::vector<double>& secondMeasures, double floor,
                                     double threshold) {
  Merger<float> merger{first, firstMeasures, second, secondMeasures, floor, threshold};
  return merger.merge();
}

}  // namespace ot::merging
