/*
 * Holds a knob's value as one curve per channel, or as text, and carries it to and from scripts
 * and into hashes. Value setters check the number, change the curves through forChannels() and
 * then call noteValueChange(), which tells the undo manager and the node. Script text is cut into
 * words by Script_List and read into a copy of the curves, so a failed read changes nothing. Calls
 * that take no time use the frame of the UI context. A knob without curves has to supply its own
 * script form, which then also feeds its hash.
 */
#include "ndk/Knob.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ndk/Backend.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/UndoManager.h"
#include "ndk/detail/format.h"

namespace DD::Image {

int ValueStuffI::value_stuff(int, ValueStuffArg*) const { return 0; }

namespace detail {

// Linear between keys, flat before the first and after the last. With keys 1 = 0 and 11 = 5, time
// 3 gives u = 0.2 and the value 1. An animated curve without keys falls back to `value`.
double Curve::valueAt(double t) const {
  if (!animated || keys.empty()) return value;
  auto hi = keys.lower_bound(t);
  if (hi == keys.end()) return std::prev(hi)->second;
  if (hi->first == t || hi == keys.begin()) return hi->second;
  auto lo = std::prev(hi);
  const double u = (t - lo->first) / (hi->first - lo->first);
  return lo->second + u * (hi->second - lo->second);
}

// Keys 1 = 0 and 11 = 5 are written in the form {curve x1 0 x11 5}. Without keys a c entry carries
// the constant, which would otherwise be lost.
void Curve::write(std::ostream& os) const {
  if (!animated) {
    os << ndk::detail::formatNumber(value);
    return;
  }
  os << "{curve";
  if (keys.empty()) os << " c" << ndk::detail::formatNumber(value);
  for (const auto& k : keys)
    os << " x" << ndk::detail::formatNumber(k.first) << ' ' << ndk::detail::formatNumber(k.second);
  os << '}';
}

// Takes a plain number, or the words of a curve without the outer braces, which the caller's
// Script_List has removed. The result is built in `c`, so bad text leaves the curve as it was.
bool Curve::read(const char* text) {
  Knob::Script_List words(text);
  if (words.size() <= 0) return false;
  Curve c;
  if (std::string(words[0]) != "curve") {
    if (words.size() != 1 || !Knob::to_double(words[0], c.value)) return false;
    *this = c;
    return true;
  }
  c.animated = true;
  for (int i = 1; i < words.size(); ++i) {
    const std::string w = words[i];
    double v = 0.0;
    if (w.size() > 1 && w[0] == 'c') {
      if (!Knob::to_double(w.c_str() + 1, v)) return false;
      c.value = v;
    } else if (w.size() > 1 && w[0] == 'x' && i + 1 < words.size()) {
      double t = 0.0;
      if (!Knob::to_double(w.c_str() + 1, t) || !Knob::to_double(words[i + 1], v)) return false;
      c.keys[t] = v;
      ++i;
    } else {
      return false;
    }
  }
  if (!c.keys.empty()) c.value = c.keys.begin()->second;
  *this = c;
  return true;
}

}  // namespace detail

Knob::Knob(Knob_Closure* closure, const char* name, const char* label)
    : name_(name ? name : ""), label_(label ? label : "") {
  if (closure) node_ = closure->node();
}

Knob::~Knob() = default;

bool Knob::startsWith(const char* prefix) const {
  return prefix && name_.compare(0, std::strlen(prefix), prefix) == 0;
}

Op* Knob::op() const { return node_ ? node_->uiOp() : nullptr; }

const OutputContext& Knob::uiContext() const { return ndk::uiContext(); }

// From the first call on, one of the two marks is set and isVisible() no longer looks at the
// flags.
void Knob::visible(bool on) {
  forcedVisible_ = on;
  forcedHidden_ = !on;
}

bool Knob::isVisible() const {
  if (forcedHidden_) return false;
  if (forcedVisible_) return true;
  return !flag(HIDDEN | INVISIBLE);
}

void Knob::redraw() { ndk::backend()->redraw(this); }

void Knob::changed() {
  ndk::UndoManager::instance().knobChanged(this);
  if (node_) node_->knobValueChanged(this);
}

void Knob::noteValueChange() { changed(); }

// Calls f on channel ch, or on each channel for -1. An invalid channel or a knob without curves
// gives false before f runs, which lets the setters skip their change report.
template <typename F>
bool Knob::forChannels(int ch, F f) {
  if (ch < -1 || ch >= channelCount() || curves_.empty()) return false;
  if (ch == -1) {
    for (auto& c : curves_) f(c);
  } else {
    f(curves_[static_cast<size_t>(ch)]);
  }
  return true;
}

double Knob::get_value(int ch) const { return get_value_at(uiContext().frame(), ch); }

double Knob::get_value_at(double t, int ch) const {
  if (ch < 0 || ch >= channelCount()) return 0.0;
  double provided = 0.0;
  // When providedValue() answers, the curve is not looked at.
  if (providedValue(t, ch, provided)) return provided;
  return curves_[static_cast<size_t>(ch)].valueAt(t);
}

// An animated channel gets a key at the UI frame and a constant one a new constant, so with ch -1
// one call can do both.
bool Knob::set_value(double v, int ch) {
  if (!acceptsValue(v)) {
    error("Value %g is out of range for %s", v, name_.c_str());
    return false;
  }
  const double t = uiContext().frame();
  if (!forChannels(ch, [&](detail::Curve& c) {
        if (c.animated)
          c.keys[t] = v;
        else
          c.value = v;
      }))
    return false;
  noteValueChange();
  return true;
}

// Turns a constant channel into a curve: a constant 3 given 7 at frame 10 has that key alone and
// then reads 7 at every frame.
bool Knob::set_value_at(double v, double t, int ch) {
  if (!acceptsValue(v)) {
    error("Value %g is out of range for %s", v, name_.c_str());
    return false;
  }
  if (!forChannels(ch, [&](detail::Curve& c) {
        c.animated = true;
        c.keys[t] = v;
      }))
    return false;
  noteValueChange();
  return true;
}

bool Knob::set_text(const char* text) {
  text_ = text ? text : "";
  noteValueChange();
  return true;
}

bool Knob::is_animated(int ch) const {
  if (ch == -1) {
    for (auto& c : curves_)
      if (c.animated) return true;
    return false;
  }
  return ch >= 0 && ch < channelCount() && curves_[static_cast<size_t>(ch)].animated;
}

bool Knob::set_animated(int ch) {
  bool any = false;
  if (!forChannels(ch, [&](detail::Curve& c) {
        any = any || !c.animated;
        c.animated = true;
      }))
    return false;
  // Animating what is animated changes nothing: no change is reported, so
  // a node that makes its knobs animated in knobs() does not have them
  // stored again after every store pass.
  if (any) noteValueChange();
  return true;
}

void Knob::clear_animated(int ch) {
  const double t = uiContext().frame();
  if (forChannels(ch, [&](detail::Curve& c) {
        // valueAt() needs the keys, so the value at the UI frame is fixed before they are cleared.
        c.value = c.valueAt(t);
        c.animated = false;
        c.keys.clear();
      }))
    noteValueChange();
}

int Knob::getKeyCount(int ch) const {
  if (ch < 0 || ch >= channelCount()) return 0;
  return static_cast<int>(curves_[static_cast<size_t>(ch)].keys.size());
}

double Knob::getKeyTime(int ch, int k) const {
  if (k < 0 || k >= getKeyCount(ch)) return 0.0;
  auto it = curves_[static_cast<size_t>(ch)].keys.begin();
  std::advance(it, k);
  return it->first;
}

// Times are compared exactly: a key at 10 is not found at 10.001.
bool Knob::is_key_at(double t, int ch) const {
  if (ch == -1) {
    for (auto& c : curves_)
      if (c.animated && c.keys.count(t)) return true;
    return false;
  }
  if (ch < 0 || ch >= channelCount()) return false;
  const auto& c = curves_[static_cast<size_t>(ch)];
  return c.animated && c.keys.count(t) != 0;
}

bool Knob::set_key(double t, int ch) {
  if (!forChannels(ch, [&](detail::Curve& c) {
        // The right side is evaluated before keys[t] inserts its zero entry, so the new key takes
        // the value the curve already had at t.
        c.keys[t] = c.valueAt(t);
        c.animated = true;
      }))
    return false;
  noteValueChange();
  return true;
}

bool Knob::remove_key_at(double t, int ch) {
  bool removed = false;
  const double ui = uiContext().frame();
  forChannels(ch, [&](detail::Curve& c) {
    auto it = c.keys.find(t);
    if (it == c.keys.end()) return;
    // Without its last key the curve reads `value`, so that is set first and the knob keeps
    // showing the same number.
    if (c.keys.size() == 1) c.value = c.valueAt(ui);
    c.keys.erase(it);
    removed = true;
  });
  if (removed) noteValueChange();
  return removed;
}

// Fractions are cut off and the set joins equal frames: keys at 1 and 1.5 count as one.
int Knob::get_key_list(std::set<int>& out) const {
  out.clear();
  for (auto& c : curves_)
    if (c.animated)
      for (auto& k : c.keys)
        if (ndk::detail::fitsInt(k.first)) out.insert(static_cast<int>(k.first));  // frames an int can name
  return static_cast<int>(out.size());
}

void Knob::to_script(std::ostream& os, const OutputContext*, bool quote) const {
  if (curves_.empty()) {
    noScriptForm_ = true;  // a custom knob without a script form
    return;
  }
  writeChannels(os, quote);
}

bool Knob::from_script(const char* text) {
  if (curves_.empty()) return false;
  return readChannels(text);
}

bool Knob::not_default() const {
  if (curves_.empty()) return false;
  return curves_ != defaults_;
}

int Knob::value_stuff(int what, ValueStuffArg* arg) const {
  if (what == kIsKeyAt && arg && !curves_.empty()) return is_key_at(arg->time) ? 1 : 0;
  return ValueStuffI::value_stuff(what, arg);
}

// Splits text at blanks; a braced or quoted part is one word without its outer marks. The text 1
// {a {b c}} "x y" gives the words 1, a {b c} and x y. An unclosed brace or quote, or text right
// after a closing one, clears ok_ and stops.
Knob::Script_List::Script_List(const char* text) {
  if (!text) return;
  const char* p = text;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto escape = [](char c) {
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      default: return c;
    }
  };
  while (true) {
    while (*p && isBlank(*p)) ++p;
    if (!*p) break;
    std::string word;
    if (*p == '{') {
      int depth = 1;
      ++p;
      while (*p && depth > 0) {
        if (*p == '\\' && p[1]) {
          // Backslash pairs inside braces stay as they are, because the word may be split again
          // and is decoded then. An escaped brace does not count towards the depth.
          word += *p++;
          word += *p++;
          continue;
        }
        if (*p == '{') ++depth;
        if (*p == '}' && --depth == 0) break;
        word += *p++;
      }
      if (depth != 0) {
        ok_ = false;
        return;
      }
      ++p;  // closing brace
      if (*p && !isBlank(*p)) {
        ok_ = false;
        return;
      }
    } else if (*p == '"') {
      ++p;
      while (*p && *p != '"') {
        if (*p == '\\' && p[1]) {
          word += escape(p[1]);
          p += 2;
        } else {
          word += *p++;
        }
      }
      if (*p != '"') {
        ok_ = false;
        return;
      }
      ++p;
      if (*p && !isBlank(*p)) {
        ok_ = false;
        return;
      }
    } else {
      while (*p && !isBlank(*p)) {
        if (*p == '\\' && p[1]) {
          word += escape(p[1]);
          p += 2;
        } else {
          word += *p++;
        }
      }
    }
    words_.push_back(std::move(word));
  }
}

