/*
 * Checks a posed and placed rigged model against a separate skinning of the same random rig, then
 * its cache, bone moves, global transform, copying, moving and emptiness. The tests build a holder
 * with makeHolder and change it through its setters. Where the shape itself matters, the bone
 * local matrices go to errorToDirect, which works out the expected points and normals from the
 * definition. That list must stay in bone order and in step with the holder's bones, or the
 * comparison means nothing.
 */
#include "core/rigged/scene_holder.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo_transforms.h"
#include "core/math/geometry_math.h"
#include "tests/core/rigged/rig_fixtures.h"

namespace rg {
namespace {

using test::translation;

// The tolerance is absolute and applies per element. Since glm indexes columns first, a failure at
// [3][0] is an x translation.
void expectNear(const glm::mat4& a, const glm::mat4& b, float tol) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      EXPECT_NEAR(a[c][r], b[c][r], tol) << "element [" << c << "][" << r << "]";
}

// The placed pose from the definition: skinned directly, then moved by the
// initial global transform.
double errorToDirect(const SceneHolder& holder, const test::RandomRig& rig,
                     const std::vector<glm::mat4>& locals) {
  // The locals are passed in instead of being read from the holder, so a bone change the holder
  // lost shows up as an error.
  test::DirectSkin direct = test::directSkin(rig.geo, rig.bones, rig.root, locals);
  const glm::dmat4 k(holder.getInitialGlobalTransform());
  for (auto& p : direct.points) p = glm::dvec3(k * glm::dvec4(p, 1.0));
  // Normals use w = 0 and so ignore the translation. They are multiplied by the matrix itself and
  // are not renormalized.
  for (auto& list : direct.normals)
    for (auto& n : list) n = glm::dvec3(k * glm::dvec4(n, 0.0));
  return test::maxRelativeError(holder.transformedGeo(), direct);
}

SceneHolder makeHolder(const test::RandomRig& rig, const glm::mat4& initial) {
  return SceneHolder(RiggedGeo(rig.geo, rig.bones, rig.root, rig.locals, false), initial);
}

TEST(SceneHolder, StartsWithTheSkinnedGeometryPlaced) {
  const test::RandomRig rig = test::makeRandomRig(7);
  const glm::mat4 initial = math::toMat4(glm::vec3(0.1f, 0.2f, 0.3f), glm::vec3(1, 2, 3));
  const SceneHolder holder = makeHolder(rig, initial);
  EXPECT_EQ(holder.getGlobalTransform(), glm::mat4(1.0f));
  // This equality is exact, so the placed geometry must come from the same arithmetic as
  // transform(), not just lie close to it.
  EXPECT_EQ(holder.transformedGeo(), transform(holder.riggedGeo().transformed(), initial));
  EXPECT_EQ(holder.getInitialBoneLocalTransform(1), rig.locals[1]);
  EXPECT_LT(errorToDirect(holder, rig, rig.locals), 2e-5);
  EXPECT_FALSE(holder.empty());
}

TEST(SceneHolder, PosedGeometryFollowsEveryBoneChange) {
  // Whatever query refreshes the rigged geometry between a bone change and
  // transformedGeo(), the holder must show the new pose.
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, and the const parameter limits
    // each query to const calls.
    void (*between)(const SceneHolder&);
  } queries[] = {
      {"nothing", [](const SceneHolder&) {}},
      {"empty", [](const SceneHolder& h) { (void)h.empty(); }},
      {"bone global transform", [](const SceneHolder& h) { (void)h.getBoneGlobalTransform(0); }},
      {"bone parent transform", [](const SceneHolder& h) { (void)h.getBoneParentTransform(0); }},
      {"rigged geometry's skinning",
       [](const SceneHolder& h) { (void)h.riggedGeo().transformed(); }},
      {"rigged geometry's global",
       [](const SceneHolder& h) { (void)h.riggedGeo().globalTransform(0); }},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    for (std::uint64_t seed = 20; seed < 30; ++seed) {
      SCOPED_TRACE(seed);
      const test::RandomRig rig = test::makeRandomRig(seed);
      // Each query and seed gets a new holder, so a refresh made by one query cannot help another.
      SceneHolder holder = makeHolder(rig, translation({0, 0, -5}));
      ::test::Rng rng(seed * 7);
      // Mirrors the holder's bone locals. Both are changed together in each step, so the reference
      // covers all the changes made so far.
      std::vector<glm::mat4> locals = rig.locals;
      for (int step = 0; step < 4; ++step) {
        const auto b = static_cast<std::size_t>(rng.uniformInt(0, long(locals.size()) - 1));
        locals[b] = test::randomPose(rng, 1.0f);
        holder.setBoneTransformation(b, locals[b]);
        q.between(holder);
        ASSERT_LT(errorToDirect(holder, rig, locals), 2e-5) << "after step " << step;
      }
    }
  }
}

