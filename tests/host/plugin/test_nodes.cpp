// Test nodes built on the host framework, as the product's nodes use it.
//   "HostFramework"  update banner, key-value store, three numbers, the
//                    keyframe list, the "helpers" and hidden "handlers"
//                    tables, the warning area and an "act" button
//   "HostOther"      the same under another class name
//   "HostTransient"  its warning manager is made by an op copy that the
//                    host destroys at once
//   "HostEarly"      asks for a warning in its constructor, before the
//                    host has made the warning knobs
//   "HostTiny"       one number, for long undo runs
#include <map>
#include <memory>
#include <string>

#include <boost/any.hpp>

#include "host/framework/active_node_watcher.h"
#include "host/framework/custom_knob.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/kf_storage_knob.h"
#include "host/framework/table_holder.h"
#include "host/framework/undo.h"
#include "host/framework/update_check.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/Op.h"
#include "ndk/Table_KnobI.h"
#include "tests/host/plugin/probe.h"

namespace hosttest {
namespace {

using DD::Image::Knob;
using DD::Image::Node;
using DD::Image::Op;
using cn::WarningsManager;

// Holds the callback that tests set and the "act" button runs. A local static is built on first
// use, so it does not depend on the order in which globals are built.
std::function<void(Op&)>& action() {
  static std::function<void(Op&)> a;
  return a;
}

// Counts column declarations by node and table, with false for "helpers" and true for "handlers".
// The node's address is the key, so entries must be erased when a new node may have taken an old
// address.
std::map<std::pair<Node*, bool>, int>& formatCalls() {
  static std::map<std::pair<Node*, bool>, int> calls;
  return calls;
}

// Joins the framework's parts into one op, so that tests can drive them through real knob passes
// and callbacks. The constructor fetches the node's warning manager, knobs() declares everything
// in a fixed order, and knob_changed() hands each change to the update check, the warning area and
// the button in turn. Each op copy has its own table holders and knob pointers, while the manager
// is shared through the node.
class FrameworkOp : public Op {
 public:
  FrameworkOp(Node* node, const char* cls, bool transientManager)
      : Op(node), class_(cls), watcher_(*this), helpers_("helpers", "", true), handlers_("handlers", "handlers", false) {
    if (!node->uiOp()) {
      // A node's first op: the node is new, though it may sit at the address
      // of a node an earlier test deleted (the allocator reuses it), so its
      // declaration counts start from zero.
      formatCalls().erase({node, false});
      formatCalls().erase({node, true});
    }
    // A node without a UI op is still building its first op. The temporary copy is made with
    // false, which stops it from making a copy of its own.
    if (transientManager && !node->uiOp()) {
      // A copy the host makes and destroys at once creates the manager.
      auto copy = std::make_unique<FrameworkOp>(node, cls, false);
      // The copy dies at the end of this block. The shared pointer keeps the manager alive, which
      // must not rely on the op that created it.
      warnings_ = WarningsManager::getWarningsManagerForNode(*copy);
    }
    if (!warnings_) warnings_ = WarningsManager::getWarningsManagerForNode(*this);
    // Limited to the first op so that later copies do not repeat the request. cls is a C string,
    // so it is wrapped to compare characters, not addresses.
    if (std::string(cls) == "HostEarly" && !node->uiOp()) warnings_->showWarning("EARLY", "too early", 100, false);
  }

  const char* Class() const override { return class_; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }

