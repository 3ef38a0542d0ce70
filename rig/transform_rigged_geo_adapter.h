#pragma once

#include <array>
#include <map>

#include <glm/mat4x4.hpp>

#include "core/rigged/skinning.h"
#include "host/framework/input_at.h"
#include "ndk/GeoOp.h"
#include "ndk/Geometry.h"
#include "ndk/OutputContext.h"
#include "rig/geometry_list_io.h"
#include "rig/transform_rigged_geo_i.h"

namespace rrg {

// TransformRiggedGeoI for a node whose rigged geometry arrives on one of its
// geometry inputs. NodeT provides hash(int group), getInput(int n) and the
// host's outputContext(), and is an Op.
//
// The input is evaluated at the frame asked for: at the node's own output
// frame through the op on the input; at any other frame through the
// op of the input at that frame (cn::inputOpAt: the node is not moved), so that
// scenes and posed geometry asked for at other frames (bone export over a
// range, keyframe views) follow animated input.
//
// Group hashes of the input are computed once per validateInput() and
// frame: reading the six groups does not walk the upstream graph six times.
template <typename NodeT>
class TransformRiggedGeoAdapter : public TransformRiggedGeoI {
 public:
  TransformRiggedGeoAdapter(NodeT& node, int input) : node_(node), input_(input) {}

  DD::Image::Hash& hash(int group) override { return node_.hash(group); }

  void validateInput() override {
    hashes_.clear();
    if (DD::Image::Op* op = node_.getInput(input_)) op->validate(true);
  }

  DD::Image::Hash inputGeometryHashAt(double frame, int group) override {
    auto it = hashes_.find(frame);
    if (it == hashes_.end()) {
      std::array<DD::Image::Hash, DD::Image::Group_Last> h;  // all bits set: no input
      if (DD::Image::GeoOp* op = inputAt(frame)) {
        op->computeGeometryHashes();
        for (int g = 0; g < DD::Image::Group_Last; ++g)
          h[static_cast<std::size_t>(g)] = op->hash(g);
      }
      it = hashes_.emplace(frame, h).first;
    }
    if (group < 0 || group >= DD::Image::Group_Last) return DD::Image::Hash();
    return it->second[static_cast<std::size_t>(group)];
  }

  void inputGeometryAt(double frame, rg::RiggedGeo& geometry, glm::mat4& globalTransform) override {
    if (inputList_ && frame == node_.outputContext().frame()) {
      rg::parseGeometryList(*inputList_, true, geometry, globalTransform, nullptr, readCache_);
      return;
    }
    DD::Image::GeoOp* op = inputAt(frame);
    if (!op) return;
    DD::Image::GeometryList list;
    DD::Image::Scene scene;
    op->get_geometry(scene, list);
    rg::parseGeometryList(list, true, geometry, globalTransform, nullptr, readCache_);
  }

  double defaultSceneReadFrame() override { return node_.outputContext().frame(); }

  // The node's geometry request has already fetched the input's list at
  // the node's own frame (an unmodified copy of what the input gives). While
  // one is lent here, inputGeometryAt at that frame reads it instead of
  // fetching (copying) the input's list once more; null ends the loan. The
  // list must outlive the loan and stay unchanged during it.
  void lendInputList(const DD::Image::GeometryList* list) { inputList_ = list; }

  // The bones, faces and influence layout of the last scene read; input
  // animated upstream re-reads posed copies of the same rig, whose bones,
  // faces and layout are then reused.
  const rg::GeometryListReadCache& readCache() const { return readCache_; }

 private:
  DD::Image::GeoOp* inputAt(double frame) {
    if (frame == node_.outputContext().frame())
      return dynamic_cast<DD::Image::GeoOp*>(node_.getInput(input_));
    DD::Image::OutputContext context = node_.outputContext();
    context.setFrame(frame);
    return dynamic_cast<DD::Image::GeoOp*>(cn::inputOpAt(node_, input_, context));
  }

  NodeT& node_;
  int input_;
  const DD::Image::GeometryList* inputList_ = nullptr;
  rg::GeometryListReadCache readCache_;
  std::map<double, std::array<DD::Image::Hash, DD::Image::Group_Last>> hashes_;
};

}  // namespace rrg
