#pragma once

#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace rg {

// One animation of a rigged scene, keyed by the bones of the rigged geometry
// it was read against: positions[b] and rotations[b] hold bone b's keys as
// (value, frame) in file order. Frames count 24 per second from frame 1 at
// time 0. Translations and rotations are the bone's local transform
// (relative to its parent node). Scaling keys are not kept.
struct Animation {
  std::string name;
  std::vector<std::vector<std::pair<glm::vec3, double>>> positions;
  std::vector<std::vector<std::pair<glm::quat, double>>> rotations;
};

}  // namespace rg
