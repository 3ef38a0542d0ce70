/*
 * Runs TransformRiggedGeo nodes inside a test host and checks how they pose, scale, cache, chain
 * and save rigged geometry. A test builds a small graph of a source or reader and one or more
 * transform nodes, sets knobs or bone keys, then pulls output lists or asks the node's component
 * for its scene at a frame. Hashes, rebuild counts and scene revisions show whether work was
 * repeated, while point distances show whether the result is right. Bone keys need a scene that
 * has been read, so tests ask for the scene before they write keys. Nodes, knobs and the undo
 * stack all live in the fixture's host, which must outlive the undo group held by the plug-in
 * module.
 */
#include "rig/transform_rigged_geo_node.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/geo.h"
#include "core/math/geometry_math.h"
#include "core/rigged/scene_holder.h"
#include "host/framework/undo.h"
#include "ndk/GeoOp.h"
#include "ndk/Knob.h"
#include "ndk/Node.h"
#include "ndk/Table_KnobI.h"
#include "ndk/testing/TestHost.h"
#include "rig/geometry_list_io.h"
#include "rig/scene_holder_knob.h"

namespace rigtest {
namespace {

using ndk::testing::NodeRef;
using ndk::testing::TestGeometry;

// File names are appended directly, so the trailing slash is needed.
const std::string kModels = "/usr/share/assimp/models/";

glm::vec3 toGlm(const DD::Image::Vector3& v) { return {v.x, v.y, v.z}; }

// A unit square in the z = 0 plane as one four-cornered face. The matrix places the object and
// leaves the points as they are, so tests can tell a change of the points from a change of the
// placement.
TestGeometry quad(const glm::mat4& matrix = glm::mat4(1.0f)) {
  TestGeometry g;
  g.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  g.faces = {{0, 1, 2, 3}};
  g.matrix = matrix;
  return g;
}

// World position of point i of object o.
glm::vec3 worldPoint(const DD::Image::GeometryList& list, unsigned o, unsigned i) {
  const auto& info = list.object(o);
  // The fourth coordinate is 1, so the translation of the object matrix applies to the point.
  return glm::vec3(info.matrix.toGlm() * glm::vec4(toGlm((*info.point_list())[i]), 1.0f));
}

// Diagonal of the box around the points of the first `meshes` objects, used to scale tolerances.
// The object matrices are not applied, so it measures the points as stored. At least one point is
// needed, since the box starts inverted and would stay so.
float modelSize(const DD::Image::GeometryList& list, unsigned meshes) {
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (unsigned o = 0; o < meshes; ++o)
    for (const auto& p : *list.object(o).point_list()) {
      lo = glm::min(lo, toGlm(p));
      hi = glm::max(hi, toGlm(p));
    }
  return glm::length(hi - lo);
}

// Largest distance between the world points of the first `meshes` objects.
float worstPointDistance(const DD::Image::GeometryList& a, const DD::Image::GeometryList& b,
                         unsigned meshes) {
  float worst = 0.0f;
  for (unsigned o = 0; o < meshes; ++o) {
    // A difference in point count is reported but does not stop the loop, which runs to the
    // smaller count. A fatal assertion is not possible here, because those need a function that
    // returns void.
    const unsigned n = static_cast<unsigned>(a.object(o).points());
    EXPECT_EQ(n, b.object(o).points());
    for (unsigned i = 0; i < n && i < b.object(o).points(); ++i)
      worst = std::max(worst, glm::length(worldPoint(a, o, i) - worldPoint(b, o, i)));
  }
  return worst;
}

// Counts the objects in front of the first one that carries a bone name or node names attribute.
// This relies on the meshes coming first in the list: with three meshes followed by bone objects
// the result is 3, and a list without such objects gives its full size.
unsigned meshCount(const DD::Image::GeometryList& list) {
  unsigned n = 0;
  for (unsigned o = 0; o < list.size(); ++o) {
    const auto& info = list.object(o);
    if (info.get_group_attribute(DD::Image::Group_Object, rg::BONE_NAME_ATTRIB) ||
        info.get_group_attribute(DD::Image::Group_Object, rg::NODE_NAMES_ATTRIB))
      break;
    ++n;
  }
  return n;
}

class TransformRiggedGeoTest : public ::testing::Test {
 protected:
  // The plug-in is loaded before any test body runs, since createNode needs its node classes. The
  // host member is already constructed at this point.
  TransformRiggedGeoTest() { host.loadPlugin(CORVANTA_PLUGIN); }
  // The plug-in module has its own copy of the undo grouping: an undo step
  // opened here records the module's knobs there, and that group closes
  // only when the module opens its next step. Make it close while this
  // host's knobs are alive (the button opens a step and, with no keys on
  // a fresh node, writes nothing).
  void closeModuleUndo() {
    NodeRef closer = host.createNode("TransformRiggedGeo");
    host.press(closer, "unbreak_rotation");
    host.deleteNode(closer);
  }
  // Runs before the fixture and its host are destroyed, so the knobs recorded in the module's open
  // undo group still exist when that group closes.
  void TearDown() override { closeModuleUndo(); }

