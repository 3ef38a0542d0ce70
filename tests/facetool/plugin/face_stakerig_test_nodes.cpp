// "MienmoldToolTest" and "FaceEmotionsToolTest": a face node (the face
// geometry component, posed by the rig-transform component) with a camera of
// plain fields and the face pin component of either face node. The adapter
// reaches the node's components as the product's node adapters do.
#include <set>

#include <boost/make_shared.hpp>

#include "core/hx/conversions.h"
#include "core/hx/pin.h"
#include "face/model/face_model_version.h"
#include "facetool/face_stakerig.h"
#include "facetool/face_stakerig_i.h"
#include "facetool/face_stakerig_knob.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/GeoOp.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/ViewerContext.h"
#include "pins/projector.h"
#include "pins/stakerig_knob.h"
#include "rig/geometry_list_io.h"
#include "rig/transform_rigged_geo.h"
#include "tests/facetool/plugin/face_stakerig_probe.h"
#include "tests/facetool/plugin/face_test_adapters.h"

namespace facetest {
namespace {

// Routes the pin component's calls to the node it is bound to: poses go to transformRiggedGeo(),
// the face's shape to faceGeo(), and the camera to the node's public fields. It holds only a
// reference, and the node owns the tool that is given this adapter.
template <typename NodeT>
class FaceStakerigAdapter : public mn::sr::FaceStakerigI {
 public:
  explicit FaceStakerigAdapter(NodeT& node) : node_(node) {}

  const DD::Image::OutputContext& uiContext() const override { return node_.uiContext(); }
  DD::Image::Op* op() override { return &node_; }
  const DD::Image::Op* op() const override { return &node_; }
  std::vector<double> knobsKeyFrames() const override { return node_.transformRiggedGeo().knobsKeyFrames(); }
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation, const glm::vec3& translation,
                                 cn::Undo& undo) override {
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
  const rg::Geo& transformedGeoAt(double frame) override { return node_.transformRiggedGeo().transformedGeoAt(frame); }
  std::vector<bool> fixedDoF() const override {
    return node_.fixedFlags.empty() ? node_.transformRiggedGeo().fixedDoF() : node_.fixedFlags;
  }
  // The frame is ignored here and in the camera calls below: one matrix serves the whole timeline,
  // and its [0][0] is the focal length. With 1500 there, frames 1 and 90 both read 1500.
  float cameraFocalLengthAt(double) const override { return node_.cameraProjection[0][0]; }
  float prevCameraFocalLength() const override { return node_.cameraProjection[0][0]; }
  void setCameraFocalLength(float focal) override { setFocal(focal); }
  void setCameraFocalLengthAt(double, float focal) override { setFocal(focal); }
  // Only this overload is logged for focalWrites(). The camera is plain fields and not knobs, so
  // the undo step is not used: undoing it leaves both the matrix and the log as they are.
  void setCameraFocalLengthAt(double frame, float focal, cn::Undo&) override {
    node_.focalLog.push_back({frame, focal});
    setFocal(focal);
  }
  int cameraFocalLengthMode() const override { return node_.focalMode; }
  glm::mat4 cameraViewMatAt(double) const override { return node_.cameraView; }
  glm::mat4 cameraInverseViewMatAt(double) const override { return glm::inverse(node_.cameraView); }
  glm::mat4 cameraProjMatAt(double) const override { return node_.cameraProjection; }
  Box transformedGeoBBox() override { return {glm::vec3(-10.0f), glm::vec3(10.0f)}; }
  bool backFaceCulling() const override { return true; }
  void setKeyAt(double frame, cn::Undo& undo) override { node_.setUserKeyAt(frame, undo); }
  // Read from the hidden user_keys knob, while knobsKeyFrames() asks the rig-transform component;
  // a pose written without setKeyAt() adds nothing to this list.
  std::vector<double> allKeyFrames() const override { return node_.userKeyFrames(); }
  void addSceneChangeCallback(const SceneChangeCallback& callback) override {
    node_.transformRiggedGeo().addSceneChangeCallback(callback);
  }

  const mn::ModsData& mods() const override { return node_.faceGeo().faceModel().faceMods(); }
  const rg::Geo& modelGeometry() const override { return node_.faceGeo().modelGeometry(); }
  // The face geometry component keeps one set of args with no frame, so the frame is dropped here
  // and in setModelArgsAt(): a write at one frame shows at all of them.
  std::vector<double> modelArgsAt(double) const override { return node_.faceGeo().modelArgs(); }
  void setModelArgsAt(double, const std::vector<double>& args, cn::Undo& undo) override {
    node_.faceGeo().setModelArgs(args, undo);
  }
  std::pair<glm::vec3, glm::vec3> globalTransformationAt(double frame) const override {
    return node_.transformRiggedGeo().globalTransformationAt(frame);
  }

 private:
  // Keeps the x and y focal lengths equal and leaves the rest of the matrix as setCamera() put it.
  // Diagonal values of 1200 and 1180 both become 1500 after setFocal(1500).
  void setFocal(float focal) {
    node_.cameraProjection[0][0] = focal;
    node_.cameraProjection[1][1] = focal;
  }
  NodeT& node_;
};

// Source geometry op that is also the probe the tests call, with the pin tool as its parameter.
// The face travels from source_ into transform_, which poses it for create_geometry(); tool_ reads
// and changes that pose, the args and the camera through FaceStakerigAdapter. Calls that use the
// pin knob need knobs() to have run first.
template <typename ToolT>
class FaceStakerigTest : public DD::Image::SourceGeo, public FaceStakerigProbe {
 public:
  explicit FaceStakerigTest(DD::Image::Node* node)
      : SourceGeo(node),
        warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
        source_(boost::make_shared<FaceSourceAdapter<FaceStakerigTest>>(*this)),
        transform_(source_),
        faceGeo_(boost::make_shared<FaceGeoAdapter<FaceStakerigTest>>(*this)),
        tool_(boost::make_shared<FaceStakerigAdapter<FaceStakerigTest>>(*this)) {}

