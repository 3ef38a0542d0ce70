#pragma once

#include <vector>

namespace mn {

// Merges the face-model arguments of a refine's two passes, indexed
// [frame][argument] over the closed range between two keyframes (n >= 2
// frames), one argument at a time with ot::merging::Merger<float> and the
// same qualities, so all arguments share one transition window and one set
// of weights while each is bent by its own gap. "first" is the forward pass;
// `floor` (0 from the only caller), `threshold` and the qualities as for
// ot::merging::mergeModelMats.
//
// The merge runs in single precision: every argument, even where both passes
// agree, comes back as the float nearest to the merged value, widened to
// double. The argument count m is that of the start keyframe's vector
// (first[0]); the result is shaped like `first` and entries beyond m are
// copied from it. A start keyframe without arguments gives back `first`.
// Throws ot::merging::MergingException when the passes hold different
// numbers of frames, a frame's vector is shorter than m, or the qualities
// do not match the frames.
std::vector<std::vector<double>> mergeFaceModelArgs(const std::vector<std::vector<double>>& first,
                                                    const std::vector<double>& firstMeasures,
                                                    const std::vector<std::vector<double>>& second,
                                                    const std::vector<double>& secondMeasures,
                                                    double floor, double threshold);

}  // namespace mn
