/*
 * Nodes are filled by edits or script text, written out again and reloaded, and the results are
 * compared as text, as typed op fields and as the host's error lists. Knob-level tests use
 * from_script and to_script; graph-level tests use saveScript and loadScript. Failures come in two
 * grades: a bad knob value is reported and the load reads on, while a malformed script throws and
 * leaves the graph alone. A load replaces the graph, so nodes have to be looked up again by name
 * afterwards.
 */
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndk/Script.h"
#include "ndk/Table_KnobI.h"
#include "tests/ndk/fixture.h"

namespace ndktest {
namespace {

using DD::Image::Knob;

// With a null context and quoting off, two knobs in the same state give the same text, so the
// tests use this string to compare a knob's whole state before and after a step.
std::string scriptOf(Knob* k) {
  std::ostringstream os;
  k->to_script(os, nullptr, false);
  return os.str();
}

class ScriptTest : public HostTest {};

// Sets values that are hard to write as text (spaces, quotes, braces, a line break, animation, a
// fraction), saves, loads, and compares both the script text and the typed storage.
TEST_F(ScriptTest, WholeNodeRoundTripOfEveryKnobKind) {
  ndk::testing::NodeRef src = host.createNode("NdkSource", "Src");
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "Knobs");
  host.connect(n, 0, src);
  host.setValue(src, "value", 0.1);
  host.setValue(n, "b", 1);
  host.setValue(n, "i", 42);
  // The last argument is a time, so scale gets a value at frame 1 and another at frame 10. The one
  // at 10 is read back after the load.
  host.setValue(n, "scale", 2.5, 1.0);
  host.setValue(n, "scale", 5.0, 10.0);
  host.setEnum(n, "mode", "auto");
  host.setValue(n, "color", 0.75, {}, 1);
  // One third has no finite decimal form, so the texts match after loading only if the written
  // digits read back to a number that is written the same way.
  host.setValue(n, "xyz", 1.0 / 3.0, 4.0, 2);
  host.setText(n, "file", "/tmp/a b/\"quoted\" {braced}.exr");
  host.setText(n, "str", "line one\nline two");
  knob(n, "format")->from_script("0 0 1920 1080 1 HD");
  host.setValue(n, "range", 3.0, {}, 0);
  host.setValue(n, "channels", 15.0);
  auto edit = host.table(n, "table");
  edit.addRow().addRow();
  edit.editText(1, 1, "name with \"quotes\" and {braces}");
  edit.editCell(1, 2, 7.0, 2.0);
  edit.editCell(0, 0, 1.0);
  probe->addKey(knob(n, "keys"), 1);
  probe->addKey(knob(n, "keys"), 12.5);
  // The opening brace has no partner, so the text does not fit the script as one balanced word.
  // Saving reports it in a diagnostic and still brings the text back unchanged.
  knob(n, "odd")->from_script("not {balanced");
  *probe->storeValue(knob(n, "_store")) = 5;

