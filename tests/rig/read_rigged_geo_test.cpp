/*
 * Drives a "ReadRiggedGeo" node in a test host, from a file name typed into its knob to the
 * geometry list, error text and group hashes that come out. Each test sets "file_name", evaluates
 * the node at a frame and then compares output or hashes before and after one more change. Small
 * OBJ files written to the temp directory cover reloading, errors and the global transform, while
 * installed sample models cover bones and animation. The last test skins the same file separately
 * from Assimp's own scene and uses that as the reference for the node's points.
 */
#include "rig/read_rigged_geo.h"

#include <filesystem>
#include <fstream>

#include <assimp/scene.h>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "ndk/GeoOp.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Table_KnobI.h"
#include "ndk/testing/TestHost.h"
#include "rig/geometry_list_io.h"
#include "rig/scene_holder_knob.h"
#include "rig/scene_loader.h"
#include "tests/rig/assimp_reference.h"

namespace rigtest {
namespace {

// Tests that need these sample models skip themselves when a model is not installed, so a machine
// without them still passes.
const std::string kModels = "/usr/share/assimp/models/";

// The host is declared before the node, so it is fully built by the time the constructor body asks
// it for one.
class ReadRiggedGeoTest : public ::testing::Test {
 protected:
  // The plugin has to be loaded first, because it is what makes the node class known to
  // createNode.
  ReadRiggedGeoTest() {
    host.loadPlugin(CORVANTA_PLUGIN);
    node = host.createNode("ReadRiggedGeo");
  }
  rrg::SceneHolderKnob& holder() {
    return *dynamic_cast<rrg::SceneHolderKnob*>(host.knob(node, "bones_controls"));
  }
  DD::Image::GeoOp& op() { return *dynamic_cast<DD::Image::GeoOp*>(node->uiOp()); }
  // The hashes are recomputed before they are read; otherwise hash(g) could still describe the
  // state before the last knob change. The result has one entry per geometry group, indexed by the
  // group number.
  std::vector<DD::Image::Hash> groupHashes() {
    op().computeGeometryHashes();
    std::vector<DD::Image::Hash> h;
    for (int g = 0; g < DD::Image::Group_Last; ++g) h.push_back(op().hash(g));
    return h;
  }
  // Files in the temp directory outlive a test, so each test passes its own name and does not see
  // another one's content.
  static std::string temp(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("rrg_node_" + name)).string();
  }

