#pragma once

// The adapters through which the components of a "Stakerig"-like node
// reach it. Each is templated on the node type, holds a reference to the
// node (the input adapters also an input number) and forwards every
// operation to the node, to its host op or to another of its components.
// NodeT provides the component accessors of StakerigNode (transformRiggedGeo,
// imageInputComponent, cameraInputComponent, render2d, keyframesComponent,
// stakerigComponent, activeNodeWatcher), getInput, putInputAt and
// warningsManager; a node that also has masksComponent() and
// helpersLoaderComponent() (a tracker) gets its 2D mask, painted faces and
// user tracks passed to the automatic keyframe.
//
// The rig-transform adapter is rrg::TransformRiggedGeoAdapter (it reads the
// geometry input at the frame asked for).
//
// Host thread only.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "components/magic_key_i.h"
#include "components/masks.h"
#include "core/geo/face_id_set.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/host_layer_error.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/knob_change_guard.h"
#include "host/framework/undo.h"
#include "host/render/render2d.h"
#include "host/render/render2d_i.h"
#include "ndk/Iop.h"
#include "ndk/Op.h"
#include "pins/stakerig_component.h"
#include "pins/stakerig_i.h"
#include "rig/transform_rigged_geo.h"
#include "rig/transform_rigged_geo_adapter.h"
#include "tracking/executor/executor_types.h"

namespace sr {
namespace detail {

// Whether a node has a masks component (masksComponent()) or a user-track
// component (helpersLoaderComponent()); the shared adapters answer from
// them when it does.
template <typename N, typename = void>
struct HasMasks : std::false_type {};
template <typename N>
struct HasMasks<N, std::void_t<decltype(std::declval<N&>().masksComponent())>> : std::true_type {};
template <typename N, typename = void>
struct HasHelpers : std::false_type {};
template <typename N>
struct HasHelpers<N, std::void_t<decltype(std::declval<N&>().helpersLoaderComponent())>>
    : std::true_type {};

}  // namespace detail

template <typename NodeT>
class ImageInputAdapter : public cn::ImageInputI {
 public:
  ImageInputAdapter(NodeT& node, int input) : node_(node), input_(input) {}
  DD::Image::Op* imageInput() const override { return node_.getInput(input_); }
  // The background as seen at `frame` through the second copy of the split
  // input; the node's own frame does not move.
  DD::Image::Op* imageInputAt(double frame) const override {
    return node_.putInputAt(frame, input_);
  }
  cn::WarningsManager& warningsManager() override { return node_.warningsManager(); }

 private:
  NodeT& node_;
  int input_;
};

template <typename NodeT>
class CameraInputAdapter : public cn::CameraInputI {
 public:
  CameraInputAdapter(NodeT& node, int input) : node_(node), input_(input) {}
  DD::Image::Op* cameraInput() const override { return node_.getInput(input_); }
  const DD::Image::OutputContext& outputContext() const override { return node_.outputContext(); }
  const DD::Image::OutputContext& uiContext() const override { return node_.uiContext(); }
  std::vector<double> globalTransformationKeyFrames() const override {
    return node_.transformRiggedGeo().knobsKeyFrames();
  }
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                 const glm::vec3& translation, cn::Undo& undo) override {
    node_.transformRiggedGeo().setGlobalTransformationAt(frame, rotation, translation, undo);
  }
  std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationAt(frame);
  }
  const DD::Image::Format& imageFormat() const override {
    return node_.imageInputComponent().imageFormat();
  }
  cn::WarningsManager* warningsPanel() override { return &node_.warningsManager(); }

 private:
  NodeT& node_;
  int input_;
};

