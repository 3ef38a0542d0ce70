/*
 * Binds a set of tracking components into one host node and answers the host's calls by passing
 * them on. The constructor gives the components adapters that point back at the node and
 * subscribes to their scale and focal-length callbacks; knobs() then creates their controls, and
 * knob_changed() offers them each change until one takes it. Geometry output starts from the
 * upstream geometry and is rewritten with the pose trg_ holds for the node's frame. Images at
 * other frames come through putInputAt, which shares putInputFrame_ with inputContext.
 */
#include "trackers/formtrail_node.h"

#include <exception>

#include <boost/make_shared.hpp>

#include "core/rigged/scene_holder.h"
#include "core/utils/logging.h"
#include "host/framework/custom_knob.h"
#include "host/framework/input_at.h"
#include "host/framework/key_value_storage_knob.h"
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
#include "trackers/formtrail_node_adapters.h"

namespace trackers {
namespace {

// One literal for the class name: knobs() and knob_changed() compare
// Class() with it by address, so that a derived class does not run the
// update banner twice.
const char* const kClassName = "Formtrail";
const char* const kKeyValueStorageKnob = "_formtrail_key_value_storage";
// Both toolbar rows in knobs() are opened under this one name.
const char* const kToolbar = "form_trail_toolbar";

DD::Image::Op* createFormtrail(DD::Image::Node* node) { return new FormtrailNode(node); }

}  // namespace

// kClassName is constant-initialised from a literal, so it is already set when this static object
// is constructed at load time.
const DD::Image::Op::Description FormtrailNode::DESCRIPTION(kClassName, createFormtrail);

// The initialisers run in the header's declaration order. The adapters receive *this while later
// members, formtrail_ last of all, do not exist yet, so an adapter's constructor may keep the
// reference but must not reach through it to those members. keyValueStorage_ stays null until
// knobs() runs.
FormtrailNode::FormtrailNode(DD::Image::Node* node)
    : DD::Image::ModifyGeo(node),
      cn::ConvertibleToIopImpl(
          boost::make_shared<sr::ImageInputAdapter<FormtrailNode>>(*this, imageInputNumber)),
      watcher_(*this),
      warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
      trg_(boost::make_shared<rrg::TransformRiggedGeoAdapter<FormtrailNode>>(*this,
                                                                             geometryInputNumber)),
      imageInput_(boost::make_shared<sr::ImageInputAdapter<FormtrailNode>>(*this, imageInputNumber)),
      cameraInput_(
          boost::make_shared<sr::CameraInputAdapter<FormtrailNode>>(*this, cameraInputNumber)),
      exporting_(cn::buildTrackerExportModes(),
                 boost::make_shared<sr::ExportingAdapter<FormtrailNode>>(*this)),
      render_(boost::make_shared<sr::Render2dAdapter<FormtrailNode>>(*this), true),
      keyframes_(boost::make_shared<sr::KFManagmentAdapter<FormtrailNode>>(*this)),
      stakerig_(boost::make_shared<sr::StakerigAdapter<FormtrailNode>>(*this)),
      magicKey_(boost::make_shared<sr::MagicKeyAdapter<FormtrailNode>>(*this)),
      masks_(boost::make_shared<MasksAdapter<FormtrailNode>>(*this, maskInputNumber)),
      precalc_(boost::make_shared<PrecalcCalculationAdapter<FormtrailNode>>(*this,
                                                                            imageInputNumber)),
      helpers_(boost::make_shared<HelpersLoaderAdapter<FormtrailNode>>(*this)),
      putInputFrame_(0.0),
      formtrail_(boost::make_shared<FormtrailAdapter<FormtrailNode>>(*this)) {
  // The undo reference is handed through, so what both components write for a scale change goes to
  // the undo object of whoever raised it.
  trg_.setScaleChangeCallback([this](float oldScale, float newScale, cn::Undo& undo) {
    onScaleChangeCallback(oldScale, newScale, undo);
  });
  cameraInput_.setCameraFocalLengthModeChangedCallback(
      [this] { onCameraFocalLengthModeChangedCallback(); });
  cameraInput_.setCameraFocalLengthChangedCallback([this](bool keepUiFrame, bool useNodeKeyframes) {
    onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
  });
  // Drawn after the wireframe: the automatic keyframe's debug overlay,
  // then the tracking run's.
  render_.addExtraRenderPass([this] { magicKey_.doDebugRenderPass(); });
  render_.addExtraRenderPass([this] { formtrail_.doDebugRenderPass(); });
}

FormtrailNode::~FormtrailNode() = default;

const char* FormtrailNode::Class() const { return kClassName; }

const char* FormtrailNode::node_help() const {
  return ui_strings::constructFormtrailHelpString().c_str();
}

const char* FormtrailNode::input_label(int input, char* buffer) const {
  switch (input) {
    case imageInputNumber:
      return "bg";
    case geometryInputNumber:
      return "geo";
    case cameraInputNumber:
      return "cam";
    case maskInputNumber:
      return "mask";
    default:
      return DD::Image::ModifyGeo::input_label(input, buffer);
  }
}

// dynamic_cast of a null pointer gives null, so a null op is refused on the image, mask and camera
// inputs; the geometry input leaves the decision to GeoOp.
bool FormtrailNode::test_input(int input, DD::Image::Op* op) const {
  if (input == imageInputNumber || input == maskInputNumber)
    return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
  if (input == cameraInputNumber) return dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
  return DD::Image::GeoOp::test_input(input, op);
}

DD::Image::Op* FormtrailNode::default_input(int input) const {
  if (input == imageInputNumber || input == maskInputNumber)
    return DD::Image::Iop::default_input(outputContext());
  if (input == cameraInputNumber) return DD::Image::CameraOp::default_camera();
  return DD::Image::GeoOp::default_input(input);
}

// The result refers to the caller's scratch object, so it is valid as long as scratch is. With the
// node at frame 10 and putInputFrame_ at 25, input 0 gets 10 for copy 0 and 25 for copy 1, while
// input 1 gets 10.
const DD::Image::OutputContext& FormtrailNode::inputContext(
    int input, int offset, DD::Image::OutputContext& scratch) const {
  scratch = outputContext();
  if (isSplit(input) && offset == 1) scratch.setFrame(putInputFrame_);
  return scratch;
}

void FormtrailNode::add_input_handle(int input, DD::Image::ViewerContext* ctx) {
  // The geometry input is drawn by this node's own wireframe, posed.
  if (input == geometryInputNumber) return;
  DD::Image::ModifyGeo::add_input_handle(input, ctx);
}

cn::WarningsManager& FormtrailNode::warningsManager() { return *warnings_; }

std::vector<DD::Image::LinkableKnobInfo> FormtrailNode::getLinkableKnobs(int type) const {
  return helpers_.getLinkableKnobs(type);
}

bool FormtrailNode::canCreateNewLinkableKnob(int type) const {
  return helpers_.canCreateNewLinkableKnob(type);
}

void FormtrailNode::createNewLinkableKnob(int type) { helpers_.createNewLinkableKnob(type); }

void FormtrailNode::knobs(DD::Image::Knob_Closure& f) {
  if (Class() == kClassName) cn::initUpdateChecking(f, *this, kClassName);
  // Assigned ahead of the component sections, so the store pointer is set by the time they create
  // their knobs.
  keyValueStorage_ = cn::customKnob<cn::KeyValueStorageKnob>(f, kKeyValueStorageKnob);

  DD::Image::BeginToolbar(f, kToolbar, nullptr, 16);
  formtrail_.processTrackingKnobs(f);
  masks_.process3dMaskKnobs(f);
  DD::Image::SpacerKnob(f, 0);
  DD::Image::EndToolbar(f);

  DD::Image::BeginToolbar(f, kToolbar, nullptr, 16);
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
  precalc_.processAnalysisKnobs(f);
  DD::Image::TextKnob(f, "<b>Focal Length</b>");
  cameraInput_.processFocalLengthModeKnobs(f);
  formtrail_.processFocalLengthKnobs(f);
  DD::Image::TextKnob(f, "<b>Mask</b>");
  masks_.process2dMaskKnobs(f);
  DD::Image::TextKnob(f, "<b>Render</b>");
  // Calls GeoOp's version directly, which places the base class knobs inside the Render section.
  DD::Image::GeoOp::knobs(f);
  render_.processRenderSetupKnobs(f, true);

  DD::Image::BeginGroup(f, "colors", "Colors", true);
  helpers_.processColorsSetupKnobs(f);
  masks_.processColorsSetupKnobs(f);
  stakerig_.processColorsSetupKnobs(f);
  render_.processColorsSetupKnobs(f);
  trg_.processColorsSetupKnobs(f);
  DD::Image::EndGroup(f);

  DD::Image::TabKnob(f, "Smoothing");
  formtrail_.processSmoothingKnobs(f);
  helpers_.processHelpersTableTabKnobs(f);

  DD::Image::TabKnob(f, "Results");
  cameraInput_.processResultKnobs(f, true);
  trg_.processResultKnobs(f, true);
  exporting_.processExportKnobs(f);
}

int FormtrailNode::knob_changed(DD::Image::Knob* knob) {
  if (Class() == kClassName) cn::checkForUpdates(kClassName, *this);
  // Nothing may escape into the host: a failure inside a component's
  // command becomes one error dialog. (The tracking controller and the
  // analysis runner report their own failures.) The components write
  // inside their own undo steps, which close as the exception unwinds.
  try {
    // The chain stops at the first component that reports the knob as handled, so the order
    // decides who wins. A knob taken by masks_ has already been declined by formtrail_, render_,
    // helpers_ and precalc_, and magicKey_ and those after it never see it. GeoOp gets the knob
    // when all of them decline.
    if (formtrail_.knob_changed(knob) || render_.knob_changed(knob) ||
        helpers_.knob_changed(knob) || precalc_.knob_changed(knob) || masks_.knob_changed(knob) ||
        magicKey_.knob_changed(knob) || stakerig_.knob_changed(knob) ||
        cameraInput_.knob_changed(knob) || trg_.knob_changed(knob) ||
        exporting_.knob_changed(knob) || warnings_->knobChanged(knob))
      return 1;
  } catch (const std::exception& e) {
    CN_LOG_ERROR << "Formtrail: " << e.what();
    // The text goes in as an argument, not as the format, so a percent sign in an exception
    // message is printed as it is.
    DD::Image::Op::message_f('!', "%s", e.what());
    // Counts the knob as handled, so GeoOp does not process a change whose command has just
    // failed.
    return 1;
  } catch (...) {
    CN_LOG_ERROR << "Formtrail: unknown error";
    DD::Image::Op::message_f('!', "%s", "Unknown error.");
    return 1;
  }
  return DD::Image::GeoOp::knob_changed(knob);
}

void FormtrailNode::build_handles(DD::Image::ViewerContext* viewer) {
  helpers_.build_handles(viewer);
  keyframes_.build_handles(viewer);
  // The user tracks and keyframes have built their handles by now even if the watcher reports the
  // node inactive; the wireframe and knob handles below need it active.
  if (!watcher_.isActive()) return;
  // A null viewer takes the 2D branch together with VIEWER_2D, which keeps viewer_mode() from
  // being called on null.
  if (viewer && viewer->viewer_mode() != DD::Image::VIEWER_2D)
    DD::Image::GeoOp::build_handles(viewer);
  else
    render_.build_handles(viewer);
  build_knob_handles(viewer);
}

// Until the scene holder knob exists there is no pose to hash, so the base class hash stands.
// geometry_engine makes the same test and then passes the input through unposed.
void FormtrailNode::get_geometry_hash() {
  if (!trg_.sceneHolderKnob()) {
    DD::Image::ModifyGeo::get_geometry_hash();
    return;
  }
  trg_.getGeometryHashAt(outputContext().frame());
}

void FormtrailNode::append(DD::Image::Hash& hash) {
  if (trg_.sceneHolderKnob()) trg_.appendAt(outputContext().frame(), hash);
}

void FormtrailNode::geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& out) {
  // The output keeps the input's objects, topology and attributes; without
  // an op on "geo" it stays empty.
  DD::Image::GeoOp* in = geoInput(inputNumber(geometryInputNumber, 0));
  if (!in) {
    out.delete_objects();
    return;
  }
  // Must come before the rewrite, which works on the objects this call puts into out.
  in->get_geometry(scene, out);
  if (!trg_.sceneHolderKnob()) return;
  // One frame serves both the bone pose and the global transform; taking them from different
  // frames would mix two poses in one output.
  const double frame = outputContext().frame();
  const rg::SceneHolder& posed = trg_.sceneHolderAt(frame);
  // The posed points in the source's object space, the tracked
  // transformation times the source's placement in every object's matrix.
  rg::rewritePosedScene(posed, trg_.globalTransformationMatAt(frame), out);
}

