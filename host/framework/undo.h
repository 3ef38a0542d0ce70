#pragma once

namespace DD::Image {
class Knob;
}  // namespace DD::Image

namespace cn {

// One host undo step over the knobs added to it. While a group is open,
// the knobs added to it record into the host's undo under one shared
// identifier, so the host merges their changes into one step. Constructing
// or destroying a cn::Undo closes the open group: each recorded knob, last
// added first, is told it changed and stops recording. Groups do not nest:
// an inner cn::Undo splits its outer one's changes into separate steps.
//
// Usage: make a cn::Undo on the stack, addKnob(k) before changing k, change
// it, repeat, let the object end. Host UI thread only; no lock.
class Undo {
 public:
  Undo();
  ~Undo();
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  // Records `knob` in the open group (once per group), before the caller
  // changes its value.
  void addKnob(DD::Image::Knob& knob);
};

namespace detail {
// The process's undo grouping state, for tests: the group counter
// (0 to 65,535), the host undo identifier of group n and the number of
// knobs recorded in the open group.
unsigned undoGroupCounter();
const void* undoIdentifier(unsigned group);
unsigned undoRecordedCount();
// Ends the open group without touching its knobs: for a group still open
// while its node is being deleted. The host deletes a node's ops before its
// knobs, and its knobs in an order of its own, so a change notice would
// reach a destroyed op and even stopping a knob's recording may reach a
// destroyed knob; the host forgets the deleted node's undo entries itself.
// Only for a group whose knobs all belong to that node.
void endGroupOfDeletedNode();
}  // namespace detail

}  // namespace cn
