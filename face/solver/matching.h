#pragma once

#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/surface_point.h"
#include "core/scene/mvp.h"

namespace mn::solver {

// One pin of a keyframe: where in the image (pixels) the surface point of
// the geometry should project.
struct Matching {
  glm::vec2 imgPos{0.0f};
  rg::SurfacePoint surfacePoint;
};

// One keyframe's pins, in order, and the keyframe's view (model, view,
// inverse view, projection). initialTransform is the head pose the face
// solver starts from in this keyframe: Euler angles x, y, z in radians
// (R = Rz Ry Rx), then the translation; the solved pose replaces mvp.model,
// which the face solver does not read.
struct KeyFrameMatchings {
  std::vector<Matching> matchings;
  cn::scene::Mvp mvp;
  std::pair<glm::vec3, glm::vec3> initialTransform{glm::vec3(0.0f), glm::vec3(0.0f)};
};

}  // namespace mn::solver
