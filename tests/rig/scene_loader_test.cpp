/*
 * Reads model files through SceneLoader and checks what comes out: the return value and error text
 * of loadScene, the faces that are kept, the bones and the animation lists. Small cases use a
 * Wavefront text written to the temporary directory; the larger ones use installed Assimp models
 * and are skipped when these are absent. After a load, the converted geometry is compared with the
 * aiScene the loader still holds or with counts in a table. The last test poses rigs from their
 * animation keys and measures them against a separate reference skinning.
 */
#include "rig/scene_loader.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "tests/rig/assimp_reference.h"

namespace rrg {
namespace {

// Must end with a slash, because file names are appended by plain concatenation.
const std::string kModels = "/usr/share/assimp/models/";

// One file stands for the whole set: when it exists, the tests expect the other models they name
// as well.
bool haveModels() { return std::filesystem::exists(kModels + "FBX/huesitos.fbx"); }

// A macro rather than a function, since GTEST_SKIP returns from the function it stands in; inside
// a helper it would end the helper and the test body would run on.
#define REQUIRE_MODELS()                                                  \
  if (!haveModels()) GTEST_SKIP() << "assimp-testmodels is not installed"

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before a loader gets the path. An existing file of the same name is overwritten.
std::string writeTemp(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("rig_loader_" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// A small Wavefront scene: a quad, a point and a line (dropped), and a
// triangle.
const char* kObj =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 2 2\n"
    "f 1 2 3 4\np 5\nl 1 5\nf 2 5 3\n";

// The frame is 1 + 24 * key / ticks per second. Key 30 at 30 ticks is one second, so 1 + 24 = 25.
// A rate of 0 counts as one tick per second, so key 1 gives 25 too.
TEST(SceneLoader, FrameOfKeyCountsTwentyFourPerSecondFromOne) {
  EXPECT_DOUBLE_EQ(frameOfKey(1.0, 0.0), 25.0);
  EXPECT_DOUBLE_EQ(frameOfKey(30.0, 30.0), 25.0);
  EXPECT_DOUBLE_EQ(frameOfKey(0.0, 4800.0), 1.0);
}

// False can mean that the path is already loaded and was not read again, or that the read failed;
// for the failure the test also wants an error text and no held scene.
TEST(SceneLoader, SamePathIsReadOnlyWhenForcedOrAfterAFailure) {
  const std::string good = writeTemp("good.obj", kObj);
  SceneLoader loader;
  std::string error;
  ASSERT_TRUE(loader.loadScene(good, &error, false)) << error;
  EXPECT_TRUE(loader.isSceneLoaded());
  EXPECT_FALSE(loader.loadScene(good, &error, false));
  EXPECT_TRUE(loader.loadScene(good, &error, true));

  const std::string bad = writeTemp("bad.obj", "");
  // Cleared so that text found afterwards must come from this load.
  error.clear();
  EXPECT_FALSE(loader.loadScene(bad, &error, false));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(loader.isSceneLoaded());
  // The values of the last success stay.
  EXPECT_EQ(loader.loadedPath(), good);
  EXPECT_EQ(loader.getRedGeo().transformed().facesCount(), 2u);
  // No scene is held now, so the good path is read again without force.
  EXPECT_TRUE(loader.loadScene(good, &error, false));
}

TEST(SceneLoader, FacesOfOneOrTwoCornersAreDropped) {
  SceneLoader loader;
  std::string error;
  ASSERT_TRUE(loader.loadScene(writeTemp("lines.obj", kObj), &error, true)) << error;
  const rg::Geo& geo = loader.getRedGeo().transformed();
  ASSERT_GE(geo.meshesCount(), 1u);
  // Summed over the meshes, so the result does not depend on how the importer divides the file. Of
  // the four elements in kObj the quad and the triangle stay, which gives 2.
  std::size_t faces = 0;
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    for (std::size_t f = 0; f < geo.mesh(m).facesCount(); ++f) {
      EXPECT_GE(geo.mesh(m).face(f).size(), 3u);
      ++faces;
    }
  EXPECT_EQ(faces, 2u);
}

TEST(SceneLoader, MissingFileNamesThePath) {
  SceneLoader loader;
  std::string error;
  EXPECT_FALSE(loader.loadScene("/nonexistent/rig.fbx", &error, false));
  EXPECT_NE(error.find("rig.fbx"), std::string::npos) << error;
  // The error pointer is optional: a failing load must cope with null.
  EXPECT_FALSE(loader.loadScene("/nonexistent/rig.fbx", nullptr, false));
}

// Invalid files fail, naming the file; the input check refuses the OFF file
// whose face count would make the importer reserve gigabytes.
TEST(SceneLoader, InvalidFilesFailQuicklyNamingTheFile) {
  REQUIRE_MODELS();
  const std::vector<std::string> files = {
      "invalid/OutOfMemory.off", "invalid/empty.3ds",  "invalid/empty.ase",
      "invalid/empty.lwo",       "invalid/empty.md5mesh", "invalid/empty.obj",
      "invalid/empty.off",       "invalid/empty.ply",  "invalid/empty.raw",
      "invalid/empty.smd",       "invalid/empty.x",    "invalid/malformed.obj",
      "glTF2/RecursiveNodes/RecursiveNodes.gltf"};
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    // A new loader for each file, so the path or scene of the one before cannot affect the result.
    SceneLoader loader;
    std::string error;
    EXPECT_FALSE(loader.loadScene(kModels + file, &error, false));
    const std::string base = std::filesystem::path(file).filename().string();
    EXPECT_NE(error.find(base), std::string::npos) << error;
  }
}

// An instanced mesh without bones is placed once per referencing node.
TEST(SceneLoader, InstancedMeshIsCopiedPerInstance) {
  REQUIRE_MODELS();
  SceneLoader loader;
  std::string error;
  ASSERT_TRUE(loader.loadScene(kModels + "Collada/teapot_instancenodes.DAE", &error, false)) << error;
  const aiScene* scene = loader.scene();
  ASSERT_NE(scene, nullptr);
  // Count the node references of every mesh.
  std::size_t references = 0;
  // A std::function, because a plain lambda cannot call itself by name.
  std::function<void(const aiNode*)> count = [&](const aiNode* n) {
    references += n->mNumMeshes;
    for (unsigned c = 0; c < n->mNumChildren; ++c) count(n->mChildren[c]);
  };
  count(scene->mRootNode);
  const rg::Geo& geo = loader.getRedGeo().transformed();
  EXPECT_EQ(geo.meshesCount(), references);
  // Positions are compared just for a file with one mesh under two nodes; with other content the
  // count above is the whole check.
  if (references == 2u && scene->mNumMeshes == 1u) {
    // Both copies hold the same mesh in two different places, each once.
    ASSERT_EQ(geo.mesh(0).pointsCount(), geo.mesh(1).pointsCount());
    EXPECT_NE(geo.mesh(0).point(0), geo.mesh(1).point(0));
  }
}

// ---- Real rigs: counts and skinning against Assimp's own scene ----

struct RigFile {
  const char* file;
  std::size_t meshes;
  std::size_t bones;
  std::size_t animations;
  // Rate of the first animation as the importer reports it; not compared when animations is 0.
  double ticksPerSecond;
};

// The rows cover different tick rates, several meshes on one skeleton and, in the last row, meshes
// without bones or animation, which the skinning test passes over.
const RigFile kRigs[] = {
    {"FBX/animation_with_skeleton.fbx", 1, 14, 1, 24},
    {"FBX/huesitos.fbx", 1, 9, 1, 25},
    {"glTF2/simple_skin/simple_skin.gltf", 1, 2, 1, 1000},
    {"X/BCN_Epileptic.X", 3, 54, 1, 4800},
    {"X/Testwuson.X", 1, 37, 3, 4800},
    {"FBX/spider.fbx", 4, 0, 0, 0},
};

TEST(SceneLoader, RealRigsHaveTheirMeshesBonesAndAnimations) {
  REQUIRE_MODELS();
  for (const RigFile& r : kRigs) {
    SCOPED_TRACE(r.file);
    SceneLoader loader;
    std::string error;
    ASSERT_TRUE(loader.loadScene(kModels + r.file, &error, false)) << error;
    const rg::RiggedGeo& rig = loader.getRedGeo();
    EXPECT_EQ(loader.scene()->mNumMeshes, r.meshes);
    EXPECT_EQ(rig.transformed().meshesCount(), r.meshes);
    EXPECT_EQ(rig.bonesCount(), r.bones);
    ASSERT_EQ(loader.getAvailableAnimations().size(), r.animations);
    if (r.animations > 0) {
      EXPECT_EQ(loader.scene()->mAnimations[0]->mTicksPerSecond, r.ticksPerSecond);
    }
    for (const auto& a : loader.getAvailableAnimations()) {
      // The key lists are indexed by bone, so their number must match the bones of the rig.
      EXPECT_EQ(a.positions.size(), r.bones);
      EXPECT_EQ(a.rotations.size(), r.bones);
    }
  }
}

using rigtest::commonKeyTime;
using rigtest::referenceSkinning;

// Sets the bones to their keys at one time t, lets RiggedGeo skin the points and compares them
// with the reference skinning of the same scene at t. A time keyed by every channel leaves
// interpolation out of the comparison.
TEST(SceneLoader, AnimatedRigsSkinLikeAssimpsSceneAtAKeyedTime) {
  REQUIRE_MODELS();
  for (const RigFile& r : kRigs) {
    if (r.animations == 0) continue;
    SCOPED_TRACE(r.file);
    SceneLoader loader;
    std::string error;
    ASSERT_TRUE(loader.loadScene(kModels + r.file, &error, false)) << error;
    const aiScene* scene = loader.scene();
    const aiAnimation& anim = *scene->mAnimations[0];
    const double t = commonKeyTime(anim);
    ASSERT_GE(t, 0.0) << "no time keyed by every channel";
    const double frame = frameOfKey(t, anim.mTicksPerSecond);

    // A copy, so that posing it leaves the loader's own rig alone.
    rg::RiggedGeo rig = loader.getRedGeo();
    const rg::Animation& a = loader.getAvailableAnimations()[0];
    for (std::size_t b = 0; b < rig.bonesCount(); ++b) {
      glm::mat4 local = rig.localTransform(b);
      const glm::vec3 oldT(local[3]);
      glm::vec3 translation = oldT;
      glm::quat rotation = glm::quat_cast(glm::mat3(local));
      // The frames are doubles compared exactly, which works when both come from the same key time
      // through the same conversion. Without a key at this frame the bone keeps its initial value.
      for (const auto& [v, f] : a.positions[b]) if (f == frame) translation = v;
      for (const auto& [q, f] : a.rotations[b]) if (f == frame) rotation = q;
      local = glm::translate(glm::mat4(1.0f), translation) * glm::mat4_cast(rotation);
      rig.setLocalTransform(b, local);
    }
    const rg::Geo& ours = rig.transformed();
    const auto reference = referenceSkinning(scene, anim, t);
    // Starts inverted, so the first point sets both corners.
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const auto& mesh : reference)
      for (const auto& p : mesh) { lo = glm::min(lo, p); hi = glm::max(hi, p); }
    const float size = glm::length(hi - lo);
    ASSERT_GT(size, 0.0f);
    ASSERT_EQ(ours.meshesCount(), reference.size());
    float worst = 0.0f;
    for (std::size_t m = 0; m < reference.size(); ++m) {
      // Meshes without bones are left out of the distance, though their points still count towards
      // the size.
      if (scene->mMeshes[m]->mNumBones == 0) continue;
      ASSERT_EQ(ours.mesh(m).pointsCount(), reference[m].size());
      for (std::size_t i = 0; i < reference[m].size(); ++i)
        worst = std::max(worst, glm::length(ours.mesh(m).point(i) - reference[m][i]));
    }
    // The tolerance follows the model: a diagonal of 200 allows 0.02.
    EXPECT_LE(worst, 1e-4f * size) << "model size " << size;
  }
}

}  // namespace
}  // namespace rrg
