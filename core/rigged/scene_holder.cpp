#include "core/rigged/scene_holder.h"

#include <limits>
#include <utility>

#include <glm/matrix.hpp>

#include "core/geo/geo_transforms.h"

namespace rg {

SceneHolder::SceneHolder() = default;

SceneHolder::SceneHolder(RiggedGeo riggedGeo, const glm::mat4& initialGlobalTransform)
    : riggedGeo_(std::move(riggedGeo)),
      initialGlobalTransform_(initialGlobalTransform),
      initialBoneLocalTransforms_(riggedGeo_.localTransforms()),
      // Built on the first transformedGeo(): a scene whose transforms are
      // loaded before anyone looks at it is skinned once, not twice.
      cachedRevision_(std::numeric_limits<std::uint64_t>::max()) {}

SceneHolder::SceneHolder(const SceneHolder& other) = default;

SceneHolder::SceneHolder(SceneHolder&& other)
    : riggedGeo_(std::move(other.riggedGeo_)),
      transformedGeo_(std::move(other.transformedGeo_)),
      globalTransform_(other.globalTransform_),
      initialGlobalTransform_(other.initialGlobalTransform_),
      initialBoneLocalTransforms_(other.initialBoneLocalTransforms_),
      poseRevision_(other.poseRevision_),
      cachedRevision_(other.cachedRevision_) {
  // The source now holds an empty rigged geometry and an empty cache, which
  // agree with each other.
  other.cachedRevision_ = other.poseRevision_;
}

SceneHolder& SceneHolder::operator=(const SceneHolder& other) {
  SceneHolder copy(other);
  swap(copy);
  return *this;
}

SceneHolder& SceneHolder::operator=(SceneHolder&& other) noexcept {
  swap(other);
  return *this;
}

SceneHolder::~SceneHolder() = default;

void SceneHolder::swap(SceneHolder& other) noexcept {
  using std::swap;
  riggedGeo_.swap(other.riggedGeo_);
  swap(transformedGeo_, other.transformedGeo_);
  swap(globalTransform_, other.globalTransform_);
  swap(initialGlobalTransform_, other.initialGlobalTransform_);
  swap(initialBoneLocalTransforms_, other.initialBoneLocalTransforms_);
  swap(poseRevision_, other.poseRevision_);
  swap(cachedRevision_, other.cachedRevision_);
}

void SceneHolder::setBoneTransformation(std::size_t boneIdx, const glm::mat4& localTransform) {
  if (riggedGeo_.setLocalTransform(boneIdx, localTransform)) ++poseRevision_;
}

bool SceneHolder::empty() const { return riggedGeo_.transformed().empty(); }

glm::mat4 SceneHolder::getBoneGlobalTransform(std::size_t boneIdx) const {
  return globalTransform_ * initialGlobalTransform_ * riggedGeo_.globalTransform(boneIdx);
}

glm::mat4 SceneHolder::getBoneParentTransform(std::size_t boneIdx) const {
  return globalTransform_ * initialGlobalTransform_ * riggedGeo_.globalParentTransform(boneIdx);
}

void SceneHolder::moveBoneTo(const glm::mat4& worldFromBone, std::size_t boneIdx) {
  const glm::mat4 worldFromParent = getBoneParentTransform(boneIdx);
  setBoneTransformation(boneIdx, glm::inverse(worldFromParent) * worldFromBone);
}

const Geo& SceneHolder::transformedGeo() const {
  // At the identity (the usual case) the moved geometry is the skinned one,
  // value for value: handed out as it is, instead of copied (faces, uvs and
  // all) on every pose. The rigged geometry refreshes it on every bone
  // change.
  if (initialGlobalTransform_ == glm::mat4(1.0f)) return riggedGeo_.transformed();
  // Our own count, not the rigged geometry's pending flag: any query that
  // skinned in between would have cleared that flag.
  if (cachedRevision_ != poseRevision_ || riggedGeo_.changed()) updateTransformedGeo();
  return transformedGeo_;
}

void SceneHolder::updateTransformedGeo() const {
  // Into the previous pose's lists: a fresh copy of the geometry each pose
  // (several MB for a 100k-point rig) had the allocator hand out new
  // memory, and the kernel fault it in, on some frames and not on others.
  cachedRevision_ = std::numeric_limits<std::uint64_t>::max();  // stale until done
  transformedGeo_.assignReusingStorage(riggedGeo_.transformed());
  transformInPlace(transformedGeo_, initialGlobalTransform_);
  cachedRevision_ = poseRevision_;
}

}  // namespace rg
