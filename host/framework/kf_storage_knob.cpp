/*
 * Keeps a sorted set of key times and carries it between memory, the script and the host's key
 * queries. Edits to the keys first test whether the set would change at all, then open an undo
 * step, alter the set and report the change; the step must be opened while the old keys are still
 * in place.
 */
#include "host/framework/kf_storage_knob.h"

#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>

namespace cn {

KfStorageKnob::KfStorageKnob(DD::Image::Knob_Closure* f, const char* name) : Knob(f, name) {}

KfStorageKnob::~KfStorageKnob() = default;

int KfStorageKnob::value_stuff(int what, ValueStuffArg* arg) const {
  if (what == kIsKeyAt) return arg && isKeyAt(arg->time) ? 1 : 0;
  return DD::Image::ValueStuffI::value_stuff(what, arg);
}

int KfStorageKnob::get_key_list(std::set<int>& out) const {
  out.clear();
  // Only frames an int can name are listed (a script may hold any time).
  for (const double t : keys_)
    if (t > -2147483649.0 && t < 2147483648.0) out.insert(static_cast<int>(t));
  // Times that truncate to the same integer count once: 1.2 and 1.9 give one entry, 1.
  return static_cast<int>(out.size());
}

void KfStorageKnob::to_script(std::ostream& os, const DD::Image::OutputContext*, bool quote) const {
  // A stream of our own: the classic locale and 17 significant digits in
  // the default notation, whatever the caller's stream is set to.
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << std::setprecision(17);
  bool first = true;
  for (const double t : keys_) {
    if (!first) s << ' ';
    s << t;
    first = false;
  }
  if (quote)
    os << '{' << s.str() << '}';
  else
    os << s.str();
}

bool KfStorageKnob::from_script(const char* text) {
  const Script_List words(text);
  if (words.size() < 0) {
    error("Failed to load from script");
    return false;
  }
  // Parsed into a separate set, so a bad word in the middle leaves the current keys untouched.
  std::set<double> next;
  for (int i = 0; i < words.size(); ++i) {
    double t = 0.0;
    if (!to_double(words[i], t)) {
      error("Couldn't load keyframes");
      return false;
    }
    next.insert(t);
  }
  // Order and repeats do not matter: 2 1 1 read over the keys 1 and 2 is no change and opens no
  // undo step.
  if (next == keys_) return false;
  new_undo(static_cast<const char*>(nullptr));
  keys_.swap(next);
  changed();
  return true;
}

void KfStorageKnob::addKey(double t) {
  if (keys_.count(t)) return;
  new_undo(static_cast<const char*>(nullptr));
  keys_.insert(t);
  changed();
}

void KfStorageKnob::removeKey(double t) {
  if (!keys_.count(t)) return;
  new_undo(static_cast<const char*>(nullptr));
  keys_.erase(t);
  changed();
}

void KfStorageKnob::clear() {
  if (keys_.empty()) return;
  new_undo(static_cast<const char*>(nullptr));
  keys_.clear();
  changed();
}

void KfStorageKnob::setDisplayKeyFrames(bool on) {
  // The flag is not part of what to_script writes, and setting it opens no undo step.
  displayKeyFrames_ = on;
  changed();
}

}  // namespace cn
