/*
 * Tests the skinning steps from rest data to posed points and back. buildUntransformed flattens
 * meshes and bones into lists of points, normals and influences. The bone globals are combined
 * with the stored offsets into skin matrices, which skinPoints and unskinPoints apply to a range
 * of points. Small handmade rigs fix the layout and the errors, while seeded random rigs compare
 * two ways of reaching the same values. The layout cache tests ask for exact equality with an
 * uncached build, so that a stale layout cannot be mistaken for rounding.
 */
#include "core/rigged/skinning.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "tests/core/rigged/rig_fixtures.h"

namespace rg::detail {
namespace {

using test::makeGeo;
using test::makeMesh;
using test::translation;

// The outer index of both offsets and weights is the mesh. Each inner pair is a point index within
// that mesh and its weight, so {{{1, 0.25f}}, {{0, 0.5f}}} weights point 1 of mesh 0 and point 0
// of mesh 1.
Bone makeBone(const std::string& name, std::vector<glm::mat4> offsets,
              std::vector<std::vector<std::pair<std::size_t, float>>> weights) {
  return Bone{name, std::move(offsets), std::move(weights)};
}

std::vector<std::size_t> run(const Untransformed& rest, std::size_t point) {
  // normalsEnds holds the exclusive end of each point's run, so a run starts where the previous
  // point's ends. With ends 0, 0, 3 the third point reads entries 0 to 2 and the first two points
  // read nothing.
  const std::size_t begin = point == 0 ? 0 : rest.normalsEnds[point - 1];
  return std::vector<std::size_t>(rest.normalIndices.begin() + begin,
                                  rest.normalIndices.begin() + rest.normalsEnds[point]);
}

TEST(BuildUntransformed, WithoutBonesIsEmpty) {
  const Geo geo = makeGeo({makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, POINT_BASED,
                                    {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}})});
  // The mesh has points and normals, yet without bones the rest data stays wholly empty instead of
  // listing unaffected points.
  const Untransformed rest = buildUntransformed(geo, {});
  EXPECT_TRUE(rest.points.empty());
  EXPECT_TRUE(rest.normals.empty());
  EXPECT_TRUE(rest.normalsEnds.empty());
  EXPECT_TRUE(rest.normalIndices.empty());
  EXPECT_TRUE(rest.affections().empty());
}

TEST(BuildUntransformed, NormalRunsFollowTheLayoutOfEachMesh) {
  // Mesh 0: no normals but a stale per-point list left behind by the builder.
  MeshBuilder stale;
  stale.addPoint({0, 0, 0}).addPoint({1, 0, 0});
  stale.setNormalsAttribute(POINT_BASED, {{9, 9, 9}, {9, 9, 9}});
  stale.setNormalsAttribute(NOT_PRESENTED, {});
  // Mesh 1: per face vertex; point 0 is used by three faces.
  const Mesh fan =
      makeMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}, {3, 2, 0}},
               VERTEX_BASED, std::vector<glm::vec3>(9, glm::vec3(0, 0, 1)));
  // Mesh 2: per point.
  const Mesh perPoint = makeMesh({{0, 0, 0}, {1, 0, 0}}, {}, POINT_BASED, {{1, 0, 0}, {0, 1, 0}});
  // The mesh order fixes the flat numbering: points 0 and 1 come from mesh 0, 2 to 5 from the fan,
  // and 6 and 7 from the last mesh.
  const Geo geo = makeGeo({stale.mesh(), fan, perPoint});
  // One weight on one point is enough for the rest data to cover the points of all three meshes.
  const Bone bone = makeBone("b", {glm::mat4(1.0f)}, {{{0, 1.0f}}});

  const Untransformed rest = buildUntransformed(geo, {bone});
  ASSERT_EQ(rest.points.size(), 8u);
  // The stale list of mesh 0 is not part of the rest data: 9 + 2 normals.
  ASSERT_EQ(rest.normals.size(), 11u);
  // The fan has three faces with three corners each, which take normals 0 to 8, so the last mesh
  // starts at 9.
  EXPECT_EQ(rest.normals[9], glm::vec3(1, 0, 0));
  EXPECT_EQ(run(rest, 0), std::vector<std::size_t>{});
  EXPECT_EQ(run(rest, 1), std::vector<std::size_t>{});
  // The corners are numbered through the faces (0,1,2), (0,2,3), (3,2,0), and fan point 0 sits at
  // positions 0, 3 and 8.
  EXPECT_EQ(run(rest, 2), (std::vector<std::size_t>{0, 3, 8}));  // fan point 0, in face order
  EXPECT_EQ(run(rest, 3), (std::vector<std::size_t>{1}));
  EXPECT_EQ(run(rest, 4), (std::vector<std::size_t>{2, 4, 7}));
  EXPECT_EQ(run(rest, 5), (std::vector<std::size_t>{5, 6}));
  EXPECT_EQ(run(rest, 6), (std::vector<std::size_t>{9}));  // counter continues after mesh 1
  EXPECT_EQ(run(rest, 7), (std::vector<std::size_t>{10}));
}

