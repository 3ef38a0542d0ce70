/*
 * Builds a geometry node out of components for pins, camera, posed geometry, drawing, keyframes
 * and export, and passes the host's calls on to them. The components reach the node through
 * adapters, while the callbacks set in the constructor let a change of scale or focal length in
 * one component reach the others. The geometry output copies the input and then writes in the
 * points posed at the node's frame. Inputs at other frames come from putInputAt, which shares
 * secondBgFrame_ with inputContext for the second copy of the image input.
 */
#include "pins/stakerig_node.h"

#include <exception>

#include <boost/make_shared.hpp>

#include "core/rigged/scene_holder.h"
#include "host/framework/custom_knob.h"
#include "host/framework/input_at.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/knob_change_guard.h"
#include "host/framework/update_check.h"
#include "host/framework/warnings_manager.h"
#include "host/texts/ui_strings.h"
#include "ndk/CameraOp.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/ViewerContext.h"
#include "pins/stakerig_node_adapters.h"
#include "rig/geometry_list_io.h"

namespace sr {
namespace {

// One literal for the class name: knobs() and knob_changed() compare
// Class() with it by address, so that a derived class does not run the
// update banner twice.
const char* const kClassName = "Stakerig";
// The host saves a knob's value under its name, so renaming this one would cut saved scripts off
// from their stored values.
const char* const kKeyValueStorageKnob = "_stakerig_key_value_storage";

DD::Image::Op* createStakerig(DD::Image::Node* node) { return new StakerigNode(node); }

}  // namespace

// Constructing this static object registers the node class with the host, under the same name that
// Class() returns.
const DD::Image::Op::Description StakerigNode::DESCRIPTION(kClassName, createStakerig);

// The adapters are given the node while it is still being constructed, so their constructors must
// not use parts of it that aren't initialised yet. secondBgFrame_ starts at 0, the frame the
// second image copy gets until putInputAt asks for another.
StakerigNode::StakerigNode(DD::Image::Node* node)
    : DD::Image::ModifyGeo(node),
      cn::ConvertibleToIopImpl(
          boost::make_shared<ImageInputAdapter<StakerigNode>>(*this, imageInputNumber)),
      watcher_(*this),
      warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
      trg_(boost::make_shared<rrg::TransformRiggedGeoAdapter<StakerigNode>>(*this,
                                                                            geometryInputNumber)),
      imageInput_(boost::make_shared<ImageInputAdapter<StakerigNode>>(*this, imageInputNumber)),
      cameraInput_(boost::make_shared<CameraInputAdapter<StakerigNode>>(*this, cameraInputNumber)),
      exporting_(cn::buildTrackerExportModes(),
                 boost::make_shared<ExportingAdapter<StakerigNode>>(*this)),
      render_(boost::make_shared<Render2dAdapter<StakerigNode>>(*this), true),
      keyframes_(boost::make_shared<KFManagmentAdapter<StakerigNode>>(*this)),
      secondBgFrame_(0.0),
      stakerig_(boost::make_shared<StakerigAdapter<StakerigNode>>(*this)),
      magicKey_(boost::make_shared<MagicKeyAdapter<StakerigNode>>(*this)) {
  // The callbacks hold a plain pointer to the node. That is sound because the components keeping
  // them are its members and don't outlive it.
  trg_.setScaleChangeCallback([this](float oldScale, float newScale, cn::Undo& undo) {
    onScaleChangeCallback(oldScale, newScale, undo);
  });
  cameraInput_.setCameraFocalLengthModeChangedCallback(
      [this] { onCameraFocalLengthModeChangedCallback(); });
  cameraInput_.setCameraFocalLengthChangedCallback([this](bool keepUiFrame, bool useNodeKeyframes) {
    onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
  });
  // The automatic keyframe's debug overlay is drawn after the wireframe.
  render_.addExtraRenderPass([this] { magicKey_.doDebugRenderPass(); });
}

StakerigNode::~StakerigNode() = default;

const char* StakerigNode::Class() const { return kClassName; }

const char* StakerigNode::node_help() const {
  return ui_strings::constructStakerigHelpString().c_str();
}

const char* StakerigNode::input_label(int input, char* buffer) const {
  switch (input) {
    case imageInputNumber:
      return "bg";
    case geometryInputNumber:
      return "geo";
    case cameraInputNumber:
      return "cam";
    default:
      return DD::Image::ModifyGeo::input_label(input, buffer);
  }
}

// A null op fails both casts and is refused. The geometry input is left to the host's own test.
bool StakerigNode::test_input(int input, DD::Image::Op* op) const {
  if (input == imageInputNumber) return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
  if (input == cameraInputNumber) return dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
  return DD::Image::GeoOp::test_input(input, op);
}

// Image and camera fall back to the host's default ops, so that an unconnected input still has
// something to evaluate.
DD::Image::Op* StakerigNode::default_input(int input) const {
  if (input == imageInputNumber) return DD::Image::Iop::default_input(outputContext());
  if (input == cameraInputNumber) return DD::Image::CameraOp::default_camera();
  return DD::Image::GeoOp::default_input(input);
}

const DD::Image::OutputContext& StakerigNode::inputContext(
    int input, int offset, DD::Image::OutputContext& scratch) const {
  // Offset 1 is the second copy of the image input. With the node at frame 20 and secondBgFrame_
  // at 35, copy 0 is evaluated at 20 and copy 1 at 35. The result is a reference, so the changed
  // context is kept in the caller's scratch.
  if (input == imageInputNumber && offset == 1) {
    scratch = outputContext();
    scratch.setFrame(secondBgFrame_);
    return scratch;
  }
  return outputContext();
}

void StakerigNode::add_input_handle(int input, DD::Image::ViewerContext* ctx) {
  // The geometry input is drawn by this node's own wireframe, posed.
  if (input == geometryInputNumber) return;
  DD::Image::ModifyGeo::add_input_handle(input, ctx);
}

cn::WarningsManager& StakerigNode::warningsManager() { return *warnings_; }

// The order of declaration is the order the user sees. What stands between BeginToolbar and
// EndToolbar goes to the viewer's toolbar, the rest to the properties panel.
void StakerigNode::knobs(DD::Image::Knob_Closure& f) {
  if (Class() == kClassName) cn::initUpdateChecking(f, *this, kClassName);
  keyValueStorage_ = cn::customKnob<cn::KeyValueStorageKnob>(f, kKeyValueStorageKnob);

  DD::Image::BeginToolbar(f, "stakerig_toolbar", nullptr, 16);
  magicKey_.processMagicKeyframeKnobs(f);
  stakerig_.processCenteringKnobs(f);
  stakerig_.processStakerigKnobs(f);
  cameraInput_.processFocalLengthViewKnobs(f);
  DD::Image::SpacerKnob(f, 5);
  render_.processCenteringViewKnobs(f);
  keyframes_.processKeyFrameKnobs(f);
  keyframes_.processMetaKeyFrameKnobs(f);
  DD::Image::EndToolbar(f);

  warnings_->knobs(f);
  trg_.processSceneHolderKnobs(f);
  DD::Image::TextKnob(f, "<b>Results</b>");
  cameraInput_.processFocalLengthModeKnobs(f);
  cameraInput_.processResultKnobs(f, true);
  trg_.processResultKnobs(f, true);
  exporting_.processExportKnobs(f);
  DD::Image::TextKnob(f, "<b>Render</b>");
  DD::Image::GeoOp::knobs(f);
  render_.processRenderSetupKnobs(f, true);

  // The colour knobs of three components are gathered in one group, which is why they are declared
  // apart from the components' other knobs.
  DD::Image::BeginGroup(f, "colors", "Colors", true);
  stakerig_.processColorsSetupKnobs(f);
  render_.processColorsSetupKnobs(f);
  trg_.processColorsSetupKnobs(f);
  DD::Image::EndGroup(f);
}

int StakerigNode::knob_changed(DD::Image::Knob* knob) {
  if (Class() == kClassName) cn::checkForUpdates(kClassName, *this);
  // The components are asked in turn and the first to return true ends the chain, so those after
  // it don't see the change. Moving one changes who wins when two would answer to the same knob.
  const bool handled = cn::guardedKnobChange(kClassName, [&] {
    return magicKey_.knob_changed(knob) || stakerig_.knob_changed(knob) ||
           render_.knob_changed(knob) || cameraInput_.knob_changed(knob) ||
           trg_.knob_changed(knob) || exporting_.knob_changed(knob) ||
           warnings_->knobChanged(knob);
  });
  if (handled) return 1;
  return DD::Image::GeoOp::knob_changed(knob);
}

// The keyframe handles are built even when the watcher is inactive; the others need it active. A
// null viewer takes the 2D branch. The knobs' own handles, the pins among them, are built last.
void StakerigNode::build_handles(DD::Image::ViewerContext* viewer) {
  keyframes_.build_handles(viewer);
  if (!watcher_.isActive()) return;
  if (viewer && viewer->viewer_mode() != DD::Image::VIEWER_2D)
    DD::Image::GeoOp::build_handles(viewer);
  else
    render_.build_handles(viewer);
  build_knob_handles(viewer);
}

// The hash is taken at the output frame, the one geometry_engine poses for. Without a scene holder
// knob the output is just the input's geometry, and the base class's hash is enough.
void StakerigNode::get_geometry_hash() {
  if (!trg_.sceneHolderKnob()) {
    DD::Image::ModifyGeo::get_geometry_hash();
    return;
  }
  trg_.getGeometryHashAt(outputContext().frame());
}

// Adds the state at the output frame to the op's hash, so that a changed pose isn't answered from
// a cached result.
void StakerigNode::append(DD::Image::Hash& hash) {
  if (trg_.sceneHolderKnob()) trg_.appendAt(outputContext().frame(), hash);
}

void StakerigNode::geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& out) {
  // The output keeps the input's objects, topology and attributes.
  if (DD::Image::GeoOp* in = geoInput(inputNumber(geometryInputNumber, 0)))
    in->get_geometry(scene, out);
  else
    out.delete_objects();
  if (!trg_.sceneHolderKnob()) return;
  const double frame = outputContext().frame();
  // The posed scene and the transformation must be taken at the same frame, since
  // rewritePosedScene combines them.
  const rg::SceneHolder& posed = trg_.sceneHolderAt(frame);
  // The posed points in the source's object space, the tracked
  // transformation times the source's placement in every object's matrix.
  rg::rewritePosedScene(posed, trg_.globalTransformationMatAt(frame), out);
}

