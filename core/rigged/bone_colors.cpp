/*
 * Colours the points of a rigged geometry by the bones that pull them. A colour per bone is worked
 * out first, from its depth in the bones forest or from its index, and points then blend the
 * colours of their bones by weight. The hue modes convert the base colour to HSV once and turn its
 * hue for each bone. Nothing is kept between calls.
 */
#include "core/rigged/bone_colors.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/rigged/rigged_geo.h"

namespace rg {
namespace {

struct Hsv {
  float h = 0.0f;  // degrees
  float s = 0.0f;
  float v = 0.0f;
};

// Parents are written before their children, so an index met twice keeps the depth of its last
// visit. An index beyond the list is skipped, but its children are still walked.
void getBoneDepthsRec(const BonesTree& tree, int depth, std::vector<int>& depths) {
  if (tree.boneIdx() < depths.size()) depths[tree.boneIdx()] = depth;
  for (std::size_t c = 0; c < tree.childrenCount(); ++c)
    getBoneDepthsRec(tree.child(c), depth + 1, depths);
}

Hsv toHsv(const glm::vec3& rgb) {
  Hsv hsv;
  const float v = std::max({rgb.r, rgb.g, rgb.b});
  hsv.v = v;
  // Black has to leave before the division by v.
  if (v == 0.0f) return hsv;
  const float lo = std::min({rgb.r, rgb.g, rgb.b});
  const float d = v - lo;
  hsv.s = d / v;
  if (d == 0.0f) return hsv;  // grey: the hue is undefined, take 0
  if (rgb.r == v)
    hsv.h = 60.0f * (rgb.g - rgb.b) / d;
  else if (rgb.g == v)
    hsv.h = 120.0f + 60.0f * (rgb.b - rgb.r) / d;
  else
    hsv.h = 240.0f + 60.0f * (rgb.r - rgb.g) / d;
  // A red maximum with more blue than green gives a negative hue: (1, 0, 0.5) yields -30, stored
  // as 330.
  if (hsv.h < 0.0f) hsv.h += 360.0f;
  return hsv;
}

// The base colour with its hue turned by k steps (wrapped once past 360).
glm::vec3 getColor(const Hsv& base, float k, float step) {
  // One subtraction is enough because k * step and the base hue each stay within a single turn.
  float h = base.h + k * step;
  if (h > 360.0f) h -= 360.0f;
  const float s = base.s;
  const float v = base.v;
  // A grey base has no hue to turn, so every k gives the same grey.
  if (s == 0.0f) return glm::vec3(v);
  const float sector = std::floor(h / 60.0f);
  const float f = h / 60.0f - sector;
  // Across a sector o stays the lowest channel, while p falls and q rises. Hue 90 with s = v = 1
  // gives sector 1 and f = 0.5, so p = 0.5 and the result is (0.5, 1, 0).
  const float o = v * (1.0f - s);
  const float p = v * (1.0f - s * f);
  const float q = v * (1.0f - s * (1.0f - f));
  switch (static_cast<int>(sector)) {
    case 1:
      return {p, v, o};
    case 2:
      return {o, v, q};
    case 3:
      return {o, p, v};
    case 4:
      return {q, o, v};
    case 5:
      return {v, o, p};
    default:
      return {v, q, o};  // sector 0, and 6 for a hue of exactly 360
  }
}

std::vector<glm::vec3> boneColors(const RiggedGeo& riggedGeo, PaintingMode mode,
                                  const glm::vec3& baseColor, const glm::vec3& secondColor) {
  const std::size_t bones = riggedGeo.bonesCount();
  std::vector<glm::vec3> colors(bones, glm::vec3(0.0f));
  // The dereferenced max_element below needs at least one depth.
  if (bones == 0) return colors;

  std::vector<int> depths(bones, 0);
  for (const auto& root : riggedGeo.bonesForest()) getBoneDepthsRec(root, 1, depths);
  const int maxDepth = *std::max_element(depths.begin(), depths.end());

  // With a largest depth of 3 the step is 120: roots turn by 120, and the deepest bones by 360,
  // back to the base hue.
  float step = 0.0f;
  if (mode == DepthRainbow)
    // Without any bone in the forest every depth is 0; a full turn keeps the
    // colours finite (they all come out as the base colour).
    step = 360.0f / static_cast<float>(std::max(maxDepth, 1));
  else if (mode == Rainbow)
    step = 360.0f / static_cast<float>(bones);
  const Hsv base = toHsv(baseColor);

  for (std::size_t b = 0; b < bones; ++b) {
    switch (mode) {
      case TwoColors:
        colors[b] = depths[b] % 2 == 1 ? secondColor : baseColor;
        break;
      case DepthRainbow:
        colors[b] = getColor(base, static_cast<float>(depths[b]), step);
        break;
      case Rainbow:
        colors[b] = getColor(base, static_cast<float>(b), step);
        break;
      default:
        break;  // unknown modes leave black
    }
  }
  return colors;
}

}  // namespace

std::vector<glm::vec3> generateAffectionsBasedColors(const RiggedGeo& riggedGeo, PaintingMode mode,
                                                     const glm::vec3& baseColor,
                                                     const glm::vec3& secondColor) {
  const std::vector<glm::vec3> bone = boneColors(riggedGeo, mode, baseColor, secondColor);
  const std::size_t points = riggedGeo.transformed().pointsCount();
  std::vector<glm::vec3> colors(points, baseColor);
  for (std::size_t i = 0; i < points; ++i) {
    const std::size_t n = riggedGeo.pointBoneAffectionsCount(i);
    // A rig without bones reports no influences, so the empty bone list is never indexed.
    if (n == 0) continue;
    glm::vec3 c(0.0f);
    for (std::size_t k = 0; k < n; ++k) {
      const PointBoneAffection a = riggedGeo.pointBoneAffection(i, k);
      c += a.weight * bone[a.boneIdx];
    }
    colors[i] = c;
  }
  return colors;
}

}  // namespace rg
