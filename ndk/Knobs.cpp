/*
 * Implements the standard knob kinds and the declaration functions that create them or find them
 * again. Each declaration function hands the closure a name, a storage pointer and a small maker,
 * and Knob_Closure::find and finish tie the result to the node, the op copy and its storage.
 * Values enter a knob from storage when it is created, or later through setters and scripts, and
 * go back to each op copy through store. The make pass creates knobs, while later passes match
 * existing ones by name or by position, so an op must declare its knobs in the same order in every
 * pass.
 */
#include "ndk/Knobs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include <glm/gtc/matrix_transform.hpp>

#include "ndk/KnobInterfaces.h"
#include "ndk/Node.h"
#include "ndk/Op.h"
#include "ndk/detail/format.h"
#include "ndk/detail/kinds.h"

namespace DD::Image {
namespace {

// Layout and action knobs: no value, no script form, nothing hashed.
class LayoutKnob : public Knob {
 public:
  // The text goes into text_ and becomes the default at once. Since to_script and append are empty
  // here, later changes to it are neither saved nor hashed.
  LayoutKnob(Knob_Closure* f, const char* cls, int type, const char* name, const char* label,
             const char* text)
      : Knob(f, name, label), class_(cls) {
    setKnobType(type);
    text_ = text ? text : "";
    setDefaultsFromCurrent();
  }
  const char* Class() const override { return class_; }
  void to_script(std::ostream&, const OutputContext*, bool) const override {}
  void append(Hash&, const OutputContext*) const override {}

 private:
  // Kept as a bare pointer, so the string must outlive the knob; the declaration functions below
  // pass literals.
  const char* class_;
};

// Tells store and initFromStorage how to cast the untyped storage pointer, so it must match the
// type the declaration function received. None is for knobs that write to no op memory and are
// read through their values instead.
enum class Storage { None, Bool, Int, Float, Double, Floats, ChannelMask };

// Numeric knobs: one animatable channel per stored number.
class NumberKnob : public Knob {
 public:
  NumberKnob(Knob_Closure* f, const char* cls, Storage storage, int channels, const char* name,
             const char* label)
      : Knob(f, name, label), class_(cls), storage_(storage) {
    setChannelCount(channels);
  }
  const char* Class() const override { return class_; }

  // For both float cases the comparison also refuses infinity and NaN, since neither compares as
  // within the limit. The same bound holds for every channel, because the channel number is not
  // passed in.
  bool acceptsValue(double v) const override {
    if (storage_ == Storage::Int) return ndk::detail::fitsInt(v);
    if (storage_ == Storage::ChannelMask) return ndk::detail::fitsUint32(v);
    // A double beyond float's range has no float value.
    if (storage_ == Storage::Float || storage_ == Storage::Floats)
      return std::abs(v) <= static_cast<double>(std::numeric_limits<float>::max());
    // Bool takes any number because store only tests for non-zero, and Double and None keep the
    // value as it is.
    return true;
  }

  // Evaluates the curves directly at the context's frame, so a value provider on an array knob
  // changes what get_value returns but not what is written here.
  void store(void* s, const OutputContext& context) const override {
    const double t = context.frame();
    const auto& c = curves();
    switch (storage_) {
      case Storage::None: break;
      // Anything but exact zero counts as true. With keys 0 at frame 0 and 1 at frame 10, frame 1
      // evaluates to 0.1 and already stores true.
      case Storage::Bool: *static_cast<bool*>(s) = c[0].valueAt(t) != 0.0; break;
      // The cast drops the fraction toward zero, so an animated 2.9 is stored as 2 and -2.9 as -2.
      case Storage::Int: *static_cast<int*>(s) = static_cast<int>(c[0].valueAt(t)); break;
      case Storage::Double: *static_cast<double*>(s) = c[0].valueAt(t); break;
      case Storage::Float: *static_cast<float*>(s) = static_cast<float>(c[0].valueAt(t)); break;
      case Storage::Floats:
        // Writes one float per channel with no length check, so the storage must hold at least as
        // many floats as the knob has channels.
        for (size_t i = 0; i < c.size(); ++i)
          static_cast<float*>(s)[i] = static_cast<float>(c[i].valueAt(t));
        break;
      case Storage::ChannelMask:
        *static_cast<ChannelSet*>(s) =
            ChannelSet(static_cast<ChannelSetInit>(static_cast<uint32_t>(c[0].valueAt(t))));
        break;
    }
  }