  // A null input leaves the node unconnected.
  NodeRef transformNode(NodeRef input) {
    NodeRef n = host.createNode("TransformRiggedGeo");
    if (input) host.connect(n, 0, input);
    return n;
  }
  // The node must be a TransformRiggedGeo: the check reports another class, but the cast is
  // carried out all the same.
  static rrg::TransformRiggedGeoNode& op(NodeRef n) {
    // The op lives in the plug-in module: its class name vouches for it.
    EXPECT_STREQ(n->uiOp()->Class(), "TransformRiggedGeo");
    return *static_cast<rrg::TransformRiggedGeoNode*>(n->uiOp());
  }
  static rrg::TransformRiggedGeo& component(NodeRef n) { return op(n).component(); }
  NodeRef reader(const std::string& file) {
    NodeRef r = host.createNode("ReadRiggedGeo");
    host.setText(r, "file_name", kModels + file);
    return r;
  }
  // A reader of `file` with its animation loaded: its output moves with the
  // frame, so a node on it rebuilds at every frame.
  NodeRef animatedReader(const std::string& file) {
    NodeRef r = reader(file);
    // The geometry is pulled once before the button is pressed, so the press acts on a reader that
    // has already been evaluated.
    host.geometryAt(r, 1.0);
    host.press(r, "animation_load");
    return r;
  }
  // Gives one hash per geometry group, indexed by the group number. The hashes are computed first,
  // because hash(g) only returns what the op holds at that moment.
  std::vector<DD::Image::Hash> groupHashes(NodeRef n) {
    op(n).computeGeometryHashes();
    std::vector<DD::Image::Hash> h;
    for (int g = 0; g < DD::Image::Group_Last; ++g) h.push_back(op(n).hash(g));
    return h;
  }

  ndk::testing::TestHost host;
};

TEST_F(TransformRiggedGeoTest, SecondPosedReadDoesNotRebuildTheScene) {
  // Shared with the source's callback, so the test can move the geometry later without making a
  // new source.
  auto lift = std::make_shared<float>(0.0f);
  NodeRef source = host.geometrySource(
      [lift](double) { return quad(glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, *lift))); });
  NodeRef n = transformNode(source);
  auto& c = component(n);
  c.transformedGeoAt(1.0);
  const auto afterFirst = c.rebuildCount();
  c.transformedGeoAt(1.0);
  // A second read of the same frame must come from the scene already built.
  EXPECT_EQ(c.rebuildCount(), afterFirst);
  // The same content again is no change.
  host.touchSource(source);
  c.transformedGeoAt(1.0);
  EXPECT_EQ(c.rebuildCount(), afterFirst);
  *lift = 2.0f;
  host.touchSource(source);
  // The lift sits in the object matrix, yet the posed geometry has it in its points: corner
  // (0,0,0) comes out at (0,0,2). The changed content costs exactly one rebuild.
  EXPECT_EQ(c.transformedGeoAt(1.0).mesh(0).point(0), glm::vec3(0, 0, 2));
  EXPECT_EQ(c.rebuildCount(), afterFirst + 1);
}

// Op copies at different frames share the knob's scene while the source
// is the same at both.
TEST_F(TransformRiggedGeoTest, CopiesAtOtherFramesShareTheScene) {
  NodeRef source = host.geometrySource([](double) { return quad(); });
  NodeRef n = transformNode(source);
  // Two keys on x, value 1 at frame 1 and value 2 at frame 2. After the last key the value holds,
  // so frame 3 gives 2, which is the std::min(f, 2.0) below.
  host.setValue(n, "translate", 1.0, 1.0, 0);
  host.setValue(n, "translate", 2.0, 2.0, 0);
  host.geometryAt(n, 1.0);
  // Taken after the first read, so the initial build is not counted. The frames then go back and
  // forth, and a scene kept per frame or rebuilt on each change of frame would raise the revision.
  const unsigned revision = component(n).sceneHolderKnob()->sceneRevision();
  for (double f : {2.0, 1.0, 2.0, 3.0}) {
    const DD::Image::GeometryList out = host.geometryAt(n, f);
    EXPECT_NEAR(out.object(0).matrix.toGlm()[3].x, std::min(f, 2.0), 1e-6) << f;
  }
  EXPECT_EQ(component(n).sceneHolderKnob()->sceneRevision(), revision);
}

// With no pose set, the node must hand on points, matrix, normals and uvs as they came. The points
// are compared with == and no tolerance, so even a rounding error from passing through a matrix
// would fail.
TEST_F(TransformRiggedGeoTest, IdentityPoseOutputsTheInputList) {
  TestGeometry g = quad();
  g.uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  g.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  NodeRef source = host.geometrySource([g](double) { return g; });
  NodeRef n = transformNode(source);
  const DD::Image::GeometryList in = host.geometryAt(source, 1.0);
  const DD::Image::GeometryList out = host.geometryAt(n, 1.0);
  ASSERT_EQ(host.error(n), "");
  ASSERT_EQ(out.size(), in.size());
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(toGlm((*out.object(0).point_list())[i]), toGlm((*in.object(0).point_list())[i]));
  EXPECT_EQ(out.object(0).matrix.toGlm(), glm::mat4(1.0f));
  // Per-vertex normals and uvs pass through unchanged.
  const auto* nIn = in.object(0).get_group_attribute(DD::Image::Group_Vertices, "N");
  const auto* nOut = out.object(0).get_group_attribute(DD::Image::Group_Vertices, "N");
  // Both pointers are checked before they are dereferenced, since a missing attribute gives null.
  ASSERT_TRUE(nIn && nOut);
  EXPECT_TRUE(*nIn == *nOut);
}

