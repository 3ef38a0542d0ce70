// "FaceGeoTest": a small face node (a source geometry op whose face comes
// from the face geometry component, posed by the rig-transform component,
// with a "tex" input for the texture loader, a warnings panel and the face
// pins storage). "FaceEmotionsTest": the tracker's expression geometry over
// a face the test hands in. Both hold their components through adapters, as
// the product's nodes do.
#include <optional>

#include <boost/make_shared.hpp>

#include "core/rigged/rigged_geo.h"
#include "facetool/face_emotions_geo.h"
#include "facetool/face_geo.h"
#include "facetool/face_pins_storage.h"
#include "facetool/model_args_storage_knobs.h"
#include "facetool/replaced_uv_cached_geometry.h"
#include "facetool/texture_loader.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/GeoOp.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "rig/geometry_list_io.h"
#include "rig/transform_rigged_geo.h"
#include "tests/facetool/plugin/face_probe.h"
#include "tests/facetool/plugin/face_test_adapters.h"

namespace facetest {
namespace {

// Keeps just the text of each active warning, under its key, so that tests can compare plain maps
// of strings.
std::map<std::string, std::string> activeWarnings(const cn::WarningsManager& manager) {
  std::map<std::string, std::string> out;
  for (const auto& [key, warning] : manager.activeWarnings()) out[key] = warning.text;
  return out;
}

// Source geometry op that doubles as the tests' probe. Its face goes from faceGeo_ through source_
// into transform_, and create_geometry() writes the posed result; texture_, replacedUv_ and pins_
// are reached through probe calls and are not used by create_geometry().
class FaceGeoTest : public DD::Image::SourceGeo, public FaceGeoProbe {
 public:
  static constexpr int TEXTURE_INPUT = 0;

  explicit FaceGeoTest(DD::Image::Node* node)
      : SourceGeo(node),
        warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
        source_(boost::make_shared<FaceSourceAdapter<FaceGeoTest>>(*this)),
        transform_(source_),
        texture_(boost::make_shared<TextureLoaderAdapter<FaceGeoTest>>(*this, TEXTURE_INPUT)),
        faceGeo_(boost::make_shared<FaceGeoAdapter<FaceGeoTest>>(*this)),
        replacedUv_(*this) {
    // Sends a scale change back into the component's own handler, in the undo step it came with.
    // The lambda captures this, and transform_, which is given it, is a member of the same node.
    transform_.setScaleChangeCallback([this](float previous, float scale, cn::Undo& undo) {
      transform_.onScaleChangeCallback(previous, scale, undo);
    });
  }

