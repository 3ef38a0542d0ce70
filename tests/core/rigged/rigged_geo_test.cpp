#include "core/rigged/rigged_geo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/math/geometry_math.h"
#include "tests/core/rigged/rig_fixtures.h"

namespace rg {
namespace {

using test::makeGeo;
using test::makeMesh;
using test::translation;

void expectNear(const glm::mat4& a, const glm::mat4& b, float tol) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(a[c][r], b[c][r], tol) << "element [" << c << "][" << r << "]";
}

void expectNear(const glm::vec3& a, const glm::vec3& b, float tol) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tol) << "component " << c;
}

// root -> spine (bone 0) -> hand (bone 1) -> tip (bone 2), each bone one unit
// further along x; the rest pose puts the offsets at the bones' inverse
// globals. Mesh: one point per bone, each moved by its own bone only, plus a
// free point moved by nothing.
struct Chain {
  Geo geo = makeGeo({makeMesh({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {5, 5, 5}}, {{0, 1, 2}},
                              POINT_BASED, {{0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}})});
  std::vector<Bone> bones;
  GeoNode root{"root", glm::mat4(1.0f)};
  std::vector<glm::mat4> locals{glm::mat4(1.0f), translation({1, 0, 0}), translation({1, 0, 0})};

  Chain() {
    GeoNode tip("tip", glm::mat4(1.0f));
    GeoNode hand("hand", glm::mat4(1.0f));
    hand.addChild(tip);
    GeoNode spine("spine", glm::mat4(1.0f));
    spine.addChild(hand);
    root.addChild(spine);
    const char* names[] = {"spine", "hand", "tip"};
    for (int b = 0; b < 3; ++b) {
      Bone bone;
      bone.name = names[b];
      bone.offsets = {translation({-float(b), 0, 0})};
      bone.weights = {{{std::size_t(b), 1.0f}}};
      bones.push_back(bone);
    }
  }
  RiggedGeo make(bool geoIsTransformed = false) const {
    return RiggedGeo(geo, bones, root, locals, geoIsTransformed);
  }
};

TEST(RiggedGeo, RestPoseLeavesTheGeometryAndBendMovesChildren) {
  const Chain chain;
  RiggedGeo rigged = chain.make();
  EXPECT_TRUE(rigged.changed());
  EXPECT_EQ(rigged.transformed(), chain.geo);
  EXPECT_FALSE(rigged.changed());

  // Turn the hand a quarter about z: the tip point swings up, the spine stays.
  const glm::mat4 bent = glm::rotate(translation({1, 0, 0}), float(M_PI / 2), glm::vec3(0, 0, 1));
  EXPECT_TRUE(rigged.setLocalTransform(1, bent));
  EXPECT_TRUE(rigged.changed());
  const Geo& posed = rigged.transformed();
  expectNear(posed.point(0), {0, 0, 0}, 1e-6f);
  expectNear(posed.point(1), {1, 0, 0}, 1e-6f);
  expectNear(posed.point(2), {1, 1, 0}, 1e-6f);
  EXPECT_EQ(posed.point(3), glm::vec3(5, 5, 5));  // no influence
  expectNear(posed.mesh(0).normal(2), {-1, 0, 0}, 1e-6f);
  expectNear(
      rigged.globalTransform(2),
      translation({1, 1, 0}) * glm::rotate(glm::mat4(1.0f), float(M_PI / 2), glm::vec3(0, 0, 1)),
      1e-6f);
  expectNear(rigged.globalParentTransform(2), rigged.globalTransform(1), 0.0f);
}

TEST(RiggedGeo, UnchangedLocalTransformIsNoChange) {
  const Chain chain;
  RiggedGeo rigged = chain.make();
  rigged.transformed();
  EXPECT_FALSE(rigged.setLocalTransform(1, chain.locals[1]));
  EXPECT_FALSE(rigged.changed());

  glm::mat4 withNan = chain.locals[1];
  withNan[0][1] = NAN;
  EXPECT_TRUE(rigged.setLocalTransform(1, withNan));
  rigged.transformed();
  EXPECT_TRUE(rigged.setLocalTransform(1, withNan));  // NaN never equals itself
}

