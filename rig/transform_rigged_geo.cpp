/*
 * Turns a source's rigged geometry and a set of keyable knobs into a posed scene, and supplies the
 * hashes that show when that result has changed. Scene reads go through recalculateSceneAt, which
 * compares a hash of the source and scale with the one stored in the scene holder knob and reloads
 * only when they differ; a posed read then loads the frame's knob values into the held scene. Pose
 * setters write through the same knob, and the next posed read picks their values up. The scene
 * holder knob section therefore has to be processed before the pose or the scene is used.
 */
#include "rig/transform_rigged_geo.h"

#include <cstring>
#include <utility>

#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/custom_knob.h"
#include "host/framework/undo.h"
#include "ndk/Knob.h"
#include "ndk/Knobs.h"
#include "rig/scene_holder_knob.h"

namespace rrg {
namespace {

constexpr const char* kUnbreakTooltip =
    "\"Unbreaks\" rotation making it continious and removing 360 degrees jumps.";

void appendMatrix(DD::Image::Hash& hash, const glm::mat4& m) {
  // Sixteen floats column by column, as glm stores them.
  hash.append(&m[0][0], sizeof(float) * 16);
}

}  // namespace

TransformRiggedGeo::TransformRiggedGeo(boost::shared_ptr<TransformRiggedGeoI> adapter)
    : adapter_(std::move(adapter)), scaledBones_(std::make_unique<rg::ScaledBonesCache>()) {}

// Defined here because the header only forward declares ScaledBonesCache, and unique_ptr needs the
// complete type to delete it.
TransformRiggedGeo::~TransformRiggedGeo() = default;

void TransformRiggedGeo::setScaleChangeCallback(const ScaleChangeCallback& callback) {
  scaleChangeCallback_ = callback;
}

// A callback must not register another one while it runs: recalculateSceneAt is then iterating
// this vector, and push_back may reallocate it.
void TransformRiggedGeo::addSceneChangeCallback(const SceneChangeCallback& callback) {
  sceneChangeCallbacks_.push_back(callback);
}

// Hands out a writable knob from a const method, so the const getters can share it. A missing knob
// becomes an exception here instead of a null dereference in each caller.
SceneHolderKnob& TransformRiggedGeo::knob() const {
  if (!sceneHolderKnob_)
    throw std::logic_error("rig transform used before its knobs were declared");
  return *sceneHolderKnob_;
}

// ---- Knobs ----

void TransformRiggedGeo::processSceneHolderKnobs(DD::Image::Knob_Closure& f) {
  // The pointer changes only when a knob comes back, so a pass that yields null keeps the one
  // found earlier.
  if (SceneHolderKnob* k = cn::customKnob<SceneHolderKnob>(f, "scene_holder")) sceneHolderKnob_ = k;
}

void TransformRiggedGeo::processResultKnobs(DD::Image::Knob_Closure& f, bool showFixControls) {
  if (sceneHolderKnob_) sceneHolderKnob_->processResultKnobs(f, showFixControls);
  DD::Image::TextKnob(f, " ");
  DD::Image::ButtonKnob(f, "unbreak_rotation", "unbreak rotation");
  DD::Image::Tooltip(f, kUnbreakTooltip);
  // Storing passes: remember the value "scale" had before it last changed,
  // so that knob_changed can rescale the bone translations by new / old.
  // The host may store the knob values several times before it calls
  // knob_changed, so only a pass that changes the value moves it.
  const float stored = scale_;
  DD::Image::FloatKnob(f, &scale_, "scale", "scale");
  // Going from 1 to 2, the first storing pass sets previousScale_ to 1; a repeated pass finds
  // stored and scale_ both 2 and leaves that 1 in place for knob_changed.
  if (!f.makeKnobs() && scale_ != stored) previousScale_ = stored;
  DD::Image::SetRange(f, 0.01, 100.0);
  DD::Image::SetFlags(f, DD::Image::Knob::FORCE_RANGE | DD::Image::Knob::LOG_SLIDER);
  DD::Image::Tooltip(f, "Specify scale for result.");
  // One constant scale lets a single new / old ratio apply to the translations at every key.
  DD::Image::SetFlags(f, DD::Image::Knob::NO_ANIMATION);
}

void TransformRiggedGeo::processColorsSetupKnobs(DD::Image::Knob_Closure& f) {
  if (sceneHolderKnob_) sceneHolderKnob_->processColorSetupKnobs(f);
}

bool TransformRiggedGeo::knob_changed(DD::Image::Knob* k) {
  if (!k) return false;
  if (sceneHolderKnob_ && sceneHolderKnob_->knob_changed(k)) return true;
  if (k->name() == "unbreak_rotation") {
    unbreakRotation();
    return true;
  }
  if (k->name() == "scale") {
    // The rescaled translations are part of the recorded undo, so undo and redo restore them
    // themselves; multiplying here as well would apply the ratio twice.
    if (!DD::Image::Knob::doingUndoRedo()) {
      cn::Undo undo;
      const float previous = previousScale_;
      // A second change event for the same value must not rescale again.
      previousScale_ = scale_;
      // With 1 changed to 2 this passes (1, 2); a repeated event passes (2, 2), a ratio of 1. The
      // callback must be set by now, since calling an empty boost::function throws.
      scaleChangeCallback_(previous, scale_, undo);
    }
    return true;
  }
  return false;
}

// ---- Scene ----

DD::Image::Hash TransformRiggedGeo::inputGeometryHashWithScaleAt(double frame) {
  DD::Image::Hash h;
  for (int g = 0; g < DD::Image::Group_Last; ++g) h.append(adapter_->inputGeometryHashAt(frame, g));
  h.append(scale_);
  return h;
}

void TransformRiggedGeo::recalculateSceneAt(double frame) {
  SceneHolderKnob& holder = knob();
  adapter_->validateInput();
  const DD::Image::Hash h = inputGeometryHashWithScaleAt(frame);
  lastInputHash_ = h;
  if (h == holder.sceneSourceHash()) return;
  rg::RiggedGeo geometry;
  glm::mat4 matrix(1.0f);
  // A source that throws (an unreadable list) leaves the held scene and its
  // source hash as they were: the next check tries again.
  adapter_->inputGeometryAt(frame, geometry, matrix);
  // A source that already carries the scale must not be scaled again. The scale is in the hash
  // either way, so changing it still causes a rebuild.
  const float factor = adapter_->inputGeoScaled() ? 1.0f : scale_;
  if (factor != 1.0f) geometry.applyScale(factor, scaledBones_.get());
  holder.onSceneReloaded(rg::SceneHolder(std::move(geometry), matrix), {});
  // Stored before the callbacks run, so a callback that asks for the same unchanged scene finds
  // equal hashes and returns early instead of rebuilding recursively.
  holder.setSceneSourceHash(h);
  ++rebuilds_;
  for (const auto& callback : sceneChangeCallbacks_) callback(holder.getScene());
}

// Loads no knob values, so the bones may still hold the pose of whichever frame was loaded last.
// Use sceneHolderAt when the pose matters.
const rg::SceneHolder& TransformRiggedGeo::sceneHolder() {
  recalculateSceneAt(adapter_->defaultSceneReadFrame());
  return knob().getScene();
}

// The reference is to the scene held in the knob, not to a copy: a later call for another frame
// changes the pose seen through it. The rebuild check comes first because a reload resets the
// pose.
const rg::SceneHolder& TransformRiggedGeo::sceneHolderAt(double frame) {
  recalculateSceneAt(frame);
  knob().loadTransformsToSceneHolder(frame);
  return knob().getScene();
}

const rg::Geo& TransformRiggedGeo::transformedGeoAt(double frame) {
  return sceneHolderAt(frame).transformedGeo();
}

// ---- Hashes ----

void TransformRiggedGeo::appendAt(double frame, DD::Image::Hash& hash) {
  knob().append(hash, frame);
}

DD::Image::Hash TransformRiggedGeo::tableHashAt(double frame) const {
  DD::Image::Hash t;
  // The table's own rows only; the global transform stays out.
  knob().TransformationsTableKnob::append(t, frame);
  return t;
}

void TransformRiggedGeo::applyGeometryTransformHash(
    double frame, const boost::function<DD::Image::Hash&(DD::Image::GroupType)>& hashOf) const {
  if (!hashOf) throw boost::bad_function_call();
  const DD::Image::Hash t = tableHashAt(frame);
  // Bone poses alter the points and also the per-point normals, which is why two groups take the
  // table hash.
  hashOf(DD::Image::Group_Points).append(t);
  hashOf(DD::Image::Group_Attributes).append(t);
  hashOf(DD::Image::Group_Points).append(scale_);
}

void TransformRiggedGeo::getGeometryHashAt(double frame) {
  // Called for its check alone: a missing knob throws before any of the node's hashes is touched.
  knob();
  adapter_->validateInput();
  // Plain assignment starts each group afresh from the source, so this loop has to run before the
  // appends below or it would wipe them out.
  for (int g = 0; g < DD::Image::Group_Last; ++g)
    adapter_->hash(g) = adapter_->inputGeometryHashAt(frame, g);
  // Points are written in the source's space: its matrix moves them.
  adapter_->hash(DD::Image::Group_Points)
      .append(adapter_->inputGeometryHashAt(frame, DD::Image::Group_Matrix));
  applyGeometryTransformHash(
      frame, [this](DD::Image::GroupType g) -> DD::Image::Hash& { return adapter_->hash(g); });
  // The global transform enters only the matrix group, so a change to it leaves the points and
  // attributes hashes as they were.
  appendMatrix(adapter_->hash(DD::Image::Group_Matrix), globalTransformationMatAt(frame));
}

DD::Image::Hash TransformRiggedGeo::singleGeometryHashAt(double frame) {
  knob();
  adapter_->validateInput();
  DD::Image::Hash h = inputGeometryHashWithScaleAt(frame);
  // Every group maps to the same hash, so h takes in the source groups, scale, table, table and
  // scale, in that order. The repeats are harmless as long as the order stays fixed.
  applyGeometryTransformHash(frame, [&h](DD::Image::GroupType) -> DD::Image::Hash& { return h; });
  return h;
}

// ---- Transforms ----

TransformRiggedGeo::Transform TransformRiggedGeo::globalTransformationAt(double frame) const {
  return knob().getGlobalRotRadAndTrAt(frame);
}

glm::mat4 TransformRiggedGeo::globalTransformationMatAt(double frame) const {
  return math::toMat4(globalTransformationAt(frame));
}

void TransformRiggedGeo::setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                                   const glm::vec3& translation, cn::Undo& undo) {
  // Recorded before the write, so that the undo holds the old values. The overload without an undo
  // records nothing and leaves that to its caller.
  knob().addToUndo(undo);
  setGlobalTransformationAt(frame, rotation, translation);
}

