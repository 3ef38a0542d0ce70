/*
 * Builds rigs whose bones, skin weights, surface points and camera follow from the options and a
 * seed, then poses and projects them to give solvers exact image targets. makeRig turns a bone
 * layout into rest transforms, scatters triangles around each bone, weights their points to nearby
 * bones and wraps the result in a scene holder. randomBoneRotations derives new local transforms
 * from the stored rest ones, and projectRig applies such transforms to a copy of the geometry.
 * Bone index b means the same bone in all the vectors passed between these steps.
 */
#include "tests/support/rigs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/rigged/bone.h"
#include "core/rigged/geo_node.h"
#include "core/rigged/rigged_geo.h"
#include "tests/support/scenes.h"

namespace test {
namespace {

// The two vectors run in parallel, one entry per bone. A parent of SIZE_MAX marks a root, and a
// parent has a lower index than its children, which lets makeRig compute global transforms in one
// forward pass.
struct BoneLayout {
  std::vector<std::size_t> parent;
  std::vector<glm::vec3> direction;  // unit direction from the bone's origin to its end
};

BoneLayout layout(const RigOptions& o) {
  BoneLayout l;
  // A request for 0 bones still gives one root, so index 0 is valid below.
  const std::size_t n = std::max<std::size_t>(o.bones, 1);
  l.parent.assign(n, SIZE_MAX);
  l.direction.assign(n, glm::vec3(0.0f, 1.0f, 0.0f));
  if (o.skeleton == Skeleton::Chain) {
    for (std::size_t b = 1; b < n; ++b) l.parent[b] = b - 1;
    return l;
  }
  const glm::vec3 dirs[3] = {glm::normalize(glm::vec3(0.0f, 1.0f, 0.2f)),
                             glm::normalize(glm::vec3(-1.0f, -0.4f, 0.1f)),
                             glm::normalize(glm::vec3(1.0f, -0.4f, -0.1f))};
  std::size_t tip[3] = {0, 0, 0};
  // Bones are dealt to the three branches in turn, each hanging from the last bone of its branch.
  // With 7 bones, 1 and 4 form the first branch, 2 and 5 the second, 3 and 6 the third; bones 1 to
  // 3 have parent 0 because the tips start there.
  for (std::size_t b = 1; b < n; ++b) {
    const std::size_t branch = (b - 1) % 3;
    l.parent[b] = tip[branch];
    l.direction[b] = dirs[branch];
    tip[branch] = b;
  }
  return l;
}

std::vector<std::size_t> childrenOf(const std::vector<std::size_t>& parent, std::size_t b) {
  std::vector<std::size_t> out;
  for (std::size_t c = 0; c < parent.size(); ++c)
    if (parent[c] == b) out.push_back(c);
  return out;
}

// Recurses depth first and fills self with its whole subtree before handing it to node, so what is
// added is already complete. The name must match the one makeRig gives the bone of the same index.
void addBoneNodes(rg::GeoNode& node, std::size_t b, const std::vector<std::size_t>& parent,
                  const std::vector<glm::mat4>& locals) {
  rg::GeoNode self("bone" + std::to_string(b), locals[b]);
  for (std::size_t c : childrenOf(parent, b)) addBoneNodes(self, c, parent, locals);
  node.addChild(self);
}

}  // namespace

SyntheticRig makeRig(const RigOptions& o, std::uint64_t seed) {
  Rng rng(seed);
  const BoneLayout l = layout(o);
  const std::size_t n = l.parent.size();
  const float L = o.boneLength;

  // Rest pose: a root bone at the origin, every other bone at its parent's
  // end (its local transform a translation along the parent's direction).
  std::vector<glm::mat4> locals(n, glm::mat4(1.0f));
  std::vector<glm::mat4> globals(n, glm::mat4(1.0f));
  // The parent's global is read here, so it must have been computed in an earlier turn of the
  // loop; the layout's ordering ensures that.
  for (std::size_t b = 0; b < n; ++b) {
    if (l.parent[b] != SIZE_MAX) {
      locals[b] = glm::translate(glm::mat4(1.0f), L * l.direction[l.parent[b]]);
      globals[b] = globals[l.parent[b]] * locals[b];
    }
  }

  // Points around each bone segment, three per triangle.
  rg::MeshBuilder builder;
  // Records the bone each point was made for, in the order the points are added; its size also
  // serves as the index of the next point.
  std::vector<std::size_t> pointBone;
  for (std::size_t b = 0; b < n; ++b) {
    const glm::vec3 origin(globals[b][3]);
    const glm::vec3 d = l.direction[b];
    // u and v span the plane across the bone. The helper axis switches from x to y when d lies
    // close to x, as the cross product of nearly parallel vectors is too short to normalise
    // reliably.
    const glm::vec3 u = glm::normalize(glm::cross(d, std::abs(d.x) < 0.9f ? glm::vec3(1, 0, 0)
                                                                           : glm::vec3(0, 1, 0)));
    const glm::vec3 v = glm::cross(d, u);
    for (std::size_t t = 0; t < o.trianglesPerBone; ++t) {
      const auto first = static_cast<std::uint32_t>(pointBone.size());
      // The three corners share the position s along the bone and vary from it by at most 0.08
      // bone lengths, so a triangle wraps around the bone rather than stretching along it.
      const float s = static_cast<float>(rng.uniform(0.1, 1.0)) * L;
      for (int k = 0; k < 3; ++k) {
        const float phi = static_cast<float>(rng.uniform(0.0, 6.283185307));
        const float r = static_cast<float>(rng.uniform(0.3, 0.6)) * L;
        const float along = s + static_cast<float>(rng.uniform(-0.08, 0.08)) * L;
        builder.addPoint(origin + along * d + r * (std::cos(phi) * u + std::sin(phi) * v));
        pointBone.push_back(b);
      }
      builder.addFace({first, first + 1, first + 2});
    }
  }
  rg::Geo geo;
  geo.addMesh(builder.mesh());

  // Influences: the point's own bone, then parent, first child, grandparent.
  std::vector<rg::Bone> bones(n);
  for (std::size_t b = 0; b < n; ++b) {
    bones[b].name = "bone" + std::to_string(b);
    // The offset takes a rest-pose point into the bone's frame, so multiplying by the bone's
    // unchanged global returns the point to where it was.
    bones[b].offsets = {glm::inverse(globals[b])};
    bones[b].weights.resize(1);
  }
  for (std::size_t p = 0; p < pointBone.size(); ++p) {
    const std::size_t b = pointBone[p];
    // Order matters, since only the first count candidates are used. A missing relative is skipped
    // and the later ones move up: a chain's root has no parent, so its second influence is its
    // first child.
    std::vector<std::size_t> candidates{b};
    if (l.parent[b] != SIZE_MAX) candidates.push_back(l.parent[b]);
    const auto kids = childrenOf(l.parent, b);
    if (!kids.empty()) candidates.push_back(kids.front());
    if (l.parent[b] != SIZE_MAX && l.parent[l.parent[b]] != SIZE_MAX)
      candidates.push_back(l.parent[l.parent[b]]);
    const std::size_t count = std::min(std::max<std::size_t>(o.influences, 1), candidates.size());
    std::vector<float> w(count);
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) {
      // The own bone's raw weight of 1 exceeds the others' maximum of 0.5, so it stays dominant
      // after division by the sum. A second raw weight of 0.3 gives 1 / 1.3 = 0.77 and 0.3 / 1.3 =
      // 0.23.
      w[k] = k == 0 ? 1.0f : static_cast<float>(rng.uniform(0.1, 0.5));
      sum += w[k];
    }
    for (std::size_t k = 0; k < count; ++k) bones[candidates[k]].weights[0].emplace_back(p, w[k] / sum);
  }

