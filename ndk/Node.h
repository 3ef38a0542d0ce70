#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ndk/Op.h"
#include "ndk/OutputContext.h"

namespace DD::Image {

class Knob;

// A node of the graph, as the host keeps it: class, name, knobs in
// declaration order, inputs, panel/selection/disabled state, error text,
// cancel and abort flags, the UI op and the op copies. Plug-in code only
// ever sees a Node* (shared by every copy of the node); the layer and the
// test host drive it through this interface.
class Node {
 public:
  struct Options {
    int extraOpCopies = 0;  // more copies at the UI frame, made at creation
  };

  // Creates the node: the UI op (constructor, make pass, store pass) and
  // any extra copies. Throws what the create function throws; then no node
  // is made.
  static std::unique_ptr<Node> create(const Op::Description& description, const std::string& name,
                                      const Options& options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }
  const std::string& className() const { return className_; }
  const Op::Description& description() const { return *description_; }

  // Ops.
  Op* uiOp() const { return uiOp_; }
  // The copy at `context` (the UI op when its context matches), made on
  // demand.
  Op* opAt(const OutputContext& context);
  std::vector<Op*> ops() const;  // the UI op first
  // Destroys every copy but the UI op.
  void collectOpCopies();
  Op* makeCopy(const OutputContext& context);

  // Knobs.
  const std::vector<Knob*>& knobs() const { return knobs_; }
  Knob* knob(const std::string& name) const;
  void adoptKnob(Knob* knob);
  // The knob declared as occurrence `occurrence` of `name` (named knobs), or
  // as the `index`-th unnamed knob.
  Knob* matchNamed(const std::string& name, int occurrence) const;
  Knob* matchUnnamed(int index) const;

  // While on, a deleted node's memory is handed to the next node made, so
  // a new node can have a deleted node's address (as in the host). Turning
  // it off frees the kept memory.
  static void setReuseAddresses(bool on);
  static void* operator new(size_t size);
  static void operator delete(void* p);

  // Connections (input ops are refreshed in every copy).
  int inputCount() const;
  Node* input(int n) const;
  void setInput(int n, Node* upstream);
  void forgetInput(Node* upstream);  // disconnects every input from `upstream`

  // UI state.
  bool panelVisible() const { return panelVisible_; }
  bool selected() const { return selected_; }
  bool disabled() const { return disabled_; }
  void setPanelVisible(bool on) { panelVisible_ = on; }
  void setSelected(bool on) { selected_ = on; }
  void setDisabled(bool on);

  // Errors and run flags.
  const std::string& errorText() const { return error_; }
  void setError(const std::string& text) { error_ = text; }
  void clearError() { error_.clear(); }
  bool cancelledFlag() const { return cancelled_; }
  bool abortedFlag() const { return aborted_; }
  void setCancelled() { cancelled_ = true; }
  void setAborted() { aborted_ = true; }
  void resetRunFlags() { cancelled_ = aborted_ = false; }

  // Passes. storeAll runs the store pass on every copy; a knob change
  // inside a store pass is folded into one more pass afterwards.
  void storePass(Op* op);
  void storeAll();
  void invalidateAll();
  // A programmatic knob change: invalidate and store (deferred inside a
  // KnobChangeGroup).
  void knobValueChanged(Knob* knob);
  // A user-side change: store passes, then knob_changed on the UI op.
  // Returns the op's answer.
  int userKnobChanged(Knob* knob);
  // Undo and redo restored `knob` (the store passes already ran): calls
  // knob_changed on the UI op.
  int restoredKnob(Knob* knob);
  // Inside a host-side edit, knob changes only invalidate: the host runs
  // one store pass afterwards (userKnobChanged), so knobs() sees the values
  // from before the edit exactly once.
  void beginHostEdit() { ++hostEdit_; }
  void endHostEdit() { if (hostEdit_ > 0) --hostEdit_; }
  // Answers recorded for user-side changes, oldest first.
  const std::vector<std::pair<std::string, int>>& knobChangedLog() const { return knobChangedLog_; }
  // Diagnostics of the declaration passes (late-created knobs).
  const std::vector<std::string>& diagnostics() const { return diagnostics_; }
  void addDiagnostic(const std::string& text);

 private:
  Node(const Op::Description& description, const std::string& name);
  void runKnobs(Op* op, int pass);
  Op* newOp(const OutputContext& context);

  const Op::Description* description_;
  std::string name_;
  std::string className_;
  Op* uiOp_ = nullptr;
  std::vector<Op*> copies_;
  std::vector<Knob*> knobs_;
  std::map<std::string, std::vector<Knob*>> byName_;  // declaration order per name
  std::vector<Knob*> unnamed_;
  std::vector<Node*> inputs_;
  bool panelVisible_ = false;
  bool selected_ = false;
  bool disabled_ = false;
  bool cancelled_ = false;
  bool aborted_ = false;
  int storing_ = 0;
  int hostEdit_ = 0;
  bool storeAgain_ = false;
  std::string error_;
  std::vector<std::pair<std::string, int>> knobChangedLog_;
  std::vector<std::string> diagnostics_;
  friend class Knob_Closure;
};

}  // namespace DD::Image

namespace ndk {
// The process's script lock depth (raised by each script_command, lowered
// by each script_unlock, never below 0) and the last script result.
int scriptLockDepth();
void resetScriptLock();
}  // namespace ndk
