#pragma once

#include <vector>

#include <glm/vec2.hpp>

#include "tools/track/track_types.h"

namespace ot::track::lock {

namespace detail {
struct PoseSilhouette;
}  // namespace detail

// A part of the drawn model seen whole in the frame and drawn smaller than
// kWholePartPx (at 640 x 480, scaled with the frame's diagonal; the
// diagonal of its box) is sampled at lengths scaled by its size over
// that, down to kLeastPartScale: its outline turns within a few pixels,
// and at the frame's lengths its pieces hold too few samples to be judged
// (a part 50 px across shows next to none), though it shows as much of its
// outline for its size as a large one. The distances a line is looked for
// and held to stay the frame's: a pose is judged to the same pixels.
constexpr double kWholePartPx = 200.0;
constexpr double kLeastPartScale = 0.25;
// Per line of `lines`, the scale of the sampling lengths (at most 1): by
// the part of the pose's silhouette it lies on (the pieces of its
// silhouette apart from each other in the frame widened by the outline
// test's strips, so that a part cut by the frame's border shows so).
std::vector<double> partScalesOf(const std::vector<std::vector<glm::dvec2>>& lines,
                                 const detail::PoseSilhouette& silhouette, int cols, int rows);

}  // namespace ot::track::lock