// When the input is placed by a matrix M, the node's own transform G goes into the matrix as G * M
// and the points are left untouched. The world position is then G applied to the input's world
// position, which the second half checks point by point.
TEST_F(TransformRiggedGeoTest, SharedMatrixStaysInTheMatrixAfterTheGlobalTransform) {
  const glm::mat4 M = glm::translate(glm::mat4(1.0f), {0, 0, 5}) *
                      glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0, 1, 0));
  NodeRef source = host.geometrySource([M](double) { return quad(M); });
  NodeRef n = transformNode(source);
  host.setValue(n, "translate", 2.0, 1.0, 0);
  host.setValue(n, "rotate", 30.0, 1.0, 2);
  const DD::Image::GeometryList in = host.geometryAt(source, 1.0);
  const DD::Image::GeometryList out = host.geometryAt(n, 1.0);
  const glm::mat4 G = component(n).globalTransformationMatAt(1.0);
  // M acts first and G second; the reverse order would turn the object about a different centre.
  const glm::mat4 placed = G * M;
  for (int c = 0; c < 4; ++c)
    EXPECT_LE(glm::length(out.object(0).matrix.toGlm()[c] - placed[c]), 1e-6f) << c;
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(toGlm((*out.object(0).point_list())[i]), toGlm((*in.object(0).point_list())[i]));
    const glm::vec3 expected = glm::vec3(G * glm::vec4(worldPoint(in, 0, i), 1.0f));
    EXPECT_LE(glm::length(worldPoint(out, 0, i) - expected), 1e-5f) << i;
  }
}

// Downstream caches depend on these hashes. A global translate must change the matrix group and
// the op's hash, or the old placement would be reused, while the other four groups stay equal so
// that points and attributes need not be computed again.
TEST_F(TransformRiggedGeoTest, TranslateAloneChangesOnlyTheMatrixHashAndTheOpHash) {
  NodeRef source = host.geometrySource([](double) { return quad(); });
  NodeRef n = transformNode(source);
  host.geometryAt(n, 1.0);
  const auto before = groupHashes(n);
  // The hash of the geometry itself leaves the global transform out, so it must be equal before
  // and after.
  const auto singleBefore = component(n).singleGeometryHashAt(1.0);
  DD::Image::Hash opBefore;
  component(n).appendAt(1.0, opBefore);
  host.setValue(n, "translate", 3.0, 1.0, 1);
  const auto after = groupHashes(n);
  DD::Image::Hash opAfter;
  component(n).appendAt(1.0, opAfter);
  EXPECT_NE(opBefore, opAfter);
  EXPECT_NE(before[DD::Image::Group_Matrix], after[DD::Image::Group_Matrix]);
  for (int g : {DD::Image::Group_Points, DD::Image::Group_Attributes, DD::Image::Group_Primitives,
                DD::Image::Group_Vertices}) {
    SCOPED_TRACE(g);
    EXPECT_EQ(before[static_cast<std::size_t>(g)], after[static_cast<std::size_t>(g)]);
  }
  EXPECT_EQ(singleBefore, component(n).singleGeometryHashAt(1.0));
  const DD::Image::GeometryList out = host.geometryAt(n, 1.0);
  // The move by 3 along y shows up in the matrix column and not in the point.
  EXPECT_EQ(toGlm((*out.object(0).point_list())[1]), glm::vec3(1, 0, 0));
  EXPECT_EQ(glm::vec3(out.object(0).matrix.toGlm()[3]), glm::vec3(0, 3, 0));
}

// Without bones just the global transform is left: one entry, with three rotation and three
// translation flags, hence six. The exception is the one boost::function throws when it is called
// while empty, so the call must not pass over an unset function silently.
TEST_F(TransformRiggedGeoTest, SceneWithoutBonesHasOneTransformAndSixFlags) {
  NodeRef source = host.geometrySource([](double) { return quad(); });
  NodeRef n = transformNode(source);
  EXPECT_EQ(component(n).fixedDoF().size(), 6u);
  EXPECT_EQ(component(n).allTransformationsAt(1.0).size(), 1u);
  EXPECT_THROW(component(n).applyGeometryTransformHash(1.0, {}), boost::bad_function_call);
}