  // Sets only the constant value of each channel and leaves keys alone. finish calls it on a newly
  // created knob, which is how the values the op's storage holds at that moment become the knob's
  // defaults.
  void initFromStorage(const void* s) override {
    auto& c = curves();
    switch (storage_) {
      case Storage::None: break;
      case Storage::Bool: c[0].value = *static_cast<const bool*>(s) ? 1.0 : 0.0; break;
      case Storage::Int: c[0].value = *static_cast<const int*>(s); break;
      case Storage::Double: c[0].value = *static_cast<const double*>(s); break;
      case Storage::Float: c[0].value = *static_cast<const float*>(s); break;
      case Storage::Floats:
        for (size_t i = 0; i < c.size(); ++i) c[i].value = static_cast<const float*>(s)[i];
        break;
      // The mask travels as a double, which holds every 32-bit integer exactly, so no bit is lost
      // on the way in or out.
      case Storage::ChannelMask: c[0].value = static_cast<const ChannelSet*>(s)->mask(); break;
    }
    setDefaultsFromCurrent();
  }

 private:
  const char* class_;
  Storage storage_;
};

class EnumerationKnobImpl : public NumberKnob, public Enumeration_KnobI {
 public:
  EnumerationKnobImpl(Knob_Closure* f, const char* const* items, const char* name, const char* label)
      : NumberKnob(f, "Enumeration", Storage::Int, 1, name, label) {
    // The array must end with a null pointer; a null array gives an empty menu.
    for (; items && *items; ++items) items_.emplace_back(*items);
  }
  Enumeration_KnobI* enumerationKnob() override { return this; }

  void menu(const std::vector<std::string>& items) override {
    items_ = items;
    const int v = static_cast<int>(get_value());
    // An empty menu puts every value out of range, so the value is set to 0 then as well. With
    // three items, a value of 2 stays and a value of 3 becomes 0.
    if (v < 0 || v >= static_cast<int>(items_.size())) set_value(0);
  }
  const std::vector<std::string>& menu() const override { return items_; }
  // Gives an empty string when the value names no item; to_script relies on that to fall back to
  // the number.
  std::string getSelectedItemString() const override {
    const int v = static_cast<int>(get_value());
    return v >= 0 && v < static_cast<int>(items_.size()) ? items_[static_cast<size_t>(v)] : std::string();
  }
  // Written as the item text when the value names an item, so a script
  // survives a reordered menu; read from either form.
  void to_script(std::ostream& os, const OutputContext* ctx, bool quote) const override {
    const std::string item = getSelectedItemString();
    // An animated value has no single item to name, so the curve is written, and a value outside
    // the menu is written as its number.
    if (is_animated() || item.empty()) {
      Knob::to_script(os, ctx, quote);
      return;
    }
    os << (quote ? ndk::detail::quoteWord(item) : item);
  }
  // Item texts are tried before numbers, and the first match wins among duplicates. With the items
  // "a", "b" and "c", the text "b" selects 1; the text "2" matches no item and is read by the base
  // class as a number. An item that is itself called "2" would be picked by its text instead.
  bool from_script(const char* text) override {
    const std::string t = text ? text : "";
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i] == t) {
        // An animated knob counts as changed even if its present value equals the item's index,
        // because loading an item replaces the animation with a constant.
        if (!is_animated() && get_value() == static_cast<double>(i)) return false;
        clear_animated();
        set_value(static_cast<double>(i));
        return true;
      }
    return Knob::from_script(text);
  }

