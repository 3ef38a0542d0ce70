/*
 * Judges undo and redo by what they leave behind: the number of steps, the knobs each step names,
 * and the values that come back. Steps are made by user edits, by groups opened with add_to_undo
 * and new_undo, by a knob's own named steps and by table edits. The undo manager is a single
 * shared instance, so tests that loop over cases clear it before each one. Undo moves a step to
 * the redo list, and a new edit empties that list.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndk/Table_KnobI.h"
#include "ndk/UndoManager.h"
#include "tests/ndk/fixture.h"

namespace ndktest {
namespace {

using DD::Image::Knob;

// Gives each test one fresh NdkKnobs node. Creating it records no undo step, so the tests count
// entries from zero. Its knobs start at d = 0.5 and i = 3, the values that a full undo must reach.
class UndoTest : public HostTest {
 protected:
  UndoTest() { n = host.createNode("NdkKnobs"); }
  // Names the knobs of step i in recorded order; step 0 is the oldest. The index is not checked,
  // so assert the number of entries first.
  std::vector<std::string> entryKnobs(size_t i) const {
    std::vector<std::string> names;
    for (auto& s : host.undoEntries()[i].knobs) names.push_back(s.knobName);
    return names;
  }
  ndk::testing::NodeRef n = nullptr;
};

// Deleting a node drops every undo and redo step that names its knobs;
// the steps of other nodes stay and still undo.
TEST_F(UndoTest, DeletingANodeDropsItsStepsAndKeepsTheOthers) {
  // Three steps are recorded: other's d, n's d and n's i. The undo moves the last to the redo
  // list, so the deletion has a step of n to drop from each list.
  ndk::testing::NodeRef other = host.createNode("NdkKnobs");
  host.setValue(other, "d", 4.0);
  host.setValue(n, "d", 2.0);
  host.setValue(n, "i", 7.0);
  ASSERT_TRUE(host.undo());  // n's i edit moves to the redo list
  ASSERT_EQ(host.undoEntries().size(), 2u);
  // Copied now, since n may not be used once the node is deleted.
  const std::string gone = n->name();
  host.deleteNode(n);
  n = nullptr;
  ASSERT_EQ(host.undoEntries().size(), 1u);
  for (const auto& s : host.undoEntries()[0].knobs) EXPECT_NE(s.nodeName, gone);
  EXPECT_FALSE(host.redo());
  EXPECT_TRUE(host.undo());
  // The surviving step still works and takes d back from 4 to its default 0.5.
  EXPECT_EQ(knob(other, "d")->get_value(), 0.5);
  EXPECT_FALSE(host.undo());
}

// Two edits of the same knob are not merged: d goes 0.5, 2, 3 and each undo takes back one of
// them.
TEST_F(UndoTest, UserEditsAreOneStepEachAndUndoDispatchesKnobChanged) {
  host.setValue(n, "d", 2.0);
  host.setValue(n, "d", 3.0);
  ASSERT_EQ(host.undoEntries().size(), 2u);
  EXPECT_EQ(host.undoEntries()[1].label, n->name() + ".d");

  bool sawUndoFlag = false;
  host.progress();  // (no progress here)
  // The edits above may have dispatched too, so the check looks for exactly one more entry after
  // the undo.
  const size_t dispatchedBefore = n->knobChangedLog().size();
  EXPECT_TRUE(host.undo());
  EXPECT_EQ(knob(n, "d")->get_value(), 2.0);
  EXPECT_EQ(fields(n->uiOp()).d, 2.0);  // stored after restoring
  ASSERT_EQ(n->knobChangedLog().size(), dispatchedBefore + 1);
  EXPECT_EQ(n->knobChangedLog().back().first, "d");
  (void)sawUndoFlag;

  EXPECT_TRUE(host.redo());
  EXPECT_EQ(knob(n, "d")->get_value(), 3.0);
  // From 3 again, two undos lead through 2 to the default 0.5, and the third finds nothing left.
  EXPECT_TRUE(host.undo());
  EXPECT_TRUE(host.undo());
  EXPECT_EQ(knob(n, "d")->get_value(), 0.5);
  EXPECT_FALSE(host.undo());

  host.setValue(n, "i", 1.0);  // a new step drops what could be redone
  EXPECT_FALSE(host.redo());
}

// Plug-in code that throws during undo or redo (here knob_changed) leaves
// the manager usable: the flag is cleared, the step moves, and later undo,
// redo and new steps work.
TEST_F(UndoTest, ThrowingKnobChangedLeavesUndoWorking) {
  // The edit of i lies between two edits of d, so the newest step is one that throws and the step
  // below it is not.
  host.setValue(n, "d", 2.0);
  host.setValue(n, "i", 5.0);
  host.setValue(n, "d", 3.0);
  fields(n->uiOp()).throwOnChangeOfD = true;
  EXPECT_THROW(host.undo(), std::runtime_error);
  EXPECT_FALSE(Knob::doingUndoRedo());
  EXPECT_EQ(knob(n, "d")->get_value(), 2.0);
  EXPECT_EQ(fields(n->uiOp()).d, 2.0);  // stored despite the failure
  // One of three steps has moved to the redo list although the undo threw; otherwise the redo
  // below would have nothing to run.
  EXPECT_EQ(host.undoEntries().size(), 2u);
  EXPECT_THROW(host.redo(), std::runtime_error);
  EXPECT_FALSE(Knob::doingUndoRedo());
  EXPECT_EQ(knob(n, "d")->get_value(), 3.0);

  fields(n->uiOp()).throwOnChangeOfD = false;
  EXPECT_TRUE(host.undo());
  EXPECT_TRUE(host.undo());  // the step of i
  EXPECT_EQ(knob(n, "i")->get_value(), 3.0);
  EXPECT_TRUE(host.redo());
  EXPECT_EQ(knob(n, "i")->get_value(), 5.0);
  host.setValue(n, "scale", 4.0);  // new steps are recorded again
  // Two undos and one redo leave the steps d = 2 and i = 5. The edit of scale makes three and
  // drops the undone d = 3.
  EXPECT_EQ(host.undoEntries().size(), 3u);
  EXPECT_EQ(host.undoEntries().back().label, n->name() + ".scale");
}

TEST_F(UndoTest, GroupsJoinBySameIdentifierAndSealOtherwise) {
  struct Case {
    const char* what;
    std::vector<int> ids;  // one group per element, joining knob d and i
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"same id joins the open step", {1, 1}, 1},
      {"another id seals it", {1, 2}, 2},
      {"an id used again after another is a new step", {1, 2, 1}, 3},
  };
  // Only the addresses of these elements matter: new_undo tells groups apart by pointer, not by
  // content.
  static const char ids[4] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ndk::UndoManager::instance().clear();
    for (int id : c.ids) {
      // Both knobs join before either leaves, and they leave in reverse order, so the second
      // knob's part is nested in the first's. Each add_to_undo needs its stop_add_to_undo.
      for (const char* name : {"d", "i"}) {
        Knob* k = knob(n, name);
        k->add_to_undo();
        // The cast picks the overload that takes an identifier; a plain const char* would be taken
        // as a step name.
        k->new_undo(static_cast<const void*>(ids + id));
        k->set_value(k->get_value() + 1);
      }
      for (const char* name : {"i", "d"}) {
        knob(n, name)->changed();
        knob(n, name)->stop_add_to_undo();
      }
    }
    EXPECT_EQ(host.undoEntries().size(), c.entries);
    // Where two groups join, the step still lists each knob once: d, i and not d, i, d, i.
    EXPECT_EQ(entryKnobs(0), (std::vector<std::string>{"d", "i"}));
  }
}

// Each press adds 1 to both knobs. Five presses take i from 3 to 8, and one undo takes back a
// whole press: i to 7 and d to 0.5 + 4 = 4.5.
TEST_F(UndoTest, AGroupFromKnobChangedUndoesAsOneStep) {
  for (int press = 0; press < 5; ++press) host.press(n, "group_edit");
  ASSERT_EQ(host.undoEntries().size(), 5u);  // identifiers wrap, steps stay apart
  EXPECT_EQ(entryKnobs(4), (std::vector<std::string>{"d", "i"}));
  EXPECT_EQ(knob(n, "i")->get_value(), 8.0);
  EXPECT_TRUE(host.undo());
  EXPECT_EQ(knob(n, "i")->get_value(), 7.0);
  EXPECT_EQ(knob(n, "d")->get_value(), 4.5);
}

TEST_F(UndoTest, KnobsThatCannotBeUndone) {
  struct Case {
    const char* knob;
  };
  // One knob is flagged NO_UNDO, the other has no script form to restore from. Both are tried with
  // an identifier and with a named step, and neither may leave an entry.
  for (const Case& c : std::vector<Case>{{"no_undo"}, {"_store"}}) {
    SCOPED_TRACE(c.knob);
    ndk::UndoManager::instance().clear();
    Knob* k = knob(n, c.knob);
    k->add_to_undo();
    k->new_undo(static_cast<const void*>(k));
    k->changed();
    k->stop_add_to_undo();
    k->new_undo("named");
    k->changed();
    EXPECT_TRUE(host.undoEntries().empty());
  }
  host.setValue(n, "no_undo", 2.0);  // a user edit of a NO_UNDO knob
  EXPECT_TRUE(host.undoEntries().empty());
  EXPECT_EQ(knob(n, "no_undo")->get_value(), 2.0);
}

// The keys go {}, {5}, {5, 6}. Adding 5 twice leaves the set as it was, so two steps are recorded,
// not three.
TEST_F(UndoTest, NamedStepOfOneKnobEndsAtItsNextChange) {
  Knob* keys = knob(n, "keys");
  probe->addKey(keys, 5);
  probe->addKey(keys, 5);  // no change, no step
  probe->addKey(keys, 6);
  ASSERT_EQ(host.undoEntries().size(), 2u);
  EXPECT_TRUE(host.undo());
  EXPECT_EQ(*probe->keys(keys), (std::set<double>{5}));
  EXPECT_TRUE(host.undo());
  EXPECT_TRUE(probe->keys(keys)->empty());
  EXPECT_TRUE(host.redo());
  EXPECT_EQ(*probe->keys(keys), (std::set<double>{5}));
}

TEST_F(UndoTest, TableEditsUndoTheWholeTable) {
  auto edit = host.table(n, "table");
  edit.addRow();
  edit.editText(0, 1, "track one");
  edit.editCell(0, 2, 12.5, 3.0);
  // This reference is used across the undos below: they restore the contents of the same table
  // object rather than replacing it.
  DD::Image::Table_KnobI& t = edit.table();
  EXPECT_EQ(t.lastChangeCode(), 2);
  EXPECT_EQ(t.changedCells(), (std::set<std::pair<int, int>>{{0, 2}}));
  EXPECT_TRUE(t.isKeyAt(0, 2, 3.0));
  ASSERT_EQ(host.undoEntries().size(), 3u);
  EXPECT_TRUE(host.undo());
  EXPECT_FALSE(t.isAnimated(0, 2));
  // Undoing the cell edit brings back the table as it was just before it, so the text from the
  // earlier step is still there.
  EXPECT_EQ(t.cellString(0, 1), "track one");
  EXPECT_TRUE(host.undo());
  EXPECT_TRUE(host.undo());
  EXPECT_EQ(t.rowCount(), 0);
  // The last undo removes the added row but leaves the four columns, which no step had changed.
  EXPECT_EQ(t.columnCount(), 4);
}

}  // namespace
}  // namespace ndktest
