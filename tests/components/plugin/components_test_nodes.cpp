// "ComponentsTest": a small main node for the component tests: inputs bg
// (0), cam (1) and mask (2), "translate"/"rotate" knobs, a fake bone list, and the
// camera input, keyframe, export, image input, clip-analysis and masks
// components
// held through adapters.
#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <GL/gl.h>

#include "components/camera_input.h"
#include "components/exporting.h"
#include "components/image_input.h"
#include "components/kf_managment.h"
#include "components/mask3d_knob.h"
#include "components/masks.h"
#include "components/precalc_calculation.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/CameraOp.h"
#include "ndk/Format.h"
#include "ndk/Iop.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "tests/components/plugin/components_probe.h"

namespace comptest {
namespace {

// Builds a scene of one triangle with the given number of bones, which hang side by side under one
// root. Frame and bone number are written into the bone's position: bone 2 at frame 7 sits at (7,
// 2, 0.5), so a reader can tell which frame a matrix came from. Zero bones still give a scene with
// geometry.
rg::SceneHolder makeScene(int bones, double frame) {
  rg::MeshBuilder mb;
  mb.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0});
  mb.addFace({0, 1, 2});
  rg::Geo geo;
  geo.addMesh(mb.mesh());
  std::vector<rg::Bone> list;
  std::vector<glm::mat4> locals;
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  for (int b = 0; b < bones; ++b) {
    const glm::mat4 local =
        glm::translate(glm::mat4(1.0f), glm::vec3(float(frame), float(b), 0.5f));
    rg::Bone bone;
    bone.name = "Bone" + std::to_string(b);
    bone.offsets = {glm::mat4(1.0f)};
    bone.weights = {{{0, 1.0f}}};
    // The bone list, the local matrices and the root's children are filled in the same order, and
    // child nodes carry their bone's name, so the three stay matched.
    list.push_back(bone);
    locals.push_back(local);
    root.addChild(rg::GeoNode(bone.name, local));
  }
  return rg::SceneHolder(rg::RiggedGeo(std::move(geo), list, root, locals, false), glm::mat4(1.0f));
}

class ComponentsTest;