void TransformRiggedGeo::setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                                   const glm::vec3& translation) {
  knob().setGlobalRotAndTrAt(rotation, translation, frame);
}

void TransformRiggedGeo::setGlobalTransformationMatAt(double frame, const glm::mat4& m,
                                                      cn::Undo& undo) {
  knob().addToUndo(undo);
  setGlobalTransformationMatAt(frame, m);
}

void TransformRiggedGeo::setGlobalTransformationMatAt(double frame, const glm::mat4& m) {
  // Only rotation and translation reach the knobs, so any scale or shear in the matrix is dropped.
  const auto [rotation, translation] = math::toEulerAnglesAndTranslation(m);
  setGlobalTransformationAt(frame, rotation, translation);
}

TransformRiggedGeo::Transform TransformRiggedGeo::boneTransformationAt(double frame,
                                                                       std::size_t bone) const {
  return knob().getBoneRotRadAndTrAt(bone, frame);
}

glm::mat4 TransformRiggedGeo::boneTransformationMatAt(double frame, std::size_t bone) const {
  return math::toMat4(boneTransformationAt(frame, bone));
}

void TransformRiggedGeo::setBoneTransformationAt(double frame, std::size_t bone,
                                                 const glm::vec3& rotation,
                                                 const glm::vec3& translation, cn::Undo& undo) {
  knob().addToUndo(undo);
  knob().setBoneRotAndTrAt(bone, rotation, translation, frame);
}

