/*
 * Builds a synthetic skinned mesh as an in-memory Assimp scene and exports it to a temporary file.
 * One seeded generator supplies first the bone offsets and then the influences, so adding or
 * moving a draw changes everything after it. Bones and nodes are built from the same local
 * matrices and tied together by name. The scene owns what is hung on it and is deleted once the
 * export is over.
 */
#include "bench/support/big_rig.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <assimp/Exporter.hpp>
#include <assimp/scene.h>
#include <glm/mat4x4.hpp>

#include "core/math/geometry_math.h"

namespace bench {
namespace {

constexpr int kGridX = 400, kGridY = 250;  // 100k points
constexpr int kBones = kBigRigBones;
constexpr int kInfluences = kBigRigInfluences;

// glm indexes by column then row and Assimp by row then column, so the indices swap: the
// translation in m[3] ends up in a[0..2][3].
aiMatrix4x4 toAi(const glm::mat4& m) {
  aiMatrix4x4 a;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) a[r][c] = m[c][r];
  return a;
}

}  // namespace

std::string writeBigRig(const std::string& fileName) {
  const std::string path = (std::filesystem::temp_directory_path() / fileName).string();
  Lcg rng{777};
  auto* scene = new aiScene;
  scene->mNumMaterials = 1;
  scene->mMaterials = new aiMaterial*[1]{new aiMaterial};
  auto* mesh = new aiMesh;
  mesh->mPrimitiveTypes = aiPrimitiveType_POLYGON;
  mesh->mMaterialIndex = 0;
  mesh->mName = aiString("skin");
  mesh->mNumVertices = kGridX * kGridY;
  mesh->mVertices = new aiVector3D[mesh->mNumVertices];
  mesh->mNormals = new aiVector3D[mesh->mNumVertices];
  for (int y = 0; y < kGridY; ++y)
    for (int x = 0; x < kGridX; ++x) {
      // A sheet of 9.975 by 9.96 units, rippled along x by a sine of height 0.1.
      mesh->mVertices[y * kGridX + x] = aiVector3D(x * 0.025f, y * 0.04f, 0.1f * std::sin(x * 0.05f));
      mesh->mNormals[y * kGridX + x] = aiVector3D(0, 0, 1);
    }
  mesh->mNumFaces = (kGridX - 1) * (kGridY - 1);
  mesh->mFaces = new aiFace[mesh->mNumFaces];
  unsigned f = 0;
  for (int y = 0; y + 1 < kGridY; ++y)
    for (int x = 0; x + 1 < kGridX; ++x) {
      // The corners run around the quad, not in rows, or it would cross itself: the first face is
      // 0, 1, 401, 400.
      const unsigned i = static_cast<unsigned>(y * kGridX + x);
      mesh->mFaces[f].mNumIndices = 4;
      mesh->mFaces[f++].mIndices = new unsigned[4]{i, i + 1, i + kGridX + 1, i + kGridX};
    }
  // Bones: a binary tree, each a short step from its parent.
  std::vector<int> parents(kBones);
  std::vector<glm::mat4> locals(kBones), globals(kBones);
  for (int b = 0; b < kBones; ++b) {
    // Bones 1 and 2 hang from bone 0, bones 3 and 4 from bone 1. A parent's index is below its
    // child's, so its global matrix is ready when the child needs it.
    parents[b] = b == 0 ? -1 : (b - 1) / 2;
    locals[b] = math::toMat4(glm::vec3(0.0f, 0.0f, rng.in(-0.2f, 0.2f)),
                             glm::vec3(rng.in(0.5f, 1.5f), rng.in(-0.5f, 0.5f), 0.0f));
    globals[b] = b == 0 ? locals[b] : globals[parents[b]] * locals[b];
  }
  std::vector<std::vector<aiVertexWeight>> weights(kBones);
  for (unsigned p = 0; p < mesh->mNumVertices; ++p) {
    std::array<int, kInfluences> chosen{};
    std::array<float, kInfluences> w{};
    float sum = 0.0f;
    for (int k = 0; k < kInfluences; ++k) {
      int b;
      // next() stays below 1, so b is at most 49. A bone already among the first k is drawn again,
      // which gives the point four different bones.
      do b = static_cast<int>(rng.next() * kBones);
      while (std::find(chosen.begin(), chosen.begin() + k, b) != chosen.begin() + k);
      chosen[k] = b;
      w[k] = rng.in(0.1f, 1.0f);
      sum += w[k];
    }
    // Dividing by the sum makes the point's four weights add up to 1.
    for (int k = 0; k < kInfluences; ++k) weights[chosen[k]].emplace_back(p, w[k] / sum);
  }
  mesh->mNumBones = kBones;
  mesh->mBones = new aiBone*[kBones];
  for (int b = 0; b < kBones; ++b) {
    auto* bone = new aiBone;
    bone->mName = aiString("bone" + std::to_string(b));
    // The inverse of the bind transform takes a mesh point into the bone's space, so posing the
    // bone by its own global matrix leaves the point where it was.
    bone->mOffsetMatrix = toAi(glm::inverse(globals[b]));
    bone->mNumWeights = static_cast<unsigned>(weights[b].size());
    bone->mWeights = new aiVertexWeight[bone->mNumWeights];
    std::copy(weights[b].begin(), weights[b].end(), bone->mWeights);
    mesh->mBones[b] = bone;
  }
  scene->mNumMeshes = 1;
  scene->mMeshes = new aiMesh*[1]{mesh};
  std::vector<aiNode*> nodes(kBones);
  for (int b = 0; b < kBones; ++b) {
    // Assimp links a bone to its node by name, so this must match the bone names given above.
    nodes[b] = new aiNode("bone" + std::to_string(b));
    nodes[b]->mTransformation = toAi(locals[b]);
  }
  std::vector<std::vector<aiNode*>> children(kBones);
  for (int b = 1; b < kBones; ++b) children[parents[b]].push_back(nodes[b]);
  for (int b = 0; b < kBones; ++b)
    if (!children[b].empty()) nodes[b]->addChildren(static_cast<unsigned>(children[b].size()), children[b].data());
  auto* root = new aiNode("root");
  auto* holder = new aiNode("skin_node");
  holder->mNumMeshes = 1;
  holder->mMeshes = new unsigned[1]{0};
  aiNode* top[] = {holder, nodes[0]};
  root->addChildren(2, top);
  scene->mRootNode = root;
  Assimp::Exporter exporter;
  if (exporter.Export(scene, "collada", path) != AI_SUCCESS)
    std::fprintf(stderr, "FAILED to write the big rig: %s\n", exporter.GetErrorString());
  // Frees the mesh, bones, material and node tree with it, which is why they were allocated with
  // new. The path is returned whether or not the export succeeded.
  delete scene;
  return path;
}

}  // namespace bench
