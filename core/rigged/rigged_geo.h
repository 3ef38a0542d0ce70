#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/rigged/bone.h"
#include "core/rigged/bones_tree.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/skinning.h"

namespace rg {

struct SurfacePoint;
class ScaledBonesCache;

// A polygon geometry with a skeleton: the rest pose, the bones with their
// weights, the scene-node tree they sit in, one local transform per bone
// (boneParentFromBone: relative to the accumulated transform above the bone)
// and the skinned geometry, recomputed lazily by linear blending when a local
// transform changed. A geometry without bones is valid and never moves.
//
// Threads: the const queries transformed(), globalTransform(),
// globalParentTransform() and recalculateTransformsIfRequired() write the
// caches when a change is pending, without locks; one object is used by one
// thread at a time, other threads work on copies.
//
// Bone and point indices are preconditions (below bonesCount() and the
// geometry's pointsCount()); they are not range-tested.
class RiggedGeo {
 public:
  // The empty state: no geometry, no bones, a root node with the empty name.
  RiggedGeo();

  // With geoIsTransformed, `geo` is taken as already posed by
  // `localTransforms` and is moved back into the rest pose through the
  // inverse of every point's blend matrix; the next query skins it again and
  // gives `geo` back up to rounding. Local transforms are padded with
  // identities or cut to the bone count. A repeated bone name keeps its first
  // index in the name map. Normal or uv lists left behind on meshes whose
  // attribute is NOT_PRESENTED are dropped from the geometry. Throws InvalidRigError when a bone's
  // weights name a mesh or point that does not exist or lack an offset, or when a mesh's normals do
  // not match their layout.
  //
  // With a layoutCache, the influence layout of the rest data is taken from
  // it when the geometry and bones match the ones it was built from, and
  // stored in it otherwise (RestLayoutCache); the object is the same either
  // way.
  RiggedGeo(Geo geo, std::vector<Bone> bones, GeoNode nodesTree,
            std::vector<glm::mat4> localTransforms, bool geoIsTransformed,
            RestLayoutCache* layoutCache = nullptr);
  // The same over a bone list shared with other owners (a read cache, other
  // rigs): the rig keeps a reference instead of a copy. A null list is no
  // bones.
  static RiggedGeo sharingBones(Geo geo, SharedBones bones, GeoNode nodesTree,
                                std::vector<glm::mat4> localTransforms, bool geoIsTransformed,
                                RestLayoutCache* layoutCache = nullptr);

  RiggedGeo(const RiggedGeo& other);
  // Leaves `other` in the empty state. Not noexcept: the empty state's
  // geometry needs a small allocation, made before anything is taken.
  RiggedGeo(RiggedGeo&& other);
  RiggedGeo& operator=(const RiggedGeo& other);
  // Exchanges the two contents.
  RiggedGeo& operator=(RiggedGeo&& other) noexcept;
  ~RiggedGeo();

  void swap(RiggedGeo& other) noexcept;

  // The skinned geometry, recomputed first when a change is pending.
  const Geo& transformed() const;
  // worldFromBone and the accumulated transform above the bone, recomputed
  // first when a change is pending.
  const glm::mat4& globalTransform(std::size_t boneIdx) const;
  const glm::mat4& globalParentTransform(std::size_t boneIdx) const;

  // True while a local transform (or the scale) changed since the last
  // recomputation.
  bool changed() const { return changed_; }

  std::size_t bonesCount() const { return bones_->size(); }
  const std::string& boneName(std::size_t boneIdx) const { return (*bones_)[boneIdx].name; }
  const std::vector<Bone>& getBones() const { return *bones_; }
  // The bone list itself, to share with another rig (never null). Copies of
  // a rig share it until one of them changes its bones.
  const SharedBones& sharedBones() const { return bones_; }
  const std::vector<glm::mat4>& localTransforms() const { return localTransforms_; }
  const glm::mat4& localTransform(std::size_t boneIdx) const { return localTransforms_[boneIdx]; }
  const GeoNode& getNodesTree() const { return nodesTree_; }
  const std::vector<BonesTree>& bonesForest() const { return bonesForest_; }
  // Bone name -> bone index, as the skinning templates take it.
  const std::map<std::string, std::size_t>& boneIndices() const { return boneIndices_; }
  // The rest-pose data (rest points, normal runs, influences).
  const detail::Untransformed& untransformed() const { return untransformed_; }

  // Throws std::out_of_range (what() "map::at") for a name that is no bone.
  std::size_t boneIdx(const std::string& name) const { return boneIndices_.at(name); }
  bool boneExists(const std::string& name) const { return boneIndices_.count(name) != 0; }

  // Influences of a flat point, ordered by bone index; none without bones.
  std::size_t pointBoneAffectionsCount(std::size_t flatPointIdx) const;
  PointBoneAffection pointBoneAffection(std::size_t flatPointIdx, std::size_t k) const;