 private:
  std::vector<std::string> items_;
};

class ArrayKnobImpl : public NumberKnob, public ArrayKnobI {
 public:
  ArrayKnobImpl(Knob_Closure* f, const char* cls, Storage storage, int n, const char* name,
                const char* label)
      : NumberKnob(f, cls, storage, n, name, label) {}
  ArrayKnobI* arrayKnob() override { return this; }
  void setValueProvider(ValueProvider* provider) override { provider_ = provider; }
  ValueProvider* valueProvider() const override { return provider_; }

 protected:
  // Asks the provider for the full vector on each call, so reading nine channels runs
  // provideValues nine times. Returning false makes the caller use the stored value.
  bool providedValue(double t, int ch, double& v) const override {
    if (!provider_) return false;
    const OutputContext context(t);
    if (!provider_->provideValuesEnabled(this, context)) return false;
    const std::vector<double> values = provider_->provideValues(this, context);
    // A provider may return fewer values than there are channels. If it gives four, channels 0 to
    // 3 come from it and channel 4 onward keep their stored values.
    if (ch < 0 || static_cast<size_t>(ch) >= values.size()) return false;
    v = values[static_cast<size_t>(ch)];
    return true;
  }

 private:
  // Not owned: nothing here deletes it, so the provider must outlive the knob or be reset to null
  // first.
  ValueProvider* provider_ = nullptr;
};

// Translate (0-2), rotate in degrees (3-5), scale (6-8).
class AxisKnobImpl : public NumberKnob, public Axis_KnobI {
 public:
  AxisKnobImpl(Knob_Closure* f, const char* name, const char* label)
      : NumberKnob(f, "Axis", Storage::None, 9, name, label) {
    // Channels start at 0, which as a scale would collapse the matrix. There is no storage to read
    // a starting value from, so the unit scale is set here and then taken as the default.
    for (int i = 6; i < 9; ++i) curves()[static_cast<size_t>(i)].value = 1.0;
    setDefaultsFromCurrent();
  }
  Axis_KnobI* axisKnob() override { return this; }
  void setup() override {}
  void setTranslation(const glm::vec3& t) override { set3(0, t); }
  void setRotation(const glm::vec3& degrees) override { set3(3, degrees); }
  void setScale(const glm::vec3& s) override { set3(6, s); }
  Matrix4 matrixAt(const OutputContext& context) const override {
    const double t = context.frame();
    auto v = [&](int i) { return static_cast<float>(get_value_at(t, i)); };
    // Each glm call multiplies on the right, so the last one applied here acts first on a point.
    // With translation (10, 0, 0), a z rotation of 90 degrees and scale 2, the point (1, 0, 0) is
    // scaled to (2, 0, 0), turned to (0, 2, 0) and moved to (10, 2, 0). Reordering these lines
    // changes the result.
    glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(v(0), v(1), v(2)));
    m = glm::rotate(m, glm::radians(v(5)), glm::vec3(0, 0, 1));
    m = glm::rotate(m, glm::radians(v(4)), glm::vec3(0, 1, 0));
    m = glm::rotate(m, glm::radians(v(3)), glm::vec3(1, 0, 0));
    m = glm::scale(m, glm::vec3(v(6), v(7), v(8)));
    return Matrix4(m);
  }

 private:
  // Makes three separate set_value calls; a caller that wants one invalidation for the whole
  // vector should hold a KnobChangeGroup around the setter.
  void set3(int first, const glm::vec3& v) {
    for (int i = 0; i < 3; ++i) set_value(v[i], first + i);
  }
};

