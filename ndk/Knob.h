#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ndk/Hash.h"
#include "ndk/OutputContext.h"

namespace DD::Image {

class Op;
class Node;
class Knob_Closure;
class ViewerContext;
class Table_KnobI;
class Enumeration_KnobI;
class ArrayKnobI;
class Axis_KnobI;
class MetaKeyFrame_KnobI;

// Generic questions the host asks a knob. The base answers 0 to everything.
class ValueStuffI {
 public:
  // The argument of a question; for question 11 ("is there a key at this
  // time?") it carries the time.
  struct ValueStuffArg {
    double time = 0.0;
  };
  static constexpr int kIsKeyAt = 11;

  virtual ~ValueStuffI() = default;
  virtual int value_stuff(int what, ValueStuffArg* arg) const;
};

namespace detail {
// One animatable channel: a constant value, or keys when animated.
// Between keys the value is linear in time, outside them constant.
struct Curve {
  double value = 0.0;
  bool animated = false;
  std::map<double, double> keys;

  double valueAt(double t) const;

  // The script text of a channel: a plain number when not animated, else
  // "{curve [c<value>] x<time> <value> ...}" (c only when there are no
  // keys). Numbers as ndk::detail::formatNumber writes them.
  void write(std::ostream& os) const;
  // Reads one word of a script list as the list split hands it over (its
  // braces removed): a single number, or "curve" followed by the items
  // above. On failure returns false and leaves the curve unchanged.
  bool read(const char* text);

  bool operator==(const Curve& o) const {
    return value == o.value && animated == o.animated && keys == o.keys;
  }
};
}  // namespace detail

// A knob: one per node, owned by the node and shared by all of the node's
// op copies. Standard knobs hold one animation curve per channel (or a
// text); custom knobs derive from this class and override the virtuals.
// Channel -1 means "all channels" wherever a channel is taken.
//
// Changes made through these calls are programmatic: they invalidate the
// node and store the new values into every op copy, but never call the op's
// knob_changed (that only follows user-side edits, made through the host).
class Knob : public ValueStuffI {
 public:
  using FlagMask = uint64_t;
  static constexpr FlagMask SLIDER = 0x2;
  static constexpr FlagMask LOG_SLIDER = 0x4;
  static constexpr FlagMask FORCE_RANGE = 0x10;
  static constexpr FlagMask DISABLED = 0x80;
  static constexpr FlagMask NO_ANIMATION = 0x100;
  static constexpr FlagMask DO_NOT_WRITE = 0x200;
  static constexpr FlagMask INVISIBLE = 0x400;
  static constexpr FlagMask STARTLINE = 0x1000;
  static constexpr FlagMask END_LINE = 0x2000;
  static constexpr FlagMask NO_RERENDER = 0x4000;
  static constexpr FlagMask NO_HANDLES = 0x8000;
  static constexpr FlagMask HIDDEN = 0x40000;
  static constexpr FlagMask NO_UNDO = 0x80000;
  static constexpr FlagMask SMALL_UI = 0x2000000;
  static constexpr FlagMask EARLY_STORE = 0x80000000ULL;
  static constexpr FlagMask MODIFIES_GEOMETRY = 0x100000000ULL;

  // Handle contexts and the handle callback (called for viewer events on
  // the handle; returns whether the event was used).
  static constexpr int POSITION = 0;
  static constexpr int ANYWHERE_MOUSEMOVES = 20;
  static constexpr int ANYWHERE_KEY = 22;
  using HandleCallback = bool (*)(ViewerContext*, Knob*, int);

  // `closure` may be null (a knob made outside a declaration).
  Knob(Knob_Closure* closure, const char* name, const char* label = nullptr);
  virtual ~Knob();
  Knob(const Knob&) = delete;
  Knob& operator=(const Knob&) = delete;

  // Identity.
  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }
  virtual const char* Class() const { return "Knob"; }
  bool startsWith(const char* prefix) const;
  Node* node() const { return node_; }
  Op* op() const;  // the node's UI op, null before the node has one
  const OutputContext& uiContext() const;