  const char* Class() const override { return "FaceGeoTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 1; }
  const char* input_label(int input, char*) const override {
    return input == TEXTURE_INPUT ? "tex" : "";
  }

  void knobs(DD::Image::Knob_Closure& f) override {
    warnings_->knobs(f);
    transform_.processSceneHolderKnobs(f);
    faceGeo_.processModelKnobs(f);
    transform_.processResultKnobs(f, false);
    pins_.processKnobs(f);
  }
  int knob_changed(DD::Image::Knob* k) override {
    if (warnings_->knobChanged(k)) return 1;
    return transform_.knob_changed(k) ? 1 : 0;
  }
  void get_geometry_hash() override {
    // The scene holder knob exists only after knobs() has run; until then the component is not
    // asked for its hash.
    if (transform_.sceneHolderKnob()) transform_.getGeometryHashAt(outputContext().frame());
    SourceGeo::get_geometry_hash();
  }
  void create_geometry(DD::Image::Scene&, DD::Image::GeometryList& out) override {
    try {
      rg::writeGeo(out, transform_.transformedGeoAt(outputContext().frame()), rebuild_mask());
      // The pose is written as the objects' transform and not into the points, so writeGeo() has
      // to fill the list first.
      rg::rewriteGlobalTransforms(transform_.globalTransformationMatAt(outputContext().frame()),
                                  out);
    } catch (const std::exception& e) {
      // A face that cannot be built becomes an error on the op and is not thrown on to the host;
      // the "%s" keeps percent signs in the text from being read as formats.
      error("%s", e.what());
    }
  }

  // What the adapters use.
  using DD::Image::GeoOp::hash;
  DD::Image::Op* getInput(int n) const { return input(n); }
  rrg::TransformRiggedGeo& transformRiggedGeo() { return transform_; }
  FaceGeo& faceGeo() { return faceGeo_; }
  cn::WarningsManager& warningsManager() { return *warnings_; }

  // ---- FaceGeoProbe ----
  rg::Geo geometry() override { return faceGeo_.geometry(); }
  DD::Image::Hash geometryHash() override { return faceGeo_.geometryHash(); }
  std::vector<double> modelArgs() override { return faceGeo_.modelArgs(); }
  void setModelArgs(const std::vector<double>& args) override {
    // The step closes when undo leaves the scope, after the args are written.
    cn::Undo undo;
    faceGeo_.setModelArgs(args, undo);
  }
  const mn::FaceModel& faceModel() override { return faceGeo_.faceModel(); }
  std::vector<std::string> maskNames() override { return mn::getMaskNames(); }
  std::map<std::string, std::string> warnings() override { return activeWarnings(*warnings_); }
  // The counter is never reset, so a test compares it before and after a call: an unchanged count
  // means that the face was not read again.
  int faceReads() override { return source_->reads; }
  bool isDefaultTextureInput() override { return texture_.isDefaultTextureInput(); }
  DD::Image::Hash textureHash() override { return texture_.textureHash(); }
  cv::Mat textureImage() override { return texture_.textureImage(); }
  const rg::Geo& replacedUvGeometryAt(double frame) override {
    return replacedUv_.replacedUvGeomteryAt(frame);
  }
  const rg::Geo& transformedGeoAt(double frame) override {
    return transform_.transformedGeoAt(frame);
  }
  sr::GeneralPinsStorageI& pins() override { return pins_; }
  const hx::detail::PinsStorage& pinsStorage() override { return pins_.pinsStorage(); }
  void clearPinsAt(int frame) override {
    cn::Undo undo;
    // The storage joins the step before it is cleared, so that undo has the pins to bring back;
    // clearPins() keeps the same order.
    pins_.addToUndo(undo);
    pins_.clearAt(frame);
  }
  void clearPins() override {
    cn::Undo undo;
    pins_.addToUndo(undo);
    pins_.clear();
  }

 private:
  // Members are built in this order, and transform_ takes source_, so source_ has to stay declared
  // before it.
  boost::shared_ptr<cn::WarningsManager> warnings_;
  boost::shared_ptr<FaceSourceAdapter<FaceGeoTest>> source_;
  rrg::TransformRiggedGeo transform_;
  mn::sr::TextureLoader texture_;
  FaceGeo faceGeo_;
  ReplacedUvCachedGeometry<FaceGeoTest> replacedUv_;
  mn::sr::PinsStorageKnobHolder pins_;
};

DD::Image::Op* createFaceGeoTest(DD::Image::Node* node) { return new FaceGeoTest(node); }
const DD::Image::Op::Description faceGeoDescription("FaceGeoTest", createFaceGeoTest);

// The tracker side: the connected face is whatever the test sets.
class EmotionsAdapter : public FaceEmotionsGeoI {
 public:
  // Keeps references only: the op and its warnings manager have to outlive the adapter.
  EmotionsAdapter(DD::Image::Op& op, cn::WarningsManager& warnings)
      : op_(op), warnings_(warnings) {}
  DD::Image::Op* op() override { return &op_; }
  float scale() override { return scale_; }
  void showWarning(const std::string& key, const std::string& text) override {
    warnings_.showWarning(key, text, 0, false);
  }
  void hideWarning(const std::string& key) override { warnings_.hideWarning(key); }
  // Handed out as the test gave it and not computed from face_, so a test that changes the face
  // has to pass a new hash with it if the change is to show here.
  DD::Image::Hash inputFaceHash() override { return hash_; }
  const std::optional<mn::FaceModelVersion>& appropriateFaceVersion() override { return version_; }
  const rg::Geo& inputFaceGeometry() override {
    // Counted here and nowhere else: asking for the hash, version or scale is not a read of the
    // face.
    ++reads_;
    return face_;
  }
  float inputFaceScale() override { return inputScale_; }

  rg::Geo face_;
  DD::Image::Hash hash_;
  std::optional<mn::FaceModelVersion> version_;
  // inputScale_ comes with the connected face, while scale_ is the node's own. They are set by
  // different calls, so a test can make them differ, say 1 and 2.
  float inputScale_ = 1.0f;
  float scale_ = 1.0f;
  int reads_ = 0;

