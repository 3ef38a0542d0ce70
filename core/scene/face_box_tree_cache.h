#pragma once

#include <cstdint>
#include <memory>

#include "core/scene/face_box_tree.h"

namespace rg {
class Geo;
}

namespace cn::scene {

// Keeps the FaceBoxTree of a geometry asked for again and again (a rigid
// mesh over a clip) and none for one that changes from view to view (a
// deforming one): the tree is built the first time a geometry is asked
// for, and dropped when other points or faces are; after that, a tree is
// built only the second time in a row the same points and faces are asked
// for. One thread at a time.
class FaceBoxTreeCache {
 public:
  // The tree built from geo, or null on its first sighting after a change
  // of geometry. Recognising
  // the geometry costs one pass over its points and corners
  // (FaceBoxTree::fingerprintOf); the tree is valid until the next call.
  const FaceBoxTree* treeFor(const rg::Geo& geo);

 private:
  std::unique_ptr<FaceBoxTree> tree_;
  bool changed_ = false;  // a tree has been dropped
  bool seen_ = false;
  std::uint64_t lastSeen_ = 0;
};

}  // namespace cn::scene