  ndk::testing::TestHost host;
  ndk::testing::NodeRef node = nullptr;
};

// A unit square as a single face; OBJ counts vertices from 1. It has no bones, so the node outputs
// two objects for it, the mesh and the node tree.
const char* kQuadObj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";

TEST_F(ReadRiggedGeoTest, OutputsMeshesBonesAndTheNodeTree) {
  if (!std::filesystem::exists(kModels + "FBX/huesitos.fbx")) GTEST_SKIP() << "no test models";
  host.setText(node, "file_name", kModels + "FBX/huesitos.fbx");
  const DD::Image::GeometryList list = host.geometryAt(node, 1.0);
  EXPECT_EQ(host.error(node), "");
  // One mesh, nine bones and one node tree, each an object of its own in the list.
  ASSERT_EQ(list.size(), 1u + 9u + 1u);
  EXPECT_EQ(holder().getScene().getBonesCount(), 9u);
  EXPECT_EQ(holder().bonesTransformationsTable()->rowCount(), 9);
  rg::RiggedGeo read;
  // Starts as a zero matrix, so the identity expected below can only come from parseGeometryList
  // writing it.
  glm::mat4 global(0.0f);
  std::vector<std::string> warnings;
  rg::parseGeometryList(list, false, read, global, &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(read.bonesCount(), 9u);
  EXPECT_EQ(global, glm::mat4(1.0f));
  EXPECT_TRUE(host.knob(node, "animation_name")->isVisible());
}

TEST_F(ReadRiggedGeoTest, SameNameIsNotReadAgainButReloadIs) {
  const std::string path = temp("quad.obj");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the node opens it.
  std::ofstream(path) << kQuadObj;
  host.setText(node, "file_name", path);
  host.geometryAt(node, 1.0);
  const auto before = groupHashes();
  host.setText(node, "file_name", path);
  EXPECT_EQ(groupHashes(), before);
  host.press(node, "reload_rg");
  const auto after = groupHashes();
  for (int g = 0; g < DD::Image::Group_Last; ++g) {
    SCOPED_TRACE(g);
    // The file is unchanged on disk, yet a reload must still change the hashes. The matrix group
    // is the exception, since it follows the transform, which the reload leaves alone.
    if (g == DD::Image::Group_Matrix) EXPECT_EQ(after[g], before[g]);
    else EXPECT_NE(after[g], before[g]);
  }
}

// Even groups whose data a translation does not touch, must get a new hash.
TEST_F(ReadRiggedGeoTest, TranslateMovesEveryObjectAndChangesEveryGroupHash) {
  const std::string path = temp("quad2.obj");
  std::ofstream(path) << kQuadObj;
  host.setText(node, "file_name", path);
  host.geometryAt(node, 1.0);
  const auto before = groupHashes();
  host.setValue(node, "translate", 4.0, 1.0, 0);
  const auto after = groupHashes();
  for (int g = 0; g < DD::Image::Group_Last; ++g) EXPECT_NE(after[g], before[g]) << g;
  const DD::Image::GeometryList list = host.geometryAt(node, 1.0);
  ASSERT_EQ(list.size(), 2u);  // the mesh and the node tree
  // Column 3 of the matrix holds the translation, so [3][0] is its x.
  for (unsigned o = 0; o < list.size(); ++o) EXPECT_FLOAT_EQ(list.object(o).matrix[3][0], 4.0f);
}

// The output's matrices are the global transform at the frame, however
// many pose rewrites came before: a new translate replaces the old one, and
// an animated one stepped frame by frame lands on its keyed value.
TEST_F(ReadRiggedGeoTest, GlobalTransformIsSetNotAccumulated) {
  const std::string path = temp("quad3.obj");
  std::ofstream(path) << kQuadObj;
  host.setText(node, "file_name", path);
  host.geometryAt(node, 1.0);
  host.setValue(node, "translate", 4.0, 1.0, 0);
  host.geometryAt(node, 1.0);
  host.setValue(node, "translate", 5.0, 1.0, 0);
  // Accumulating would give 4 + 5 = 9 here instead of 5.
  DD::Image::GeometryList list = host.geometryAt(node, 1.0);
  ASSERT_EQ(list.size(), 2u);
  for (unsigned o = 0; o < list.size(); ++o) EXPECT_FLOAT_EQ(list.object(o).matrix[3][0], 5.0f);

  host.setValue(node, "translate", 0.0, 1.0, 0);
  host.setKey(node, "translate", 1.0, 0);
  host.setValue(node, "translate", 10.0, 20.0, 0);
  host.setKey(node, "translate", 20.0, 0);
  // Every frame from 1 to 20 is evaluated in turn, so an output that added each frame's
  // translation to the previous one would end far beyond the keyed 10.
  for (double frame = 1.0; frame <= 20.0; frame += 1.0) list = host.geometryAt(node, frame);
  for (unsigned o = 0; o < list.size(); ++o) EXPECT_FLOAT_EQ(list.object(o).matrix[3][0], 10.0f);
  // The key moved: the frame's op rewrites its own previous output.
  host.setValue(node, "translate", 12.0, 20.0, 0);
  list = host.geometryAt(node, 20.0);
  for (unsigned o = 0; o < list.size(); ++o) EXPECT_FLOAT_EQ(list.object(o).matrix[3][0], 12.0f);
}

TEST_F(ReadRiggedGeoTest, UnreadableFileIsAnErrorUntilFixedAndReloaded) {
  const std::string path = temp("broken.obj");
  { std::ofstream(path) << kQuadObj; }
  host.setText(node, "file_name", path);
  host.geometryAt(node, 1.0);
  ASSERT_EQ(host.error(node), "");
  EXPECT_FALSE(holder().getScene().empty());
  { std::ofstream(path, std::ios::trunc); }  // now empty
  host.press(node, "reload_rg");
  // The message has to name the file, so only the file name is searched for and the wording stays
  // free to change.
  EXPECT_NE(host.error(node).find("broken.obj"), std::string::npos) << host.error(node);
  EXPECT_TRUE(holder().getScene().empty());
  // Later evaluations keep the error; the empty output is not a success.
  host.setValue(node, "translate", 1.0, 1.0, 1);
  host.geometryAt(node, 1.0);
  EXPECT_NE(host.error(node).find("broken.obj"), std::string::npos);
  { std::ofstream(path) << kQuadObj; }
  // Restoring the file is not enough by itself; the reload makes the node read it again and clears
  // the error.
  host.press(node, "reload_rg");
  const DD::Image::GeometryList list = host.geometryAt(node, 1.0);
  EXPECT_EQ(host.error(node), "");
  EXPECT_FALSE(holder().getScene().empty());
  EXPECT_EQ(list.size(), 2u);
}

// After "animation_load", the node's output at the frame of a time that
// every channel keys is Assimp's own scene skinned at that time.
TEST_F(ReadRiggedGeoTest, LoadedAnimationPosesLikeAssimpsScene) {
  const char* files[] = {"FBX/animation_with_skeleton.fbx", "FBX/huesitos.fbx",
                         "glTF2/simple_skin/simple_skin.gltf", "X/BCN_Epileptic.X",
                         "X/Testwuson.X"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    if (!std::filesystem::exists(kModels + file)) GTEST_SKIP() << "no test models";
    host.setText(node, "file_name", kModels + file);
    host.geometryAt(node, 1.0);
    ASSERT_EQ(host.error(node), "");
    host.press(node, "animation_load");

    // A second, separate read of the file, so the reference does not pass through the node under
    // test.
    rrg::SceneLoader loader;
    std::string error;
    ASSERT_TRUE(loader.loadScene(kModels + file, &error, false)) << error;
    const aiAnimation& anim = *loader.scene()->mAnimations[0];
    // At a time that every channel keys, no value is interpolated, so the comparison does not
    // depend on how either side blends between keys.
    const double t = commonKeyTime(anim);
    ASSERT_GE(t, 0.0);
    const double frame = rrg::frameOfKey(t, anim.mTicksPerSecond);
    const auto reference = referenceSkinning(loader.scene(), anim, t);

    const DD::Image::GeometryList list = host.geometryAt(node, frame);
    // The bounds start inverted, so the first point replaces both.
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const auto& mesh : reference)
      for (const auto& p : mesh) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
      }
    const float size = glm::length(hi - lo);
    float worst = 0.0f;
    for (unsigned m = 0; m < reference.size(); ++m) {
      // The index m is shared by the reference, the Assimp meshes and the output list, so boneless
      // meshes are passed over without shifting it.
      if (loader.scene()->mMeshes[m]->mNumBones == 0) continue;
      const auto& points = *list.object(m).point_list();
      ASSERT_EQ(points.size(), reference[m].size());
      for (std::size_t i = 0; i < points.size(); ++i)
        worst = std::max(worst, glm::length(glm::vec3(points[i].x, points[i].y, points[i].z) -
                                            reference[m][i]));
    }
    // The tolerance grows with the model: a bounding box diagonal of 100 units allows an error of
    // 0.01.
    EXPECT_LE(worst, 1e-4f * size) << "model size " << size << " at frame " << frame;
  }
}

}  // namespace
}  // namespace rigtest