  // The flat point skinned over the given bone global transforms (not the
  // cached ones) by getPointTransform<T>, each coordinate rounded to single
  // precision; without bones the point of transformed(). Instantiated for
  // float and double. transformed() skins by the batch path of skinning.h,
  // so over the cached globals the two agree up to rounding, not bit for bit.
  template <typename T>
  detail::Vec3<T> transformedPoint(std::size_t flatPointIdx,
                                   const std::vector<detail::Mat4<T>>& globals) const;

  // Stores the matrix and marks the skinning stale unless all 16 elements
  // equal the stored ones (a NaN element always counts as a change). Returns
  // whether it stored.
  bool setLocalTransform(std::size_t boneIdx, const glm::mat4& localTransform);

  // Recomputes global transforms and the skinned geometry when a change is
  // pending, then clears the pending change.
  void recalculateTransformsIfRequired() const;
  // Recomputes the bones' global transforms only; the pending change stays.
  void recalculateGlobalTransforms() const;
  // Recomputes global transforms and skins every point and normal of the rest
  // pose into transformed() (with `inverse`, through the inverse of each blend
  // matrix). Leaves the pending change alone.
  void doReacalculateGeo(bool inverse) const;

  // Multiplies points, rest data and the translations of every local
  // transform, offset and node transform by `factor`; marks the skinning
  // stale when there are bones. A factor of exactly 1 does nothing. The
  // bones are scaled in a copy (other owners of the list keep theirs);
  // with `scaledBones`, a rig whose list is the one scaled last time by the
  // same factor takes that scaled list instead of scaling its own again.
  void applyScale(float factor, ScaledBonesCache* scaledBones = nullptr);

  // Collapses chains of single-child non-bone nodes into one node (the top
  // node's name, the product of their transforms) and drops non-bone leaves
  // (one level per call). Every remaining node's global transform, and so the
  // skinned result, stays the same; bones, forest and caches are untouched.
  void optimizeNodesTree();

 private:
  struct Shared {};
  // doReacalculateGeo; with restOut (the inverse direction, from the
  // constructor), each skinned point and normal is also stored there as the
  // rest data's, chunk by chunk as the points are done.
  void skinGeo(bool inverse, detail::Untransformed* restOut) const;
  RiggedGeo(Shared, Geo geo, SharedBones bones, GeoNode nodesTree,
            std::vector<glm::mat4> localTransforms, bool geoIsTransformed,
            RestLayoutCache* layoutCache);

  mutable Geo transformed_;
  mutable detail::BoneTransforms<float> boneTransforms_{0};
  mutable bool changed_ = false;
  detail::Untransformed untransformed_;
  std::vector<glm::mat4> localTransforms_;
  SharedBones bones_;
  std::map<std::string, std::size_t> boneIndices_;
  GeoNode nodesTree_{"", glm::mat4(1.0f)};
  std::vector<BonesTree> bonesForest_;
};

inline void swap(RiggedGeo& a, RiggedGeo& b) noexcept { a.swap(b); }

// The last bone list RiggedGeo::applyScale scaled through this cache, the
// factor and the scaled list. A caller that scales rigs sharing one bone
// list again and again (each a new read of the same source) keeps one: the
// scaled bones are then shared too, bit for bit what scaling them afresh
// gives. Keeps both lists alive until the next scale of another list.
//
// Threads: one cache serves one caller at a time.
class ScaledBonesCache {
 public:
  // Scales made through the cache and those answered from it.
  std::size_t scales() const { return scales_; }
  std::size_t reuses() const { return reuses_; }
  void clear() {
    from_.reset();
    to_.reset();
  }

 private:
  friend class RiggedGeo;
  SharedBones from_;
  SharedBones to_;
  float factor_ = 1.0f;
  std::size_t scales_ = 0;
  std::size_t reuses_ = 0;
};

extern template detail::Vec3<float> RiggedGeo::transformedPoint<float>(
    std::size_t, const std::vector<detail::Mat4<float>>&) const;
extern template detail::Vec3<double> RiggedGeo::transformedPoint<double>(
    std::size_t, const std::vector<detail::Mat4<double>>&) const;

// One flag per bone: set when a corner point of one of the surface points is
// influenced by the bone or by one of its descendants in the bones forest
// (the marks are closed towards the roots). Barycentric and bone weights are
// not looked at; corner indices beyond the geometry's points mark nothing.
std::vector<bool> getAffectedBones(const std::vector<SurfacePoint>& surfacePoints,
                                   const RiggedGeo& riggedGeo);

// Marks the tree's bone when it or a bone below it is marked (children
// first); returns the bone's mark.
bool getAffectedBonesRec(const BonesTree& tree, std::vector<bool>& marks);

namespace detail {

// Replaces every chain of non-bone nodes that each have exactly one
// (non-bone) child by one node with the top node's name and the product of
// their transforms, top first. A node is a bone when its name is a key of
// boneIndices.
void collapseNonBoneNodes(GeoNode& node, const std::map<std::string, std::size_t>& boneIndices);

// Drops every child that is neither a bone nor has children, recursively; a
// node whose children were all dropped stays (now a leaf) until the next
// call. The root always stays.
void removeNonBoneLeaves(GeoNode& node, const std::map<std::string, std::size_t>& boneIndices);

}  // namespace detail
}  // namespace rg