TEST(BuildUntransformed, InfluencesAreOrderedByBoneThenList) {
  const Geo geo =
      makeGeo({makeMesh({{0, 0, 0}, {1, 0, 0}}, {}), makeMesh({{2, 0, 0}, {3, 0, 0}}, {})});
  const glm::mat4 o0 = translation({1, 2, 3});
  const glm::mat4 o1 = translation({-1, 0, 0});
  // Both bones weight point 1 of mesh 0. Bone b names point 1 before point 0, so the order inside
  // one list differs from the point order.
  const std::vector<Bone> bones = {
      makeBone("a", {o0, o0}, {{{1, 0.25f}}, {{0, 0.5f}}}),
      makeBone("b", {o1, o1}, {{{1, 0.75f}, {0, 1.0f}}, {}}),
  };
  const Untransformed rest = buildUntransformed(geo, bones);
  // The affections are numbered over all meshes: entries 0 and 1 belong to mesh 0, and 2 and 3 to
  // mesh 1.
  ASSERT_EQ(rest.affections().size(), 4u);
  ASSERT_EQ(rest.affections()[1].size(), 2u);
  EXPECT_EQ(rest.affections()[1][0].boneIdx, 0u);
  EXPECT_EQ(rest.affections()[1][0].weight, 0.25f);
  // The whole matrix is multiplied by the weight, including its last element, which becomes 0.25
  // here.
  EXPECT_EQ(rest.affections()[1][0].weightedOffset, 0.25f * o0);
  EXPECT_EQ(rest.affections()[1][1].boneIdx, 1u);
  EXPECT_EQ(rest.affections()[1][1].weightedOffset, 0.75f * o1);
  ASSERT_EQ(rest.affections()[2].size(), 1u);  // mesh 1, point 0
  EXPECT_EQ(rest.affections()[2][0].weight, 0.5f);
  // Bone a weights only point 0 of mesh 1 and bone b's list for that mesh is empty, so this point
  // has no influence.
  EXPECT_TRUE(rest.affections()[3].empty());
}

TEST(BuildUntransformed, RejectsBrokenRigs) {
  const Geo geo = makeGeo({makeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}})});
  const glm::mat4 id(1.0f);
  MeshBuilder wrongNormals;
  wrongNormals.addPoint({0, 0, 0}).addPoint({1, 0, 0});
  // One normal for two points, so the per-point count does not match.
  wrongNormals.setNormalsAttribute(POINT_BASED, {{0, 0, 1}});
  MeshBuilder wrongVertexNormals;
  wrongVertexNormals.addPoint({0, 0, 0}).addFace({0, 0, 0});
  // One face has three corners and needs three per-vertex normals, but only one is given.
  wrongVertexNormals.setNormalsAttribute(VERTEX_BASED, {{0, 0, 1}});
  const Geo badNormals = makeGeo({wrongNormals.mesh()});
  const Geo badVertexNormals = makeGeo({wrongVertexNormals.mesh()});
  // This bone is valid for both meshes with bad normals, so in those cases only the normal count
  // can cause the error.
  const Bone good = makeBone("b", {id}, {{{0, 1.0f}}});

  // Each case breaks a single rule. Point index 3, for example, is the first one beyond a mesh of
  // three points.
  const struct {
    const char* name;
    const Geo* geo;
    Bone bone;
  } cases[] = {
      {"point index beyond the mesh", &geo, makeBone("b", {id}, {{{3, 1.0f}}})},
      {"weights for a missing mesh", &geo, makeBone("b", {id, id}, {{}, {{0, 1.0f}}})},
      {"no offset for a weighted mesh", &geo, makeBone("b", {}, {{{0, 1.0f}}})},
      {"per-point normals of the wrong count", &badNormals, good},
      {"per-vertex normals of the wrong count", &badVertexNormals, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(buildUntransformed(*c.geo, {c.bone}), InvalidRigError);
  }
  // An empty list for a mesh that does not exist is harmless.
  EXPECT_NO_THROW(buildUntransformed(geo, {makeBone("b", {id}, {{{0, 1.0f}}, {}})}));
}

TEST(GlobalTransforms, NonBoneNodesContributeTheirTransform) {
  const glm::mat4 t = translation({0, 5, 0});
  GeoNode group("group", t);
  group.addChild(GeoNode("arm", translation({100, 0, 0})));  // bone: its node transform is unused
  GeoNode root("root", glm::mat4(1.0f));
  root.addChild(group);
  // No node is called "ghost", so bone 1 stands for a bone that the walk through the tree does not
  // reach.
  const std::map<std::string, std::size_t> names{{"arm", 0}, {"ghost", 1}};
  const glm::mat4 local = translation({1, 0, 0});

  const BoneTransforms<float> f = calculateGlobalTransforms<float>(root, {local, local}, names);
  // The global is the product of the nodes above the bone and its local matrix: (0,5,0) plus
  // (1,0,0) gives a translation of (1,5,0). The node's own 100 does not appear.
  EXPECT_EQ(f.globals[0], t * local);
  // The parent transform stops above the bone, so it holds the group's matrix without the bone's
  // local one.
  EXPECT_EQ(f.globalParents[0], t);
  EXPECT_EQ(f.globals[1], glm::mat4(1.0f));  // on no node
  EXPECT_EQ(f.globalParents[1], glm::mat4(1.0f));

  const BoneTransforms<double> d =
      calculateGlobalTransforms<double>(root, {glm::dmat4(local), glm::dmat4(local)}, names);
  // The equality can be exact because these translations are small whole numbers, which both
  // precisions represent exactly.
  EXPECT_EQ(d.globals[0], glm::dmat4(t) * glm::dmat4(local));
}

TEST(GetPointTransform, BlendsWeightedOffsets) {
  const glm::mat4 g = translation({2, 0, 0});
  const glm::mat4 restOffset = glm::inverse(g);  // the rest pose: G * O = I
  const glm::vec3 p(4, 2, 0);
  auto apply = [&p](const glm::mat4& m) { return glm::vec3(m * glm::vec4(p, 1.0f)); };

  // A point without influences gets the identity. A bare sum over no bones would be the zero
  // matrix and collapse the point to the origin.
  EXPECT_EQ(getPointTransform<float>({g}, {}), glm::mat4(1.0f));
  // Two equal bones with weight 0.5 each add up to the identity, because g * restOffset is the
  // identity, and so the point stays put.
  const std::vector<Untransformed::BoneAffection> halves = {{0.5f, 0, 0.5f * restOffset},
                                                            {0.5f, 1, 0.5f * restOffset}};
  EXPECT_EQ(apply(getPointTransform<float>({g, g}, halves)), p);
  const std::vector<Untransformed::BoneAffection> quarters = {{0.25f, 0, 0.25f * restOffset},
                                                              {0.25f, 1, 0.25f * restOffset}};
  const glm::mat4 m = getPointTransform<float>({g, g}, quarters);
  // The weights add up to only 0.5 and are not normalized, so (4,2,0) lands on (2,1,0).
  EXPECT_EQ(apply(m), p * 0.5f);  // half the distance from the origin
  // The last element must be 1 and not the summed 0.5. Otherwise dividing by w would undo the
  // shrinking.
  EXPECT_EQ(m[3][3], 1.0f);

  const glm::dmat4 md = getPointTransform<double>({glm::dmat4(g), glm::dmat4(g)}, quarters);
  EXPECT_EQ(glm::dvec3(md * glm::dvec4(glm::dvec3(p), 1.0)), glm::dvec3(p) * 0.5);
}

