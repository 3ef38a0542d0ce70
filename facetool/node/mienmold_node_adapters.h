#pragma once

// The adapters of the "Mienmold" node that its face components need beyond
// the "Stakerig"-like node's templates (pins/stakerig_node_adapters.h, which
// serve the image and camera inputs, the keyframes and the export here too).
// Each is templated on the node type, holds a plain reference to the node
// (the texture loader's also its input number) and forwards every operation
// to the node, to its host op or to another of its components. NodeT
// provides, beyond what the Stakerig templates ask: faceGeo(),
// textureLoader(), textureHandle() and the host's per-group geometry hashes.
//
// Host thread only.

#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <opencv2/core/mat.hpp>

#include "core/geo/geo.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "facetool/face_geo.h"
#include "facetool/face_geo_base.h"
#include "facetool/face_stakerig.h"
#include "facetool/face_stakerig_i.h"
#include "facetool/replaced_uv_cached_geometry.h"
#include "facetool/texture_loader.h"
#include "host/framework/warnings_manager.h"
#include "host/render/texture_handle.h"
#include "ndk/Hash.h"
#include "pins/stakerig_node_adapters.h"
#include "rig/transform_rigged_geo.h"

namespace mn::sr {

// The rig-transform component's source: the node has no geometry input; its
// face is FaceGeo's, already at the node's scale, with no bones and the
// identity as its own placement.
template <typename NodeT>
class TRGWithFaceGeo : public rrg::TransformRiggedGeoI {
 public:
  explicit TRGWithFaceGeo(NodeT& node) : node_(node) {}
  DD::Image::Hash& hash(int group) override { return node_.hash(group); }
  // There is no input to validate.
  void validateInput() override {}
  // The face's hash for every frame and group: the face is not animated.
  DD::Image::Hash inputGeometryHashAt(double, int) override {
    return node_.faceGeo().geometryHash();
  }
  void inputGeometryAt(double, rg::RiggedGeo& rigged, glm::mat4& matrix) override {
    rigged = rg::RiggedGeo(node_.faceGeo().geometry(), {}, rg::GeoNode(), {}, false);
    matrix = glm::mat4(1.0f);
  }
  double defaultSceneReadFrame() override { return node_.outputContext().frame(); }
  // FaceGeo scales the face; the rig-transform component must not again.
  bool inputGeoScaled() const override { return true; }

 private:
  NodeT& node_;
};

template <typename NodeT>
class TextureLoaderAdapter : public TextureLoaderI {
 public:
  TextureLoaderAdapter(NodeT& node, int input) : node_(node), input_(input) {}
  DD::Image::Op* textureInput() const override { return node_.getInput(input_); }
  std::string getDefaultTexturePath() override {
    const auto& info = node_.faceGeo().faceModel().defaultTextureInfo();
    return info ? info->path : std::string();
  }
  // Nothing connected (the input's default is none) and the model has a
  // default texture.
  bool isDefaultTextureInput() const override {
    if (node_.getInput(input_) != node_.default_input(input_)) return false;
    return node_.faceGeo().faceModel().defaultTextureInfo().has_value();
  }

 private:
  NodeT& node_;
  int input_;
};

template <typename NodeT>
class TextureHandleAdapter : public cn::render::TextureHandleI {
 public:
  explicit TextureHandleAdapter(NodeT& node) : node_(node) {}
  cv::Mat textureImage() const override { return node_.textureLoader().textureImage(); }
  DD::Image::Hash textureHash() const override { return node_.textureLoader().textureHash(); }

 private:
  NodeT& node_;
};

// The 2D drawing of the face node: the Stakerig node's, with the node's
// texture, no bones, and, while the default texture is shown, the posed face
// in that texture's UV layout.
template <typename NodeT>
class WithTextureRender2dAdapter : public ::sr::Render2dAdapter<NodeT> {
 public:
  explicit WithTextureRender2dAdapter(NodeT& node)
      : ::sr::Render2dAdapter<NodeT>(node), node_(node), replacedUv_(node) {}

  // The default-texture test is part of the hash, so that connecting or
  // disconnecting "tex" rebuilds the drawing (the UV layout changes).
  DD::Image::Hash singleGeometryHashAt(double frame) override {
    DD::Image::Hash h = node_.transformRiggedGeo().singleGeometryHashAt(frame);
    h.append(node_.textureLoader().isDefaultTextureInput());
    return h;
  }
  const rg::Geo& transformedGeoAt(double frame) override {
    const rg::Geo& posed = node_.transformRiggedGeo().transformedGeoAt(frame);
    if (node_.textureLoader().isDefaultTextureInput() &&
        node_.faceGeo().faceModel().defaultTextureInfo() && posed.meshesCount() == 1)
      return replacedUv_.replacedUvGeomteryAt(frame);
    return posed;
  }
  // The face node draws no bones.
  const rg::RiggedGeo* riggedGeo() override { return nullptr; }
  bool textureAvailable() const override { return true; }
  unsigned int textureIdx() const override { return node_.textureHandle().textureIdx(); }
  void loadOrUpdateTexture() override { node_.textureHandle().update(); }

