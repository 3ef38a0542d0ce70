// "PinsStorageTest": a node that holds only the animated pin storage (with
// the legacy table), for the storage and migration tests.
#include <GL/gl.h>

#include <boost/make_shared.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "host/framework/undo.h"
#include "host/render/gl_state.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/ViewerContext.h"
#include "pins/pins_storage.h"
#include "pins/stakerig_component.h"
#include "pins/stakerig_knob.h"
#include "tests/pins/fake_stakerig.h"
#include "tests/pins/plugin/pins_knob_probe.h"
#include "tests/pins/plugin/pins_probe.h"

namespace pinstest {
namespace {

// The op has no inputs and leaves its knobs to the storage holder. The tests reach that holder
// through the probe interface, whose virtual calls run in this module and so use this module's
// undo state.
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
    // The storage joins the undo step before it is changed, so that the step holds the pins as
    // they were. The step closes when `undo` goes out of scope at the end of the function.
    holder_.addToUndo(undo);
    holder_.clearAt(frame);
  }
  unsigned openUndoKnobs() const override { return cn::detail::undoRecordedCount(); }

 private:
  sr::AnimatedPinsStorageKnobHolder holder_;
};

DD::Image::Op* create(DD::Image::Node* node) { return new PinsStorageTest(node); }
// Constructing this static object registers the node class with the host when the plug-in loads.
// The name has to match what Class() returns.
const DD::Image::Op::Description description("PinsStorageTest", create);

// The fake node side, at the host's UI frame and a settable focal-length mode.
class KnobTool : public FakeStakerig {
 public:
  // Keeps a reference to the op that owns it. It is built while that op is still being
  // constructed, so it may only store the reference here and use it later.
  explicit KnobTool(const DD::Image::Op& op) : op_(op) {}
  const DD::Image::OutputContext& uiContext() const override { return op_.uiContext(); }
  int cameraFocalLengthMode() const override { return mode; }
  // One focal length for all frames, read from the projection so that the two cannot disagree.
  float cameraFocalLengthAt(double) const override { return projection[0][0]; }
  float prevCameraFocalLength() const override { return previousFocal; }
  glm::mat4 globalTransformationMatAt(double frame) const override {
    // Each read is logged with its frame, which lets a test tell at which frames the pose was
    // looked up and in what order.
    reads.push_back(frame);
    return global;
  }
  // Mutable because the reads are recorded from a const method.
  mutable std::vector<double> reads;
  // Callbacks are kept for as long as the tool lives, and the nodes call them in the order they
  // were added.
  void addSceneChangeCallback(const SceneChangeCallback& callback) override { callbacks.push_back(callback); }
  std::vector<SceneChangeCallback> callbacks;
  int mode = 1;
  float previousFocal = 0.0f;

 private:
  const DD::Image::Op& op_;
};

// "PinsKnobTest": the pin knob over the fake node side, with handles in the
// 2D viewer.
class PinsKnobTest : public DD::Image::Op, public PinsKnobProbe {
 public:
  explicit PinsKnobTest(DD::Image::Node* node) : Op(node), tool_(*this) {}
  const char* Class() const override { return "PinsKnobTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    // Every call to knobs() replaces the pointer with what create returns, which can be null. This
    // class never deletes the knob.
    knob_ = sr::StakerigKnob::create(f, tool_, "controls");
    if (knob_) knob_->processColorSetupKnobs(f);
  }
  // The pointer is null until knobs() has run, so a change reported earlier counts as not handled.
  int knob_changed(DD::Image::Knob* k) override { return knob_ && knob_->knob_changed(k) ? 1 : 0; }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  int getViewableModes() const override { return 3; }
  void build_handles(DD::Image::ViewerContext* ctx) override {
    // Added before the knob's own handles, so that the geometry's depth is already in the buffer
    // when the pins are drawn and can hide those behind a surface.
    if (tool_.drawsGeometry) ctx->add_draw_handle(&PinsKnobTest::drawGeometry, this, node());
    build_knob_handles(ctx);
  }

  FakeStakerig& tool() override { return tool_; }
  sr::StakerigKnobBase& pinKnob() override { return *knob_; }
  const hx::detail::AnimatedPinsStorage& pins() const override {
    // An unchecked downcast. It holds because the knob comes from StakerigKnob::create, and it
    // needs knobs() to have run first.
    return static_cast<sr::StakerigKnob&>(*knob_).storage().pinsStorage();
  }
  int focalMode() const override { return tool_.mode; }
  void setFocalMode(int mode) override {
    // The mode is set before the knob is told, because the knob asks the tool for it.
    // setModeQuietly makes the same change without the second step.
    tool_.mode = mode;
    knob_->onCameraFocalLengthModeChanged();
  }
  std::vector<double>& globalReads() override { return tool_.reads; }
  void sceneChanged() override {
    // Passes on the tool's scene as it is now, so a test sets the new scene first and calls this
    // afterwards.
    for (const auto& c : tool_.callbacks) c(tool_.scene);
  }
  void removeKeysAt(double frame) override {
    cn::Undo undo;
    knob_->removeKeysAt(frame, undo);
  }
  void setModeQuietly(int mode) override { tool_.mode = mode; }
  void focalLengthChanged(float previous) override {
    // Stored before the notification, as the handler gets the old focal length from the tool and
    // not as an argument.
    tool_.previousFocal = previous;
    knob_->onCameraFocalLengthChanged(true, false);
  }

