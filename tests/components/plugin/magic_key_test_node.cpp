// "MagicKeyTest": a minimal node around the automatic keyframe component.
// Its object pose is the "translate"/"rotate" knobs (degrees, R = Rz Ry Rx),
// its keyframes the "keyframes" knob, and everything else (images, camera,
// geometry) comes from an in-memory scene the tests fill.
#include <algorithm>
#include <limits>

#include <boost/make_shared.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "adjust/edges/keyframe_data.h"
#include "adjust/edges/mesh.h"
#include "adjust/features/frame_detection_data.h"
#include "components/caching/disk_lru_cache.h"
#include "components/caching/lru_cache.h"
#include "components/caching/storage.h"
#include "components/magic_key.h"
#include "components/magic_key_i.h"
#include "core/math/geometry_math.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/custom_knob.h"
#include "host/framework/key_value_storage_knob.h"
#include "host/framework/kf_storage_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/Op.h"
#include "ndk/OutputContext.h"
#include "tests/components/plugin/magic_key_probe.h"

namespace magickeytest {
namespace {

using Overlay = boost::function<void(const glm::mat4&, const glm::mat4&)>;

struct CountingOverlay {
  int* calls;
  glm::mat4* matrices;  // model-view and projection of the last call
  void operator()(const glm::mat4& modelView, const glm::mat4& projection) const {
    ++*calls;
    if (matrices) {
      matrices[0] = modelView;
      matrices[1] = projection;
    }
  }
};

rg::SceneHolder makeSceneHolder(const rg::Geo& geo, int bones) {
  std::vector<rg::Bone> list;
  std::vector<glm::mat4> locals;
  rg::GeoNode root("scene_root", glm::mat4(1.0f));
  for (int b = 0; b < bones; ++b) {
    rg::Bone bone;
    bone.name = "Bone" + std::to_string(b);
    bone.offsets = {glm::mat4(1.0f)};
    bone.weights = {{{0, 1.0f}}};
    list.push_back(bone);
    locals.emplace_back(1.0f);
    root.addChild(rg::GeoNode(bone.name, glm::mat4(1.0f)));
  }
  return rg::SceneHolder(rg::RiggedGeo(geo, list, root, locals, false), glm::mat4(1.0f));
}

class MagicKeyTest;

class Adapter : public cn::MagicKeyI {
 public:
  Adapter(MagicKeyTest* node, DD::Image::Node* hostNode) : n_(node), hostNode_(hostNode) {}

  const DD::Image::OutputContext& uiContext() const override;
  DD::Image::Op* op() override;
  const DD::Image::Op* op() const override;
  void setGlobalTransformationMatAt(double frame, const glm::mat4& m, cn::Undo& undo) override;
  glm::mat4 globalTransformationMatAt(double frame) const override;
  const rg::SceneHolder& sceneHolder() override {
    refreshScene();
    return holder_;
  }
  const rg::Geo& transformedGeoAt(double) override {
    refreshScene();
    return holder_.transformedGeo();
  }
  bool loadBGGrayscaleEqualizedImageAt(double, cv::Mat_<unsigned char>&,
                                       DD::Image::ChannelSet) override {
    return false;
  }
  bool loadBgRgbImageAt(double frame, cv::Mat_<cv::Vec3f>& image) override {
    MagicKeyScene& s = scene();
    ++s.imageLoads[frame];
    const auto it = s.images.find(frame);
    if (s.unreadable.count(frame) || it == s.images.end()) return false;
    image = it->second;
    return true;
  }
  glm::mat4 cameraViewMatAt(double frame) const override {
    const MagicKeyScene& s = scene();
    const auto it = s.views.find(frame);
    return it == s.views.end() ? s.view : it->second;
  }
  glm::mat4 cameraProjMatAt(double) const override { return scene().projection; }
  std::pair<glm::vec3, glm::vec3> transformedGeoBBox() override {
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const glm::vec3& p : transformedGeoAt(0.0).points()) {
      lo = glm::min(lo, p);
      hi = glm::max(hi, p);
    }
    return {lo, hi};
  }
  void setKeyAt(double frame, cn::Undo& undo) override;
  std::vector<double> allKeyFrames() const override;
  bool load2dMaskAt(double frame, cv::Mat_<unsigned char>& mask) override {
    const auto& masks = scene().masks;
    const auto it = masks.find(frame);
    if (it == masks.end()) return false;
    mask = it->second;
    return true;
  }
  rg::FaceIdSet ignorableFaceIds() const override { return scene().ignoredFaces; }
  std::vector<ot::Helper> loadHelpersAt(double) override { return scene().helpers; }
  DD::Image::Hash imageInputHash(double frame) const override {
    DD::Image::Hash h;
    h.append(frame);
    const auto& v = scene().imageVersions;
    h.append(v.count(frame) ? v.at(frame) : 0);
    return h;
  }
  DD::Image::Hash mask2dInputHash(double frame) const override {
    const auto& s = scene();
    if (!s.masks.count(frame)) return DD::Image::Hash();  // all bits set: no mask
    DD::Image::Hash h;
    h.append("mask");
    h.append(frame);
    h.append(s.maskVersions.count(frame) ? s.maskVersions.at(frame) : 0);
    return h;
  }
  DD::Image::Hash singleGeometryHashAt(double) const override {
    DD::Image::Hash h;
    h.append("geo");
    h.append(scene().geometryVersion);
    return h;
  }
  const DD::Image::Format& imageFormat() const override { return scene().format; }
  cn::caching::OwnerId ownerId() const override { return cn::caching::OwnerId(hostNode_); }
  void showWarningMessage(const std::string& text) override {
    scene().messages.push_back(text);
    DD::Image::Op::message_f('!', "%s", text.c_str());
  }
  boost::any& getStored(const std::string& key,
                        const boost::function<boost::any()>& factory) override;