// One object answers the interfaces of the six components, so they share the same scene, guard
// counts and painted geometry. What belongs to the node is forwarded through `n`; the rest is kept
// here as plain test data.
struct Adapter : cn::CameraInputI,
                 cn::KFManagmentI,
                 cn::ExportingI,
                 cn::ImageInputI,
                 cn::PrecalcCalculationI,
                 cn::MasksI {
  // A plain pointer back to the node, which itself holds the adapter by shared pointer; a shared
  // pointer here would keep both alive for ever. It is null until the node's constructor body sets
  // it.
  ComponentsTest* n = nullptr;
  DD::Image::Op* cameraInput() const override;
  const DD::Image::OutputContext& outputContext() const override;
  const DD::Image::OutputContext& uiContext() const override;
  std::vector<double> globalTransformationKeyFrames() const override;
  void setGlobalTransformationAt(double, const glm::vec3&, const glm::vec3&, cn::Undo&) override;
  std::pair<glm::vec3, glm::vec3> globalTransformationAt(double) const override;
  const DD::Image::Format& imageFormat() const override;
  DD::Image::Knob* knob(const char* name) const override;
  bool isNodeActive() const override;
  void setCameraFocalLengthKeyAt(double frame) override;
  void removeCameraFocalLengthKeyAt(double frame) override;
  int cameraFocalLengthMode() const override;
  void setKeysAt(double frame, cn::Undo& undo) override;
  void removeKeysAt(double frame, cn::Undo& undo) override;
  glm::mat4 globalTransformationMatAt(double frame) const override;
  glm::mat4 cameraInverseViewMatAt(double frame) const override;
  bool isDefaultCameraOrNotConstantFL() override;
  // The callbacks are kept in order of arrival and called when the "set_bones" button is pressed.
  void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& cb) override {
    callbacks.push_back(cb);
  }
  void runPythonScriptInNuke(const std::string& text) override;
  std::vector<double> knobsKeyFrames() const override;
  rg::SceneHolder& sceneHolder() override { return scene; }
  // The scene is rebuilt at each call with the current scene's bone count, and the result is a
  // reference to one member. A call for another frame therefore replaces the scene that an earlier
  // caller is still looking at.
  const rg::SceneHolder& sceneHolderAt(double frame) override {
    sceneAt = makeScene(int(scene.getBonesCount()), frame);
    return sceneAt;
  }
  bool showQuestionDialog(const std::string& text) override {
    return DD::Image::Op::message_f('?', "%s", text.c_str()) != 0;
  }
  DD::Image::Op* imageInput() const override;
  // The frame is ignored: the input comes back in the node's current context.
  DD::Image::Op* imageInputAt(double) const override { return imageInput(); }
  cn::WarningsManager& warningsManager() override;
  cn::WarningsManager* warningsPanel() override { return &warningsManager(); }
  int imageInputNumber() const override { return 0; }
  DD::Image::Op* op() override;
  bool loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image,
                                     DD::Image::ChannelSet channels) override;
  // A guard counts in one slot of `disabled` for as long as it lives: slot 0 for the wireframe, 1
  // for the pins, 2 for the 3D mask. The probe reads these counts.
  cn::DrawingDisabler disableWireframeDrawing() override {
    return cn::DrawingDisabler(disabled[0]);
  }
  cn::DrawingDisabler disablePinsDrawing() override { return cn::DrawingDisabler(disabled[1]); }
  cn::DrawingDisabler disable3dMaskDrawing() override { return cn::DrawingDisabler(disabled[2]); }
  DD::Image::Op* maskInput() override;
  // As with the image input, the frame plays no part, so a mask asked for at frame 3 is read at
  // the node's own frame.
  DD::Image::Op* maskInputAt(double) override { return maskInput(); }
  void gotoContext(const DD::Image::OutputContext& context, bool update) override;
  int display3d() const override { return 1; }
  // The hash and the geometry are the same at any frame, so the painted object counts as still.
  DD::Image::Hash singleGeometryHashAt(double) override { return DD::Image::Hash(); }
  const rg::Geo& transformedGeoAt(double) override { return paintGeo; }
  bool loadBGAlpfa(cv::Mat_<float>& mat) override;
  bool loadBGAlpfaAt(double frame, cv::Mat_<float>& mat) override;
  DD::Image::Hash bgHashAt(double frame) override;
  // The view is the identity, so the projection alone takes a point to the image: x = -1 lands on
  // 0 * 640 and x = 1 on 640, y = 0 on 240.
  glm::mat4 cameraViewMatAt(double) const override { return glm::mat4(1.0f); }
  glm::mat4 cameraProjMatAt(double) const override { return paintProjection; }
  // The geo input as the node draws it: every face of the painted geometry
  // as a polygon in the current GL state.
  void renderInputGeo() override {
    for (std::size_t m = 0; m < paintGeo.meshesCount(); ++m) {
      const rg::Mesh& mesh = paintGeo.mesh(m);
      for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        // A polygon takes any number of corners, so quads and triangles go the same way. No matrix
        // is set here; the caller's transform applies.
        glBegin(GL_POLYGON);
        for (const std::uint32_t i : mesh.face(f)) {
          const glm::vec3& p = mesh.point(i);
          glVertex3f(p.x, p.y, p.z);
        }
        glEnd();
      }
    }
  }
  bool backFaceCulling() const override { return false; }
  const DD::Image::Format& imageFormatAt(double) const override { return imageFormat(); }
  void showWarning(const std::string& key, const std::string& text,
                   unsigned long timeoutSeconds) override;
  void hideWarning(const std::string& key) override;

  std::vector<boost::function<void(const rg::SceneHolder&)>> callbacks;
  rg::SceneHolder scene;
  rg::SceneHolder sceneAt;
  // Stands in as the image format while input 0 holds no image.
  DD::Image::Format defaultFormat{640, 480};
  std::size_t disabled[3] = {0, 0, 0};
  // Lies far from ordinary frame numbers, so loads do not fail until setUnreadableFrame picks a
  // frame.
  int unreadableFrame = -1000000;
  rg::Geo paintGeo;
  // Camera space to the 640 x 480 image's pixels: x, y in [-1, 1] fill it.
  glm::mat4 paintProjection =
      glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(320.0f, 240.0f, 0.0f)),
                 glm::vec3(320.0f, 240.0f, 1.0f));
};

