/*
 * Checks the update banner from the Python call text up to the calls a node makes. The host's
 * Python is a fake that records each call and answers by pattern, so tests count calls and choose
 * which of them fail. Declaring a node's knobs installs the updater module while a process-wide
 * flag says this is pending, and each knob change then asks for a check. Failures in either must
 * leave node values and the host's script lock as they were.
 */
#include "host/framework/update_check.h"

#include "host/scripts/snippets.h"
#include "ndk/Knobs.h"
#include "tests/host/framework/fixture.h"

namespace hosttest {
namespace {

using ndk::testing::FakePython;
using ndk::testing::parsePythonStringLiteral;

TEST(UpdateCall, NamesFunctionProductAndVersion) {
  EXPECT_EQ(cn::ScriptMaker("Formtrail").makeCallString("check_for_updates"),
            "hx_updater.check_for_updates(nuke.thisNode(), 'Formtrail', (1, 5, 6))");
}

TEST(UpdateCall, AnyProductNameGivesOneValidPythonLiteral) {
  const std::string prefix = "hx_updater.skip_update(nuke.thisNode(), ";
  const std::string suffix = ", (1, 5, 6))";
  // Each name holds a character that would end or alter a Python string if copied in unescaped: a
  // quote, a backslash, a line break or a tab. One of them tries to close the call and add a
  // statement.
  for (const std::string product : {"Form'trail", "a\\b", "two\nlines", "x'); import os; ('", "tab\there"}) {
    SCOPED_TRACE(product);
    const std::string text = cn::ScriptMaker(product).makeCallString("skip_update");
    // This must come before the cuts below. With shorter text, the unsigned length passed to
    // substr would wrap.
    ASSERT_GE(text.size(), prefix.size() + suffix.size()) << text;
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    ASSERT_EQ(text.compare(text.size() - suffix.size(), suffix.size(), suffix), 0) << text;
    std::string parsed;
    ASSERT_TRUE(parsePythonStringLiteral(
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()), parsed))
        << text;
    // Parsing the literal back to the same name proves the escaping without fixing which escapes
    // are used.
    EXPECT_EQ(parsed, product);
  }
}

class UpdateCheck : public HostFixture {
 protected:
  // The pending flag belongs to the process, so an earlier test may have cleared it already.
  UpdateCheck() { probe->setUpdatePending(true); }
  size_t installs() const {
    size_t n = 0;
    // Counts the calls whose text is the install snippet, and checks that they ran as statements,
    // not as evaluated expressions.
    for (const auto& c : const_cast<ndk::testing::TestHost&>(host).python().calls())
      if (c.text == scripts::updating()) {
        EXPECT_FALSE(c.eval);
        ++n;
      }
    return n;
  }
};

TEST_F(UpdateCheck, BannerKnobsAreDeclaredAsTabled) {
  auto n = host.createNode("HostFramework");
  const cn::ScriptMaker maker("HostFramework");
  const struct {
    const char* name;
    int type;
    const char* label;
    std::string text;
    const char* tooltip;
    uint64_t flags;
  } rows[] = {
      {"corvanta_logo_indent", 32, " ", "", "", 0x44000},
      {"corvanta_logo", 26, "", "", "", 0x46000},
      {"update_message", 26, "", "\n", "", 0x46000},
      {"open_download_page", 22, "download", maker.makeCallString("open_update_page"), "Go to download page",
       0x44000},
      {"remind_tomorrow", 22, "remind tomorrow", maker.makeCallString("show_update_later"),
       "Remind me about the update tomorrow", 0x44000},
      {"skip_update", 22, "skip update", maker.makeCallString("skip_update"),
       "Skip this update. The message about the update won't be shown again", 0x46000},
  };
  const auto& knobs = n->knobs();
  ASSERT_GE(knobs.size(), 6u);
  // Rows and knobs are matched by position, so the banner must be declared before the node's other
  // knobs and in this order.
  for (size_t i = 0; i < 6; ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.name);
    DD::Image::Knob* k = knobs[i];
    EXPECT_EQ(k->name(), r.name);
    EXPECT_EQ(k->knobType(), r.type);
    EXPECT_EQ(k->label(), r.label);
    // The text of row 1 contains a path that depends on where the plug-in lies, so just its start
    // and its end are checked after the loop.
    if (i != 1) {
      EXPECT_EQ(k->get_text(), r.text);
    }
    EXPECT_EQ(k->tooltip(), r.tooltip);
    EXPECT_EQ(k->flags(), r.flags);
    EXPECT_FALSE(k->isVisible());
  }
  const std::string logo = knobs[1]->get_text();
  EXPECT_EQ(logo.rfind("<img src =\"", 0), 0u) << logo;
  EXPECT_NE(logo.find("/../icons/UpdaterCorvantaLogo.png\">"), std::string::npos) << logo;
}

TEST_F(UpdateCheck, ModuleIsInstalledOncePerProcessAndRetriedAfterFailure) {
  int failures = 2;
  host.python().on("_corvanta_make_updater", [&](const std::string&, const std::smatch&) {
    // The decrement happens after the comparison: with 2 and then 1 the call fails, and from 0 on
    // it succeeds.
    return failures-- > 0 ? FakePython::Result{false, "ImportError"} : FakePython::Result{true, ""};
  });
  auto n = host.createNode("HostFramework");
  EXPECT_TRUE(probe->updatePending());
  // The limit of five ends the test if the flag is never cleared.
  for (int i = 0; i < 5 && probe->updatePending(); ++i) host.setValue(n, "a", i);  // knobs() runs again
  EXPECT_FALSE(probe->updatePending());
  EXPECT_EQ(installs(), 3u);  // two failures, one success
  host.createNode("HostFramework");
  host.setValue(n, "a", 10.0);
  EXPECT_EQ(installs(), 3u);
  // The lock depth is back at zero, so failed installs released what they took.
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

TEST_F(UpdateCheck, EveryKnobChangeChecksOnceIncludingBannerButtons) {
  auto n = host.createNode("HostFramework");
  const std::string check = cn::ScriptMaker("HostFramework").makeCallString("check_for_updates");
  // Counts the checks made so far, and requires that they were evaluated as expressions, unlike
  // the install call.
  auto checks = [&] {
    size_t k = 0;
    for (const auto& c : host.python().calls())
      if (c.text == check) {
        EXPECT_TRUE(c.eval);
        ++k;
      }
    return k;
  };
  EXPECT_EQ(checks(), 0u);
  host.setValue(n, "a", 1.0);
  EXPECT_EQ(checks(), 1u);
  host.press(n, "act");
  EXPECT_EQ(checks(), 2u);
  // The banner's module answers a button by changing a banner knob.
  host.python().on(R"(^hx_updater\.skip_update\()", [&](const std::string&, const std::smatch&) {
    // This changes another knob while the button's callback is still running. The total of 3 below
    // shows that the nested change adds no check of its own.
    host.setTextFromScript(host.thisNode(), "update_message", "skipped");
    return FakePython::Result{true, ""};
  });
  host.press(n, "skip_update");
  EXPECT_EQ(checks(), 3u);
  host.python().on(R"(^hx_updater\.check_for_updates\()", FakePython::Result{false, "no network"});
  host.setValue(n, "b", 1.0);  // a failing check changes nothing
  EXPECT_EQ(checks(), 4u);
  EXPECT_EQ(knob(n, "b")->get_value(), 1.0);
  EXPECT_EQ(host.scriptLockDepth(), 0);
}

}  // namespace
}  // namespace hosttest