template <typename NodeT>
class ExportingAdapter : public cn::ExportingI {
 public:
  explicit ExportingAdapter(NodeT& node) : node_(node) {}
  glm::mat4 globalTransformationMatAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationMatAt(frame);
  }
  glm::mat4 cameraInverseViewMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraInverseViewMatAt(frame);
  }
  // The exported camera cannot simply be the input camera when the focal
  // length is the node's own (modes 1, 2) or the camera is the default one.
  bool isDefaultCameraOrNotConstantFL() override {
    const cn::CameraInput& camera = node_.cameraInputComponent();
    if (camera.cameraFocalLengthMode() != 0) return true;
    return camera.isDefaultCamera();
  }
  void addSceneChangeCallback(
      const boost::function<void(const rg::SceneHolder&)>& callback) override {
    node_.transformRiggedGeo().addSceneChangeCallback(callback);
  }
  // Run without evaluation; the script lock is released whatever happens.
  void runPythonScriptInNuke(const std::string& script) override {
    cn::runPythonInHost(node_, script);
  }
  std::vector<double> knobsKeyFrames() const override {
    return node_.transformRiggedGeo().knobsKeyFrames();
  }
  // The export component only reads the scene.
  rg::SceneHolder& sceneHolder() override {
    return const_cast<rg::SceneHolder&>(node_.transformRiggedGeo().sceneHolder());
  }
  const rg::SceneHolder& sceneHolderAt(double frame) override {
    return node_.transformRiggedGeo().sceneHolderAt(frame);
  }
  bool showQuestionDialog(const std::string& text) override {
    return DD::Image::Op::message_f('?', "%s", text.c_str()) != 0;
  }

 private:
  NodeT& node_;
};

template <typename NodeT>
class Render2dAdapter : public Render2dI {
 public:
  explicit Render2dAdapter(NodeT& node) : node_(node) {}
  DD::Image::Node* node() const override { return node_.node(); }
  const DD::Image::OutputContext& uiContext() const override { return node_.uiContext(); }
  bool panel_visible() const override { return node_.panel_visible(); }
  glm::mat4 globalTransformationMatAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationMatAt(frame);
  }
  DD::Image::Hash singleGeometryHashAt(double frame) override {
    return node_.transformRiggedGeo().singleGeometryHashAt(frame);
  }
  const rg::Geo& transformedGeoAt(double frame) override {
    return node_.transformRiggedGeo().transformedGeoAt(frame);
  }
  const rg::RiggedGeo* riggedGeo() override {
    return &node_.transformRiggedGeo().sceneHolder().riggedGeo();
  }
  bool isNodeActive() const override { return node_.activeNodeWatcher().isActive(); }
  DD::Image::Format imageFormat() const override {
    return node_.imageInputComponent().imageFormat();
  }
  glm::mat4 cameraViewMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraViewMatAt(frame);
  }
  glm::mat4 cameraProjMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraProjMatAt(frame);
  }
  glm::mat4 cameraViewProjMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraViewProjMatAt(frame);
  }
  cn::WarningsManager& warningsManager() override { return node_.warningsManager(); }
  // The node has no texture input.
  bool textureAvailable() const override { return false; }
  unsigned int textureIdx() const override { return 0; }
  void loadOrUpdateTexture() override {}
  void addSceneChangeCallback(
      const boost::function<void(const rg::SceneHolder&)>& callback) override {
    node_.transformRiggedGeo().addSceneChangeCallback(callback);
  }
  void drawingFailed(const char* what) override { cn::reportCallbackFailure(node_, what); }

 private:
  NodeT& node_;
};

template <typename NodeT>
class KFManagmentAdapter : public cn::KFManagmentI {
 public:
  explicit KFManagmentAdapter(NodeT& node) : node_(node) {}
  const DD::Image::OutputContext& uiContext() const override { return node_.uiContext(); }
  DD::Image::Knob* knob(const char* name) const override { return node_.knob(name); }
  bool isNodeActive() const override { return node_.activeNodeWatcher().isActive(); }
  void setCameraFocalLengthKeyAt(double frame) override {
    node_.cameraInputComponent().setCameraFocalLengthKeyAt(frame);
  }
  void removeCameraFocalLengthKeyAt(double frame) override {
    node_.cameraInputComponent().removeCameraFocalLengthKeyAt(frame);
  }
  int cameraFocalLengthMode() const override {
    return node_.cameraInputComponent().cameraFocalLengthMode();
  }
  // A new user keyframe keys the global transformation, and in the varying
  // focal-length mode (2) the focal length.
  void setKeysAt(double frame, cn::Undo& undo) override {
    node_.transformRiggedGeo().setGlobalTransformationKeyAt(frame, undo);
    if (cameraFocalLengthMode() == 2)
      node_.cameraInputComponent().setCameraFocalLengthKeyAt(frame, undo);
  }
  // A removed user keyframe takes the frame's transformation keys, its
  // focal key in mode 2, and the pins, all in the caller's undo step.
  void removeKeysAt(double frame, cn::Undo& undo) override {
    node_.transformRiggedGeo().removeAllKeysAt(frame, undo);
    if (cameraFocalLengthMode() == 2)
      node_.cameraInputComponent().removeCameraFocalLengthKeyAt(frame, undo);
    node_.stakerigComponent().removeKeysAt(frame, undo);
  }

