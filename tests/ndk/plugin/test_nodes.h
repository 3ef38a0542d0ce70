#pragma once

// Test nodes of the ndk layer's tests, built into a plug-in module that the
// test host loads with dlopen. The test program sees them only through
// probe.h.

#include <set>
#include <string>
#include <vector>

#include "ndk/Channel.h"
#include "ndk/Format.h"
#include "ndk/Knob.h"
#include "ndk/KnobInterfaces.h"
#include "ndk/LinkableI.h"
#include "ndk/Op.h"
#include "tests/ndk/plugin/probe.h"

namespace ndktest {

// A keyframe-list knob: a set of times written in braces, with its own
// undo steps (new_undo with a null name before each change).
class KeysKnob : public DD::Image::Knob {
 public:
  KeysKnob(DD::Image::Knob_Closure* f, const char* name);
  const char* Class() const override { return "KeysKnob"; }
  bool not_default() const override { return true; }
  void to_script(std::ostream& os, const DD::Image::OutputContext*, bool quote) const override;
  bool from_script(const char* text) override;
  int get_key_list(std::set<int>& out) const override;
  int value_stuff(int what, ValueStuffArg* arg) const override;
  bool keyframesDisplayed() const override { return displayed; }
  void addKey(double t);

  std::set<double> keys;
  bool displayed = true;
};

// A knob whose script text is not one balanced word.
class OddKnob : public DD::Image::Knob {
 public:
  OddKnob(DD::Image::Knob_Closure* f, const char* name) : Knob(f, name) {}
  const char* Class() const override { return "OddKnob"; }
  bool not_default() const override { return !text.empty(); }
  void to_script(std::ostream& os, const DD::Image::OutputContext*, bool quote) const override;
  bool from_script(const char* t) override;

  std::string text;
};

// A store that is not saved and not undoable (no script form), though it
// tells the host it differs from its default once it holds a value.
class StoreKnob : public DD::Image::Knob {
 public:
  StoreKnob(DD::Image::Knob_Closure* f, const char* name) : Knob(f, name) {}
  const char* Class() const override { return "StoreKnob"; }
  bool not_default() const override { return value != 0; }
  int value = 0;
};

// "NdkKnobs": one knob of every kind, with storage per op copy.
class KnobsOp : public DD::Image::Op,
                public KnobsFields,
                public DD::Image::LinkableI,
                public DD::Image::MetaKeyFrameDelegate {
 public:
  explicit KnobsOp(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "NdkKnobs"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 1; }
  // Takes anything but an "NdkSplit".
  bool test_input(int input, DD::Image::Op* op) const override;
  void append(DD::Image::Hash& hash) override;
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* k) override;
  void _validate(bool forReal) override;
  std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override;
  void getKeyFrames(const DD::Image::MetaKeyFrame_KnobI*, std::set<float>& keys) override;
  void metaKeyFrameKeyPressed(const DD::Image::MetaKeyFrame_KnobI*, KeyPressed pressed, float frame) override;

  DD::Image::Knob* storeKnob = nullptr;
  static int undoCounter;
};

// "NdkSource": no inputs, one value.
class SourceOp : public DD::Image::Op {
 public:
  explicit SourceOp(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "NdkSource"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override;
  float value = 0.0f;
  bool late = false;
};

// "NdkSplit": input 0 split in two, copy 1 at the frame of other_frame;
// input 1 plain.
class SplitOp : public DD::Image::Op {
 public:
  explicit SplitOp(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "NdkSplit"; }
  int minimum_inputs() const override { return 2; }
  int maximum_inputs() const override { return 2; }
  int split_input(int n) const override { return n == 0 ? 2 : 1; }
  const DD::Image::OutputContext& inputContext(int n, int offset,
                                               DD::Image::OutputContext& scratch) const override;
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* k) override;
  double otherFrame = 0.0;
  double jumpFrame = 7.0;
};

}  // namespace ndktest
