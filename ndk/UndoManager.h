#pragma once

#include <string>
#include <vector>

namespace DD::Image {
class Knob;
class Node;
}  // namespace DD::Image

namespace ndk {

// The host's undo history. One entry is one host undo step: an identifier
// (a pointer or a name), a label and, per knob, the script form before the
// knob joined and after it stopped recording. Knobs without a script form
// (such as a key-value store) and NO_UNDO knobs never join.
//
// Joining: Knob::new_undo(id) on a recording knob joins the newest open
// entry when it has the same id; otherwise that entry is sealed and a new
// one opens. Knob::new_undo(name) on a knob that is not recording opens a
// one-knob entry sealed at the knob's next changed(). Each user edit is an
// entry of its own. Undo and redo restore the snapshots with recording off
// and doingUndoRedo() true, then store and dispatch knob_changed per knob.
class UndoManager {
 public:
  struct KnobState {
    DD::Image::Knob* knob = nullptr;
    std::string nodeName;
    std::string knobName;
    std::string before;
    std::string after;
    bool hasAfter = false;
  };
  struct Entry {
    const void* id = nullptr;  // pointer ids; null for named entries
    std::string name;          // named entries and user edits
    std::string label;
    std::vector<KnobState> knobs;
    bool sealed = false;
    bool oneKnob = false;  // a new_undo(name) entry
  };

  static UndoManager& instance();

  // Knob hooks.
  void newUndo(DD::Image::Knob* knob, const void* id);
  void newUndoNamed(DD::Image::Knob* knob, const char* name);
  void stopAddToUndo(DD::Image::Knob* knob);
  void knobChanged(DD::Image::Knob* knob);

  // A user edit of one knob: begin before the change, end after it.
  void beginUserEdit(DD::Image::Knob* knob, const std::string& label);
  void endUserEdit();

  // Undo and redo rethrow the first exception of plug-in code they ran
  // (after restoring every knob, storing and dispatching); the step has
  // moved all the same, and the manager stays usable.
  bool undo();
  bool redo();
  bool doingUndoRedo() const { return doing_; }
  // While suspended (script loading) nothing joins or opens an entry.
  void setSuspended(bool on) { suspended_ = on; }
  bool suspended() const { return suspended_; }

  // Seals the open entry (dropping it when empty).
  void sealOpen();
  const std::vector<Entry>& entries() const { return done_; }
  const std::vector<Entry>& redoEntries() const { return undone_; }
  // Forgets entries that refer to the node's knobs (node deleted).
  void forgetNode(DD::Image::Node* node);
  void clear();

 private:
  Entry* openEntry();
  void join(Entry& e, DD::Image::Knob* knob);
  static void finish(KnobState& s);
  void restore(Entry& e, bool toBefore);

  std::vector<Entry> done_;
  std::vector<Entry> undone_;
  bool doing_ = false;
  bool suspended_ = false;
  int userEditDepth_ = 0;
};

// Every outermost KnobChangeGroup, with the knobs written inside it
// ("node.knob", in order of first write).
struct ChangeGroupRecord {
  std::vector<std::string> knobs;
};
const std::vector<ChangeGroupRecord>& changeGroups();
void clearChangeGroups();
int changeGroupDepth();

}  // namespace ndk