TEST(RiggedGeo, LocalTransformsArePaddedOrCut) {
  const Chain chain;
  const RiggedGeo shorter(chain.geo, chain.bones, chain.root, {translation({3, 0, 0})}, false);
  ASSERT_EQ(shorter.localTransforms().size(), 3u);
  EXPECT_EQ(shorter.localTransform(0), translation({3, 0, 0}));
  EXPECT_EQ(shorter.localTransform(2), glm::mat4(1.0f));

  std::vector<glm::mat4> longer = chain.locals;
  longer.push_back(translation({9, 9, 9}));
  EXPECT_EQ(RiggedGeo(chain.geo, chain.bones, chain.root, longer, false).localTransforms().size(),
            3u);
}

TEST(RiggedGeo, BoneNamesAndDuplicates) {
  Chain chain;
  chain.bones.push_back(chain.bones[1]);  // a second "hand", index 3
  chain.bones.back().weights = {{{3, 1.0f}}};
  const RiggedGeo rigged = chain.make();
  EXPECT_EQ(rigged.boneIdx("hand"), 1u);
  EXPECT_TRUE(rigged.boneExists("tip"));
  EXPECT_FALSE(rigged.boneExists("Tip"));
  try {
    rigged.boneIdx("nobody");
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  // The duplicate is in no forest tree and keeps identity global transforms.
  EXPECT_EQ(rigged.globalTransform(3), glm::mat4(1.0f));
  ASSERT_EQ(rigged.bonesForest().size(), 1u);
  EXPECT_EQ(rigged.bonesForest()[0].child(0).boneIdx(), 1u);
}

TEST(RiggedGeo, GivenPosedGeometryIsMovedBackToRest) {
  Chain chain;
  chain.locals[1] = glm::rotate(translation({1, 0, 0}), 0.7f, glm::vec3(0, 0, 1));
  chain.locals[2] = glm::rotate(translation({1, 0.5f, 0}), -0.3f, glm::vec3(1, 0, 0));
  // Bone 2 also pulls point 1 a little, so that point has a real blend.
  chain.bones[2].weights[0].push_back({1, 0.3f});
  const RiggedGeo rigged = chain.make(/*geoIsTransformed=*/true);
  EXPECT_TRUE(rigged.changed());
  EXPECT_NE(rigged.untransformed().points[2], chain.geo.point(2));
  const Geo& again = rigged.transformed();
  for (std::size_t i = 0; i < chain.geo.pointsCount(); ++i) {
    SCOPED_TRACE(i);
    expectNear(again.point(i), chain.geo.point(i), 1e-5f);
    expectNear(again.mesh(0).normal(i), chain.geo.mesh(0).normal(i), 1e-5f);
  }

  // A point whose weights are all 0 cannot be moved back; it keeps the given
  // position rather than becoming NaN.
  Chain zero;
  zero.bones[2].weights[0][0].second = 0.0f;
  const RiggedGeo zeroWeights = zero.make(/*geoIsTransformed=*/true);
  EXPECT_EQ(zeroWeights.untransformed().points[2], zero.geo.point(2));

  // Without bones the flag has no effect.
  const RiggedGeo plain(chain.geo, {}, chain.root, {}, true);
  EXPECT_FALSE(plain.changed());
  EXPECT_EQ(plain.transformed(), chain.geo);
}

TEST(RiggedGeo, StaleAttributeListsDoNotShiftLaterMeshes) {
  // Mesh 0 had normals and uvs, then both were switched off; mesh 1 has
  // per-point normals that a bone turns.
  MeshBuilder stale;
  stale.addPoint({0, 0, 0}).addPoint({1, 0, 0}).addPoint({0, 1, 0}).addFace({0, 1, 2});
  stale.setNormalsAttribute(POINT_BASED, std::vector<glm::vec3>(3, glm::vec3(7, 7, 7)));
  stale.setUvsAttribute(VERTEX_BASED, std::vector<glm::vec2>(3, glm::vec2(0.5f)));
  stale.setNormalsAttribute(NOT_PRESENTED, {});
  stale.setUvsAttribute(NOT_PRESENTED, {});
  const Mesh withNormals =
      makeMesh({{0, 0, 0}, {1, 0, 0}}, {{0, 1}}, POINT_BASED, {{1, 0, 0}, {0, 1, 0}});
  const Geo geo = makeGeo({stale.mesh(), withNormals});
  const Bone bone{"b", {glm::mat4(1.0f), glm::mat4(1.0f)}, {{}, {{0, 1.0f}, {1, 1.0f}}}};
  GeoNode root("root", glm::mat4(1.0f));
  root.addChild(GeoNode("b", glm::mat4(1.0f)));
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), float(M_PI / 2), glm::vec3(0, 0, 1));
  const RiggedGeo rigged(geo, {bone}, root, {turn}, false);

  const Geo& posed = rigged.transformed();
  EXPECT_EQ(posed.mesh(0).normalsCount(), 0u);
  EXPECT_EQ(posed.mesh(0).uvsCount(), 0u);
  EXPECT_EQ(posed.mesh(0).pointsCount(), 3u);
  EXPECT_EQ(posed.mesh(0).facesCount(), 1u);
  std::vector<glm::vec3> flatNormals(posed.nBegin(), posed.nEnd());
  ASSERT_EQ(flatNormals.size(), 2u);
  expectNear(flatNormals[0], {0, 1, 0}, 1e-6f);
  expectNear(flatNormals[1], {-1, 0, 0}, 1e-6f);
}

