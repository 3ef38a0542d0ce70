#pragma once

#include <vector>

#include <glm/vec3.hpp>

namespace rg {

class RiggedGeo;

// How bones get their colours. A root of the bones forest has depth 1, its
// children depth 2, and so on; a bone outside the forest has depth 0.
enum PaintingMode {
  TwoColors = 0,     // the second colour for odd depths, the base colour for even ones
  DepthRainbow = 1,  // a hue step of 360 / (largest depth) per depth level
  Rainbow = 2,       // a hue step of 360 / (bone count) per bone index
};

// One display colour (RGB, normally in 0..1, not clamped) per flat point of
// the skinned geometry: the sum over the point's influences of weight times
// the bone's colour, or the base colour for a point without influences.
// Weights are not normalised. Rainbow hues start at the base colour's hue and
// keep its saturation and value. In DepthRainbow mode with no bone in the
// forest (largest depth 0) the step is a full turn, so every bone gets the
// base colour. Recomputes the skinning first when it is stale.
std::vector<glm::vec3> generateAffectionsBasedColors(const RiggedGeo& riggedGeo, PaintingMode mode,
                                                     const glm::vec3& baseColor,
                                                     const glm::vec3& secondColor);

}  // namespace rg
