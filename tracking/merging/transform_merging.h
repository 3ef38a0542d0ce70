#pragma once

#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

// Merging of a refine's two passes: the object's global transform, its bone
// transforms and the camera's focal length, frame by frame over the closed
// range between two keyframes (index 0 the earlier keyframe, n - 1 the
// later; n >= 2). "first" is always the forward pass and "second" the
// backward pass; the qualities and the threshold come from
// preprocessMeasures (pass_measures.h), forward series first. `floor` is
// passed to the merger unchanged (every caller passes 0). See merger.h for
// the blend itself.
//
// Passes of different lengths, quality series of another length, or fewer
// than two frames throw MergingException; nothing is returned half-merged.
namespace ot::merging {

// The transforms of both passes, indexed [transform][frame]: transform 0 is
// the object's global (model) transform, 1 + b that of bone b. The global
// transform is merged with the centring fix (mergeModelMatsWithFixing), every
// bone transform plainly (mergeModelMats); all share the two quality series
// and hence one transition window. The box is the bounding box of the posed
// geometry in the object's own frame (before the global transform). Returns
// as many transforms as `first`; `fixUsed`, when not null, receives whether
// the centring fix was needed (false when there are no transforms).
std::vector<std::vector<glm::mat4>> mergeTransforms(
    const std::vector<std::vector<glm::mat4>>& first,
    const std::vector<std::vector<glm::mat4>>& second, const std::vector<double>& firstMeasures,
    const std::vector<double>& secondMeasures, double threshold, const glm::vec3& boxMin,
    const glm::vec3& boxMax, bool* fixUsed);

// Merges model matrices about the centre c of the box [boxMin, boxMax] when
// the object's origin lies outside the box on some axis (a point on the
// box's surface counts as inside): both passes are re-expressed as M T(c),
// merged, and the result taken back by T(c)^-1, so that rotations are
// blended and bent about the middle of the object instead of a distant
// origin. `fixUsed`, when not null, receives whether the fix was needed.
std::vector<glm::mat4> mergeModelMatsWithFixing(const glm::vec3& boxMin, const glm::vec3& boxMax,
                                                std::vector<glm::mat4> first,
                                                const std::vector<double>& firstMeasures,
                                                std::vector<glm::mat4> second,
                                                const std::vector<double>& secondMeasures,
                                                double floor, double threshold, bool* fixUsed);

// A Merger<glm::mat4> over copies of the inputs.
std::vector<glm::mat4> mergeModelMats(const std::vector<glm::mat4>& first,
                                      const std::vector<double>& firstMeasures,
                                      const std::vector<glm::mat4>& second,
                                      const std::vector<double>& secondMeasures, double floor,
                                      double threshold);

// A Merger<float> over copies of the inputs (focal lengths in any unit).
std::vector<float> mergeFocalLengths(const std::vector<float>& first,
                                     const std::vector<double>& firstMeasures,
                                     const std::vector<float>& second,
                                     const std::vector<double>& secondMeasures, double floor,
                                     double threshold);

}  // namespace ot::merging