 private:
  NodeT& node_;
  ReplacedUvCachedGeometry<NodeT> replacedUv_;
};

// The face geometry's view of a face node; `Interface` is FaceGeoBaseI or
// an interface derived from it (the tracker's adds its face input).
template <typename NodeT, typename Interface = FaceGeoBaseI>
class FaceGeoAdapter : public Interface {
 public:
  explicit FaceGeoAdapter(NodeT& node) : node_(node) {}
  DD::Image::Op* op() override { return &node_; }
  float scale() override { return node_.transformRiggedGeo().inputGeoScale(); }
  void showWarning(const std::string& key, const std::string& text) override {
    node_.warningsManager().showWarning(key, text, 0, false);
  }
  void hideWarning(const std::string& key) override { node_.warningsManager().hideWarning(key); }

 private:
  NodeT& node_;
};

// The face rar idur's view of a face node, but for the face model it fits
// (mods, modelGeometry, modelArgsAt, setModelArgsAt), which each face node
// answers itself: the Stakerig adapter's answers and the head pose.
template <typename NodeT>
class FaceStakerigAdapter : public FaceStakerigI {
 public:
  explicit FaceStakerigAdapter(NodeT& node) : node_(node), base_(node) {}

  const DD::Image::OutputContext& uiContext() const override { return base_.uiContext(); }
  DD::Image::Op* op() override { return base_.op(); }
  const DD::Image::Op* op() const override { return base_.op(); }
  std::vector<double> knobsKeyFrames() const override { return base_.knobsKeyFrames(); }
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                 const glm::vec3& translation, cn::Undo& undo) override {
    base_.setGlobalTransformationAt(frame, rotation, translation, undo);
  }
  void setGlobalTransformationMatAt(double frame, const glm::mat4& mat, cn::Undo& undo) override {
    base_.setGlobalTransformationMatAt(frame, mat, undo);
  }
  Transformations allTransformationsAt(double frame) override {
    return base_.allTransformationsAt(frame);
  }
  glm::mat4 globalTransformationMatAt(double frame) const override {
    return base_.globalTransformationMatAt(frame);
  }
  void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                               const glm::vec3& translation, cn::Undo& undo) override {
    base_.setBoneTransformationAt(frame, bone, rotation, translation, undo);
  }
  void loadInitialBoneTransforms(double frame, cn::Undo& undo) override {
    base_.loadInitialBoneTransforms(frame, undo);
  }
  const rg::SceneHolder& sceneHolder() override { return base_.sceneHolder(); }
  const rg::Geo& transformedGeoAt(double frame) override { return base_.transformedGeoAt(frame); }
  std::vector<bool> fixedDoF() const override { return base_.fixedDoF(); }
  float cameraFocalLengthAt(double frame) const override {
    return base_.cameraFocalLengthAt(frame);
  }
  float prevCameraFocalLength() const override { return base_.prevCameraFocalLength(); }
  void setCameraFocalLength(float focal) override { base_.setCameraFocalLength(focal); }
  void setCameraFocalLengthAt(double frame, float focal) override {
    base_.setCameraFocalLengthAt(frame, focal);
  }
  void setCameraFocalLengthAt(double frame, float focal, cn::Undo& undo) override {
    base_.setCameraFocalLengthAt(frame, focal, undo);
  }
  int cameraFocalLengthMode() const override { return base_.cameraFocalLengthMode(); }
  glm::mat4 cameraViewMatAt(double frame) const override { return base_.cameraViewMatAt(frame); }
  glm::mat4 cameraInverseViewMatAt(double frame) const override {
    return base_.cameraInverseViewMatAt(frame);
  }
  glm::mat4 cameraProjMatAt(double frame) const override { return base_.cameraProjMatAt(frame); }
  Box transformedGeoBBox() override { return base_.transformedGeoBBox(); }
  bool backFaceCulling() const override { return base_.backFaceCulling(); }
  void setKeyAt(double frame, cn::Undo& undo) override { base_.setKeyAt(frame, undo); }
  std::vector<double> allKeyFrames() const override { return base_.allKeyFrames(); }
  void addSceneChangeCallback(const SceneChangeCallback& callback) override {
    base_.addSceneChangeCallback(callback);
  }

  std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationAt(frame);
  }

 protected:
  NodeT& node_;

 private:
  // The answers the face tool shares with the rigid rar idur.
  ::sr::StakerigAdapter<NodeT> base_;
};

// The face-model node's: the identity arguments of FaceGeo, one vector for
// every frame.
template <typename NodeT>
class MienmoldAdapter : public FaceStakerigAdapter<NodeT> {
 public:
  using FaceStakerigAdapter<NodeT>::FaceStakerigAdapter;

  // The identity modifiers of the face model at the node's version, with
  // their options.
  const mn::ModsData& mods() const override { return node().faceGeo().faceModel().faceMods(); }
  const rg::Geo& modelGeometry() const override { return node().faceGeo().modelGeometry(); }
  // The node keeps one argument vector for all frames.
  std::vector<double> modelArgsAt(double) const override { return node().faceGeo().modelArgs(); }
  void setModelArgsAt(double, const std::vector<double>& args, cn::Undo& undo) override {
    node().faceGeo().setModelArgs(args, undo);
  }

 private:
  NodeT& node() const { return this->node_; }
};

}  // namespace mn::sr