TEST(RiggedGeo, ApplyScaleMovesBonesWithTheScale) {
  const Chain chain;
  RiggedGeo rigged = chain.make();
  rigged.transformed();  // caches built before the scale
  rigged.applyScale(2.0f);
  EXPECT_TRUE(rigged.changed());
  EXPECT_EQ(rigged.globalTransform(2), translation({4, 0, 0}));  // not the stale (2, 0, 0)
  EXPECT_EQ(rigged.transformed().point(2), glm::vec3(4, 0, 0));
  EXPECT_EQ(rigged.transformed().point(3), glm::vec3(10, 10, 10));
  EXPECT_EQ(rigged.transformed().mesh(0).normal(0), glm::vec3(0, 1, 0));
  EXPECT_EQ(rigged.getBones()[2].offsets[0], translation({-4, 0, 0}));
  EXPECT_EQ(rigged.untransformed().points[1], glm::vec3(2, 0, 0));

  const RiggedGeo before = rigged;
  rigged.applyScale(1.0f);
  EXPECT_EQ(rigged.transformed(), before.transformed());
  EXPECT_EQ(rigged.localTransforms(), before.localTransforms());

  // Without bones the points are scaled directly.
  RiggedGeo plain(chain.geo, {}, chain.root, {}, false);
  plain.applyScale(3.0f);
  EXPECT_FALSE(plain.changed());
  EXPECT_EQ(plain.transformed().point(1), glm::vec3(3, 0, 0));
}

// Rigs share a bone list (copies, or rigs built over one list) until one
// changes its bones: the scale goes to a copy, and the others, the list
// itself included, keep the offsets they had.
TEST(RiggedGeo, ScaleChangesItsOwnBonesOnly) {
  const Chain chain;
  const SharedBones list = std::make_shared<const std::vector<Bone>>(chain.bones);
  const RiggedGeo first = RiggedGeo::sharingBones(chain.geo, list, chain.root, chain.locals, false);
  EXPECT_EQ(first.sharedBones(), list);
  RiggedGeo copy = first;
  EXPECT_EQ(copy.sharedBones(), list);
  copy.applyScale(2.0f);
  EXPECT_NE(copy.sharedBones(), list);
  EXPECT_EQ(copy.getBones()[2].offsets[0], translation({-4, 0, 0}));
  for (const RiggedGeo* kept : {&first, static_cast<const RiggedGeo*>(nullptr)}) {
    const std::vector<Bone>& bones = kept ? kept->getBones() : *list;
    ASSERT_EQ(bones.size(), chain.bones.size());
    for (std::size_t b = 0; b < bones.size(); ++b)
      EXPECT_EQ(bones[b].offsets, chain.bones[b].offsets) << b;
  }
  EXPECT_EQ(first.transformed().point(2), glm::vec3(2, 0, 0));
  EXPECT_EQ(copy.transformed().point(2), glm::vec3(4, 0, 0));
  // A null list is a rig without bones.
  const RiggedGeo none = RiggedGeo::sharingBones(chain.geo, nullptr, chain.root, {}, false);
  EXPECT_EQ(none.bonesCount(), 0u);
  EXPECT_EQ(none.transformed(), chain.geo);
}

