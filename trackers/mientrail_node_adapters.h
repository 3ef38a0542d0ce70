#pragma once

// The adapters of the face tracker "Mientrail" that its face components need
// beyond the templates it shares with the other nodes: the rig-transform
// component's source (the input face with the frame's expression), the face
// input's, the expression geometry's and the face pin editor's views of the
// node, the keyframe writer that keys the expression with the pose, the
// tracking controller's view (a face tracker) and the face solve's view.
// The image, camera, export, mask, analysis and user-track adapters are the
// shared templates of pins/stakerig_node_adapters.h and
// trackers/formtrail_node_adapters.h (MasksAdapter, PrecalcCalculationAdapter
// and HelpersLoaderAdapter over this node, on its own input numbers): their
// components ask the same of both trackers, and every answer comes from the
// node's own component of that name (the face pins for disablePinsDrawing),
// so one template per interface serves both and the two cannot drift apart.
// The texture and drawing adapters are those of the face-model node
// (facetool/node/mienmold_node_adapters.h), over the expression geometry. Each is templated on the node type, holds a reference
// to the node (the input adapters also an input number) and forwards to the
// node, to its host op or to another of its components.
//
// NodeT provides, beyond what the shared templates ask: faceInput()
// (mn::sr::MienmoldInput), faceGeo() (FaceEmotionsGeo), stakerigComponent()
// (mn::sr::FaceEmotions) and faceSolver().
//
// Host thread only.

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "core/geo/geo.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "face/model/face_model.h"
#include "face/solver/solve_face_pnp.h"
#include "facetool/face_emotions_geo.h"
#include "facetool/face_stakerig.h"
#include "facetool/mienmold_input.h"
#include "facetool/node/mienmold_node_adapters.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Hash.h"
#include "pins/stakerig_node_adapters.h"
#include "rig/transform_rigged_geo_i.h"
#include "trackers/formtrail_node_adapters.h"

namespace trackers {

// The rig-transform component's source: the input face with the frame's
// expression, already at the node's scale, with no bones and the identity
// as its own placement, so that the tracked head pose is the only rig
// transform acting on it.
template <typename NodeT>
class TRGWithEmotionsGeo : public rrg::TransformRiggedGeoI {
 public:
  explicit TRGWithEmotionsGeo(NodeT& node) : node_(node) {}
  DD::Image::Hash& hash(int group) override { return node_.hash(group); }
  void validateInput() override { node_.faceInput().validateInput(); }
  // A new input face or another expression at the frame rebuilds the scene.
  DD::Image::Hash inputGeometryHashAt(double frame, int group) override {
    DD::Image::Hash h = node_.faceInput().inputFaceHash(group);
    h.append(node_.faceGeo().geometryHashAt(frame));
    return h;
  }
  void inputGeometryAt(double frame, rg::RiggedGeo& rigged, glm::mat4& matrix) override {
    rigged = rg::RiggedGeo(node_.faceGeo().geometryAt(frame), {}, rg::GeoNode(), {}, false);
    matrix = glm::mat4(1.0f);
  }
  double defaultSceneReadFrame() override { return node_.outputContext().frame(); }
  bool inputGeoScaled() const override { return true; }

 private:
  NodeT& node_;
};

// The keyframes of the face tracker: a keyframe keys the expression with
// the pose; removing one takes its expression key and that frame's face
// pins with the pose keys.
template <typename NodeT>
class MientrailKFManagmentAdapter : public ::sr::KFManagmentAdapter<NodeT> {
 public:
  explicit MientrailKFManagmentAdapter(NodeT& node)
      : ::sr::KFManagmentAdapter<NodeT>(node), node_(node) {}

  // The pose (and in focal-length mode 2 the focal length), then the
  // frame's expression arguments, all in the caller's undo step.
  void setKeysAt(double frame, cn::Undo& undo) override {
    ::sr::KFManagmentAdapter<NodeT>::setKeysAt(frame, undo);
    node_.faceGeo().setModelArgsKeyAt(frame, undo);
  }
  // The pose keys (and in mode 2 the focal key), the face pins of this
  // frame only, and the expression key.
  void removeKeysAt(double frame, cn::Undo& undo) override {
    ::sr::KFManagmentAdapter<NodeT>::removeKeysAt(frame, undo);
    node_.faceGeo().removeModelArgsKeyAt(frame, undo);
  }

