#pragma once

#include <boost/shared_ptr.hpp>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "facetool/face_geo.h"
#include "facetool/face_stakerig.h"
#include "facetool/texture_loader.h"
#include "host/framework/active_node_watcher.h"
#include "host/render/render2d.h"
#include "host/render/texture_handle.h"
#include "ndk/GeoOp.h"
#include "rig/transform_rigged_geo.h"

namespace cn {
class KeyValueStorageKnob;
class Undo;
class WarningsManager;
}  // namespace cn

namespace mn::sr {

// "Mienmold": builds a head model that matches photographs. The user
// connects photographs of one head to "bg" (and the camera that took them
// to "cam", if known), pins the face model on keyframes in the 2D viewer,
// and the face rar idur fits the identity arguments shared by every
// keyframe, the head pose of each and, when asked, the focal length. The
// node writes the fitted face into the 3D stream: posed by the frame's head
// pose only when "output_transformed_geo" is on. The viewer shows the face
// textured by "tex", or by the face model's default texture when nothing is
// connected there.
//
// The node is an assembly of components, each reaching the node only
// through its interface and an adapter templated on this class
// (mienmold_node_adapters.h and pins/stakerig_node_adapters.h). It has no
// geometry input: its geometry is FaceGeo's face, posed by the rig-transform
// component.
//
// Host thread only; no locks.
class MienmoldNode : public DD::Image::SourceGeo, public cn::ConvertibleToIopImpl {
 public:
  static constexpr int textureInputNumber = 0;
  static constexpr int imageInputNumber = 1;
  static constexpr int cameraInputNumber = 2;
  // The matrix-group hash while the head pose stays out of the output:
  // animating the pose then rebuilds nothing downstream.
  static constexpr unsigned kUntransformedMatrixHash = 10823;

  // Throws (no node) when the face data cannot be read.
  explicit MienmoldNode(DD::Image::Node* node);
  ~MienmoldNode() override;

  int doAnyHandles(DD::Image::ViewerContext*) override { return 3; }
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* knob) override;
  void build_handles(DD::Image::ViewerContext* viewer) override;
  int getViewableModes() const override { return 3; }
  int minimum_inputs() const override { return 3; }
  int maximum_inputs() const override { return 3; }
  // Every input may be left open: "tex" has no default (the face model's
  // default texture stands in), "bg" and "cam" fall back to the host's.
  int optional_input() const override { return textureInputNumber; }
  bool test_input(int input, DD::Image::Op* op) const override;
  void append(DD::Image::Hash& hash) override;
  DD::Image::Op* default_input(int input) const override;
  const char* node_help() const override;
  const char* input_label(int input, char* buffer) const override;
  const char* Class() const override;
  void get_geometry_hash() override;
  void init_geoinfo_parms(DD::Image::Scene& scene, DD::Image::GeometryList& out) override;
  void create_geometry(DD::Image::Scene& scene, DD::Image::GeometryList& out) override;
  cn::WarningsManager& warningsManager() override;

  // The op on input n in the node's own context.
  DD::Image::Op* getInput(int n) const { return input(n); }
  // The op on `input` as seen at `frame`: at the node's own frame the
  // ordinary input; elsewhere the upstream op at that frame, validated. The
  // node itself never moves: moving it would leave every later evaluation
  // of the node at the frame read last.
  DD::Image::Op* putInputAt(double frame, int input);
  using DD::Image::GeoOp::hash;
  // The hidden per-node store; null before the first knobs() pass.
  cn::KeyValueStorageKnob* keyValueStorage() const { return keyValueStorage_; }
  bool outputTransformedGeo() const { return outputTransformedGeo_; }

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
  TextureLoader& textureLoader() { return textureLoader_; }
  const TextureLoader& textureLoader() const { return textureLoader_; }
  cn::render::TextureHandle& textureHandle() { return textureHandle_; }
  const cn::render::TextureHandle& textureHandle() const { return textureHandle_; }
  Render2d& render2d() { return render_; }
  const Render2d& render2d() const { return render_; }
  cn::KFManagment& keyframesComponent() { return keyframes_; }
  const cn::KFManagment& keyframesComponent() const { return keyframes_; }
  FaceGeo& faceGeo() { return faceGeo_; }
  const FaceGeo& faceGeo() const { return faceGeo_; }
  Mienmold& stakerigComponent() { return stakerig_; }
  const Mienmold& stakerigComponent() const { return stakerig_; }
  cn::Exporting& exportingComponent() { return exporting_; }

  static const DD::Image::Op::Description DESCRIPTION;

 private:
  cn::ActiveNodeWatcher watcher_;
  boost::shared_ptr<cn::WarningsManager> warnings_;
  rrg::TransformRiggedGeo trg_;
  cn::ImageInput imageInput_;
  cn::CameraInput cameraInput_;
  TextureLoader textureLoader_;
  cn::render::TextureHandle textureHandle_;
  Render2d render_;
  cn::KFManagment keyframes_;
  FaceGeo faceGeo_;
  Mienmold stakerig_;
  cn::Exporting exporting_;
  bool outputTransformedGeo_ = false;
  cn::KeyValueStorageKnob* keyValueStorage_ = nullptr;
};

}  // namespace mn::sr
