#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace DD::Image {
class Knob;
class Knob_Closure;
class Node;
class Op;
}  // namespace DD::Image

namespace cn {

// The warning area of a node's panel: keyed warnings, shown in key order,
// each plain (shown until its owner hides it) or timed (shown, then not
// again for a number of seconds, dismissable with "later"). "ignore"
// silences every shown key for the manager's life. A modal warning goes to
// a host dialog the first time its node class shows the key in this
// process, and to the panel afterwards.
//
// One manager per node, shared by all of the node's op copies through
// getWarningsManagerForNode. It holds no op: op copies come and go, so it
// keeps the node handle, the class name and the panel's knobs (which live
// as long as the node). Texts are plain text (a line feed breaks the line),
// set on the panel's message knob directly.
// Host UI thread only; no locks.
class WarningsManager {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

  struct ActiveWarning {
    std::string text;
    bool hasTimeout = false;
  };

  // The manager of `op`'s node, made on first request.
  static boost::shared_ptr<WarningsManager> getWarningsManagerForNode(DD::Image::Op& op);

  explicit WarningsManager(DD::Image::Op& op);
  WarningsManager(const WarningsManager&) = delete;
  WarningsManager& operator=(const WarningsManager&) = delete;

  // Declares the area's eight knobs; in the make pass records them and
  // shows the current warnings (or hides the area).
  void knobs(DD::Image::Knob_Closure& f);
  // Handles the "later" and "ignore" buttons; false for any other knob.
  bool knobChanged(DD::Image::Knob* knob);

  // Shows or updates a warning. Dropped while the panel's knobs do not
  // exist. timeoutSeconds 0: plain; otherwise the key is not shown again
  // for that long after it was last shown.
  void showWarning(const std::string& key, const std::string& text, unsigned long timeoutSeconds, bool modal);
  void hideWarning(const std::string& key);
  // "later": hides the timed warnings.
  void dismissActiveWarnings();
  // "ignore": hides every warning for good (this manager's life).
  void ignoreActiveWarnings();
  void setManagedKnobsVisible(bool hideButtonVisible, bool othersVisible);

  // What is shown now, by key.
  const std::map<std::string, ActiveWarning>& activeWarnings() const { return m_activeWarnings; }

  // The clock behind the time-outs (tests replace it; null restores it).
  static void setClock(std::function<TimePoint()> clock);

 private:
  bool checkTimeout(const std::string& key, unsigned long timeoutSeconds);
  void renewUI();
  void setMessage(const std::string& text);
  std::string modalWarningFullKey(const std::string& key) const;
  bool modalWarningWasShown(const std::string& key) const;
  void showModalWarning(const std::string& key, const std::string& text);
  std::string className() const;
  static void gcInstances();
  static TimePoint now();

  DD::Image::Node* m_node;
  std::string m_className;
  std::map<std::string, TimePoint> m_nextShowTimes;
  DD::Image::Knob* m_hideKnob = nullptr;
  DD::Image::Knob* m_messageKnob = nullptr;
  std::vector<DD::Image::Knob*> m_managedKnobs;
  std::map<std::string, ActiveWarning> m_activeWarnings;

  static std::map<DD::Image::Node*, boost::weak_ptr<WarningsManager>> m_instances;
  static std::set<std::string> m_shownModalWarnings;
};

// Shows (on) or hides the key: for conditions the owner evaluates each time.
void statusWarning(WarningsManager& manager, bool on, const std::string& key, const std::string& text);

}  // namespace cn
