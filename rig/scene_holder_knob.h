#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/rigged/scene_holder.h"
#include "ndk/Hash.h"
#include "rig/animation.h"
#include "rig/transformations_table_knob.h"

namespace DD::Image {
class GeometryList;
class ViewerContext;
}  // namespace DD::Image

namespace rg {
class BonesTree;
}  // namespace rg

namespace rrg {

// Declares "animation_name" (menu of the scene's animations, storage
// `selectedAnimation`) and the "animation_load" button.
void configureAnimationLoadingKnobs(DD::Image::Knob_Closure& f, int& selectedAnimation);

// The knob that holds a node's rigged scene and the host knobs that pose
// it: the global `translate` and `rotate` (degrees; always animated, so each
// value written at a frame is a key), six global fixed flags, the bone table
// of its base, and the animation menu. It shows nothing itself and writes
// nothing to the script: the scene, the bone-to-row map and the animations
// are rebuilt from the node's source.
//
// Rows follow a depth-first walk of the bone forest. On a new scene a bone
// keeps the row (keys, flags) that carries its name, wherever that row was;
// rows of bones that are gone are deleted. Bone indices that have no row are
// ignored by every operation that takes one (nothing is read or written).
//
// Host UI thread only; abstract (SceneHolderKnob adds the viewer part).
class BaseSceneHolderKnob : public TransformationsTableKnob {
 public:
  BaseSceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name);
  ~BaseSceneHolderKnob() override;

  void append(DD::Image::Hash& hash, double frame) override;
  void addToUndo(cn::Undo& undo) override;
  void addToUndo() override;
  void stopAddToUndo() override;
  bool knob_changed(DD::Image::Knob* knob) override;
  void onTableKnobModified(const std::set<int>& changedRows,
                           const std::vector<int>& selectedRows) override;

  void processBaseSceneHolderKnobs(DD::Image::Knob_Closure& f, bool showFixControls);

  const rg::SceneHolder& getScene() const { return scene_; }
  const std::vector<rg::Animation>& animations() const { return animations_; }
  void onSceneReloaded(rg::SceneHolder scene, const std::vector<rg::Animation>& animations);
  void clear();
  // Poses the scene at the frame and writes it in the rig layout.
  void createGeometry(DD::Image::GeometryList& list, double frame);
  // The same, for a list that createGeometry filled from this same scene
  // (sceneRevision() unchanged since): only the posed values are rewritten
  // when the layout still fits, else the whole list is written.
  void updateGeometry(DD::Image::GeometryList& list, double frame);
  // Counts the scenes taken over (onSceneReloaded, clear).
  unsigned sceneRevision() const { return sceneRevision_; }
  // What the held scene was built from, as the owner that handed it over
  // recorded it (the rig-transform component's rebuild hash). Every op
  // copy of a node shares this knob, so a copy compares its own rebuild
  // hash with this one: equal means the held scene is the one it would
  // build. Each onSceneReloaded resets it to the empty hash (all bits set).
  const DD::Image::Hash& sceneSourceHash() const { return sceneSourceHash_; }
  void setSceneSourceHash(const DD::Image::Hash& hash) { sceneSourceHash_ = hash; }
  void loadTransformsToSceneHolder(double frame);

  std::pair<glm::vec3, glm::vec3> getGlobalRotRadAndTrAt(double frame) const;
  void setGlobalRotAndTrAt(const glm::vec3& rotation, const glm::vec3& translation, double frame);
  void setGlobalTransformationKeyAt(double frame);
  void removeAllKeysAt(double frame);
  bool isGlobalTransformationKeyAt(double frame) const;
  std::vector<double> getAllKnobKeyFrames() const;
  std::vector<bool> getTransformationsFixedFlags() const;
  std::pair<glm::vec3, glm::vec3> getBoneRotRadAndTrAt(std::size_t bone, double frame) const;
  void setBoneRotAndTrAt(std::size_t bone, const glm::vec3& rotation,
                         const glm::vec3& translation, double frame);
  glm::mat4 getBoneGlobalTransform(std::size_t bone) const;
  void moveBoneTo(std::size_t bone, const glm::mat4& target);
  void selectTableRowByBoneIdx(std::size_t bone);
  void loadAnimation();
  void rewriteBonesDataRec(const rg::BonesTree& tree, int& nextRow, double frame,
                           std::string prefix);
  void onSceneReloadedProcessAnimations();