void TransformRiggedGeo::setBoneTransformationMatAt(double frame, std::size_t bone,
                                                    const glm::mat4& m, cn::Undo& undo) {
  const auto [rotation, translation] = math::toEulerAnglesAndTranslation(m);
  setBoneTransformationAt(frame, bone, rotation, translation, undo);
}

// The bone count comes from the scene at the default read frame, while the values are read at the
// requested frame. Three bones give four entries, with bone 0 at index 1.
std::vector<TransformRiggedGeo::Transform> TransformRiggedGeo::allTransformationsAt(double frame) {
  std::vector<Transform> result{globalTransformationAt(frame)};
  recalculateSceneAt(adapter_->defaultSceneReadFrame());
  const std::size_t bones = knob().getScene().getBonesCount();
  result.reserve(1 + bones);
  for (std::size_t b = 0; b < bones; ++b) result.push_back(boneTransformationAt(frame, b));
  return result;
}

// Reads the source's initial local transforms, not the posed ones, and writes them to the bone
// table at this frame. The global transform is left alone.
void TransformRiggedGeo::loadInitialBoneTransforms(double frame, cn::Undo& undo) {
  recalculateSceneAt(frame);
  const rg::SceneHolder& scene = sceneHolderAt(frame);
  for (std::size_t b = 0; b < scene.getBonesCount(); ++b) {
    const auto [rotation, translation] =
        math::toEulerAnglesAndTranslation(scene.getInitialBoneLocalTransform(b));
    knob().addToUndo(undo);
    knob().setBoneRotAndTrAt(b, rotation, translation, frame);
  }
}

