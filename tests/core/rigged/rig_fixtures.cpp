/*
 * Builds small meshes and random rigs for the tests, and works out by a second, plain route what
 * skinning must give. makeRandomRig draws a scene from a seed, directSkin evaluates the blend for
 * such a scene in double, and maxRelativeError compares a skinned geometry with that result. Both
 * sides must list points and normals in the same mesh order. One generator feeds makeRandomRig, so
 * an added draw changes the values after it.
 */
#include "tests/core/rigged/rig_fixtures.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"

namespace rg::test {

Mesh makeMesh(const std::vector<glm::vec3>& points,
              const std::vector<std::vector<std::uint32_t>>& faces, AttributeType normalsAttribute,
              const std::vector<glm::vec3>& normals) {
  MeshBuilder builder;
  for (const auto& p : points) builder.addPoint(p);
  for (const auto& f : faces) builder.addFace(f);
  builder.setNormalsAttribute(normalsAttribute, normals);
  return builder.mesh();
}

Geo makeGeo(const std::vector<Mesh>& meshes) {
  Geo geo;
  for (const auto& m : meshes) geo.addMesh(m);
  return geo;
}

glm::mat4 translation(const glm::vec3& t) { return glm::translate(glm::mat4(1.0f), t); }

glm::mat4 randomPose(::test::Rng& rng, float spread) {
  return math::toMat4(rng.uniformVec3(-1.0f, 1.0f), rng.uniformVec3(-spread, spread));
}

RandomRig makeRandomRig(std::uint64_t seed) {
  ::test::Rng rng(seed);
  RandomRig rig;

  // Meshes: per-point normals, per-vertex normals, none (stale list kept).
  const int meshCount = 3;
  std::vector<Mesh> meshes;
  for (int j = 0; j < meshCount; ++j) {
    const int n = static_cast<int>(rng.uniformInt(4, 12));
    std::vector<glm::vec3> points;
    for (int i = 0; i < n; ++i) points.push_back(rng.uniformVec3(-2.0f, 2.0f));
    std::vector<std::vector<std::uint32_t>> faces;
    // n points give n - 2 overlapping triangles: 5 points make (0,1,2), (1,2,3), (2,3,4), hence 9
    // normals in the per-vertex case.
    for (int f = 0; f + 2 < n; ++f)
      faces.push_back({static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(f + 1),
                       static_cast<std::uint32_t>(f + 2)});
    MeshBuilder builder;
    for (const auto& p : points) builder.addPoint(p);
    for (const auto& f : faces) builder.addFace(f);
    std::vector<glm::vec3> normals;
    if (j == 0) {
      for (int i = 0; i < n; ++i) normals.push_back(rng.uniformVec3(-1.0f, 1.0f));
      builder.setNormalsAttribute(POINT_BASED, normals);
    } else if (j == 1) {
      for (std::size_t v = 0; v < faces.size() * 3; ++v)
        normals.push_back(rng.uniformVec3(-1.0f, 1.0f));
      builder.setNormalsAttribute(VERTEX_BASED, normals);
    } else {
      // The 9s lie far outside the -1 to 1 of the other normals, so using one by mistake shows as
      // a large error.
      builder.setNormalsAttribute(POINT_BASED, std::vector<glm::vec3>(n, glm::vec3(9.0f)));
      builder.setNormalsAttribute(NOT_PRESENTED, {});
    }
    meshes.push_back(builder.mesh());
  }
  // Put the mesh without normals first so that its stale list would shift
  // the others if it were counted.
  std::swap(meshes[0], meshes[2]);
  rig.geo = makeGeo(meshes);

  // Bones: a random tree of nodes, each node a bone or not.
  const int bonesCount = static_cast<int>(rng.uniformInt(3, 9));
  for (int b = 0; b < bonesCount; ++b) {
    Bone bone;
    bone.name = "bone" + std::to_string(b);
    for (int j = 0; j < meshCount; ++j) bone.offsets.push_back(randomPose(rng, 1.0f));
    bone.weights.resize(meshCount);
    rig.bones.push_back(bone);
    rig.locals.push_back(randomPose(rng, 1.0f));
  }
  for (int j = 0; j < meshCount; ++j) {
    // Read from rig.geo, since the swap above changed which mesh has which size.
    const std::size_t n = rig.geo.mesh(j).pointsCount();
    for (std::size_t p = 0; p < n; ++p) {
      // The same bone may be drawn twice for a point, and the weights need not add up to 1: four
      // of them can reach almost 2.4.
      const int influences = static_cast<int>(rng.uniformInt(0, 4));
      for (int k = 0; k < influences; ++k) {
        const auto b = static_cast<std::size_t>(rng.uniformInt(0, bonesCount - 1));
        rig.bones[b].weights[j].push_back({p, static_cast<float>(rng.uniform(0.0, 0.6))});
      }
    }
  }

  // Node tree: nodes attached to random earlier nodes; the last bone is on no
  // node at all.
  struct Pending {
    std::string name;
    glm::mat4 transform;
    int parent;
  };
  std::vector<Pending> nodes;
  int nextBone = 0;
  const int nodeCount = bonesCount + static_cast<int>(rng.uniformInt(2, 6));
  for (int i = 0; i < nodeCount; ++i) {
    // Stopping at bonesCount - 1 keeps the last bone off the tree; depending on the draws, others
    // may miss out too.
    const bool bone = nextBone < bonesCount - 1 && rng.uniform() < 0.7;
    const std::string name =
        bone ? "bone" + std::to_string(nextBone++) : "node" + std::to_string(i);
    nodes.push_back({name, randomPose(rng, 1.0f), static_cast<int>(rng.uniformInt(-1, i - 1))});
  }
  // Build bottom-up: a node's subtree is complete before it is attached.
  std::vector<GeoNode> built;
  for (const auto& n : nodes) built.emplace_back(n.name, n.transform);
  // A parent's index is below its child's (-1 is the root), so going down from the last node,
  // built[i] already has its children when addChild copies it. Going up would lose them.
  for (int i = nodeCount - 1; i >= 0; --i) {
    GeoNode& parent = nodes[i].parent < 0 ? rig.root : built[nodes[i].parent];
    parent.addChild(built[i]);
  }
  rig.root.transform() = randomPose(rng, 1.0f);
  return rig;
}

namespace {

// Goes down from the root, handing each node the product of the transforms above it. A node named
// after a bone uses that bone's local transform instead of its own and stores the product in
// globals; nodes without a bone still pass theirs on to their children.
void walk(const GeoNode& node, const glm::dmat4& parent,
          const std::map<std::string, std::size_t>& names, const std::vector<glm::mat4>& locals,
          std::vector<glm::dmat4>& globals) {
  const auto it = names.find(node.name());
  const glm::dmat4 local =
      it != names.end() ? glm::dmat4(locals[it->second]) : glm::dmat4(node.transform());
  const glm::dmat4 current = parent * local;
  if (it != names.end()) globals[it->second] = current;
  for (std::size_t c = 0; c < node.childrenCount(); ++c)
    walk(node.child(c), current, names, locals, globals);
}

}  // namespace

DirectSkin directSkin(const Geo& rest, const std::vector<Bone>& bones, const GeoNode& root,
                      const std::vector<glm::mat4>& locals) {
  std::map<std::string, std::size_t> names;
  // emplace keeps the first index for a repeated name, so a later bone of that name gets no global
  // from walk and stays at identity.
  for (std::size_t b = 0; b < bones.size(); ++b) names.emplace(bones[b].name, b);
  DirectSkin out;
  out.globals.assign(bones.size(), glm::dmat4(1.0));
  walk(root, glm::dmat4(1.0), names, locals, out.globals);

  // Per flat point: the blend matrix sum_b w * G_b * O_bj.
  std::vector<glm::dmat4> blend(rest.pointsCount(), glm::dmat4(0.0));
  std::vector<bool> influenced(rest.pointsCount(), false);
  for (std::size_t b = 0; b < bones.size(); ++b)
    for (std::size_t j = 0; j < bones[b].weights.size(); ++j)
      for (const auto& [p, w] : bones[b].weights[j]) {
        // With meshes of 5 and 7 points, point 2 of mesh 1 is flat index 5 + 2 = 7.
        const std::size_t i = rest.cumulativePointsCount(j) + p;
        blend[i] += double(w) * out.globals[b] * glm::dmat4(bones[b].offsets[j]);
        influenced[i] = true;
      }
  // The sum starts at zero, which would send free points to the origin. The flag decides, not the
  // matrix, so a point whose weights are all 0 does not count as free.
  for (std::size_t i = 0; i < blend.size(); ++i)
    if (!influenced[i]) blend[i] = glm::dmat4(1.0);

  out.normals.resize(rest.meshesCount());
  for (std::size_t j = 0; j < rest.meshesCount(); ++j) {
    const Mesh& mesh = rest.mesh(j);
    const std::size_t o = rest.cumulativePointsCount(j);
    // The result is not divided by its fourth coordinate: under identity matrices a lone weight of
    // 0.5 moves (2, 0, 0) to (1, 0, 0).
    for (std::size_t q = 0; q < mesh.pointsCount(); ++q)
      out.points.push_back(glm::dvec3(blend[o + q] * glm::dvec4(glm::dvec3(mesh.point(q)), 1.0)));
    if (mesh.normalsAttribute() == POINT_BASED) {
      for (std::size_t q = 0; q < mesh.pointsCount(); ++q)
        out.normals[j].push_back(
            glm::dvec3(blend[o + q] * glm::dvec4(glm::dvec3(mesh.normal(q)), 0.0)));
    } else if (mesh.normalsAttribute() == VERTEX_BASED) {
      for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
        std::size_t k = 0;
        for (const std::uint32_t q : mesh.face(f)) {
          // The normal is looked up by face corner but turned by the blend of the point at that
          // corner, so one point may carry several normals.
          const std::size_t v = mesh.flatVertexIdx(f, k++);
          out.normals[j].push_back(
              glm::dvec3(blend[o + q] * glm::dvec4(glm::dvec3(mesh.normal(v)), 0.0)));
        }
      }
    }
  }
  return out;
}

double maxRelativeError(const Geo& skinned, const DirectSkin& expected) {
  double worst = 0.0;
  auto update = [&worst](const glm::vec3& got, const glm::dvec3& want) {
    // Near zero this is the absolute error, for large values the relative one: 0.01 off at 99
    // counts as 0.0001.
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(double(got[c]) - want[c]) / (1.0 + std::abs(want[c])));
  };
  std::size_t i = 0;
  for (std::size_t j = 0; j < skinned.meshesCount(); ++j) {
    const Mesh& mesh = skinned.mesh(j);
    for (std::size_t q = 0; q < mesh.pointsCount(); ++q)
      update(mesh.point(q), expected.points[i++]);
    if (expected.normals[j].empty()) continue;
    if (mesh.normalsCount() != expected.normals[j].size()) return INFINITY;
    for (std::size_t n = 0; n < mesh.normalsCount(); ++n)
      update(mesh.normal(n), expected.normals[j][n]);
  }
  // A geometry with too few points would otherwise pass on the points it has; infinity exceeds any
  // finite tolerance.
  if (i != expected.points.size()) return INFINITY;
  return worst;
}

}  // namespace rg::test