 private:
  // The posed geometry's faces into the depth buffer only, through the
  // matrices the geometry renderer uses in the 2D viewer, as the node's
  // geometry drawing leaves it for the pins drawn after it.
  static void drawGeometry(void* data, DD::Image::Node*, DD::Image::ViewerContext*) {
    // `data` is the op that build_handles registered along with this static function.
    const KnobTool& t = static_cast<PinsKnobTest*>(data)->tool_;
    const cn::render::ScopedOpenGlStateHandle guard(t.view * t.global, t.projection);
    // OpenGL writes depth only while the depth test is enabled, so it is needed even though
    // nothing visible is drawn. GL_LESS keeps the nearest surface, and the colour mask leaves the
    // image untouched.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    const rg::Geo& geo = t.geo;
    for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
      // Face corners index the points of their own mesh, so the base pointer is taken per mesh. It
      // relies on the points lying contiguously and on the mesh having at least one.
      const glm::vec3* points = &*geo.mesh(m).pBegin();
      for (const auto face : geo.mesh(m).faces()) {
        glBegin(GL_POLYGON);
        for (const std::uint32_t c : face) glVertex3fv(glm::value_ptr(points[c]));
        glEnd();
      }
    }
  }

  KnobTool tool_;
  sr::StakerigKnobBase* knob_ = nullptr;
};

DD::Image::Op* createKnobTest(DD::Image::Node* node) { return new PinsKnobTest(node); }
const DD::Image::Op::Description knobDescription("PinsKnobTest", createKnobTest);

// "PinsComponentTest": the pin-alignment component over the fake node side.
class PinsComponentTest : public DD::Image::Op, public PinsKnobProbe {
 public:
  // The component is built from the tool, so `tool_` has to be declared before `component_`:
  // members are initialised in declaration order, whatever the order in this list.
  explicit PinsComponentTest(DD::Image::Node* node)
      : Op(node), tool_(boost::make_shared<KnobTool>(*this)), component_(tool_) {}
  const char* Class() const override { return "PinsComponentTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    component_.processCenteringKnobs(f);
    component_.processStakerigKnobs(f);
    component_.processColorsSetupKnobs(f);
  }
  int knob_changed(DD::Image::Knob* k) override { return component_.knob_changed(k) ? 1 : 0; }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  void build_handles(DD::Image::ViewerContext* ctx) override { build_knob_handles(ctx); }

  FakeStakerig& tool() override { return *tool_; }
  // Needs knobs() to have run, as the component has no pin knob to return before that.
  sr::StakerigKnobBase& pinKnob() override { return *component_.pinKnob(); }
  const hx::detail::AnimatedPinsStorage& pins() const override {
    return static_cast<sr::StakerigKnob&>(*component_.pinKnob()).storage().pinsStorage();
  }
  int focalMode() const override { return tool_->mode; }
  void setFocalMode(int mode) override {
    // Same order as in the knob node, mode first and then the notification, but the change enters
    // through the component, so its forwarding to the pin knob is exercised too.
    tool_->mode = mode;
    component_.onCameraFocalLengthModeChangedCallback();
  }
  void setModeQuietly(int mode) override { tool_->mode = mode; }
  void focalLengthChanged(float previous) override {
    tool_->previousFocal = previous;
    component_.onCameraFocalLengthChangedCallback(true, false);
  }
  std::vector<double>& globalReads() override { return tool_->reads; }
  void sceneChanged() override {
    for (const auto& c : tool_->callbacks) c(tool_->scene);
  }
  void removeKeysAt(double frame) override {
    cn::Undo undo;
    component_.removeKeysAt(frame, undo);
  }

 private:
  // Shared with the component, so the fake stays alive as long as either of them uses it.
  boost::shared_ptr<KnobTool> tool_;
  sr::Stakerig component_;
};

DD::Image::Op* createComponentTest(DD::Image::Node* node) { return new PinsComponentTest(node); }
const DD::Image::Op::Description componentDescription("PinsComponentTest", createComponentTest);

}  // namespace
}  // namespace pinstest
