#pragma once

// The adapters of the face test nodes: the face geometry component's node,
// the rig-transform component's source (the node's own face, no bones) and
// the texture loader's node. Templates over the test node, as the product's
// node adapters are.
#include <string>

#include "core/rigged/rigged_geo.h"
#include "facetool/face_geo.h"
#include "facetool/texture_loader.h"
#include "ndk/Op.h"
#include "rig/transform_rigged_geo.h"

namespace facetest {

template <typename NodeT>
class FaceGeoAdapter : public mn::sr::FaceGeoBaseI {
 public:
  explicit FaceGeoAdapter(NodeT& node) : node_(node) {}
  DD::Image::Op* op() override { return &node_; }
  float scale() override { return node_.transformRiggedGeo().inputGeoScale(); }
  void showWarning(const std::string& key, const std::string& text) override {
    node_.warningsManager().showWarning(key, text, 0, false);
  }

 private:
  NodeT& node_;
};

// The rig-transform component's source: the node's own face, no bones,
// already at the node's scale.
template <typename NodeT>
class FaceSourceAdapter : public rrg::TransformRiggedGeoI {
 public:
  explicit FaceSourceAdapter(NodeT& node) : node_(node) {}
  DD::Image::Hash& hash(int group) override { return node_.hash(group); }
  void validateInput() override {}
  DD::Image::Hash inputGeometryHashAt(double, int group) override {
    DD::Image::Hash h = node_.faceGeo().geometryHash();
    h.append(group);
    return h;
  }
  void inputGeometryAt(double, rg::RiggedGeo& geometry, glm::mat4&) override {
    ++reads;
    geometry = rg::RiggedGeo(node_.faceGeo().geometry(), {}, rg::GeoNode(), {}, false);
  }
  double defaultSceneReadFrame() override { return node_.outputContext().frame(); }
  bool inputGeoScaled() const override { return true; }
  int reads = 0;

 private:
  NodeT& node_;
};

template <typename NodeT>
class TextureLoaderAdapter : public mn::sr::TextureLoaderI {
 public:
  explicit TextureLoaderAdapter(NodeT& node) : node_(node) {}
  DD::Image::Op* textureInput() const override { return node_.input(NodeT::TEXTURE_INPUT); }
  std::string getDefaultTexturePath() override {
    const auto& info = node_.faceGeo().faceModel().defaultTextureInfo();
    return info ? info->path : std::string();
  }
  bool isDefaultTextureInput() const override {
    return node_.input(NodeT::TEXTURE_INPUT) == nullptr &&
           node_.faceGeo().faceModel().defaultTextureInfo().has_value();
  }

 private:
  NodeT& node_;
};

}  // namespace facetest