  // The row of a bone, or none (checked lookup; no entry is made).
  std::optional<int> rowOfBone(std::size_t bone) const;

 protected:
  DD::Image::Knob* rotateKnob_ = nullptr;
  DD::Image::Knob* translateKnob_ = nullptr;
  DD::Image::Knob* animationName_ = nullptr;
  DD::Image::Knob* animationLoad_ = nullptr;
  rg::SceneHolder scene_;

 private:
  double outputFrame() const;
  double uiFrame() const;

  std::map<std::size_t, int> boneRows_;
  unsigned sceneRevision_ = 0;
  DD::Image::Hash sceneSourceHash_;
  std::vector<rg::Animation> animations_;
  int selectedAnimation_ = 0;
  bool globalFixed_[6] = {false, false, false, false, false, false};
};

// The scene holder with the skeleton in the 3D viewer: a pivot per bone and
// one for the global transform, lines from each bone to its children, the
// bone names. A click on a pivot (or selecting one table row) attaches the
// axis knob "current_transform_" there; dragging its handle rewrites the
// bone's (or the global) transform at the frame, recorded in the undo
// history of the bone table, `rotate` and `translate` only.
class SceneHolderKnob : public BaseSceneHolderKnob {
 public:
  // Index standing for the global transform where a bone index is taken.
  static constexpr std::size_t TRANSFORM_GLOBAL = 0x7FFFFFFF;

  class AxisTransformInfo {
   public:
    void start(double frame, std::size_t idx) {
      active_ = true;
      frame_ = frame;
      idx_ = idx;
    }
    void stop() { active_ = false; }
    bool active() const { return active_; }
    double frame() const { return frame_; }
    std::size_t idx() const { return idx_; }

   private:
    bool active_ = false;
    double frame_ = 0.0;
    std::size_t idx_ = 0;
  };

  SceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name);
  ~SceneHolderKnob() override;

  const char* Class() const override { return "BonesTransformationControls"; }
  bool build_handle(DD::Image::ViewerContext* ctx) override;
  void draw_handle(DD::Image::ViewerContext* ctx) override;
  bool knob_changed(DD::Image::Knob* knob) override;
  void onTableKnobModified(const std::set<int>& changedRows,
                           const std::vector<int>& selectedRows) override;

  void processResultKnobs(DD::Image::Knob_Closure& f, bool showFixControls) {
    processBaseSceneHolderKnobs(f, showFixControls);
  }
  void processColorSetupKnobs(DD::Image::Knob_Closure& f);

  void startAxisTransform(std::size_t idx);
  void stopAxisTransform();
  const AxisTransformInfo& axisTransform() const { return axisTransform_; }
  DD::Image::Knob* axisKnob() const { return axisKnob_; }

  void drawBonesTree(const rg::BonesTree& tree, DD::Image::ViewerContext* ctx,
                     const glm::vec3* parentPosition);
  static bool axisControlsCallback(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index);
  static bool fieldCallback(DD::Image::ViewerContext* ctx, DD::Image::Knob* knob, int index);

 private:
  AxisTransformInfo axisTransform_;
  DD::Image::Knob* axisKnob_ = nullptr;
  float bonePivotsColor_[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  float boneJoiningColor_[4] = {1.0f, 1.0f, 1.0f, 0.7f};
  float boneNamesColor_[4] = {1.0f, 0.0f, 0.0f, 1.0f};
};

}  // namespace rrg
