#pragma once

// The body modeller's test scene: assimp-testmodels' FBX rig (14 bones in
// two chains, 2464 points, about 7600 units wide and 210 deep) copied as
// the body file of a data directory, seen at three known poses with two
// bones turned, and pinned the way a user pins a photograph.

#include <cstddef>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "api/builder.h"
#include "core/geo/geo.h"
#include "core/rigged/rigged_geo.h"

namespace apitest {

extern const char* const kBodyRig;

// A data directory under `parent` whose "mh_rigged_man.fbx" is a copy of
// kBodyRig.
std::string bodyDataDir(const std::string& parent);
// The rig as the scene loader reads it.
const rg::RiggedGeo& fileRig();

// A 600 px pinhole camera to pixels of a 640 x 480 image (y up), depth
// from 10 to 100000.
glm::mat4 bodyCamera();

// A pose from Euler angles (radians) and a translation.
glm::mat4 pose(const glm::vec3& angles, const glm::vec3& translation);

// The bones the scene turns, and by how much.
constexpr std::size_t kTurned[2] = {12, 13};
constexpr float kTurnDeg = 20.0f;
glm::mat4 turned(const glm::mat4& local, const glm::vec3& axis);

// The flat point indices of a face's first three corners.
std::vector<std::size_t> faceIndices(const rg::Geo& geo, std::size_t face);

// The rotation between two bone transforms, degrees.
double boneErrorDeg(const glm::mat4& a, const glm::mat4& b);

// Three keyframes of the body at known poses, its bones kTurned turned by
// kTurnDeg; the builder starts from the rest bones and poses 3 degrees and
// a few per cent of the depth off. 15 pins per keyframe at the true
// projections of known surface points on the skin of the root and of the
// last bones of the second chain (the rig's bones are two chains, 0 to 6
// and 7 to 13; only the skins of bones 0, 3, 5, 10 to 13 follow one bone
// mostly).
struct BodyScene {
  std::vector<glm::mat4> trueBones = fileRig().localTransforms();
  // Views 45 degrees apart around the body and from above and below: the
  // body is flat (7600 wide, 210 deep), so one view says little of depth.
  glm::mat4 truePose[3] = {pose({0.5f, 0.8f, 0.0f}, {-300.0f, -100.0f, -12000.0f}),
                           pose({-0.4f, -0.8f, 0.05f}, {200.0f, 50.0f, -11000.0f}),
                           pose({0.9f, 0.0f, -0.1f}, {0.0f, -200.0f, -13000.0f})};
  glm::mat4 startPose[3];
  rg::Geo truth;

  BodyScene();

  // Faces whose three points follow mostly `bone` (or no turned bone when
  // `bone` is -1), in a seeded order.
  static std::vector<std::size_t> facesOf(int bone, unsigned seed);
};

// Pins keyframe k of the builder at the faces' centres: placed where the
// centre shows under the builder's current pose and bones, moved to where
// the pin's surface point shows on the truth. Returns the number placed.
std::size_t pinFaces(hx::detail::Builder& builder, int k, const BodyScene& scene,
                     const std::vector<std::size_t>& faces, std::size_t count);
// Keyframes 0, 1, 2 at the scene's start poses, 15 pins each; false when a
// keyframe took fewer.
bool pinBody(hx::detail::Builder& builder, const BodyScene& scene);
// The mean distance (pixels) between the builder's pins and their surface
// points on its posed body, over all keyframes.
double meanPinResidual(const hx::detail::Builder& builder);

}  // namespace apitest
