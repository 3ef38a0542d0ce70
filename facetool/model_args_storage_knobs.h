#pragma once

#include <cstddef>
#include <iosfwd>
#include <set>
#include <utility>
#include <vector>

#include "face/solver/model_args_animated_storage.h"
#include "ndk/Knob.h"

namespace cn {
class Undo;
}  // namespace cn

namespace mn::sr {

// Face-model argument vectors keyed by frame, saved in the host's script as
// the storage's text (ModelArgsAnimatedStorage: version, count, scrambled
// hex per key). The keys show on the timeline while the knob's section is
// in the panel; "copy_expression" and "paste_expression" move the current
// frame's arguments through the clipboard of the host-side CorvantaUtils
// module. The tracker keeps its expression arguments here.
//
// Made by its owner's knob section with (argument count, version id) of
// the current face model; a loaded script brings its own count and
// version. Host thread only.
class ModelArgsAnimatedStorageKnob : public DD::Image::Knob {
 public:
  // `countAndVersion` is read here only.
  ModelArgsAnimatedStorageKnob(DD::Image::Knob_Closure* f,
                               const std::pair<std::size_t, int>* countAndVersion,
                               const char* name);

  // Declares the knob `name` (made in the host's make pass, the existing
  // one in the others); null when the node has a knob of that name of
  // another class.
  static ModelArgsAnimatedStorageKnob* declare(DD::Image::Knob_Closure& f,
                                               const std::pair<std::size_t, int>& countAndVersion,
                                               const char* name);

  const char* Class() const override { return "ModelArgsAnimatedStorageKnob"; }
  // Every key as a whole frame (truncated toward zero; keys outside int's
  // range are left out); answers the set's size.
  int get_key_list(std::set<int>& keys) const override;
  // True while the spacer of knobs() exists and is visible.
  bool keyframesDisplayed() const override;
  // The storage's text, in one pair of braces when quoted.
  void to_script(std::ostream& os, const DD::Image::OutputContext* context,
                 bool quote) const override;
  // Reads the text aside and takes it only when it reads: then one host
  // undo entry and a change notice. A text that does not read changes
  // nothing, records a knob error and answers false.
  bool from_script(const char* text) override;
  bool not_default() const override { return true; }
  // Hashes the keys' numbers: the text form would scramble and print every
  // key on each validation.
  void append(DD::Image::Hash& hash, const DD::Image::OutputContext* context) const override;

  std::vector<double> keyFrames() const { return m_storage.keyFrames(); }
  bool isKeyAt(double frame) const { return m_storage.isKeyAt(frame); }
  int argsVersion() const { return m_storage.version(); }
  std::size_t argsCount() const { return m_storage.argsCount(); }
  std::vector<double> modelArgsAt(double frame) const { return m_storage.modelArgsAt(frame); }
  // Each records the knob in `undo` before the change. setModelArgsAt
  // throws mn::solver::SolverException (nothing changed) for a vector of
  // another count or a frame that is not finite.
  void setModelArgsAt(double frame, const std::vector<double>& args, cn::Undo& undo);
  void setKeyAt(double frame, cn::Undo& undo);
  void removeKeyAt(double frame, cn::Undo& undo);
  // An empty storage of (argsCount, version): every key goes, no undo.
  void switchToVersion(int version, std::size_t argsCount);

  // The section header, the copy and paste buttons and the spacer.
  void knobs(DD::Image::Knob_Closure& f);
  // "copy_expression" and "paste_expression" at the frame of the knob's UI
  // context; 1 when handled.
  int knob_changed(DD::Image::Knob* knob);
  // Puts the arguments at the frame on the clipboard; a failure is silent.
  void copyAt(double frame);
  // Takes the clipboard's arguments as a key at the frame, in one undo
  // step. Anything but exactly argsCount() finite arguments shows "Can't
  // paste expression." and changes nothing (no undo entry).
  void pasteAt(double frame);

  const ModelArgsAnimatedStorage& storage() const { return m_storage; }

 private:
  ModelArgsAnimatedStorage m_storage;
  DD::Image::Knob* m_spacer = nullptr;
};

// One face-model argument vector, not animated (a key at frame 0), saved
// like the animated knob. The face-model node keeps its identity arguments
// here. Host thread only.
class ModelArgsStorageKnob : public DD::Image::Knob {
 public:
  // Starts with countAndVersion->first zeros.
  ModelArgsStorageKnob(DD::Image::Knob_Closure* f,
                       const std::pair<std::size_t, int>* countAndVersion, const char* name);

  static ModelArgsStorageKnob* declare(DD::Image::Knob_Closure& f,
                                       const std::pair<std::size_t, int>& countAndVersion,
                                       const char* name);

  const char* Class() const override { return "ModelArgsStorageKnob"; }
  void to_script(std::ostream& os, const DD::Image::OutputContext* context,
                 bool quote) const override;
  // As ModelArgsAnimatedStorageKnob::from_script.
  bool from_script(const char* text) override;
  bool not_default() const override { return true; }
  // Hashes the keys' numbers: the text form would scramble and print every
  // key on each validation.
  void append(DD::Image::Hash& hash, const DD::Image::OutputContext* context) const override;

  std::vector<double> modelArgs() const { return m_storage.modelArgs(); }
  // Records the knob in `undo`, then stores the vector (throws
  // mn::solver::SolverException, nothing changed, for another count).
  void setModelArgs(const std::vector<double>& args, cn::Undo& undo);
  int argsVersion() const { return m_storage.version(); }
  std::size_t argsCount() const { return m_storage.argsCount(); }

 private:
  ModelArgsAnimatedStorage m_storage;
};

}  // namespace mn::sr