// Through a ScaledBonesCache, a rig over the list scaled last time by the
// same factor takes the scaled list: bit for bit what scaling afresh gives,
// and the source list stays as it was. Another factor or another list is
// scaled afresh.
TEST(RiggedGeo, ScaledBonesCacheSharesOnlyTheSameScaleOfTheSameList) {
  const Chain chain;
  const SharedBones list = std::make_shared<const std::vector<Bone>>(chain.bones);
  const auto over = [&chain](const SharedBones& bones) {
    return RiggedGeo::sharingBones(chain.geo, bones, chain.root, chain.locals, false);
  };
  ScaledBonesCache cache;
  RiggedGeo a = over(list);
  a.applyScale(1.5f, &cache);
  RiggedGeo b = over(list);
  b.applyScale(1.5f, &cache);
  EXPECT_EQ(cache.scales(), 1u);
  EXPECT_EQ(cache.reuses(), 1u);
  EXPECT_EQ(b.sharedBones(), a.sharedBones());
  RiggedGeo fresh = chain.make();
  fresh.applyScale(1.5f);
  ASSERT_EQ(b.bonesCount(), fresh.bonesCount());
  for (std::size_t k = 0; k < b.bonesCount(); ++k) {
    EXPECT_EQ(b.getBones()[k].name, fresh.getBones()[k].name);
    EXPECT_EQ(b.getBones()[k].weights, fresh.getBones()[k].weights);
    ASSERT_EQ(b.getBones()[k].offsets.size(), fresh.getBones()[k].offsets.size());
    for (std::size_t j = 0; j < fresh.getBones()[k].offsets.size(); ++j)
      EXPECT_EQ(0, std::memcmp(&b.getBones()[k].offsets[j], &fresh.getBones()[k].offsets[j],
                               sizeof(glm::mat4)));
  }
  EXPECT_EQ(b.transformed(), fresh.transformed());
  for (std::size_t k = 0; k < list->size(); ++k)
    EXPECT_EQ((*list)[k].offsets, chain.bones[k].offsets) << k;

  RiggedGeo other = over(list);
  other.applyScale(2.0f, &cache);
  EXPECT_EQ(cache.scales(), 2u);
  EXPECT_EQ(other.getBones()[2].offsets[0], translation({-4, 0, 0}));
  RiggedGeo copied = over(std::make_shared<const std::vector<Bone>>(chain.bones));
  copied.applyScale(2.0f, &cache);
  EXPECT_EQ(cache.scales(), 3u);
  EXPECT_EQ(cache.reuses(), 1u);
  EXPECT_EQ(copied.getBones()[2].offsets[0], translation({-4, 0, 0}));
  EXPECT_NE(copied.sharedBones(), other.sharedBones());
}

TEST(RiggedGeo, OptimizeNodesTreeCollapsesChainsAndKeepsGlobals) {
  // root (R) -> A (T1) -> B (T2) -> bone C, and a bone D with a non-bone
  // child E whose only children are non-bone leaves.
  const glm::mat4 r = translation({1, 0, 0});
  const glm::mat4 t1 = glm::rotate(glm::mat4(1.0f), 0.4f, glm::vec3(0, 1, 0));
  const glm::mat4 t2 = translation({0, 2, 0});
  GeoNode e("E", translation({0, 0, 1}));
  e.addChild(GeoNode("leaf1", glm::mat4(1.0f)));
  e.addChild(GeoNode("leaf2", glm::mat4(1.0f)));
  GeoNode d("D", glm::mat4(1.0f));
  d.addChild(e);
  GeoNode c("C", glm::mat4(1.0f));
  c.addChild(d);
  GeoNode b("B", t2);
  b.addChild(c);
  GeoNode a("A", t1);
  a.addChild(b);
  GeoNode root("root", r);
  root.addChild(a);

  std::vector<Bone> bones(2);
  bones[0].name = "C";
  bones[1].name = "D";
  const glm::mat4 localC = translation({0, 0, 3});
  RiggedGeo rigged(makeGeo({makeMesh({{0, 0, 0}}, {})}), bones, root, {localC, glm::mat4(1.0f)},
                   false);
  const glm::mat4 globalC = rigged.globalTransform(0);
  rigged.optimizeNodesTree();

  const GeoNode& tree = rigged.getNodesTree();
  EXPECT_EQ(tree.name(), "root");
  expectNear(tree.transform(), r * t1 * t2, 1e-6f);
  ASSERT_EQ(tree.childrenCount(), 1u);
  EXPECT_EQ(tree.child(0).name(), "C");
  const GeoNode& keptE = tree.child(0).child(0).child(0);
  EXPECT_EQ(keptE.name(), "E");
  EXPECT_EQ(keptE.childrenCount(), 0u);  // its leaves are gone, E itself stays this round

  rigged.recalculateGlobalTransforms();
  expectNear(rigged.globalTransform(0), globalC, 1e-6f);
  rigged.optimizeNodesTree();
  EXPECT_EQ(rigged.getNodesTree().child(0).child(0).childrenCount(), 0u);  // E gone now
}

