#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace rg {

class GeoNode;

// The bone hierarchy reduced to bone indices. Subtrees are immutable once
// added and shared between copies: copying a BonesTree copies its index and
// its child pointers only.
class BonesTree {
 public:
  explicit BonesTree(std::size_t boneIdx) : boneIdx_(boneIdx) {}

  std::size_t boneIdx() const { return boneIdx_; }
  std::size_t childrenCount() const { return children_.size(); }
  // No bounds check: index < childrenCount().
  const BonesTree& child(std::size_t index) const { return *children_[index]; }

  // Appends a new const copy of `tree`; tree's own subtrees are shared.
  void addChild(const BonesTree& tree);

  void swap(BonesTree& other) noexcept;

 private:
  std::size_t boneIdx_;
  std::vector<boost::shared_ptr<const BonesTree>> children_;
};

// The bones forest of a node tree: one tree per bone node, whose children are
// the nearest bone nodes below it (through any number of non-bone nodes), in
// depth-first order; bones without a bone ancestor are the roots, in the
// order met. Bone names that no node carries are absent; a name carried by
// several nodes appears once per node.
std::vector<BonesTree> buildBonesForest(const std::map<std::string, std::size_t>& boneIndices,
                                        const GeoNode& root);

}  // namespace rg
