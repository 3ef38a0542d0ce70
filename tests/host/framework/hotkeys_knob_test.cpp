/*
 * Drives a HotkeysManagerKnob through its static key callback, using a viewer context filled in by
 * hand. SetUp binds four keys to actions that append a name to fired, so a test can compare both
 * the callback's answer and the action that ran. Further tests cover repeated bindings, the
 * initialised state, viewer modes and empty actions.
 */
#include "host/framework/hotkeys_knob.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndk/ViewerContext.h"

namespace cn {
namespace {

using DD::Image::ViewerContext;

class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    knob.addShortcut('z', [this] { fired.push_back("z"); });
    knob.addShortcut('T', [this] { fired.push_back("T"); });
    knob.addShortcut(0x01000000, [this] { fired.push_back("stop"); });
    knob.addShortcut(0xE9u, [this] { fired.push_back("e-acute"); });
  }
  // Sets event, key and state on each call, so nothing carries over from the previous press. The
  // result tells whether the knob used the event.
  bool press(int key, int state = 0, int event = DD::Image::KEY) {
    ctx.setEvent(event);
    ctx.key_ = key;
    ctx.state_ = state;
    return HotkeysManagerKnob::keyPressedCallbackCaller(&ctx, &knob, 0);
  }

  HotkeysManagerKnob knob{nullptr, "HotkeysManagerKnob"};
  ViewerContext ctx;
  std::vector<std::string> fired;
};

TEST_F(Hotkeys, KeyDispatchTable) {
  struct Case {
    const char* name;
    int key, state, event;
    bool used;
    const char* action;
  };
  // Pressed ASCII letters are folded to lower case before the look-up: 'Z' finds the action of
  // 'z', while 'T' is looked up as 't' and misses the binding made under 'T'. State 0x01FFFFFF has
  // the 25 lowest bits set and is accepted; 0x02000000 is the next bit up and blocks the key.
  const Case cases[] = {
      {"lower z", 'z', 0, DD::Image::KEY, true, "z"},
      {"upper Z", 'Z', 0, DD::Image::KEY, true, "z"},
      {"z with low state bits", 'z', 0x01FFFFFF, DD::Image::KEY, true, "z"},
      {"z with shift state", 'z', 0x02000000, DD::Image::KEY, false, nullptr},
      {"z with ctrl", 'z', ViewerContext::CTRL, DD::Image::KEY, false, nullptr},
      {"z on a non-key event", 'z', 0, DD::Image::RELEASE, false, nullptr},
      {"z on a push", 'z', 0, DD::Image::PUSH, false, nullptr},
      {"bound upper T never fires", 'T', 0, DD::Image::KEY, false, nullptr},
      {"nor does t", 't', 0, DD::Image::KEY, false, nullptr},
      {"unbound key", 'q', 0, DD::Image::KEY, false, nullptr},
      {"stop key", 0x01000000, 0, DD::Image::KEY, true, "stop"},
      {"code 0xE9 is not folded", 0xE9, 0, DD::Image::KEY, true, "e-acute"},
      {"code 0xC9 is not folded to 0xE9", 0xC9, 0, DD::Image::KEY, false, nullptr},
      {"negative code", -5, 0, DD::Image::KEY, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fired.clear();
    EXPECT_EQ(press(c.key, c.state, c.event), c.used);
    if (c.action) {
      EXPECT_EQ(fired, std::vector<std::string>{c.action});
    } else {
      // An unused key must also run no action, not merely return false.
      EXPECT_TRUE(fired.empty());
    }
  }
}

TEST_F(Hotkeys, SecondBindingIsIgnored) {
  knob.addShortcut('z', [this] { fired.push_back("second"); });
  // The char and unsigned int forms address the same key, so this binding is dropped as well and
  // "z" stays the one that fires.
  knob.addShortcut(static_cast<unsigned int>('z'), [this] { fired.push_back("third"); });
  EXPECT_TRUE(press('z'));
  EXPECT_EQ(fired, std::vector<std::string>{"z"});
}

TEST_F(Hotkeys, InitialisedOnceAKeyIsBound) {
  // A fresh knob is needed because the fixture's own already has keys bound.
  HotkeysManagerKnob empty(nullptr, "HotkeysManagerKnob");
  EXPECT_FALSE(empty.isInitialized());
  EXPECT_STREQ(empty.Class(), "HotkeysManagerKnob");
  empty.addShortcut(static_cast<char>('a'), [] {});
  EXPECT_TRUE(empty.isInitialized());
}

TEST_F(Hotkeys, HandleOnlyIn2D) {
  ctx.setMode(DD::Image::VIEWER_2D);
  EXPECT_TRUE(knob.build_handle(&ctx));
  ctx.setMode(DD::Image::VIEWER_PERSP);
  EXPECT_FALSE(knob.build_handle(&ctx));
}

TEST_F(Hotkeys, EmptyActionThrowsAndOtherKnobsAreNotUsed) {
  knob.addShortcut('e', boost::function0<void>());
  // Calling an empty boost::function throws bad_function_call, which derives from
  // std::runtime_error. The key callback lets it through.
  EXPECT_THROW(press('e'), std::runtime_error);
  DD::Image::Knob other(nullptr, "other");
  ctx.setEvent(DD::Image::KEY);
  ctx.key_ = 'z';
  EXPECT_FALSE(HotkeysManagerKnob::keyPressedCallbackCaller(&ctx, &other, 0));
  EXPECT_FALSE(HotkeysManagerKnob::keyPressedCallbackCaller(nullptr, &knob, 0));
}

}  // namespace
}  // namespace cn
