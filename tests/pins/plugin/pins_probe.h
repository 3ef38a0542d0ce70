#pragma once

namespace sr {
class GeneralPinsStorageI;
class AnimatedPinsStorageKnobHolder;
}  // namespace sr

namespace pinstest {

// The test node's pin storage, reached by the tests through its op. Calls
// through the interface run the plug-in's code (undo grouping is per module).
class PinsProbe {
 public:
  virtual ~PinsProbe() = default;
  virtual sr::GeneralPinsStorageI& storage() = 0;
  virtual const sr::AnimatedPinsStorageKnobHolder& holder() const = 0;
  // clearAt(frame) in one undo step made inside the plug-in.
  virtual void clearAtInUndo(int frame) = 0;
  // Knobs the plug-in's undo grouping holds open.
  virtual unsigned openUndoKnobs() const = 0;
};

}  // namespace pinstest
