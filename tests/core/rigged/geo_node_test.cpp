/*
 * Checks how GeoNode and BonesTree behave as values, and how buildBonesForest reduces a tree of
 * named nodes to the bones in it. GeoNode copies own their whole subtree, whereas BonesTree copies
 * point at the same children. Forests are compared as text, in which both nesting and sibling
 * order count.
 */
#include "core/rigged/geo_node.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rigged/bones_tree.h"
#include "tests/core/rigged/rig_fixtures.h"

namespace rg {
namespace {

using test::translation;

// Flattens a forest into "b(children...)" text for compact comparisons.
std::string describe(const BonesTree& tree) {
  // A leaf is its bare index; bone 0 with leaf children 1 and 2 gives 0(1 2).
  std::string s = std::to_string(tree.boneIdx());
  if (tree.childrenCount() == 0) return s;
  s += "(";
  for (std::size_t c = 0; c < tree.childrenCount(); ++c)
    s += (c ? " " : "") + describe(tree.child(c));
  return s + ")";
}

std::string describe(const std::vector<BonesTree>& forest) {
  std::string s;
  for (std::size_t i = 0; i < forest.size(); ++i) s += (i ? " " : "") + describe(forest[i]);
  return s;
}

GeoNode node(const std::string& name) { return GeoNode(name, glm::mat4(1.0f)); }

TEST(GeoNode, CopiesAreDeep) {
  GeoNode grandchild("grandchild", translation({1, 0, 0}));
  GeoNode child = node("child");
  child.addChild(grandchild);
  GeoNode source = node("root");
  source.addChild(child);

  GeoNode copy(source);
  // Writes two levels down, where a copy that duplicated only the top node would still reach the
  // source's grandchild.
  copy.child(0).child(0).transform() = translation({5, 5, 5});
  EXPECT_EQ(source.child(0).child(0).transform(), translation({1, 0, 0}));

  GeoNode assigned = node("other");
  assigned = source;
  assigned.child(0).child(0).transform() = translation({7, 7, 7});
  EXPECT_EQ(source.child(0).child(0).transform(), translation({1, 0, 0}));
  EXPECT_EQ(assigned.name(), "root");

  // addChild copies its argument too.
  grandchild.transform() = translation({9, 9, 9});
  EXPECT_EQ(source.child(0).child(0).transform(), translation({1, 0, 0}));
}

TEST(GeoNode, AssigningOwnDescendantKeepsItWhole) {
  GeoNode leaf("leaf", translation({3, 0, 0}));
  GeoNode middle("middle", translation({2, 0, 0}));
  middle.addChild(leaf);
  GeoNode root("root", translation({1, 0, 0}));
  root.addChild(middle);

  // The right-hand side lives inside root's own child list, so an assignment that dropped the old
  // children before reading it would lose the name, transform and leaf.
  root = root.child(0);
  EXPECT_EQ(root.name(), "middle");
  EXPECT_EQ(root.transform(), translation({2, 0, 0}));
  ASSERT_EQ(root.childrenCount(), 1u);
  EXPECT_EQ(root.child(0).name(), "leaf");

  // The same hazard with a move: the source is still owned by the node being overwritten.
  root = std::move(root.child(0));
  EXPECT_EQ(root.name(), "leaf");
  EXPECT_EQ(root.childrenCount(), 0u);

  GeoNode& self = root;
  root = self;
  EXPECT_EQ(root.name(), "leaf");
}

TEST(GeoNode, CopyChildrenAppendsAfterExisting) {
  GeoNode target = node("target");
  target.addChild(node("a"));
  GeoNode other = node("other");
  other.addChild(node("b"));
  other.addChild(node("c"));

  target.copyChildren(other);
  ASSERT_EQ(target.childrenCount(), 3u);
  EXPECT_EQ(target.child(0).name(), "a");
  EXPECT_EQ(target.child(1).name(), "b");
  EXPECT_EQ(target.child(2).name(), "c");

  // The list being read is also the list that grows, so the copy must stop at the 3 children
  // present at the start; child 5 is then the second c.
  target.copyChildren(target);  // from itself: doubles the list once
  ASSERT_EQ(target.childrenCount(), 6u);
  EXPECT_EQ(target.child(5).name(), "c");
}

TEST(BonesForest, WorkedExample) {
  // root: hips (0) [spine (1), hips_end, legs [leg (2)]], prop [handle (3)]
  GeoNode legs = node("legs");
  legs.addChild(node("leg"));
  GeoNode hips = node("hips");
  hips.addChild(node("spine"));
  hips.addChild(node("hips_end"));
  hips.addChild(legs);
  GeoNode prop = node("prop");
  prop.addChild(node("handle"));
  GeoNode root = node("root");
  root.addChild(hips);
  root.addChild(prop);
  const std::map<std::string, std::size_t> names{
      {"hips", 0}, {"spine", 1}, {"leg", 2}, {"handle", 3}};

  // hips_end is no bone and vanishes; legs is no bone either, so leg moves up to be a child of
  // hips; prop is dropped and handle becomes the root of a second tree.
  EXPECT_EQ(describe(buildBonesForest(names, root)), "0(1 2) 3");
}

TEST(BonesForest, Cases) {
  GeoNode deep = node("between");  // a non-bone node with two bones below it
  GeoNode inner = node("x");
  inner.addChild(node("b2"));
  deep.addChild(inner);
  deep.addChild(node("b3"));
  GeoNode bone = node("b1");
  bone.addChild(node("leaf"));
  bone.addChild(deep);
  GeoNode root = node("root");
  root.addChild(bone);
  root.addChild(node("b1"));  // the same bone on a second node

  // Bone 2 lies two non-bone nodes below b1 and bone 3 one, yet both become direct children of 1.
  // Index 0 has no node and so does not show up.
  const std::map<std::string, std::size_t> names{{"b1", 1}, {"b2", 2}, {"b3", 3}, {"unused", 0}};
  const std::map<std::string, std::size_t> none;
  const std::map<std::string, std::size_t> others{{"nobody", 0}};
  const struct {
    const char* name;
    const std::map<std::string, std::size_t>* names;
    std::string expected;
  } cases[] = {
      {"bones through non-bone nodes, depth first, repeated name twice", &names, "1(2 3) 1"},
      {"empty map", &none, ""},
      {"no node is a bone", &others, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(buildBonesForest(*c.names, root)), c.expected);
  }
}

TEST(BonesTree, CopiesShareSubtrees) {
  BonesTree leaf(2);
  BonesTree tree(1);
  tree.addChild(leaf);
  const BonesTree copy = tree;
  EXPECT_EQ(&copy.child(0), &tree.child(0));

  BonesTree other(7);
  // tree takes the childless 7 and other takes bone 1 with its child; copy, made earlier, still
  // shares that child.
  other.swap(tree);
  EXPECT_EQ(tree.boneIdx(), 7u);
  EXPECT_EQ(tree.childrenCount(), 0u);
  EXPECT_EQ(&other.child(0), &copy.child(0));
}

}  // namespace
}  // namespace rg