  void knobs(DD::Image::Knob_Closure& f) override {
    // Comes first because the banner's knobs are expected at the head of the node's knob list.
    cn::initUpdateChecking(f, *this, Class());
    store_ = cn::customKnob<cn::KeyValueStorageKnob>(f, "_host_key_value_storage");
    DD::Image::DoubleKnob(f, &a_, "a");
    DD::Image::DoubleKnob(f, &b_, "b");
    DD::Image::DoubleKnob(f, &c_, "c");
    keys_ = cn::customKnob<cn::KfStorageKnob>(f, "keyframes");
    Node* n = node();
    // The reset has to happen before the two table calls below; after them it would erase the
    // declaration they have just counted.
    if (f.makeKnobs()) {  // a new node may take a deleted node's address
      formatCalls().erase({n, false});
      formatCalls().erase({n, true});
    }
    // The function runs when the holder needs the columns declared, and counts itself. The order
    // of the calls fixes the column numbers: "name" is 0 and "id" is 1.
    helpers_.processTableKnobs(f, [n](DD::Image::Table_KnobI& t) {
      ++formatCalls()[{n, false}];
      t.addStringColumn("name", "name", true, 70);
      cn::addHiddenSizeTColumn(t, "id", false);
    });
    // This table has no name column, so its "id" is column 0, unlike in "helpers".
    handlers_.processTableKnobs(f, [n](DD::Image::Table_KnobI& t) {
      ++formatCalls()[{n, true}];
      cn::addHiddenSizeTColumn(t, "id", true);
    });
    warnings_->knobs(f);
    DD::Image::ButtonKnob(f, "act");
  }

  int knob_changed(Knob* k) override {
    // Runs before the returns below, so changes that the warning area or the button handles lead
    // to a check as well.
    cn::checkForUpdates(Class(), *this);
    if (warnings_->knobChanged(k)) return 1;
    if (k->name() == "act") {
      // Calling an empty std::function throws, so a press without an action set is simply handled.
      // The first pair of brackets fetches the function, the second calls it.
      if (action()) action()(*this);
      return 1;
    }
    return 0;
  }

