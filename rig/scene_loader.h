#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/rigged/rigged_geo.h"
#include "rig/animation.h"

struct aiScene;
template <typename T>
class aiMatrix4x4t;
template <typename T>
class aiVector3t;
template <typename T>
class aiQuaterniont;

namespace rrg {

// Post-processing steps every load asks of Assimp: JoinIdenticalVertices,
// RemoveComponent, GenSmoothNormals, ValidateDataStructure, GenUVCoords,
// OptimizeMeshes and OptimizeGraph.
constexpr unsigned kImportFlags = 0x640452;

// Reads rigged, animated scenes (FBX, glTF, Collada, .X and whatever else
// Assimp reads) into a rigged geometry and its animations.
//
// One Assimp importer per loader, FBX pivots folded into the node
// transforms. A loader holds either the scene of its last successful load
// (isSceneLoaded()) or none (never loaded, or the last read failed); the
// rigged geometry, animations and loaded path always keep the values of the
// last success. Not thread-safe; one owner at a time.
class SceneLoader {
 public:
  SceneLoader();
  ~SceneLoader();
  SceneLoader(const SceneLoader&) = delete;
  SceneLoader& operator=(const SceneLoader&) = delete;

  // True only when a new scene was read and converted. The same path as the
  // loaded one, while a scene is held, is not read again unless `force`.
  // On failure `error` (when given) receives the importer's text, or
  // `Failed to load file "<path>"` when it has none, and the loader holds no
  // scene. The file is checked before Assimp sees it, by its content
  // whatever its name (rig/import_check.h: incomplete headers, counts the
  // file cannot hold, indices outside their lists), and the imported scene
  // after (vertices finite and bounded), so that a 300-byte file cannot
  // make the importer reserve gigabytes, hang or crash.
  bool loadScene(const std::string& path, std::string* error, bool force);

  bool isSceneLoaded() const;
  const std::string& loadedPath() const { return loadedPath_; }
  const rg::RiggedGeo& getRedGeo() const { return riggedGeo_; }
  const std::vector<rg::Animation>& getAvailableAnimations() const { return animations_; }
  // The imported scene while one is held (null otherwise); owned by the
  // loader's importer.
  const aiScene* scene() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string loadedPath_;
  rg::RiggedGeo riggedGeo_;
  std::vector<rg::Animation> animations_;
};

// Assimp values as ours: the same vector, rotation, and matrix (Assimp's
// row-major element (r, c) lands in column c, row r).
glm::vec3 convert(const aiVector3t<float>& v);
glm::quat convert(const aiQuaterniont<float>& q);
glm::mat4 convert(const aiMatrix4x4t<float>& m);

// The rigged geometry of an imported scene: one mesh per scene mesh (faces
// of one or two corners dropped; per-point normals and first-channel uvs),
// one bone per distinct bone name, bone local transforms from the nodes of
// the same name, meshes without bones moved into world space by the node
// that references them (a second referencing node gets its own copy of the
// mesh, appended after the scene's meshes), and the node tree simplified to
// the bones. The rest pose is the points as read.
rg::RiggedGeo parceScene(const aiScene* scene);

// The scene's animations keyed by the bones of `rig` (by node name).
std::vector<rg::Animation> parseAnimations(const aiScene* scene, const rg::RiggedGeo& rig);

// The frame of a key at `ticks` in an animation of `ticksPerSecond` (0 means
// one tick per second): ticks * 24 / ticksPerSecond + 1.
double frameOfKey(double ticks, double ticksPerSecond);

}  // namespace rrg
