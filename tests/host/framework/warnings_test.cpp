/*
 * Checks the warning area of a node: which warnings its panel shows, and when hidden, ignored or
 * modal ones may appear again. The helpers show and hide warnings inside a knob callback, and the
 * results are read from the panel's knobs, the manager's list of active warnings and the host's
 * dialog log. Time comes from the fixture's own counter, so tests step past a timeout by adding
 * seconds. One manager serves all op copies of a node and remembers what the user hid or ignored
 * there.
 */
#include "tests/host/framework/fixture.h"

namespace hosttest {
namespace {

class Warnings : public HostFixture {
 protected:
  // The plug-in gets the address of the counter, not its value, so a later change to clock is seen
  // at once. Handles are reused so that a new node can take a deleted node's address.
  Warnings() : HostFixture(withCopies(1, /*reuseHandles=*/true)) { probe->setClockSeconds(&clock); }

  // Warning calls run inside a knob callback of the node, as owners run them.
  void show(ndk::testing::NodeRef n, const std::string& key, const std::string& text, unsigned long timeout = 0,
            bool modal = false) {
    asCallback(host, probe, n, [&](DD::Image::Op& op) { probe->showWarning(&op, key, text, timeout, modal); });
  }
  void hide(ndk::testing::NodeRef n, const std::string& key) {
    asCallback(host, probe, n, [&](DD::Image::Op& op) { probe->hideWarning(&op, key); });
  }
  std::vector<std::string> shownKeys(ndk::testing::NodeRef n) {
    std::vector<std::string> keys;
    // The map is ordered by key, so the result is sorted and can be compared with a literal list.
    for (const auto& [k, w] : probe->activeWarnings(ui(n))) keys.push_back(k);
    return keys;
  }
  std::string message(ndk::testing::NodeRef n) { return knob(n, "warning_message")->get_text(); }
  bool visible(ndk::testing::NodeRef n, const char* name) { return knob(n, name)->isVisible(); }
  size_t alerts() const {
    size_t k = 0;
    // The log keeps growing, so callers take the count beforehand and compare the difference.
    for (const auto& d : host.dialogs().log()) k += d.type == '!';
    return k;
  }

