#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "components/kf_managment.h"
#include "components/precalc_calculation.h"
#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Format.h"
#include "ndk/Op.h"
#include "trackers/formtrail.h"
#include "trackers/formtrail_i.h"

namespace ndk::testing {
class TestHost;
}  // namespace ndk::testing

namespace trackers::test {

// What a "TrailTest" node is made with (read by its constructor): the
// scene it tracks, its camera and whether it plays the face tracker.
struct TrailSetup {
  rg::Geo geo;
  int bones = 0;
  glm::mat4 projection{1.0f};  // camera to pixels; [0][0] is the start focal value
  DD::Image::Format format{64, 48};
  bool faceTracking = false;
  std::vector<ot::Helper> helpers;  // the user tracks, in the host's pixel numbers
  static TrailSetup& next();  // the setup of the next node made
};

class TrailNode;

// The node's FormtrailI: the global transform in the "translate"/"rotate"
// knobs (radians), the focal value in "focal_length" (keyed in mode 2,
// "focal_length_mode"), expression arguments keyed in a map mirrored by
// the "ModelEmotionsStorageKnob" knob's keys, bone transforms in a keyed
// map; keyframes, the analysis file, warnings and the per-node store come
// from the node's components. Every write and viewer move is recorded.
class TrailAdapter : public FormtrailI, public cn::KFManagmentI, public cn::PrecalcCalculationI {
 public:
  TrailNode* n = nullptr;
  TrailSetup setup;
  rg::SceneHolder scene;
  rg::FaceIdSet ignored;
  std::map<std::pair<std::size_t, double>, glm::mat4> boneKeys;
  std::map<double, std::vector<double>> argsKeys;
  std::vector<std::string> calls;
  std::size_t guards[4] = {0, 0, 0, 0};  // pins, helpers, wireframe, 3D mask
  std::size_t maxGuards[4] = {0, 0, 0, 0};
  int throwAtFrame = -1000000;  // setGlobalTransformationAt throws there
  bool recordCalls = true;       // benchmarks turn the record off
  double gotoSeconds = 0.0;      // time spent moving the viewer (benchmarks)
  // The camera view is NaN at the frames where it answers true (the
  // engine's solve fails there); the identity elsewhere.
  std::function<bool(int)> viewBroken;