  // Flags and presentation.
  FlagMask flags() const { return flags_; }
  bool flag(FlagMask f) const { return (flags_ & f) != 0; }
  void set_flag(FlagMask f) { flags_ |= f; }
  void clear_flag(FlagMask f) { flags_ &= ~f; }
  void enable() { clear_flag(DISABLED); }
  void disable() { set_flag(DISABLED); }
  void enable(bool on) { on ? enable() : disable(); }
  // visible(true) shows the knob even if it was made HIDDEN or INVISIBLE.
  void visible(bool on);
  bool isVisible() const;
  void tooltip(const std::string& text) { tooltip_ = text; }
  const std::string& tooltip() const { return tooltip_; }
  void redraw();
  // Tells the host the knob's value changed (invalidate, store, end a
  // pending one-knob undo entry).
  void changed();

  // Values and animation. Reading a channel the knob does not have gives 0.
  // set_value and set_value_at refuse (false, with the knob's error) a value
  // the knob's storage cannot hold, such as 1e30 for an int.
  int channelCount() const { return static_cast<int>(curves_.size()); }
  double get_value(int ch = 0) const;
  double get_value_at(double t, int ch = 0) const;
  bool set_value(double v, int ch = -1);
  bool set_value_at(double v, double t, int ch = -1);
  virtual std::string get_text() const { return text_; }
  virtual bool set_text(const char* text);
  bool is_animated(int ch = -1) const;
  // Makes channel ch (every channel with -1) animated; reports a change
  // only when a channel was not animated yet.
  bool set_animated(int ch = -1);
  void clear_animated(int ch = -1);
  int getKeyCount(int ch = 0) const;
  double getKeyTime(int ch, int k) const;
  bool is_key_at(double t, int ch = -1) const;
  bool set_key(double t, int ch = -1);
  bool remove_key_at(double t, int ch = -1);
  virtual int get_key_list(std::set<int>& out) const;
  virtual bool keyframesDisplayed() const { return true; }

  // Script form. to_script writes the value (quote: as one script word);
  // from_script reads it back and returns whether the knob changed.
  // A custom knob that does not override them has no script form.
  virtual void to_script(std::ostream& os, const OutputContext* context, bool quote) const;
  virtual bool from_script(const char* text);
  virtual bool not_default() const;
  int value_stuff(int what, ValueStuffArg* arg) const override;

  // Tcl-like word list: blanks separate words, {...} nests (the outer
  // braces are stripped), "..." takes backslash escapes. size() is the
  // word count, negative when the text does not parse.
  class Script_List {
   public:
    explicit Script_List(const char* text);
    int size() const { return ok_ ? static_cast<int>(words_.size()) : -1; }
    const char* operator[](int i) const { return words_[static_cast<size_t>(i)].c_str(); }

   private:
    bool ok_ = true;
    std::vector<std::string> words_;
  };
  static bool to_double(const char* text, double& out);
  // Records a knob error (printf-style), visible to the host.
  void error(const char* fmt, ...);

  // Undo. add_to_undo() makes the knob record into the undo group named by
  // the next new_undo(id); stop_add_to_undo() ends its recording.
  // new_undo(name) on a knob that is not recording opens a one-knob step
  // that ends at the knob's next changed().
  void add_to_undo();
  void new_undo(const void* id);
  void new_undo(const char* name = nullptr);
  void new_undo(std::nullptr_t) { new_undo(static_cast<const char*>(nullptr)); }
  void stop_add_to_undo();
  static bool doingUndoRedo();

  // Viewer handles.
  virtual bool build_handle(ViewerContext*) { return false; }
  virtual void draw_handle(ViewerContext*) {}
  void begin_handle(int ctx, ViewerContext* v, HandleCallback cb, int index, float x = 0, float y = 0,
                    float z = 0, int cursor = 0);
  void end_handle(ViewerContext* v);
  void make_handle(int ctx, ViewerContext* v, HandleCallback cb, int index, float x = 0, float y = 0,
                   float z = 0, int cursor = 0);

  // Appends what the knob contributes to an op's hash at the context's
  // frame: standard knobs their values, custom knobs their script text.
  virtual void append(Hash& hash, const OutputContext* context) const;

