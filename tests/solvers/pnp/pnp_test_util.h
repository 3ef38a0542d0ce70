/*
 * Adapts synthetic scenes to the pose solver tests: pairs up scene points by index, swaps a view's
 * model matrix and compares matrices exactly.
 */
#pragma once

#include <vector>

#include "solvers/pnp/point_pair.h"
#include "tests/support/scenes.h"

namespace cn::pnp::pnptest {

inline std::vector<PointPair> toPairs(const test::SyntheticScene& scene) {
  std::vector<PointPair> pairs;
  pairs.reserve(scene.object.size());
  for (std::size_t i = 0; i < scene.object.size(); ++i)
    pairs.emplace_back(scene.image[i], scene.object[i]);
  return pairs;
}

// The scene's view with another model matrix.
inline scene::Mvp withModel(const scene::Mvp& mvp, const glm::mat4& model) {
  scene::Mvp out = mvp;
  out.model = model;
  return out;
}

// Compares with ==, so a NaN entry makes the result false, while 0 and -0 count as equal.
inline bool bitEqual(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a[c][r] == b[c][r])) return false;
  return true;
}

}  // namespace cn::pnp::pnptest