// Text-valued knobs (File, String).
class TextValueKnob : public Knob {
 public:
  // cString chooses between const char* and std::string storage. It must agree with the pointer
  // given to the declaration, as store and initFromStorage cast on the strength of it alone.
  TextValueKnob(Knob_Closure* f, const char* cls, bool cString, const char* name, const char* label)
      : Knob(f, name, label), class_(cls), cString_(cString) {}
  const char* Class() const override { return class_; }
  void to_script(std::ostream& os, const OutputContext*, bool quote) const override {
    os << (quote ? ndk::detail::quoteWord(text_) : text_);
  }
  bool from_script(const char* text) override {
    const std::string t = text ? text : "";
    if (t == text_) return false;
    set_text(t.c_str());
    return true;
  }
  bool not_default() const override { return text_ != defaultText_; }
  void append(Hash& hash, const OutputContext*) const override { hash.append(text_); }
  void store(void* s, const OutputContext&) const override {
    if (!cString_) {
      *static_cast<std::string*>(s) = text_;
      return;
    }
    // Each storage gets its own copy, valid until the next store into it.
    std::string& copy = copies_[s];
    // A std::map never moves its elements, so adding a copy for another storage leaves pointers
    // already handed out intact.
    copy = text_;
    *static_cast<const char**>(s) = copy.c_str();
  }
  void initFromStorage(const void* s) override {
    if (cString_) {
      const char* p = *static_cast<const char* const*>(s);
      // Null storage text is read as empty, so after the next store the op sees a pointer to an
      // empty string rather than null.
      text_ = p ? p : "";
    } else {
      text_ = *static_cast<const std::string*>(s);
    }
    setDefaultsFromCurrent();
  }
  // Ends the life of the text the storage points to, so that pointer must not be read afterwards.
  void forgetStorage(void* s) override { copies_.erase(s); }

 private:
  const char* class_;
  bool cString_;
  mutable std::map<const void*, std::string> copies_;
};

class FormatKnobImpl : public Knob {
 public:
  FormatKnobImpl(Knob_Closure* f, const char* name, const char* label) : Knob(f, name, label) {}
  const char* Class() const override { return "Format"; }
  void to_script(std::ostream& os, const OutputContext*, bool quote) const override {
    const Format& fm = value_.format;
    if (quote) os << '{';
    // Writes the six words from_script expects: x, y, r, t, pixel aspect and name, for example 0 0
    // 1920 1080 1 HD. The name is quoted even without the outer braces, because a blank in it
    // would otherwise make a seventh word.
    os << fm.x() << ' ' << fm.y() << ' ' << fm.r() << ' ' << fm.t() << ' '
       << ndk::detail::formatNumber(fm.pixel_aspect()) << ' '
       << ndk::detail::quoteWord(fm.name() ? fm.name() : "");
    if (quote) os << '}';
  }
  bool from_script(const char* text) override {
    Script_List words(text);
    double v[5];
    // Text that does not parse has size -1, so this one test rejects it along with a wrong word
    // count.
    if (words.size() != 6) {
      error("Cannot read format '%s'", text ? text : "");
      return false;
    }
    // All numbers are checked before anything is assigned, so a bad word leaves the knob's format
    // as it was. The first four must fit an int because they are cast to int below; the pixel
    // aspect may be any number.
    for (int i = 0; i < 5; ++i)
      if (!to_double(words[i], v[i]) || (i < 4 && !ndk::detail::fitsInt(v[i]))) {
        error("Cannot read format '%s'", text ? text : "");
        return false;
      }
    Format fm;
    fm.set(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
    fm.pixel_aspect(v[4]);
    fm.name(words[5]);
    if (fm == value_.format) return false;
    // The script text carries a single format, so both halves of the pair receive it. The value
    // must be in place before changed(), which has it stored into the op copies.
    value_.format = value_.fullSizeFormat = fm;
    changed();
    return true;
  }
  bool not_default() const override { return value_.format != default_.format; }
  // Hashes the unquoted script text, so a different format name changes the hash even when the
  // sizes are equal.
  void append(Hash& hash, const OutputContext* ctx) const override {
    std::ostringstream os;
    to_script(os, ctx, false);
    hash.append(os.str());
  }
  void store(void* s, const OutputContext&) const override { *static_cast<FormatPair*>(s) = value_; }
  void initFromStorage(const void* s) override { value_ = default_ = *static_cast<const FormatPair*>(s); }

 private:
  FormatPair value_;
  FormatPair default_;
};

class MetaKeyFrameKnobImpl : public LayoutKnob, public MetaKeyFrame_KnobI {
 public:
  MetaKeyFrameKnobImpl(Knob_Closure* f, const char* name, const char* label)
      : LayoutKnob(f, "MetaKeyFrame", 0, name, label, nullptr) {}
  MetaKeyFrame_KnobI* metaKeyFrameKnob() override { return this; }
  void setDelegate(MetaKeyFrameDelegate* delegate) override { delegate_ = delegate; }
  MetaKeyFrameDelegate* delegate() const override { return delegate_; }

