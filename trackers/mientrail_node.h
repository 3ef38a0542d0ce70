#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/helpers_loader.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "components/masks.h"
#include "components/precalc_calculation.h"
#include "facetool/face_emotions_geo.h"
#include "facetool/face_stakerig.h"
#include "facetool/mienmold_input.h"
#include "facetool/texture_loader.h"
#include "host/framework/active_node_watcher.h"
#include "host/render/render2d.h"
#include "host/render/texture_handle.h"
#include "ndk/GeoOp.h"
#include "ndk/LinkableI.h"
#include "rig/transform_rigged_geo.h"
#include "trackers/formtrail.h"

namespace cn {
class KeyValueStorageKnob;
class Undo;
class WarningsManager;
}  // namespace cn

namespace mn::solver {
class SolverFaceModelI;
}  // namespace mn::solver

namespace trackers {

// "Mientrail": tracks a face through a background clip (input "bg"). The
// face comes from a "Mienmold" node on "geo"; "cam" is an optional camera,
// "tex" an optional texture for the viewer (the face model's default
// texture stands in) and "mask" an optional 2D mask. Per frame the tracking
// controller solves the head pose, the expression arguments and, with
// focal-length estimation on, the focal length; the node keeps them as
// animated knobs and outputs the face with the frame's expression, posed by
// the tracked head pose while "output_transformed_geo" is on.
//
// The node is an assembly: its components each reach it only through their
// interface and an adapter templated on this class
// (mientrail_node_adapters.h, with the shared ones of the other nodes); the
// node wires their callbacks, lays out their knob sections, offers them
// every knob change in a fixed order and answers the host from them.
//
// No input is split: an input read at another frame is the upstream op at
// that frame (putInputAt), and the node itself stays where it is.
//
// Host thread only; no locks.
class MientrailNode : public DD::Image::ModifyGeo,
                      public cn::ConvertibleToIopImpl,
                      public DD::Image::LinkableI {
 public:
  static constexpr int imageInputNumber = 0;
  static constexpr int geometryInputNumber = 1;
  static constexpr int cameraInputNumber = 2;
  static constexpr int textureInputNumber = 3;
  static constexpr int maskInputNumber = 4;

  // Throws (no node) when the face data cannot be read.
  explicit MientrailNode(DD::Image::Node* node);
  ~MientrailNode() override;

  int doAnyHandles(DD::Image::ViewerContext*) override { return 3; }
  void _validate(bool forReal) override;
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* knob) override;
  void build_handles(DD::Image::ViewerContext* viewer) override;
  void add_input_handle(int input, DD::Image::ViewerContext* ctx) override;
  int getViewableModes() const override { return 3; }
  // Every input from "geo" on may stay empty. The host requires an op on
  // each input below this number and, while one has none, sets the error
  // "input N (label) is not connected" on the node instead of validating
  // it; "geo" and "tex" have no default input, and both are meant to stay
  // empty at times: without a face the node outputs nothing, without "tex"
  // it shows the face model's default texture, without "mask" it masks
  // nothing ("bg" and "cam" fall back to the host's defaults).
  int optional_input() const override { return geometryInputNumber; }
  int minimum_inputs() const override { return 5; }
  int maximum_inputs() const override { return 5; }
  bool test_input(int input, DD::Image::Op* op) const override;
  void append(DD::Image::Hash& hash) override;
  DD::Image::Op* default_input(int input) const override;
  const char* node_help() const override;
  const char* input_label(int input, char* buffer) const override;
  const char* Class() const override;
  void get_geometry_hash() override;
  void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& out) override;
  void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}

  // The user tracks are the node's linkable knobs.
  std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override;
  bool canCreateNewLinkableKnob(int type) const override;
  void createNewLinkableKnob(int type) override;
  cn::WarningsManager& warningsManager() override;

  // The op on input n in the node's own context.
  DD::Image::Op* getInput(int n) const { return input(n); }
  // The op on `input` as seen at `frame`: at the node's own frame the
  // ordinary input; elsewhere the upstream op at that frame, validated.
  // The node itself never moves: a reader at another frame leaves the
  // node's output, hashes and viewer where they were.
  DD::Image::Op* putInputAt(double frame, int input);
  using DD::Image::GeoOp::hash;
  // The hidden per-node store behind the adapters' getStored; null before
  // the first knobs() pass.
  cn::KeyValueStorageKnob* keyValueStorage() const { return keyValueStorage_; }
  bool outputTransformedGeo() const { return outputTransformedGeo_; }
  // The face solve's view of the node, the same object on every request.
  const boost::shared_ptr<mn::solver::SolverFaceModelI>& faceSolver() const { return faceSolver_; }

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
  mn::sr::TextureLoader& textureLoader() { return textureLoader_; }
  const mn::sr::TextureLoader& textureLoader() const { return textureLoader_; }
  cn::render::TextureHandle& textureHandle() { return textureHandle_; }
  const cn::render::TextureHandle& textureHandle() const { return textureHandle_; }
  Render2d& render2d() { return render_; }
  const Render2d& render2d() const { return render_; }
  cn::KFManagment& keyframesComponent() { return keyframes_; }
  const cn::KFManagment& keyframesComponent() const { return keyframes_; }
  mn::sr::MienmoldInput& faceInput() { return faceInput_; }
  const mn::sr::MienmoldInput& faceInput() const { return faceInput_; }
  // The expression geometry; named as the face-model node's face geometry,
  // so that the face nodes share their texture and drawing adapters.
  FaceEmotionsGeo& faceGeo() { return faceGeo_; }
  const FaceEmotionsGeo& faceGeo() const { return faceGeo_; }
  mn::sr::FaceEmotions& stakerigComponent() { return stakerig_; }
  const mn::sr::FaceEmotions& stakerigComponent() const { return stakerig_; }
  cn::Masks& masksComponent() { return masks_; }
  const cn::Masks& masksComponent() const { return masks_; }
  cn::PrecalcCalculation& precalcComponent() { return precalc_; }
  const cn::PrecalcCalculation& precalcComponent() const { return precalc_; }
  HelpersLoader& helpersLoaderComponent() { return helpers_; }
  cn::Exporting& exportingComponent() { return exporting_; }
  Formtrail& trackingController() { return formtrail_; }

  static const DD::Image::Op::Description DESCRIPTION;

 private:
  cn::ActiveNodeWatcher watcher_;
  boost::shared_ptr<cn::WarningsManager> warnings_;
  rrg::TransformRiggedGeo trg_;
  cn::ImageInput imageInput_;
  cn::CameraInput cameraInput_;
  mn::sr::TextureLoader textureLoader_;
  cn::render::TextureHandle textureHandle_;
  Render2d render_;
  cn::KFManagment keyframes_;
  mn::sr::MienmoldInput faceInput_;
  FaceEmotionsGeo faceGeo_;
  mn::sr::FaceEmotions stakerig_;
  cn::Masks masks_;
  cn::PrecalcCalculation precalc_;
  HelpersLoader helpers_;
  cn::Exporting exporting_;
  Formtrail formtrail_;
  boost::shared_ptr<mn::solver::SolverFaceModelI> faceSolver_;
  bool outputTransformedGeo_ = true;
  cn::KeyValueStorageKnob* keyValueStorage_ = nullptr;
};

}  // namespace trackers