TEST(RiggedGeo, MoveLeavesTheEmptyState) {
  const Chain chain;
  RiggedGeo source = chain.make();
  const RiggedGeo copy = source;
  RiggedGeo moved(std::move(source));
  EXPECT_EQ(moved.transformed(), copy.transformed());
  EXPECT_EQ(source.transformed().meshesCount(), 0u);
  EXPECT_EQ(source.bonesCount(), 0u);
  EXPECT_EQ(source.getNodesTree().name(), "");
  EXPECT_EQ(source.getNodesTree().childrenCount(), 0u);
  EXPECT_FALSE(source.changed());
  EXPECT_TRUE(source.bonesForest().empty());

  RiggedGeo other;
  other = std::move(moved);  // exchanges
  EXPECT_EQ(other.bonesCount(), 3u);
  EXPECT_EQ(moved.bonesCount(), 0u);
}

TEST(RiggedGeo, TransformedPointUsesTheGivenGlobals) {
  const Chain chain;
  const RiggedGeo rigged = chain.make();
  const std::vector<glm::dmat4> globals = {glm::dmat4(1.0), glm::dmat4(translation({1, 0, 0})),
                                           glm::dmat4(translation({2, 0, 7}))};
  const glm::dvec3 p = rigged.transformedPoint<double>(2, globals);
  EXPECT_EQ(p, glm::dvec3(2, 0, 7));
  EXPECT_EQ(rigged.transformedPoint<double>(3, globals), glm::dvec3(5, 5, 5));

  // Rounded to single precision per coordinate.
  std::vector<glm::dmat4> third(3, glm::dmat4(1.0));
  third[2][3][1] = 1.0 / 3.0;
  const glm::dvec3 q = rigged.transformedPoint<double>(2, third);
  EXPECT_EQ(q.y, double(float(1.0 / 3.0)));

  const RiggedGeo plain(chain.geo, {}, chain.root, {}, false);
  EXPECT_EQ(plain.transformedPoint<float>(1, {}), glm::vec3(1, 0, 0));
}

TEST(GetAffectedBones, MarksAreClosedTowardsTheRoots) {
  const Chain chain;
  const RiggedGeo rigged = chain.make();
  auto sp = [](std::size_t a, std::size_t b, std::size_t c) {
    SurfacePoint s;
    s.barycentric = {1, 0, 0};
    s.pointIdxs = {a, b, c};
    return s;
  };
  const struct {
    const char* name;
    std::vector<SurfacePoint> points;
    std::vector<bool> expected;
  } cases[] = {
      {"tip only marks the whole chain", {sp(2, 2, 2)}, {true, true, true}},
      {"root only", {sp(0, 0, 0)}, {true, false, false}},
      {"zero barycentric weight still counts", {sp(0, 1, 1)}, {true, true, false}},
      {"free point marks nothing", {sp(3, 3, 3)}, {false, false, false}},
      {"index beyond the geometry marks nothing", {sp(99, 3, 3)}, {false, false, false}},
      {"no points", {}, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getAffectedBones(c.points, rigged), c.expected);
  }
}