// The whole text must be one finite number, with blanks allowed around it: "1.5 " passes, "1.5x"
// and "inf" do not. `out` is written only on success.
bool Knob::to_double(const char* text, double& out) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (!*text) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  while (*end == ' ' || *end == '\t') ++end;
  if (*end || !std::isfinite(v)) return false;
  out = v;
  return true;
}

void Knob::error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = ndk::detail::vformat(fmt, args);
  va_end(args);
  ndk::backend()->knobError(this, text);
}

// Starts a stretch that stop_add_to_undo() ends; in between, new_undo() with a name does nothing.
// Changes made by an undo or redo must not start a record of their own, hence the doingUndoRedo()
// test.
void Knob::add_to_undo() {
  if (flag(NO_UNDO) || doingUndoRedo()) return;
  recording_ = true;
}

void Knob::new_undo(const void* id) {
  if (flag(NO_UNDO) || doingUndoRedo()) return;
  ndk::UndoManager::instance().newUndo(this, id);
}

void Knob::new_undo(const char* name) {
  if (flag(NO_UNDO) || doingUndoRedo() || recording_) return;
  ndk::UndoManager::instance().newUndoNamed(this, name);
}

void Knob::stop_add_to_undo() {
  if (!recording_) return;
  ndk::UndoManager::instance().stopAddToUndo(this);
  recording_ = false;
}