 private:
  NodeT& node_;
};

template <typename NodeT>
class StakerigAdapter : public StakerigI {
 public:
  explicit StakerigAdapter(NodeT& node) : node_(node) {}
  const DD::Image::OutputContext& uiContext() const override { return node_.uiContext(); }
  DD::Image::Op* op() override { return &node_; }
  const DD::Image::Op* op() const override { return &node_; }
  std::vector<double> knobsKeyFrames() const override {
    return node_.transformRiggedGeo().knobsKeyFrames();
  }
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                 const glm::vec3& translation, cn::Undo& undo) override {
    node_.transformRiggedGeo().setGlobalTransformationAt(frame, rotation, translation, undo);
  }
  void setGlobalTransformationMatAt(double frame, const glm::mat4& mat, cn::Undo& undo) override {
    node_.transformRiggedGeo().setGlobalTransformationMatAt(frame, mat, undo);
  }
  Transformations allTransformationsAt(double frame) override {
    return node_.transformRiggedGeo().allTransformationsAt(frame);
  }
  glm::mat4 globalTransformationMatAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationMatAt(frame);
  }
  void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                               const glm::vec3& translation, cn::Undo& undo) override {
    node_.transformRiggedGeo().setBoneTransformationAt(frame, bone, rotation, translation, undo);
  }
  void loadInitialBoneTransforms(double frame, cn::Undo& undo) override {
    node_.transformRiggedGeo().loadInitialBoneTransforms(frame, undo);
  }
  const rg::SceneHolder& sceneHolder() override { return node_.transformRiggedGeo().sceneHolder(); }
  const rg::Geo& transformedGeoAt(double frame) override {
    return node_.transformRiggedGeo().transformedGeoAt(frame);
  }
  std::vector<bool> fixedDoF() const override { return node_.transformRiggedGeo().fixedDoF(); }
  float cameraFocalLengthAt(double frame) const override {
    return node_.cameraInputComponent().cameraFocalLengthAt(frame);
  }
  float prevCameraFocalLength() const override {
    return node_.cameraInputComponent().prevCameraFocalLength();
  }
  void setCameraFocalLength(float focal) override {
    node_.cameraInputComponent().setCameraFocalLength(focal);
  }
  void setCameraFocalLengthAt(double frame, float focal) override {
    node_.cameraInputComponent().setCameraFocalLengthAt(frame, focal);
  }
  void setCameraFocalLengthAt(double frame, float focal, cn::Undo& undo) override {
    node_.cameraInputComponent().setCameraFocalLengthAt(frame, focal, undo);
  }
  int cameraFocalLengthMode() const override {
    return node_.cameraInputComponent().cameraFocalLengthMode();
  }
  glm::mat4 cameraViewMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraViewMatAt(frame);
  }
  glm::mat4 cameraInverseViewMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraInverseViewMatAt(frame);
  }
  glm::mat4 cameraProjMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraProjMatAt(frame);
  }
  Box transformedGeoBBox() override {
    const DD::Image::Box3 box = node_.render2d().transformedGeoBBox();
    return {glm::vec3(box.min().x, box.min().y, box.min().z),
            glm::vec3(box.max().x, box.max().y, box.max().z)};
  }
  bool backFaceCulling() const override { return node_.render2d().backFaceCulling(); }
  void setKeyAt(double frame, cn::Undo& undo) override {
    node_.keyframesComponent().setKeyAt(frame, undo);
  }
  std::vector<double> allKeyFrames() const override {
    return node_.keyframesComponent().allKeyFrames();
  }
  void addSceneChangeCallback(const SceneChangeCallback& callback) override {
    node_.transformRiggedGeo().addSceneChangeCallback(callback);
  }

 private:
  NodeT& node_;
};