TEST(RiggedGeo, SkinningMatchesDirectEvaluationOnRandomRigs) {
  for (std::uint64_t seed = 100; seed < 160; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    RiggedGeo rigged(rig.geo, rig.bones, rig.root, rig.locals, false);
    EXPECT_LT(test::maxRelativeError(rigged.transformed(),
                                     test::directSkin(rig.geo, rig.bones, rig.root, rig.locals)),
              2e-5);

    // New random local transforms, some queries in between.
    ::test::Rng rng(seed);
    std::vector<glm::mat4> locals = rig.locals;
    for (int step = 0; step < 5; ++step) {
      const auto b = static_cast<std::size_t>(rng.uniformInt(0, long(locals.size()) - 1));
      locals[b] = test::randomPose(rng, 1.5f);
      rigged.setLocalTransform(b, locals[b]);
      if (step % 2) rigged.globalTransform(0);
    }
    const test::DirectSkin direct = test::directSkin(rig.geo, rig.bones, rig.root, locals);
    EXPECT_LT(test::maxRelativeError(rigged.transformed(), direct), 2e-5);
    for (std::size_t b = 0; b < locals.size(); ++b) {
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
          EXPECT_NEAR(rigged.globalTransform(b)[c][r], direct.globals[b][c][r], 1e-4);
    }
    // transformedPoint in double over the same globals agrees with the direct sum.
    std::vector<glm::dmat4> globalsD(direct.globals.begin(), direct.globals.end());
    for (std::size_t i = 0; i < rig.geo.pointsCount(); ++i) {
      const glm::dvec3 p = rigged.transformedPoint<double>(i, globalsD);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(p[c], direct.points[i][c], 1e-6 * (1.0 + std::abs(direct.points[i][c])));
    }
    // Optimising the node tree keeps the skinned result.
    rigged.optimizeNodesTree();
    rigged.doReacalculateGeo(false);
    EXPECT_LT(test::maxRelativeError(rigged.transformed(), direct), 2e-5);
  }
}

// Posed input goes back to the rest pose through the closed-form inverse of
// each point's affine blend. Against the exact inverse (in double, of the
// same float blend) it is within 1e-6 of the point's magnitude (scaled by
// 1 + |p|) for blends of condition number up to 4 (skinned meshes with
// rigid bones and weights summing to 1) and within 2.5e-7 times the
// condition number everywhere, which the general single-precision 4x4
// inverse it replaces does not beat; and where the blend is well
// conditioned the two single-precision results differ by under 1e-6.
// Condition number: the product of the column lengths over |det| (>= 1).
TEST(RiggedGeo, PosedInputGoesBackThroughTheClosedFormInverse) {
  std::size_t wellConditioned = 0;
  for (std::uint64_t seed = 200; seed < 260; ++seed) {
    SCOPED_TRACE(seed);
    const test::RandomRig rig = test::makeRandomRig(seed);
    const RiggedGeo restRig(rig.geo, rig.bones, rig.root, rig.locals, false);
    const Geo posed = restRig.transformed();
    const RiggedGeo back(posed, rig.bones, rig.root, rig.locals, true);
    const auto& rest = back.untransformed();
    const auto globals =
        detail::calculateGlobalTransforms<float>(rig.root, rig.locals, back.boneIndices()).globals;
    for (std::size_t i = 0; i < posed.pointsCount(); ++i) {
      const glm::vec3 p = posed.point(i);
      const auto affections = rest.affections()[i];
      if (affections.empty()) {
        EXPECT_EQ(rest.points[i], p) << "point " << i;
        continue;
      }
      glm::dmat4 exact(0.0);
      for (const auto& a : affections)
        exact += glm::dmat4(globals[a.boneIdx]) * glm::dmat4(a.weightedOffset);
      exact[3][3] = 1.0;
      const glm::dvec3 truth(glm::inverse(exact) * glm::dvec4(glm::dvec3(p), 1.0));
      const glm::dmat3 a{exact};
      const double cond = glm::length(a[0]) * glm::length(a[1]) * glm::length(a[2]) /
                          std::abs(glm::determinant(a));
      const auto relative = [&truth](const glm::dvec3& v) {
        return glm::length(v - truth) / (1.0 + glm::length(truth));
      };
      const double error = relative(glm::dvec3(rest.points[i]));
      EXPECT_LE(error, 2.5e-7 * cond) << "point " << i << ", cond " << cond;
      if (cond <= 4.0) {
        ++wellConditioned;
        EXPECT_LE(error, 1e-6) << "point " << i << ", cond " << cond;
        const glm::mat4 m = detail::getPointTransform<float>(globals, affections);
        const glm::vec3 general(glm::inverse(m) * glm::vec4(p, 1.0f));
        EXPECT_LE(glm::length(glm::dvec3(rest.points[i]) - glm::dvec3(general)) /
                      (1.0 + glm::length(glm::dvec3(general))),
                  1e-6)
            << "point " << i << ", cond " << cond;
      }
    }
  }
  EXPECT_GT(wellConditioned, 300u);
}