// From 170 to -170 degrees an interpolated rotation would swing back through 340 degrees. Adding a
// full turn to the second key gives -170 + 360 = 190, the same orientation but only 20 degrees
// from the first.
TEST_F(TransformRiggedGeoTest, UnbreakRotationMakesTheGlobalRotationContinuous) {
  NodeRef source = host.geometrySource([](double) { return quad(); });
  NodeRef n = transformNode(source);
  host.setValue(n, "rotate", 170.0, 1.0, 0);
  host.setValue(n, "rotate", -170.0, 5.0, 0);
  host.press(n, "unbreak_rotation");
  const auto k = host.knob(n, "rotate");
  EXPECT_NEAR(k->get_value_at(1.0, 0), 170.0, 1e-3);
  EXPECT_NEAR(k->get_value_at(5.0, 0), 190.0, 1e-3);
  // Every later key frame is written whole (translate too); the first
  // is the reference and stays as it was.
  EXPECT_TRUE(component(n).isGlobalTransformationKeyAt(5.0));
  EXPECT_FALSE(host.hasKeyAt(n, "translate", 1.0));
}

TEST_F(TransformRiggedGeoTest, UnbreakRotationWithoutKeysWritesNothing) {
  NodeRef source = host.geometrySource([](double) { return quad(); });
  NodeRef n = transformNode(source);
  host.setFrame(1.0);
  // Saved after the frame is set, so that a difference in the script could only come from the
  // button.
  const std::string before = host.saveScript();
  host.press(n, "unbreak_rotation");
  EXPECT_TRUE(component(n).knobsKeyFrames().empty());
  EXPECT_EQ(host.saveScript(), before);
}

// A scale change multiplies the translation keys of the bones, since the skeleton grows with the
// geometry, but not the global translation, which places the whole object. With scale 2 the bone
// key goes from 1 to 2 and the global one stays at 5.
TEST_F(TransformRiggedGeoTest, ScaleRebuildsScaledGeometryAndMultipliesBoneTranslationKeys) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = reader("X/BCN_Epileptic.X");
  NodeRef n = transformNode(r);
  auto& c = component(n);
  // The scene has to be read before bone 0 can be given a key.
  c.transformedGeoAt(1.0);
  ASSERT_GT(c.sceneHolder().getBonesCount(), 1u);
  {
    // The block ends this undo step before the scale changes, so the undo further down takes back
    // the scale step and leaves the keys written here.
    cn::Undo undo;
    c.setBoneTransformationAt(1.0, 0, glm::vec3(0), glm::vec3(1, 0, 0), undo);
    c.setGlobalTransformationAt(1.0, glm::vec3(0), glm::vec3(5, 0, 0), undo);
  }
  const auto rebuilds = c.rebuildCount();
  host.setValue(n, "scale", 2.0);
  EXPECT_NEAR(c.boneTransformationAt(1.0, 0).second.x, 2.0f, 1e-6f);
  EXPECT_NEAR(c.globalTransformationAt(1.0).second.x, 5.0f, 1e-6f);
  // Asking for the scene is what triggers the rebuild; the count is compared after it.
  c.sceneHolder();
  EXPECT_EQ(c.rebuildCount(), rebuilds + 1);
  // Undo puts the key back without a second multiplication.
  ASSERT_TRUE(host.undo());
  EXPECT_NEAR(c.boneTransformationAt(1.0, 0).second.x, 1.0f, 1e-6f);
  ASSERT_TRUE(host.redo());
  EXPECT_NEAR(c.boneTransformationAt(1.0, 0).second.x, 2.0f, 1e-6f);
}

// For geometry without a skeleton the scale goes into the points themselves: corner (1,1,0)
// becomes (2,2,0).
TEST_F(TransformRiggedGeoTest, PlainGeometryIsScaled) {
  NodeRef source = host.geometrySource([](double) { return quad(); });
  NodeRef n = transformNode(source);
  host.setValue(n, "scale", 2.0);
  const DD::Image::GeometryList out = host.geometryAt(n, 1.0);
  EXPECT_EQ(toGlm((*out.object(0).point_list())[2]), glm::vec3(2, 2, 0));
}

// Keys are multiplied by new scale / previous scale. From 0 to 2 there is no such ratio, so the
// key stays at 1; from 2 to 3 it becomes 1 * 3 / 2 = 1.5.
TEST_F(TransformRiggedGeoTest, PreviousScaleZeroMultipliesNothing) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef n = transformNode(reader("X/BCN_Epileptic.X"));
  auto& c = component(n);
  // Reads the scene, so that the bones exist before a key is set.
  c.sceneHolder();
  cn::Undo undo;
  c.setBoneTransformationAt(1.0, 0, glm::vec3(0), glm::vec3(1, 0, 0), undo);
  c.onScaleChangeCallback(0.0f, 2.0f, undo);
  EXPECT_NEAR(c.boneTransformationAt(1.0, 0).second.x, 1.0f, 1e-6f);
  c.onScaleChangeCallback(2.0f, 3.0f, undo);
  EXPECT_NEAR(c.boneTransformationAt(1.0, 0).second.x, 1.5f, 1e-6f);
}