  // Keeps the pointer without copying the text, so the name must live as long as the op. The
  // factories below pass string literals.
  const char* class_;
  cn::ActiveNodeWatcher watcher_;
  boost::shared_ptr<WarningsManager> warnings_;
  cn::TableHolder helpers_;
  cn::TableHolder handlers_;
  // Null until knobs() has run, and not deleted by this class.
  cn::KeyValueStorageKnob* store_ = nullptr;
  cn::KfStorageKnob* keys_ = nullptr;
  double a_ = 0.0, b_ = 0.0, c_ = 0.0;
};

Op* makeFramework(Node* n) { return new FrameworkOp(n, "HostFramework", false); }
Op* makeOther(Node* n) { return new FrameworkOp(n, "HostOther", false); }
Op* makeTransient(Node* n) { return new FrameworkOp(n, "HostTransient", true); }
Op* makeEarly(Node* n) { return new FrameworkOp(n, "HostEarly", false); }

// Carries a single number, without banner, tables or warnings, so that tens of thousands of undo
// groups stay cheap.
class TinyOp : public Op {
 public:
  explicit TinyOp(Node* node) : Op(node) {}
  const char* Class() const override { return "HostTiny"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override { DD::Image::DoubleKnob(f, &a_, "a"); }
  double a_ = 0.0;
};
Op* makeTiny(Node* n) { return new TinyOp(n); }

// These objects are built when the plug-in is loaded, and tie each class name to the function that
// creates its op.
const Op::Description frameworkDescription("HostFramework", "test", makeFramework);
const Op::Description otherDescription("HostOther", "test", makeOther);
const Op::Description transientDescription("HostTransient", "test", makeTransient);
const Op::Description earlyDescription("HostEarly", "test", makeEarly);
const Op::Description tinyDescription("HostTiny", "test", makeTiny);

// The three casts below work on references, so an op or knob of another type, such as one from
// "HostTiny", throws std::bad_cast instead of yielding null.
FrameworkOp& framework(Op* op) { return dynamic_cast<FrameworkOp&>(*op); }
cn::KfStorageKnob& kf(Knob* k) { return dynamic_cast<cn::KfStorageKnob&>(*k); }
cn::KeyValueStorageKnob& kv(Knob* k) { return dynamic_cast<cn::KeyValueStorageKnob&>(*k); }
cn::TableHolder& holder(Op* op, bool handlers) {
  return handlers ? framework(op).handlers_ : framework(op).helpers_;
}

// The entries are matched to the fields of Probe by position, so both lists must be changed
// together. Neighbours such as adding and removing a key have the same signature, and the compiler
// would not notice a swap. Lambdas without captures turn into plain function pointers, which is
// what the fields hold.
const Probe probe{
    [] { return static_cast<void*>(new cn::Undo()); },
    [](void* u) { delete static_cast<cn::Undo*>(u); },
    [](void* u, Knob* k) { static_cast<cn::Undo*>(u)->addKnob(*k); },
    [] { return cn::detail::undoGroupCounter(); },
    [](unsigned g) { return cn::detail::undoIdentifier(g); },

    [](Knob* k, double t) { kf(k).addKey(t); },
    [](Knob* k, double t) { kf(k).removeKey(t); },
    [](Knob* k) { kf(k).clear(); },
    [](Knob* k) { return kf(k).keys(); },
    [](Knob* k, bool on) { kf(k).setDisplayKeyFrames(on); },

    [](Knob* k, const std::string& key, int v) { kv(k).set(key, v); },
    [](Knob* k, const std::string& key) { return kv(k).contains(key); },
    [](Knob* k, const std::string& key) { return kv(k).get(key).empty(); },
    [](Knob* k, const std::string& key) { return boost::any_cast<int>(kv(k).get(key)); },
    [](Knob* k, const std::string& key, int made) {
      // The function passed in supplies the value for a key that has none. The cast throws if the
      // stored value is not an int.
      return boost::any_cast<int>(cn::getStored(kv(k), key, [made] { return boost::any(made); }));
    },
    [](Op* op) -> Knob* { return framework(op).store_; },
    [](Op* op) -> Knob* { return framework(op).keys_; },

    [](Op* op) { return framework(op).watcher_.isActive(); },

    [](std::function<void(Op&)> a) { action() = std::move(a); },

    [](Op* op, const std::string& key, const std::string& text, unsigned long timeout, bool modal) {
      framework(op).warnings_->showWarning(key, text, timeout, modal);
    },
    [](Op* op, const std::string& key) { framework(op).warnings_->hideWarning(key); },
    [](Op* op) {
      std::map<std::string, std::pair<std::string, bool>> out;
      // Copies each warning into standard types, so tests can read the result without the
      // manager's own types.
      for (const auto& [key, w] : framework(op).warnings_->activeWarnings()) out[key] = {w.text, w.hasTimeout};
      return out;
    },
    [](Op* op) { return static_cast<const void*>(framework(op).warnings_.get()); },
    [](const long long* seconds) {
      if (!seconds) {
        WarningsManager::setClock(nullptr);
        return;
      }
      // The pointer is captured and read again on each call, so the caller moves time by changing
      // its number. That number must stay alive for as long as this clock is in use.
      WarningsManager::setClock([seconds] {
        return WarningsManager::TimePoint(std::chrono::seconds(*seconds));
      });
    },

    [] { return cn::detail::updateInstallationPending(); },
    [](bool pending) { cn::detail::setUpdateInstallationPending(pending); },

    [](Op* op, bool handlers) { holder(op, handlers).clearTable(); },
    [](void* u, Op* op, bool handlers) { holder(op, handlers).addToUndo(*static_cast<cn::Undo*>(u)); },
    [](Op* op, bool handlers) { return formatCalls()[{op->node(), handlers}]; },
};

}  // namespace
}  // namespace hosttest

// C linkage keeps the name unmangled and default visibility exports it, so dlsym can find it. The
// table returned is a static object and stays valid while the plug-in is loaded.
extern "C" __attribute__((visibility("default"))) const hosttest::Probe* hosttest_probe() {
  return &hosttest::probe;
}
