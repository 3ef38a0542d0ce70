/*
 * Checks how the lifetime of a cn::Undo object becomes steps in the host's undo history. A group
 * is opened, knobs are added to it and changed, and closing it leaves one entry with the text of
 * each knob before and after. Each group that gained a knob takes the next value of a process-wide
 * counter, which selects the identifier of its entry. Tests therefore read the counter before
 * opening a group and compare relative to it.
 */
#include "host/framework/undo.h"

#include "tests/host/framework/fixture.h"

namespace hosttest {
namespace {

class UndoGrouping : public HostFixture {
 protected:
  // A cn::Undo living in the test plug-in.
  struct Group {
    explicit Group(const Probe* p) : probe(p), undo(p->newUndo()) {}
    ~Group() { close(); }
    void add(DD::Image::Knob* k) { probe->addKnob(undo, k); }
    // Clearing the pointer lets an early close and the destructor both run while the object is
    // deleted once. After close, add must not be called, since it would pass on a null group.
    void close() {
      if (undo) probe->deleteUndo(undo);
      undo = nullptr;
    }
    const Probe* probe;
    void* undo;
  };

  std::vector<std::string> knobsOf(const ndk::UndoManager::Entry& e) const {
    std::vector<std::string> names;
    for (const auto& k : e.knobs) names.push_back(k.knobName);
    return names;
  }
};

TEST_F(UndoGrouping, KnobsOfOneGroupAreOneHostStepUndoneAndRedoneTogether) {
  auto n = host.createNode("HostFramework");
  const unsigned counter = probe->undoCounter();
  {
    Group g(probe);
    // Each knob joins before its value changes, because joining is what fixes the state that undo
    // returns to.
    g.add(knob(n, "a"));
    knob(n, "a")->set_value(1.5);
    g.add(knob(n, "keyframes"));
    probe->kfAdd(knob(n, "keyframes"), 7.0);
    g.add(knob(n, "b"));
    knob(n, "b")->set_value(-2.0);
  }
  const auto& entries = host.undoEntries();
  ASSERT_EQ(entries.size(), 1u);
  // The entry uses the counter's value from before the group, and the counter has moved on by one
  // afterwards, wrapping at 65536.
  EXPECT_EQ(entries[0].id, probe->undoIdentifier(counter));
  EXPECT_EQ(knobsOf(entries[0]), (std::vector<std::string>{"a", "keyframes", "b"}));
  EXPECT_EQ(probe->undoCounter(), (counter + 1) % 65536);
  EXPECT_FALSE(knob(n, "a")->recordingUndo());

  ASSERT_TRUE(host.undo());
  EXPECT_EQ(knob(n, "a")->get_value(), 0.0);
  EXPECT_EQ(knob(n, "b")->get_value(), 0.0);
  EXPECT_TRUE(probe->kfKeys(knob(n, "keyframes")).empty());
  ASSERT_TRUE(host.redo());
  EXPECT_EQ(knob(n, "a")->get_value(), 1.5);
  EXPECT_EQ(knob(n, "b")->get_value(), -2.0);
  EXPECT_EQ(probe->kfKeys(knob(n, "keyframes")), std::vector<double>{7.0});
}

TEST_F(UndoGrouping, SameKnobTwiceJoinsOnceAndKeepsBothChanges) {
  auto n = host.createNode("HostFramework");
  const unsigned counter = probe->undoCounter();
  {
    Group g(probe);
    g.add(knob(n, "a"));
    knob(n, "a")->set_value(1.0);
    // Joining again must not take a new starting state. The entry runs from "0" to "2"; a second
    // capture would have made it start at "1".
    g.add(knob(n, "a"));
    knob(n, "a")->set_value(2.0);
  }
  const auto& entries = host.undoEntries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].knobs.size(), 1u);
  EXPECT_EQ(entries[0].knobs[0].before, "0");
  EXPECT_EQ(entries[0].knobs[0].after, "2");
  EXPECT_EQ(probe->undoCounter(), (counter + 1) % 65536);
}

TEST_F(UndoGrouping, EmptyGroupLeavesCounterAndHistoryAlone) {
  host.createNode("HostFramework");
  // Two empty groups follow, and neither may use up an identifier or leave an entry.
  const unsigned counter = probe->undoCounter();
  { Group g(probe); }
  { Group g(probe); }
  EXPECT_EQ(probe->undoCounter(), counter);
  EXPECT_TRUE(host.undoEntries().empty());
}

TEST_F(UndoGrouping, InnerGroupSplitsOuterIntoSeparateSteps) {
  auto n = host.createNode("HostFramework");
  const unsigned counter = probe->undoCounter();
  {
    Group outer(probe);
    outer.add(knob(n, "a"));
    knob(n, "a")->set_value(1.0);
    {
      Group inner(probe);
      // Constructing the inner group closed the outer one's knob at once.
      EXPECT_FALSE(knob(n, "a")->recordingUndo());
      inner.add(knob(n, "b"));
      knob(n, "b")->set_value(2.0);
    }
    // The outer group is still usable after the inner one has ended, but its first step is closed.
    // Adding "c" opens a new step, so the identifiers run counter, counter + 1, counter + 2 for a,
    // b and c.
    outer.add(knob(n, "c"));
    knob(n, "c")->set_value(3.0);
  }
  const auto& entries = host.undoEntries();
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"a", "b", "c"};
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(knobsOf(entries[i]), std::vector<std::string>{names[i]});
    EXPECT_EQ(entries[i].id, probe->undoIdentifier(counter + i));
  }
  // One undo takes back the last step alone: c returns to 0 while b keeps its 2.
  EXPECT_TRUE(host.undo());
  EXPECT_EQ(knob(n, "c")->get_value(), 0.0);
  EXPECT_EQ(knob(n, "b")->get_value(), 2.0);
}

TEST_F(UndoGrouping, KeyframeKnobRecordingInGroupOpensNoStepOfItsOwn) {
  auto n = host.createNode("HostFramework");
  {
    Group g(probe);
    g.add(knob(n, "keyframes"));
    // Outside a group, each of these three calls would record its own step. Here they merge into
    // one, from the empty list to "2", as key 1 is added and removed again.
    probe->kfAdd(knob(n, "keyframes"), 1.0);
    probe->kfAdd(knob(n, "keyframes"), 2.0);
    probe->kfRemove(knob(n, "keyframes"), 1.0);
  }
  const auto& entries = host.undoEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].knobs[0].before, "");
  EXPECT_EQ(entries[0].knobs[0].after, "2");
}

TEST_F(UndoGrouping, CounterWrapsAfter65536GroupsAndReusesTheFirstIdentifier) {
  auto n = host.createNode("HostTiny");
  DD::Image::Knob* a = knob(n, "a");
  const unsigned start = probe->undoCounter();
  const void* first = probe->undoIdentifier(start);
  // Identifiers are compared by address. Neighbouring ones must differ, or the match after the
  // wrap would prove nothing.
  EXPECT_NE(probe->undoIdentifier(start + 1), first);
  for (int i = 0; i < 65536; ++i) {
    Group g(probe);
    // An empty group would not move the counter, so each pass has to add a knob.
    g.add(a);
  }
  EXPECT_EQ(probe->undoCounter(), start);
  {
    Group g(probe);
    g.add(a);
    a->set_value(4.0);
  }
  const auto& entries = host.undoEntries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().id, first);
}

}  // namespace
}  // namespace hosttest
