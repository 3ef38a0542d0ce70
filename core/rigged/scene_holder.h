#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/geo/geo.h"
#include "core/rigged/bones_tree.h"
#include "core/rigged/rigged_geo.h"

namespace rg {

// One rigged geometry placed in the world: the posable scene that the rig
// component, the pin tools, the trackers and the solvers pass around.
//
// Frames: worldFromBone = globalTransform * initialGlobalTransform *
// (the bone's global transform in the rigged geometry). transformedGeo() is
// the skinned geometry moved by initialGlobalTransform only; callers apply
// globalTransform themselves.
//
// transformedGeo() always reflects the latest bone change: the holder counts
// the changes it stores and refreshes its cache when the count moved, however
// the rigged geometry's own caches were refreshed in between.
//
// Threads: the const queries refresh caches without locks; one holder is used
// by one thread at a time. Bone indices are not range-tested.
class SceneHolder {
 public:
  // An empty rigged geometry at the identity.
  SceneHolder();
  SceneHolder(RiggedGeo riggedGeo, const glm::mat4& initialGlobalTransform);

  SceneHolder(const SceneHolder& other);
  // Moves the rigged geometry and the cached geometry out (the source keeps
  // the empty ones) and copies the matrices and initial local transforms.
  // Not noexcept, like the geometry's own move.
  SceneHolder(SceneHolder&& other);
  SceneHolder& operator=(const SceneHolder& other);
  // Exchanges the two contents.
  SceneHolder& operator=(SceneHolder&& other) noexcept;
  ~SceneHolder();

  void swap(SceneHolder& other) noexcept;

  const RiggedGeo& riggedGeo() const { return riggedGeo_; }

  const glm::mat4& getGlobalTransform() const { return globalTransform_; }
  // Changes no cache: transformedGeo() does not include it.
  void setGlobalTransform(const glm::mat4& globalTransform) { globalTransform_ = globalTransform; }
  const glm::mat4& getInitialGlobalTransform() const { return initialGlobalTransform_; }
  const glm::mat4& getInitialBoneLocalTransform(std::size_t boneIdx) const {
    return initialBoneLocalTransforms_[boneIdx];
  }

  std::size_t getBonesCount() const { return riggedGeo_.bonesCount(); }
  const std::string& getBoneName(std::size_t boneIdx) const { return riggedGeo_.boneName(boneIdx); }
  const std::vector<BonesTree>& getBonesForest() const { return riggedGeo_.bonesForest(); }
  const std::vector<glm::mat4>& getBoneLocalTransforms() const {
    return riggedGeo_.localTransforms();
  }
  const glm::mat4& getBoneLocalTransform(std::size_t boneIdx) const {
    return riggedGeo_.localTransform(boneIdx);
  }

  // Sets the bone's local transform (a change only when the matrix differs).
  void setBoneTransformation(std::size_t boneIdx, const glm::mat4& localTransform);

  // True when the skinned geometry has no faces.
  bool empty() const;

  // worldFromBone and the world transform of the space the bone's local
  // transform applies in.
  glm::mat4 getBoneGlobalTransform(std::size_t boneIdx) const;
  glm::mat4 getBoneParentTransform(std::size_t boneIdx) const;

  // Sets the bone's local transform so that getBoneGlobalTransform(boneIdx)
  // equals worldFromBone up to rounding; its descendants move with it.
  void moveBoneTo(const glm::mat4& worldFromBone, std::size_t boneIdx);

  // The skinned geometry of the current pose moved by initialGlobalTransform;
  // at the identity, riggedGeo().transformed() itself (no copy).
  const Geo& transformedGeo() const;
  // Refreshes that cache unconditionally.
  void updateTransformedGeo() const;

 private:
  RiggedGeo riggedGeo_;
  mutable Geo transformedGeo_;
  glm::mat4 globalTransform_{1.0f};
  glm::mat4 initialGlobalTransform_{1.0f};
  std::vector<glm::mat4> initialBoneLocalTransforms_;
  // Bone changes stored so far, and the count transformedGeo_ was built at.
  std::uint64_t poseRevision_ = 0;
  mutable std::uint64_t cachedRevision_ = 0;
};

inline void swap(SceneHolder& a, SceneHolder& b) noexcept { a.swap(b); }

}  // namespace rg
