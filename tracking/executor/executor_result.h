#pragma once

#include <utility>
#include <vector>

#include <glm/vec3.hpp>

namespace ot::tracking {

// How a frame of a tracking run ended.
// Tracked: the pose solve succeeded; the result is the frame's solved pose.
// Lost: the solve failed (no finite pose, a focal length run to the end of
//   its range, a rigged fit that kept no residual); the result holds the
//   pose the run carries on from (the prediction, or the frame before's for
//   the rigged solve), which was not fitted to the frame.
enum class FrameStatus { Tracked, Lost };

// The solved arguments of one frame, handed to the executor's client. A
// plain value: copies are deep, default construction gives empty vectors
// and the status Tracked.
//
// transforms: one pair per transform, rotation as Euler angles x, y, z in
//   radians (R = Rz Ry Rx), then the translation; element 0 is the global
//   (model) transform of the object, elements 1 and on are bone transforms
//   in the bone order of the client's scene. The rigid solve writes exactly
//   one pair, the rigged solve the global transform and every bone, the
//   face solve one pair (the head pose).
// projectionScale: element [0][0] of the projection the frame was solved
//   with (the horizontal focal length in projection units). With focal
//   length estimation, the estimated value. Without it, the rigid and rigged
//   solves hand back the frame's own (the client's projectionMatAt(frame)
//   [0][0]) and the face solve writes 0.
// modelArgs: face-model arguments; empty unless a face solve filled them.
// status: Lost when the frame's solve failed (see FrameStatus); such a
//   result reaches the client through onLostAt, never onTrackedResultAt.
struct ExecutorResult {
  std::vector<std::pair<glm::vec3, glm::vec3>> transforms;
  float projectionScale = 0.0f;
  std::vector<double> modelArgs;
  FrameStatus status = FrameStatus::Tracked;
};

}  // namespace ot::tracking
