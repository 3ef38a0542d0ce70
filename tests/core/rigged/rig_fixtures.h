#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/rigged/bone.h"
#include "core/rigged/geo_node.h"
#include "tests/support/random.h"

namespace rg::test {

// A mesh from points, faces and optional normals.
Mesh makeMesh(const std::vector<glm::vec3>& points,
              const std::vector<std::vector<std::uint32_t>>& faces,
              AttributeType normalsAttribute = NOT_PRESENTED,
              const std::vector<glm::vec3>& normals = {});

Geo makeGeo(const std::vector<Mesh>& meshes);

glm::mat4 translation(const glm::vec3& t);

// A random rigid-plus-translation matrix (rotation angles in [-1, 1] rad,
// translation in [-spread, spread]).
glm::mat4 randomPose(::test::Rng& rng, float spread);

// A random scene for property tests: bones sit in a node tree with non-bone
// nodes mixed in, some bone names appear on no node, every point has 0 to 4
// influences, the meshes have per-point, per-vertex and no normals (the last
// with a stale list).
struct RandomRig {
  Geo geo;
  std::vector<Bone> bones;
  GeoNode root{"root", glm::mat4(1.0f)};
  std::vector<glm::mat4> locals;
};
RandomRig makeRandomRig(std::uint64_t seed);

// Direct evaluation of the skinning from its definition, in double: every
// bone's global transform by a walk of the node tree (the bone's local
// transform in place of its node's transform), then for every point of mesh
// j, sum over bones b and their weights (p, w) of w * G_b * O_bj * (p, 1).
// Points without weights stay. Normals likewise with (n, 0); only for meshes
// whose normals are present.
struct DirectSkin {
  std::vector<glm::dvec3> points;                // flat
  std::vector<std::vector<glm::dvec3>> normals;  // per mesh, as stored
  std::vector<glm::dmat4> globals;
};
DirectSkin directSkin(const Geo& rest, const std::vector<Bone>& bones, const GeoNode& root,
                      const std::vector<glm::mat4>& locals);

// Largest |a - b| over all points and normals, each scaled by 1 + |b|.
double maxRelativeError(const Geo& skinned, const DirectSkin& expected);

}  // namespace rg::test