  long long clock = 1000;
};

TEST_F(Warnings, PanelShowsWarningsInKeyOrderAsPlainText) {
  auto n = host.createNode("HostFramework");
  EXPECT_FALSE(visible(n, "warning_message"));
  show(n, "B", "second");
  // "A" is shown after "B" but its text comes first in the panel. Quotes, backslashes and the line
  // break must arrive unchanged.
  show(n, "A", "Camera's near plane \"is\" at C:\\tmp\nnext line");
  EXPECT_EQ(message(n), "Camera's near plane \"is\" at C:\\tmp\nnext line\nsecond");
  EXPECT_TRUE(visible(n, "warning_message"));
  EXPECT_TRUE(visible(n, "warning_ignore"));
  EXPECT_FALSE(visible(n, "warning_hide"));  // no timed warning
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

// A warning of one node shown while the host runs a callback of another
// reaches its own node's panel, without the host's Python.
TEST_F(Warnings, AWarningReachesItsOwnNodeWhicheverNodeIsCurrent) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  // The other panel may have a text of its own from the start, so it is compared with this instead
  // of with an empty string.
  const std::string bBefore = message(b);
  host.python().clearCalls();
  asCallback(host, probe, b, [&](DD::Image::Op&) { probe->showWarning(ui(a), "A", "for a", 0, false); });
  EXPECT_EQ(message(a), "for a");
  EXPECT_TRUE(visible(a, "warning_message"));
  EXPECT_EQ(message(b), bBefore);
  EXPECT_FALSE(visible(b, "warning_message"));
  EXPECT_TRUE(callsStartingWith("nuke.thisNode()['warning_message']").empty());
}

TEST_F(Warnings, RequestsBeforeThePanelExistsAreDroppedWithoutUsingTheFirstShowing) {
  auto n = host.createNode("HostEarly");
  EXPECT_TRUE(shownKeys(n).empty());
  // The op's constructor already asked for "EARLY" with a timeout of 100. Had that been recorded
  // as shown at 1000, this call at the same time would be held back.
  show(n, "EARLY", "now", 100);
  EXPECT_EQ(shownKeys(n), std::vector<std::string>{"EARLY"});
}

TEST_F(Warnings, ShowingAnActiveKeyReplacesItsTextEvenInsideItsTimeout) {
  auto n = host.createNode("HostFramework");
  show(n, "MASK2D_FORMAT_MISMATCH", "old", 18000);
  show(n, "MASK2D_FORMAT_MISMATCH", "new", 0);
  const auto active = probe->activeWarnings(ui(n));
  ASSERT_EQ(active.size(), 1u);
  // The text is replaced, but the warning still counts as timed although the second call passed 0.
  EXPECT_EQ(active.at("MASK2D_FORMAT_MISMATCH"), std::make_pair(std::string("new"), true));
  EXPECT_EQ(message(n), "new");
}

TEST_F(Warnings, LaterHidesTimedWarningsUntilTheirTimeoutHasPassed) {
  auto n = host.createNode("HostFramework");
  show(n, "PLAIN", "plain");
  EXPECT_FALSE(visible(n, "warning_hide"));
  show(n, "TIMED", "timed", 10);
  EXPECT_TRUE(visible(n, "warning_hide"));
  host.press(n, "warning_hide");
  EXPECT_EQ(shownKeys(n), std::vector<std::string>{"PLAIN"});
  EXPECT_FALSE(visible(n, "warning_hide"));
  clock += 1;
  show(n, "TIMED", "timed", 10);
  EXPECT_EQ(shownKeys(n), std::vector<std::string>{"PLAIN"});
  // The warning was first shown at 1000 and the clock is now 1010, so the end of the timeout is
  // included. The refused call at 1001 did not restart the wait; otherwise it would last until
  // 1011.
  clock += 9;  // ten seconds after it was shown
  show(n, "TIMED", "timed", 10);
  EXPECT_EQ(shownKeys(n), (std::vector<std::string>{"PLAIN", "TIMED"}));
}

TEST_F(Warnings, IgnoredKeysNeverReturnAndHidingTheLastHidesTheArea) {
  auto n = host.createNode("HostFramework");
  show(n, "RENDER_WARNING_NEAR", "near");
  show(n, "RENDER_WARNING_FAR", "far", 5);
  host.press(n, "warning_ignore");
  EXPECT_TRUE(shownKeys(n).empty());
  for (const char* k : {"warning_message", "warning_hide", "warning_ignore"}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(visible(n, k));
  }
  // Far beyond the 5 seconds of the timed warning, which separates ignoring from hiding for a
  // while.
  clock += 1000000;
  show(n, "RENDER_WARNING_NEAR", "near");
  show(n, "RENDER_WARNING_FAR", "far", 5);
  EXPECT_TRUE(shownKeys(n).empty());
  // Ignoring works by key, so a key not seen before still brings the area back.
  show(n, "OTHER", "other");
  EXPECT_TRUE(visible(n, "warning_message"));
  hide(n, "OTHER");
  EXPECT_FALSE(visible(n, "warning_message"));
  EXPECT_EQ(message(n), "other");  // kept, invisibly
}

TEST_F(Warnings, HugeTimeoutSaturatesInsteadOfWrapping) {
  auto n = host.createNode("HostFramework");
  // In wrapping arithmetic 1000 + ~0ul would be 999, a time already past, and the warning would
  // return at once.
  show(n, "HUGE", "h", ~0ul);
  EXPECT_EQ(shownKeys(n), std::vector<std::string>{"HUGE"});
  // It has to leave the active list first, since showing an active key replaces its text whatever
  // its timeout.
  hide(n, "HUGE");
  clock += 100000000;
  show(n, "HUGE", "h", ~0ul);
  EXPECT_TRUE(shownKeys(n).empty());
}

TEST_F(Warnings, ModalWarningIsADialogOncePerClassAndKey) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  auto other = host.createNode("HostOther");
  const size_t before = alerts();
  show(a, "MODAL_ONCE", "it's modal", 0, true);
  ASSERT_EQ(alerts(), before + 1);
  EXPECT_EQ(host.dialogs().log().back().text, "it's modal");
  EXPECT_TRUE(shownKeys(a).empty());
  // The same class and key on a second node opens no second dialog; the warning goes to that
  // node's panel instead. The other class below starts afresh.
  show(b, "MODAL_ONCE", "it's modal", 0, true);
  EXPECT_EQ(alerts(), before + 1);
  EXPECT_EQ(shownKeys(b), std::vector<std::string>{"MODAL_ONCE"});
  show(other, "MODAL_ONCE", "it's modal", 0, true);
  EXPECT_EQ(alerts(), before + 2);
}

TEST_F(Warnings, CopiesShareOneManagerAndANewNodeAtAReusedHandleGetsAFreshOne) {
  auto a = host.createNode("HostFramework");
  const auto ops = a->ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(probe->warningsManager(ops[0]), probe->warningsManager(ops[1]));
  show(a, "K", "k");
  // Ignoring "K" leaves a mark in the old node's manager. If the new node inherited that manager,
  // "K" would stay hidden.
  host.press(a, "warning_ignore");
  const void* handle = a;
  host.deleteNode(a);
  auto b = host.createNode("HostFramework");
  // Without the same address the rest would prove nothing, so the test stops here.
  ASSERT_EQ(static_cast<const void*>(b), handle);
  show(b, "K", "k");
  EXPECT_EQ(shownKeys(b), std::vector<std::string>{"K"});
}

TEST_F(Warnings, ManagerOutlivesTheOpCopyThatMadeIt) {
  auto n = host.createNode("HostTransient");
  const size_t before = alerts();
  show(n, "TRANSIENT_MODAL", "modal", 0, true);
  EXPECT_EQ(alerts(), before + 1);
  // The first call took the dialog path; the second must reach the panel, so both use the manager
  // after its creator is gone.
  show(n, "TRANSIENT_MODAL", "modal", 0, true);
  EXPECT_EQ(shownKeys(n), std::vector<std::string>{"TRANSIENT_MODAL"});
  EXPECT_EQ(message(n), "modal");
}

}  // namespace
}  // namespace hosttest