  // Interfaces of the special kinds; null for every other knob.
  virtual Table_KnobI* tableKnob() { return nullptr; }
  virtual Enumeration_KnobI* enumerationKnob() { return nullptr; }
  virtual ArrayKnobI* arrayKnob() { return nullptr; }
  virtual Axis_KnobI* axisKnob() { return nullptr; }
  virtual MetaKeyFrame_KnobI* metaKeyFrameKnob() { return nullptr; }

  // ---- Host side (the layer and the test host; plug-ins do not call) ----
  // Writes the knob's value at `context` into an op copy's storage.
  virtual void store(void* storage, const OutputContext& context) const;
  // Takes the storage's current value as the value and the default.
  virtual void initFromStorage(const void* storage);
  // Whether the knob has a script form (and so can be undone).
  bool hasScriptForm() const;
  // User-side edits: FORCE_RANGE clamps, NO_ANIMATION refuses keys.
  double clampToRange(double v) const;
  void setRange(double lo, double hi) { rangeMin_ = lo; rangeMax_ = hi; hasRange_ = true; }
  bool hasRange() const { return hasRange_; }
  double rangeMin() const { return rangeMin_; }
  double rangeMax() const { return rangeMax_; }
  bool recordingUndo() const { return recording_; }
  void setNode(Node* node) { node_ = node; }
  // Storage pointers per op copy, recorded by the declaration passes.
  void bindStorage(const Op* op, void* storage);
  void* storageFor(const Op* op) const;
  void unbindStorage(const Op* op);
  int knobType() const { return knobType_; }
  // What a declaration passed beyond storage, name and label: a custom
  // knob's type number (21 for the pin knob; 0 keeps the kind's own) and
  // data pointer, an InputChannelSet knob's input, a MetaKeyFrame knob's
  // options. Set in the make pass.
  struct Declaration {
    void* data = nullptr;
    int input = -1;
    int options = 0;
  };
  const Declaration& declaration() const { return declaration_; }
  void setDeclaration(const Declaration& declaration) { declaration_ = declaration; }
  void setDeclaredType(int type) { knobType_ = type; }

 protected:
  // Standard kinds call these from their constructors.
  void setChannelCount(int n);
  void setKnobType(int t) { knobType_ = t; }
  void setDefaultsFromCurrent();
  // Whether a channel may hold v: kinds stored as integers or floats refuse
  // values their storage cannot represent. Script loads and set_value refuse such
  // values with the knob's error and leave the knob unchanged.
  virtual bool acceptsValue(double v) const {
    (void)v;
    return true;
  }
  // Called when an op copy's storage is unbound (the copy dies): a kind
  // that keeps something per storage lets it go.
  virtual void forgetStorage(void* storage) { (void)storage; }
  // A kind whose values come from elsewhere at times (an array knob's value
  // provider) answers true and fills `v`.
  virtual bool providedValue(double t, int ch, double& v) const {
    (void)t; (void)ch; (void)v;
    return false;
  }
  const std::vector<detail::Curve>& curves() const { return curves_; }
  std::vector<detail::Curve>& curves() { return curves_; }
  // Standard script form of the channels (numbers or {curve x<t> <v> ...}).
  void writeChannels(std::ostream& os, bool quote) const;
  bool readChannels(const char* text);
  std::string text_;
  std::string defaultText_;

 private:
  template <typename F>
  bool forChannels(int ch, F f);
  void noteValueChange();

  std::string name_;
  std::string label_;
  std::string tooltip_;
  Node* node_ = nullptr;
  FlagMask flags_ = 0;
  bool forcedVisible_ = false;
  bool forcedHidden_ = false;
  bool recording_ = false;
  bool hasRange_ = false;
  double rangeMin_ = 0.0;
  double rangeMax_ = 1.0;
  int knobType_ = 0;
  Declaration declaration_;
  std::vector<detail::Curve> curves_;
  std::vector<detail::Curve> defaults_;
  std::map<const Op*, void*> storage_;
  mutable bool noScriptForm_ = false;
};

// Groups knob changes: values change at once, but invalidation and the
// store passes wait for the outermost group to close. Groups nest.
class KnobChangeGroup {
 public:
  KnobChangeGroup();
  ~KnobChangeGroup();
  KnobChangeGroup(const KnobChangeGroup&) = delete;
  KnobChangeGroup& operator=(const KnobChangeGroup&) = delete;
};

}  // namespace DD::Image
