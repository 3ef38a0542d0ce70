#pragma once

#include <string>

namespace DD::Image {
class Knob_Closure;
class Op;
}  // namespace DD::Image

// The update banner of the main nodes: hidden knobs that the host-side
// module hx_updater fills and shows, the once-per-process installation of
// that module and the check on every knob change. All on the host's main
// thread.
namespace cn {

// The version passed to every update call.
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 5;
constexpr int kVersionPatch = 6;

// Builds the Python call of one hx_updater function for a product:
//   hx_updater.check_for_updates(nuke.thisNode(), 'Formtrail', (1, 5, 6))
// The product name is written as a Python string literal, so any text
// (quotes, backslashes, line breaks) gives a valid call.
class ScriptMaker {
 public:
  explicit ScriptMaker(std::string product) : product_(std::move(product)) {}
  std::string makeCallString(const std::string& function) const;

 private:
  std::string product_;
};

// Declares the banner knobs (first of all in a node's knobs) and, until it
// has succeeded once in this process, installs hx_updater by running the
// updating snippet. The script lock is released whatever the outcome.
void initUpdateChecking(DD::Image::Knob_Closure& f, DD::Image::Op& op, const std::string& product);

// Sets `flags` plus HIDDEN and NO_RERENDER on the knob made last.
void setFlagsNoRerenderAndHidden(DD::Image::Knob_Closure& f, unsigned long long flags);

// Runs hx_updater.check_for_updates for the product (evaluated; the result
// is ignored), then releases the script lock. Call it at the start of every
// knob_changed.
void checkForUpdates(const std::string& product, DD::Image::Op& op);

namespace detail {
// Whether the module still has to be installed (tests).
bool updateInstallationPending();
void setUpdateInstallationPending(bool pending);
}  // namespace detail

}  // namespace cn