 private:
  // Not owned: nothing here deletes it, so whoever sets it keeps it alive while the knob may use
  // it.
  MetaKeyFrameDelegate* delegate_ = nullptr;
};

}  // namespace

// ---- Knob_Closure ----

Knob* Knob_Closure::find(const char* name) {
  if (pass_ == Pass::Make || !node_) return nullptr;
  // The counter tells repeated names apart: the first request for a name passes 0 and the second
  // passes 1.
  if (name && *name) return node_->matchNamed(name, occurrences_[name]++);
  // All unnamed knobs share one counter, including dividers, spacers, tabs and group ends. Leaving
  // one out in a later pass shifts the position of every unnamed knob after it.
  return node_->matchUnnamed(unnamed_++);
}

// Completes a declaration for new and found knobs alike. With null storage, the steps that read,
// bind and store are skipped.
Knob* Knob_Closure::finish(Knob* k, void* storage, bool created) {
  if (!k) return nullptr;
  if (created) {
    if (node_) node_->adoptKnob(k);
    // Reading comes before the store below, so a knob created late takes its value from the op
    // rather than overwriting it with zeros.
    if (storage) k->initFromStorage(storage);
    if (pass_ != Pass::Make && node_)
      node_->addDiagnostic("knob \"" + k->name() + "\" was declared late and created now");
  }
  if (storage) k->bindStorage(op_, storage);
  // Only the store pass writes here, at the op's own output context. Knobs flagged EARLY_STORE are
  // left out of this write.
  if (pass_ == Pass::Store && storage && !k->flag(Knob::EARLY_STORE))
    k->store(storage, op_->outputContext());
  // The modifier functions such as SetFlags act on this knob, so they must directly follow the
  // declaration they belong to.
  last_ = k;
  lastMade_ = created;
  return k;
}

Knob* Knob_Closure::adopt(const char* name, Knob* made) {
  (void)name;
  return finish(made, nullptr, true);
}

// Takes effect only if the last declaration created the knob. Later passes run the same call
// without effect, so flags changed since then, for example by disable(), are not reset; the other
// modifiers below follow the same rule.
void SetFlags(Knob_Closure& f, Knob::FlagMask flags) {
  if (f.lastMadeKnob() && f.lastWasMade()) f.lastMadeKnob()->set_flag(flags);
}

void ClearFlags(Knob_Closure& f, Knob::FlagMask flags) {
  if (f.lastMadeKnob() && f.lastWasMade()) f.lastMadeKnob()->clear_flag(flags);
}

void Tooltip(Knob_Closure& f, const char* text) {
  if (f.lastMadeKnob() && f.lastWasMade()) f.lastMadeKnob()->tooltip(text ? text : "");
}

void SetRange(Knob_Closure& f, double min, double max) {
  if (f.lastMadeKnob() && f.lastWasMade()) f.lastMadeKnob()->setRange(min, max);
}

