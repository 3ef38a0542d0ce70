#pragma once

#include <boost/shared_ptr.hpp>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "components/magic_key.h"
#include "host/framework/active_node_watcher.h"
#include "host/render/render2d.h"
#include "ndk/GeoOp.h"
#include "pins/stakerig_component.h"
#include "rig/transform_rigged_geo.h"

namespace cn {
class KeyValueStorageKnob;
class Undo;
class WarningsManager;
}  // namespace cn

namespace sr {

// "Stakerig": aligns a rigid or rigged geometry (input "geo") to one
// background image (input "bg") seen through a camera (input "cam") by pins
// placed in the 2D viewer, and outputs the posed geometry.
//
// The node is assembled from components, each reaching the node only
// through its interface and an adapter templated on this class
// (stakerig_node_adapters.h): the rig-transform component owns the input
// geometry and the pose knobs, the camera input the focal length, the pin
// component the pins, the keyframe component the user keyframes, the
// export component the host-node export, the 2D render component the
// wireframe, the automatic keyframe the pose at a new frame from the
// other keyframes.
//
// Input 0 (bg) is split in two: copy 0 follows the node's context, copy 1
// is evaluated at the stored second background frame, so that the image
// of another frame can be read without moving the node (putInputAt).
//
// Host thread only; no locks.
class StakerigNode : public DD::Image::ModifyGeo, public cn::ConvertibleToIopImpl {
 public:
  static constexpr int imageInputNumber = 0;
  static constexpr int geometryInputNumber = 1;
  static constexpr int cameraInputNumber = 2;

  explicit StakerigNode(DD::Image::Node* node);
  ~StakerigNode() override;

  const char* Class() const override;
  const char* node_help() const override;

  int minimum_inputs() const override { return 3; }
  int maximum_inputs() const override { return 3; }
  const char* input_label(int input, char* buffer) const override;
  bool test_input(int input, DD::Image::Op* op) const override;
  DD::Image::Op* default_input(int input) const override;
  int split_input(int input) const override { return input == imageInputNumber ? 2 : 1; }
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

  // The op on `input` as seen at `frame`. At the node's own frame: the
  // ordinary input. Input 0 at another frame: the second copy of the split
  // input, moved to `frame` (the node re-evaluates its inputs once per new
  // frame; its own frame stays). Any other input at another frame: the
  // upstream op at `frame`, validated; the node is not moved.
  DD::Image::Op* putInputAt(double frame, int input);
  // The op on input n, split copy 0.
  DD::Image::Op* getInput(int n) const { return input(inputNumber(n, 0)); }
  using DD::Image::GeoOp::hash;
  cn::WarningsManager& warningsManager() override;
  // The hidden per-node store behind the automatic keyframe's getStored;
  // null before the first knobs() pass.
  cn::KeyValueStorageKnob* keyValueStorage() const { return keyValueStorage_; }
  double secondBackgroundFrame() const { return secondBgFrame_; }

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
  Stakerig& stakerigComponent() { return stakerig_; }
  cn::MagicKey& magicKeyComponent() { return magicKey_; }

  static const DD::Image::Op::Description DESCRIPTION;

 private:
  cn::ActiveNodeWatcher watcher_;
  boost::shared_ptr<cn::WarningsManager> warnings_;
  rrg::TransformRiggedGeo trg_;
  cn::ImageInput imageInput_;
  cn::CameraInput cameraInput_;
  cn::Exporting exporting_;
  Render2d render_;
  cn::KFManagment keyframes_;
  double secondBgFrame_ = 0.0;
  Stakerig stakerig_;
  cn::MagicKey magicKey_;
  cn::KeyValueStorageKnob* keyValueStorage_ = nullptr;
};

}  // namespace sr
