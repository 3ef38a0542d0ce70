/*
 * Checks the services the test host offers to plug-ins: the fake Python, the script lock, dialogs,
 * progress, timeline keys, handles and warnings. The two parsers are tested from plain tables. The
 * other tests run script commands or press knobs on a node of the test plug-in, then read what the
 * host logged. A script command takes the lock even when it fails, so a caller has to unlock after
 * each one.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndk/testing/FakePython.h"
#include "tests/ndk/fixture.h"

namespace ndktest {
namespace {

using ndk::testing::parseFrameRanges;
using ndk::testing::parsePythonStringLiteral;

TEST(FakePython, StrictSingleQuotedLiterals) {
  struct Case {
    const char* text;
    bool ok;
    const char* value;
  };
  // In the raw strings the backslash itself reaches the parser, which decodes \n and \x41 but
  // keeps the backslash of an unknown escape such as \d. A real line break inside the quotes is
  // refused.
  const std::vector<Case> cases = {
      {"'plain'", true, "plain"},
      {"''", true, ""},
      {R"('it\'s')", true, "it's"},
      {R"('a\nb')", true, "a\nb"},
      {R"('back\\slash')", true, "back\\slash"},
      {R"('keep\d')", true, "keep\\d"},
      {R"('\x41')", true, "A"},
      {"'it's'", false, ""},      // unescaped quote ends the literal early
      {"'open", false, ""},
      {"'a\nb'", false, ""},      // raw line break
      {"\"double\"", false, ""},
      {"'a' + 'b'", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    EXPECT_EQ(parsePythonStringLiteral(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    }
  }
}

// A range is first-last with an optional xStep. The last frame is included only when a step lands
// on it: 1-10x3 ends at 10, but 1-10x2 ends at 9. A minus after the dash belongs to the number, so
// -2--1 means -2, -1, and a range whose first frame is the larger one counts down.
TEST(FakePython, FrameRanges) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> frames;
  };
  // Frames must fit a 32-bit int, and stepping must not overflow one: from -2147483648 a step of
  // 2147483647 gives -1, then 2147483646, and the next sum lies past the int range. The frame
  // limit applies to the whole text, so 0-999999 followed by one more frame is refused.
  const std::vector<Case> cases = {
      {"0", true, {0}},
      {"1 0 -1", true, {1, 0, -1}},
      {"1-4", true, {1, 2, 3, 4}},
      {"-1-1", true, {-1, 0, 1}},
      {"1-10x3", true, {1, 4, 7, 10}},
      {"1-10x2", true, {1, 3, 5, 7, 9}},
      {"1-10x5 0 -2--1", true, {1, 6, 0, -2, -1}},
      {"", true, {}},
      {"a", false, {}},
      {"1-", false, {}},
      {"1-10x0", false, {}},
      {"--1", false, {}},
      {"-2147483648-2147483647x2147483647", true, {-2147483648, -1, 2147483646}},
      {"2147483647-2147483646", true, {2147483647, 2147483646}},
      {"2147483648", false, {}},
      {"-9223372036854775808-9223372036854775807", false, {}},
      {"99999999999999999999", false, {}},
      {"1-5x99999999999999999999", false, {}},
      {"0-999999 0", false, {}},  // over a million frames in all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> frames;
    EXPECT_EQ(parseFrameRanges(c.text, frames), c.ok);
    if (c.ok) {
      EXPECT_EQ(frames, c.frames);
    }
  }
}

class ServicesTest : public HostTest {
 protected:
  // The base constructor has already loaded the plug-in when this body runs, so the NdkKnobs class
  // is known.
  ServicesTest() { n = host.createNode("NdkKnobs"); }
  ndk::testing::NodeRef n = nullptr;
};

TEST_F(ServicesTest, ScriptCommandsTakeTheLockAndGiveResults) {
  EXPECT_TRUE(DD::Image::Op::script_command("nuke.FrameRanges('1-10x3').toFrameList()"));
  EXPECT_STREQ(DD::Image::Op::script_result(), "[1, 4, 7, 10]");
  EXPECT_FALSE(DD::Image::Op::script_command("nuke.FrameRanges('1-x').toFrameList()"));
  EXPECT_EQ(host.scriptLockDepth(), 2);
  // Op::script_unlock and the free script_unlock release the same lock. Three calls follow two
  // locks, and the depth must stop at zero instead of going negative.
  DD::Image::Op::script_unlock();
  DD::Image::script_unlock();
  DD::Image::script_unlock();
  EXPECT_EQ(host.scriptLockDepth(), 0);

  EXPECT_TRUE(DD::Image::Op::script_command("CorvantaUtils.copy_expression('1 2 3')"));
  // The copied text outlives its command, so a later paste can return it.
  EXPECT_TRUE(DD::Image::Op::script_command("CorvantaUtils.paste_expression()"));
  EXPECT_STREQ(DD::Image::Op::script_result(), "1 2 3");
  host.python().on(R"(^hx_updater\.)", {false, "no network"});
  EXPECT_FALSE(DD::Image::Op::script_command("hx_updater.check_for_updates(nuke.thisNode(), 'X', (1, 5, 6))"));
  // Export calls need the node they export from, and their arguments.
  EXPECT_FALSE(DD::Image::Op::script_command("CorvantaExportingUtils.export_camera(nuke.thisNode(), True)"));
  EXPECT_EQ(host.python().calls().back().result, "AttributeError: nuke.thisNode() is None");
  // Failed commands are logged as well: two frame range commands, the copy, the paste, the update
  // check and the export.
  EXPECT_EQ(host.python().calls().size(), 6u);
  for (int k = 0; k < 6; ++k) DD::Image::Op::script_unlock();
}

// The fake Python runs what the plug-in sends and nothing else: a command
// it does not know fails, so a test sees a wrong command.
TEST_F(ServicesTest, UnknownCommandsFailAndModulesRunTheirOwnCalls) {
  // A module text passes when it calls functions it defined itself, as with _make(); g() is
  // defined nowhere in its text, so that one fails. Text without a single statement fails too.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"nuke.delete(nuke.thisNode())", false},
      {"CorvantaExportingUtils.export_camera()", false},
      {"CorvantaExportingUtils.export_everything(nuke.thisNode(), True)", false},
      {"import nuke\n\ndef _make():\n    return 1\n\nX = _make()\nsys.modules['X'] = X\ndel _make\n", true},
      {"def f():\n    pass\ng()\n", false},
      {"", false},
      {"# only a comment\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DD::Image::Op::script_command(c.text), c.ok) << host.python().calls().back().result;
    DD::Image::Op::script_unlock();
  }
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

TEST_F(ServicesTest, ScriptsRunDuringCreationMeanTheNewNode) {
  ndk::testing::NodeRef src = host.createNode("NdkSource");
  const auto& call = host.python().calls().back();
  EXPECT_EQ(call.text, "source_made()");
  EXPECT_EQ(call.node, src->name());
  EXPECT_FALSE(call.eval);
  // The new node is the current one only while its creation scripts run; afterwards there is none,
  // and the lock has been given back.
  EXPECT_EQ(host.thisNode(), nullptr);
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

TEST_F(ServicesTest, PythonSetValueIsStrictAboutQuotes) {
  struct Case {
    const char* text;
    const char* result;
  };
  const std::vector<Case> cases = {{"plain", "publish ok"}, {"it's", "publish failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host.setText(n, "str", c.text);
    // Emptying the log first makes sure that the last dialog comes from this press and not from
    // the previous case.
    host.dialogs().clear();
    host.press(n, "publish");
    EXPECT_EQ(infoDialogs().back(), c.result);
    EXPECT_EQ(host.scriptLockDepth(), 0);
    EXPECT_EQ(host.python().calls().back().node, n->name());
  }
}

TEST_F(ServicesTest, PyScriptButtonPressesReEnter) {
  // The script behind py_go executes the go knob of the same node, so one press runs inside the
  // other. The last dialog and the last knobChanged entry therefore belong to go.
  host.press(n, "py_go");
  const auto info = infoDialogs();
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.back(), "finished");
  EXPECT_EQ(host.python().calls().front().text, "nuke.thisNode()['go'].execute()");
  EXPECT_EQ(n->knobChangedLog().back().first, "go");
}

TEST_F(ServicesTest, QuestionsAreAnsweredFromTheQueueThenYes) {
  // One answer is queued for two presses. The first press uses it up and gets 0; the second finds
  // the queue empty and gets the default yes, 1.
  host.dialogs().answer('?', {false});
  host.press(n, "ask");
  host.press(n, "ask");
  const auto info = infoDialogs();
  ASSERT_GE(info.size(), 2u);
  // Another info dialog sits between the two answers, so the first answer is third from the end.
  EXPECT_EQ(info[info.size() - 3], "answer 0");
  EXPECT_EQ(info.back(), "answer 1");
  int questions = 0;
  for (auto& d : host.dialogs().log())
    if (d.type == '?') {
      ++questions;
      EXPECT_EQ(d.text, "Are you sure?");
    }
  EXPECT_EQ(questions, 2);
}

TEST_F(ServicesTest, ProgressRulesStopARun) {
  struct Case {
    const char* what;
    void (*rule)(ndk::testing::Progress&, DD::Image::Op*);
    std::string last;
  };
  // The stopping points fit a run that sends its message first and then a fraction per step, in
  // tenths. Cancelling at 0.5 stops at step 5, and the third call is step 1, after the message and
  // step 0. A rule on the message itself stops the run at step 0.
  const std::vector<Case> cases = {
      {"no rule", [](ndk::testing::Progress&, DD::Image::Op*) {}, "finished"},
      {"cancel at a fraction", [](ndk::testing::Progress& p, DD::Image::Op*) { p.cancelAtFraction(0.5); },
       "stopped at 5"},
      {"abort at the third call", [](ndk::testing::Progress& p, DD::Image::Op*) { p.abortAtCall(3); },
       "stopped at 1"},
      {"cancel on a message", [](ndk::testing::Progress& p, DD::Image::Op*) { p.cancelOnMessage("100%"); },
       "stopped at 0"},
      {"an event handler aborts, as a key press would",
       [](ndk::testing::Progress& p, DD::Image::Op* op) {
         p.onEvent([op](const ndk::testing::Progress::Event& e) {
           if (!e.isMessage && e.fraction >= 0.3) op->abort();
         });
       },
       "stopped at 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for each case keeps rules and logs apart, so the first progress entry is the
    // opening message of this run.
    ndk::testing::TestHost fresh;
    fresh.loadPlugin(NDK_TEST_PLUGIN);
    ndk::testing::NodeRef node = fresh.createNode("NdkKnobs");
    c.rule(fresh.progress(), node->uiOp());
    fresh.press(node, "go");
    EXPECT_EQ(fresh.dialogs().log().back().text, c.last);
    EXPECT_EQ(fresh.progress().log().front().message, "Working 100%");
    fresh.progress().clearRules();
    fresh.press(node, "go");  // a new top-level action starts with clear flags
    EXPECT_EQ(fresh.dialogs().log().back().text, "finished");
  }
}

TEST_F(ServicesTest, TimelineKeysAndLinkableKnobs) {
  // The third argument is the value and the fourth the frame. The key at 7.5 is listed as frame 7;
  // together with 2 from the first call, 3 from addKey and 9 from the toolbar, that makes the set
  // below.
  host.setValue(n, "d", 1.0, 2.0);
  host.setValue(n, "d", 2.0, 7.5);
  DD::Image::Knob* keys = knob(n, "keys");
  probe->addKey(keys, 3);
  probe->setDisplayed(keys, false);  // its keys still come through the toolbar's delegate
  host.metaKey(n, ndk::testing::TestHost::MetaKey::Add, 9);
  EXPECT_EQ(host.timelineKeys(n), (std::set<int>{2, 3, 7, 9}));

  const auto links = host.linkableKnobs(n, DD::Image::LinkableI::kXY);
  // Only xyz offers a pair for kXY, and it offers its first two channels, not all three.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].knob, knob(n, "xyz"));
  EXPECT_EQ(links[0].indices, (std::vector<int>{0, 1}));
  EXPECT_TRUE(host.linkableKnobs(n, 3).empty());
}

TEST_F(ServicesTest, HandlesAndWarningsAreRecorded) {
  auto cb = [](DD::Image::ViewerContext*, DD::Image::Knob*, int) { return true; };
  knob(n, "xyz")->begin_handle(DD::Image::Knob::ANYWHERE_KEY, nullptr, cb, 0);
  knob(n, "xyz")->end_handle(nullptr);
  ASSERT_EQ(host.handles().size(), 1u);
  EXPECT_EQ(host.handles()[0].context, 22);
  EXPECT_EQ(host.handles()[0].knob, "xyz");
  n->uiOp()->warning("Error reading flow data cache directory.\n");
  ASSERT_EQ(host.warnings().size(), 1u);
  // The warning is raised on the op but recorded under the name of its node.
  EXPECT_EQ(host.warnings()[0].first, n->name());
}

}  // namespace
}  // namespace ndktest