// Two rest data sets hold the same values, bit for bit.
void expectSameRest(const Untransformed& a, const Untransformed& b) {
  EXPECT_EQ(a.points, b.points);
  EXPECT_EQ(a.normals, b.normals);
  EXPECT_EQ(a.normalsEnds, b.normalsEnds);
  EXPECT_EQ(a.normalIndices, b.normalIndices);
  // The sizes are asserted before the loops so that no index runs past the shorter list. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(a.affections().size(), b.affections().size());
  for (std::size_t i = 0; i < a.affections().size(); ++i) {
    ASSERT_EQ(a.affections()[i].size(), b.affections()[i].size()) << "point " << i;
    for (std::size_t k = 0; k < a.affections()[i].size(); ++k) {
      EXPECT_EQ(a.affections()[i][k].weight, b.affections()[i][k].weight);
      EXPECT_EQ(a.affections()[i][k].boneIdx, b.affections()[i][k].boneIdx);
      EXPECT_EQ(a.affections()[i][k].weightedOffset, b.affections()[i][k].weightedOffset);
    }
  }
  ASSERT_EQ(a.influences.size(), b.influences.size());
  for (std::size_t k = 0; k < a.influences.size(); ++k) {
    EXPECT_EQ(a.influences[k].skinIdx, b.influences[k].skinIdx);
    EXPECT_EQ(a.influences[k].weight, b.influences[k].weight);
  }
  EXPECT_EQ(a.influencesEnds, b.influencesEnds);
  EXPECT_EQ(a.skinOffsets, b.skinOffsets);
  EXPECT_EQ(a.skinBones, b.skinBones);
  EXPECT_EQ(a.builtOffsets, b.builtOffsets);
  EXPECT_EQ(a.scales, b.scales);
}

// The per-point affections and the batch influences list the same
// influences in the same order; each weighted offset is the weight times the
// exact offset the batch layout keeps.
TEST(BuildUntransformed, AffectionsFollowTheBatchInfluences) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    const Untransformed rest = buildUntransformed(rig.geo, rig.bones);
    ASSERT_EQ(rest.affections().size(), rest.points.size());
    // k runs through the flat influence list across all points. At the start of point i it equals
    // the previous point's end, so influencesEnds[i] - k is the number of influences of point i.
    std::size_t k = 0;
    for (std::size_t i = 0; i < rest.points.size(); ++i) {
      ASSERT_EQ(rest.affections()[i].size(), rest.influencesEnds[i] - k) << "point " << i;
      for (const auto& a : rest.affections()[i]) {
        const Untransformed::Influence& in = rest.influences[k++];
        EXPECT_EQ(a.weight, in.weight);
        // An influence names a skin entry and not a bone. skinBones maps that entry to its bone,
        // and skinOffsets holds its unweighted offset.
        EXPECT_EQ(a.boneIdx, rest.skinBones[in.skinIdx]);
        EXPECT_EQ(a.weightedOffset, in.weight * rest.skinOffsets[in.skinIdx]);
      }
    }
    // Every influence must have been matched to a point, and there must be at least one, or the
    // loop above would have checked nothing.
    EXPECT_EQ(k, rest.influences.size());
    EXPECT_GT(k, 0u);
  }
}

// Refreshing the points of rest data built from one pose with another pose
// of the same geometry gives exactly what building from the other pose gives
// (the rigged geometry refreshes after inverse skinning instead of
// rebuilding the influences).
TEST(RefreshRestPoints, EqualsABuildFromTheMovedGeometry) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    Untransformed rest = buildUntransformed(rig.geo, rig.bones);
    Geo moved = rig.geo;
    ::test::Rng rng(seed + 100);
    for (std::size_t m = 0; m < moved.meshesCount(); ++m) {
      Mesh& mesh = moved.mesh(m);
      // Each mesh gets a pose of its own, so points written to the wrong mesh's place in the flat
      // list would differ.
      const glm::mat4 pose = test::randomPose(rng, 2.0f);
      for (std::size_t q = 0; q < mesh.pointsCount(); ++q)
        mesh.point(q) = glm::vec3(pose * glm::vec4(mesh.point(q), 1.0f));
      for (std::size_t n = 0; n < mesh.normalsCount(); ++n)
        mesh.normal(n) = glm::vec3(pose * glm::vec4(mesh.normal(n), 0.0f));
    }
    const Untransformed expected = buildUntransformed(moved, rig.bones);
    ASSERT_NE(expected.points, rest.points);  // the move reached the rest data
    // Only the geometry is passed, not the bones: points and normals are replaced while influences
    // and offsets stay as they were built.
    refreshRestPoints(rest, moved);
    expectSameRest(rest, expected);
  }
}

// The batch influences bit for bit (a weight of -0 is not one of +0).
void expectIdenticalInfluences(const Untransformed& a, const Untransformed& b) {
  // The byte count below is taken from one list only, so the lengths must agree first.
  ASSERT_EQ(a.influences.size(), b.influences.size());
  // Comparing bytes also tells apart values that compare equal as floats, such as -0 and +0.
  EXPECT_EQ(0, std::memcmp(a.influences.data(), b.influences.data(),
                           a.influences.size() * sizeof(Untransformed::Influence)));
}