// The node owns the components and the adapter through which they call back into it. Knob changes
// go from knob_changed to the components, and these read or set the node's knobs through the
// adapter. The probe overrides open the same parts to the tests.
class ComponentsTest : public DD::Image::Op,
                       public cn::ConvertibleToIopImpl,
                       public ComponentsProbe {
 public:
  cn::CameraInput& cameraInput() override { return camera; }
  cn::KFManagment& keyframes() override { return keys; }
  cn::Exporting& exporting() override { return exportingC; }
  cn::PrecalcCalculation& precalc() override { return precalcC; }
  std::size_t drawingGuards() const override {
    return adapter->disabled[0] + adapter->disabled[1] + adapter->disabled[2];
  }
  void setUnreadableFrame(int frame) override { adapter->unreadableFrame = frame; }
  cn::Masks& masks() override { return masksC; }
  cn::MasksI& masksAdapter() override { return *adapter; }
  std::size_t pinsGuards() const override { return adapter->disabled[1]; }
  // The painting code needs a non-empty scene, so a scene without bones is put in next to the
  // geometry. The scene callbacks are not called here.
  void setPaintGeometry(const rg::Geo& geo) override {
    adapter->paintGeo = geo;
    adapter->scene = makeScene(0, 1.0);
  }
  // Gives null when no warning is active under the key, so a test can use it as a yes or no as
  // well as for the text.
  const char* activeWarningText(const char* key) override {
    const auto& active = warnings().activeWarnings();
    const auto it = active.find(key);
    return it == active.end() ? nullptr : it->second.text.c_str();
  }
  unsigned openUndoKnobs() const override { return cn::detail::undoRecordedCount(); }
  void addKeyframe(double frame) override {
    cn::Undo undo;
    keys.setKeyAt(frame, undo);
  }
  static boost::shared_ptr<Adapter> make() { return boost::make_shared<Adapter>(); }
  // The adapter is made before the main constructor runs, because the base class needs it too and
  // bases are built before members. Base and components thus share one adapter.
  explicit ComponentsTest(DD::Image::Node* node) : ComponentsTest(node, make()) {}
  ComponentsTest(DD::Image::Node* node, boost::shared_ptr<Adapter> a)
      : Op(node),
        cn::ConvertibleToIopImpl(a),
        adapter(a),
        camera(a),
        keys(a),
        exportingC(cn::buildTrackerExportModes(), a),
        image(a),
        precalcC(a),
        masksC(a) {
    // The components are already built at this point, with `n` still null, so an adapter method
    // that goes through `n` can be used from here on but not in their constructors.
    a->n = this;
    // A change of the focal length mode goes to the camera first and then to the keyframes.
    camera.setCameraFocalLengthModeChangedCallback([this] {
      camera.onCameraFocalLengthModeChangedCallback();
      keys.onCameraFocalLengthModeChangedCallback();
    });
    camera.setCameraFocalLengthChangedCallback(
        [this](bool a1, bool a2) { camera.onCameraFocalLengthChangedCallback(a1, a2); });
  }
  const char* Class() const override { return "ComponentsTest"; }
  int minimum_inputs() const override { return 3; }
  int maximum_inputs() const override { return 3; }
  // An unconnected image input stays null, so the format falls back to 640 x 480. The camera and
  // mask inputs get a default op instead, so a mask input can be non-null without being connected.
  DD::Image::Op* default_input(int n) const override {
    if (n == 1) return DD::Image::CameraOp::default_camera();
    if (n == 2) return DD::Image::Iop::default_input(outputContext());
    return nullptr;
  }
  // Inputs 0 and 2 take images; the remaining one, 1, takes a camera.
  bool test_input(int n, DD::Image::Op* op) const override {
    if (n == 0 || n == 2) return dynamic_cast<DD::Image::Iop*>(op) != nullptr;
    return dynamic_cast<DD::Image::CameraOp*>(op) != nullptr;
  }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  void build_handles(DD::Image::ViewerContext* ctx) override { build_knob_handles(ctx); }
  void knobs(DD::Image::Knob_Closure& f) override {
    warnings().knobs(f);
    camera.processFocalLengthModeKnobs(f);
    camera.processFocalLengthViewKnobs(f);
    camera.processResultKnobs(f, true);
    keys.processKeyFrameKnobs(f);
    keys.processMetaKeyFrameKnobs(f);
    exportingC.processExportKnobs(f);
    precalcC.processAnalysisKnobs(f);
    masksC.process3dMaskKnobs(f);
    masksC.process2dMaskKnobs(f);
    masksC.processColorsSetupKnobs(f);
    // The adapter finds "translate" and "rotate" by these names for the global transformation, so
    // a new name has to be changed there too.
    DD::Image::XYZKnob(f, "translate");
    DD::Image::XYZKnob(f, "rotate");
    DD::Image::IntKnob(f, &boneCount, "bone_count");
    DD::Image::ButtonKnob(f, "set_bones");
    DD::Image::FloatKnob(f, &scale, "scale");
    DD::Image::ButtonKnob(f, "active");
  }
  int knob_changed(DD::Image::Knob* k) override {
    // The components are asked in turn and the first that takes the knob ends the search; the
    // later ones and the node's own knobs below do not see it.
    if (camera.knob_changed(k) || exportingC.knob_changed(k) || precalcC.knob_changed(k) ||
        masksC.knob_changed(k))
      return 1;
    if (k && k->name() == "set_bones") {
      // The new scene is in place before the callbacks run, so one that asks the adapter for the
      // scene gets the new one.
      adapter->scene = makeScene(boneCount, 1.0);
      for (auto& cb : adapter->callbacks) cb(adapter->scene);
      return 1;
    }
    if (k && k->name() == "scale") {
      cn::Undo undo;
      // The camera gets the old and the new scale, so prevScale may move on only after the call.
      // Going from 1 to 2 and then to 3 passes (1, 2) and then (2, 3).
      camera.onScaleChangeCallback(prevScale, scale, undo);
      prevScale = scale;
      return 1;
    }
    if (k && k->name() == "active") {
      activeFlag = !activeFlag;
      // The flag is flipped first, so the keyframe component reads the new state through
      // isNodeActive.
      keys.build_handles(nullptr);
      return 1;
    }
    return 0;
  }
  cn::WarningsManager& warnings() {
    // The manager is fetched at first use and then kept, so it does not matter whether the knobs
    // or the adapter ask first.
    if (!warnings_) warnings_ = cn::WarningsManager::getWarningsManagerForNode(*this);
    return *warnings_;
  }
  cn::WarningsManager& warningsManager() override { return warnings(); }

  boost::shared_ptr<Adapter> adapter;
  cn::CameraInput camera;
  cn::KFManagment keys;
  cn::Exporting exportingC;
  cn::ImageInput image;
  cn::PrecalcCalculation precalcC;
  cn::Masks masksC;
  int boneCount = 0;
  float scale = 1.0f;
  // Starts equal to scale, so the first change reports the right old value.
  float prevScale = 1.0f;
  bool activeFlag = false;

 private:
  boost::shared_ptr<cn::WarningsManager> warnings_;
};