  // Collected before the load, because the loaded node is a different one and these lists are what
  // it is measured against.
  std::vector<std::string> names;
  std::vector<std::string> texts;
  for (Knob* k : n->knobs()) {
    names.push_back(k->name());
    texts.push_back(scriptOf(k));
  }
  const std::string saved = host.saveScript();
  EXPECT_NE(saved.find(" knob keys {1 12.5}\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find(" inputs {Src}\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("knob _store"), std::string::npos);  // no script form
  ASSERT_EQ(host.scriptDiagnostics().size(), 1u);            // the odd knob
  EXPECT_NE(host.scriptDiagnostics()[0].find("odd"), std::string::npos);

  host.loadScript(saved);
  ndk::testing::NodeRef loaded = host.node("Knobs");
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->input(0), host.node("Src"));
  // The loop below pairs knobs by index, so the counts must agree before it starts, and the loaded
  // node must create its knobs in the same order.
  ASSERT_EQ(loaded->knobs().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(scriptOf(loaded->knobs()[i]), texts[i]);
  }
  EXPECT_EQ(*probe->oddText(knob(loaded, "odd")), "not {balanced");
  EXPECT_EQ(*probe->storeValue(knob(loaded, "_store")), 0);  // not kept
  KnobsFields& op = fields(loaded->uiOp());
  EXPECT_EQ(op.i, 42);
  // The enum was set by its label but is stored as an index: "auto" is entry 2.
  EXPECT_EQ(op.mode, 2);
  EXPECT_EQ(op.str, "line one\nline two");
  EXPECT_EQ(std::string(op.file), "/tmp/a b/\"quoted\" {braced}.exr");
  EXPECT_EQ(op.fmt.format.width(), 1920);
  // 15 is 1 + 2 + 4 + 8, the four lowest channel bits.
  EXPECT_EQ(op.chans.mask(), 15u);
  EXPECT_EQ(knob(loaded, "scale")->get_value_at(10.0), 5.0);
  // Loading dispatches nothing and records no undo step.
  EXPECT_TRUE(loaded->knobChangedLog().empty());
  EXPECT_TRUE(host.undoEntries().empty());
  // Saving the loaded graph must give the same text byte for byte, which also covers what the knob
  // loop does not look at, such as the inputs line.
  EXPECT_EQ(host.saveScript(), saved);
}

// A knob can be left out for two reasons: d was changed but carries DO_NOT_WRITE, and b was never
// changed. The spaces around the names in the searches keep "d" from matching a longer knob name.
TEST_F(ScriptTest, OnlyChangedWritableKnobsAreSaved) {
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "K");
  host.setValue(n, "i", 4);
  host.setValue(n, "d", 9);
  knob(n, "d")->set_flag(Knob::DO_NOT_WRITE);
  const std::string saved = host.saveScript();
  EXPECT_NE(saved.find(" knob i 4\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(" knob d "), std::string::npos);
  EXPECT_EQ(saved.find(" knob b "), std::string::npos);  // still at its default
}

// The good line for i stands after both bad ones, so its 7 arrives only if the loader reads on.
// Errors are listed in script order: keys first, then the unknown knob. An unknown class leaves no
// node and a diagnostic, but does not throw.
TEST_F(ScriptTest, LoadingGoesOnAfterAKnobError) {
  const std::string text =
      "ndkscript 1\n"
      "node NdkKnobs K1\n"
      " knob keys {1 x}\n"
      " knob missing 3\n"
      " knob i 7\n"
      "end\n"
      "node NoSuchClass K2\n"
      "end\n";
  host.loadScript(text);
  ndk::testing::NodeRef n = host.node("K1");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(host.node("K2"), nullptr);
  EXPECT_EQ(fields(n->uiOp()).i, 7);
  ASSERT_EQ(host.knobErrors().size(), 2u);
  EXPECT_EQ(host.knobErrors()[0].text, "Couldn't load keyframes");
  EXPECT_EQ(host.knobErrors()[1].knob, "missing");
  EXPECT_FALSE(host.scriptDiagnostics().empty());
}

// Values whose storage cannot hold them (an int, a channel mask, a format's
// box, a table column's type or width) are refused with the knob's error
// and leave the knob as it was.
TEST_F(ScriptTest, OutOfRangeValuesAreRefusedAndLeaveTheKnob) {
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "K");
  // Gives the table a column and a row first, so that a refused text has contents it could wrongly
  // wipe.
  knob(n, "table")->from_script("columns {{\"a\" \"a\" 2 1 50 0 1}} animated {0} rows {{4}}");
  // Several cases sit just past a limit: -2147483649 and 2147483648 are one outside int,
  // 4294967296 is 2^32 and needs a 33rd mask bit, and 1e39 is above the largest float, about
  // 3.4e38.
  const std::pair<const char*, const char*> cases[] = {
      {"i", "1e30"},
      {"i", "-2147483649"},
      {"i", "2147483648"},
      {"i", "{curve x1 0 x2 1e30}"},
      {"mode", "1e30"},
      {"channels", "4294967296"},
      {"channels", "-1"},
      {"scale", "1e39"},
      {"color", "{0 -1e300 0}"},
      {"format", "{0 0 1e30 1080 1 HD}"},
      {"format", "{-3e9 0 1920 1080 1 HD}"},
      {"table", "columns {{\"a\" \"a\" 99 1 50 0 1}} animated {} rows {}"},
      {"table", "columns {{\"a\" \"a\" 2.5 1 50 0 1}} animated {} rows {}"},
      {"table", "columns {{\"a\" \"a\" 2 1 1e30 0 1}} animated {} rows {}"},
      {"table", "columns {{\"a\" \"a\" 2 1 50 0 1}} animated {1e30} rows {}"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + " " + value);
    Knob* k = knob(n, name);
    const std::string before = scriptOf(k);
    // Errors pile up over the loop, so each case is measured against the count just before it: one
    // refusal adds exactly one error.
    const std::size_t errors = host.knobErrors().size();
    EXPECT_FALSE(k->from_script(value));
    EXPECT_EQ(host.knobErrors().size(), errors + 1);
    EXPECT_EQ(scriptOf(k), before);
  }
  // Values in range still load, at both ends of int.
  EXPECT_TRUE(knob(n, "i")->from_script("-2147483648"));
  EXPECT_EQ(knob(n, "i")->get_value(), -2147483648.0);
  // Half above the largest int but below the refused 2147483648. The knob keeps the fraction, as
  // the get_value check further down shows.
  EXPECT_TRUE(knob(n, "i")->from_script("2147483647.5"));
  // Key times beyond int's range load (a time is a double) but are not
  // listed as int frames.
  EXPECT_TRUE(knob(n, "d")->from_script("{curve x1e30 1 x2 5}"));
  std::set<int> frames;
  EXPECT_EQ(knob(n, "d")->get_key_list(frames), 1);
  EXPECT_EQ(frames, std::set<int>{2});
  // Programmatic and user-side edits are refused alike.
  EXPECT_FALSE(knob(n, "i")->set_value(1e30));
  EXPECT_FALSE(knob(n, "channels")->set_value_at(-7, 3.0));
  EXPECT_EQ(knob(n, "i")->get_value(), 2147483647.5);
  // The loader (which replaces the graph) reports the knob and reads on.
  host.loadScript("ndkscript 1\nnode NdkKnobs L\n knob i 1e30\n knob d 2\nend\n");
  // L is a new node, so the refused value leaves i at its default 3, and the d line after it is
  // still applied.
  EXPECT_EQ(fields(host.node("L")->uiOp()).i, 3);
  EXPECT_EQ(fields(host.node("L")->uiOp()).d, 2.0);
  EXPECT_EQ(host.knobErrors().back().knob, "i");
}

// from_script returns false both for a refused text and for one that changes nothing. The first
// call accepts this text, so the later false results mean no change.
TEST_F(ScriptTest, TableReloadOfTheSameTextIsNoChange) {
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "K");
  Knob* table = knob(n, "table");
  const char* text = "columns {{\"a\" \"a\" 2 1 50 0 1}} animated {0} rows {{4} {{curve x1 2 x3 5}}}";
  EXPECT_TRUE(table->from_script(text));
  const std::string saved = scriptOf(table);
  EXPECT_FALSE(table->from_script(text));
  // The knob's own output may be spelled differently from the text above, yet it describes the
  // same table and must not count as an edit.
  EXPECT_FALSE(table->from_script(saved.c_str()));
  EXPECT_TRUE(table->from_script("columns {{\"a\" \"a\" 2 1 50 0 1}} animated {0} rows {{4}}"));
}

