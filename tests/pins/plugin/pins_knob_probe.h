#pragma once

#include <vector>

namespace hx::detail {
class AnimatedPinsStorage;
}  // namespace hx::detail

namespace sr {
class StakerigKnobBase;
}  // namespace sr

namespace pinstest {

class FakeStakerig;

// The pin knob test node: its node-side fake (fields set by the tests) and
// its pin knob. Calls through the interface run the plug-in's code.
class PinsKnobProbe {
 public:
  virtual ~PinsKnobProbe() = default;
  virtual FakeStakerig& tool() = 0;
  virtual sr::StakerigKnobBase& pinKnob() = 0;
  virtual const hx::detail::AnimatedPinsStorage& pins() const = 0;
  virtual int focalMode() const = 0;
  virtual void setFocalMode(int mode) = 0;
  // The node's mode changes without telling the pin knob.
  virtual void setModeQuietly(int mode) = 0;
  // The camera input reported a focal-length change from `previous`.
  virtual void focalLengthChanged(float previous) = 0;
  // The frames at which the global transformation was read, in order.
  virtual std::vector<double>& globalReads() = 0;
  // The node reports a new scene to the callbacks registered with it.
  virtual void sceneChanged() = 0;
  // A user keyframe at `frame` removed, in one undo step made in the plug-in.
  virtual void removeKeysAt(double frame) = 0;
};

}  // namespace pinstest