  MagicKeyScene& scene() const;

 private:
  // Rebuilds the scene holder when the test changed the geometry or bones.
  void refreshScene() {
    const MagicKeyScene& s = scene();
    if (builtVersion_ == s.geometryVersion && builtBones_ == s.bones &&
        builtPoints_ == s.geo.pointsCount())
      return;
    holder_ = s.geo.pointsCount() == 0 ? rg::SceneHolder() : makeSceneHolder(s.geo, s.bones);
    builtVersion_ = s.geometryVersion;
    builtBones_ = s.bones;
    builtPoints_ = s.geo.pointsCount();
  }

  MagicKeyTest* n_;
  DD::Image::Node* hostNode_;
  rg::SceneHolder holder_;
  int builtVersion_ = -1;
  int builtBones_ = -1;
  std::size_t builtPoints_ = 0;
};

class MagicKeyTest : public DD::Image::Op, public MagicKeyProbe {
 public:
  explicit MagicKeyTest(DD::Image::Node* node)
      : Op(node), adapter_(boost::make_shared<Adapter>(this, node)), magicKey_(adapter_) {}
  const char* Class() const override { return "MagicKeyTest"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }

  void knobs(DD::Image::Knob_Closure& f) override {
    DD::Image::XYZKnob(f, "translate");
    DD::Image::XYZKnob(f, "rotate");
    keys_ = cn::customKnob<cn::KfStorageKnob>(f, "keyframes");
    storage_ = cn::customKnob<cn::KeyValueStorageKnob>(f, "storage");
    magicKey_.processMagicKeyframeKnobs(f);
  }
  int knob_changed(DD::Image::Knob* k) override { return magicKey_.knob_changed(k) ? 1 : 0; }

