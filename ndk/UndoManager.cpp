/*
 * Records knob edits as steps of script text and plays them back. The recording calls open a step
 * at the end of done_ and join knobs to it, which stores each knob's text before the change;
 * sealing the step stores the text after it. Undo and redo write one of the two texts back through
 * restore and move the step between done_ and undone_. Meanwhile doing_ makes the calls that open
 * steps return at once, so a replay records nothing.
 */
#include "ndk/UndoManager.h"

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>

#include "ndk/Knob.h"
#include "ndk/Node.h"

namespace ndk {
namespace {

std::string snapshot(DD::Image::Knob* knob) {
  std::ostringstream os;
  knob->to_script(os, nullptr, false);
  return os.str();
}

bool joinable(DD::Image::Knob* knob) {
  return knob && !UndoManager::instance().suspended() && !knob->flag(DD::Image::Knob::NO_UNDO) && knob->hasScriptForm();
}

std::string labelOf(DD::Image::Knob* knob) {
  const std::string n = knob->node() ? knob->node()->name() + "." : std::string();
  return n + knob->name();
}

}  // namespace

UndoManager& UndoManager::instance() {
  static UndoManager manager;
  return manager;
}

UndoManager::Entry* UndoManager::openEntry() {
  // Only the last step can be open, since new ones are added after sealOpen. The pointer goes
  // stale when done_ grows or shrinks, so callers fetch it again after adding a step.
  if (done_.empty() || done_.back().sealed) return nullptr;
  return &done_.back();
}

void UndoManager::finish(KnobState& s) {
  // A text already taken stays, so a knob stopped early keeps the state from that moment when the
  // step is sealed later.
  if (s.hasAfter) return;
  s.after = snapshot(s.knob);
  s.hasAfter = true;
}

void UndoManager::sealOpen() {
  Entry* e = openEntry();
  if (!e) return;
  for (auto& s : e->knobs) finish(s);
  e->sealed = true;
  if (e->knobs.empty()) done_.pop_back();
}

void UndoManager::join(Entry& e, DD::Image::Knob* knob) {
  // A knob joins a step once: if its value goes 1, 2, 3 within one step, the before text holds 1
  // and a single undo goes back to it.
  for (auto& s : e.knobs)
    if (s.knob == knob) return;
  KnobState s;
  s.knob = knob;
  s.nodeName = knob->node() ? knob->node()->name() : std::string();
  s.knobName = knob->name();
  s.before = snapshot(knob);
  e.knobs.push_back(std::move(s));
  if (e.label.empty()) e.label = labelOf(knob);
  undone_.clear();
}

void UndoManager::newUndo(DD::Image::Knob* knob, const void* id) {
  if (doing_ || !joinable(knob)) return;
  Entry* e = openEntry();
  // Only an open step made with the same id is extended. Calls with ids p, p, q, p give three
  // steps, because the last p finds q's step open and starts a new one.
  if (!e || e->oneKnob || e->id != id || !e->name.empty()) {
    sealOpen();
    done_.emplace_back();
    e = &done_.back();
    e->id = id;
  }
  join(*e, knob);
}

void UndoManager::newUndoNamed(DD::Image::Knob* knob, const char* name) {
  if (doing_ || !joinable(knob)) return;
  Entry* e = openEntry();
  // A second new_undo(name) of the same knob before its changed() stays in
  // the same step.
  if (e && e->oneKnob && e->knobs.size() == 1 && e->knobs[0].knob == knob && !e->knobs[0].hasAfter)
    return;
  sealOpen();
  done_.emplace_back();
  e = &done_.back();
  e->oneKnob = true;
  e->name = name ? name : "";
  e->label = e->name;
  join(*e, knob);
}

void UndoManager::stopAddToUndo(DD::Image::Knob* knob) {
  Entry* e = openEntry();
  if (!e) return;
  for (auto& s : e->knobs)
    if (s.knob == knob) {
      // Clearing the flag makes finish take a fresh text, so a repeated stop moves the end state
      // forward.
      s.hasAfter = false;
      finish(s);
    }
}

void UndoManager::knobChanged(DD::Image::Knob* knob) {
  if (doing_ || userEditDepth_ > 0) return;
  Entry* e = openEntry();
  if (e && e->oneKnob && e->knobs.size() == 1 && e->knobs[0].knob == knob) {
    finish(e->knobs[0]);
    e->sealed = true;
  }
}

void UndoManager::beginUserEdit(DD::Image::Knob* knob, const std::string& label) {
  if (doing_) return;
  sealOpen();
  // Counted before the joinable test, so that endUserEdit stays paired even for a knob that
  // records nothing.
  ++userEditDepth_;
  if (!joinable(knob)) return;
  done_.emplace_back();
  Entry& e = done_.back();
  e.name = label;
  e.label = label.empty() ? labelOf(knob) : label;
  join(e, knob);
}

void UndoManager::endUserEdit() {
  if (userEditDepth_ == 0) return;
  --userEditDepth_;
  sealOpen();
}

void UndoManager::restore(Entry& e, bool toBefore) {
  // Plug-in code runs below (from_script of custom knobs, the store pass,
  // knob_changed) and may throw: the flag and the nodes' host edits are
  // restored on every exit, every node is stored and every knob dispatched,
  // and the first failure is rethrown at the end.
  struct Doing {
    bool& flag;
    explicit Doing(bool& f) : flag(f) { flag = true; }
    ~Doing() { flag = false; }
  } doing(doing_);
  std::exception_ptr failure;
  auto attempt = [&failure](auto&& f) {
    try {
      f();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };

  std::vector<DD::Image::Knob*> restored;
  // Knobs are restored in the reverse order of joining when undoing.
  std::vector<KnobState*> order;
  for (auto& s : e.knobs) order.push_back(&s);
  if (toBefore) std::reverse(order.begin(), order.end());
  std::set<DD::Image::Node*> nodes;
  for (KnobState* s : order)
    if (s->knob->node()) nodes.insert(s->knob->node());
  // All nodes enter the host edit before the first knob is written, and each node once, however
  // many of its knobs the step holds.
  for (auto* n : nodes) n->beginHostEdit();
  for (KnobState* s : order) {
    const std::string& text = toBefore ? s->before : s->after;
    attempt([&] { s->knob->from_script(text.c_str()); });
    restored.push_back(s->knob);
  }
  for (auto* n : nodes) {
    attempt([&] { n->endHostEdit(); });
    attempt([&] { n->invalidateAll(); });
    attempt([&] { n->storeAll(); });
  }
  for (auto* k : restored)
    if (k->node()) attempt([&] { k->node()->restoredKnob(k); });
  if (failure) std::rethrow_exception(failure);
}

bool UndoManager::undo() {
  if (doing_) return false;
  // Sealing takes the after texts while the knobs still hold the edited values; redo needs them.
  sealOpen();
  if (done_.empty()) return false;
  Entry e = std::move(done_.back());
  done_.pop_back();
  // The knobs hold their earlier values even when plug-in code failed on
  // the way, so the step moves to the redo list either way.
  try {
    restore(e, true);
  } catch (...) {
    undone_.push_back(std::move(e));
    throw;
  }
  undone_.push_back(std::move(e));
  return true;
}

bool UndoManager::redo() {
  if (doing_ || undone_.empty()) return false;
  sealOpen();
  Entry e = std::move(undone_.back());
  undone_.pop_back();
  try {
    restore(e, false);
  } catch (...) {
    done_.push_back(std::move(e));
    throw;
  }
  done_.push_back(std::move(e));
  return true;
}

void UndoManager::forgetNode(DD::Image::Node* node) {
  // One matching knob drops the whole step, including its knobs on other nodes. The test reads
  // through the stored knob pointers, so it has to run before the knobs are destroyed.
  auto refers = [node](const Entry& e) {
    for (auto& s : e.knobs)
      if (s.knob->node() == node) return true;
    return false;
  };
  done_.erase(std::remove_if(done_.begin(), done_.end(), refers), done_.end());
  undone_.erase(std::remove_if(undone_.begin(), undone_.end(), refers), undone_.end());
}

void UndoManager::clear() {
  done_.clear();
  undone_.clear();
  doing_ = false;
  userEditDepth_ = 0;
}

}  // namespace ndk
