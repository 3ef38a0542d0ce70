/*
 * Turns a file read by Assimp into a rigged geometry plus per-bone animation keys. loadScene
 * checks the path, lets the importer read it, checks the result, then runs parceScene and
 * parseAnimations and stores both results only once both have succeeded. parceScene works through
 * a shared Walk: meshes and bones are collected first, because the node walk that follows looks
 * bones up by name and moves boneless meshes by their index. The imported scene stays owned by the
 * importer, while the converted data is separate from it.
 */
#include "rig/scene_loader.h"

#include <cmath>
#include <map>
#include <set>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include "core/geo/geo.h"
#include "core/geo/geo_transforms.h"
#include "core/geo/mesh_builder.h"
#include "core/rigged/geo_node.h"
#include "rig/import_check.h"

namespace rrg {

// Keeps the Assimp importer type out of the header, which only forward-declares the library's
// types.
struct SceneLoader::Impl {
  Assimp::Importer importer;
};

glm::vec3 convert(const aiVector3t<float>& v) { return glm::vec3(v.x, v.y, v.z); }

// glm's four-value constructor takes w first.
glm::quat convert(const aiQuaterniont<float>& q) { return glm::quat(q.w, q.x, q.y, q.z); }

// Assimp indexes row first and glm column first, so a translation's x at m[0][3] ends up in
// out[3][0].
glm::mat4 convert(const aiMatrix4x4t<float>& m) {
  glm::mat4 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[c][r] = m[r][c];
  return out;
}

// Time zero falls on frame 1. For example, 500 ticks at 1000 per second give 500 * 0.024 + 1 = 13.
// The zero branch avoids a division by zero: 2 ticks give 49.
double frameOfKey(double ticks, double ticksPerSecond) {
  if (ticksPerSecond == 0.0) return ticks * 24.0 + 1.0;
  return ticks * (24.0 / ticksPerSecond) + 1.0;
}

namespace {

// ---- Scene walk ----

struct Walk {
  const aiScene* scene;
  rg::Geo geo;
  std::vector<rg::Bone> bones;
  // Maps a bone name to its index in `bones`; `locals` uses the same index.
  std::map<std::string, std::size_t> boneIdx;
  std::vector<bool> hasBones;
  std::vector<glm::mat4> locals;
  // Whether a node has placed each scene mesh without bones already.
  std::vector<bool> placed;
  std::set<const aiNode*> visited;
};

// A face's point indices as Assimp holds them, for MeshBuilder::addFace.
struct FaceIndices {
  // Both pointers borrow the aiFace's own array, so they are valid only while the scene is alive.
  const unsigned* first;
  const unsigned* last;
  const unsigned* begin() const { return first; }
  const unsigned* end() const { return last; }
};

rg::Mesh readMesh(const aiMesh& m) {
  rg::MeshBuilder builder;
  builder.reserve(m.mNumVertices, m.mNumFaces, static_cast<std::size_t>(m.mNumFaces) * 3);
  for (unsigned v = 0; v < m.mNumVertices; ++v) builder.addPoint(convert(m.mVertices[v]));
  for (unsigned f = 0; f < m.mNumFaces; ++f) {
    const aiFace& src = m.mFaces[f];
    // Skipping a face leaves the points alone, so vertex numbers still match those used by the
    // normals, uvs and bone weights.
    if (src.mNumIndices < 3) continue;
    const FaceIndices face{src.mIndices, src.mIndices + src.mNumIndices};
    // One index past the vertex count drops the whole face, not just that corner.
    bool inRange = true;
    for (const auto i : face) inRange = inRange && i < m.mNumVertices;
    if (inRange) builder.addFace(face);
  }
  if (m.mNormals && m.mNumVertices > 0) {
    std::vector<glm::vec3> normals(m.mNumVertices);
    for (unsigned v = 0; v < m.mNumVertices; ++v) normals[v] = convert(m.mNormals[v]);
    builder.setNormalsAttribute(rg::POINT_BASED, std::move(normals));
  }
  if (m.mTextureCoords[0] && m.mNumVertices > 0) {
    std::vector<glm::vec2> uvs(m.mNumVertices);
    for (unsigned v = 0; v < m.mNumVertices; ++v)
      uvs[v] = glm::vec2(m.mTextureCoords[0][v].x, m.mTextureCoords[0][v].y);
    builder.setUvsAttribute(rg::POINT_BASED, std::move(uvs));
  }
  return builder.mesh();
}

void parseMeshesAndBones(Walk& w) {
  const unsigned meshes = w.scene->mNumMeshes;
  w.hasBones.assign(meshes, false);
  w.placed.assign(meshes, false);
  for (unsigned mi = 0; mi < meshes; ++mi) {
    const aiMesh& m = *w.scene->mMeshes[mi];
    rg::Mesh mesh = readMesh(m);
    for (unsigned b = 0; b < m.mNumBones; ++b) {
      const aiBone& bone = *m.mBones[b];
      const std::string name(bone.mName.C_Str());
      auto it = w.boneIdx.find(name);
      if (it == w.boneIdx.end()) {
        // A bone gets one slot per scene mesh. Meshes it does not influence keep an identity
        // offset and an empty weight list.
        rg::Bone fresh;
        fresh.name = name;
        fresh.offsets.assign(meshes, glm::mat4(1.0f));
        fresh.weights.resize(meshes);
        // The index is taken before push_back, so it equals the position the new bone is about to
        // fill.
        it = w.boneIdx.emplace(name, w.bones.size()).first;
        w.bones.push_back(std::move(fresh));
      }
      // Looked up after the push_back above, which may reallocate the vector and would invalidate
      // an earlier reference.
      rg::Bone& target = w.bones[it->second];
      target.offsets[mi] = convert(bone.mOffsetMatrix);
      for (unsigned k = 0; k < bone.mNumWeights; ++k)
        if (bone.mWeights[k].mVertexId < m.mNumVertices)
          target.weights[mi].emplace_back(bone.mWeights[k].mVertexId, bone.mWeights[k].mWeight);
    }
    if (m.mNumBones > 0) w.hasBones[mi] = true;
    // Added even when no face survived, so that geometry mesh mi stays scene mesh mi for the node
    // walk.
    w.geo.addMesh(std::move(mesh));
  }
}

// Fills `out` (named and placed as `node` already) with the node's
// children, depth first, and places the meshes without bones the nodes
// reference. Each child is added to its parent empty and filled there, so
// no subtree is copied on the way up.
void parseNodesTree(Walk& w, const aiNode& node, const glm::mat4& parentGlobal, rg::GeoNode& out) {
  const glm::mat4 local = out.transform();
  const glm::mat4 global = parentGlobal * local;
  // If several nodes share a bone's name, the last one reached depth first decides its local
  // transform.
  if (auto it = w.boneIdx.find(out.name()); it != w.boneIdx.end()) w.locals[it->second] = local;
  for (unsigned k = 0; k < node.mNumMeshes; ++k) {
    const unsigned mi = node.mMeshes[k];
    // Meshes with bones are not moved by the node that references them; out-of-range mesh indices
    // are skipped too.
    if (mi >= w.hasBones.size() || w.hasBones[mi]) continue;
    if (!w.placed[mi]) {
      rg::transformInPlace(w.geo.mesh(mi), global);
      w.placed[mi] = true;
    } else {
      // A further instance of the same mesh: its own copy, read again from
      // the scene (the first instance was placed in place), placed once.
      rg::Mesh copy = readMesh(*w.scene->mMeshes[mi]);
      rg::transformInPlace(copy, global);
      w.geo.addMesh(std::move(copy));
    }
  }
  for (unsigned c = 0; c < node.mNumChildren; ++c) {
    const aiNode* child = node.mChildren[c];
    if (!child || !w.visited.insert(child).second) continue;  // a node met twice
    // The visited check above also ends the recursion if the node links form a loop.
    out.addChild(rg::GeoNode(child->mName.C_Str(), convert(child->mTransformation)));
    // Skipped children make c differ from the position in `out`, so the child just added is
    // addressed as the last one.
    parseNodesTree(w, *child, global, out.child(out.childrenCount() - 1));
  }
}

}  // namespace

rg::RiggedGeo parceScene(const aiScene* scene) {
  if (!scene) return rg::RiggedGeo();
  Walk w;
  w.scene = scene;
  parseMeshesAndBones(w);
  // Has to follow parseMeshesAndBones, which settles the bone count, and precede the walk, which
  // writes into these slots. Bones without a matching node keep the identity.
  w.locals.assign(w.bones.size(), glm::mat4(1.0f));
  rg::GeoNode root("", glm::mat4(1.0f));
  if (const aiNode* top = scene->mRootNode) {
    // Marks the root as met, so a child link back to it is not followed.
    w.visited.insert(top);
    root = rg::GeoNode(top->mName.C_Str(), convert(top->mTransformation));
    parseNodesTree(w, *top, glm::mat4(1.0f), root);
  }
  rg::RiggedGeo rig(std::move(w.geo), std::move(w.bones), std::move(root), std::move(w.locals),
                    false);
  rig.optimizeNodesTree();
  return rig;
}

// Key lists are indexed like the rig's bones, and a bone without a channel keeps empty ones.
// Channels for nodes that are not bones are ignored, and scaling keys are not read.
std::vector<rg::Animation> parseAnimations(const aiScene* scene, const rg::RiggedGeo& rig) {
  std::vector<rg::Animation> out;
  if (!scene) return out;
  const std::size_t bones = rig.bonesCount();
  for (unsigned a = 0; a < scene->mNumAnimations; ++a) {
    const aiAnimation& anim = *scene->mAnimations[a];
    rg::Animation result;
    result.name = anim.mName.C_Str();
    result.positions.resize(bones);
    result.rotations.resize(bones);
    for (unsigned c = 0; c < anim.mNumChannels; ++c) {
      const aiNodeAnim& ch = *anim.mChannels[c];
      const std::string node(ch.mNodeName.C_Str());
      if (!rig.boneExists(node)) continue;
      const std::size_t b = rig.boneIdx(node);
      for (unsigned k = 0; k < ch.mNumPositionKeys; ++k)
        result.positions[b].emplace_back(convert(ch.mPositionKeys[k].mValue),
                                         frameOfKey(ch.mPositionKeys[k].mTime, anim.mTicksPerSecond));
      for (unsigned k = 0; k < ch.mNumRotationKeys; ++k)
        result.rotations[b].emplace_back(convert(ch.mRotationKeys[k].mValue),
                                         frameOfKey(ch.mRotationKeys[k].mTime, anim.mTicksPerSecond));
    }
    out.push_back(std::move(result));
  }
  return out;
}

SceneLoader::SceneLoader() : impl_(std::make_unique<Impl>()) {
  // With pivots preserved, Assimp splits an FBX node into helper nodes with altered names, and
  // channels aimed at those would not match a bone name.
  impl_->importer.SetPropertyInteger("IMPORT_FBX_PRESERVE_PIVOTS", 0);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SceneLoader::~SceneLoader() = default;

bool SceneLoader::isSceneLoaded() const { return impl_->importer.GetScene() != nullptr; }

const aiScene* SceneLoader::scene() const { return impl_->importer.GetScene(); }

bool SceneLoader::loadScene(const std::string& path, std::string* error, bool force) {
  // This early return leaves `error` untouched, which sets it apart from a failure.
  if (isSceneLoaded() && path == loadedPath_ && !force) return false;
  auto fail = [&](std::string text) {
    // Dropping the scene makes isSceneLoaded() false, so a later call with the same path reads the
    // file again instead of returning early.
    impl_->importer.FreeScene();
    if (text.empty()) text = "Failed to load file \"" + path + "\"";
    if (error) *error = std::move(text);
    return false;
  };
  if (const std::string why = checkImportInput(path); !why.empty())
    return fail("Failed to load file \"" + path + "\": " + why);
  const aiScene* scene = impl_->importer.ReadFile(path, kImportFlags);
  if (!scene) {
    // Assimp's texts rarely say which file they are about ("File is
    // empty"); the node shows this text alone, so it names the file.
    const char* text = impl_->importer.GetErrorString();
    // Copied before fail() runs, since FreeScene clears the importer's error string.
    const std::string message = text ? text : "";
    if (message.empty() || message.find(path) != std::string::npos) return fail(message);
    return fail("Failed to load file \"" + path + "\": " + message);
  }
  if (const std::string why = checkImportedScene(*scene); !why.empty())
    return fail("Failed to load file \"" + path + "\": " + why);
  try {
    // Built in locals, so an exception in either conversion leaves the previous geometry and
    // animations in place. The animations need the finished rig to look up bone indices, so they
    // come second and before the move.
    rg::RiggedGeo rig = parceScene(scene);
    std::vector<rg::Animation> animations = parseAnimations(scene, rig);
    riggedGeo_ = std::move(rig);
    animations_ = std::move(animations);
  } catch (const std::exception& e) {
    return fail("Failed to load file \"" + path + "\": " + e.what());
  }
  loadedPath_ = path;
  return true;
}

}  // namespace rrg
