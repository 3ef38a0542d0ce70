/*
 * Checks the knobs that store face model arguments: a keyed set on the emotions node and a single
 * identity vector on the face node. Values are set through the probe, then read back by the routes
 * a user or the host takes: copy and paste buttons, the timeline, saved script text, undo and the
 * hash. The serialized text is the common thread, since the clipboard and the script both carry it
 * and both must give back the same doubles. Bad text has to be refused whole, leaving keys, values
 * and undo entries as they were.
 */
#include "facetool/model_args_storage_knobs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face/solver/model_args_animated_storage.h"
#include "ndk/Hash.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "tests/facetool/face_fixture.h"

namespace facetest {
namespace {

using Storage = mn::sr::ModelArgsAnimatedStorage;

// Neighbouring arguments differ by 0.01, so a shifted, swapped or dropped value shows in a
// comparison: start 0.5 gives 0.5, 0.51, 0.52 and so on.
std::vector<double> ramp(std::size_t count, double start) {
  std::vector<double> args(count);
  for (std::size_t j = 0; j < count; ++j) args[j] = start + 0.01 * static_cast<double>(j);
  return args;
}

class ModelArgsKnobTest : public FaceTest {
 protected:
  void SetUp() override {
    FaceTest::SetUp();
    node = makeEmotionsNode();
    count = emotions(node).argsCount();
  }
  // Looked up from node on each call, so a test that reloads the script only has to reassign node.
  FaceEmotionsProbe& probe() { return emotions(node); }
  DD::Image::Knob* storageKnob() { return knob(node, "ModelEmotionsStorageKnob"); }
  std::string scriptOf(DD::Image::Knob* k, bool quote) {
    std::ostringstream os;
    k->to_script(os, nullptr, quote);
    return os.str();
  }