bool Knob::doingUndoRedo() { return ndk::UndoManager::instance().doingUndoRedo(); }

void Knob::begin_handle(int ctx, ViewerContext* v, HandleCallback cb, int index, float x, float y,
                        float z, int cursor) {
  ndk::backend()->handle(this, ctx, v, cb, index, x, y, z, cursor);
}

void Knob::end_handle(ViewerContext*) {}

void Knob::make_handle(int ctx, ViewerContext* v, HandleCallback cb, int index, float x, float y,
                       float z, int cursor) {
  begin_handle(ctx, v, cb, index, x, y, z, cursor);
  end_handle(v);
}

// Hashes the values at one frame and not the curves, so a key edit that leaves this frame's value
// alone leaves the hash alone.
void Knob::append(Hash& hash, const OutputContext* context) const {
  if (!curves_.empty()) {
    const double t = context ? context->frame() : uiContext().frame();
    for (auto& c : curves_) hash.append(c.valueAt(t));
    hash.append(text_);
    return;
  }
  std::ostringstream os;
  to_script(os, context, false);
  hash.append(os.str());
}

void Knob::store(void*, const OutputContext&) const {}

void Knob::initFromStorage(const void*) {}

// Finds out by trial: to_script() writes to a stream that is thrown away, and the base version
// sets noScriptForm_ when there are no curves. The mark is cleared first, as an earlier call may
// have left it set.
bool Knob::hasScriptForm() const {
  noScriptForm_ = false;
  std::ostringstream os;
  to_script(os, nullptr, false);
  return !noScriptForm_;
}

