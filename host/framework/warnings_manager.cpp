/*
 * Keeps the keyed warnings of a node and mirrors them on its panel. showWarning passes a new key
 * through the table of next permitted times, then sends it to a modal dialog or into the active
 * map. Every change to that map is followed by renewUI, which joins the texts and sets the knobs'
 * visibility. The instance map holds weak pointers, so the callers own the manager, while the
 * record of modal warnings is shared by the whole process. The knobs must have been made before a
 * warning can be shown.
 */
#include "host/framework/warnings_manager.h"

#include <limits>

#include "host/framework/icon_label.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"

namespace cn {

std::map<DD::Image::Node*, boost::weak_ptr<WarningsManager>> WarningsManager::m_instances;
std::set<std::string> WarningsManager::m_shownModalWarnings;

namespace {

const char* const kMessageKnob = "warning_message";
const char* const kHideKnob = "warning_hide";
const char* const kIgnoreKnob = "warning_ignore";

std::function<WarningsManager::TimePoint()>& clockOverride() {
  static std::function<WarningsManager::TimePoint()> clock;
  return clock;
}

}  // namespace

void WarningsManager::setClock(std::function<TimePoint()> clock) { clockOverride() = std::move(clock); }

WarningsManager::TimePoint WarningsManager::now() {
  if (clockOverride()) return clockOverride()();
  // The cast gives one fixed nanosecond type, whatever tick the standard library's system clock
  // uses.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

boost::shared_ptr<WarningsManager> WarningsManager::getWarningsManagerForNode(DD::Image::Op& op) {
  // Expired entries go first, so an entry found below still has an owner and lock() gives a
  // manager, not null.
  gcInstances();
  DD::Image::Node* node = op.node();
  auto it = m_instances.find(node);
  if (it != m_instances.end()) return it->second.lock();
  boost::shared_ptr<WarningsManager> manager(new WarningsManager(op));
  // Stored as a weak pointer: once the last caller drops its shared pointer, the manager is
  // destroyed and a later request makes a new one.
  m_instances[node] = manager;
  return manager;
}

void WarningsManager::gcInstances() {
  for (auto it = m_instances.begin(); it != m_instances.end();) {
    if (it->second.expired())
      it = m_instances.erase(it);
    else
      ++it;
  }
}

WarningsManager::WarningsManager(DD::Image::Op& op) : m_node(op.node()), m_className(op.Class()) {}

void WarningsManager::knobs(DD::Image::Knob_Closure& f) {
  using namespace DD::Image;
  static const std::string WARNING_ICON_TEXT = cn::getIconLabelText("CorvantaWarning.png");
  Knob* k1 = SpacerKnob(f, 0);
  Knob* k2 = TextKnob(f, WARNING_ICON_TEXT.c_str());
  Knob* k3 = SpacerKnob(f, 5);
  Knob* k4 = TextKnob(f, "\n", kMessageKnob, "");
  SetFlags(f, Knob::DO_NOT_WRITE);
  Knob* k5 = SpacerKnob(f, 5);
  Knob* k6 = ButtonKnob(f, kHideKnob, "later");
  Knob* k7 = ButtonKnob(f, kIgnoreKnob, "ignore");
  Knob* k8 = SpacerKnob(f, 0);
  if (!f.makeKnobs()) return;
  // k6, the "later" button, is left out because its visibility is decided separately from the
  // rest.
  m_managedKnobs = {k1, k2, k3, k4, k5, k7, k8};
  m_hideKnob = k6;
  m_messageKnob = k4;
  renewUI();
}

bool WarningsManager::knobChanged(DD::Image::Knob* knob) {
  if (!knob) return false;
  if (knob->name() == kHideKnob) {
    dismissActiveWarnings();
    return true;
  }
  if (knob->name() == kIgnoreKnob) {
    ignoreActiveWarnings();
    return true;
  }
  return false;
}

void WarningsManager::showWarning(const std::string& key, const std::string& text, unsigned long timeoutSeconds,
                                  bool modal) {
  // Comes before the time check, so a dropped warning does not use up its permitted time.
  if (m_managedKnobs.empty()) return;
  auto active = m_activeWarnings.find(key);
  if (active != m_activeWarnings.end()) {
    // A key already on the panel just gets its new text; its timed or plain kind and its next
    // permitted time stay as they were, and no dialog opens.
    active->second.text = text;
    renewUI();
    return;
  }
  // Books the time before the dialog is considered, so a modal showing starts the time-out too:
  // with 60 seconds, the panel can show the key 60 seconds after the dialog at the earliest.
  if (!checkTimeout(key, timeoutSeconds)) return;
  if (modal && !modalWarningWasShown(key)) {
    showModalWarning(key, text);
    return;
  }
  m_activeWarnings[key] = ActiveWarning{text, timeoutSeconds != 0};
  renewUI();
}

// Tells whether the key may be shown now and, if so, books its next permitted time. A refusal
// leaves the booked time alone, so repeated attempts do not prolong the wait.
bool WarningsManager::checkTimeout(const std::string& key, unsigned long timeoutSeconds) {
  const TimePoint t = now();
  // The next permitted time saturates instead of wrapping.
  const auto maxSeconds = static_cast<unsigned long>(
      (TimePoint::max() - t).count() / 1000000000LL);
  const TimePoint next = timeoutSeconds >= maxSeconds
                             ? TimePoint::max()
                             : t + std::chrono::seconds(static_cast<long long>(timeoutSeconds));
  auto it = m_nextShowTimes.find(key);
  if (it == m_nextShowTimes.end()) {
    m_nextShowTimes.emplace(key, next);
    return true;
  }
  // A key shown at second 100 with a time-out of 30 is refused at 129, passes at 130 and is then
  // booked for 160. A time-out of 0 books the current time, which does not hold back later calls.
  if (t < it->second) return false;
  it->second = next;
  return true;
}

void WarningsManager::hideWarning(const std::string& key) {
  // The booked time survives, so a timed warning hidden here still waits out its time-out before
  // it can return.
  if (m_activeWarnings.erase(key)) renewUI();
}

// Plain warnings stay on the panel. A dismissed one can come back when its owner shows it again
// after its booked time.
void WarningsManager::dismissActiveWarnings() {
  for (auto it = m_activeWarnings.begin(); it != m_activeWarnings.end();) {
    if (it->second.hasTimeout)
      it = m_activeWarnings.erase(it);
    else
      ++it;
  }
  renewUI();
}

void WarningsManager::ignoreActiveWarnings() {
  for (const auto& [key, warning] : m_activeWarnings) {
    (void)warning;
    auto it = m_nextShowTimes.find(key);
    // The largest time point makes checkTimeout refuse the key from now on. This has to run before
    // the map is cleared, as the map supplies the keys.
    if (it != m_nextShowTimes.end()) it->second = TimePoint::max();
  }
  m_activeWarnings.clear();
  renewUI();
}

void WarningsManager::setManagedKnobsVisible(bool hideButtonVisible, bool othersVisible) {
  if (m_hideKnob) m_hideKnob->visible(hideButtonVisible);
  for (DD::Image::Knob* k : m_managedKnobs) k->visible(othersVisible);
}

void WarningsManager::renewUI() {
  if (m_activeWarnings.empty()) {
    // The message knob keeps its old text while hidden; the next shown warning replaces it.
    setManagedKnobsVisible(false, false);
    return;
  }
  // A line feed between warnings: the literal quoting turns it into \n.
  static const std::string LINE_BREAKER = "\n";
  std::string message;
  bool anyTimed = false;
  bool first = true;
  for (const auto& [key, warning] : m_activeWarnings) {
    (void)key;
    if (!first) message += LINE_BREAKER;
    first = false;
    message += warning.text;
    // One timed warning is enough to show the "later" button, even among plain ones.
    anyTimed = anyTimed || warning.hasTimeout;
  }
  setMessage(message);
  setManagedKnobsVisible(anyTimed, true);
}

// Straight onto this node's message knob: host Python's nuke.thisNode()
// would mean whichever node the host is running a callback of.
void WarningsManager::setMessage(const std::string& text) {
  // Equal text is not set again, so owners may report the same warning repeatedly without touching
  // the knob.
  if (m_messageKnob && m_messageKnob->get_text() != text) m_messageKnob->set_text(text.c_str());
}

std::string WarningsManager::className() const {
  // A live op of the node when there is one; else the name kept at creation.
  if (!m_managedKnobs.empty())
    if (DD::Image::Op* op = m_managedKnobs.front()->op()) return op->Class();
  return m_className;
}

// Class "Foo" and key "bar" give "Foo::bar", so nodes of one class share the record and other
// classes keep their own.
std::string WarningsManager::modalWarningFullKey(const std::string& key) const { return className() + "::" + key; }

bool WarningsManager::modalWarningWasShown(const std::string& key) const {
  return m_shownModalWarnings.count(modalWarningFullKey(key)) != 0;
}

void WarningsManager::showModalWarning(const std::string& key, const std::string& text) {
  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  DD::Image::Op::message_f('!', "%s", text.c_str());
  m_shownModalWarnings.insert(modalWarningFullKey(key));
}

// May be called on every evaluation: repeating "on" just updates the text. After "ignore" the key
// stays refused even while the condition holds.
void statusWarning(WarningsManager& manager, bool on, const std::string& key, const std::string& text) {
  if (on)
    manager.showWarning(key, text, 0, false);
  else
    manager.hideWarning(key);
}

}  // namespace cn
