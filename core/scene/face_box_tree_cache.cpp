/*
 * Takes one fingerprint per call to choose between reusing, building and dropping the tree.
 */
#include "core/scene/face_box_tree_cache.h"

namespace cn::scene {

const FaceBoxTree* FaceBoxTreeCache::treeFor(const rg::Geo& geo) {
  const std::uint64_t fingerprint = FaceBoxTree::fingerprintOf(geo);
  if (tree_ && tree_->fingerprint() == fingerprint) return tree_.get();
  // Asked for A, A, B, B, it builds, reuses, returns null, then builds.
  if ((!changed_ && !tree_) || (seen_ && lastSeen_ == fingerprint)) {
    tree_ = std::make_unique<FaceBoxTree>(geo);
    return tree_.get();
  }
  changed_ = true;
  tree_.reset();
  seen_ = true;
  lastSeen_ = fingerprint;
  return nullptr;
}

}  // namespace cn::scene