double Knob::clampToRange(double v) const {
  if (!flag(FORCE_RANGE) || !hasRange_) return v;
  return std::min(std::max(v, rangeMin_), rangeMax_);
}

// Null is not recorded, so a null from storageFor() means that the op has no storage bound.
void Knob::bindStorage(const Op* op, void* storage) {
  if (storage) storage_[op] = storage;
}

void* Knob::storageFor(const Op* op) const {
  auto it = storage_.find(op);
  return it == storage_.end() ? nullptr : it->second;
}

void Knob::unbindStorage(const Op* op) {
  const auto it = storage_.find(op);
  if (it == storage_.end()) return;
  void* storage = it->second;
  // The entry is gone before forgetStorage() runs, so a lookup made from there no longer finds the
  // pointer. It was copied out above because erase() invalidates the iterator.
  storage_.erase(it);
  forgetStorage(storage);
}

// Throws away current values and defaults alike. n must not be negative, as the cast would turn it
// into a huge count.
void Knob::setChannelCount(int n) {
  curves_.assign(static_cast<size_t>(n), detail::Curve{});
  defaults_ = curves_;
}

void Knob::setDefaultsFromCurrent() {
  defaults_ = curves_;
  defaultText_ = text_;
}

void Knob::writeChannels(std::ostream& os, bool quote) const {
  // The outer braces make several channels one word of a script. readChannels() wants them
  // removed: {1 2 3} would reach it as the single word 1 2 3, which is not a number.
  const bool braces = quote && curves_.size() > 1;
  if (braces) os << '{';
  for (size_t i = 0; i < curves_.size(); ++i) {
    if (i) os << ' ';
    curves_[i].write(os);
  }
  if (braces) os << '}';
}

// Words go to channels one to one, and a single word goes to all of them, so 5 sets three channels
// to 5. The result is false with an error for bad text, and false without one when the text
// matches the present curves.
bool Knob::readChannels(const char* text) {
  Script_List list(text);
  if (list.size() < 0) {
    error("Failed to load from script");
    return false;
  }
  std::vector<std::string> words;
  for (int i = 0; i < list.size(); ++i) words.emplace_back(list[i]);
  std::vector<detail::Curve> next = curves_;
  bool ok = true;
  // A curve for a single channel may come without braces; its words then belong to one curve, not
  // to several channels.
  if (!words.empty() && words[0] == "curve") {
    ok = curves_.size() == 1 && next[0].read(text);
  } else if (words.size() == curves_.size()) {
    for (size_t i = 0; ok && i < words.size(); ++i) ok = next[i].read(words[i].c_str());
  } else if (words.size() == 1) {
    detail::Curve c;
    ok = c.read(words[0].c_str());
    if (ok) std::fill(next.begin(), next.end(), c);
  } else {
    ok = false;
  }
  // Constants and keys are checked before curves_ is touched, so one refused value rejects the
  // whole text.
  for (size_t i = 0; ok && i < next.size(); ++i) {
    ok = acceptsValue(next[i].value);
    for (const auto& key : next[i].keys) ok = ok && acceptsValue(key.second);
  }
  if (!ok) {
    error("Cannot read '%s' into %s", text ? text : "", name_.c_str());
    return false;
  }
  if (next == curves_) return false;
  curves_ = next;
  noteValueChange();
  return true;
}

}  // namespace DD::Image
