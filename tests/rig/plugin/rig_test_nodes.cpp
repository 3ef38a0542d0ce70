// "RigHolderTest": a node that embeds the scene holder knob with its fixed
// flag controls, the way the rig-transform component does, so that the
// knob can be tested without a file: tests hand it scenes directly.
#include "host/framework/custom_knob.h"
#include "host/framework/undo.h"
#include "ndk/GeoOp.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/ViewerContext.h"
#include "rig/scene_holder_knob.h"

namespace rigtest {
namespace {

class RigHolderTest : public DD::Image::Op {
 public:
  explicit RigHolderTest(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "RigHolderTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    holder_ = cn::customKnob<rrg::SceneHolderKnob>(f, "scene_holder");
    if (!holder_) return;
    holder_->processColorSetupKnobs(f);
    holder_->processResultKnobs(f, true);
    // Scales every translation key by 2 in one undo step, as the
    // rig-transform component does when the scale changes.
    DD::Image::ButtonKnob(f, "double_translations", "double translations");
  }
  int knob_changed(DD::Image::Knob* k) override {
    if (holder_ && k && k->name() == "double_translations") {
      cn::Undo undo;
      holder_->multiplyAllTranslationsBy(2.0f, undo);
      return 1;
    }
    return holder_ && holder_->knob_changed(k) ? 1 : 0;
  }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  int getViewableModes() const override { return 3; }
  void build_handles(DD::Image::ViewerContext* ctx) override { build_knob_handles(ctx); }

 private:
  rrg::SceneHolderKnob* holder_ = nullptr;
};

DD::Image::Op* create(DD::Image::Node* node) { return new RigHolderTest(node); }
const DD::Image::Op::Description description("RigHolderTest", create);

}  // namespace
}  // namespace rigtest