// ---- Declarations ----

namespace {

Knob* layout(Knob_Closure& f, const char* cls, int type, const char* name, const char* label,
             const char* text) {
  return f.declare(name, nullptr, [&] { return new LayoutKnob(&f, cls, type, name, label, text); });
}

Knob* number(Knob_Closure& f, const char* cls, Storage storage, int n, void* s, const char* name,
             const char* label) {
  return f.declare(name, s, [&] { return new NumberKnob(&f, cls, storage, n, name, label); });
}

}  // namespace

Knob* TextKnob(Knob_Closure& f, const char* text, const char* name, const char* label) {
  return layout(f, "Text", kTextKnob, name, label, text);
}

Knob* SpacerKnob(Knob_Closure& f, int width) {
  Knob* k = layout(f, "Spacer", kSpacerKnob, nullptr, nullptr, nullptr);
  // A layout knob has no numeric channel, so the width is kept as a range whose two ends are equal
  // and can be read from rangeMin() or rangeMax().
  if (f.lastWasMade()) k->setRange(width, width);
  return k;
}

Knob* ButtonKnob(Knob_Closure& f, const char* name, const char* label) {
  return layout(f, "Button", kButtonKnob, name, label, nullptr);
}

Knob* PyScriptKnob(Knob_Closure& f, const char* script, const char* name, const char* label) {
  return layout(f, "PyScript", kPyScriptKnob, name, label, script);
}

Knob* DividerKnob(Knob_Closure& f, const char* label) {
  return layout(f, "Divider", kDividerKnob, nullptr, label, nullptr);
}

Knob* BoolKnob(Knob_Closure& f, bool* s, const char* name, const char* label) {
  return number(f, "Bool", Storage::Bool, 1, s, name, label);
}

Knob* IntKnob(Knob_Closure& f, int* s, const char* name, const char* label) {
  return number(f, "Int", Storage::Int, 1, s, name, label);
}

Knob* FloatKnob(Knob_Closure& f, float* s, const char* name, const char* label) {
  return number(f, "Float", Storage::Float, 1, s, name, label);
}

Knob* DoubleKnob(Knob_Closure& f, double* s, const char* name, const char* label) {
  return number(f, "Double", Storage::Double, 1, s, name, label);
}

// The items are used only when the knob is made. To change them afterwards, call menu() on the
// knob's Enumeration_KnobI.
Knob* EnumerationKnob(Knob_Closure& f, int* s, const char* const* items, const char* name,
                      const char* label) {
  return f.declare(name, s, [&] { return new EnumerationKnobImpl(&f, items, name, label); });
}

Knob* ColorKnob(Knob_Closure& f, float* s, const char* name, const char* label) {
  return number(f, "Color", Storage::Floats, 3, s, name, label);
}

Knob* AColorKnob(Knob_Closure& f, float* s, const char* name, const char* label) {
  return number(f, "AColor", Storage::Floats, 4, s, name, label);
}

Knob* ArrayKnob(Knob_Closure& f, float* s, int width, int height, const char* name,
                const char* label) {
  // Sizes below 1 count as 1, so there is always a channel: width 0 and height 4 give 4 channels.
  // When storage is given it must hold that many floats.
  const int n = std::max(1, width) * std::max(1, height);
  return f.declare(name, s, [&] {
    return new ArrayKnobImpl(&f, "Array", s ? Storage::Floats : Storage::None, n, name, label);
  });
}

Knob* XYZKnob(Knob_Closure& f, const char* name, const char* label) {
  return number(f, "XYZ", Storage::None, 3, nullptr, name, label);
}

Knob* AxisKnob(Knob_Closure& f, const char* name, const char* label) {
  return f.declare(name, nullptr, [&] { return new AxisKnobImpl(&f, name, label); });
}

Knob* FileKnob(Knob_Closure& f, const char** s, const char* name, const char* label) {
  return f.declare(name, s, [&] { return new TextValueKnob(&f, "File", true, name, label); });
}