 private:
  DD::Image::Op& op_;
  cn::WarningsManager& warnings_;
};

// Op and probe in one, whose results are read through emotions_, which gets its input from
// adapter_. A test fills adapter_ with setInputFace() and setScale(), then asks for geometry or
// args at a frame; edits of args and keys go through emotions_ in an undo step of their own.
class FaceEmotionsTest : public DD::Image::Op, public FaceEmotionsProbe {
 public:
  explicit FaceEmotionsTest(DD::Image::Node* node)
      : Op(node),
        warnings_(cn::WarningsManager::getWarningsManagerForNode(*this)),
        adapter_(boost::make_shared<EmotionsAdapter>(*this, *warnings_)),
        emotions_(adapter_) {}

  const char* Class() const override { return "FaceEmotionsTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    warnings_->knobs(f);
    emotions_.processModelKnobs(f);
    emotions_.processResultsKnobs(f);
  }
  int knob_changed(DD::Image::Knob* k) override {
    if (warnings_->knobChanged(k)) return 1;
    return emotions_.knob_changed(k);
  }

  // ---- FaceEmotionsProbe ----
  void setInputFace(const rg::Geo& face, DD::Image::Hash hash,
                    std::optional<mn::FaceModelVersion> version, float scale) override {
    // Plain writes with no signal to emotions_, which finds the new face when it next asks the
    // adapter. reads_ and scale_ keep their values.
    adapter_->face_ = face;
    adapter_->hash_ = hash;
    adapter_->version_ = version;
    adapter_->inputScale_ = scale;
  }
  void setScale(float scale) override { adapter_->scale_ = scale; }
  int inputFaceReads() override { return adapter_->reads_; }
  rg::Geo geometryAt(double frame) override { return emotions_.geometryAt(frame); }
  DD::Image::Hash geometryHashAt(double frame) override { return emotions_.geometryHashAt(frame); }
  std::vector<double> modelArgsAt(double frame) override { return emotions_.modelArgsAt(frame); }
  void setModelArgsAt(double frame, const std::vector<double>& args) override {
    cn::Undo undo;
    emotions_.setModelArgsAt(frame, args, undo);
  }
  void setKeyAt(double frame) override {
    cn::Undo undo;
    emotions_.setModelArgsKeyAt(frame, undo);
  }
  void removeKeyAt(double frame) override {
    cn::Undo undo;
    emotions_.removeModelArgsKeyAt(frame, undo);
  }
  bool isKeyAt(double frame) override { return emotions_.isModelArgsKeyAt(frame); }
  // Goes to the knob itself, as the next three calls do, so knobs() has to have run first.
  std::vector<double> keyFrames() override { return emotions_.emotionsKnob()->keyFrames(); }
  int argsVersion() override { return emotions_.emotionsKnob()->argsVersion(); }
  std::size_t argsCount() override { return emotions_.emotionsKnob()->argsCount(); }
  void switchToVersion(int version, std::size_t count) override {
    // No undo step is opened here, unlike in the args and key setters above.
    emotions_.emotionsKnob()->switchToVersion(version, count);
  }
  int faceVersionId() override { return emotions_.faceModel().version().id; }
  float faceModelScale() override { return emotions_.faceModel().currentScale(); }
  // Asks the model, whereas argsCount() asks the knob, so a test can check the two against each
  // other.
  std::size_t expressionArgsCount() override { return emotions_.mods().argsCount(); }
  bool blinkingEnabled() override { return emotions_.blinkingEnabled(); }
  std::map<std::string, std::string> warnings() override { return activeWarnings(*warnings_); }

 private:
  // Each member is built from the one above it: adapter_ takes *warnings_ and emotions_ takes
  // adapter_. Another order would use a pointer before it is set.
  boost::shared_ptr<cn::WarningsManager> warnings_;
  boost::shared_ptr<EmotionsAdapter> adapter_;
  FaceEmotionsGeo emotions_;
};

DD::Image::Op* createFaceEmotionsTest(DD::Image::Node* node) { return new FaceEmotionsTest(node); }
const DD::Image::Op::Description emotionsDescription("FaceEmotionsTest", createFaceEmotionsTest);

}  // namespace
}  // namespace facetest
