#include "host/framework/undo.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/utils/logging.h"
#include "ndk/Knob.h"

namespace cn {
namespace {

// One per process, made on first use. The identifier block is never read
// or written: the address of byte n is the host undo identifier of group n.
struct UndoManager {
  static constexpr unsigned kGroups = 65536;

  char identifiers[kGroups] = {};
  unsigned counter = 0;
  std::vector<DD::Image::Knob*> recorded;

  const void* identifier() const { return &identifiers[counter]; }

  void add(DD::Image::Knob& knob) {
    if (std::find(recorded.begin(), recorded.end(), &knob) != recorded.end()) return;
    knob.add_to_undo();
    knob.new_undo(static_cast<const void*>(identifier()));
    recorded.push_back(&knob);
  }

  // Closes the group, last recorded knob first. A knob leaves the list
  // before it is told, so a throwing callback leaves the list consistent.
  void close() {
    bool any = false;
    while (!recorded.empty()) {
      DD::Image::Knob* knob = recorded.back();
      recorded.pop_back();
      any = true;
      knob->changed();
      knob->stop_add_to_undo();
    }
    if (any) counter = (counter + 1) % kGroups;
  }
};

UndoManager& manager() {
  static UndoManager instance;
  return instance;
}

}  // namespace

Undo::Undo() { manager().close(); }

Undo::~Undo() {
  try {
    manager().close();
  } catch (const std::exception& e) {
    CN_LOG_ERROR << "Closing an undo step failed: " << e.what();
  } catch (...) {
    CN_LOG_ERROR << "Closing an undo step failed";
  }
}

void Undo::addKnob(DD::Image::Knob& knob) { manager().add(knob); }

namespace detail {

unsigned undoGroupCounter() { return manager().counter; }

const void* undoIdentifier(unsigned group) { return &manager().identifiers[group % UndoManager::kGroups]; }

unsigned undoRecordedCount() { return static_cast<unsigned>(manager().recorded.size()); }

void endGroupOfDeletedNode() {
  UndoManager& m = manager();
  if (m.recorded.empty()) return;
  m.recorded.clear();
  m.counter = (m.counter + 1) % UndoManager::kGroups;
}

}  // namespace detail
}  // namespace cn