TEST_F(TransformRiggedGeoTest, LoadInitialBoneTransformsPutsTheSourcePoseBack) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef n = transformNode(reader("X/BCN_Epileptic.X"));
  auto& c = component(n);
  const rg::SceneHolder& scene = c.sceneHolder();
  const std::size_t bones = scene.getBonesCount();
  {
    cn::Undo undo;
    // Every bone is moved away from its initial pose first; otherwise a call that did nothing
    // would pass.
    for (std::size_t b = 0; b < bones; ++b)
      c.setBoneTransformationAt(3.0, b, glm::vec3(0.3f, 0.1f, 0), glm::vec3(1, 2, 3), undo);
  }
  cn::Undo undo;
  c.loadInitialBoneTransforms(3.0, undo);
  for (std::size_t b = 0; b < bones; ++b) {
    SCOPED_TRACE(b);
    const glm::mat4 expected = c.sceneHolder().getInitialBoneLocalTransform(b);
    const glm::mat4 got = c.boneTransformationMatAt(3.0, b);
    // The tolerance grows with the bone's offset, as float error does: a last column of length 99
    // allows 1e-4 * 100 = 0.01.
    for (int i = 0; i < 4; ++i)
      EXPECT_LE(glm::length(got[i] - expected[i]), 1e-4f * (1.0f + glm::length(expected[3])));
  }
}

// Bone keys belong to the node and not to its input. Without an input the scene is empty and the
// table is hidden, but the rows stay, so connecting the same reader again gives the same posed
// points as before.
TEST_F(TransformRiggedGeoTest, DisconnectKeepsTheTableAndReconnectBringsTheAnimationBack) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = reader("X/BCN_Epileptic.X");
  NodeRef n = transformNode(r);
  auto& c = component(n);
  const std::size_t bones = c.sceneHolder().getBonesCount();
  {
    cn::Undo undo;
    c.setBoneTransformationAt(2.0, 1, glm::vec3(0.5f, 0, 0), glm::vec3(0, 0, 0), undo);
  }
  const DD::Image::GeometryList posed = host.geometryAt(n, 2.0);
  // The same table pointer is read again after the disconnect, so the table object itself must
  // survive the change of input.
  const auto* table = c.sceneHolderKnob()->bonesTransformationsTable();
  const int rows = table->rowCount();
  host.disconnect(n, 0);
  EXPECT_TRUE(c.sceneHolder().empty());
  EXPECT_EQ(c.sceneHolder().getBonesCount(), 0u);
  EXPECT_EQ(table->rowCount(), rows);
  EXPECT_FALSE(host.knob(n, "bone_transformations")->isVisible());
  host.connect(n, 0, r);
  EXPECT_EQ(c.sceneHolder().getBonesCount(), bones);
  EXPECT_NEAR(c.boneTransformationAt(2.0, 1).first.x, 0.5f, 1e-5f);
  const DD::Image::GeometryList again = host.geometryAt(n, 2.0);
  EXPECT_LE(worstPointDistance(posed, again, meshCount(posed)), 1e-6f);
}

// The bones of a posed list carry the pose its points were skinned with: a
// second node reads the rest pose back and poses the skeleton where the
// first left it.
TEST_F(TransformRiggedGeoTest, ChainedNodesKeepTheSkeletonOnTheMesh) {
  for (const char* file : {"X/BCN_Epileptic.X", "FBX/animation_with_skeleton.fbx"}) {
    SCOPED_TRACE(file);
    if (!std::filesystem::exists(kModels + file)) GTEST_SKIP() << "no test models";
    NodeRef r = reader(file);
    NodeRef a = transformNode(r);
    NodeRef b = transformNode(a);
    NodeRef single = transformNode(r);
    const DD::Image::GeometryList read = host.geometryAt(r, 1.0);
    const unsigned meshes = meshCount(read);
    const float size = modelSize(read, meshes);
    ASSERT_GT(meshes, 0u);
    // Without keys, two nodes in a row must reproduce the reader's mesh.
    EXPECT_LE(worstPointDistance(read, host.geometryAt(b, 1.0), meshes), 1e-4f * size);

    // A turns a bone with children by 30 degrees about x.
    auto& ca = component(a);
    // Picks the bone in the middle of the list. The same index is used for all nodes, which holds
    // as long as they list the bones in the same order.
    const std::size_t bone = ca.sceneHolder().getBonesCount() / 2;
    const glm::mat4 initial = ca.sceneHolder().getInitialBoneLocalTransform(bone);
    // Multiplied on the right, the rotation acts in the bone's own axes and leaves its origin
    // where it was.
    const auto turned = [&](float degrees) {
      return initial * glm::rotate(glm::mat4(1.0f), glm::radians(degrees), glm::vec3(1, 0, 0));
    };
    {
      cn::Undo undo;
      ca.setBoneTransformationMatAt(1.0, bone, turned(30.0f), undo);
    }
    // B's input (A's output list) carries the skeleton where A posed it.
    const DD::Image::GeometryList fromA = host.geometryAt(a, 1.0);
    // The list from A is parsed here directly, to see the skeleton as B receives it rather than
    // the result of B's own posing.
    rg::RiggedGeo inputOfB;
    glm::mat4 globalOfB(1.0f);
    rg::parseGeometryList(fromA, true, inputOfB, globalOfB);
    const rg::SceneHolder& sa = ca.sceneHolderAt(1.0);
    ASSERT_EQ(inputOfB.bonesCount(), sa.getBonesCount());
    float worstBone = 0.0f;
    // Compares the origins of the bones in world space, which is the fourth column of each matrix.
    // The global matrix taken from the list is applied first, as the parsed bones are given
    // without it.
    for (std::size_t i = 0; i < sa.getBonesCount(); ++i)
      worstBone =
          std::max(worstBone, glm::length(glm::vec3(globalOfB * inputOfB.globalTransform(i)[3]) -
                                          glm::vec3(sa.getBoneGlobalTransform(i)[3])));
    EXPECT_LE(worstBone, 1e-4f * size);
    auto& cb = component(b);

    // B set to what a single node needs for 40 degrees gives that node's output.
    component(single).sceneHolder();
    {
      cn::Undo undo;
      // The bone matrix is an absolute local transform and not an addition to the incoming pose.
      // B's 40 degrees replace A's 30, so the result matches a single node at 40; added up they
      // would give 70.
      cb.setBoneTransformationMatAt(1.0, bone, turned(40.0f), undo);
      component(single).setBoneTransformationMatAt(1.0, bone, turned(40.0f), undo);
    }
    const float worst =
        worstPointDistance(host.geometryAt(single, 1.0), host.geometryAt(b, 1.0), meshes);
    EXPECT_LE(worst, 1e-4f * size) << "model size " << size;
  }
}