// With the node at frame 20, asking for 20 gives the present input, asking for the camera at 35
// goes through inputOpAt, and asking for the image at 35 moves the second image copy there. That
// copy holds one frame at a time, so a caller should finish with it before asking for another.
DD::Image::Op* StakerigNode::putInputAt(double frame, int input) {
  DD::Image::OutputContext context = outputContext();
  if (frame == context.frame()) return getInput(input);
  if (input != imageInputNumber) {
    // The upstream op at that frame, without moving this node: moving it
    // would leave every later evaluation of the node at the wrong frame.
    context.setFrame(frame);
    return cn::inputOpAt(*this, input, context);
  }
  if (frame != secondBgFrame_) {
    // Must be set before gotoContext, because inputContext reads it to place the second copy. When
    // the frame is the same as last time, both steps are skipped.
    secondBgFrame_ = frame;
    // The same context: only the split input's second copy moves.
    gotoContext(context, true);
  }
  return Op::input(inputNumber(imageInputNumber, 1));
}

// Both components get the same undo, so that the camera and the geometry return to the old scale
// together.
void StakerigNode::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
  cameraInput_.onScaleChangeCallback(oldScale, newScale, undo);
  trg_.onScaleChangeCallback(oldScale, newScale, undo);
}

// The mode change is passed on to pins, camera and keyframes, in that order.
void StakerigNode::onCameraFocalLengthModeChangedCallback() {
  stakerig_.onCameraFocalLengthModeChangedCallback();
  cameraInput_.onCameraFocalLengthModeChangedCallback();
  keyframes_.onCameraFocalLengthModeChangedCallback();
}

// The pins are told before the camera component. The keyframes are told only of a change of mode,
// not of a change of length.
void StakerigNode::onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes) {
  stakerig_.onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
  cameraInput_.onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
}

}  // namespace sr
