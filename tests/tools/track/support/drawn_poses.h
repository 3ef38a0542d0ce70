#pragma once

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include "tests/support/random.h"
#include "tools/track/track_types.h"
#include "tools/track/truth_clip.h"

namespace ot::track {

// A seeded pose around a reference pose: turned about the object's centre
// (object frame) about a random axis by up to `maxDeg` and moved by up to
// `maxShift` (mesh units) in a random direction, the shift's length drawn
// so that the poses fill the ball evenly.
inline Pose drawnAround(const Pose& reference, const glm::dvec3& centre, test::Rng& rng, double maxDeg,
                        double maxShift) {
  const glm::dvec3 axis(rng.normal(), rng.normal(), rng.normal());
  Pose p = turnedAbout(reference, centre, axis, maxDeg * rng.uniform());
  const glm::dvec3 way(rng.normal(), rng.normal(), rng.normal());
  p.translation += glm::normalize(way) * (maxShift * std::cbrt(rng.uniform()));
  return p;
}

}  // namespace ot::track
