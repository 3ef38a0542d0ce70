#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "ndk/Geometry.h"
#include "ndk/Hash.h"
#include "rig/transform_rigged_geo_i.h"

namespace DD::Image {
class Knob;
class Knob_Closure;
}  // namespace DD::Image

namespace cn {
class Undo;
}  // namespace cn

namespace rg {
class Geo;
class SceneHolder;
class ScaledBonesCache;
}  // namespace rg

namespace rrg {

class SceneHolderKnob;

// The rig-transform component: the rigged geometry a node works on, taken
// from the node's source (through TransformRiggedGeoI), scaled by "scale",
// held in the scene holder knob "scene_holder" and posed by keyable knobs:
// the global `rotate` (degrees) and `translate`, and one local transform per
// bone in the bone table. Solvers, trackers, the viewer and the node's
// geometry output all read and write the pose through it.
//
// Transforms cross this interface as (Euler x, y, z in radians,
// translation), composed by math::toMat4. Bones are addressed by their index
// in the scene's rigged geometry. A pose vector has the global transform
// first, then every bone in index order.
//
// The scene is rebuilt lazily: whenever a call that needs it finds that the
// rebuild hash (the source's six group hashes at the frame, then the scale)
// differs from the one the held scene was built from. That hash is kept in
// the knob, which all op copies of the node share, so copies at different
// frames of an unchanged source share one scene, and a copy never poses a
// scene another copy built from different input. A rebuild resets the
// scene to the source's own bone transforms; the table keeps the rows that
// still match.
//
// Host thread only; no locks. The knob pointer is null until
// processSceneHolderKnobs; everything but construction, the callback
// setters and inputGeoScale needs it.
class TransformRiggedGeo {
 public:
  using Transform = std::pair<glm::vec3, glm::vec3>;
  using ScaleChangeCallback = boost::function<void(float, float, cn::Undo&)>;
  using SceneChangeCallback = boost::function<void(const rg::SceneHolder&)>;

  explicit TransformRiggedGeo(boost::shared_ptr<TransformRiggedGeoI> adapter);
  ~TransformRiggedGeo();
  TransformRiggedGeo(const TransformRiggedGeo&) = delete;
  TransformRiggedGeo& operator=(const TransformRiggedGeo&) = delete;

  // One callback; a second call replaces the first.
  void setScaleChangeCallback(const ScaleChangeCallback& callback);
  // Called, in registration order, after every scene rebuild.
  void addSceneChangeCallback(const SceneChangeCallback& callback);

  // ---- Knobs ----
  // "scene_holder"; must come before the two sections below.
  void processSceneHolderKnobs(DD::Image::Knob_Closure& f);
  // Global transform, bone table, animation menu, "unbreak_rotation" and
  // "scale" (with the fixed-flag controls when asked).
  void processResultKnobs(DD::Image::Knob_Closure& f, bool showFixControls);
  void processColorsSetupKnobs(DD::Image::Knob_Closure& f);
  // True when handled. While the host applies an undo or redo every knob
  // is claimed (the scene holder knob answers true), so nothing reacts to
  // the values the undo puts back.
  bool knob_changed(DD::Image::Knob* knob);

  // ---- Scene ----
  void recalculateSceneAt(double frame);
  // The scene as last loaded (rebuild check at the default frame).
  const rg::SceneHolder& sceneHolder();
  // The scene posed by the knobs at the frame (bones and global transform).
  const rg::SceneHolder& sceneHolderAt(double frame);
  // The geometry skinned by the frame's bone transforms, placed by the
  // source's transform; the knobs' global transform is not applied.
  const rg::Geo& transformedGeoAt(double frame);

  // ---- Hashes ----
  // The node's op hash part: every bone row's matrix, then the global
  // rotation and translation at the frame.
  void appendAt(double frame, DD::Image::Hash& hash);
  // Sets the node's six group hashes from the source's and the pose.
  void getGeometryHashAt(double frame);
  // The posed geometry in the source's space (no global transform).
  DD::Image::Hash singleGeometryHashAt(double frame);
  // The rebuild hash: the source's six group hashes, then the scale.
  DD::Image::Hash inputGeometryHashWithScaleAt(double frame);
  // Appends the bone-table hash at the frame to the points and attributes
  // hashes and the scale to the points hash. An empty hashOf throws
  // boost::bad_function_call.
  void applyGeometryTransformHash(
      double frame, const boost::function<DD::Image::Hash&(DD::Image::GroupType)>& hashOf) const;

  // ---- Transforms ----
  Transform globalTransformationAt(double frame) const;
  glm::mat4 globalTransformationMatAt(double frame) const;
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                 const glm::vec3& translation, cn::Undo& undo);
  void setGlobalTransformationAt(double frame, const glm::vec3& rotation,
                                 const glm::vec3& translation);
  void setGlobalTransformationMatAt(double frame, const glm::mat4& m, cn::Undo& undo);
  void setGlobalTransformationMatAt(double frame, const glm::mat4& m);
  Transform boneTransformationAt(double frame, std::size_t bone) const;
  glm::mat4 boneTransformationMatAt(double frame, std::size_t bone) const;
  void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& rotation,
                               const glm::vec3& translation, cn::Undo& undo);
  void setBoneTransformationMatAt(double frame, std::size_t bone, const glm::mat4& m,
                                  cn::Undo& undo);
  std::vector<Transform> allTransformationsAt(double frame);
  // Every bone back to the source's own transform at the frame.
  void loadInitialBoneTransforms(double frame, cn::Undo& undo);
  // Makes every rotation curve continuous over the union of key frames.
  void unbreakRotation();

  // ---- Keys ----
  std::vector<double> knobsKeyFrames() const;
  bool isGlobalTransformationKeyAt(double frame) const;
  void setGlobalTransformationKeyAt(double frame, cn::Undo& undo);
  void removeAllKeysAt(double frame, cn::Undo& undo);

  // Six global flags, then six per bone (rx, ry, rz, tx, ty, tz).
  std::vector<bool> fixedDoF() const;

  // ---- Scale ----
  float inputGeoScale() const { return scale_; }
  void onScaleChangeCallback(float previousScale, float scale, cn::Undo& undo);

  SceneHolderKnob* sceneHolderKnob() const { return sceneHolderKnob_; }
  // Scene rebuilds so far (for callers that cache by scene).
  std::uint64_t rebuildCount() const { return rebuilds_; }

 private:
  SceneHolderKnob& knob() const;
  DD::Image::Hash tableHashAt(double frame) const;

  boost::shared_ptr<TransformRiggedGeoI> adapter_;
  ScaleChangeCallback scaleChangeCallback_;
  std::vector<SceneChangeCallback> sceneChangeCallbacks_;
  float scale_ = 1.0f;
  float previousScale_ = 1.0f;
  // The rebuild hash of this copy's latest check.
  DD::Image::Hash lastInputHash_;
  std::uint64_t rebuilds_ = 0;
  SceneHolderKnob* sceneHolderKnob_ = nullptr;
  // The bones of the last rebuild as scaled by "scale": a rebuild from the
  // same (shared) bones of the read cache shares them again.
  std::unique_ptr<rg::ScaledBonesCache> scaledBones_;
};

}  // namespace rrg
