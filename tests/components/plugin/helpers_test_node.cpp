// "HelpersTest": a tracker-like node holding the user-track component
// through an adapter. The camera sits at the origin looking along -z with
// pixels x = 100 X / -Z + 50 (the same for y); the geometry is the square
// [-1, 1]^2 at z = -5; keyframes come from the probe.
#include <boost/make_shared.hpp>

#include "components/helpers_loader.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "host/framework/undo.h"
#include "host/framework/warnings_manager.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "tests/components/plugin/helpers_probe.h"

namespace comptest {
namespace {

class HelpersTest;

struct HelpersAdapter : HelpersLoaderI {
  HelpersTest* n = nullptr;
  rg::Geo geo;
  glm::mat4 projection{0.0f};
  std::vector<double> keys;

  HelpersAdapter() {
    rg::MeshBuilder b;
    b.addPoint({-1, -1, -5}).addPoint({1, -1, -5}).addPoint({1, 1, -5}).addPoint({-1, 1, -5});
    b.addFace({0, 1, 2, 3});
    geo.addMesh(b.mesh());
    const float nearZ = 0.1f, farZ = 100.0f;
    projection[0][0] = 100.0f;
    projection[1][1] = 100.0f;
    projection[2][0] = -50.0f;
    projection[2][1] = -50.0f;
    projection[2][2] = -(farZ + nearZ) / (farZ - nearZ);
    projection[2][3] = -1.0f;
    projection[3][2] = -2.0f * farZ * nearZ / (farZ - nearZ);
  }
  DD::Image::Op* op() override;
  DD::Image::Node* node() const override;
  const DD::Image::OutputContext& uiContext() const override;
  bool panel_visible() const override;
  DD::Image::Knob* knob(const char* name) const override;
  glm::mat4 globalTransformationMatAt(double) const override { return glm::mat4(1.0f); }
  const rg::Geo& transformedGeoAt(double) override { return geo; }
  glm::mat4 cameraViewMatAt(double) const override { return glm::mat4(1.0f); }
  glm::mat4 cameraProjMatAt(double) const override { return projection; }
  glm::mat4 cameraViewProjMatAt(double) const override { return projection; }
  std::vector<double> allKeyFrames() const override { return keys; }
  void showWarning(const std::string& key, const std::string& text) override;
  void hideWarning(const std::string& key) override;
  void showModalWarning(const std::string& text) override {
    DD::Image::Op::message_f('!', "%s", text.c_str());
  }
};

class HelpersTest : public DD::Image::Op, public DD::Image::LinkableI, public HelpersProbe {
 public:
  explicit HelpersTest(DD::Image::Node* node)
      : HelpersTest(node, boost::make_shared<HelpersAdapter>()) {}
  HelpersTest(DD::Image::Node* node, boost::shared_ptr<HelpersAdapter> a)
      : Op(node), adapter(a), loader(a) {
    a->n = this;
  }
  const char* Class() const override { return "HelpersTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(DD::Image::Knob_Closure& f) override {
    warnings().knobs(f);
    DD::Image::BeginGroup(f, "colors");
    loader.processColorsSetupKnobs(f);
    DD::Image::EndGroup(f);
    loader.processHelpersTableTabKnobs(f);
  }
  int knob_changed(DD::Image::Knob* k) override { return loader.knob_changed(k) ? 1 : 0; }
  int doAnyHandles(DD::Image::ViewerContext*) override { return 1; }
  void build_handles(DD::Image::ViewerContext* ctx) override { loader.build_handles(ctx); }

  std::vector<DD::Image::LinkableKnobInfo> getLinkableKnobs(int type) const override {
    return loader.getLinkableKnobs(type);
  }
  bool canCreateNewLinkableKnob(int type) const override {
    return loader.canCreateNewLinkableKnob(type);
  }
  void createNewLinkableKnob(int type) override { loader.createNewLinkableKnob(type); }

  HelpersLoader& helpers() override { return loader; }
  std::vector<double>& keyFrames() override { return adapter->keys; }
  unsigned openUndoKnobs() const override { return cn::detail::undoRecordedCount(); }

  cn::WarningsManager& warnings() {
    if (!warnings_) warnings_ = cn::WarningsManager::getWarningsManagerForNode(*this);
    return *warnings_;
  }

  boost::shared_ptr<HelpersAdapter> adapter;
  HelpersLoader loader;

 private:
  boost::shared_ptr<cn::WarningsManager> warnings_;
};

DD::Image::Op* HelpersAdapter::op() { return n; }
DD::Image::Node* HelpersAdapter::node() const { return n->node(); }
const DD::Image::OutputContext& HelpersAdapter::uiContext() const { return n->uiContext(); }
bool HelpersAdapter::panel_visible() const { return n->panel_visible(); }
DD::Image::Knob* HelpersAdapter::knob(const char* name) const { return n->knob(name); }
void HelpersAdapter::showWarning(const std::string& key, const std::string& text) {
  n->warnings().showWarning(key, text, 0, false);
}
void HelpersAdapter::hideWarning(const std::string& key) { n->warnings().hideWarning(key); }

DD::Image::Op* create(DD::Image::Node* node) { return new HelpersTest(node); }
const DD::Image::Op::Description description("HelpersTest", create);

}  // namespace
}  // namespace comptest
