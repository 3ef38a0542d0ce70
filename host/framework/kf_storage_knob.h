#pragma once

#include <iosfwd>
#include <set>
#include <vector>

#include "ndk/Knob.h"

namespace cn {

// The node's keyframe list ("keyframes"): an ascending set of frame times
// (exact doubles, no two equal), saved in the script as the times in
// braces, e.g. {1 12.5}, with 17 significant digits so that every double
// reads back exactly. Each change is its own undo step unless the knob is
// recording into a cn::Undo group. Knobs hold no values per frame.
// Declare it with cn::customKnob<KfStorageKnob>(f, "keyframes").
class KfStorageKnob : public DD::Image::Knob {
 public:
  KfStorageKnob(DD::Image::Knob_Closure* f, const char* name);
  ~KfStorageKnob() override;

  int value_stuff(int what, ValueStuffArg* arg) const override;
  const char* Class() const override { return "KfStorageKnob"; }
  // Times truncated toward zero; returns the number of distinct integers.
  int get_key_list(std::set<int>& out) const override;
  bool keyframesDisplayed() const override { return displayKeyFrames_; }
  // Reports "Failed to load from script" or "Couldn't load keyframes" as a
  // knob error and keeps the keys; returns whether the keys changed.
  bool from_script(const char* text) override;
  void to_script(std::ostream& os, const DD::Image::OutputContext* context, bool quote) const override;
  // Always written to the script, also without keys.
  bool not_default() const override { return true; }

  void addKey(double t);
  void removeKey(double t);
  void clear();
  bool isKeyAt(double t) const { return keys_.count(t) != 0; }
  std::vector<double> keys() const { return {keys_.begin(), keys_.end()}; }
  // Whether the host's timeline shows the keys; always reports a change.
  void setDisplayKeyFrames(bool on);

 private:
  std::set<double> keys_;
  bool displayKeyFrames_ = false;
};

}  // namespace cn