Knob* StringKnob(Knob_Closure& f, std::string* s, const char* name, const char* label) {
  return f.declare(name, s, [&] { return new TextValueKnob(&f, "String", false, name, label); });
}

Knob* FormatKnob(Knob_Closure& f, FormatPair* s, const char* name, const char* label) {
  return f.declare(name, s, [&] { return new FormatKnobImpl(&f, name, label); });
}

Knob* RangeKnob(Knob_Closure& f, float* s, const char* name, const char* label) {
  return number(f, "Range", Storage::Floats, 2, s, name, label);
}

Knob* InputChannelSetKnob(Knob_Closure& f, ChannelSet* s, int input, const char* name,
                          const char* label) {
  return f.declare(name, s, [&] {
    auto* k = new NumberKnob(&f, "InputChannelSet", Storage::ChannelMask, 1, name, label);
    // Interpolating masks would produce unrelated bits: halfway between 1 and 4 lies 2.5, which
    // store would cut to 2, a bit set in neither.
    k->set_flag(Knob::NO_ANIMATION);
    Knob::Declaration declaration;
    declaration.input = input;
    k->setDeclaration(declaration);
    return k;
  });
}

Knob* TabKnob(Knob_Closure& f, const char* label) {
  return layout(f, "Tab", 0, nullptr, label, nullptr);
}

Knob* BeginGroup(Knob_Closure& f, const char* name, const char* label, bool closed) {
  // The closed flag travels as the knob's text and is used only when the knob is made.
  return layout(f, "BeginGroup", 0, name, label, closed ? "2" : "0");
}

Knob* EndGroup(Knob_Closure& f) { return layout(f, "EndGroup", 0, nullptr, nullptr, nullptr); }

Knob* BeginToolbar(Knob_Closure& f, const char* name, const char* label, int position) {
  Knob* k = layout(f, "BeginToolbar", 0, name, label, nullptr);
  if (f.lastWasMade()) k->setRange(position, position);
  return k;
}

Knob* EndToolbar(Knob_Closure& f) { return layout(f, "EndToolbar", 0, nullptr, nullptr, nullptr); }

Knob* TableKnob(Knob_Closure& f, const char* name, const char* label) {
  return f.declare(name, nullptr, [&] { return ndk::detail::makeTableKnob(&f, name, label); });
}

Knob* MetaKeyFrameKnob(Knob_Closure& f, const char* name, const char* label, int options) {
  return f.declare(name, nullptr, [&] {
    auto* k = new MetaKeyFrameKnobImpl(&f, name, label);
    Knob::Declaration declaration;
    declaration.options = options;
    k->setDeclaration(declaration);
    return k;
  });
}

// Takes ownership of madeOrNull in every pass: the knob either goes to the node or is deleted
// here, so the caller must not use it afterwards except through the returned pointer.
Knob* CustomKnob(Knob_Closure& f, Knob* madeOrNull, const char* name, void* data, int type) {
  auto declare = [&](Knob* k) {
    if (!k) return;
    // Starts from the knob's present declaration so that its input and options survive while the
    // data pointer is replaced.
    Knob::Declaration declaration = k->declaration();
    declaration.data = data;
    k->setDeclaration(declaration);
    if (type != 0) k->setDeclaredType(type);
  };
  if (f.makeKnobs()) {
    declare(madeOrNull);
    return f.adopt(name, madeOrNull);
  }
  Knob* existing = f.declare(name, nullptr, [&]() -> Knob* {
    Knob* k = madeOrNull;
    // Clearing the pointer marks the knob as handed over; without it the delete below would
    // destroy a knob the node now holds.
    madeOrNull = nullptr;
    declare(k);
    return k;
  });
  delete madeOrNull;  // made although the knob exists: the node keeps its own
  return existing;
}

}  // namespace DD::Image
