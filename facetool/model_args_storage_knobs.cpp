/*
 * Keeps face-model argument vectors in two host knobs, one keyed by frame and one holding a single
 * vector, with common helpers to declare, save, load and hash them. Loading and pasting both work
 * on a copy of the storage, which replaces the live one only after the new data has been accepted.
 * Edits that take a cn::Undo register the knob there before touching the storage, so the old
 * values are still in place at that moment. The copy and paste buttons go through host scripts
 * that rely on the utility module, which knobs() loads.
 */
#include "facetool/model_args_storage_knobs.h"

#include <cmath>
#include <exception>
#include <ostream>
#include <string>

#include "host/framework/undo.h"
#include "host/scripts/snippets.h"
#include "ndk/Hash.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"

namespace mn::sr {
namespace {

// True until the utility module's text has run once in this process; a
// failed run is tried again by the next knob section.
bool utilsScriptPending = true;

const char* const CANT_PASTE_EXPRESSION = "Can't paste expression.";
const char* const LOAD_FAILED =
    "Couldn't load the face-model arguments: the stored text is damaged or of an unknown form";

// Both knobs save through this function, so their texts have one form and loadScriptText can read
// either.
void writeStorage(std::ostream& os, const ModelArgsAnimatedStorage& storage, bool quote) {
  if (quote) os << '{';
  storage.serialize(os, false);
  if (quote) os << '}';
}

// Outside the make pass nothing is constructed and CustomKnob looks up the existing knob by name.
// The cast then turns a knob of another class into null, so callers must check the result. The
// pair is passed by address, which is enough because the constructors copy both numbers during
// this call.
template <typename KnobT>
KnobT* declareKnob(DD::Image::Knob_Closure& f, const std::pair<std::size_t, int>& countAndVersion,
                   const char* name) {
  DD::Image::Knob* made = f.makeKnobs() ? new KnobT(&f, &countAndVersion, name) : nullptr;
  return dynamic_cast<KnobT*>(DD::Image::CustomKnob(f, made, name));
}

// Reads the text aside; the storage takes it, in one host undo entry with a
// change notice, only when the whole text reads. Otherwise a knob error and
// nothing else.
bool loadScriptText(DD::Image::Knob& knob, ModelArgsAnimatedStorage& storage, const char* text) {
  // A null text is refused before deserialize sees it. A parse that stops halfway can only spoil
  // this copy.
  ModelArgsAnimatedStorage read = storage;
  if (!text || !read.deserialize(text)) {
    knob.error("%s", LOAD_FAILED);
    return false;
  }
  // The order matters: the undo entry must be opened while the old storage is in place, and the
  // notice sent once the new one can be read.
  knob.new_undo();
  storage = std::move(read);
  knob.changed();
  return true;
}

// Version and count go in first, so two storages without keys still hash differently when their
// models differ. Arguments are hashed as raw bytes, for example 50 arguments add 400 bytes per
// key, so even 0.0 and -0.0 give different hashes.
void appendStorage(DD::Image::Hash& hash, const ModelArgsAnimatedStorage& storage) {
  hash.append(static_cast<int>(storage.version()));
  hash.append(static_cast<unsigned long long>(storage.argsCount()));
  for (const auto& [frame, args] : storage.keys()) {
    hash.append(frame);
    hash.append(args.data(), args.size() * sizeof(double));
  }
}

}  // namespace

// ---- ModelArgsAnimatedStorageKnob ----

ModelArgsAnimatedStorageKnob::ModelArgsAnimatedStorageKnob(
    DD::Image::Knob_Closure* f, const std::pair<std::size_t, int>* countAndVersion,
    const char* name)
    : DD::Image::Knob(f, name), m_storage(countAndVersion->first, countAndVersion->second) {}

ModelArgsAnimatedStorageKnob* ModelArgsAnimatedStorageKnob::declare(
    DD::Image::Knob_Closure& f, const std::pair<std::size_t, int>& countAndVersion,
    const char* name) {
  return declareKnob<ModelArgsAnimatedStorageKnob>(f, countAndVersion, name);
}

int ModelArgsAnimatedStorageKnob::get_key_list(std::set<int>& keys) const {
  // Converting a double outside int's range is undefined in C++, hence the test before the cast;
  // NaN fails it too. Keys at 12.2 and 12.7 both become 12 and count once, and -0.5 becomes 0.
  // Frames already in the caller's set are kept and counted in the result.
  for (const double frame : m_storage.keyFrames()) {
    const double whole = std::trunc(frame);
    if (whole >= -2147483648.0 && whole <= 2147483647.0) keys.insert(static_cast<int>(whole));
  }
  return static_cast<int>(keys.size());
}

bool ModelArgsAnimatedStorageKnob::keyframesDisplayed() const {
  return m_spacer != nullptr && m_spacer->isVisible();
}

void ModelArgsAnimatedStorageKnob::append(DD::Image::Hash& hash, const DD::Image::OutputContext*) const {
  appendStorage(hash, m_storage);
}

void ModelArgsAnimatedStorageKnob::to_script(std::ostream& os, const DD::Image::OutputContext*,
                                             bool quote) const {
  writeStorage(os, m_storage, quote);
}

bool ModelArgsAnimatedStorageKnob::from_script(const char* text) {
  return loadScriptText(*this, m_storage, text);
}

void ModelArgsAnimatedStorageKnob::setModelArgsAt(double frame, const std::vector<double>& args,
                                                  cn::Undo& undo) {
  undo.addKnob(*this);
  m_storage.setModelArgsAt(frame, args);
}

void ModelArgsAnimatedStorageKnob::setKeyAt(double frame, cn::Undo& undo) {
  undo.addKnob(*this);
  m_storage.setKeyAt(frame);
}

void ModelArgsAnimatedStorageKnob::removeKeyAt(double frame, cn::Undo& undo) {
  undo.addKnob(*this);
  m_storage.removeKeyAt(frame);
}

// Replaces the storage outright instead of converting arguments, since a vector of one model
// version has no meaning for another count. A caller that wants the step undoable must record the
// knob beforehand.
void ModelArgsAnimatedStorageKnob::switchToVersion(int version, std::size_t argsCount) {
  m_storage = ModelArgsAnimatedStorage(argsCount, version);
  changed();
}

void ModelArgsAnimatedStorageKnob::knobs(DD::Image::Knob_Closure& f) {
  if (utilsScriptPending) {
    // The closure's op stands in when the knob has no op of its own. With neither, or when the
    // script fails, the flag stays set and a later pass tries again.
    DD::Image::Op* owner = op() ? op() : f.op();
    if (owner && scripts::runScript(*owner, scripts::utils(), nullptr, false))
      utilsScriptPending = false;
  }
  DD::Image::TextKnob(f, "", nullptr, "<b>Expression</b>");
  DD::Image::ButtonKnob(f, "copy_expression", "copy");
  DD::Image::Tooltip(f, "copy face expression to clipboard");
  DD::Image::ButtonKnob(f, "paste_expression", "paste");
  DD::Image::Tooltip(f, "paste face expression from clipboard");
  // Declared on every pass (our host matches unnamed knobs by their order);
  // the pointer comes from the pass that makes it.
  DD::Image::Knob* spacer = DD::Image::SpacerKnob(f, 0);
  if (f.makeKnobs()) m_spacer = spacer;
}

int ModelArgsAnimatedStorageKnob::knob_changed(DD::Image::Knob* knob) {
  if (!knob) return 0;
  // The UI context gives the frame the user is looking at, which may differ from the frame being
  // rendered.
  const double frame = uiContext().frame();
  if (knob->name() == "copy_expression") {
    copyAt(frame);
    return 1;
  }
  if (knob->name() == "paste_expression") {
    pasteAt(frame);
    return 1;
  }
  return 0;
}

void ModelArgsAnimatedStorageKnob::copyAt(double frame) {
  DD::Image::Op* owner = op();
  if (!owner) return;
  const std::string text = ModelArgsAnimatedStorage::serialize(modelArgsAt(frame));
  // The text is placed between single quotes in the script call, so the serialized form has to
  // stay free of quotes and backslashes.
  scripts::runScript(*owner, "CorvantaUtils.copy_expression('" + text + "')", nullptr, true);
}

void ModelArgsAnimatedStorageKnob::pasteAt(double frame) {
  cn::Undo undo;
  std::string text;
  DD::Image::Op* owner = op();
  if (!owner || !scripts::runScript(*owner, "CorvantaUtils.paste_expression()", &text, true))
    text.clear();
  // The vector is sized beforehand because its length tells deserialize how many arguments to
  // expect.
  std::vector<double> args(m_storage.argsCount());
  bool pasted = ModelArgsAnimatedStorage::deserialize(text, args);
  // Hex text may spell NaN or infinity: such arguments are refused too.
  for (const double value : args) pasted = pasted && std::isfinite(value);
  if (pasted) {
    // The key is tried on a copy because setModelArgsAt can throw, for example on a frame that is
    // not finite. Only after it succeeds does the knob enter the undo, so a refused paste leaves
    // no entry.
    ModelArgsAnimatedStorage next = m_storage;
    try {
      next.setModelArgsAt(frame, args);
    } catch (const std::exception&) {
      pasted = false;
    }
    if (pasted) {
      undo.addKnob(*this);
      m_storage = std::move(next);
    }
  }
  if (!pasted) DD::Image::Op::message_f('!', "%s", CANT_PASTE_EXPRESSION);
}

// ---- ModelArgsStorageKnob ----

ModelArgsStorageKnob::ModelArgsStorageKnob(DD::Image::Knob_Closure* f,
                                           const std::pair<std::size_t, int>* countAndVersion,
                                           const char* name)
    : DD::Image::Knob(f, name), m_storage(countAndVersion->first, countAndVersion->second) {
  // A new storage has no keys, so the zero vector is stored here to give modelArgs() a real key
  // from the start.
  m_storage.setModelArgs(std::vector<double>(countAndVersion->first, 0.0));
}

ModelArgsStorageKnob* ModelArgsStorageKnob::declare(
    DD::Image::Knob_Closure& f, const std::pair<std::size_t, int>& countAndVersion,
    const char* name) {
  return declareKnob<ModelArgsStorageKnob>(f, countAndVersion, name);
}

void ModelArgsStorageKnob::append(DD::Image::Hash& hash, const DD::Image::OutputContext*) const {
  appendStorage(hash, m_storage);
}

void ModelArgsStorageKnob::to_script(std::ostream& os, const DD::Image::OutputContext*,
                                     bool quote) const {
  writeStorage(os, m_storage, quote);
}

bool ModelArgsStorageKnob::from_script(const char* text) {
  return loadScriptText(*this, m_storage, text);
}

void ModelArgsStorageKnob::setModelArgs(const std::vector<double>& args, cn::Undo& undo) {
  // The knob is registered before the storage checks the count, unlike in pasteAt, so callers
  // should pass exactly argsCount() values.
  undo.addKnob(*this);
  m_storage.setModelArgs(args);
}

}  // namespace mn::sr
