/*
 * Exercises the keyframe list knob and the key-value store knob through a test host. A test makes
 * a node, changes a knob through the probe's function pointers, and then reads the effect back
 * from script text, undo entries, knob errors or timeline keys. The keyframe list is saved in
 * scripts and recorded for undo. The key-value store is neither, and the op copies of a node share
 * it. Undo and error counts are kept by the host, so the order of calls within a test matters.
 */
#include <algorithm>
#include <cmath>
#include <sstream>

#include "tests/host/framework/fixture.h"
#include "tests/support/random.h"

namespace hosttest {
namespace {

class StorageKnobs : public HostFixture {
 protected:
  std::string scriptOf(DD::Image::Knob* k, bool quote) {
    std::ostringstream os;
    k->to_script(os, nullptr, quote);
    return os.str();
  }
};

TEST_F(StorageKnobs, KeyframesScriptFormIsTimesInBracesWith17Digits) {
  // Seventeen significant digits bring a double back exactly, so 0.1 is expected as
  // 0.10000000000000001 while 12.5 stays short. The "two" case adds 12.5 before 1.0 and expects
  // them in rising order.
  const struct {
    const char* name;
    std::vector<double> keys;
    const char* quoted;
    const char* bare;
  } cases[] = {
      {"none", {}, "{}", ""},
      {"two", {12.5, 1.0}, "{1 12.5}", "1 12.5"},
      {"tenth", {0.1}, "{0.10000000000000001}", "0.10000000000000001"},
      {"negative and large", {-3.0, 1e20}, "{-3 1e+20}", "-3 1e+20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes a new node, because keys left from the case before would join its list.
    auto n = host.createNode("HostFramework");
    for (double t : c.keys) probe->kfAdd(knob(n, "keyframes"), t);
    EXPECT_EQ(scriptOf(knob(n, "keyframes"), true), c.quoted);
    EXPECT_EQ(scriptOf(knob(n, "keyframes"), false), c.bare);
  }
}

TEST_F(StorageKnobs, SavedScriptHasKeyframesEvenWhenEmptyAndNeverTheKeyValueStore) {
  auto n = host.createNode("HostFramework", "F1");
  // A value has to be stored first. That an empty store is not written would say nothing about a
  // filled one.
  probe->kvSetInt(knob(n, "_host_key_value_storage"), "zr_debug_render_pass2", 5);
  const std::string script = host.saveScript();
  EXPECT_NE(script.find("knob keyframes {}"), std::string::npos) << script;
  EXPECT_EQ(script.find("_host_key_value_storage"), std::string::npos) << script;
}

TEST_F(StorageKnobs, AnyDoublesSurviveScriptSaveAndLoadExactly) {
  test::Rng rng(17);
  auto n = host.createNode("HostFramework", "F1");
  std::vector<double> keys;
  for (int i = 0; i < 200; ++i) {
    // The power of ten spreads magnitudes from tiny fractions up to about 1e18, so the text uses
    // both plain and exponent notation.
    const double t = rng.uniform(-1e6, 1e6) * std::pow(10.0, rng.uniformInt(-12, 12));
    keys.push_back(t);
    probe->kfAdd(knob(n, "keyframes"), t);
  }
  keys.push_back(0.1);
  probe->kfAdd(knob(n, "keyframes"), 0.1);
  // The knob holds its keys sorted and without duplicates, so the expected list is brought to the
  // same form. The sort must come first, as std::unique drops only neighbouring equals.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::string script = host.saveScript();
  host.loadScript(script);
  auto loaded = host.node("F1");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(probe->kfKeys(knob(loaded, "keyframes")), keys);
  EXPECT_TRUE(host.knobErrors().empty());
}

TEST_F(StorageKnobs, UnreadableKeyframesKeepTheOldKeysWithTheirErrorText) {
  // The error text tells two failures apart: a list with an entry that is not a usable key, and
  // text whose brace never closes. NaN is refused as a key; it has no place in a sorted order.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"1 2 x", "Couldn't load keyframes"},
      {"{1 2", "Failed to load from script"},
      {"1 nan", "Couldn't load keyframes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = host.createNode("HostFramework");
    DD::Image::Knob* k = knob(n, "keyframes");
    probe->kfAdd(k, 4.0);
    // Errors pile up in the host over the loop, so each case compares with the count taken just
    // before it.
    const size_t errors = host.knobErrors().size();
    EXPECT_FALSE(k->from_script(c.text));
    ASSERT_EQ(host.knobErrors().size(), errors + 1);
    EXPECT_EQ(host.knobErrors().back().text, c.error);
    EXPECT_EQ(probe->kfKeys(k), std::vector<double>{4.0});
  }
}

TEST_F(StorageKnobs, ReadingKeyframesCollapsesDuplicatesAndSkipsEqualSets) {
  auto n = host.createNode("HostFramework");
  DD::Image::Knob* k = knob(n, "keyframes");
  // from_script returns true only if the keys changed. Both forms of an empty list equal the new
  // knob's state, so they return false and leave no undo entry.
  EXPECT_FALSE(k->from_script(""));
  EXPECT_FALSE(k->from_script("{}"));
  EXPECT_TRUE(host.undoEntries().empty());
  EXPECT_TRUE(k->from_script("2 1 2"));
  EXPECT_EQ(probe->kfKeys(k), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(host.undoEntries().size(), 1u);
  // "2 1 2" was stored as 1 and 2, so "1 2" is the same set in other words and counts as no
  // change.
  EXPECT_FALSE(k->from_script("1 2"));
  EXPECT_EQ(host.undoEntries().size(), 1u);
}

TEST_F(StorageKnobs, EachKeyframeChangeIsOneUndoStepAndNoOpsRecordNone) {
  auto n = host.createNode("HostFramework");
  DD::Image::Knob* k = knob(n, "keyframes");
  probe->kfAdd(k, 5.0);
  probe->kfAdd(k, 5.0);
  EXPECT_EQ(host.undoEntries().size(), 1u);
  EXPECT_TRUE(host.hasKeyAt(n, "keyframes", 5.0));
  EXPECT_FALSE(host.hasKeyAt(n, "keyframes", 5.0000001));
  probe->kfRemove(k, 6.0);
  probe->kfClear(knob(host.createNode("HostFramework"), "keyframes"));
  EXPECT_EQ(host.undoEntries().size(), 1u);
  probe->kfAdd(k, 8.0);
  probe->kfClear(k);
  // Three steps: adding 5, adding 8 and clearing. The repeated 5, the removal of an absent 6 and
  // the clearing of an empty list added none.
  EXPECT_EQ(host.undoEntries().size(), 3u);
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(probe->kfKeys(k), (std::vector<double>{5.0, 8.0}));
  ASSERT_TRUE(host.undo());
  EXPECT_EQ(probe->kfKeys(k), std::vector<double>{5.0});
}

TEST_F(StorageKnobs, TimelineShowsTruncatedKeysOnlyWhileDisplayed) {
  auto n = host.createNode("HostFramework");
  DD::Image::Knob* k = knob(n, "keyframes");
  for (double t : {3.2, 3.7, -0.5, 10.0}) probe->kfAdd(k, t);
  std::set<int> list;
  // Truncation goes toward zero: 3.2 and 3.7 both become 3, and -0.5 becomes 0 rather than -1.
  // Four keys therefore give three frames, and the knob lists them whether or not display is on.
  EXPECT_EQ(k->get_key_list(list), 3);
  EXPECT_EQ(list, (std::set<int>{0, 3, 10}));
  EXPECT_TRUE(host.timelineKeys(n).empty());
  probe->kfSetDisplay(k, true);
  EXPECT_EQ(host.timelineKeys(n), (std::set<int>{0, 3, 10}));
}

class StorageKnobsWithCopies : public HostFixture {
 protected:
  StorageKnobsWithCopies() : HostFixture(withCopies(2)) {}
};

TEST_F(StorageKnobsWithCopies, KeyValueStoreIsSharedByAllCopiesOfOneNodeOnly) {
  auto a = host.createNode("HostFramework");
  auto b = host.createNode("HostFramework");
  const auto ops = a->ops();
  ASSERT_EQ(ops.size(), 3u);
  // Written through one op and read through all three, so a store held per op would fail here.
  probe->kvSetInt(probe->storeOf(ops[2]), "k", 41);
  for (auto* op : ops) EXPECT_EQ(probe->kvGetInt(probe->storeOf(op), "k"), 41);
  EXPECT_FALSE(probe->kvContains(probe->storeOf(b->uiOp()), "k"));

  DD::Image::Knob* store = probe->storeOf(ops[0]);
  // Reading an absent key creates an empty entry for it, which is why the next line finds the key.
  // The two checks can't be swapped.
  EXPECT_TRUE(probe->kvIsEmpty(store, "absent"));
  EXPECT_TRUE(probe->kvContains(store, "absent"));
  probe->kvSetInt(store, "k", 42);
  EXPECT_EQ(probe->kvGetInt(probe->storeOf(ops[1]), "k"), 42);
  // The fallback 7 is ignored while "k" holds 42, and is returned for "made", which has no value
  // yet.
  EXPECT_EQ(probe->kvGetStored(store, "k", 7), 42);
  EXPECT_EQ(probe->kvGetStored(store, "made", 7), 7);
  EXPECT_TRUE(host.undoEntries().empty());
}

TEST_F(StorageKnobs, KeyValueStoreStartsEmptyAfterScriptLoad) {
  auto n = host.createNode("HostFramework", "F1");
  probe->kvSetInt(knob(n, "_host_key_value_storage"), "k", 1);
  host.loadScript(host.saveScript());
  EXPECT_FALSE(probe->kvContains(knob(host.node("F1"), "_host_key_value_storage"), "k"));
}

}  // namespace
}  // namespace hosttest
