#include "core/rigged/bones_tree.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "core/rigged/geo_node.h"

namespace rg {
namespace {

// Gathers the trees of `node` into `out`: a non-bone node is transparent and
// lets its bones land in `out`; a bone node contributes one tree holding the
// trees gathered from its children.
void gatherBones(const std::map<std::string, std::size_t>& boneIndices, const GeoNode& node,
                 std::vector<BonesTree>& out) {
  const auto it = boneIndices.find(node.name());
  if (it == boneIndices.end()) {
    for (std::size_t c = 0; c < node.childrenCount(); ++c)
      gatherBones(boneIndices, node.child(c), out);
    return;
  }
  std::vector<BonesTree> below;
  for (std::size_t c = 0; c < node.childrenCount(); ++c)
    gatherBones(boneIndices, node.child(c), below);
  BonesTree tree(it->second);
  for (const auto& child : below) tree.addChild(child);
  out.push_back(std::move(tree));
}

}  // namespace

void BonesTree::addChild(const BonesTree& tree) {
  children_.push_back(boost::make_shared<const BonesTree>(tree));
}

void BonesTree::swap(BonesTree& other) noexcept {
  std::swap(boneIdx_, other.boneIdx_);
  children_.swap(other.children_);
}

std::vector<BonesTree> buildBonesForest(const std::map<std::string, std::size_t>& boneIndices,
                                        const GeoNode& root) {
  std::vector<BonesTree> forest;
  gatherBones(boneIndices, root, forest);
  return forest;
}

}  // namespace rg
