#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/helpers_loader.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "components/magic_key.h"
#include "components/masks.h"
#include "components/precalc_calculation.h"
#include "host/framework/active_node_watcher.h"
#include "host/render/render2d.h"
#include "ndk/GeoOp.h"
#include "ndk/LinkableI.h"
#include "pins/stakerig_component.h"
#include "rig/transform_rigged_geo.h"
#include "trackers/formtrail.h"

namespace cn {
class KeyValueStorageKnob;
class Undo;
class WarningsManager;
}  // namespace cn

namespace trackers {

// "Formtrail": tracks a rigid or rigged geometry (input "geo") through a
// background clip (input "bg") seen by a camera (input "cam"), optionally
// leaving out what a 2D mask (input "mask") or the painted surface mask
// covers. Per frame it solves the global transform, each bone's transform
// and, with focal-length estimation on, the focal length, keeps them as
// animated knobs and outputs the posed geometry.
//
// The node is an assembly: the tracking controller (Formtrail) and the
// shared node components each reach it only through their interface and
// an adapter templated on this class (formtrail_node_adapters.h); the node
// wires their callbacks, lays out their knob sections, offers them every
// knob change in a fixed order and answers the host from them.
//
// Inputs 0 (bg) and 3 (mask) are split in two: copy 0 follows the node's
// context, copy 1 runs at the put-input frame, so that images of any frame
// can be read without moving the node (putInputAt).
//
// Host thread only; no locks.
class FormtrailNode : public DD::Image::ModifyGeo,
                      public cn::ConvertibleToIopImpl,
                      public DD::Image::LinkableI {
 public:
  static constexpr int imageInputNumber = 0;
  static constexpr int geometryInputNumber = 1;
  static constexpr int cameraInputNumber = 2;
  static constexpr int maskInputNumber = 3;

  explicit FormtrailNode(DD::Image::Node* node);
  ~FormtrailNode() override;

  const char* Class() const override;
  const char* node_help() const override;

  int minimum_inputs() const override { return 4; }
  int maximum_inputs() const override { return 4; }
  int optional_input() const override { return maskInputNumber; }
  const char* input_label(int input, char* buffer) const override;
  bool test_input(int input, DD::Image::Op* op) const override;
  DD::Image::Op* default_input(int input) const override;
  int split_input(int input) const override { return isSplit(input) ? 2 : 1; }
  const DD::Image::OutputContext& inputContext(int input, int offset,
                                               DD::Image::OutputContext& scratch) const override;
  int getViewableModes() const override { return 3; }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 3; }
  void add_input_handle(int input, DD::Image::ViewerContext* ctx) override;

  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* knob) override;
  void build_handles(DD::Image::ViewerContext* viewer) override;

  void get_geometry_hash() override;
  void append(DD::Image::Hash& hash) override;
  void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& out) override;
  void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}

  // The user tracks are the node's linkable knobs.
  std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override;
  bool canCreateNewLinkableKnob(int type) const override;
  void createNewLinkableKnob(int type) override;

  // The op that delivers `input` at `frame`. At the node's own frame: copy
  // 0 of the input. Inputs 0 and 3 at another frame: copy 1, moved to
  // `frame` (the node re-applies its own context once per new frame; its
  // frame stays). Inputs 1 and 2 at another frame: the upstream op at
  // `frame`, validated, without moving the node: moving it would leave its
  // output, hashes and viewer at the wrong frame.
  DD::Image::Op* putInputAt(double frame, int input);
  // The op on input n, split copy 0.
  DD::Image::Op* getInput(int n) const { return input(inputNumber(n, 0)); }
  using DD::Image::GeoOp::hash;
  cn::WarningsManager& warningsManager() override;
  // The hidden per-node store behind the adapters' getStored; null before
  // the first knobs() pass.
  cn::KeyValueStorageKnob* keyValueStorage() const { return keyValueStorage_; }
  double putInputFrame() const { return putInputFrame_; }

  void onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo);
  void onCameraFocalLengthModeChangedCallback();
  void onCameraFocalLengthChangedCallback(bool keepUiFrame, bool useNodeKeyframes);

  // The components, for the adapters (and tests).
  const cn::ActiveNodeWatcher& activeNodeWatcher() const { return watcher_; }
  rrg::TransformRiggedGeo& transformRiggedGeo() { return trg_; }
  const rrg::TransformRiggedGeo& transformRiggedGeo() const { return trg_; }
  cn::ImageInput& imageInputComponent() { return imageInput_; }
  const cn::ImageInput& imageInputComponent() const { return imageInput_; }
  cn::CameraInput& cameraInputComponent() { return cameraInput_; }
  const cn::CameraInput& cameraInputComponent() const { return cameraInput_; }
  cn::Exporting& exportingComponent() { return exporting_; }
  Render2d& render2d() { return render_; }
  const Render2d& render2d() const { return render_; }
  cn::KFManagment& keyframesComponent() { return keyframes_; }
  const cn::KFManagment& keyframesComponent() const { return keyframes_; }
  sr::Stakerig& stakerigComponent() { return stakerig_; }
  cn::MagicKey& magicKeyComponent() { return magicKey_; }
  cn::Masks& masksComponent() { return masks_; }
  const cn::Masks& masksComponent() const { return masks_; }
  cn::PrecalcCalculation& precalcComponent() { return precalc_; }
  const cn::PrecalcCalculation& precalcComponent() const { return precalc_; }
  HelpersLoader& helpersLoaderComponent() { return helpers_; }
  Formtrail& trackingController() { return formtrail_; }

  static const DD::Image::Op::Description DESCRIPTION;

 private:
  static bool isSplit(int input) { return input == imageInputNumber || input == maskInputNumber; }

  cn::ActiveNodeWatcher watcher_;
  boost::shared_ptr<cn::WarningsManager> warnings_;
  rrg::TransformRiggedGeo trg_;
  cn::ImageInput imageInput_;
  cn::CameraInput cameraInput_;
  cn::Exporting exporting_;
  Render2d render_;
  cn::KFManagment keyframes_;
  sr::Stakerig stakerig_;
  cn::MagicKey magicKey_;
  cn::Masks masks_;
  cn::PrecalcCalculation precalc_;
  HelpersLoader helpers_;
  double putInputFrame_ = 0.0;
  Formtrail formtrail_;
  cn::KeyValueStorageKnob* keyValueStorage_ = nullptr;
};

}  // namespace trackers
