// "PinsStorageTest": a node that holds only the animated pin storage (with
// the legacy table), for the storage and migration tests.
#include "host/framework/undo.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "pins/pins_storage.h"
#include "tests/pins/plugin/pins_probe.h"

namespace pinstest {
namespace {

class PinsStorageTest : public DD::Image::Op, public PinsProbe {
 public:
  explicit PinsStorageTest(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "PinsStorageTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override { holder_.processKnobs(f); }

  sr::GeneralPinsStorageI& storage() override { return holder_; }
  const sr::AnimatedPinsStorageKnobHolder& holder() const override { return holder_; }
  void clearAtInUndo(int frame) override {
    cn::Undo undo;
    holder_.addToUndo(undo);
    holder_.clearAt(frame);
  }
  unsigned openUndoKnobs() const override { return cn::detail::undoRecordedCount(); }

 private:
  sr::AnimatedPinsStorageKnobHolder holder_;
};

DD::Image::Op* create(DD::Image::Node* node) { return new PinsStorageTest(node); }
const DD::Image::Op::Description description("PinsStorageTest", create);

}  // namespace
}  // namespace pinstest