  rg::GeoNode root("root", glm::mat4(1.0f));
  for (std::size_t b = 0; b < n; ++b)
    if (l.parent[b] == SIZE_MAX) addBoneNodes(root, b, l.parent, locals);

  rg::RiggedGeo rigged(std::move(geo), bones, root, locals, false);
  SyntheticRig rig{rg::SceneHolder(std::move(rigged), glm::mat4(1.0f)), locals, l.parent, {}, {}, {}};

  // Surface points: random barycentric points of random triangles.
  const std::size_t triangles = n * o.trianglesPerBone;
  for (std::size_t i = 0; i < o.surfacePoints; ++i) {
    // Asking for surface points requires at least one triangle per bone, otherwise there is no
    // index to draw.
    const auto t = static_cast<std::size_t>(rng.uniformInt(0, static_cast<std::int64_t>(triangles) - 1));
    float a = static_cast<float>(rng.uniform(0.05, 1.0));
    float b = static_cast<float>(rng.uniform(0.05, 1.0));
    float c = static_cast<float>(rng.uniform(0.05, 1.0));
    const float s = a + b + c;
    rg::SurfacePoint sp;
    // Dividing by the sum makes the coordinates add up to 1, and the lower bound of 0.05 on each
    // draw keeps the point off the triangle's edges.
    sp.barycentric = glm::vec3(a / s, b / s, c / s);
    // Points were added three per face without sharing, so triangle 4 owns points 12, 13 and 14,
    // all made for the same bone.
    sp.pointIdxs = {3 * t, 3 * t + 1, 3 * t + 2};
    rig.surfacePoints.push_back(sp);
    rig.surfacePointBone.push_back(pointBone[3 * t]);
  }

