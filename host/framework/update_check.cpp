/*
 * Declares the hidden update knobs of a node and runs the host scripts behind them. ScriptMaker
 * builds the call text for the three buttons as well as for the check on knob changes. A pending
 * flag shared by the whole process starts true and makes initUpdateChecking run the installing
 * snippet until one run reports success. The check calls into the module installed there, so the
 * knobs have to be declared before it.
 */
#include "host/framework/update_check.h"

#include <string>

#include "host/framework/icon_label.h"
#include "host/scripts/python_literal.h"
#include "host/scripts/snippets.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"

namespace cn {
namespace {

constexpr DD::Image::Knob::FlagMask kHiddenNoRerender = 0x44000;
// The mask above plus the bit 0x2000, given to the logo, the message and the last of the three
// buttons.
constexpr DD::Image::Knob::FlagMask kHiddenNoRerenderEndLine = 0x46000;

// Returns a reference to the one static flag, so callers both read and assign it through this
// function.
bool& installationPending() {
  static bool pending = true;
  return pending;
}

// The text is built on first use and then kept, so later passes do not build it again.
const std::string& logoText() {
  static const std::string text = getIconLabelText("UpdaterCorvantaLogo.png");
  return text;
}

}  // namespace

std::string ScriptMaker::makeCallString(const std::string& function) const {
  return "hx_updater." + function + "(nuke.thisNode(), " + scripts::pythonStringLiteral(product_) + ", (" +
         std::to_string(kVersionMajor) + ", " + std::to_string(kVersionMinor) + ", " +
         std::to_string(kVersionPatch) + "))";
}

void initUpdateChecking(DD::Image::Knob_Closure& f, DD::Image::Op& op, const std::string& product) {
  using namespace DD::Image;
  (void)op;
  const ScriptMaker maker(product);
  // The buttons' scripts are read when the knobs are made; the later passes
  // (every store of the node's knobs, on each frame change and knob edit)
  // only find the knobs, so the scripts are not built for them.
  const bool make = f.makeKnobs();
  // Each returned string is a temporary that lives until the end of the full statement, so its
  // c_str() stays valid for the knob call it is passed to.
  const auto call = [&](const char* function) {
    return make ? maker.makeCallString(function) : std::string();
  };

  ButtonKnob(f, "corvanta_logo_indent", " ");
  SetFlags(f, kHiddenNoRerender);
  TextKnob(f, logoText().c_str(), "corvanta_logo", "");
  SetFlags(f, kHiddenNoRerenderEndLine);
  TextKnob(f, "\n", "update_message", "");
  SetFlags(f, kHiddenNoRerenderEndLine);
  PyScriptKnob(f, call("open_update_page").c_str(), "open_download_page", "download");
  Tooltip(f, "Go to download page");
  SetFlags(f, kHiddenNoRerender);
  PyScriptKnob(f, call("show_update_later").c_str(), "remind_tomorrow", "remind tomorrow");
  Tooltip(f, "Remind me about the update tomorrow");
  SetFlags(f, kHiddenNoRerender);
  PyScriptKnob(f, call("skip_update").c_str(), "skip_update", "skip update");
  Tooltip(f, "Skip this update. The message about the update won't be shown again");
  SetFlags(f, kHiddenNoRerenderEndLine);

  // Not tied to the make pass: after a failed run the flag stays true and the next pass of any
  // kind tries again.
  if (installationPending()) {
    const bool ok = Op::script_command(scripts::updating(), true, false);
    installationPending() = !ok;
    Op::script_unlock();
  }
}

void setFlagsNoRerenderAndHidden(DD::Image::Knob_Closure& f, unsigned long long flags) {
  // The hidden bits are ORed in, so the caller's flags can add to them but not clear them.
  DD::Image::SetFlags(f, static_cast<DD::Image::Knob::FlagMask>(flags) | kHiddenNoRerender);
}

void checkForUpdates(const std::string& product, DD::Image::Op& op) {
  (void)op;
  const std::string call = ScriptMaker(product).makeCallString("check_for_updates");
  DD::Image::Op::script_command(call.c_str(), true, true);
  DD::Image::Op::script_unlock();
}

namespace detail {
bool updateInstallationPending() { return installationPending(); }
void setUpdateInstallationPending(bool pending) { installationPending() = pending; }
}  // namespace detail

}  // namespace cn