  bool loadEdjustingMesh() override { return magicKey_.loadEdjustingMesh() != nullptr; }
  int edgeMeshViewTables() override {
    const auto mesh = magicKey_.loadEdjustingMesh();
    if (!mesh) return -1;
    const bool visibility = !mesh->visibilityChecker.visibilityMasks.empty();
    const bool types = !mesh->typeChecker.checkers.empty();
    return visibility && types ? 1 : (visibility || types ? 2 : 0);  // 2: half built
  }
  void setMeshMemoryBudget(std::uint64_t bytes) override { magicKey_.setMeshMemoryBudget(bytes); }
  bool loadEdjustingKeyFrameDataAt(int frame) override {
    return bool(magicKey_.loadEdjustingKeyFrameDataAt(frame));
  }
  void doDebugRenderPass() override { magicKey_.doDebugRenderPass(); }
  void clearDebugRenderPass() override { magicKey_.clearDebugRenderPass(); }
  void setDebugInfoRendering(bool on) override { magicKey_.setDebugInfoRendering(on); }
  MagicKeyScene& scene() override {
    boost::any& any = cn::getStored(*storage_, "scene", [] {
      return boost::any(boost::make_shared<MagicKeyScene>());
    });
    return *boost::any_cast<boost::shared_ptr<MagicKeyScene>>(any);
  }
  long cachedEntries(const void* owner, int kind) const override {
    const cn::caching::OwnerId id(owner);
    switch (kind) {
      case 0: {
        auto c = cn::caching::Storage<cn::caching::DiskLruCache<features::FrameDetectionData>>::find(id);
        return c ? long(c->memory().size()) : -1;
      }
      case 1: {
        auto c = cn::caching::Storage<cn::caching::DiskLruCache<edges::KeyFrameData>>::find(id);
        return c ? long(c->memory().size()) : -1;
      }
      default: {
        auto c = cn::caching::Storage<cn::caching::LruCache<
            DD::Image::Hash, std::shared_ptr<edges::details::Mesh>>>::find(id);
        return c ? long(c->size()) : -1;
      }
    }
  }
  void setCountingOverlay(int* calls, glm::mat4* matrices) override {
    storage_->set(cn::SR_DEBUG_RENDER_PASS_KEY,
                  boost::any(Overlay(CountingOverlay{calls, matrices})));
  }
  bool overlayIsCounting() override {
    if (!storage_->contains(cn::SR_DEBUG_RENDER_PASS_KEY)) return false;
    const auto* o = boost::any_cast<Overlay>(&storage_->get(cn::SR_DEBUG_RENDER_PASS_KEY));
    return o && o->target<CountingOverlay>() != nullptr;
  }
  std::vector<double> keyframes() const override { return keys_->keys(); }
  void addKeyframe(double frame) override { keys_->addKey(frame); }
  void removeKeyframe(double frame) override { keys_->removeKey(frame); }
  bool hasOverlay() override {
    if (!storage_->contains(cn::SR_DEBUG_RENDER_PASS_KEY)) return false;
    const auto* o = boost::any_cast<Overlay>(&storage_->get(cn::SR_DEBUG_RENDER_PASS_KEY));
    return o && !o->empty();
  }

  cn::KfStorageKnob* keys_ = nullptr;
  cn::KeyValueStorageKnob* storage_ = nullptr;

 private:
  boost::shared_ptr<Adapter> adapter_;
  cn::MagicKey magicKey_;
};

const DD::Image::OutputContext& Adapter::uiContext() const { return n_->uiContext(); }
DD::Image::Op* Adapter::op() { return n_; }
const DD::Image::Op* Adapter::op() const { return n_; }
MagicKeyScene& Adapter::scene() const { return n_->scene(); }

void Adapter::setGlobalTransformationMatAt(double frame, const glm::mat4& m, cn::Undo& undo) {
  DD::Image::Knob* tk = n_->knob("translate");
  DD::Image::Knob* rk = n_->knob("rotate");
  undo.addKnob(*tk);
  undo.addKnob(*rk);
  const auto [angles, translation] = math::toEulerAnglesAndTranslation(m);
  for (int c = 0; c < 3; ++c) {
    tk->set_value_at(translation[c], frame, c);
    rk->set_value_at(glm::degrees(angles[c]), frame, c);
  }
}

glm::mat4 Adapter::globalTransformationMatAt(double frame) const {
  DD::Image::Knob* tk = n_->knob("translate");
  DD::Image::Knob* rk = n_->knob("rotate");
  glm::vec3 r, t;
  for (int c = 0; c < 3; ++c) {
    t[c] = float(tk->get_value_at(frame, c));
    r[c] = glm::radians(float(rk->get_value_at(frame, c)));
  }
  return math::toMat4(r, t);
}

void Adapter::setKeyAt(double frame, cn::Undo& undo) {
  undo.addKnob(*n_->keys_);
  n_->keys_->addKey(frame);
}

std::vector<double> Adapter::allKeyFrames() const { return n_->keys_->keys(); }

boost::any& Adapter::getStored(const std::string& key,
                               const boost::function<boost::any()>& factory) {
  return cn::getStored(*n_->storage_, key, factory);
}

DD::Image::Op* create(DD::Image::Node* node) { return new MagicKeyTest(node); }
const DD::Image::Op::Description description("MagicKeyTest", create);

}  // namespace
}  // namespace magickeytest