TEST(SceneHolder, CacheIsKeptWithoutChange) {
  const test::RandomRig rig = test::makeRandomRig(3);
  SceneHolder holder = makeHolder(rig, glm::mat4(1.0f));
  holder.setBoneTransformation(0, translation({0, 1, 0}));
  const Geo* first = &holder.transformedGeo();
  const Geo copy = *first;
  holder.setBoneTransformation(0, translation({0, 1, 0}));  // same matrix: no change
  // The address shows that the same object is handed out, and the copy shows that its contents did
  // not change.
  EXPECT_EQ(&holder.transformedGeo(), first);
  EXPECT_EQ(holder.transformedGeo(), copy);
}

TEST(SceneHolder, MoveBoneToLandsOnTheTargetAndCarriesDescendants) {
  const test::RandomRig rig = test::makeRandomRig(11);
  // Both the initial and the global transform differ from the identity, so mixing them up or
  // leaving one out changes the result.
  SceneHolder holder = makeHolder(rig, math::toMat4(glm::vec3(0.3f, 0, 0), glm::vec3(0, 1, 0)));
  holder.setGlobalTransform(math::toMat4(glm::vec3(0, -0.2f, 0.1f), glm::vec3(2, 0, 0)));
  // A bone with a bone child.
  const BonesTree* parent = nullptr;
  for (const auto& root : holder.getBonesForest())
    if (root.childrenCount() > 0) parent = &root;
  ASSERT_NE(parent, nullptr);
  const std::size_t b = parent->boneIdx();
  const std::size_t child = parent->child(0).boneIdx();
  // The child's pose relative to its parent. Moving the parent leaves it unchanged, so the child
  // must end at target * childInParent.
  const glm::mat4 childInParent =
      glm::inverse(holder.getBoneGlobalTransform(b)) * holder.getBoneGlobalTransform(child);

  const glm::mat4 target = math::toMat4(glm::vec3(0.5f, 0.4f, -0.3f), glm::vec3(3, -1, 2));
  holder.moveBoneTo(target, b);
  expectNear(holder.getBoneGlobalTransform(b), target, 1e-4f);
  expectNear(holder.getBoneGlobalTransform(child), target * childInParent, 1e-4f);
  expectNear(holder.getBoneParentTransform(child), holder.getBoneGlobalTransform(b), 1e-6f);
  // moveBoneTo works out the new local matrix itself, so the locals are read back before the
  // geometry is compared.
  std::vector<glm::mat4> locals = holder.getBoneLocalTransforms();
  EXPECT_LT(errorToDirect(holder, rig, locals), 2e-5);
}

TEST(SceneHolder, GlobalTransformMovesBonesNotTheCachedGeometry) {
  const test::RandomRig rig = test::makeRandomRig(5);
  SceneHolder holder = makeHolder(rig, glm::mat4(1.0f));
  const Geo before = holder.transformedGeo();
  const glm::mat4 bone0 = holder.getBoneGlobalTransform(0);
  const glm::mat4 g = translation({10, 0, 0});
  holder.setGlobalTransform(g);
  EXPECT_EQ(holder.transformedGeo(), before);
  // The global transform multiplies from the left: bone 0 shifts by 10 along x while the geometry
  // stays where it was.
  expectNear(holder.getBoneGlobalTransform(0), g * bone0, 1e-5f);
}

TEST(SceneHolder, CopiesMovesAndEmptiness) {
  const test::RandomRig rig = test::makeRandomRig(9);
  SceneHolder holder = makeHolder(rig, translation({1, 0, 0}));
  holder.setBoneTransformation(0, translation({0, 3, 0}));
  const SceneHolder copy = holder;  // copied with a pending change
  EXPECT_EQ(copy.transformedGeo(), holder.transformedGeo());

  SceneHolder moved(std::move(holder));
  EXPECT_EQ(moved.transformedGeo(), copy.transformedGeo());
  // A moved-from holder stays usable: it has no bones or meshes but keeps its initial transform.
  EXPECT_EQ(holder.getBonesCount(), 0u);
  EXPECT_EQ(holder.transformedGeo().meshesCount(), 0u);
  EXPECT_TRUE(holder.empty());
  EXPECT_EQ(holder.getInitialGlobalTransform(), translation({1, 0, 0}));

  SceneHolder target;
  target = std::move(moved);  // exchanges
  EXPECT_EQ(target.getBonesCount(), rig.bones.size());
  EXPECT_EQ(moved.getBonesCount(), 0u);

  // Points but no faces: empty.
  const SceneHolder noFaces(
      RiggedGeo(test::makeGeo({test::makeMesh({{0, 0, 0}}, {})}), {}, GeoNode(), {}, false),
      glm::mat4(1.0f));
  EXPECT_TRUE(noFaces.empty());
}

}  // namespace
}  // namespace rg
