// "RigHolderTest": a node that embeds the scene holder knob with its fixed
// flag controls, the way the rig-transform component does, so that the
// knob can be tested without a file: tests hand it scenes directly.
#include "host/framework/custom_knob.h"
#include "host/framework/undo.h"
#include "ndk/GeoOp.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/ViewerContext.h"
#include "rig/scene_holder_knob.h"
#include "rig/transform_rigged_geo.h"

#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"

namespace rigtest {
namespace {

class RigHolderTest : public DD::Image::Op {
 public:
  explicit RigHolderTest(DD::Image::Node* node) : Op(node) {}
  const char* Class() const override { return "RigHolderTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    holder_ = cn::customKnob<rrg::SceneHolderKnob>(f, "scene_holder");
    if (!holder_) return;
    holder_->processColorSetupKnobs(f);
    holder_->processResultKnobs(f, true);
    // Scales every translation key by 2 in one undo step, as the
    // rig-transform component does when the scale changes.
    DD::Image::ButtonKnob(f, "double_translations", "double translations");
  }
  int knob_changed(DD::Image::Knob* k) override {
    if (holder_ && k && k->name() == "double_translations") {
      cn::Undo undo;
      holder_->multiplyAllTranslationsBy(2.0f, undo);
      return 1;
    }
    return holder_ && holder_->knob_changed(k) ? 1 : 0;
  }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  int getViewableModes() const override { return 3; }
  void build_handles(DD::Image::ViewerContext* ctx) override { build_knob_handles(ctx); }

 private:
  rrg::SceneHolderKnob* holder_ = nullptr;
};

DD::Image::Op* create(DD::Image::Node* node) { return new RigHolderTest(node); }
const DD::Image::Op::Description description("RigHolderTest", create);

// "RigScaledSourceTest": a node whose rig-transform component takes its
// geometry from a source that already carries the node's scale (as the
// face-model nodes do): one triangle pulled by one bone at (0, 1, 0).
class ScaledSource : public rrg::TransformRiggedGeoI {
 public:
  DD::Image::Hash& hash(int group) override { return hashes_[group < 0 || group > 5 ? 0 : group]; }
  void validateInput() override {}
  DD::Image::Hash inputGeometryHashAt(double, int group) override {
    DD::Image::Hash h;
    h.append(group);
    return h;
  }
  void inputGeometryAt(double, rg::RiggedGeo& geometry, glm::mat4&) override {
    const glm::mat4 local = glm::translate(glm::mat4(1.0f), glm::vec3(0, 1, 0));
    rg::MeshBuilder mb;
    mb.addPoint({0, 1, 0}).addPoint({1, 1, 0}).addPoint({0, 2, 0});
    mb.addFace({0, 1, 2});
    rg::Geo geo;
    geo.addMesh(mb.mesh());
    rg::Bone bone;
    bone.name = "A";
    bone.offsets = {glm::inverse(local)};
    bone.weights = {{{0, 1.0f}, {1, 1.0f}, {2, 1.0f}}};
    rg::GeoNode root("scene_root", glm::mat4(1.0f));
    root.addChild(rg::GeoNode("A", local));
    geometry = rg::RiggedGeo(std::move(geo), {bone}, root, {local}, false);
  }
  double defaultSceneReadFrame() override { return 1.0; }
  bool inputGeoScaled() const override { return true; }

 private:
  DD::Image::Hash hashes_[6];
};

class RigScaledSourceTest : public DD::Image::Op {
 public:
  explicit RigScaledSourceTest(DD::Image::Node* node)
      : Op(node), component_(boost::make_shared<ScaledSource>()) {
    component_.setScaleChangeCallback([this](float previous, float scale, cn::Undo& undo) {
      component_.onScaleChangeCallback(previous, scale, undo);
    });
  }
  const char* Class() const override { return "RigScaledSourceTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    component_.processSceneHolderKnobs(f);
    component_.processResultKnobs(f, true);
    // Runs the rebuild check at the default frame.
    DD::Image::ButtonKnob(f, "read_scene", "read scene");
  }
  int knob_changed(DD::Image::Knob* k) override {
    if (component_.knob_changed(k)) return 1;
    if (k && k->name() == "read_scene") {
      component_.sceneHolder();
      return 1;
    }
    return 0;
  }

 private:
  rrg::TransformRiggedGeo component_;
};

DD::Image::Op* createScaled(DD::Image::Node* node) { return new RigScaledSourceTest(node); }
const DD::Image::Op::Description scaledDescription("RigScaledSourceTest", createScaled);

}  // namespace
}  // namespace rigtest
