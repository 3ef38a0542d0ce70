#include "host/framework/knob_change_guard.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "ndk/testing/TestHost.h"

namespace cn {
namespace {

// A failure inside a node's knob change reaches the user as one error
// dialog and never the host; what the offer answers passes through.
TEST(KnobChangeGuard, FailuresBecomeOneDialogAndCountAsHandled) {
  ndk::testing::TestHost host;
  struct Case {
    const char* name;
    bool (*offer)();
    bool handled;
    const char* dialog;  // null: none
  };
  const Case cases[] = {
      {"handled", [] { return true; }, true, nullptr},
      {"not handled", [] { return false; }, false, nullptr},
      {"std::exception", []() -> bool { throw std::runtime_error("no face here"); }, true,
       "no face here"},
      {"anything else", []() -> bool { throw 42; }, true, "Unknown error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.dialogs().clear();
    EXPECT_EQ(guardedKnobChange("Node", c.offer), c.handled);
    if (!c.dialog) {
      EXPECT_TRUE(host.dialogs().log().empty());
      continue;
    }
    ASSERT_EQ(host.dialogs().log().size(), 1u);
    EXPECT_EQ(host.dialogs().log()[0].type, '!');
    EXPECT_EQ(host.dialogs().log()[0].text, c.dialog);
  }
}

}  // namespace
}  // namespace cn
