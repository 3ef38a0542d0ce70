/*
 * Implements a test node whose tracking controller, keyframe component and analysis component all
 * reach their data through one shared adapter. The node's constructor takes the pending setup,
 * builds the scene from it and hands the adapter to the components; knobs() then creates the knobs
 * that the adapter looks up by name. Poses and focal values live in those knobs, while bone
 * transforms and expression arguments live in the adapter's maps, so reading or removing a result
 * may involve both. The adapter also logs calls, measures viewer moves and can inject failures.
 */
#include "tests/trackers/support/trail_node.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "adjust/edges/keyframe_data.h"
#include "core/math/geometry_math.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "host/framework/custom_knob.h"
#include "host/framework/kf_storage_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "ndk/testing/TestHost.h"

namespace trackers::test {

// One static object serves as the slot for the next node. It is not reset after use, so values set
// for one node also apply to later ones until they are overwritten.
TrailSetup& TrailSetup::next() {
  static TrailSetup setup;
  return setup;
}

// Builds a flat skeleton: every bone is a direct child of the root, with identity offset and local
// transforms, so the geometry starts undeformed. Zero bones leave the lists empty and the root
// without children.
rg::SceneHolder makeScene(const rg::Geo& geo, int bones) {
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

std::vector<std::string> dialogTexts(const ndk::testing::TestHost& host, char type) {
  std::vector<std::string> out;
  for (const auto& e : host.dialogs().log())
    if (e.type == type) out.push_back(e.text);
  return out;
}

// Keeps just the log entries that are messages and skips the other progress events.
std::vector<std::string> progressTexts(ndk::testing::TestHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.progress().log())
    if (e.isMessage) out.push_back(e.message);
  return out;
}

namespace {

// Builds the log text, cutting the frame to a whole number: "goto" at 12.0 becomes "goto 12", and
// 12.7 would read the same.
std::string at(const char* what, double frame) { return std::string(what) + " " + std::to_string(static_cast<long long>(frame)); }

}  // namespace

// ---- adapter ----

DD::Image::Op* TrailAdapter::op() { return n; }
const DD::Image::OutputContext& TrailAdapter::uiContext() const { return n->uiContext(); }
// The call is logged before it runs, with "goto+" marking a move that asks for an update. The log
// work stays outside the timed span, and gotoSeconds adds up over all moves.
void TrailAdapter::gotoContext(const DD::Image::OutputContext& context, bool update) {
  record(at(update ? "goto+" : "goto", context.frame()));
  const auto start = std::chrono::steady_clock::now();
  n->gotoContext(context, update);
  gotoSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TrailAdapter::record(std::string call) {
  if (recordCalls) calls.push_back(std::move(call));
}
DD::Image::Knob* TrailAdapter::knob(const char* name) const { return n->knob(name); }

// The translate knob answers for the whole pose; rotate is not consulted.
bool TrailAdapter::isGlobalTransformationKeyAt(double frame) const {
  return knob("translate")->is_key_at(frame);
}

// Merges the keys of translate's first channel with the frames of all bone keys, sorted and
// without duplicates: translate keys at 1 and 5 with bone keys at 5 and 8 give 1, 5, 8.
std::vector<double> TrailAdapter::globalTransformationKeyFrames() const {
  std::set<double> frames;
  DD::Image::Knob* t = knob("translate");
  for (int k = 0; k < t->getKeyCount(0); ++k) frames.insert(t->getKeyTime(0, k));
  for (const auto& [key, m] : boneKeys) frames.insert(key.second);
  return {frames.begin(), frames.end()};
}

void TrailAdapter::setGlobalTransformationAt(double frame, const glm::vec3& r, const glm::vec3& t,
                                             cn::Undo& undo) {
  // The injected failure comes before the log entry and the knob writes, so the failing call
  // leaves neither behind.
  if (int(frame) == throwAtFrame) throw std::runtime_error("engine failure at frame 5");
  record(at("setGlobal", frame));
  DD::Image::Knob* tk = knob("translate");
  DD::Image::Knob* rk = knob("rotate");
  undo.addKnob(*tk);
  undo.addKnob(*rk);
  for (int c = 0; c < 3; ++c) {
    tk->set_value_at(t[c], frame, c);
    rk->set_value_at(r[c], frame, c);
  }
}

// Goes through the Euler version, so it shares its log entry, undo handling and injected failure.
void TrailAdapter::setGlobalTransformationMatAt(double frame, const glm::mat4& model,
                                                cn::Undo& undo) {
  const auto rt = math::toEulerAnglesAndTranslation(model);
  setGlobalTransformationAt(frame, rt.first, rt.second, undo);
}

// The pair is rotation first, then translation, the order that math::toMat4 is given elsewhere
// here.
std::pair<glm::vec3, glm::vec3> TrailAdapter::globalTransformationAt(double frame) const {
  DD::Image::Knob* tk = knob("translate");
  DD::Image::Knob* rk = knob("rotate");
  glm::vec3 r, t;
  for (int c = 0; c < 3; ++c) {
    t[c] = float(tk->get_value_at(frame, c));
    r[c] = float(rk->get_value_at(frame, c));
  }
  return {r, t};
}

// Entry 0 is the global pose and bone b sits at index b + 1, so a scene with two bones gives three
// entries.
std::vector<std::pair<glm::vec3, glm::vec3>> TrailAdapter::allTransformationsAt(
    double frame) const {
  std::vector<std::pair<glm::vec3, glm::vec3>> out{globalTransformationAt(frame)};
  for (std::size_t b = 0; b < scene.getBonesCount(); ++b)
    out.push_back(math::toEulerAnglesAndTranslation(boneTransformationMatAt(frame, b)));
  return out;
}

glm::mat4 TrailAdapter::globalTransformationMatAt(double frame) const {
  return math::toMat4(globalTransformationAt(frame));
}

void TrailAdapter::setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& r,
                                           const glm::vec3& t, cn::Undo& undo) {
  setBoneTransformationMatAt(frame, bone, math::toMat4(r, t), undo);
}

// The bone matrix goes into the map and no knob is written, so the undo argument has nothing to
// register. A second write at the same bone and frame replaces the first.
void TrailAdapter::setBoneTransformationMatAt(double frame, std::size_t bone,
                                              const glm::mat4& local, cn::Undo&) {
  record(at(("setBone" + std::to_string(bone)).c_str(), frame));
  boneKeys[{bone, frame}] = local;
}

// Looks for a key at exactly this frame and does not interpolate: with keys at 0 and 10, frame 5
// gives the bone's initial transform.
glm::mat4 TrailAdapter::boneTransformationMatAt(double frame, std::size_t bone) const {
  const auto it = boneKeys.find({bone, frame});
  return it != boneKeys.end() ? it->second : scene.getInitialBoneLocalTransform(bone);
}

float TrailAdapter::cameraFocalLengthAt(double frame) const {
  return float(knob("focal_length")->get_value_at(frame));
}

void TrailAdapter::setCameraFocalLengthAt(double frame, float value, cn::Undo& undo) {
  record(at("setFocal", frame));
  DD::Image::Knob* k = knob("focal_length");
  undo.addKnob(*k);
  // Mode 2 is "varying" and writes the value at this frame; in the other modes one value is set
  // without a frame.
  if (cameraFocalLengthMode() == 2)
    k->set_value_at(value, frame);
  else
    k->set_value(value);
}

// Reads the knob when it exists and otherwise falls back to the node's member.
int TrailAdapter::cameraFocalLengthMode() const {
  const DD::Image::Knob* k = knob("focal_length_mode");
  return k ? int(k->get_value()) : n->focalMode;
}

glm::mat4 TrailAdapter::cameraViewMatAt(double frame) const {
  // The function is tested first because calling an empty std::function throws. The broken view
  // has NaN on its diagonal.
  if (viewBroken && viewBroken(int(frame)))
    return glm::mat4(std::numeric_limits<float>::quiet_NaN());
  return glm::mat4(1.0f);
}

glm::mat4 TrailAdapter::cameraProjMatAt(double frame) const {
  glm::mat4 p = setup.projection;
  const float focal = cameraFocalLengthAt(frame);
  // The vertical scale must be updated while [0][0] still holds the setup's focal, since the ratio
  // comes from it: with 100 and 110 in the setup, a focal of 200 gives 220 here. Swapping the two
  // lines would make the ratio 1 and lose the pixel aspect.
  p[1][1] = focal / p[0][0] * p[1][1];
  p[0][0] = focal;
  return p;
}

DD::Image::Box3 TrailAdapter::transformedGeoBBox() {
  DD::Image::Box3 box;
  const rg::Geo& geo = scene.transformedGeo();
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    for (const glm::vec3& p : geo.mesh(m).points()) box.expand(DD::Image::Vector3(p.x, p.y, p.z));
  return box;
}

bool TrailAdapter::isKeyAt(double frame) const { return n->keys.isKeyAt(frame); }
void TrailAdapter::removeKeyAt(double frame, cn::Undo& undo) {
  record(at("removeKey", frame));
  n->keys.removeKeyAt(frame, undo);
}
void TrailAdapter::setKeyAt(double frame, cn::Undo& undo) { n->keys.setKeyAt(frame, undo); }
std::vector<double> TrailAdapter::allKeyFrames() const { return n->keys.allKeyFrames(); }

std::string TrailAdapter::getAnalysisFilename() const { return n->precalc.getAnalysisFilename(); }
ot::precalc::Info TrailAdapter::getPrecalcInfo() const { return n->precalc.getPrecalcInfo(); }
cn::WarningsManager& TrailAdapter::warningsManager() { return n->warnings(); }

// Shared removal that writes no log entry itself; removeResultKeysAt adds one and removeKeysAt
// does not. It clears the pose, focal and expression knobs at the frame as well as both maps.
void TrailAdapter::removeResults(double frame, cn::Undo& undo) {
  for (const char* name : {"translate", "rotate", "focal_length", "ModelEmotionsStorageKnob"}) {
    DD::Image::Knob* k = knob(name);
    undo.addKnob(*k);
    k->remove_key_at(frame);
  }
  for (auto it = boneKeys.begin(); it != boneKeys.end();)
    it = it->first.second == frame ? boneKeys.erase(it) : std::next(it);
  argsKeys.erase(frame);
}

void TrailAdapter::removeResultKeysAt(double frame, cn::Undo& undo) {
  record(at("removeResults", frame));
  removeResults(frame, undo);
}

// An empty result can mean either no key at this frame or a key stored with no arguments.
std::vector<double> TrailAdapter::faceModelArgsAt(double frame) const {
  const auto it = argsKeys.find(frame);
  return it != argsKeys.end() ? it->second : std::vector<double>{};
}

void TrailAdapter::setFaceModelArgsAt(double frame, const std::vector<double>& args,
                                      cn::Undo& undo) {
  record(at("setArgs", frame));
  argsKeys[frame] = args;
  DD::Image::Knob* k = knob("ModelEmotionsStorageKnob");
  undo.addKnob(*k);
  // The knob holds the number of arguments rather than their values, so 12 arguments are keyed as
  // 12.
  k->set_value_at(double(args.size()), frame);
}

boost::any& TrailAdapter::getStored(const std::string& key,
                                    const boost::function<boost::any()>& make) {
  // The store pointer is filled in by knobs(), so this must not be called before the knobs exist.
  return cn::getStored(*n->store, key, make);
}

std::optional<edges::KeyFrameData> TrailAdapter::loadEdjustingKeyFrameDataAt(int) {
  return std::nullopt;
}

void TrailAdapter::setCameraFocalLengthKeyAt(double frame) {
  knob("focal_length")->set_key(frame);
}
void TrailAdapter::removeCameraFocalLengthKeyAt(double frame) {
  knob("focal_length")->remove_key_at(frame);
}
// Keys the pose knobs alone; the focal length has its own pair of calls above.
void TrailAdapter::setKeysAt(double frame, cn::Undo& undo) {
  for (const char* name : {"translate", "rotate"}) {
    DD::Image::Knob* k = knob(name);
    undo.addKnob(*k);
    k->set_key(frame);
  }
}
// Removes more than setKeysAt sets: focal, expression and bone results at the frame go too.
void TrailAdapter::removeKeysAt(double frame, cn::Undo& undo) { removeResults(frame, undo); }

cn::DrawingDisabler TrailAdapter::guard(int i) {
  // The peak counts the disabler about to be made: with guards[i] at 1, it becomes at least 2. It
  // is never lowered here, so a test can still read it after the guards are released.
  maxGuards[i] = std::max(maxGuards[i], guards[i] + 1);
  return cn::DrawingDisabler(guards[i]);
}

// ---- node ----

namespace {
boost::shared_ptr<TrailAdapter> makeAdapter() {
  auto a = boost::make_shared<TrailAdapter>();
  // The setup is copied, so later changes to the pending one do not reach this node.
  a->setup = TrailSetup::next();
  a->scene = makeScene(a->setup.geo, a->setup.bones);
  return a;
}
}  // namespace

TrailNode::TrailNode(DD::Image::Node* node) : TrailNode(node, makeAdapter()) {}

// The components receive the adapter while its node pointer is still null, so they must not call
// adapter methods that use the node from their constructors. The starting focal value comes from
// the projection and has to be set before knobs() binds it.
TrailNode::TrailNode(DD::Image::Node* node, boost::shared_ptr<TrailAdapter> a)
    : Op(node), adapter(a), keys(a), precalc(a), controller(a) {
  a->n = this;
  focal = a->setup.projection[0][0];
}

// The knob names are a contract with the adapter, which finds them by string. The order of the
// modes matters as well, because "varying" must keep index 2 for focal values to be keyed.
void TrailNode::knobs(DD::Image::Knob_Closure& f) {
  warnings().knobs(f);
  store = cn::customKnob<cn::KeyValueStorageKnob>(f, "_trail_key_value_storage");
  keys.processKeyFrameKnobs(f);
  precalc.processAnalysisKnobs(f);
  DD::Image::XYZKnob(f, "translate");
  DD::Image::XYZKnob(f, "rotate");
  DD::Image::FloatKnob(f, &focal, "focal_length");
  static const char* const modes[] = {"constant", "estimated", "varying", nullptr};
  DD::Image::EnumerationKnob(f, &focalMode, modes, "focal_length_mode");
  DD::Image::FloatKnob(f, &argsKnob, "ModelEmotionsStorageKnob");
  controller.processTrackingKnobs(f);
  controller.processFocalLengthKnobs(f);
  controller.processSmoothingKnobs(f);
}

// The first component that handles the knob ends the chain, so the controller takes precedence
// over the analysis component and the warnings.
int TrailNode::knob_changed(DD::Image::Knob* k) {
  if (controller.knob_changed(k)) return 1;
  if (precalc.knob_changed(k)) return 1;
  if (warnings().knobChanged(k)) return 1;
  return 0;
}

// Created on first use and then kept, so the returned reference stays good for the node's
// lifetime.
cn::WarningsManager& TrailNode::warnings() {
  if (!warnings_) warnings_ = cn::WarningsManager::getWarningsManagerForNode(*this);
  return *warnings_;
}

// The new scene is in place before the callbacks run, so a callback that asks the adapter for the
// scene sees the same one it is passed. Existing bone keys stay in the map.
void TrailNode::setBones(int bones) {
  adapter->scene = makeScene(adapter->setup.geo, bones);
  for (auto& cb : adapter->sceneCallbacks) cb(adapter->scene);
}

void TrailNode::addKeyframe(double frame, const glm::mat4& model) {
  cn::Undo undo;
  keys.setKeyAt(frame, undo);
  adapter->setGlobalTransformationMatAt(frame, model, undo);
  // Empties the whole log, including earlier entries, so a test then sees just the calls made
  // after its preparation.
  adapter->calls.clear();
}

namespace {
DD::Image::Op* create(DD::Image::Node* node) { return new TrailNode(node); }
// Constructing this static object registers the op when the program loads; its name must match
// what Class() returns.
const DD::Image::Op::Description description("TrailTest", create);
}  // namespace

}  // namespace trackers::test
