/*
 * Gives tests a second opinion on skinned vertex positions, worked out from an Assimp scene
 * without the code under test apart from its rrg::convert helpers. A caller takes a time from
 * commonKeyTime and passes it to referenceSkinning, which finds keys through keyAt by exact
 * equality and interpolates nothing, so a time that falls between keys will not do.
 */
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <assimp/scene.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "rig/scene_loader.h"

namespace rigtest {

// A time at which every channel of the animation has a position and a
// rotation key, or a negative value.
inline double commonKeyTime(const aiAnimation& anim) {
  // A negative result means there is no usable time; with no channels there is also no
  // mChannels[0] to read.
  if (anim.mNumChannels == 0) return -1.0;
  const aiNodeAnim& first = *anim.mChannels[0];
  for (unsigned k = 0; k < first.mNumPositionKeys; ++k) {
    const double t = first.mPositionKeys[k].mTime;
    bool all = true;
    for (unsigned c = 0; c < anim.mNumChannels && all; ++c) {
      const aiNodeAnim& ch = *anim.mChannels[c];
      bool pos = false, rot = false;
      for (unsigned i = 0; i < ch.mNumPositionKeys; ++i) pos = pos || ch.mPositionKeys[i].mTime == t;
      for (unsigned i = 0; i < ch.mNumRotationKeys; ++i) rot = rot || ch.mRotationKeys[i].mTime == t;
      all = pos && rot;
    }
    if (all) return t;
  }
  return -1.0;
}

// Gives null when no key sits at exactly t, with no nearest key in its place; the pointer aims
// into the caller's array.
template <typename Key>
const Key* keyAt(const Key* keys, unsigned n, double t) {
  for (unsigned i = 0; i < n; ++i)
    if (keys[i].mTime == t) return keys + i;
  return nullptr;
}

// Linear-blend skinning written from Assimp's scene alone: each node's local
// transform is its channel's keys at t (translation, rotation, scale) or its
// own transform; a vertex is sum w * global(bone node) * offset * v.
inline std::vector<std::vector<glm::vec3>> referenceSkinning(const aiScene* scene,
                                                             const aiAnimation& anim, double t) {
  std::map<std::string, glm::mat4> globals;
  std::function<void(const aiNode*, const glm::mat4&)> walk = [&](const aiNode* n,
                                                                  const glm::mat4& parent) {
    glm::mat4 local = rrg::convert(n->mTransformation);
    for (unsigned c = 0; c < anim.mNumChannels; ++c) {
      const aiNodeAnim& ch = *anim.mChannels[c];
      if (std::string(ch.mNodeName.C_Str()) != n->mName.C_Str()) continue;
      const auto* p = keyAt(ch.mPositionKeys, ch.mNumPositionKeys, t);
      const auto* r = keyAt(ch.mRotationKeys, ch.mNumRotationKeys, t);
      const auto* s = keyAt(ch.mScalingKeys, ch.mNumScalingKeys, t);
      glm::vec3 scale(1.0f);
      // A lone scaling key counts at every t, whatever its own time; with several keys and none at
      // t the scale stays 1.
      if (s) scale = rrg::convert(s->mValue);
      else if (ch.mNumScalingKeys == 1) scale = rrg::convert(ch.mScalingKeys[0].mValue);
      // p and r are used unchecked, so t must have a position and a rotation key in each channel
      // that names a node.
      local = glm::translate(glm::mat4(1.0f), rrg::convert(p->mValue)) *
              glm::mat4_cast(rrg::convert(r->mValue)) * glm::scale(glm::mat4(1.0f), scale);
    }
    const glm::mat4 global = parent * local;
    globals[n->mName.C_Str()] = global;
    for (unsigned c = 0; c < n->mNumChildren; ++c) walk(n->mChildren[c], global);
  };
  walk(scene->mRootNode, glm::mat4(1.0f));
  std::vector<std::vector<glm::vec3>> out(scene->mNumMeshes);
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh& mesh = *scene->mMeshes[m];
    out[m].assign(mesh.mNumVertices, glm::vec3(0.0f));
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
      const aiBone& bone = *mesh.mBones[b];
      const glm::mat4 M = globals[bone.mName.C_Str()] * rrg::convert(bone.mOffsetMatrix);
      for (unsigned k = 0; k < bone.mNumWeights; ++k) {
        const auto& w = bone.mWeights[k];
        // Weights are summed as they stand, without normalising, so a vertex that no bone pulls
        // stays at the origin.
        out[m][w.mVertexId] +=
            w.mWeight * glm::vec3(M * glm::vec4(rrg::convert(mesh.mVertices[w.mVertexId]), 1.0f));
      }
    }
  }
  return out;
}

}  // namespace rigtest