// The first (bone, mesh) pair with weights.
std::pair<std::size_t, std::size_t> firstWeighted(const std::vector<Bone>& bones) {
  for (std::size_t b = 0; b < bones.size(); ++b)
    for (std::size_t j = 0; j < bones[b].weights.size(); ++j)
      if (!bones[b].weights[j].empty()) return {b, j};
  // A rig without weights returns the bone count, which is not a valid index. Callers must check
  // the first value against bones.size() before using it.
  return {bones.size(), 0};
}

// Posed copies of the same rig (other points and normals, other bone
// names) reuse the layout, and the rest data is exactly a fresh build's.
TEST(RestLayoutCache, PosedCopiesReuseTheLayoutAndBuildTheSameRest) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    RestLayoutCache cache;
    // The first build fills the cache and counts as a build. The calls without a cache argument do
    // not touch its counters.
    expectSameRest(buildUntransformed(rig.geo, rig.bones, &cache),
                   buildUntransformed(rig.geo, rig.bones));
    ::test::Rng rng(seed + 7);
    for (int pose = 0; pose < 3; ++pose) {
      // Each pose starts again from the original geometry, so only positions and normals differ
      // from what the layout was built from.
      Geo moved = rig.geo;
      for (std::size_t m = 0; m < moved.meshesCount(); ++m) {
        Mesh& mesh = moved.mesh(m);
        const glm::mat4 t = test::randomPose(rng, 2.0f);
        for (std::size_t q = 0; q < mesh.pointsCount(); ++q)
          mesh.point(q) = glm::vec3(t * glm::vec4(mesh.point(q), 1.0f));
        for (std::size_t n = 0; n < mesh.normalsCount(); ++n)
          mesh.normal(n) = glm::vec3(t * glm::vec4(mesh.normal(n), 0.0f));
      }
      std::vector<Bone> renamed = rig.bones;
      // Renaming the bones must not cost a rebuild, since the layout does not depend on their
      // names.
      for (Bone& bone : renamed) bone.name += "_" + std::to_string(pose);
      const Untransformed reused = buildUntransformed(moved, renamed, &cache);
      const Untransformed fresh = buildUntransformed(moved, renamed);
      expectSameRest(reused, fresh);
      expectIdenticalInfluences(reused, fresh);
    }
    // One build from the first call, then one reuse for each of the three poses.
    EXPECT_EQ(cache.builds(), 1u);
    EXPECT_EQ(cache.reuses(), 3u);
  }
}

// Rest data built through the cache shares the cached lists instead of
// copying them; scaling one rest pose (points and offsets) changes neither
// the others nor what the cache gives the next build.
TEST(RestLayoutCache, SharedLayoutIsNotChangedByAScale) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    RestLayoutCache cache;
    // Built without the cache, so nothing done to the shared lists can change this reference.
    const Untransformed fresh = buildUntransformed(rig.geo, rig.bones);
    const Untransformed first = buildUntransformed(rig.geo, rig.bones, &cache);
    Untransformed scaled = buildUntransformed(rig.geo, rig.bones, &cache);
    ASSERT_EQ(cache.reuses(), 1u);
    ASSERT_FALSE(first.influences.empty());
    // These check shared storage and not just equal contents: the reused build must point at the
    // same lists as the first one.
    EXPECT_TRUE(scaled.influences.sharesWith(first.influences));
    EXPECT_TRUE(scaled.influencesEnds.sharesWith(first.influencesEnds));
    EXPECT_TRUE(scaled.normalsEnds.sharesWith(first.normalsEnds));
    scaled.applyScale(2.5f);
    // The scale must reach this copy's offsets, while the checks below show that the first build
    // and the cached layout kept theirs.
    EXPECT_NE(scaled.skinOffsets, fresh.skinOffsets);
    expectSameRest(first, fresh);
    const Untransformed next = buildUntransformed(rig.geo, rig.bones, &cache);
    EXPECT_EQ(cache.reuses(), 2u);
    expectSameRest(next, fresh);
    expectIdenticalInfluences(next, fresh);
    // Affections of the scaled copy follow its own scale only.
    const Untransformed::Affections af = scaled.affections();
    for (std::size_t i = 0; i < af.size(); ++i)
      for (std::size_t k = 0; k < af[i].size(); ++k) {
        const glm::mat4 w = af[i][k].weightedOffset;
        const glm::mat4 f = fresh.affections()[i][k].weightedOffset;
        // Column 3 holds the translation and grows by 2.5. Column 0 belongs to the linear part and
        // must stay the same.
        EXPECT_EQ(w[3][0], f[3][0] * 2.5f) << i;
        EXPECT_EQ(w[0][0], f[0][0]) << i;
      }
  }
}

