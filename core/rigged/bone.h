#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

namespace rg {

// One bone of a rigged geometry.
//
// offsets[j] is the bone's offset matrix for mesh j (boneFromMesh in the
// rest pose): skinning moves a rest point p of mesh j by
// global(bone) * offsets[j] * (p, 1), weighted. weights[j] lists the
// (point index within mesh j, weight) pairs the bone pulls; weights are used
// as given, neither normalised nor clamped, and a point may be listed by
// several bones. offsets needs an entry for every mesh whose weights list is
// not empty.
struct Bone {
  std::string name;
  std::vector<glm::mat4> offsets;
  std::vector<std::vector<std::pair<std::size_t, float>>> weights;
};

// A bone list that rigs share without copying it: never changed once
// shared. A rig that has to change its bones (RiggedGeo::applyScale) takes
// a changed copy and lets go of the shared list.
using SharedBones = std::shared_ptr<const std::vector<Bone>>;

// One (weight, bone index) influence on a point, as RiggedGeo reports it.
struct PointBoneAffection {
  PointBoneAffection(float weight, std::size_t boneIdx) : weight(weight), boneIdx(boneIdx) {}

  float weight;
  std::size_t boneIdx;
};

}  // namespace rg