// Large meshes are unskinned in chunks of points on the worker pool: with
// every layout (per-point normals, per-vertex normal runs, none) posed input
// goes back to its rest pose, points and normals.
TEST(RiggedGeo, LargeMeshesUnskinInChunksBackToTheRestPose) {
  ::test::Rng rng(41);
  const std::size_t n = 40000;  // several chunks per mesh
  std::vector<Mesh> meshes;
  for (int layout = 0; layout < 3; ++layout) {
    MeshBuilder builder;
    for (std::size_t i = 0; i < n; ++i) builder.addPoint(rng.uniformVec3(-2.0f, 2.0f));
    for (std::uint32_t i = 0; i + 2 < n; i += 3) builder.addFace({i, i + 1, i + 2});
    std::vector<glm::vec3> normals;
    if (layout == 0) {
      for (std::size_t i = 0; i < n; ++i) normals.push_back(rng.uniformVec3(-1.0f, 1.0f));
      builder.setNormalsAttribute(POINT_BASED, normals);
    } else if (layout == 1) {
      for (std::size_t v = 0; v < n - n % 3; ++v) normals.push_back(rng.uniformVec3(-1.0f, 1.0f));
      builder.setNormalsAttribute(VERTEX_BASED, normals);
    }
    meshes.push_back(builder.mesh());
  }
  const Geo geo = makeGeo(meshes);
  GeoNode root("root", glm::mat4(1.0f));
  std::vector<Bone> bones;
  std::vector<glm::mat4> locals;
  for (int b = 0; b < 3; ++b) {
    Bone bone;
    bone.name = "b" + std::to_string(b);
    root.addChild(GeoNode(bone.name, glm::mat4(1.0f)));
    for (int j = 0; j < 3; ++j) bone.offsets.push_back(test::randomPose(rng, 0.5f));
    bone.weights.resize(3);
    bones.push_back(bone);
    locals.push_back(test::randomPose(rng, 0.5f));
  }
  for (int j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      // Weights summing to 1 over one to three bones; every 97th point free.
      if (i % 97 == 0) continue;
      const int k = static_cast<int>(i % 3) + 1;
      for (int b = 0; b < k; ++b) bones[b].weights[j].push_back({i, 1.0f / float(k)});
    }
  const RiggedGeo rigged(geo, bones, root, locals, false);
  const test::DirectSkin direct = test::directSkin(geo, bones, root, locals);
  EXPECT_LT(test::maxRelativeError(rigged.transformed(), direct), 2e-5);

  const Geo posed = rigged.transformed();
  const RiggedGeo back(posed, bones, root, locals, true);
  double worst = 0.0;
  for (std::size_t i = 0; i < geo.pointsCount(); ++i)
    worst = std::max(worst, double(glm::length(back.untransformed().points[i] - geo.point(i))) /
                                (1.0 + glm::length(geo.point(i))));
  EXPECT_LT(worst, 1e-5);
  // The rest normals, flat over the meshes that have them.
  std::size_t flat = 0;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t k = 0; k < geo.mesh(j).normalsCount(); ++k, ++flat)
      ASSERT_LT(glm::length(back.untransformed().normals[flat] - geo.mesh(j).normal(k)), 1e-4f)
          << "mesh " << j << " normal " << k;
  EXPECT_EQ(flat, back.untransformed().normals.size());
}

}  // namespace
}  // namespace rg
