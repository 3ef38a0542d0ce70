#pragma once

#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "ndk/OutputContext.h"
#include "pins/projector.h"
#include "pins/stakerig_i.h"

namespace pinstest {

// A StakerigI that records the writes it receives (with the undo step each
// joined) and answers reads from plain fields. A posable one also applies
// the pose writes, as a rig node does: the global pair sets `global`
// (model = T(t) Rz Ry Rx), a bone pair sets the bone's local transform in
// `scene`, and the geometry is the scene's skinned geometry.
class FakeStakerig : public sr::StakerigI {
 public:
  struct Write {
    std::string what;
    double frame;
    const cn::Undo* undo;
  };

  DD::Image::OutputContext context{12.0};
  glm::mat4 global{1.0f};
  glm::mat4 view{1.0f};
  glm::mat4 inverseView{1.0f};
  glm::mat4 projection{1.0f};
  Box box{glm::vec3(-1.0f), glm::vec3(1.0f)};
  std::vector<Write> writes;
  rg::SceneHolder scene;
  rg::Geo geo;
  std::vector<bool> fixed;
  Transformations pose;
  float focal = 0.0f;
  std::vector<float> focalSets;
  std::vector<double> keyFrames;
  std::vector<double> knobKeyFrames;
  bool posable = false;
  // The test node draws `geo` under the pose into the viewer's depth buffer
  // before the pins.
  bool drawsGeometry = false;

  const DD::Image::OutputContext& uiContext() const override { return context; }
  DD::Image::Op* op() override { return nullptr; }
  const DD::Image::Op* op() const override { return nullptr; }
  std::vector<double> knobsKeyFrames() const override { return knobKeyFrames; }
  void setGlobalTransformationAt(double frame, const glm::vec3& r, const glm::vec3& t, cn::Undo& u) override {
    if (posable) {
      if (!pose.empty()) pose[0] = {r, t};
      global = math::toMat4(r, t);
    }
    writes.push_back({"global", frame, &u});
  }
  void setGlobalTransformationMatAt(double frame, const glm::mat4& m, cn::Undo& u) override {
    global = m;
    if (posable && !pose.empty()) pose[0] = math::toEulerAnglesAndTranslation(m);
    writes.push_back({"globalMat", frame, &u});
  }
  Transformations allTransformationsAt(double) override { return pose; }
  glm::mat4 globalTransformationMatAt(double) const override { return global; }
  void setBoneTransformationAt(double frame, std::size_t bone, const glm::vec3& r, const glm::vec3& t,
                               cn::Undo& u) override {
    if (posable && bone + 1 < pose.size()) {
      pose[bone + 1] = {r, t};
      scene.setBoneTransformation(bone, math::toMat4(r, t));
    }
    writes.push_back({"bone", frame, &u});
  }
  void loadInitialBoneTransforms(double frame, cn::Undo& u) override {
    writes.push_back({"initialBones", frame, &u});
  }
  const rg::SceneHolder& sceneHolder() override { return scene; }
  const rg::Geo& transformedGeoAt(double) override { return posable ? scene.transformedGeo() : geo; }
  std::vector<bool> fixedDoF() const override { return fixed; }
  float cameraFocalLengthAt(double) const override { return 0.0f; }
  float prevCameraFocalLength() const override { return 0.0f; }
  // The focal length is the projection's [0][0] and [1][1].
  void setCameraFocalLength(float f) override {
    projection[0][0] = f;
    projection[1][1] = f;
    focalSets.push_back(f);
  }
  void setCameraFocalLengthAt(double, float) override {}
  void setCameraFocalLengthAt(double frame, float f, cn::Undo& u) override {
    focal = f;
    writes.push_back({"focal", frame, &u});
  }
  int cameraFocalLengthMode() const override { return 0; }
  glm::mat4 cameraViewMatAt(double) const override { return view; }
  glm::mat4 cameraInverseViewMatAt(double) const override { return inverseView; }
  glm::mat4 cameraProjMatAt(double) const override { return projection; }
  Box transformedGeoBBox() override { return box; }
  bool backFaceCulling() const override { return false; }
  void setKeyAt(double frame, cn::Undo& u) override { writes.push_back({"key", frame, &u}); }
  std::vector<double> allKeyFrames() const override { return keyFrames; }
  void addSceneChangeCallback(const SceneChangeCallback&) override {}
};

// Projects through a fake's current pose and camera onto its geometry, at
// any frame.
class FakeStakerigProjector : public sr::Projector {
 public:
  explicit FakeStakerigProjector(const FakeStakerig& t) : t_(t) {}
  bool getSurfacePoint(double, const rg::SurfacePoint& sp, glm::vec3& out) const override {
    return rg::getSurfacePoint(t_.geo, sp, out);
  }
  cn::scene::Mvp getMvp(double) const override {
    cn::scene::Mvp m;
    m.model = t_.global;
    m.view = t_.view;
    m.inverseView = t_.inverseView;
    m.projection = t_.projection;
    return m;
  }

 private:
  const FakeStakerig& t_;
};

}  // namespace pinstest
