#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

namespace cn {
class Undo;
}  // namespace cn

namespace hx {
class Pin;
}  // namespace hx

namespace sr {

class Projector;
class StakerigI;

// Which solve a pose update ran.
enum class PoseUpdateKind {
  None,            // no pin off its projection by more than 0.01 px: nothing written
  Rigid,           // the global transformation
  RigidWithFocal,  // the global transformation and the focal length
  Rigged,          // the global transformation and every bone
};

// What one pose update from pins works on.
struct PoseUpdateInput {
  double frame = 0.0;
  const Projector* projector = nullptr;
  // The enabled pins of the frame and the storage index of each.
  std::vector<hx::Pin> pins;
  std::vector<std::size_t> pinIndices;
  // Storage index of the dragged pin; -1 for none.
  int draggedPin = -1;
  bool estimateFocalLength = false;
  // The pose when the interaction started (the rigged solve's reference);
  // empty: the current pose.
  std::vector<std::pair<glm::vec3, glm::vec3>> initialTransformations;
  // The interaction's undo step every write joins.
  cn::Undo* undo = nullptr;
};

// Solves the pose of the frame from its enabled pins and writes it through
// the tool, then keys the frame, inside one knob-change group: the rigid
// solve (optionally with the focal length when estimating with at least 4
// pins) when estimating, when the scene has no bones or when there are fewer
// pins than the rigged solve needs (4, or 7 minus the fixed global degrees of
// freedom when more than 2 are fixed); the rigged solve otherwise. Pins whose
// surface point is not on the posed geometry take no part. Nothing is
// written when every pin lies within 0.01 px of its projection.
PoseUpdateKind updatePoseFromPins(StakerigI& tool, const PoseUpdateInput& in);

// Number of pins the rigged solve needs with that many fixed global degrees
// of freedom.
std::size_t riggedPinsNeeded(std::size_t fixedGlobal);

}  // namespace sr