// Scenes asked for at another frame come from the input at that frame, not
// from the input's current context: the bone reset at each frame takes the
// source's pose there, so the node then reproduces the animated input.
TEST_F(TransformRiggedGeoTest, AnimatedInputIsReadAtTheFrameAskedFor) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = animatedReader("X/BCN_Epileptic.X");
  NodeRef n = transformNode(r);
  // The host stays at frame 1 for the rest of the test, so a read that used the current frame
  // would show up at frame 6.
  host.setFrame(1.0);
  const std::vector<double> frames = {1.0, 6.0};
  std::vector<DD::Image::GeometryList> expected;
  for (double f : frames) expected.push_back(host.geometryAt(r, f));
  const unsigned meshes = meshCount(expected[0]);
  const float size = modelSize(expected[0], meshes);
  // Makes sure the input really moves between the two frames; on a still input the test would
  // prove nothing.
  ASSERT_GT(worstPointDistance(expected[0], expected[1], meshes), 1e-3f * size) << "no motion";
  auto& c = component(n);
  // Remembered to check at the end that reading other frames has not moved the op's own context.
  const double outputFrame = op(n).outputContext().frame();
  for (double f : {6.0, 1.0}) {
    cn::Undo undo;
    c.loadInitialBoneTransforms(f, undo);
  }
  // The indices give frames 6, 1 and 6: going back and returning shows that a scene left from
  // another frame is not taken for the one asked for.
  for (std::size_t k : {1u, 0u, 1u}) {
    SCOPED_TRACE(frames[k]);
    const rg::Geo& g = c.transformedGeoAt(frames[k]);
    float worst = 0.0f;
    for (unsigned m = 0; m < meshes; ++m)
      for (unsigned i = 0; i < g.mesh(m).pointsCount(); ++i)
        worst = std::max(worst, glm::length(g.mesh(m).point(i) - worldPoint(expected[k], m, i)));
    EXPECT_LE(worst, 1e-4f * size);
  }
  EXPECT_EQ(op(n).outputContext().frame(), outputFrame);
}

// With input animated upstream the scene is rebuilt at every frame asked
// for, the influence layout reused from the rebuild before; each rebuilt
// scene's rest data is, bit for bit, the one a new node reading that frame
// first builds.
TEST_F(TransformRiggedGeoTest, RebuildsOfAnimatedInputEqualFirstReads) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = animatedReader("X/BCN_Epileptic.X");
  NodeRef n = transformNode(r);
  host.setFrame(1.0);
  auto& c = component(n);
  // The node has not been asked for a scene yet, so the first pass of the loop counts as a rebuild
  // as well: four frames, four rebuilds.
  const auto before = c.rebuildCount();
  for (double f : {6.0, 1.0, 6.0, 3.0}) {
    SCOPED_TRACE(f);
    // A reference into the scene of n. It is used up before the next pass asks n for another
    // frame; the new node in between has a scene of its own.
    const rg::detail::Untransformed& reused = c.sceneHolderAt(f).riggedGeo().untransformed();
    NodeRef fresh = transformNode(r);
    const rg::detail::Untransformed& first =
        component(fresh).sceneHolderAt(f).riggedGeo().untransformed();
    // With no influences the byte comparison below would compare nothing and pass.
    ASSERT_FALSE(first.influences.empty());
    EXPECT_EQ(reused.points, first.points);
    EXPECT_EQ(reused.normals, first.normals);
    EXPECT_EQ(reused.normalsEnds, first.normalsEnds);
    EXPECT_EQ(reused.normalIndices, first.normalIndices);
    EXPECT_EQ(reused.influencesEnds, first.influencesEnds);
    EXPECT_EQ(reused.skinOffsets, first.skinOffsets);
    EXPECT_EQ(reused.skinBones, first.skinBones);
    ASSERT_EQ(reused.influences.size(), first.influences.size());
    // Compares bytes, which unlike == also tells 0.0f from -0.0f.
    EXPECT_EQ(0, std::memcmp(reused.influences.data(), first.influences.data(),
                             first.influences.size() * sizeof(first.influences[0])));
    host.deleteNode(fresh);
  }
  EXPECT_EQ(c.rebuildCount() - before, 4u);
}