  const char* Class() const override { return className(); }
  static const char* className();
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }

  void knobs(DD::Image::Knob_Closure& f) override {
    warnings_->knobs(f);
    tool_.processStakerigKnobs(f);
    tool_.processCenteringKnobs(f);
    transform_.processSceneHolderKnobs(f);
    faceGeo_.processModelKnobs(f);
    tool_.processModelKnobs(f);
    transform_.processResultKnobs(f, false);
    tool_.processColorsSetupKnobs(f);
    // The pointer stays null until this has run, which is why setUserKeyAt() and userKeyFrames()
    // check it.
    userKeys_ = DD::Image::DoubleKnob(f, &userKeyValue_, "user_keys");
    // SetFlags() acts on the knob made just before it, so it has to follow user_keys directly.
    DD::Image::SetFlags(f, DD::Image::Knob::HIDDEN);
  }
  int knob_changed(DD::Image::Knob* k) override {
    if (warnings_->knobChanged(k)) return 1;
    // The pin tool before the rig-transform component, which takes every
    // knob during undo and redo.
    if (tool_.knob_changed(k)) return 1;
    return transform_.knob_changed(k) ? 1 : 0;
  }
  // Pins are placed in the 2D viewer, as in the face nodes.
  int getViewableModes() const override { return 3; }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  void build_handles(DD::Image::ViewerContext* ctx) override { build_knob_handles(ctx); }
  void get_geometry_hash() override {
    if (transform_.sceneHolderKnob()) transform_.getGeometryHashAt(outputContext().frame());
    SourceGeo::get_geometry_hash();
  }
  void create_geometry(DD::Image::Scene&, DD::Image::GeometryList& out) override {
    try {
      rg::writeGeo(out, transform_.transformedGeoAt(outputContext().frame()), rebuild_mask());
      // The pose goes out as the objects' transform, apart from the points, so the objects have to
      // be in the list first.
      rg::rewriteGlobalTransforms(transform_.globalTransformationMatAt(outputContext().frame()), out);
    } catch (const std::exception& e) {
      // The "%s" keeps a percent sign in the exception's text from being read as a format. The
      // failure ends as an error on the op and is not thrown on to the host.
      error("%s", e.what());
    }
  }