template <typename NodeT>
class MagicKeyAdapter : public cn::MagicKeyI {
 public:
  explicit MagicKeyAdapter(NodeT& node) : node_(node) {}
  const DD::Image::OutputContext& uiContext() const override { return node_.uiContext(); }
  DD::Image::Op* op() override { return &node_; }
  const DD::Image::Op* op() const override { return &node_; }
  void setGlobalTransformationMatAt(double frame, const glm::mat4& modelMat,
                                    cn::Undo& undo) override {
    node_.transformRiggedGeo().setGlobalTransformationMatAt(frame, modelMat, undo);
  }
  glm::mat4 globalTransformationMatAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationMatAt(frame);
  }
  const rg::SceneHolder& sceneHolder() override { return node_.transformRiggedGeo().sceneHolder(); }
  const rg::Geo& transformedGeoAt(double frame) override {
    return node_.transformRiggedGeo().transformedGeoAt(frame);
  }
  bool loadBGGrayscaleEqualizedImageAt(double frame, cv::Mat_<unsigned char>& image,
                                       DD::Image::ChannelSet channels) override {
    return node_.imageInputComponent().loadBGGrayscaleEqualizedImageAt(frame, image, channels);
  }
  bool loadBgRgbImageAt(double frame, cv::Mat_<cv::Vec<float, 3>>& image) override {
    return node_.imageInputComponent().loadBgRgbImageAt(frame, image);
  }
  glm::mat4 cameraViewMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraViewMatAt(frame);
  }
  glm::mat4 cameraProjMatAt(double frame) const override {
    return node_.cameraInputComponent().cameraProjMatAt(frame);
  }
  std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override {
    const DD::Image::Box3 box = node_.render2d().transformedGeoBBox();
    return {glm::vec3(box.min().x, box.min().y, box.min().z),
            glm::vec3(box.max().x, box.max().y, box.max().z)};
  }
  void setKeyAt(double frame, cn::Undo& undo) override {
    node_.keyframesComponent().setKeyAt(frame, undo);
  }
  std::vector<double> allKeyFrames() const override {
    return node_.keyframesComponent().allKeyFrames();
  }
  // The 8-bit mask of the pose detection at the frame, from the node's
  // masks component; a node without one (or without a mask at the frame)
  // answers false and leaves `mask` as it was.
  bool load2dMaskAt(double frame, cv::Mat_<unsigned char>& mask) override {
    if constexpr (detail::HasMasks<NodeT>::value) {
      return cn::load2dDetectionMaskAt(node_.masksComponent(), frame, mask);
    } else {
      (void)frame;
      (void)mask;
      return false;
    }
  }
  rg::FaceIdSet ignorableFaceIds() const override {
    if constexpr (detail::HasMasks<NodeT>::value)
      return node_.masksComponent().getIgnorableFaceIds();
    else
      return rg::FaceIdSet();
  }
  std::vector<ot::Helper> loadHelpersAt(double frame) override {
    if constexpr (detail::HasHelpers<NodeT>::value) {
      return node_.helpersLoaderComponent().loadHelpersAt(frame);
    } else {
      (void)frame;
      return {};
    }
  }
  // The background's hash at the frame, validated first: an op copy that
  // nothing has evaluated since the frame changed holds no hash of its own
  // yet, and a cache keyed by it would answer for another image.
  DD::Image::Hash imageInputHash(double frame) const override {
    if (DD::Image::Iop* iop = node_.imageInputComponent().imageAt(frame)) iop->validate(true);
    return node_.imageInputComponent().hashAt(frame);
  }
  // The 2D mask's hash at the frame; the missing-input hash at every frame
  // for a node without masks, whose caches never depend on a mask.
  DD::Image::Hash mask2dInputHash(double frame) const override {
    if constexpr (detail::HasMasks<NodeT>::value) {
      return node_.masksComponent().hashMask2dAt(frame);
    } else {
      (void)frame;
      return DD::Image::Hash(DD::Image::Hash::kEmpty);
    }
  }
  DD::Image::Hash singleGeometryHashAt(double frame) const override {
    return node_.transformRiggedGeo().singleGeometryHashAt(frame);
  }
  const DD::Image::Format& imageFormat() const override {
    return node_.imageInputComponent().imageFormat();
  }
  cn::caching::OwnerId ownerId() const override { return cn::caching::OwnerId(node_.node()); }
  void showWarningMessage(const std::string& text) override {
    DD::Image::Op::message_f('!', "%s", text.c_str());
  }
  // The node's key-value store; the value stays for the node's life. An
  // absent key with an empty factory throws boost::bad_function_call.
  boost::any& getStored(const std::string& key,
                        const boost::function<boost::any()>& factory) override {
    cn::KeyValueStorageKnob* store = node_.keyValueStorage();
    if (!store) throw cn::HostLayerError("the node's key-value storage does not exist yet");
    return cn::getStored(*store, key, factory);
  }

 private:
  NodeT& node_;
};

}  // namespace sr