// Copy 1 of both split inputs shares a single frame. With the node at 10, asking for input 0 at 25
// moves the copies, and asking for input 3 at 25 then reuses them without another gotoContext. A
// later request for 30 moves both, so an op obtained for 25 should be read before another frame is
// requested.
DD::Image::Op* FormtrailNode::putInputAt(double frame, int input) {
  DD::Image::OutputContext context = outputContext();
  if (frame == context.frame()) return getInput(input);
  if (!isSplit(input)) {
    context.setFrame(frame);
    return cn::inputOpAt(*this, input, context);
  }
  // putInputFrame_ starts at 0, so a first request for frame 0 skips the move; inputContext has
  // been giving copy 1 that frame from the start.
  if (frame != putInputFrame_) {
    // Has to be stored before gotoContext, because inputContext reads it to place the second
    // copies.
    putInputFrame_ = frame;
    // The same context: only the split inputs' second copies move.
    gotoContext(context, true);
  }
  return Op::input(inputNumber(input, 1));
}

// trg_ raises this change and is itself called last, after cameraInput_ has handled the same old
// and new scale.
void FormtrailNode::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
  cameraInput_.onScaleChangeCallback(oldScale, newScale, undo);
  trg_.onScaleChangeCallback(oldScale, newScale, undo);
}

// cameraInput_ raises the mode change but takes its own turn third, after formtrail_ and stakerig_
// and ahead of keyframes_. Keep that order when adding a component.
void FormtrailNode::onCameraFocalLengthModeChangedCallback() {
  formtrail_.onCameraFocalLengthModeChangedCallback();
  stakerig_.onCameraFocalLengthModeChangedCallback();
  cameraInput_.onCameraFocalLengthModeChangedCallback();
  keyframes_.onCameraFocalLengthModeChangedCallback();
}

// A new focal value, unlike a new mode, is not passed to formtrail_ or keyframes_. Both flags go
// through unchanged, and cameraInput_, which raised the change, again follows stakerig_.
void FormtrailNode::onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes) {
  stakerig_.onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
  cameraInput_.onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
}

}  // namespace trackers