  // What the adapters use.
  using DD::Image::GeoOp::hash;
  rrg::TransformRiggedGeo& transformRiggedGeo() { return transform_; }
  FaceGeo& faceGeo() { return faceGeo_; }
  cn::WarningsManager& warningsManager() { return *warnings_; }
  // The user keyframes (as the keyframes component of the face node keeps
  // them): keys of a hidden knob; making one also keys the pose.
  void setUserKeyAt(double frame, cn::Undo& undo) {
    if (userKeys_) {
      // Joined to the step before the value changes, so that undo can return to the state without
      // the key.
      undo.addKnob(*userKeys_);
      // Only the key's presence counts: userKeyFrames() reads the frames, not the 1.0.
      userKeys_->set_value_at(1.0, frame);
    }
    transform_.setGlobalTransformationKeyAt(frame, undo);
  }
  // The set gives the frames in ascending order without duplicates: keys made at 5, 1 and 5 come
  // back as 1, 5.
  std::vector<double> userKeyFrames() const {
    std::vector<double> out;
    std::set<int> keys;
    if (userKeys_) userKeys_->get_key_list(keys);
    for (int k : keys) out.push_back(k);
    return out;
  }

  glm::mat4 cameraView{1.0f};
  glm::mat4 cameraProjection{1.0f};
  int focalMode = 0;
  std::vector<FocalWrite> focalLog;
  std::vector<bool> fixedFlags;

