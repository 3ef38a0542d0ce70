/*
 * Implements a host geometry node that outputs a posed face mesh and draws its handles in the
 * viewer, using texture, background and camera inputs. Most of the work is done by helper members
 * that reach the node through adapters; the node declares their knobs, offers them knob changes
 * and passes events between them. For output, get_geometry_hash tells the host what changed,
 * create_geometry writes the mesh and init_geoinfo_parms sets its placement, all for the frame of
 * the output context. Changes of scale and focal length come back through callbacks set in the
 * constructor and are handed on to the helpers concerned.
 */
#include "facetool/node/mienmold_node.h"

#include <boost/make_shared.hpp>

#include "facetool/node/mienmold_node_adapters.h"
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
#include "rig/geometry_list_io.h"

namespace mn::sr {
namespace {

// One literal for the class name: knobs() and knob_changed() compare
// Class() with it by address, so that a derived class does not run the
// update banner twice.
const char* const kClassName = "Mienmold";
// Host scripts save knob values under the knob's name, so changing this string would cut existing
// scripts off from their stored values.
const char* const kKeyValueStorageKnob = "_mienmold_key_value_storage";

DD::Image::Op* createMienmold(DD::Image::Node* node) { return new MienmoldNode(node); }

}  // namespace

// Constructing this static object registers the class name and its factory with the host when the
// plugin loads. The name is a constant-initialized pointer, so it is ready by then.
const DD::Image::Op::Description MienmoldNode::DESCRIPTION(kClassName, createMienmold);

// The adapters receive *this while the node is still under construction, so a helper's constructor
// must not use its adapter to reach members declared later. The image input has two adapters
// because the ConvertibleToIopImpl base is built before any member and cannot share the one made
// for imageInput_.
MienmoldNode::MienmoldNode(DD::Image::Node* node)
    : DD::Image::SourceGeo(node),
      cn::ConvertibleToIopImpl(
          boost::make_shared<::sr::ImageInputAdapter<MienmoldNode>>(*this, imageInputNumber)),
      watcher_(*this),
      warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
      trg_(boost::make_shared<TRGWithFaceGeo<MienmoldNode>>(*this)),
      imageInput_(
          boost::make_shared<::sr::ImageInputAdapter<MienmoldNode>>(*this, imageInputNumber)),
      cameraInput_(
          boost::make_shared<::sr::CameraInputAdapter<MienmoldNode>>(*this, cameraInputNumber)),
      textureLoader_(
          boost::make_shared<TextureLoaderAdapter<MienmoldNode>>(*this, textureInputNumber)),
      textureHandle_(boost::make_shared<TextureHandleAdapter<MienmoldNode>>(*this)),
      render_(boost::make_shared<WithTextureRender2dAdapter<MienmoldNode>>(*this), false),
      keyframes_(boost::make_shared<::sr::KFManagmentAdapter<MienmoldNode>>(*this)),
      faceGeo_(boost::make_shared<FaceGeoAdapter<MienmoldNode>>(*this)),
      stakerig_(boost::make_shared<MienmoldAdapter<MienmoldNode>>(*this)),
      exporting_(cn::buildMienmoldExportModes(),
                 boost::make_shared<::sr::ExportingAdapter<MienmoldNode>>(*this)) {
  // The callbacks are set in the body, when all members exist, because their handlers call several
  // helpers. They capture this without owning it, so they must not be called after the node is
  // gone.
  trg_.setScaleChangeCallback([this](float oldScale, float newScale, cn::Undo& undo) {
    onScaleChangeCallback(oldScale, newScale, undo);
  });
  cameraInput_.setCameraFocalLengthModeChangedCallback(
      [this] { onCameraFocalLengthModeChangedCallback(); });
  cameraInput_.setCameraFocalLengthChangedCallback([this](bool keepUiFrame, bool useNodeKeyframes) {
    onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
  });
}

MienmoldNode::~MienmoldNode() = default;

const char* MienmoldNode::Class() const { return kClassName; }

const char* MienmoldNode::node_help() const {
  return ui_strings::constructMienmoldHelpString().c_str();
}

const char* MienmoldNode::input_label(int input, char* buffer) const {
  switch (input) {
    case textureInputNumber:
      return "tex";
    case imageInputNumber:
      return "bg";
    case cameraInputNumber:
      return "cam";
    default:
      return DD::Image::SourceGeo::input_label(input, buffer);
  }
}

bool MienmoldNode::test_input(int input, DD::Image::Op* op) const {
  // A dynamic_cast of null gives null, so a null op is refused on the three inputs handled here.
  switch (input) {
    case textureInputNumber:
    case imageInputNumber:
      return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
    case cameraInputNumber:
      return dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
    default:
      return DD::Image::SourceGeo::test_input(input, op);
  }
}

DD::Image::Op* MienmoldNode::default_input(int input) const {
  // Only the texture input may be left empty by default. Image and camera fall back to the host's
  // default ops, so code reading them has an op to work with even when nothing is connected.
  switch (input) {
    case textureInputNumber:
      return nullptr;
    case imageInputNumber:
      return DD::Image::Iop::default_input(outputContext());
    case cameraInputNumber:
      return DD::Image::CameraOp::default_camera();
    default:
      return DD::Image::SourceGeo::default_input(input);
  }
}

cn::WarningsManager& MienmoldNode::warningsManager() { return *warnings_; }

void MienmoldNode::knobs(DD::Image::Knob_Closure& f) {
  if (Class() == kClassName) cn::initUpdateChecking(f, *this, kClassName);
  // The pointer is fetched again on every knob pass. The order of declarations below sets the
  // panel's layout and must be the same in each pass, since the host matches unnamed knobs by
  // position.
  keyValueStorage_ = cn::customKnob<cn::KeyValueStorageKnob>(f, kKeyValueStorageKnob);

  DD::Image::BeginToolbar(f, "stakerig_toolbar", nullptr, 16);
  stakerig_.processCenteringKnobs(f);
  stakerig_.processStakerigKnobs(f);
  // The current focal length is not shown by this node.
  cameraInput_.processFocalLengthViewKnobs(f);
  // SetFlags acts on the knob declared last, so this line must directly follow the focal length
  // knobs.
  DD::Image::SetFlags(f, DD::Image::Knob::HIDDEN | DD::Image::Knob::NO_RERENDER);
  DD::Image::SpacerKnob(f, 5);
  keyframes_.processKeyFrameKnobs(f);
  keyframes_.processMetaKeyFrameKnobs(f);
  DD::Image::EndToolbar(f);

  warnings_->knobs(f);
  trg_.processSceneHolderKnobs(f);
  DD::Image::TextKnob(f, "<b>Model</b>");
  stakerig_.processModelKnobs(f);
  faceGeo_.processModelKnobs(f);
  DD::Image::TextKnob(f, "<b>Camera</b>");
  cameraInput_.processMWFocalLengthModeKnobs(f);
  cameraInput_.processResultKnobs(f, true);
  DD::Image::TextKnob(f, "<b>Render</b>");
  DD::Image::SourceGeo::knobs(f);
  render_.processRenderSetupKnobs(f, false);

  DD::Image::BeginGroup(f, "colors", "Colors", true);
  stakerig_.processColorsSetupKnobs(f);
  render_.processColorsSetupKnobs(f);
  DD::Image::EndGroup(f);

  DD::Image::TabKnob(f, "Results");
  trg_.processResultKnobs(f, true);
  DD::Image::TextKnob(f, "");
  DD::Image::BoolKnob(f, &outputTransformedGeo_, "output_transformed_geo",
                      "output transformed geometry");
  // This flag makes the host recompute the geometry when the checkbox changes. Without it the
  // matrix choice in get_geometry_hash and init_geoinfo_parms could stay out of date.
  DD::Image::SetFlags(f, DD::Image::Knob::MODIFIES_GEOMETRY);
  exporting_.processExportKnobs(f);
}

int MienmoldNode::knob_changed(DD::Image::Knob* knob) {
  if (Class() == kClassName) cn::checkForUpdates(kClassName, *this);
  // The helpers are asked in turn and the first that handles the knob ends the chain: a change
  // taken by cameraInput_ never reaches trg_, warnings_ or exporting_. Moving a helper changes who
  // wins if two react to the same knob.
  const bool handled = cn::guardedKnobChange(kClassName, [&] {
    return stakerig_.knob_changed(knob) || render_.knob_changed(knob) ||
           cameraInput_.knob_changed(knob) || trg_.knob_changed(knob) ||
           warnings_->knobChanged(knob) || exporting_.knob_changed(knob);
  });
  if (handled) return 1;
  return DD::Image::GeoOp::knob_changed(knob);
}

// The host calls the handle, drawing and geometry entry points below with
// no handler of its own: a face whose data can no longer be read (a script
// naming a version whose files are gone) becomes the node's error there.
void MienmoldNode::build_handles(DD::Image::ViewerContext* viewer) {
  cn::guardedHostCallback(*this, [&] {
    // Keyframe handles come before the activity test, so they are built even for an inactive node.
    // Everything after it needs an active one.
    keyframes_.build_handles(viewer);
    if (!watcher_.isActive()) return;
    // A null viewer is treated like the 2D mode and goes to render_; other modes use the host's
    // geometry handles.
    if (viewer && viewer->viewer_mode() != DD::Image::VIEWER_2D)
      DD::Image::GeoOp::build_handles(viewer);
    else
      render_.build_handles(viewer);
    build_knob_handles(viewer);
  });
}

void MienmoldNode::append(DD::Image::Hash& hash) {
  // The hash can be asked for before knobs() has made the scene holder knob, and trg_ is skipped
  // until then. Its part is taken at the output frame, so animated values change the hash from
  // frame to frame.
  if (trg_.sceneHolderKnob()) trg_.appendAt(outputContext().frame(), hash);
  hash.append(faceGeo_.geometryHash());
}

void MienmoldNode::get_geometry_hash() {
  cn::guardedHostCallback(*this, [&] {
    if (trg_.sceneHolderKnob()) {
      // This call has to precede the matrix override below, or the pose could find its way back
      // into the matrix group. With the override, a head turning between frames 10 and 11 leaves
      // that group's hash unchanged, which fits the identity matrix init_geoinfo_parms then
      // writes.
      trg_.getGeometryHashAt(outputContext().frame());
      // Without the head pose in the output, the matrix group does not
      // follow the pose.
      if (!outputTransformedGeo_)
        hash(DD::Image::Group_Matrix) = DD::Image::Hash(kUntransformedMatrixHash);
    }
    DD::Image::SourceGeo::get_geometry_hash();
  });
}

void MienmoldNode::init_geoinfo_parms(DD::Image::Scene& scene, DD::Image::GeometryList& out) {
  DD::Image::SourceGeo::init_geoinfo_parms(scene, out);
  cn::guardedHostCallback(*this, [&] {
    // The base class has already set up the objects, so their transforms can be overwritten here.
    // This choice must follow the same flag as the matrix hash in get_geometry_hash, otherwise the
    // host would keep old matrices or rebuild for nothing.
    const glm::mat4 global = outputTransformedGeo_
                                 ? trg_.globalTransformationMatAt(outputContext().frame())
                                 : glm::mat4(1.0f);
    rg::rewriteGlobalTransforms(global, out);
  });
}

// Without a face there is no output: an old face left in the list would
// pass for the current one downstream.
void MienmoldNode::create_geometry(DD::Image::Scene&, DD::Image::GeometryList& out) {
  // The guard answers false when the lambda fails, and the list is then emptied. The rebuild mask
  // passes on which geometry groups the host wants renewed.
  if (!cn::guardedHostCallback(*this, [&] {
        rg::writeGeo(out, trg_.transformedGeoAt(outputContext().frame()), rebuild_mask());
      }))
    out.delete_objects();
}

DD::Image::Op* MienmoldNode::putInputAt(double frame, int input) {
  DD::Image::OutputContext context = outputContext();
  // For the current frame the connected op is used directly. For another, say 12.5 while the node
  // is at 10, a copy of the context with just the frame changed selects the input, so the view and
  // other settings stay the same.
  if (frame == context.frame()) return getInput(input);
  context.setFrame(frame);
  return cn::inputOpAt(*this, input, context);
}

// Both helpers get the same old and new scale and the same undo, so camera and scene data change
// together and can be undone together. Although trg_ raises this event, it is also called here, so
// its handler must not raise it again.
void MienmoldNode::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
  cameraInput_.onScaleChangeCallback(oldScale, newScale, undo);
  trg_.onScaleChangeCallback(oldScale, newScale, undo);
}

// The event starts in cameraInput_ and returns to it here between the two other helpers, so its
// handler must not fire the callback again or the calls would never end.
void MienmoldNode::onCameraFocalLengthModeChangedCallback() {
  stakerig_.onCameraFocalLengthModeChangedCallback();
  cameraInput_.onCameraFocalLengthModeChangedCallback();
  keyframes_.onCameraFocalLengthModeChangedCallback();
}

// Unlike a mode change, a new focal length value is not passed to keyframes_. Both flags go on
// unaltered, so the two helpers act on the same choice of frames.
void MienmoldNode::onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes) {
  stakerig_.onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
  cameraInput_.onCameraFocalLengthChangedCallback(keepUiFrame, useNodeKeyframes);
}

}  // namespace mn::sr