TEST_F(ScriptTest, AnOldTableLayoutLoadsAsWritten) {
  // A table saved with other columns (an older layout): the script's
  // columns and cells come back, for the node's migration to read.
  const std::string text =
      "ndkscript 1\n"
      "node NdkKnobs Old\n"
      " knob table {columns {{\"name\" \"name\" 6 1 70 1 0} {\"x\" \"x\" 2 1 50 0 1}}"
      " animated {1} rows {{\"p1\" {curve x1 10 x2 20}} {\"p2\" 3}}}\n"
      "end\n";
  host.loadScript(text);
  DD::Image::Table_KnobI* t = knob(host.node("Old"), "table")->tableKnob();
  // The node's own table starts with four columns, so a count of two shows that the script's
  // columns replaced them.
  ASSERT_EQ(t->columnCount(), 2);
  ASSERT_EQ(t->rowCount(), 2);
  EXPECT_EQ(t->cellString(0, 0), "p1");
  // Halfway between the keys 10 at frame 1 and 20 at frame 2 the curve gives 15.
  EXPECT_EQ(t->valueAt(0, 1, 1.5), 15.0);
  EXPECT_EQ(t->keyCount(0, 1), 2);
  // Column 1 is animated, but this cell was written as a plain 3: an animated column may hold
  // cells without a curve.
  EXPECT_EQ(t->cellFloat(1, 1), 3.0f);
  EXPECT_EQ(t->animatedColumns(), std::vector<int>{1});
}

// Most of these texts fail after node A has been started, so the old graph may not be dropped
// until the whole script has been read.
TEST_F(ScriptTest, MalformedScriptsThrowAndLeaveTheGraph) {
  ndk::testing::NodeRef n = host.createNode("NdkKnobs", "Keep");
  const std::vector<std::string> bad = {
      "", "ndkscript 2\n", "ndkscript 1\nnode NdkKnobs A\n knob i {7\nend\n",
      "ndkscript 1\nnode NdkKnobs A\n knob i @99:7\nend\n", "ndkscript 1\nnode NdkKnobs A\n",
      "ndkscript 1\nnode NdkKnobs A\n bogus 1\nend\n"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(host.loadScript(text), ndk::ScriptError);
    // Compares the node itself, not just its name: a graph rebuilt with an equal node would fail
    // here.
    EXPECT_EQ(host.node("Keep"), n);
  }
}

}  // namespace
}  // namespace ndktest