  // ---- FaceStakerigProbe ----
  mn::sr::FaceStakerigKnobBase& pinKnob() override { return *tool_.pinKnob(); }
  sr::GeneralPinsStorageI& pins() override { return tool_.pinKnob()->pointTable(); }
  void setCamera(const glm::mat4& v, const glm::mat4& p) override {
    cameraView = v;
    cameraProjection = p;
  }
  glm::mat4 projection() override { return cameraProjection; }
  void setFocalLengthMode(int mode) override {
    // Stored before the callback, which can ask for the mode through the adapter and must find the
    // new one.
    focalMode = mode;
    tool_.onCameraFocalLengthModeChangedCallback();
  }
  const std::vector<FocalWrite>& focalWrites() override { return focalLog; }
  void setFixedDoF(const std::vector<bool>& f) override { fixedFlags = f; }
  // During a drag, in the drag's undo step.
  template <typename F>
  void inUndo(F f) {
    // A null here means that no drag is open. The local step then stays open until f has returned,
    // so all of f's changes fall inside it.
    if (cn::Undo* drag = tool_.pinKnob()->interaction().undo()) {
      f(*drag);
    } else {
      cn::Undo undo;
      f(undo);
    }
  }
  void setPoseAt(double frame, const glm::vec3& rotation, const glm::vec3& translation) override {
    inUndo([&](cn::Undo& undo) { transform_.setGlobalTransformationAt(frame, rotation, translation, undo); });
  }
  void setKeyAt(double frame) override {
    cn::Undo undo;
    setUserKeyAt(frame, undo);
  }
  void setModelArgs(const std::vector<double>& args) override {
    inUndo([&](cn::Undo& undo) { faceGeo_.setModelArgs(args, undo); });
  }
  mn::sr::FaceSolveOutcome runSolver() override {
    cn::Undo undo;
    // The projector is built from the pin knob with a null second argument, so solving needs no
    // open viewer. The undo step closes only after the outcome has been computed.
    return tool_.pinKnob()->runSolver(sr::detail::SRProjector(*tool_.pinKnob(), nullptr), undo);
  }
  void addPin(int frame, const glm::vec2& image, const rg::SurfacePoint& sp) override {
    cn::Undo undo;
    // The table joins the step before the pin is added, so undo can take the pin away again;
    // fixate() comes last and so sees the new pin.
    pins().addToUndo(undo);
    pins().addHandler(frame, hx::Pin(image, hx::detail::convert(sp), true));
    pins().fixate(frame, sr::detail::SRProjector(*tool_.pinKnob(), nullptr));
  }
  std::pair<glm::vec3, glm::vec3> poseAt(double frame) override { return transform_.globalTransformationAt(frame); }
  glm::mat4 poseMatAt(double frame) override { return transform_.globalTransformationMatAt(frame); }
  std::vector<double> keyFrames() override { return userKeyFrames(); }
  std::vector<double> modelArgs() override { return faceGeo_.modelArgs(); }
  std::size_t argsCount() override { return faceGeo_.faceModel().faceMods().model.argsCount(); }
  const rg::Geo& transformedGeoAt(double frame) override { return transform_.transformedGeoAt(frame); }
  const rg::Geo& modelGeometry() override { return faceGeo_.modelGeometry(); }
  std::size_t loadMatchings(std::vector<double>& frames, std::vector<mn::solver::KeyFrameMatchings>& matchings,
                            std::size_t& currentIndex) override {
    return tool_.pinKnob()->loadMatchings(sr::detail::SRProjector(*tool_.pinKnob(), nullptr), frames, matchings,
                                          currentIndex);
  }
  double residualsWeightScaleAt(double frame) override { return tool_.pinKnob()->residualsWeightScaleAt(frame); }
  const mn::ModsData& mods() override { return faceGeo_.faceModel().faceMods(); }
  // No mouse is involved, so the press position is a plain zero. Call beginDrag(), then dragStep()
  // as often as needed, then endDrag(); in between, inUndo() joins changes to the drag's step.
  void beginDrag(int pin) override { tool_.pinKnob()->startInteractionWithPin(pin, glm::vec2(0.0f), false); }
  void endDrag() override { tool_.pinKnob()->finishInteractionWithPin(); }
  void dragStep(double frame) override {
    // Takes no pin position: a test that wants the pin elsewhere changes it through pins() before
    // the step.
    tool_.pinKnob()->updateKnobs(frame, sr::detail::SRProjector(*tool_.pinKnob(), nullptr));
  }

 private:
  // Declaration order matters: transform_ is built from source_, and tool_ comes after the
  // components its adapter reaches. Destruction runs the other way, so tool_ goes while they still
  // exist.
  boost::shared_ptr<cn::WarningsManager> warnings_;
  boost::shared_ptr<FaceSourceAdapter<FaceStakerigTest>> source_;
  rrg::TransformRiggedGeo transform_;
  FaceGeo faceGeo_;
  ToolT tool_;
  DD::Image::Knob* userKeys_ = nullptr;
  double userKeyValue_ = 0.0;
};

// Both specialisations come before the create functions, since creating a node instantiates
// Class(), which calls className(), and a specialisation has to be declared before such a use. The
// general template has no definition, so another tool type needs its own specialisation here.
template <>
const char* FaceStakerigTest<mn::sr::Mienmold>::className() {
  return "MienmoldToolTest";
}
template <>
const char* FaceStakerigTest<mn::sr::FaceEmotions>::className() {
  return "FaceEmotionsToolTest";
}

DD::Image::Op* createMienmoldTool(DD::Image::Node* node) { return new FaceStakerigTest<mn::sr::Mienmold>(node); }
DD::Image::Op* createEmotionsTool(DD::Image::Node* node) { return new FaceStakerigTest<mn::sr::FaceEmotions>(node); }
// Constructing these statics when the plug-in loads registers the ops with the host; the names
// have to equal className().
const DD::Image::Op::Description mienmoldToolDescription("MienmoldToolTest", createMienmoldTool);
const DD::Image::Op::Description emotionsToolDescription("FaceEmotionsToolTest", createEmotionsTool);

}  // namespace
}  // namespace facetest