 private:
  NodeT& node_;
};

template <typename NodeT>
class MienmoldInputAdapter : public mn::sr::MienmoldInputI {
 public:
  MienmoldInputAdapter(NodeT& node, int input) : node_(node), input_(input) {}
  DD::Image::Op* op() override { return &node_; }
  DD::Image::Op* geometryInput() const override { return node_.getInput(input_); }
  void showWarning(const std::string& key, const std::string& text) override {
    node_.warningsManager().showWarning(key, text, 0, false);
  }
  void hideWarning(const std::string& key) override { node_.warningsManager().hideWarning(key); }

 private:
  NodeT& node_;
  int input_;
};

// The expression geometry's view: the face-model node's face geometry
// answers and the face input.
template <typename NodeT>
class FaceEmotionsGeoAdapter : public mn::sr::FaceGeoAdapter<NodeT, FaceEmotionsGeoI> {
 public:
  explicit FaceEmotionsGeoAdapter(NodeT& node)
      : mn::sr::FaceGeoAdapter<NodeT, FaceEmotionsGeoI>(node), node_(node) {}
  DD::Image::Hash inputFaceHash() override { return node_.faceInput().inputFaceHash(); }
  const std::optional<mn::FaceModelVersion>& appropriateFaceVersion() override {
    return node_.faceInput().appropriateFaceVersion();
  }
  const rg::Geo& inputFaceGeometry() override { return node_.faceInput().inputFaceGeometry(); }
  float inputFaceScale() override { return node_.faceInput().inputFaceScale(); }

 private:
  NodeT& node_;
};

// The face pin editor's view of the tracker: the expression modifiers of the
// face model in use over the scaled input face, with the arguments keyed
// per frame.
template <typename NodeT>
class MienmoldEmotionsAdapter : public mn::sr::FaceStakerigAdapter<NodeT> {
 public:
  using mn::sr::FaceStakerigAdapter<NodeT>::FaceStakerigAdapter;

  const mn::ModsData& mods() const override { return node().faceGeo().faceModel().emotionsMods(); }
  const rg::Geo& modelGeometry() const override { return node().faceGeo().modelGeometry(); }
  std::vector<double> modelArgsAt(double frame) const override {
    return node().faceGeo().modelArgsAt(frame);
  }
  void setModelArgsAt(double frame, const std::vector<double>& args, cn::Undo& undo) override {
    node().faceGeo().setModelArgsAt(frame, args, undo);
  }

 private:
  NodeT& node() const { return this->node_; }
};

// The tracking controller's view of the face tracker: the rigid tracker's
// answers, but a face is tracked, its expression arguments are results
// (kept and cleared with the pose) and there is no edge-adjusting data.
template <typename NodeT>
class MNFormtrailAdapter : public FormtrailAdapter<NodeT> {
 public:
  explicit MNFormtrailAdapter(NodeT& node) : FormtrailAdapter<NodeT>(node), node_(node) {}

  // The results of a frame that is no keyframe: the pose keys, the focal
  // key whatever the focal-length mode, and the expression key. The face
  // pins stay.
  void removeResultKeysAt(double frame, cn::Undo& undo) override {
    FormtrailAdapter<NodeT>::removeResultKeysAt(frame, undo);
    node_.faceGeo().removeModelArgsKeyAt(frame, undo);
  }
  bool faceTracking() const override { return true; }
  std::vector<double> faceModelArgsAt(double frame) const override {
    return node_.faceGeo().modelArgsAt(frame);
  }
  void setFaceModelArgsAt(double frame, const std::vector<double>& args, cn::Undo& undo) override {
    node_.faceGeo().setModelArgsAt(frame, args, undo);
  }
  boost::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override {
    return node_.faceSolver();
  }

 private:
  NodeT& node_;
};

// The face solve's view of the tracker: the expression modifiers of the face
// model in use with their tracking options, the scaled input face they
// deform, the residual weight scale of the face pin editor's rigidity at the
// frame and the blinking switch.
template <typename NodeT>
class FaceSolverAdapter : public mn::solver::SolverFaceModelI {
 public:
  explicit FaceSolverAdapter(NodeT& node) : node_(node) {}
  const mn::model::MWModel& mods() const override { return node_.faceGeo().mods(); }
  const rg::Geo& modelGeometry() const override { return node_.faceGeo().modelGeometry(); }
  double residualsWeightScaleAt(double frame) const override {
    return node_.stakerigComponent().residualsWeightScaleAt(frame);
  }
  bool blinkingEnabled() const override { return node_.faceGeo().blinkingEnabled(); }
  const mn::model::HModelOptions* trackingOptions() const override {
    return &node_.faceGeo().faceModel().emotionsMods().trackingOptions;
  }

 private:
  NodeT& node_;
};

}  // namespace trackers