// With a scale, rebuilds of animated input share the scaled bones of the
// rebuild before (one scaled copy per source), and each rebuilt scene's
// bones and rest data are, bit for bit, those of a new node reading that
// frame first: no scale lands twice on a shared list.
TEST_F(TransformRiggedGeoTest, ScaledRebuildsShareTheirBonesAndEqualFirstReads) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = animatedReader("X/BCN_Epileptic.X");
  NodeRef n = transformNode(r);
  host.setValue(n, "scale", 1.5);
  host.setFrame(1.0);
  auto& c = component(n);
  // The bones of the last step at the present scale. Empty at the start and after a scale change,
  // when a new scaled copy is expected and sharing is not checked.
  rg::SharedBones previous;
  double nodeScale = 1.5;
  // Then another scale: the shared lists as read must still be unscaled.
  const std::vector<std::pair<double, double>> steps = {
      {6.0, 1.5}, {1.0, 1.5}, {6.0, 1.5}, {3.0, 1.5}, {1.0, 2.0}, {6.0, 2.0}};
  for (const auto& [f, scale] : steps) {
    SCOPED_TRACE(std::to_string(f) + " scale " + std::to_string(scale));
    if (scale != nodeScale) {
      // If the new scale landed on the lists already scaled by 1.5, the offsets would come out at
      // 1.5 * 2 = 3 times the source and differ from the new node's.
      host.setValue(n, "scale", scale);
      nodeScale = scale;
      previous.reset();
    }
    const rg::RiggedGeo& reused = c.sceneHolderAt(f).riggedGeo();
    ASSERT_GT(reused.bonesCount(), 0u);
    // Compares the handles of the bone lists and not their contents, so an equal but separate copy
    // would fail.
    if (previous) EXPECT_EQ(reused.sharedBones(), previous);
    previous = reused.sharedBones();
    NodeRef fresh = transformNode(r);
    // Set before the new node is first read, so its scene is built once and directly at this
    // scale.
    host.setValue(fresh, "scale", scale);
    const rg::RiggedGeo& first = component(fresh).sceneHolderAt(f).riggedGeo();
    ASSERT_EQ(reused.bonesCount(), first.bonesCount());
    for (std::size_t b = 0; b < first.bonesCount(); ++b) {
      const rg::Bone& x = reused.getBones()[b];
      const rg::Bone& y = first.getBones()[b];
      EXPECT_EQ(x.weights, y.weights) << "bone " << b;
      ASSERT_EQ(x.offsets.size(), y.offsets.size()) << "bone " << b;
      EXPECT_EQ(0, std::memcmp(x.offsets.data(), y.offsets.data(),
                               y.offsets.size() * sizeof(glm::mat4)))
          << "bone " << b;
    }
    EXPECT_EQ(reused.untransformed().points, first.untransformed().points);
    EXPECT_EQ(reused.untransformed().skinOffsets, first.untransformed().skinOffsets);
    EXPECT_EQ(reused.getNodesTree().transform(), first.getNodesTree().transform());
    host.deleteNode(fresh);
  }
}

// Saves the graph, loads it again and compares the transforms and key frames of the new node with
// those of the old one. The scene holder knob must not appear in the script, so the scene has to
// be built again from the reader after loading.
TEST_F(TransformRiggedGeoTest, ScriptRoundTripKeepsTransformsScaleAndBoneKeys) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = reader("X/BCN_Epileptic.X");
  NodeRef n = transformNode(r);
  host.setValue(n, "translate", 1.5, 2.0, 0);
  host.setValue(n, "rotate", 20.0, 2.0, 1);
  host.setValue(n, "scale", 1.5);
  auto& c = component(n);
  c.sceneHolder();
  {
    cn::Undo undo;
    c.setBoneTransformationAt(4.0, 2, glm::vec3(0.25f, 0, 0), glm::vec3(0, 1, 0), undo);
  }
  const auto before = c.allTransformationsAt(4.0);
  const auto keys = c.knobsKeyFrames();
  const std::string script = host.saveScript();
  EXPECT_EQ(script.find("scene_holder"), std::string::npos);
  // Closes the module's undo group while the knobs it recorded are still there, before the script
  // is loaded.
  closeModuleUndo();
  host.loadScript(script);
  NodeRef m = nullptr;
  // The node is looked up again by class, because the earlier references do not point at the nodes
  // made from the script.
  for (NodeRef x : host.nodes())
    if (std::string(x->uiOp()->Class()) == "TransformRiggedGeo") m = x;
  ASSERT_NE(m, nullptr);
  auto& c2 = component(m);
  EXPECT_FLOAT_EQ(c2.inputGeoScale(), 1.5f);
  EXPECT_NEAR(c2.globalTransformationAt(2.0).second.x, 1.5f, 1e-6f);
  // The component gives rotations in radians, while the knob was set in degrees.
  EXPECT_NEAR(glm::degrees(c2.globalTransformationAt(2.0).first.y), 20.0f, 1e-4f);
  const auto after = c2.allTransformationsAt(4.0);
  ASSERT_EQ(after.size(), before.size());
  // Covers the global transform and the bones, both at frame 4.
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(glm::length(after[i].first - before[i].first), 1e-5f);
    EXPECT_LE(glm::length(after[i].second - before[i].second), 1e-5f);
  }
  EXPECT_EQ(c2.knobsKeyFrames(), keys);
}