// Walks the key frames in list order and adjusts each rotation against the one before it, so the
// keys need to be in time order. The first key is the reference and is never rewritten; with a
// single key nothing changes.
void TransformRiggedGeo::unbreakRotation() {
  cn::Undo undo;
  DD::Image::KnobChangeGroup group;
  const std::vector<double> keys = knobsKeyFrames();
  if (keys.empty()) return;
  std::vector<Transform> previous = allTransformationsAt(keys[0]);
  for (std::size_t k = 1; k < keys.size(); ++k) {
    std::vector<Transform> current = allTransformationsAt(keys[k]);
    // Stops at the shorter vector in case the bone count differs between the two reads.
    for (std::size_t i = 0; i < current.size() && i < previous.size(); ++i) {
      current[i].first = math::unbreakRotation(previous[i].first, current[i].first);
      knob().addToUndo(undo);
      // Entry 0 is the global transform, so entry 3 is written to bone 2. The translation goes
      // back as it was read, because the setters take both parts together.
      if (i == 0)
        knob().setGlobalRotAndTrAt(current[i].first, current[i].second, keys[k]);
      else
        knob().setBoneRotAndTrAt(i - 1, current[i].first, current[i].second, keys[k]);
    }
    // Carries the corrected rotations forward, so an offset added at one key also shifts the
    // reference for the next. Comparing with the original values would move the jump along instead
    // of removing it.
    previous = std::move(current);
  }
}

// ---- Keys ----

std::vector<double> TransformRiggedGeo::knobsKeyFrames() const {
  return knob().getAllKnobKeyFrames();
}

bool TransformRiggedGeo::isGlobalTransformationKeyAt(double frame) const {
  return knob().isGlobalTransformationKeyAt(frame);
}

void TransformRiggedGeo::setGlobalTransformationKeyAt(double frame, cn::Undo& undo) {
  knob().addToUndo(undo);
  knob().setGlobalTransformationKeyAt(frame);
}

// The undo entry has to come first, while the keys still exist.
void TransformRiggedGeo::removeAllKeysAt(double frame, cn::Undo& undo) {
  knob().addToUndo(undo);
  knob().removeAllKeysAt(frame);
}

std::vector<bool> TransformRiggedGeo::fixedDoF() const {
  return knob().getTransformationsFixedFlags();
}

// ---- Scale ----

void TransformRiggedGeo::onScaleChangeCallback(float previousScale, float scale, cn::Undo& undo) {
  // Guards the division below. Otherwise a change from 2 to 3 multiplies every translation by 1.5,
  // keeping the pose in proportion to the rescaled geometry.
  if (previousScale == 0.0f) return;
  knob().multiplyAllTranslationsBy(scale / previousScale, undo);
}

}  // namespace rrg