// Every change the layout depends on forces a fresh build, whose result is
// then a fresh build's; going back to the first rig builds again.
TEST(RestLayoutCache, ChangedInfluencesOrShapesBuildAfresh) {
  const test::RandomRig rig = test::makeRandomRig(3);
  const auto [wb, wj] = firstWeighted(rig.bones);
  ASSERT_LT(wb, rig.bones.size());
  // Meshes by their normals: per point, per face vertex, none.
  std::size_t perPoint = rig.geo.meshesCount();
  // The mesh count serves as "not found", and the assertions after the loop rule it out. If
  // several meshes share a kind, the last one is used.
  std::size_t perVertex = rig.geo.meshesCount();
  std::size_t none = rig.geo.meshesCount();
  for (std::size_t m = 0; m < rig.geo.meshesCount(); ++m) {
    const AttributeType a = rig.geo.mesh(m).normalsAttribute();
    (a == POINT_BASED ? perPoint : a == VERTEX_BASED ? perVertex : none) = m;
  }
  ASSERT_LT(perPoint, rig.geo.meshesCount());
  ASSERT_LT(perVertex, rig.geo.meshesCount());
  ASSERT_LT(none, rig.geo.meshesCount());
  // One case below reverses face 0 of this mesh, so the face has to exist.
  ASSERT_GT(rig.geo.mesh(perVertex).facesCount(), 0u);
  ASSERT_GT(rig.geo.mesh(perPoint).pointsCount(), 1u);

  struct Case {
    const char* name;
    // A change edits copies of the geometry and bones, so the cases do not affect each other or
    // the original rig.
    std::function<void(Geo&, std::vector<Bone>&)> change;
  };
  const std::vector<Case> cases = {
      {"a weight in its last bit",
       [&](Geo&, std::vector<Bone>& bones) {
         float& w = bones[wb].weights[wj][0].second;
         // nextafter moves the weight by one representable step, so a comparison with a tolerance
         // would wrongly take the old layout.
         w = std::nextafter(w, 2.0f);
       }},
      {"a weight set to 0",
       [&](Geo&, std::vector<Bone>& bones) { bones[wb].weights[wj][0].second = 0.0f; }},
      {"a weight's point",
       [&](Geo& geo, std::vector<Bone>& bones) {
         auto& pw = bones[wb].weights[wj][0];
         // The remainder keeps the index inside the mesh, so the rig stays valid and the change
         // leads to a rebuild instead of an error. The last point wraps round to point 0.
         pw.first = (pw.first + 1) % geo.mesh(wj).pointsCount();
       }},
      {"an offset of a weighted mesh",
       [&](Geo&, std::vector<Bone>& bones) { bones[wb].offsets[wj][3][0] += 0.5f; }},
      {"one bone more",
       [&](Geo&, std::vector<Bone>& bones) {
         // The extra bone weights point 0 of mesh 0, so it adds a real influence as well as a
         // longer bone list.
         bones.push_back(makeBone("extra", {glm::mat4(1.0f)}, {{{0, 0.5f}}}));
       }},
      {"one bone fewer", [&](Geo&, std::vector<Bone>& bones) { bones.pop_back(); }},
      {"two bones swapped",
       [&](Geo&, std::vector<Bone>& bones) { std::swap(bones.front(), bones.back()); }},
      {"a face turned on a mesh with per-face-vertex normals",
       [&](Geo& geo, std::vector<Bone>&) {
         auto face = geo.mesh(perVertex).face(0);
         // Reversing turns corners (a,b,c) into (c,b,a). Per-vertex normals are numbered by
         // corner, so the first and last points now own different normals.
         std::reverse(face.begin(), face.end());
       }},
      {"per-point normals dropped",
       [&](Geo& geo, std::vector<Bone>&) {
         MeshBuilder b(geo.mesh(perPoint), MeshBuilder::COPY_ALL);
         // Without this mesh's normals, its points have empty runs and the normals of any later
         // mesh are numbered from a lower start.
         b.setNormalsAttribute(NOT_PRESENTED, {});
         std::vector<Mesh> meshes;
         for (std::size_t m = 0; m < geo.meshesCount(); ++m)
           meshes.push_back(m == perPoint ? b.mesh() : geo.mesh(m));
         geo = test::makeGeo(meshes);
       }},
      {"one point more on a mesh without normals",
       [&](Geo& geo, std::vector<Bone>&) {
         MeshBuilder b(geo.mesh(none), MeshBuilder::COPY_ALL);
         b.setNormalsAttribute(NOT_PRESENTED, {});
         // The point goes to a mesh without normals, so no normal has to be added to keep the
         // counts matching.
         b.addPoint({7, 7, 7});
         std::vector<Mesh> meshes;
         for (std::size_t m = 0; m < geo.meshesCount(); ++m)
           meshes.push_back(m == none ? b.mesh() : geo.mesh(m));
         geo = test::makeGeo(meshes);
       }},
      {"one mesh more",
       [&](Geo& geo, std::vector<Bone>&) {
         std::vector<Mesh> meshes;
         for (std::size_t m = 0; m < geo.meshesCount(); ++m) meshes.push_back(geo.mesh(m));
         // No bone weights the new mesh. Its single point still lengthens the flat point list, so
         // the stored layout no longer fits.
         meshes.push_back(makeMesh({{0, 0, 0}}, {}));
         geo = test::makeGeo(meshes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Geo geo = rig.geo;
    std::vector<Bone> bones = rig.bones;
    c.change(geo, bones);
    // A new cache for each case, so the expected counts start at zero: one build for the original
    // rig and one for the changed rig.
    RestLayoutCache cache;
    buildUntransformed(rig.geo, rig.bones, &cache);
    const Untransformed changed = buildUntransformed(geo, bones, &cache);
    EXPECT_EQ(cache.reuses(), 0u);
    EXPECT_EQ(cache.builds(), 2u);
    const Untransformed fresh = buildUntransformed(geo, bones);
    expectSameRest(changed, fresh);
    expectIdenticalInfluences(changed, fresh);
    // Back to the first rig: built again, not taken from the changed one.
    const Untransformed back = buildUntransformed(rig.geo, rig.bones, &cache);
    // The cache kept only the latest layout, so returning to the first rig costs a third build.
    EXPECT_EQ(cache.builds(), 3u);
    expectSameRest(back, buildUntransformed(rig.geo, rig.bones));
  }
}

// A rig that fails its checks leaves the stored layout as it was, and
// clear() makes the next build a fresh one.
TEST(RestLayoutCache, BrokenRigsAndClearKeepItSound) {
  const test::RandomRig rig = test::makeRandomRig(5);
  RestLayoutCache cache;
  buildUntransformed(rig.geo, rig.bones, &cache);
  std::vector<Bone> broken = rig.bones;
  // The point index is far beyond the mesh, so the checks reject the rig, although its other bones
  // match the stored layout.
  broken.push_back(makeBone("far", {glm::mat4(1.0f)}, {{{1000000, 1.0f}}}));
  EXPECT_THROW(buildUntransformed(rig.geo, broken, &cache), InvalidRigError);
  expectSameRest(buildUntransformed(rig.geo, rig.bones, &cache),
                 buildUntransformed(rig.geo, rig.bones));
  // A reuse after the failed build shows that the layout stored before it survived.
  EXPECT_EQ(cache.reuses(), 1u);
  cache.clear();
  buildUntransformed(rig.geo, rig.bones, &cache);
  // clear() drops the layout but not the counters: reuses stay at 1 and builds go from 1 to 2. The
  // rejected rig was not counted as a build.
  EXPECT_EQ(cache.reuses(), 1u);
  EXPECT_EQ(cache.builds(), 2u);
}

// A promise of the same bones skips their comparison only for the build
// right after the one it names: a build in between, the promise's own use
// or clear() ends it, and the meshes are still compared. Each step would
// take a stale layout (other weights) if the promise outlived its build.
TEST(RestLayoutCache, PromisesHoldOnlyForTheNextBuildOfTheNamedOne) {
  const test::RandomRig rig = test::makeRandomRig(4);
  const auto [wb, wj] = firstWeighted(rig.bones);
  ASSERT_LT(wb, rig.bones.size());
  std::vector<Bone> reweighted = rig.bones;
  // Only one weight differs. The list sizes and the meshes are the same, so nothing but a
  // comparison of the bones can tell the two rigs apart.
  reweighted[wb].weights[wj][0].second += 0.25f;
  const auto expectFresh = [](const Untransformed& got, const Geo& geo,
                              const std::vector<Bone>& bones) {
    const Untransformed fresh = buildUntransformed(geo, bones);
    expectSameRest(got, fresh);
    expectIdenticalInfluences(got, fresh);
  };

  RestLayoutCache cache;
  buildUntransformed(rig.geo, rig.bones, &cache);
  // Kept: the same bones right after the named build take the stored layout.
  cache.promiseSameBones(cache.generation());
  expectFresh(buildUntransformed(rig.geo, rig.bones, &cache), rig.geo, rig.bones);
  EXPECT_EQ(cache.reuses(), 1u);
  // This names the latest build, a reuse of the layout for rig.bones. It goes out of date as soon
  // as the next block builds again.
  const std::uint64_t named = cache.generation();

  {
    SCOPED_TRACE("a build in between");
    buildUntransformed(rig.geo, reweighted, &cache);  // stores the other weights
    EXPECT_EQ(cache.builds(), 2u);
    // The promise names an older build than the last one, so it must be ignored. The stored
    // weights are the changed ones, and trusting the promise would return them for rig.bones.
    cache.promiseSameBones(named);
    expectFresh(buildUntransformed(rig.geo, rig.bones, &cache), rig.geo, rig.bones);
    EXPECT_EQ(cache.builds(), 3u);
  }
  {
    SCOPED_TRACE("used up");
    cache.promiseSameBones(cache.generation());
    // This build matches the promise and uses it up, raising the reuses to 2.
    buildUntransformed(rig.geo, rig.bones, &cache);
    EXPECT_EQ(cache.reuses(), 2u);
    // No new promise was made, so the bones are compared again, the changed weight is found and a
    // fourth build follows.
    expectFresh(buildUntransformed(rig.geo, reweighted, &cache), rig.geo, reweighted);
    EXPECT_EQ(cache.builds(), 4u);
  }
  {
    SCOPED_TRACE("other meshes");
    std::vector<Mesh> meshes;
    for (std::size_t m = 0; m < rig.geo.meshesCount(); ++m) {
      MeshBuilder b(rig.geo.mesh(m), MeshBuilder::COPY_ALL);
      // Only meshes without normals grow, because another point elsewhere would need another
      // normal.
      if (rig.geo.mesh(m).normalsAttribute() == NOT_PRESENTED) b.addPoint({7, 7, 7});
      meshes.push_back(b.mesh());
    }
    const Geo grown = makeGeo(meshes);
    // The promise is true here, since the last build used the same changed weights. The meshes
    // have grown, though, so the layout must still be rebuilt.
    cache.promiseSameBones(cache.generation());
    expectFresh(buildUntransformed(grown, reweighted, &cache), grown, reweighted);
    EXPECT_EQ(cache.builds(), 5u);
  }
  {
    SCOPED_TRACE("cleared");
    // The sixth build: both the meshes and the weights differ from the grown geometry stored last.
    buildUntransformed(rig.geo, rig.bones, &cache);
    const std::uint64_t beforeClear = cache.generation();
    cache.clear();
    // The named build came before clear(), so there is no layout left for the promise to vouch
    // for. The next call is the seventh build, and the reuses stay at 2.
    cache.promiseSameBones(beforeClear);
    buildUntransformed(rig.geo, rig.bones, &cache);
    EXPECT_EQ(cache.builds(), 7u);
    EXPECT_EQ(cache.reuses(), 2u);
  }
}

TEST(SkinPoints, AgreesWithBlendMatricesInBothPrecisions) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    const Untransformed rest = buildUntransformed(rig.geo, rig.bones);
    std::map<std::string, std::size_t> names;
    // Bone indices follow the order of rig.bones, which is also the order of the locals passed
    // next to this map.
    for (std::size_t b = 0; b < rig.bones.size(); ++b) names.emplace(rig.bones[b].name, b);
    const BoneTransforms<float> bt = calculateGlobalTransforms<float>(rig.root, rig.locals, names);
    std::vector<Mat4<double>> localsD(rig.locals.begin(), rig.locals.end());
    const BoneTransforms<double> btD = calculateGlobalTransforms<double>(rig.root, localsD, names);

    std::vector<SkinMatrix<float>> skin;
    computeSkinMatrices<float>(rest, bt.globals, skin);
    std::vector<SkinMatrix<double>> skinD;
    computeSkinMatrices<double>(rest, btD.globals, skinD);
    const std::size_t n = rest.points.size();
    std::vector<glm::vec3> points(n), normals(rest.normals.size());
    std::vector<glm::dvec3> pointsD(n), normalsD(rest.normals.size());
    // In two pieces, as the rigged geometry calls it mesh by mesh.
    const std::size_t half = n / 2;
    // Points are written from the start of the output pointer, so the second call has to shift it
    // by half. Normals are written at their index in the rest data, so both calls pass the whole
    // array.
    skinPoints<float>(rest, skin, 0, half, points.data(), normals.data(), 0);
    skinPoints<float>(rest, skin, half, n, points.data() + half, normals.data(), 0);
    skinPoints<double>(rest, skinD, 0, n, pointsD.data(), normalsD.data(), 0);

    // The per-point shortcut over the mesh with per-point normals gives the
    // same values as the runs.
    const std::size_t perPointMesh = 2;
    // The shortcut applies only to a mesh with one normal per point, so the fixed mesh index is
    // checked first.
    ASSERT_EQ(rig.geo.mesh(perPointMesh).normalsAttribute(), POINT_BASED);
    const std::size_t meshFirst = rig.geo.cumulativePointsCount(perPointMesh);
    const std::size_t meshCount = rig.geo.mesh(perPointMesh).pointsCount();
    // Taking the start from the end of the list relies on this mesh's normals being the last ones
    // in the rest data.
    const std::size_t meshNormalsBase = rest.normals.size() - meshCount;
    std::vector<glm::vec3> meshPoints(meshCount), meshNormals(meshCount);
    // The output arrays hold this mesh alone, so the normals base is subtracted from each index:
    // normal meshNormalsBase + q goes to slot q.
    skinPoints<float>(rest, skin, meshFirst, meshFirst + meshCount, meshPoints.data(),
                      meshNormals.data(), meshNormalsBase, NormalsLayout::PerPoint);
    for (std::size_t q = 0; q < meshCount; ++q) {
      // Both routes must agree exactly, so callers may choose either layout without changing the
      // result.
      EXPECT_EQ(meshPoints[q], points[meshFirst + q]);
      EXPECT_EQ(meshNormals[q], normals[meshNormalsBase + q]);
    }

    for (std::size_t i = 0; i < n; ++i) {
      const glm::mat4 m = getPointTransform<float>(bt.globals, rest.affections()[i]);
      const glm::dmat4 md = getPointTransform<double>(btD.globals, rest.affections()[i]);
      const glm::vec3 want(m * glm::vec4(rest.points[i], 1.0f));
      const glm::dvec3 wantD(md * glm::dvec4(glm::dvec3(rest.points[i]), 1.0));
      for (int c = 0; c < 3; ++c) {
        // The added 1 keeps the tolerance from shrinking to nothing near zero: an expected 0
        // allows 1e-5, an expected 9 allows 1e-4.
        EXPECT_NEAR(points[i][c], want[c], 1e-5f * (1.0f + std::abs(want[c])));
        // getPointTransform<double> widens offsets that were weighted in
        // single precision; the batch weights in double.
        EXPECT_NEAR(pointsD[i][c], wantD[c], 1e-6 * (1.0 + std::abs(wantD[c])));
      }
      // A point may own several normals, and each one goes through that point's blended matrix,
      // with w = 0 to leave out the translation.
      for (std::size_t r = i == 0 ? 0 : rest.normalsEnds[i - 1]; r < rest.normalsEnds[i]; ++r) {
        const std::size_t idx = rest.normalIndices[r];
        const glm::vec3 wantN(m * glm::vec4(rest.normals[idx], 0.0f));
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(normals[idx][c], wantN[c], 1e-5f * (1.0f + std::abs(wantN[c])));
      }
    }
  }
}

// Inverse skinning inverts each point's affine blend on its own, several
// points at a time: a point whose blend has no usable inverse (no
// influences, all weights 0, a NaN weight, an overflowing determinant)
// keeps its posed position and normals whatever its neighbours are, and
// every other point goes back through the exact inverse of its blend
// (checked in double, within 1e-6 relative). Ranges of any length and
// start, per-point normals taken either way.
TEST(UnskinPoints, InvertsEachPointAloneAndKeepsTheDegenerateOnes) {
  ::test::Rng rng(77);
  // 23 is prime, so no smaller group of more than one point divides it evenly, and the full range
  // also ends in an incomplete group.
  const std::size_t n = 23;
  std::vector<glm::vec3> posed;
  std::vector<glm::vec3> posedNormals;
  for (std::size_t i = 0; i < n; ++i) {
    posed.push_back(rng.uniformVec3(-3.0f, 3.0f));
    posedNormals.push_back(rng.uniformVec3(-1.0f, 1.0f));
  }
  const Geo geo = makeGeo({makeMesh(posed, {{0, 1, 2}}, POINT_BASED, posedNormals)});
  const glm::mat4 oa = test::randomPose(rng, 1.0f);
  const glm::mat4 ob = test::randomPose(rng, 1.0f);
  std::vector<std::pair<std::size_t, float>> wa;
  std::vector<std::pair<std::size_t, float>> wb;
  // What makes point i degenerate (none: an ordinary blend of one or two).
  const auto kind = [](std::size_t i) { return i % 7 == 3 ? i % 4 : 4; };
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind(i)) {
      case 0:  // no influence
        break;
      case 1:  // weights 0: det 0
        wa.push_back({i, 0.0f});
        wb.push_back({i, 0.0f});
        break;
      case 2:  // NaN weight
        wa.push_back({i, std::nanf("")});
        break;
      case 3:  // det overflows to infinity
        // The determinant grows with the cube of the weight, and 1e30 cubed is about 1e90, far
        // above the largest float of about 3.4e38.
        wa.push_back({i, 1e30f});
        break;
      default:
        // Weights run from 0.25 to 0.91, and odd points also get 0.5 from the second bone. They do
        // not add up to 1, so the inverse has to undo a scaling as well.
        wa.push_back({i, 0.25f + 0.03f * float(i)});
        if (i % 2) wb.push_back({i, 0.5f});
    }
  }
  const std::vector<Bone> bones = {makeBone("a", {oa}, {wa}), makeBone("b", {ob}, {wb})};
  const Untransformed rest = buildUntransformed(geo, bones);
  const std::vector<Mat4<float>> globals = {test::randomPose(rng, 2.0f),
                                            test::randomPose(rng, 2.0f)};
  std::vector<SkinMatrix<float>> skin;
  computeSkinMatrices<float>(rest, globals, skin);
  // The per-point inverse checked here is that of an affine blend, so the chosen globals and
  // offsets must qualify first.
  ASSERT_TRUE(skinningIsAffine<float>(rest, globals));

  std::size_t degenerate = 0;
  // Starting at 1 instead of 0 gives points other neighbours in their group. {5, 6} is a single
  // point, and {2, 2} is empty and asks for no output.
  for (const auto& [first, last] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, n}, {1, n}, {3, 10}, {5, 6}, {2, 2}}) {
    SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
    for (const NormalsLayout layout : {NormalsLayout::Runs, NormalsLayout::PerPoint}) {
      // The fill value lies outside the range of the inputs, so a kept point that was never
      // written would not match its posed position.
      std::vector<glm::vec3> points(last - first, glm::vec3(99.0f));
      std::vector<glm::vec3> normals(layout == NormalsLayout::Runs ? n : last - first,
                                     glm::vec3(99.0f));
      // With runs, normals are written at their rest index, so the array spans all points. With
      // per-point normals it covers only the range, and the base shifts point first to slot 0.
      const std::size_t base = layout == NormalsLayout::Runs ? 0 : first;
      unskinPoints<float>(rest, skin, first, last, points.data(), normals.data(), base, layout);
      for (std::size_t i = first; i < last; ++i) {
        const glm::vec3& got = points[i - first];
        const glm::vec3& gotNormal = normals[i - base];
        glm::dmat3 a(0.0);
        glm::dvec3 t(0.0);
        for (const auto& af : rest.affections()[i]) {
          // The reference starts from the unweighted globals and offsets and multiplies in double,
          // so it does not share the rounding of the skin matrices under test.
          const glm::dmat4 m = glm::dmat4(globals[af.boneIdx]) * glm::dmat4(bones[af.boneIdx].offsets[0]);
          a += double(af.weight) * glm::dmat3(m);
          t += double(af.weight) * glm::dvec3(m[3]);
        }
        if (kind(i) != 4) {
          ++degenerate;
          // Exact equality: a point that cannot be inverted is copied through, not sent through
          // some approximate inverse.
          EXPECT_EQ(got, posed[i]) << "point " << i;
          EXPECT_EQ(gotNormal, posedNormals[i]) << "point " << i;
          continue;
        }
        const glm::dmat3 inv = glm::inverse(a);
        // Posing gives a * x + t, so going back subtracts t first and then applies the inverse.
        // Normals have no translation to subtract.
        const glm::dvec3 want = inv * (glm::dvec3(posed[i]) - t);
        const glm::dvec3 wantNormal = inv * glm::dvec3(posedNormals[i]);
        EXPECT_LE(glm::length(glm::dvec3(got) - want), 1e-6 * (1.0 + glm::length(want)))
            << "point " << i;
        EXPECT_LE(glm::length(glm::dvec3(gotNormal) - wantNormal),
                  1e-6 * (1.0 + glm::length(wantNormal)))
            << "point " << i;
      }
    }
  }
  // Points 3, 10 and 17 lie in both of the first two ranges and point 3 also in {3, 10}. That
  // makes seven for each layout and 14 in all.
  EXPECT_GT(degenerate, 8u);
}