// A source that already carries the scale (face models): a scale change
// rebuilds the scene without scaling it and still rescales the bone keys.
TEST_F(TransformRiggedGeoTest, ScaledSourceIsNotScaledAgainButBoneKeysAre) {
  // A second plug-in that holds the RigScaledSourceTest node class; the fixture loads just the
  // main one.
  host.loadPlugin(RIG_TEST_PLUGIN);
  NodeRef n = host.createNode("RigScaledSourceTest");
  // This node reads its scene when the button is pressed, so the button has to be pressed again
  // after each change of scale.
  host.press(n, "read_scene");
  auto* holder = dynamic_cast<rrg::SceneHolderKnob*>(host.knob(n, "scene_holder"));
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holder->getScene().getBonesCount(), 1u);
  // Gives bone 0 an x translation of 1 at frame 1, the key that the scale change must then double.
  host.table(n, "bone_transformations").editCell(0, ui_strings::COL_T_X_IDX, 1.0, 1.0);
  const unsigned revision = holder->sceneRevision();
  host.setValue(n, "scale", 2.0);
  host.press(n, "read_scene");
  // One more revision shows that the scene was rebuilt, and the point after it shows that the
  // rebuild did not scale it.
  EXPECT_EQ(holder->sceneRevision(), revision + 1);
  EXPECT_EQ(holder->getScene().riggedGeo().untransformed().points[1], glm::vec3(1, 1, 0));
  EXPECT_NEAR(holder->getBoneRotRadAndTrAt(0, 1.0).second.x, 2.0f, 1e-6f);
  // Undo the rescaled keys, then the scale itself: during that undo the
  // component calls nothing, so the key is not rescaled by 1/2.
  while (host.knob(n, "scale")->get_value() != 1.0) ASSERT_TRUE(host.undo());
  EXPECT_NEAR(holder->getBoneRotRadAndTrAt(0, 1.0).second.x, 1.0f, 1e-6f);
  // One redo brings back the scale alone. The rescaled keys are a separate, later step, so the
  // bone key still reads 1 while the scale is 2.
  ASSERT_TRUE(host.redo());
  EXPECT_NEAR(host.knob(n, "scale")->get_value(), 2.0, 1e-6);
  EXPECT_NEAR(holder->getBoneRotRadAndTrAt(0, 1.0).second.x, 1.0f, 1e-6f);
}

// An input placed by a shared matrix (the reader's own translate): a
// second node still poses the right rest shape, because the first keeps
// the placement in the matrix and the points in object space.
TEST_F(TransformRiggedGeoTest, ChainedNodesBehindAPlacedInputPoseTheRestShape) {
  if (!std::filesystem::exists(kModels + "X/BCN_Epileptic.X")) GTEST_SKIP() << "no test models";
  NodeRef r = reader("X/BCN_Epileptic.X");
  // Placement on the reader itself: a shift of 0.7 along x and a turn of 25 degrees about y.
  host.setValue(r, "translate", 0.7, 1.0, 0);
  host.setValue(r, "rotate", 25.0, 1.0, 1);
  NodeRef a = transformNode(r);
  NodeRef b = transformNode(a);
  NodeRef single = transformNode(r);
  const DD::Image::GeometryList read = host.geometryAt(r, 1.0);
  const unsigned meshes = meshCount(read);
  const float size = modelSize(read, meshes);
  // Distances are taken between world points, so this also checks that the reader's placement is
  // applied exactly once across the two nodes.
  EXPECT_LE(worstPointDistance(read, host.geometryAt(b, 1.0), meshes), 1e-4f * size);
  auto& cb = component(b);
  component(single).sceneHolder();
  const std::size_t bone = cb.sceneHolder().getBonesCount() / 2;
  // The pose starts from the initial local transform as b reads it and is set on both nodes. The
  // outputs can agree only if b finds the same rest skeleton behind a as the single node finds
  // behind the reader.
  const glm::mat4 turned = cb.sceneHolder().getInitialBoneLocalTransform(bone) *
                           glm::rotate(glm::mat4(1.0f), glm::radians(40.0f), glm::vec3(1, 0, 0));
  {
    cn::Undo undo;
    cb.setBoneTransformationMatAt(1.0, bone, turned, undo);
    component(single).setBoneTransformationMatAt(1.0, bone, turned, undo);
  }
  // The single node is the reference here: it poses the same bone straight on the reader, with no
  // other node in between.
  EXPECT_LE(worstPointDistance(host.geometryAt(single, 1.0), host.geometryAt(b, 1.0), meshes),
            1e-4f * size);
}

}  // namespace
}  // namespace rigtest
