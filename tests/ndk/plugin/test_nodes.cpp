/*
 * Implements the knobs and ops of a test plug-in, plus a table of functions through which a test
 * program reaches their state. Each op declares its knobs in knobs(), which runs once to make
 * them, when makeKnobs() is true, and again in passes that store values into the op's members.
 * Button presses arrive in knob_changed, where the knob's name selects a scenario such as
 * progress, grouped undo or a script command. Static descriptions register the node classes at
 * load time, and the table's functions cast ops and knobs to their concrete types inside this
 * module.
 */
#include "tests/ndk/plugin/test_nodes.h"

#include <ostream>
#include <stdexcept>

#include "core/utils/module_paths.h"
#include "ndk/Knobs.h"
#include "ndk/Node.h"
#include "ndk/Table_KnobI.h"

namespace ndktest {

using namespace DD::Image;

// Shared by all KnobsOp copies. Its address also serves as a base for undo identities, so it
// matters as an object and not just as a count.
int KnobsOp::undoCounter = 0;

// ---- KeysKnob ----

KeysKnob::KeysKnob(Knob_Closure* f, const char* name) : Knob(f, name) {}

// Keys come out in ascending order because they sit in a set: 10, 1 and 5 are written as {1 5 10}
// when quoted. No keys gives {}.
void KeysKnob::to_script(std::ostream& os, const OutputContext*, bool quote) const {
  if (quote) os << '{';
  bool first = true;
  for (double t : keys) {
    os << (first ? "" : " ") << t;
    first = false;
  }
  if (quote) os << '}';
}

bool KeysKnob::from_script(const char* text) {
  Script_List list(text);
  if (list.size() < 0) {
    error("Failed to load from script");
    return false;
  }
  // Parsed into a separate set, so a bad entry halfway through leaves the current keys untouched.
  // Order and repeats do not matter: "5 1 5" equals the keys 1 and 5, and an equal set returns
  // false with no undo step.
  std::set<double> next;
  for (int k = 0; k < list.size(); ++k) {
    double t = 0.0;
    if (!to_double(list[k], t)) {
      error("Couldn't load keyframes");
      return false;
    }
    next.insert(t);
  }
  if (next == keys) return false;
  // Comes before the assignment so that the undo step is opened while the old keys are still in
  // place.
  new_undo(nullptr);
  keys = next;
  changed();
  return true;
}

int KeysKnob::get_key_list(std::set<int>& out) const {
  out.clear();
  // The cast drops the fraction, so nearby keys can merge: 1.2, 1.8 and 3 yield the frames 1 and
  // 3, and the count returned is 2.
  for (double t : keys) out.insert(static_cast<int>(t));
  return static_cast<int>(out.size());
}

int KeysKnob::value_stuff(int what, ValueStuffArg* arg) const {
  // Matches the time exactly, without rounding; other requests go to the base class.
  if (what == 11 && arg) return keys.count(arg->time) ? 1 : 0;
  return ValueStuffI::value_stuff(what, arg);
}

void KeysKnob::addKey(double t) {
  // Leaves before new_undo, so adding a key that exists creates no undo step and no change notice.
  if (keys.count(t)) return;
  new_undo(nullptr);
  keys.insert(t);
  changed();
}

// ---- OddKnob ----

void OddKnob::to_script(std::ostream& os, const OutputContext*, bool quote) const {
  os << (quote ? "{" : "") << text;  // never closes its brace
}

bool OddKnob::from_script(const char* t) {
  // Null text is treated as empty.
  const std::string next = t ? t : "";
  if (next == text) return false;
  text = next;
  changed();
  return true;
}

// ---- KnobsOp ----

void KnobsOp::knobs(Knob_Closure& f) {
  ++knobsCalls;
  // Copied before this pass declares any knob, so it shows whether the early knob had already been
  // stored when the pass began.
  if (!f.makeKnobs()) earlyAtKnobs = early;
  static const char* const modes[] = {"off", "on", "auto", nullptr};
  TextKnob(f, "<b>Section</b>");
  StringKnob(f, &early, "early", "early");
  // SetFlags and SetRange act on the knob declared last, so they must stay directly below it.
  SetFlags(f, Knob::EARLY_STORE);
  BoolKnob(f, &b, "b", "bool");
  IntKnob(f, &i, "i", "int");
  // Has to precede the scale knob, whose declaration overwrites the member in a store pass.
  if (!f.makeKnobs()) prevScale = scale;
  FloatKnob(f, &scale, "scale", "scale");
  SetRange(f, 0.01, 100);
  SetFlags(f, Knob::FORCE_RANGE | Knob::LOG_SLIDER);
  DoubleKnob(f, &d, "d", "double");
  EnumerationKnob(f, &mode, modes, "mode", "mode");
  ColorKnob(f, color, "color", "colour");
  AColorKnob(f, acolor, "acolor", "colour with alpha");
  ArrayKnob(f, arr, 2, 2, "arr", "array");
  XYZKnob(f, "xyz", "position");
  AxisKnob(f, "axis", "axis");
  FileKnob(f, &file, "file", "file");
  StringKnob(f, &str, "str", "string");
  FormatKnob(f, &fmt, "format", "format");
  RangeKnob(f, range, "range", "range");
  InputChannelSetKnob(f, &chans, 0, "channels", "channels");
  FloatKnob(f, &uiOnly, "ui_only", "ui only");
  SetFlags(f, Knob::NO_RERENDER);
  FloatKnob(f, nullptr, "no_undo", "no undo");
  SetFlags(f, Knob::NO_UNDO);
  ButtonKnob(f, "go", "go");
  ButtonKnob(f, "group_edit", "group edit");
  ButtonKnob(f, "ask", "ask");
  ButtonKnob(f, "publish", "publish");
  PyScriptKnob(f, "nuke.thisNode()['go'].execute()", "py_go", "run go");
  SpacerKnob(f, 5);
  BeginToolbar(f, "bar", "bar");
  EndToolbar(f);
  BeginToolbar(f, "bar", "bar");
  EndToolbar(f);
  BeginGroup(f, "grp", "group", true);
  EndGroup(f);
  DividerKnob(f, "");
  Knob* t = TableKnob(f, "table", "table");
  SetFlags(f, Knob::INVISIBLE | Knob::NO_RERENDER);
  // Columns are added once, when the table is made. They number from 0 in the order added, so 2
  // and 3 below are x and y.
  if (f.makeKnobs()) {
    Table_KnobI* tab = t->tableKnob();
    tab->addColumn("e", "e", Table_KnobI::KeyedValueColumn, true, 20);
    tab->addStringColumn("name", "name", true, 70, false, true);
    tab->addAnimatedNumberColumn("x", "x", true, 50);
    tab->addAnimatedNumberColumn("y", "y", true, 50);
    tab->setAnimatedColumns({2, 3});
  }
  keysKnob = CustomKnob(f, f.makeKnobs() ? new KeysKnob(&f, "keys") : nullptr, "keys");
  SetFlags(f, Knob::NO_RERENDER);
  CustomKnob(f, f.makeKnobs() ? new OddKnob(&f, "odd") : nullptr, "odd", &undoCounter, 21);
  storeKnob = CustomKnob(f, f.makeKnobs() ? new StoreKnob(&f, "_store") : nullptr, "_store");
  Knob* meta = MetaKeyFrameKnob(f, "meta", "", 3);
  // Makes this op answer for the meta knob through getKeyFrames and metaKeyFrameKeyPressed.
  if (f.makeKnobs()) meta->metaKeyFrameKnob()->setDelegate(this);
}

// An empty input is accepted; only an op of class NdkSplit is refused.
bool KnobsOp::test_input(int, Op* op) const { return !op || std::string(op->Class()) != "NdkSplit"; }

void KnobsOp::append(DD::Image::Hash&) { ++appendCount; }

// The change is reported first, so even a call that then throws leaves its message. Returns 1 for
// the buttons handled here and 0 for other knobs.
int KnobsOp::knob_changed(Knob* k) {
  message_f('i', "changed %s", k->name().c_str());
  if (k->name() == "d" && throwOnChangeOfD) throw std::runtime_error("knob_changed of d failed");
  if (k->name() == "go") {
    progressMessage("%s", "Working 100%");
    for (int step = 0; step < 10; ++step) {
      progressFraction(step / 10.0);
      // Polled after each progress report, which runs from 0.0 to 0.9, so a stop ends the loop
      // within one step.
      if (cancelled() || aborted()) {
        message_f('i', "stopped at %d", step);
        return 1;
      }
    }
    message_f('i', "finished");
    return 1;
  }
  // Both knobs get the same undo id before either value changes, which joins them in one step. The
  // id is one of the four byte addresses inside undoCounter, so successive presses use different
  // ids and the fifth press returns to the first.
  if (k->name() == "group_edit") {
    // Two knobs in one undo step, as the project's undo groups do it.
    const void* id = reinterpret_cast<const char*>(&undoCounter) + (undoCounter % 4);
    for (const char* name : {"d", "i"}) {
      Knob* target = knob(name);
      target->add_to_undo();
      target->new_undo(id);
    }
    {
      KnobChangeGroup group;
      knob("d")->set_value(knob("d")->get_value() + 1.0);
      knob("i")->set_value(knob("i")->get_value() + 1.0);
    }
    // Change notices are sent once both values are set, and each add_to_undo above is matched by a
    // stop.
    for (const char* name : {"i", "d"}) {
      knob(name)->changed();
      knob(name)->stop_add_to_undo();
    }
    ++undoCounter;
    return 1;
  }
  if (k->name() == "ask") {
    const int yes = message_f('?', "Are you sure?");
    message_f('i', "answer %d", yes);
    return 1;
  }
  if (k->name() == "publish") {
    const std::string cmd = "nuke.thisNode()['str'].setValue('" + str + "')";
    const bool ok = script_command(cmd.c_str());
    // Called whether or not the command succeeded; its result has been copied into ok by then.
    script_unlock();
    message_f('i', "publish %s", ok ? "ok" : "failed");
    return 1;
  }
  return 0;
}

void KnobsOp::_validate(bool) {
  // Counted before the throw, so failed validations are included.
  ++validateCount;
  if (throwInValidate) throw std::runtime_error("validation failed");
  if (d < 0) error("invalid '%s' value. Should be >= 0", "d");
}

std::vector<LinkableKnobInfo> KnobsOp::getLinkableKnobs(int type) const {
  if (type != LinkableI::kXY) return {};
  LinkableKnobInfo info(knob("xyz"), "position", true, true);
  // Exposes just the first two of the position's components, x and y.
  info.indices = {0, 1};
  return {info};
}

void KnobsOp::getKeyFrames(const MetaKeyFrame_KnobI*, std::set<float>& out) {
  // Adds to the caller's set without clearing it, unlike get_key_list, and keeps fractions.
  for (double t : static_cast<KeysKnob*>(knob("keys"))->keys) out.insert(static_cast<float>(t));
}

void KnobsOp::metaKeyFrameKeyPressed(const MetaKeyFrame_KnobI*, KeyPressed pressed, float frame) {
  auto* keys = static_cast<KeysKnob*>(knob("keys"));
  if (pressed == AddKey) keys->addKey(frame);
}

// ---- SourceOp ----

void SourceOp::knobs(Knob_Closure& f) {
  Knob* v = FloatKnob(f, &value, "value", "value");
  if (f.makeKnobs()) {
    v->set_value(0.25);  // a write from inside the make pass
    script_command("source_made()", true, false);
    script_unlock();
  }
  // Skipped in the make pass, so store passes declare one knob more than was made.
  if (!f.makeKnobs()) BoolKnob(f, &late, "late", "declared after the make pass");
}

// ---- SplitOp ----

const OutputContext& SplitOp::inputContext(int n, int offset, OutputContext& scratch) const {
  // Only the second sample of input 0 is moved in time. With output at frame 10 and other_frame
  // 25, offset 0 reads frame 10 and offset 1 reads frame 25. The changed context lives in the
  // caller's scratch, so the returned reference outlasts this call.
  if (n == 0 && offset == 1) {
    scratch = outputContext();
    scratch.setFrame(otherFrame);
    return scratch;
  }
  return outputContext();
}

void SplitOp::knobs(Knob_Closure& f) {
  DoubleKnob(f, &otherFrame, "other_frame", "other frame");
  DoubleKnob(f, &jumpFrame, "jump_frame", "jump frame");
  ButtonKnob(f, "jump", "jump");
}

int SplitOp::knob_changed(Knob* k) {
  if (k->name() == "jump") {
    // Works on a copy, so everything but the frame is carried over from the viewer's context.
    OutputContext c = uiContext();
    c.setFrame(jumpFrame);
    gotoContext(c, true);
    return 1;
  }
  return 0;
}

namespace {

Op* makeKnobs(Node* node) { return new KnobsOp(node); }
Op* makeSource(Node* node) { return new SourceOp(node); }
Op* makeSplit(Node* node) { return new SplitOp(node); }
// Sends its message and then throws, so no op of this class ever exists.
Op* makeThrows(Node*) {
  Op::message_f('!', "%s", "NdkThrows cannot be created here");
  throw std::runtime_error("refused");
}

const Op::Description knobsDescription("NdkKnobs", "test", makeKnobs);
const Op::Description sourceDescription("NdkSource", "test", makeSource);
const Op::Description splitDescription("NdkSplit", "test", makeSplit);
const Op::Description throwsDescription("NdkThrows", "test", makeThrows);

// The class name is checked before the cast; null or any other class gives null.
KnobsFields* fieldsOf(Op* op) {
  return op && std::string(op->Class()) == "NdkKnobs" ? static_cast<KnobsOp*>(op) : nullptr;
}
// These casts are unchecked, so the caller must pass a knob of the matching type.
void addKeyTo(Knob* k, double t) { static_cast<KeysKnob*>(k)->addKey(t); }
// Hands out the live set; edits made through it skip the undo step and change notice that addKey
// gives.
std::set<double>* keysOf(Knob* k) { return &static_cast<KeysKnob*>(k)->keys; }
void setDisplayedOf(Knob* k, bool on) { static_cast<KeysKnob*>(k)->displayed = on; }
std::string* oddTextOf(Knob* k) { return &static_cast<OddKnob*>(k)->text; }
int* storeValueOf(Knob* k) { return &static_cast<StoreKnob*>(k)->value; }

std::string modulePath() { return utils::getCurrentModulePath(); }

// The order must follow the fields of Probe.
const Probe probe{fieldsOf, addKeyTo, keysOf, setDisplayedOf, oddTextOf, storeValueOf, modulePath};

}  // namespace
}  // namespace ndktest

extern "C" __attribute__((visibility("default"))) const ndktest::Probe* ndktest_probe() {
  return &ndktest::probe;
}