  // Camera in front of the rig (+z), looking at the centre of its points.
  glm::vec3 lo(1e30f), hi(-1e30f);
  const rg::Geo& rest = rig.holder.riggedGeo().transformed();
  for (std::size_t p = 0; p < rest.pointsCount(); ++p) {
    lo = glm::min(lo, rest.point(p));
    hi = glm::max(hi, rest.point(p));
  }
  const glm::vec3 centre = 0.5f * (lo + hi);
  const float extent = std::max(hi.x - lo.x, hi.y - lo.y);
  const float focal = 1500.0f;
  // At this distance the larger side spans about 1000 / 1.3 = 769 pixels, which fits the
  // 1080-pixel height. For extent 4 the first term is 7.8, and 4 * 1500 / 7.8 = 769; adding the
  // depth of the box keeps its near side in front of the camera.
  const float distance = 1.3f * extent * focal / 1000.0f + (hi.z - lo.z);
  rig.mvp.view = glm::lookAt(centre + glm::vec3(0.3f * distance, 0.2f * distance, distance), centre,
                             glm::vec3(0.0f, 1.0f, 0.0f));
  rig.mvp.inverseView = glm::inverse(rig.mvp.view);
  rig.mvp.projection = pixelProjection(focal, 960.0f, 540.0f, 0.01f, 1000.0f);
  return rig;
}

std::vector<glm::mat4> randomBoneRotations(const SyntheticRig& rig, double maxAngleRad, Rng& rng) {
  std::vector<glm::mat4> locals = rig.restLocals;
  // Multiplying on the right leaves the translation column alone, so each joint stays at its
  // parent's end and only what hangs below it turns.
  for (glm::mat4& local : locals) local = local * randomRotation(rng, maxAngleRad);
  return locals;
}

std::vector<glm::vec2> projectRig(const SyntheticRig& rig, const glm::mat4& global,
                                  const std::vector<glm::mat4>& locals,
                                  const std::vector<rg::SurfacePoint>& points, double noisePx,
                                  Rng& rng) {
  // Posing works on a copy, so the const rig keeps its rest pose and can be projected again with
  // other transforms.
  rg::RiggedGeo posed = rig.holder.riggedGeo();
  for (std::size_t b = 0; b < locals.size(); ++b) posed.setLocalTransform(b, locals[b]);
  const rg::Geo& geo = posed.transformed();
  const glm::mat4 m = rig.projectionView() * global * rig.holder.getInitialGlobalTransform();
  std::vector<glm::vec2> out;
  out.reserve(points.size());
  for (const rg::SurfacePoint& sp : points) {
    glm::vec3 p(0.0f);
    rg::getSurfacePoint(geo, sp, p);
    const glm::vec4 q = m * glm::vec4(p, 1.0f);
    // The projection maps straight to pixels, so the division by w is the last step and no
    // viewport transform follows.
    glm::vec2 image(q.x / q.w, q.y / q.w);
    if (noisePx > 0.0)
      image += glm::vec2(static_cast<float>(rng.normal(0.0, noisePx)),
                         static_cast<float>(rng.normal(0.0, noisePx)));
    out.push_back(image);
  }
  return out;
}

}  // namespace test
