#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "core/geo/surface_point.h"
#include "core/rigged/scene_holder.h"
#include "core/scene/mvp.h"
#include "tests/support/random.h"

// Synthetic rigged geometry with known ground truth, for the rigged solver
// tests and benchmarks.
namespace test {

enum class Skeleton {
  Chain,      // bone i + 1 is the only child of bone i, all pointing up
  Branching,  // bone 0 with three chains below it (up, left, right)
};

struct RigOptions {
  Skeleton skeleton = Skeleton::Chain;
  std::size_t bones = 5;
  std::size_t trianglesPerBone = 12;  // three points per triangle around each bone
  std::size_t influences = 2;         // bones per point (1 to 4): own, parent, child, grandparent
  std::size_t surfacePoints = 100;    // random points on the triangles
  float boneLength = 1.0f;
};

// A rigged geometry in its rest pose (bone local transforms are pure
// translations; offsets are the inverse rest globals, so the rest skinning is
// the identity), one node per bone below a non-bone root, points spread
// around every bone segment, and a camera framing the whole rig
// (1920 x 1080 pixels) from the front.
struct SyntheticRig {
  rg::SceneHolder holder;
  std::vector<glm::mat4> restLocals;
  std::vector<std::size_t> parent;  // parent bone per bone, SIZE_MAX for a root
  std::vector<rg::SurfacePoint> surfacePoints;
  std::vector<std::size_t> surfacePointBone;  // the bone whose triangle holds each point
  cn::scene::Mvp mvp;

  glm::mat4 projectionView() const { return mvp.projection * mvp.view; }
};

SyntheticRig makeRig(const RigOptions& options, std::uint64_t seed);

// restLocals with every bone rotated by a random rotation of at most
// maxAngleRad about a random axis (applied in the bone's own frame).
std::vector<glm::mat4> randomBoneRotations(const SyntheticRig& rig, double maxAngleRad, Rng& rng);

// Image positions of the surface points when the rig is posed by `global`
// and `locals`: projection * view * global * initialGlobal * skinned point,
// plus Gaussian noise of sigma noisePx (no noise for 0).
std::vector<glm::vec2> projectRig(const SyntheticRig& rig, const glm::mat4& global,
                                  const std::vector<glm::mat4>& locals,
                                  const std::vector<rg::SurfacePoint>& points, double noisePx,
                                  Rng& rng);

}  // namespace test
