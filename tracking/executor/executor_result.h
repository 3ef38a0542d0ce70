#pragma once

#include <utility>
#include <vector>

#include <glm/vec3.hpp>

namespace ot::tracking {

// The solved arguments of one tracked frame, handed to the executor's
// client. A plain value: copies are deep, default construction gives empty
// vectors.
//
// transforms: one pair per transform, rotation as Euler angles x, y, z in
//   radians (R = Rz Ry Rx), then the translation; element 0 is the global
//   (model) transform of the object, elements 1 and on are bone transforms
//   in the bone order of the client's scene. The rigid solve writes exactly
//   one pair, the rigged solve the global transform and every bone, the
//   face solve one pair (the head pose).
// projectionScale: element [0][0] of the frame's projection (the horizontal
//   focal length in projection units); meaningful only when the solve
//   estimated it (the face solve writes 0 when it did not), 0 otherwise.
// modelArgs: face-model arguments; empty unless a face solve filled them.
struct ExecutorResult {
  std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
  float projectionScale = 0.0f;
  std::vector<double> modelArgs;
};

}  // namespace ot::tracking
