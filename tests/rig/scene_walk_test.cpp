// The scene walk over hand-made Assimp scenes: what each rule does, on
// scenes small enough to know the answer by heart.
#include <memory>

#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include "core/geo/geo.h"
#include "rig/scene_loader.h"

namespace rrg {
namespace {

// In aiMatrix4x4 the letter is the row and the digit the column, so a4, b4 and c4 form the
// translation column. The default constructor gives the identity, so nothing else has to be set.
aiMatrix4x4 translation(float x, float y, float z) {
  aiMatrix4x4 m;
  m.a4 = x;
  m.b4 = y;
  m.c4 = z;
  return m;
}

// A triangle mesh at (0,0,0), (1,0,0), (0,1,0), plus a point face and a
// line face that the walk drops.
aiMesh* triangle() {
  // Raw new and new[] are needed here, because the Assimp destructors free the vertices, faces and
  // index arrays with delete[]. The mesh belongs to the caller until sceneOf hands it to a scene.
  auto* m = new aiMesh;
  m->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
  m->mNumVertices = 3;
  m->mVertices = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m->mNumFaces = 3;
  m->mFaces = new aiFace[3];
  m->mFaces[0].mNumIndices = 3;
  m->mFaces[0].mIndices = new unsigned[3]{0, 1, 2};
  m->mFaces[1].mNumIndices = 1;
  m->mFaces[1].mIndices = new unsigned[1]{0};
  m->mFaces[2].mNumIndices = 2;
  m->mFaces[2].mIndices = new unsigned[2]{0, 1};
  return m;
}

// Appends one bone by copying the pointers into an array one longer. The old array is deleted but
// not the bones in it, which the new array now holds. Each weight is a pair of vertex index and
// weight.
void addBone(aiMesh* m, const char* name, const aiMatrix4x4& offset,
             std::vector<std::pair<unsigned, float>> weights) {
  auto** bones = new aiBone*[m->mNumBones + 1];
  for (unsigned i = 0; i < m->mNumBones; ++i) bones[i] = m->mBones[i];
  delete[] m->mBones;
  m->mBones = bones;
  auto* b = new aiBone;
  b->mName = aiString(name);
  b->mOffsetMatrix = offset;
  b->mNumWeights = static_cast<unsigned>(weights.size());
  b->mWeights = new aiVertexWeight[weights.size()];
  for (std::size_t i = 0; i < weights.size(); ++i)
    b->mWeights[i] = aiVertexWeight(weights[i].first, weights[i].second);
  m->mBones[m->mNumBones++] = b;
}

// Without meshes, mMeshes stays null, which matches a count of 0. The indices refer to the order
// of the meshes later given to sceneOf.
aiNode* node(const char* name, const aiMatrix4x4& local, std::vector<unsigned> meshes = {}) {
  auto* n = new aiNode(name);
  n->mTransformation = local;
  n->mNumMeshes = static_cast<unsigned>(meshes.size());
  if (!meshes.empty()) {
    n->mMeshes = new unsigned[meshes.size()];
    std::copy(meshes.begin(), meshes.end(), n->mMeshes);
  }
  return n;
}

// Call it once per parent: it sets the child array anew instead of appending to it. The parent
// takes over the children and deletes them with itself.
void addChildren(aiNode* parent, std::vector<aiNode*> children) {
  parent->mNumChildren = static_cast<unsigned>(children.size());
  parent->mChildren = new aiNode*[children.size()];
  for (std::size_t i = 0; i < children.size(); ++i) {
    parent->mChildren[i] = children[i];
    children[i]->mParent = parent;
  }
}

// The scene takes over the meshes and the node tree, and its destructor deletes them, so a test
// must not delete them itself or put one mesh into two scenes.
std::unique_ptr<aiScene> sceneOf(std::vector<aiMesh*> meshes, aiNode* root) {
  auto s = std::make_unique<aiScene>();
  s->mNumMeshes = static_cast<unsigned>(meshes.size());
  s->mMeshes = new aiMesh*[meshes.size()];
  std::copy(meshes.begin(), meshes.end(), s->mMeshes);
  s->mRootNode = root;
  return s;
}

// The rig keeps one bone per name, with an offset and a weight list for each mesh of the scene.
// Meshes a and b both use "shared", so it is one bone with two filled slots; mesh c does not use
// it and has an identity offset and no weights in slot 2.
TEST(SceneWalk, BoneOfTwoMeshesIsOneBone) {
  aiMesh* a = triangle();
  aiMesh* b = triangle();
  aiMesh* c = triangle();
  addBone(a, "shared", translation(1, 0, 0), {{0, 1.0f}, {2, 0.5f}});
  addBone(b, "shared", translation(2, 0, 0), {{1, 1.0f}});
  addBone(b, "own", translation(3, 0, 0), {{2, 1.0f}});
  aiNode* root = node("root", aiMatrix4x4());
  addChildren(root, {node("shared", translation(0, 5, 0)), node("own", aiMatrix4x4()),
                     node("holder", aiMatrix4x4(), {0, 1})});
  const auto scene = sceneOf({a, b, c}, root);
  const rg::RiggedGeo rig = parceScene(scene.get());
  ASSERT_EQ(rig.bonesCount(), 2u);
  const rg::Bone& shared = rig.getBones()[0];
  EXPECT_EQ(shared.name, "shared");
  ASSERT_EQ(shared.offsets.size(), 3u);
  EXPECT_EQ(shared.offsets[0], glm::translate(glm::mat4(1.0f), {1, 0, 0}));
  EXPECT_EQ(shared.offsets[1], glm::translate(glm::mat4(1.0f), {2, 0, 0}));
  EXPECT_EQ(shared.offsets[2], glm::mat4(1.0f));
  EXPECT_EQ(shared.weights[0], (std::vector<std::pair<std::size_t, float>>{{0, 1.0f}, {2, 0.5f}}));
  EXPECT_EQ(shared.weights[1], (std::vector<std::pair<std::size_t, float>>{{1, 1.0f}}));
  EXPECT_TRUE(shared.weights[2].empty());
  EXPECT_EQ(rig.getBones()[1].name, "own");
  // The bone's local transform is its node's.
  EXPECT_EQ(rig.localTransform(0), glm::translate(glm::mat4(1.0f), {0, 5, 0}));
  // Faces of one or two corners are dropped.
  EXPECT_EQ(rig.transformed().mesh(0).facesCount(), 1u);
}

// Point 1 of the triangle is (1,0,0). For mesh 0 the child adds (1,0,0) and the root (0,0,10),
// giving (2,0,10). Mesh 1 hangs on no node, so it is kept with its points as they are.
TEST(SceneWalk, MeshesWithoutBonesGoToWorldSpaceUnlessNoNodeReferencesThem) {
  aiNode* root = node("root", translation(0, 0, 10));
  aiNode* child = node("child", translation(1, 0, 0), {0});
  addChildren(root, {child});
  const auto scene = sceneOf({triangle(), triangle()}, root);
  const rg::RiggedGeo rig = parceScene(scene.get());
  EXPECT_EQ(rig.bonesCount(), 0u);
  const rg::Geo& geo = rig.transformed();
  ASSERT_EQ(geo.meshesCount(), 2u);
  EXPECT_EQ(geo.mesh(0).point(1), glm::vec3(2, 0, 10));
  EXPECT_EQ(geo.mesh(1).point(1), glm::vec3(1, 0, 0));
}

// One aiMesh becomes two geometry meshes, in the order of the children: left moves the corner at
// the origin to x = -5, right moves it to x = 5.
TEST(SceneWalk, InstancedMeshGetsOneCopyPerReferencingNode) {
  aiNode* root = node("root", aiMatrix4x4());
  addChildren(root, {node("left", translation(-5, 0, 0), {0}), node("right", translation(5, 0, 0), {0})});
  const auto scene = sceneOf({triangle()}, root);
  const rg::RiggedGeo rig = parceScene(scene.get());
  const rg::Geo& geo = rig.transformed();
  ASSERT_EQ(geo.meshesCount(), 2u);
  EXPECT_EQ(geo.mesh(0).point(0), glm::vec3(-5, 0, 0));
  EXPECT_EQ(geo.mesh(1).point(0), glm::vec3(5, 0, 0));
}

// Frames follow from 1 + 24 * key / ticks. In "zero" the rate of 0 counts as 1, so keys 1 and 2
// land on 25 and 49; in "thirty" key 30 is one second and lands on 25. The channel of "other" is
// dropped, as that node is no bone.
TEST(SceneWalk, AnimationKeysLandOnFramesOfTheirBones) {
  aiMesh* m = triangle();
  addBone(m, "bone", aiMatrix4x4(), {{0, 1.0f}});
  aiNode* root = node("root", aiMatrix4x4());
  addChildren(root, {node("bone", aiMatrix4x4()), node("other", aiMatrix4x4(), {})});
  auto scene = sceneOf({m}, root);
  // The rig has to exist before the animations are parsed, because parseAnimations files the keys
  // under its bones.
  const rg::RiggedGeo rig = parceScene(scene.get());
  ASSERT_EQ(rig.bonesCount(), 1u);

  // Gives one position key and one rotation key at the same time, in arrays that the aiNodeAnim
  // destructor frees. The rotation is the identity, since aiQuaternion takes w first.
  auto channel = [](const char* name, double time, float x) {
    auto* ch = new aiNodeAnim;
    ch->mNodeName = aiString(name);
    ch->mNumPositionKeys = 1;
    ch->mPositionKeys = new aiVectorKey[1];
    ch->mPositionKeys[0] = aiVectorKey(time, aiVector3D(x, 0, 0));
    ch->mNumRotationKeys = 1;
    ch->mRotationKeys = new aiQuatKey[1];
    ch->mRotationKeys[0] = aiQuatKey(time, aiQuaternion(1, 0, 0, 0));
    return ch;
  };
  // The count and the array must agree, as the aiAnimation destructor walks mNumChannels entries
  // to delete them.
  auto animation = [&](const char* name, double ticks, std::vector<aiNodeAnim*> channels) {
    auto* a = new aiAnimation;
    a->mName = aiString(name);
    a->mTicksPerSecond = ticks;
    a->mNumChannels = static_cast<unsigned>(channels.size());
    a->mChannels = new aiNodeAnim*[channels.size()];
    std::copy(channels.begin(), channels.end(), a->mChannels);
    return a;
  };
  // From here the scene owns the animations and deletes them with itself.
  scene->mNumAnimations = 2;
  scene->mAnimations = new aiAnimation*[2];
  scene->mAnimations[0] = animation("zero", 0.0, {channel("bone", 1.0, 1.0f), channel("other", 1.0, 9.0f),
                                                  channel("bone", 2.0, 2.0f)});
  scene->mAnimations[1] = animation("thirty", 30.0, {channel("bone", 30.0, 3.0f)});
  const auto anims = parseAnimations(scene.get(), rig);
  ASSERT_EQ(anims.size(), 2u);
  EXPECT_EQ(anims[0].name, "zero");
  ASSERT_EQ(anims[0].positions.size(), 1u);
  ASSERT_EQ(anims[0].positions[0].size(), 2u);  // two channels of one bone, in order
  EXPECT_DOUBLE_EQ(anims[0].positions[0][0].second, 25.0);
  EXPECT_EQ(anims[0].positions[0][0].first, glm::vec3(1, 0, 0));
  EXPECT_DOUBLE_EQ(anims[0].positions[0][1].second, 49.0);
  EXPECT_DOUBLE_EQ(anims[1].positions[0][0].second, 25.0);
  EXPECT_EQ(anims[1].rotations[0][0].first, glm::quat(1, 0, 0, 0));
}

// glm indexes the column first, so row 0, column 1 becomes g[1][0] and row 2, column 3 becomes
// g[3][2]; a transposed result would fail on both. The quaternion parts are compared by member
// name, so a mix-up of w and x would show.
TEST(SceneWalk, ConversionsKeepTheSameValues) {
  aiMatrix4x4 m;
  m.a2 = 2.0f;  // row 0, column 1
  m.c4 = 7.0f;  // row 2, column 3
  const glm::mat4 g = convert(m);
  EXPECT_EQ(g[1][0], 2.0f);
  EXPECT_EQ(g[3][2], 7.0f);
  const glm::quat q = convert(aiQuaternion(0.5f, 0.1f, 0.2f, 0.3f));
  EXPECT_EQ(q.w, 0.5f);
  EXPECT_EQ(q.x, 0.1f);
  EXPECT_EQ(q.z, 0.3f);
}

}  // namespace
}  // namespace rrg
