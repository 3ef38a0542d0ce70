#pragma once

// What the host tests may see of their test plug-in: C entry points looked
// up with dlsym. The plug-in holds the one copy of the framework's
// process-wide state (undo groups, active registry, warning registry,
// update installation), so tests reach that state only through here.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace DD::Image {
class Knob;
class Op;
}  // namespace DD::Image

namespace hosttest {

struct Probe {
  // cn::Undo
  void* (*newUndo)();
  void (*deleteUndo)(void* undo);
  void (*addKnob)(void* undo, DD::Image::Knob* knob);
  unsigned (*undoCounter)();
  const void* (*undoIdentifier)(unsigned group);

  // cn::KfStorageKnob
  void (*kfAdd)(DD::Image::Knob* knob, double t);
  void (*kfRemove)(DD::Image::Knob* knob, double t);
  void (*kfClear)(DD::Image::Knob* knob);
  std::vector<double> (*kfKeys)(DD::Image::Knob* knob);
  void (*kfSetDisplay)(DD::Image::Knob* knob, bool on);

  // cn::KeyValueStorageKnob
  void (*kvSetInt)(DD::Image::Knob* knob, const std::string& key, int value);
  bool (*kvContains)(DD::Image::Knob* knob, const std::string& key);
  bool (*kvIsEmpty)(DD::Image::Knob* knob, const std::string& key);
  int (*kvGetInt)(DD::Image::Knob* knob, const std::string& key);
  int (*kvGetStored)(DD::Image::Knob* knob, const std::string& key, int made);
  // The knobs an op copy holds from its own declarations.
  DD::Image::Knob* (*storeOf)(DD::Image::Op* op);
  DD::Image::Knob* (*keysOf)(DD::Image::Op* op);

  // cn::ActiveNodeWatcher of an op copy
  bool (*isActive)(DD::Image::Op* op);

  // The action run by the test nodes' "act" button (inside the host's
  // dispatch, so Python's nuke.thisNode() is the node).
  void (*setAction)(std::function<void(DD::Image::Op&)> action);

  // WarningsManager of an op copy's node
  void (*showWarning)(DD::Image::Op* op, const std::string& key, const std::string& text,
                      unsigned long timeout, bool modal);
  void (*hideWarning)(DD::Image::Op* op, const std::string& key);
  std::map<std::string, std::pair<std::string, bool>> (*activeWarnings)(DD::Image::Op* op);
  const void* (*warningsManager)(DD::Image::Op* op);
  // Seconds since the clock's epoch; null restores the system clock.
  void (*setClockSeconds)(const long long* seconds);

  // Update check
  bool (*updatePending)();
  void (*setUpdatePending)(bool pending);

  // cn::TableHolder of the "helpers" (false) or "handlers" (true) table
  void (*clearTable)(DD::Image::Op* op, bool handlers);
  void (*tableToUndo)(void* undo, DD::Image::Op* op, bool handlers);
  int (*formatCalls)(DD::Image::Op* op, bool handlers);
};

}  // namespace hosttest

extern "C" const hosttest::Probe* hosttest_probe();
