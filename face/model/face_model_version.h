#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "face/model/hmodel_geo.h"
#include "face/model/hmodel_options.h"
#include "face/model/mw_model.h"

namespace mn {

// One face-model version: a fixed set of files in the face-data directory.
// Identity is `id` alone: comparisons ignore the other fields.
struct FaceModelVersion {
  FaceModelVersion(std::int32_t id, std::int32_t meshNumber, std::int32_t textureNumber,
                   std::string textureUvSetName, std::int32_t mwModsNumber,
                   std::int32_t mnModsNumber);

  std::int32_t id;
  std::int32_t meshNumber;     // mesh<N>.fbx / .obj, polygroups<N>.csv, uv_set_names<N>.csv
  std::int32_t textureNumber;  // tex<N>.ppm
  // UV set of the default texture; consulted only for ids above 2.
  std::string textureUvSetName;
  std::int32_t mwModsNumber;  // face building: mw_mods<N>.dat and its options
  std::int32_t mnModsNumber;  // face tracking: mn_mods<N>.dat and its options
};

bool operator==(const FaceModelVersion& a, const FaceModelVersion& b);
bool operator!=(const FaceModelVersion& a, const FaceModelVersion& b);
bool operator<(const FaceModelVersion& a, const FaceModelVersion& b);

inline constexpr std::size_t ALL_FACE_VERSIONS_COUNT = 4;
// The versions in table order, oldest first.
extern const FaceModelVersion ALL_FACE_VERSIONS[ALL_FACE_VERSIONS_COUNT];
extern const FaceModelVersion LATEST_FACE_VERSION;

// The default texture of a version: its file, and the UV set it is laid out
// for, per face corner (mesh corner order) and per mesh point (a point takes
// the UV of the last corner that uses it; unused points get (0, 0)).
struct TextureInfo {
  std::string path;
  std::vector<glm::vec2> uvs;
  std::vector<glm::vec2> pointUvs;
};

// The modifier model of one prefix ("mw" face building, "mn" face
// tracking) with its options for building and for tracking. A value: copies
// copy the matrix.
struct ModsData {
  ModsData(const model::MWModel& model, const model::HModelOptions& options,
           const model::HModelOptions& trackingOptions);

  model::MWModel model;
  model::HModelOptions options;
  model::HModelOptions trackingOptions;
};

// Table lookups; they never fail.
std::optional<FaceModelVersion> getFaceModelVersion(std::int32_t id);
// The latest version whose mesh has exactly pointsCount points. Needs the
// versions info (see getMaskNames).
std::optional<FaceModelVersion> getFaceModelVersion(std::uint64_t pointsCount);

// The versions info: the point count of every version's mesh and the names
// of all masks, read once per process from the face-data directory as it
// was when the library loaded, under a lock. A loader error propagates and
// leaves the info unloaded, so the next call tries again.
std::uint64_t getLatestFaceVersionMeshPointsCount();
std::vector<std::string> getMaskNames();

// The face-data directory: the data directory joined with "face_data"
// (computed on every call).
std::string defaultModifiersPath();

// The version's mesh record from `dir` (mesh<N>.fbx when it is a regular
// file, otherwise mesh<N>.obj), with the polygroup masks (a bad or missing
// polygroups file keeps the mesh reader's masks and logs a warning) and the
// UV set names. Reader errors (mn::HModelException) propagate.
geo::HModelGeo loadMesh(const FaceModelVersion& version, const std::string& dir);

// The version's default texture: empty for a version above 2 whose mesh has
// no UV set named textureUvSetName, and for a mesh without UVs.
std::optional<TextureInfo> getTextureInfo(const FaceModelVersion& version, const std::string& dir,
                                          const geo::HModelGeo& mesh);

// Modifier data of prefix "mw" (number mwModsNumber) or "mn" (mnModsNumber):
// <dir>/<prefix>_mods<N>.dat and, when present, its "_options.dat" and
// "_tracking_options.dat" (absent files give identity options of the
// model's argument count). Throws mn::HModelException for a bad model or
// options file, and for options whose activation count differs from the
// model's argument count.
ModsData loadMWMods(const FaceModelVersion& version, const std::string& dir);
ModsData loadMNMods(const FaceModelVersion& version, const std::string& dir);

namespace detail {

struct FaceVersionsInfo {
  std::vector<std::uint64_t> meshPointsCounts;  // per table entry
  std::vector<std::string> maskNames;           // ascending, each once
};

// Reads every version's mesh from `dir`.
FaceVersionsInfo loadFaceVersionsInfo(const std::string& dir);
// The latest table entry whose mesh point count equals pointsCount.
std::optional<FaceModelVersion> findVersionByPointsCount(const FaceVersionsInfo& info,
                                                         std::uint64_t pointsCount);
// `dataPath` joined with "face_data".
std::string faceDataPath(const std::string& dataPath);

}  // namespace detail

}  // namespace mn
