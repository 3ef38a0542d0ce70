#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

namespace rg {

class GeoNode;

namespace detail {
void collapseNonBoneNodes(GeoNode& node, const std::map<std::string, std::size_t>& boneIndices);
void removeNonBoneLeaves(GeoNode& node, const std::map<std::string, std::size_t>& boneIndices);
}  // namespace detail

// One node of a scene-node tree: a name, the transform parentFromNode
// (column-major, points move as M * (p, 1)) and the child nodes in traversal
// order. A node is a bone when its name is a key of the rigged geometry's
// bone-name map (exact, case-sensitive).
//
// Every child belongs to exactly one parent: copying (construction,
// assignment, addChild, copyChildren) always creates new nodes recursively,
// so two trees never share a node and changing a copy never changes its
// source. Children are held by Boost shared pointers only for cheap
// reallocation of the child list.
class GeoNode {
 public:
  GeoNode() = default;
  GeoNode(const std::string& name, const glm::mat4& transform);
  GeoNode(const GeoNode& other);
  GeoNode(GeoNode&& other) noexcept = default;
  ~GeoNode();

  // Builds the complete deep copy of `other` first and then swaps it in, so
  // assigning one of this node's own descendants is safe.
  GeoNode& operator=(const GeoNode& other);
  GeoNode& operator=(GeoNode&& other) noexcept;

  void swap(GeoNode& other) noexcept;

  const std::string& name() const { return name_; }
  glm::mat4& transform() { return transform_; }
  const glm::mat4& transform() const { return transform_; }

  std::size_t childrenCount() const { return children_.size(); }
  // No bounds check: index < childrenCount().
  GeoNode& child(std::size_t index) { return *children_[index]; }
  const GeoNode& child(std::size_t index) const { return *children_[index]; }

  // Appends a new node that is a deep copy of `node`.
  void addChild(const GeoNode& node);
  // Appends deep copies of all of other's children after the existing ones.
  void copyChildren(const GeoNode& other);

 private:
  friend void detail::collapseNonBoneNodes(GeoNode&, const std::map<std::string, std::size_t>&);
  friend void detail::removeNonBoneLeaves(GeoNode&, const std::map<std::string, std::size_t>&);

  std::string name_;
  glm::mat4 transform_{1.0f};
  std::vector<boost::shared_ptr<GeoNode>> children_;
};

inline void swap(GeoNode& a, GeoNode& b) noexcept { a.swap(b); }

}  // namespace rg