  // FormtrailI
  DD::Image::Op* op() override;
  const DD::Image::OutputContext& uiContext() const override;
  void gotoContext(const DD::Image::OutputContext& context, bool update) override;
  DD::Image::Knob* knob(const char* name) const override;
  bool isGlobalTransformationKeyAt(double frame) const override;
  std::vector<double> globalTransformationKeyFrames() const override;
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                 const glm::vec3& translation, cn::Undo& undo) override;
  void setGlobalTransformationMatAt(double frame, const glm::mat4& model, cn::Undo& undo) override;
  std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const override;
  std::vector<std::pair<glm::vec3, glm::vec3>> allTransformationsAt(double frame) const override;
  glm::mat4 globalTransformationMatAt(double frame) const override;
  void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                               const glm::vec3& translation, cn::Undo& undo) override;
  void setBoneTransformationMatAt(double frame, std::size_t bone, const glm::mat4& local,
                                  cn::Undo& undo) override;
  glm::mat4 boneTransformationMatAt(double frame, std::size_t bone) const override;
  rg::SceneHolder& sceneHolder() override { return scene; }
  const rg::Geo& transformedGeoAt(double) override { return scene.transformedGeo(); }
  std::vector<bool> fixedDoF() const override { return {}; }
  const DD::Image::Format& imageFormat() const override { return setup.format; }
  bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>&, DD::Image::ChannelSet) override {
    return false;
  }
  bool loadBgRgbImageAt(double, cv::Mat_<cv::Vec<float, 3>>&) override { return false; }
  bool loadBgGreyImageAt(double, cv::Mat_<float>&) override { return false; }
  float cameraFocalLengthAt(double frame) const override;
  void setCameraFocalLengthAt(double frame, float value, cn::Undo& undo) override;
  int cameraFocalLengthMode() const override;
  glm::mat4 cameraViewMatAt(double frame) const override;
  glm::mat4 cameraInverseViewMatAt(double) const override { return glm::mat4(1.0f); }
  glm::mat4 cameraProjMatAt(double frame) const override;
  glm::mat4 cameraViewProjMatAt(double frame) const override { return cameraProjMatAt(frame); }
  DD::Image::Box3 transformedGeoBBox() override;
  cn::DrawingDisabler disableWireframeDrawing() override { return guard(2); }
  bool backFaceCulling() const override { return false; }
  bool isKeyAt(double frame) const override;
  void removeKeyAt(double frame, cn::Undo& undo) override;
  void setKeyAt(double frame, cn::Undo& undo) override;
  std::vector<double> allKeyFrames() const override;
  cn::DrawingDisabler disablePinsDrawing() override { return guard(0); }
  cn::DrawingDisabler disable3dMaskDrawing() override { return guard(3); }
  bool load2dMask(cv::Mat_<float>&, bool&, double) override { return false; }
  const rg::FaceIdSet& getIgnorableFaceIds() override { return ignored; }
  std::string getAnalysisFilename() const override;
  ot::precalc::Info getPrecalcInfo() const override;
  cn::DrawingDisabler disableHelpersDrawing() override { return guard(1); }
  std::vector<ot::Helper> calcHelperPointPairs(double, double) override { return setup.helpers; }
  cn::WarningsManager& warningsManager() override;
  void removeResultKeysAt(double frame, cn::Undo& undo) override;
  bool faceTracking() const override { return setup.faceTracking; }
  std::vector<double> faceModelArgsAt(double frame) const override;
  void setFaceModelArgsAt(double frame, const std::vector<double>& args, cn::Undo& undo) override;
  boost::shared_ptr<mn::solver::SolverFaceModelI> faceModel() override { return nullptr; }
  boost::any& getStored(const std::string& key,
                        const boost::function<boost::any()>& make) override;
  void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& cb) override {
    sceneCallbacks.push_back(cb);
  }
  std::shared_ptr<edges::details::Mesh> loadEdjustingMesh() override { return nullptr; }
  std::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int) override;

  // KFManagmentI
  bool isNodeActive() const override { return false; }
  void setCameraFocalLengthKeyAt(double frame) override;
  void removeCameraFocalLengthKeyAt(double frame) override;
  void setKeysAt(double frame, cn::Undo& undo) override;
  void removeKeysAt(double frame, cn::Undo& undo) override;

  // PrecalcCalculationI
  int imageInputNumber() const override { return 0; }

  std::vector<boost::function<void(const rg::SceneHolder&)>> sceneCallbacks;

 private:
  void record(std::string call);
  cn::DrawingDisabler guard(int i);
  void removeResults(double frame, cn::Undo& undo);
};

// "TrailTest": a tracker-like node holding the tracking controller, the
// keyframe and clip-analysis components, the warning panel and the
// per-node store, all through TrailAdapter.
class TrailNode : public DD::Image::Op {
 public:
  explicit TrailNode(DD::Image::Node* node);
  TrailNode(DD::Image::Node* node, boost::shared_ptr<TrailAdapter> adapter);
  const char* Class() const override { return "TrailTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override;
  int knob_changed(DD::Image::Knob* k) override;

  cn::WarningsManager& warnings();
  // Replaces the scene by `bones` bones (0: none) and tells the controller.
  void setBones(int bones);
  // A keyframe at the frame with the given model matrix, in its own undo step.
  void addKeyframe(double frame, const glm::mat4& model);

  boost::shared_ptr<TrailAdapter> adapter;
  cn::KFManagment keys;
  cn::PrecalcCalculation precalc;
  Formtrail controller;
  float focal = 1.0f;
  int focalMode = 0;
  float argsKnob = 0.0f;
  cn::KeyValueStorageKnob* store = nullptr;

 private:
  boost::shared_ptr<cn::WarningsManager> warnings_;
};

rg::SceneHolder makeScene(const rg::Geo& geo, int bones);

// The texts of the host's dialogs of one type ('!', '?'), and its progress
// messages, in order.
std::vector<std::string> dialogTexts(const ndk::testing::TestHost& host, char type);
std::vector<std::string> progressTexts(ndk::testing::TestHost& host);

}  // namespace trackers::test
