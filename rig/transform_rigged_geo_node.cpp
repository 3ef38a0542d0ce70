/*
 * Wraps the rig-transform component as a geometry node: knobs, knob changes and hashes are
 * forwarded to it, with the current output frame filled in where one is needed. When geometry is
 * requested, the input's list is copied to the output, lent to the adapter so that the component
 * can build its scene from it, and finally rewritten with the pose. Until the scene holder knob
 * exists, the hash and geometry methods fall back to plain pass-through behaviour.
 */
#include "rig/transform_rigged_geo_node.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "core/rigged/scene_holder.h"
#include "host/framework/input_at.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Knobs.h"
#include "rig/geometry_list_io.h"
#include "rig/transform_rigged_geo_adapter.h"

namespace rrg {
namespace {

DD::Image::Op* createTransformRiggedGeo(DD::Image::Node* node) {
  return new TransformRiggedGeoNode(node);
}

}  // namespace

// The name has to match what Class() returns, as the host identifies the node type by it.
const DD::Image::Op::Description TransformRiggedGeoNode::DESCRIPTION("TransformRiggedGeo",
                                                                     createTransformRiggedGeo);

TransformRiggedGeoNode::TransformRiggedGeoNode(DD::Image::Node* node)
    : DD::Image::ModifyGeo(node),
      warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
      adapter_(boost::make_shared<TransformRiggedGeoAdapter<TransformRiggedGeoNode>>(
          *this, geometryInputNumber)),
      component_(adapter_) {
  // Goes through the node's virtual method, so a derived node can change how a new scale affects
  // the pose. Capturing this is fine because the component is a member and dies with the node.
  component_.setScaleChangeCallback([this](float oldScale, float newScale, cn::Undo& undo) {
    onScaleChangeCallback(oldScale, newScale, undo);
  });
}

TransformRiggedGeoNode::~TransformRiggedGeoNode() = default;

const char* TransformRiggedGeoNode::input_label(int input, char* buffer) const {
  if (input == geometryInputNumber) return "geo";
  return DD::Image::ModifyGeo::input_label(input, buffer);
}

void TransformRiggedGeoNode::knobs(DD::Image::Knob_Closure& f) {
  // Must run first: the component's other sections skip their scene holder parts without an error
  // while its pointer is null.
  component_.processSceneHolderKnobs(f);
  processResultKnobs(f, false);
  processRenderSetupKnobs(f);
  processColorsSetupKnobs(f);
}

void TransformRiggedGeoNode::processResultKnobs(DD::Image::Knob_Closure& f, bool showFixControls) {
  component_.processResultKnobs(f, showFixControls);
}

void TransformRiggedGeoNode::processRenderSetupKnobs(DD::Image::Knob_Closure& f) {
  DD::Image::GeoOp::knobs(f);
}

void TransformRiggedGeoNode::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  component_.processColorsSetupKnobs(f);
}

void TransformRiggedGeoNode::onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
  component_.onScaleChangeCallback(oldScale, newScale, undo);
}

int TransformRiggedGeoNode::knob_changed(DD::Image::Knob* k) {
  if (component_.knob_changed(k)) return 1;
  return DD::Image::GeoOp::knob_changed(k);
}

void TransformRiggedGeoNode::append(DD::Image::Hash& hash) {
  // The check is needed because appendAt throws when the knob has not been declared yet.
  if (component_.sceneHolderKnob()) component_.appendAt(outputContext().frame(), hash);
}

void TransformRiggedGeoNode::get_geometry_hash() {
  if (!component_.sceneHolderKnob()) {
    DD::Image::ModifyGeo::get_geometry_hash();
    return;
  }
  component_.getGeometryHashAt(outputContext().frame());
}

void TransformRiggedGeoNode::geometry_engine(DD::Image::Scene& scene,
                                             DD::Image::GeometryList& list) {
  // The output starts as an exact copy of the input's objects.
  if (DD::Image::GeoOp* in = geoInput(geometryInputNumber))
    in->get_geometry(scene, list);
  else
    list.delete_objects();
  if (!component_.sceneHolderKnob()) return;
  const double t = outputContext().frame();
  // A rebuild at this frame reads the input's list fetched above rather
  // than a second copy of it.
  struct Loan {
    TransformRiggedGeoAdapter<TransformRiggedGeoNode>& adapter;
    // Ends the loan even if building the scene throws; otherwise the adapter would keep a pointer
    // to a list that may no longer exist.
    ~Loan() { adapter.lendInputList(nullptr); }
  } loan{*adapter_};
  adapter_->lendInputList(&list);
  const rg::SceneHolder& posed = component_.sceneHolderAt(t);
  // Ended explicitly before the rewrite below, because a lent list must stay unchanged. The
  // destructor clears the pointer again, which does nothing more.
  adapter_->lendInputList(nullptr);
  // The points now carry this node's pose: so do the bones, or a reader
  // downstream would inverse-skin them with the input's pose.
  rg::rewritePosedScene(posed, component_.globalTransformationMatAt(t), list);
}

void TransformRiggedGeoNode::add_input_handle(int input, DD::Image::ViewerContext* ctx) {
  // The geometry input is the node's only one, so no upstream handles are added through this node.
  if (input == geometryInputNumber) return;
  DD::Image::ModifyGeo::add_input_handle(input, ctx);
}

// At output frame 10, asking for frame 10 returns the connected op directly, while asking for 12
// looks the input up through a copied context in which only the frame differs.
DD::Image::Op* TransformRiggedGeoNode::putInputAt(double frame, int n) {
  if (outputContext().frame() == frame) return input(n);
  DD::Image::OutputContext context = outputContext();
  context.setFrame(frame);
  return cn::inputOpAt(*this, n, context);  // without moving this node
}

}  // namespace rrg