DD::Image::Op* Adapter::cameraInput() const { return n->input(1); }
const DD::Image::OutputContext& Adapter::outputContext() const { return n->outputContext(); }
const DD::Image::OutputContext& Adapter::uiContext() const { return n->uiContext(); }
std::vector<double> Adapter::globalTransformationKeyFrames() const {
  std::vector<double> out;
  DD::Image::Knob* t = n->knob("translate");
  // The x component alone is read, so a key set just on y, z or "rotate" is not listed.
  for (int k = 0; k < t->getKeyCount(0); ++k) out.push_back(t->getKeyTime(0, k));
  return out;
}
// The rotation comes first, in radians, and the translation second. The knob holds degrees, so a
// rotation of pi / 2 is stored as 90.
void Adapter::setGlobalTransformationAt(double frame, const glm::vec3& r, const glm::vec3& t,
                                        cn::Undo& undo) {
  DD::Image::Knob* tk = n->knob("translate");
  DD::Image::Knob* rk = n->knob("rotate");
  // Both knobs are handed to the undo step before they are changed, so that it can hold their
  // earlier values.
  undo.addKnob(*tk);
  undo.addKnob(*rk);
  for (int c = 0; c < 3; ++c) {
    tk->set_value_at(t[c], frame, c);
    rk->set_value_at(glm::degrees(r[c]), frame, c);
  }
}
// Reads back what setGlobalTransformationAt writes: degrees become radians again, and the rotation
// is first in the pair.
std::pair<glm::vec3, glm::vec3> Adapter::globalTransformationAt(double frame) const {
  DD::Image::Knob* tk = n->knob("translate");
  DD::Image::Knob* rk = n->knob("rotate");
  glm::vec3 r, t;
  for (int c = 0; c < 3; ++c) {
    t[c] = float(tk->get_value_at(frame, c));
    r[c] = glm::radians(float(rk->get_value_at(frame, c)));
  }
  return {r, t};
}
const DD::Image::Format& Adapter::imageFormat() const {
  auto* iop = dynamic_cast<DD::Image::Iop*>(n->input(0));
  if (!iop) return defaultFormat;
  // The format is valid only after the input has been validated, so this comes first.
  iop->validate(true);
  return iop->format();
}
DD::Image::Knob* Adapter::knob(const char* name) const { return n->knob(name); }
bool Adapter::isNodeActive() const { return n->activeFlag; }
void Adapter::setCameraFocalLengthKeyAt(double frame) {
  n->camera.setCameraFocalLengthKeyAt(frame);
}
void Adapter::removeCameraFocalLengthKeyAt(double frame) {
  n->camera.removeCameraFocalLengthKeyAt(frame);
}
int Adapter::cameraFocalLengthMode() const { return n->camera.cameraFocalLengthMode(); }
void Adapter::setKeysAt(double frame, cn::Undo& undo) {
  DD::Image::Knob* tk = n->knob("translate");
  undo.addKnob(*tk);
  tk->set_key(frame);
  // In mode 2 the focal length gets a key as well, within the same undo step as the translation.
  if (cameraFocalLengthMode() == 2) n->camera.setCameraFocalLengthKeyAt(frame, undo);
}
void Adapter::removeKeysAt(double frame, cn::Undo& undo) {
  DD::Image::Knob* tk = n->knob("translate");
  undo.addKnob(*tk);
  tk->remove_key_at(frame);
}
// The product is translation * Rz * Ry * Rx, so a point is turned about x first, then y, then z,
// and moved last. With a translation of (2, 0, 0) and no rotation, (-0.9, -0.9, 0) goes to (1.1,
// -0.9, 0).
glm::mat4 Adapter::globalTransformationMatAt(double frame) const {
  const auto rt = globalTransformationAt(frame);
  glm::mat4 m = glm::translate(glm::mat4(1.0f), rt.second);
  m = glm::rotate(m, rt.first.z, glm::vec3(0, 0, 1));
  m = glm::rotate(m, rt.first.y, glm::vec3(0, 1, 0));
  return glm::rotate(m, rt.first.x, glm::vec3(1, 0, 0));
}
glm::mat4 Adapter::cameraInverseViewMatAt(double frame) const {
  return n->camera.cameraInverseViewMatAt(frame);
}
bool Adapter::isDefaultCameraOrNotConstantFL() {
  // True for a focal length mode other than 0 whatever the camera, and in mode 0 for the default
  // camera.
  return n->camera.cameraFocalLengthMode() != 0 || n->camera.isDefaultCamera();
}
void Adapter::runPythonScriptInNuke(const std::string& text) { cn::runPythonInHost(*n, text); }
std::vector<double> Adapter::knobsKeyFrames() const { return globalTransformationKeyFrames(); }
DD::Image::Op* Adapter::imageInput() const { return n->input(0); }
cn::WarningsManager& Adapter::warningsManager() { return n->warnings(); }
DD::Image::Op* Adapter::op() { return n; }
DD::Image::Op* Adapter::maskInput() { return n->input(2); }
void Adapter::gotoContext(const DD::Image::OutputContext& context, bool update) {
  n->gotoContext(context, update);
}
bool Adapter::loadBGAlpfa(cv::Mat_<float>& mat) { return n->image.loadBGAlpfa(mat); }
bool Adapter::loadBGAlpfaAt(double frame, cv::Mat_<float>& mat) {
  return n->image.loadBGAlpfaAt(frame, mat);
}
DD::Image::Hash Adapter::bgHashAt(double frame) {
  // The image input is validated before its hash is taken, so the hash belongs to the current
  // input.
  n->image.validate(false);
  return n->image.hashAt(frame);
}
void Adapter::showWarning(const std::string& key, const std::string& text,
                          unsigned long timeoutSeconds) {
  n->warnings().showWarning(key, text, timeoutSeconds, false);
}
void Adapter::hideWarning(const std::string& key) { n->warnings().hideWarning(key); }
bool Adapter::loadBGGrayscaleEqualizedImage(cv::Mat_<unsigned char>& image,
                                            DD::Image::ChannelSet channels) {
  // The test is on the frame the node stands at now, as the call has no frame of its own. On a
  // match the image is left untouched and the caller sees a failed load.
  if (n->outputContext().frame() == unreadableFrame) return false;
  return n->image.loadBGGrayscaleEqualizedImage(image, channels);
}

DD::Image::Op* create(DD::Image::Node* node) { return new ComponentsTest(node); }
// Constructing this object when the plug-in is loaded registers the class. The name has to match
// Class() and the one that tests pass to createNode.
const DD::Image::Op::Description description("ComponentsTest", create);

}  // namespace
}  // namespace comptest