  // host.loadScript replaces the nodes, so tests fetch this again by name before they use it
  // afterwards.
  ndk::testing::NodeRef node = nullptr;
  // Read once in SetUp; switchToVersion can change the node's own count without changing this one.
  std::size_t count = 0;
};

TEST_F(ModelArgsKnobTest, KnobSectionRunsTheUtilityModuleOnceAndAddsItsControls) {
  // The module's text runs once per process (earlier tests of this program
  // may have run it already): never again once it ran.
  makeEmotionsNode("Emotions2");
  // The reload builds the nodes, and so their knobs, once more, which is another chance for the
  // module's text to run twice.
  host.loadScript(host.saveScript());
  std::size_t statements = 0;
  for (const auto& call : host.python().calls())
    if (!call.eval) {
      ++statements;
      EXPECT_NE(call.text.find("CorvantaUtils"), std::string::npos);
    }
  EXPECT_LE(statements, 1u);
  node = host.node("Emotions1");
  EXPECT_EQ(knob(node, "copy_expression")->label(), "copy");
  EXPECT_EQ(knob(node, "copy_expression")->tooltip(), "copy face expression to clipboard");
  EXPECT_EQ(knob(node, "paste_expression")->label(), "paste");
  EXPECT_EQ(knob(node, "paste_expression")->tooltip(), "paste face expression from clipboard");
  EXPECT_STREQ(storageKnob()->Class(), "ModelArgsAnimatedStorageKnob");
  // The host writes a knob to the script only when it is not at its default, so this must hold
  // even though the test sets no key.
  EXPECT_TRUE(storageKnob()->not_default());
}

TEST_F(ModelArgsKnobTest, CopyBetweenKeysAndPasteOnANewFrameInOneUndoStep) {
  const std::vector<double> a = ramp(count, 0.0);
  const std::vector<double> b = ramp(count, 1.0);
  probe().setModelArgsAt(10.0, a);
  probe().setModelArgsAt(20.0, b);
  host.setFrame(15.0);
  host.press(node, "copy_expression");
  std::vector<double> copied(count);
  ASSERT_TRUE(Storage::deserialize(host.python().clipboard(), copied));
  // Frame 15 is halfway between the keys at 10 and 20, so the first argument is 0.5 * (0.0 + 1.0)
  // = 0.5. The tolerance allows for rounding in the interpolation.
  for (std::size_t j = 0; j < count; ++j) EXPECT_NEAR(copied[j], 0.5 * (a[j] + b[j]), 1e-12);
  // Copying between keys reads an interpolated value and must not leave a key at 15.
  EXPECT_EQ(probe().keyFrames(), (std::vector<double>{10.0, 20.0}));

  host.setFrame(30.0);
  const std::size_t entries = host.undoEntries().size();
  host.press(node, "paste_expression");
  EXPECT_TRUE(host.dialogs().log().empty());
  EXPECT_TRUE(probe().isKeyAt(30.0));
  // Exact equality is right here: both sides come from the same clipboard text, which holds the
  // doubles without rounding.
  EXPECT_EQ(probe().modelArgsAt(30.0), copied);
  EXPECT_EQ(host.undoEntries().size(), entries + 1);
  ASSERT_TRUE(host.undo());
  EXPECT_FALSE(probe().isKeyAt(30.0));
  EXPECT_EQ(probe().keyFrames(), (std::vector<double>{10.0, 20.0}));
}

TEST_F(ModelArgsKnobTest, PasteOfAnythingButTheRightArgumentsChangesNothing) {
  probe().setModelArgsAt(4.0, ramp(count, 0.5));
  const std::string good = Storage::serialize(ramp(count, 2.0));
  // One character is replaced and the length kept, so the digit check has to refuse it, not the
  // length check. The blank case below works the same way at character 16.
  std::string nonHex = good;
  nonHex[5] = 'g';
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // This text has the right length and valid digits; only the decoded value gives a reason to
  // refuse it.
  std::vector<double> withNan = ramp(count, 2.0);
  withNan[1] = nan;
  const std::pair<const char*, std::string> cases[] = {
      {"empty clipboard", ""},
      {"one argument fewer", Storage::serialize(ramp(count - 1, 2.0))},
      {"one argument more", Storage::serialize(ramp(count + 1, 2.0))},
      {"non-hex character", nonHex},
      {"blank inside", good.substr(0, 16) + " " + good.substr(17)},
      {"not a number", Storage::serialize(withNan)},
  };
  // The current frame holds a key, so a partly applied paste would overwrite visible values.
  host.setFrame(4.0);
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    host.python().setClipboard(text);
    host.dialogs().clear();
    const std::size_t entries = host.undoEntries().size();
    host.press(node, "paste_expression");
    ASSERT_EQ(host.dialogs().log().size(), 1u);
    EXPECT_EQ(host.dialogs().log()[0].type, '!');
    EXPECT_EQ(host.dialogs().log()[0].text, "Can't paste expression.");
    EXPECT_EQ(probe().modelArgsAt(4.0), ramp(count, 0.5));
    EXPECT_EQ(probe().keyFrames(), std::vector<double>{4.0});
    // The press itself is the host's; the paste adds no entry of its own.
    EXPECT_LE(host.undoEntries().size(), entries + 1);
    if (host.undoEntries().size() > entries) {
      host.undo();
      EXPECT_EQ(probe().modelArgsAt(4.0), ramp(count, 0.5));
    }
  }
  // A failed Python call is an empty paste.
  host.python().on("paste_expression", ndk::testing::FakePython::Result{false, "boom"});
  // The clipboard holds good text, so the refusal can only come from the failed call.
  host.python().setClipboard(good);
  host.dialogs().clear();
  host.press(node, "paste_expression");
  ASSERT_EQ(host.dialogs().log().size(), 1u);
  EXPECT_EQ(host.dialogs().log()[0].text, "Can't paste expression.");
}

TEST_F(ModelArgsKnobTest, TimelineShowsWholeFrameKeysWhileTheSpacerIsVisible) {
  probe().setModelArgsAt(3.5, ramp(count, 0.0));
  probe().setModelArgsAt(-2.25, ramp(count, 0.0));
  probe().setModelArgsAt(8.0, ramp(count, 0.0));
  // Fractional frames are cut toward zero: 3.5 shows at 3, and -2.25 at -2 where rounding down
  // would give -3.
  EXPECT_EQ(host.timelineKeys(node), (std::set<int>{-2, 3, 8}));
  DD::Image::Knob* spacer = nullptr;
  for (DD::Image::Knob* k : node->knobs())
    if (std::strcmp(k->Class(), "Spacer") == 0) spacer = k;
  ASSERT_NE(spacer, nullptr);
  // Hiding the spacer hides the marks but keeps the keys, which is why all three return below.
  spacer->visible(false);
  EXPECT_TRUE(host.timelineKeys(node).empty());
  spacer->visible(true);
  EXPECT_EQ(host.timelineKeys(node).size(), 3u);

  // A version switch drops every key, and the new argument count applies at once.
  probe().switchToVersion(2, count + 3);
  EXPECT_TRUE(probe().keyFrames().empty());
  EXPECT_EQ(probe().argsVersion(), 2);
  EXPECT_EQ(probe().argsCount(), count + 3);
  EXPECT_TRUE(host.timelineKeys(node).empty());
}

TEST_F(ModelArgsKnobTest, ScriptRoundTripKeepsEveryKeyAndTheVersion) {
  const std::vector<double> frames = {1.0, 7.5, 12.0};
  for (std::size_t k = 0; k < frames.size(); ++k)
    probe().setModelArgsAt(frames[k], ramp(count, 0.3 * k - 0.1));
  const std::string archive = scriptOf(storageKnob(), false);
  // Quoting only wraps the text in braces, so the archive inside stays identical.
  EXPECT_EQ(scriptOf(storageKnob(), true), "{" + archive + "}");
  host.loadScript(host.saveScript());
  node = host.node("Emotions1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(probe().keyFrames(), frames);
  // The starts are -0.1, 0.2 and 0.5, so a negative value makes the trip too.
  for (std::size_t k = 0; k < frames.size(); ++k)
    EXPECT_EQ(probe().modelArgsAt(frames[k]), ramp(count, 0.3 * k - 0.1));
  EXPECT_EQ(probe().argsVersion(), mn::LATEST_FACE_VERSION.id);
  EXPECT_EQ(scriptOf(storageKnob(), false), archive);
}

TEST_F(ModelArgsKnobTest, ScriptTextThatDoesNotReadChangesNothing) {
  probe().setModelArgsAt(2.0, ramp(count, 0.5));
  const std::string good = scriptOf(storageKnob(), false);
  const auto faceNode = makeFaceNode();
  DD::Image::Knob* identity = knob(faceNode, "ModelArgsStorageKnob");
  const std::string identityGood = scriptOf(identity, false);
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "garbage"},
      {"cut short", good.substr(0, good.size() - 7)},
      {"unbalanced brace", "{" + good},
      {"non-hex", good.substr(0, good.size() - 3) + "zz"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Both knobs get text damaged from the emotions knob's archive, and each must keep its own
    // state.
    for (DD::Image::Knob* k : {storageKnob(), identity}) {
      const std::string before = scriptOf(k, false);
      const std::size_t entries = host.undoEntries().size();
      const std::size_t errors = host.knobErrors().size();
      EXPECT_FALSE(k->from_script(text.c_str()));
      EXPECT_EQ(scriptOf(k, false), before);
      EXPECT_EQ(host.undoEntries().size(), entries);
      // A refusal has to be reported as a knob error, not just returned as false.
      EXPECT_GT(host.knobErrors().size(), errors);
    }
  }
  EXPECT_EQ(probe().modelArgsAt(2.0), ramp(count, 0.5));
  EXPECT_EQ(scriptOf(identity, false), identityGood);
  // The legacy tag reads: one key at frame 0 of version 1.
  EXPECT_TRUE(identity->from_script(
      ("mw100 " + std::to_string(115 * 8) + " " + Storage::serialize(ramp(115, 0.0))).c_str()));
  // The size field counts bytes: 115 doubles of 8 bytes make 920.
  EXPECT_EQ(face(faceNode).modelArgs(), ramp(115, 0.0));
}

TEST_F(ModelArgsKnobTest, HashFollowsEveryKeyAndValueAndMatchesForEqualStorages) {
  const auto hashOf = [](DD::Image::Knob* k) {
    DD::Image::Hash h;
    k->append(h, nullptr);
    return h.value();
  };
  std::vector<std::uint64_t> seen = {hashOf(storageKnob())};
  const auto changed = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::uint64_t h = hashOf(storageKnob());
    // Compared with every earlier state, not just the last, so a hash that falls back to an old
    // value is caught.
    for (const std::uint64_t before : seen) EXPECT_NE(h, before);
    seen.push_back(h);
  };
  probe().setModelArgsAt(3.0, ramp(count, 0.2));
  changed("a key set");
  std::vector<double> nudged = ramp(count, 0.2);
  // The smallest possible change, in the last argument, shows that the hash covers the whole
  // vector at full precision.
  nudged.back() = std::nextafter(nudged.back(), 1.0);
  probe().setModelArgsAt(3.0, nudged);
  changed("its last value one ulp up");
  probe().setModelArgsAt(4.0, nudged);
  changed("a second key");
  // The same numbers at another frame are another storage.
  probe().removeKeyAt(3.0);
  changed("the first key removed");
  probe().switchToVersion(2, count);
  // The switch leaves no keys and the count is unchanged, so only the version tells this state
  // from the empty one hashed first.
  changed("another version");

  // A script copy of the node hashes as the node does.
  probe().setModelArgsAt(6.0, ramp(count, 0.4));
  const std::uint64_t original = hashOf(storageKnob());
  host.loadScript(host.saveScript());
  node = host.node("Emotions1");
  ASSERT_NE(node, nullptr);
  // The reloaded node is a different object, so the hash must depend on content and not on
  // addresses.
  EXPECT_EQ(hashOf(storageKnob()), original);

  const auto faceNode = makeFaceNode();
  DD::Image::Knob* identity = knob(faceNode, "ModelArgsStorageKnob");
  const std::uint64_t identityBefore = hashOf(identity);
  face(faceNode).setModelArgs(ramp(115, 0.3));
  EXPECT_NE(hashOf(identity), identityBefore);
}

}  // namespace
}  // namespace facetest
