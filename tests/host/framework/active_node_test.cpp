/*
 * Checks which of several nodes of one class reports itself as active while panels open,
 * selections change and nodes are deleted. The fixture runs the host with one extra op copy and
 * asks the probe about each copy of a node. Asking can itself settle who is active, so the order
 * of the expectations is part of the tests.
 */
#include "tests/host/framework/fixture.h"

namespace hosttest {
namespace {

class ActiveNode : public HostFixture {
 protected:
  ActiveNode() : HostFixture(withCopies(1)) {}

  // The answer of every op copy of the node (they must agree).
  bool active(ndk::testing::NodeRef n) {
    const auto ops = n->ops();
    const bool first = probe->isActive(ops.front());
    for (auto* op : ops) EXPECT_EQ(probe->isActive(op), first) << n->name();
    return first;
  }
  void candidate(ndk::testing::NodeRef n, bool on) {
    host.openPanel(n, on);
    host.select(n, on);
  }
};

TEST_F(ActiveNode, TheOnlyOpenSelectedNodeIsActive) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  candidate(a, true);
  host.openPanel(b, true);  // open but not selected
  EXPECT_TRUE(active(a));
  EXPECT_FALSE(active(b));
}

TEST_F(ActiveNode, LaterNodeWinsAmongCandidatesAndStaysActiveWhenPanelsClose) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  candidate(a, true);
  candidate(b, true);
  EXPECT_TRUE(active(b));
  EXPECT_FALSE(active(a));
  candidate(b, false);
  EXPECT_TRUE(active(a));
  // Now neither node is a candidate, so a keeps the role it took when it was last asked.
  candidate(a, false);
  EXPECT_TRUE(active(a));
  EXPECT_FALSE(active(b));
}

TEST_F(ActiveNode, DeletingTheActiveNodeLetsTheNextAskerBecomeActive) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  auto c = host.createNode("HostFramework");
  candidate(a, true);
  EXPECT_TRUE(active(a));
  host.deleteNode(a);
  // c is asked before b and so takes the free role, although b was created earlier.
  EXPECT_TRUE(active(c));
  EXPECT_FALSE(active(b));
}

TEST_F(ActiveNode, DeletingAnEarlierNodeKeepsTheActiveOne) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  auto c = host.createNode("HostFramework");
  candidate(b, true);
  EXPECT_TRUE(active(b));
  candidate(b, false);
  // b has stopped being a candidate by now, so its answer below rests on remembered state.
  host.deleteNode(a);
  EXPECT_TRUE(active(b));
  EXPECT_FALSE(active(c));
}

}  // namespace
}  // namespace hosttest
