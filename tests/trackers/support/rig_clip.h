#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include "core/rigged/scene_holder.h"
#include "tests/tracking/executor/support/rendered_clip.h"

namespace trackers::test {

// assimp-testmodels' skinned FBX: a long body on two chains of seven bones.
constexpr const char* kRigPath = "/usr/share/assimp/models/FBX/animation_with_skeleton.fbx";

// The rigged FBX rendered as the tracking tests' rigged clip is: textured
// with the photograph fixed to its rest surface (repeated three times
// along the body, whose length is some 35 times its thickness), on a plain
// grey background, turning and drifting along the rigged clip's
// trajectory (scaled to the body's size) while two bones, the sixth of
// each chain ("Bone.005" and "Bone.012"), turn about their own z axes by up
// to `maxBoneDeg` in opposite senses, eased like the global motion; every
// other bone keeps its rest transform. The rig is read as "ReadRiggedGeo"
// reads it, in the file's units, without its animation. The body's centre
// sits `options.depth` bounding radii from the camera. Of the options only
// the size, frame count, focal length, depth, start angles and total
// rotation apply.
struct RigClip {
  // geo: the rest geometry; models: the global transforms; projections:
  // near and far planes at 0.1 and 100 radii.
  ot::tracking::test::RenderedClip clip;
  rg::SceneHolder holder;  // rest pose
  std::array<std::size_t, 2> bones{};
  // Truth, per frame: the animated bones' local transforms (boneParentFromBone).
  std::vector<std::array<glm::mat4, 2>> boneLocals;
  float radius = 0.0f;  // of the rest geometry's bounding box
};
RigClip renderRigClip(const ot::tracking::test::ClipOptions& options, double maxBoneDeg);

}  // namespace trackers::test
