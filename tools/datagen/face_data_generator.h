#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"

// A synthetic but complete face-data directory, deterministic from a seed:
// the data that tests, benchmarks and tools use in place of the real files.
namespace mn::datagen {

struct FaceDataOptions {
  std::uint64_t seed = 1;
  // Head mesh resolution: rings from the crown to the neck, and points per
  // ring. 48 × 64 gives 3072 points.
  int rings = 48;
  int segments = 64;
  std::uint64_t identityArgs = 115;    // "mw" models
  std::uint64_t expressionArgs = 18;   // "mn" models
  int textureSize = 256;
  bool writeFbx = true;
  bool writeObj = true;
};

// The head: an ellipsoid in centimetres (x to the head's left, y up, z out
// of the face) with brow, nose, cheeks, chin and eye sockets, open at the
// neck and closed at the crown by one polygon of `segments` corners. Quads
// elsewhere. Per-corner data are in the mesh's corner order.
struct HeadMesh {
  std::vector<glm::vec3> points;
  std::vector<std::vector<std::uint32_t>> faces;
  std::vector<glm::vec3> cornerNormals;
  std::vector<glm::vec2> legacyUvs;  // cylindrical layout the default texture uses
  std::vector<glm::vec2> atlasUvs;   // the newer layout of mesh 103
  std::vector<std::string> faceGroups;  // polygroup of each face
  // Point index of the landmarks the expression modes centre on: jaw,
  // mouth centre, mouth corners, brows, upper eyelids, cheeks (the head's
  // left of each pair first).
  std::vector<std::uint32_t> landmarks;
};

HeadMesh makeHeadMesh(const FaceDataOptions& options);

// Smooth identity modes: low-frequency normal displacements over the head.
model::MWModel makeIdentityModel(const HeadMesh& head, std::uint64_t argsCount, std::uint64_t seed);
// Localised expression modes: jaw, mouth, lips, brows and cheeks, then the
// eyelids' closing as the last two arguments (a model's blinking
// arguments, the head's left lid first).
model::MWModel makeExpressionModel(const HeadMesh& head, std::uint64_t argsCount,
                                   std::uint64_t seed);
model::HModelOptions makeOptions(std::uint64_t argsCount, bool expressions, bool tracking);

// Writes every file of the four face-model versions into `dir` (created
// when missing): mesh102/103 (.fbx and/or .obj), polygroups102/103.csv,
// uv_set_names102/103.csv, tex100.ppm, mw_mods100..102 and mn_mods101..103
// with their option files. Throws mn::HModelException or
// std::filesystem::filesystem_error when a file cannot be written.
void generateFaceData(const std::string& dir, const FaceDataOptions& options = {});

// Mesh file writers.
void writeObj(const std::string& path, const HeadMesh& head, bool withUvs = true);
// Binary FBX 7.4 with UV sets in the given order (set 0 first).
void writeFbx(const std::string& path, const HeadMesh& head,
              const std::vector<const std::vector<glm::vec2>*>& uvSets,
              const std::vector<std::string>& uvSetNames);

}  // namespace mn::datagen