TEST(Untransformed, ApplyScaleScalesPointsAndOffsetTranslationsOnly) {
  // The offset has a rotation as well as a translation, so a scale that reached the linear part
  // would show.
  const glm::mat4 offset = glm::rotate(translation({1, 2, 3}), 0.5f, glm::vec3(0, 0, 1));
  const Geo geo =
      makeGeo({makeMesh({{1, 1, 1}, {2, 0, 0}}, {}, POINT_BASED, {{0, 0, 1}, {0, 1, 0}})});
  Untransformed rest = buildUntransformed(geo, {makeBone("b", {offset}, {{{0, 0.5f}}})});
  rest.applyScale(2.0f);
  EXPECT_EQ(rest.points[0], glm::vec3(2, 2, 2));
  EXPECT_EQ(rest.normals[0], glm::vec3(0, 0, 1));
  glm::mat4 expected = 0.5f * offset;
  // Only the xyz part of column 3 is scaled. Weight 0.5 turns (1,2,3) into (0.5,1,1.5), the scale
  // of 2 brings it back to (1,2,3), and the last element stays 0.5.
  expected[3] = glm::vec4(glm::vec3(expected[3]) * 2.0f, expected[3][3]);
  EXPECT_EQ(rest.affections()[0][0].weightedOffset, expected);
  EXPECT_EQ(rest.affections()[0][0].weight, 0.5f);
  // A second scale acts on the weighted offset as scaled by the first.
  rest.applyScale(0.7f);
  // The factors are applied one after the other, as in the code under test. A single factor of 1.4
  // could round differently and fail the exact comparison.
  expected[3] = glm::vec4(glm::vec3(expected[3]) * 0.7f, expected[3][3]);
  EXPECT_EQ(rest.affections()[0][0].weightedOffset, expected);
  EXPECT_EQ(rest.points[0], glm::vec3(2, 2, 2) * 0.7f);
}

}  // namespace
}  // namespace rg::detail
