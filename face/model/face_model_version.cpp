/*
 * Lists the known face versions and loads their parts from numbered files in one directory: mesh
 * with masks and UV set names, texture mapping, and modifier models with their options.
 * getTextureInfo needs a mesh from loadMesh, since it finds its UV set through the names stored
 * there. The lookup by points count, the latest points count and the mask names draw on one
 * FaceVersionsInfo, built on first use by loading the mesh of each listed version and then kept
 * for the life of the process.
 */
#include "face/model/face_model_version.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/utils/module_paths.h"
#include "core/utils/logging.h"
#include "face/model/hmodel_exception.h"

namespace mn {
namespace {

// The face-data directory as it was when the library loaded; only the
// versions info reads from it.
const std::string BASE_PATH = defaultModifiersPath();

// A function-local static is created on first call, so it is ready even if another file's static
// initializer gets here first.
std::mutex& versionsInfoMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<detail::FaceVersionsInfo>& versionsInfo() {
  static std::optional<detail::FaceVersionsInfo> info;
  return info;
}

// A copy of the versions info, loaded on first use under the lock.
detail::FaceVersionsInfo faceVersionsInfo() {
  std::lock_guard<std::mutex> lock(versionsInfoMutex());
  std::optional<detail::FaceVersionsInfo>& info = versionsInfo();
  // If loading throws, `info` stays empty and the next call tries again.
  if (!info) info = detail::loadFaceVersionsInfo(BASE_PATH);
  // Returned by value, so callers read their copy after the lock is released.
  return *info;
}

// Gives no texture info when the chosen UV set is absent or does not have one value per corner.
// The image at `path` is not opened here; only its path is stored.
std::optional<TextureInfo> textureFromSet(const std::string& path, const geo::HModelGeo& mesh,
                                          std::size_t setIndex) {
  if (mesh.geo.meshesCount() == 0) return std::nullopt;
  const rg::Mesh& first = mesh.geo.mesh(0);
  std::vector<glm::vec2> uvs;
  if (setIndex == 0) {
    if (first.uvsAttribute() == rg::NOT_PRESENTED) return std::nullopt;
    // Per-corner values of the mesh's own UVs, whatever their layout.
    uvs.reserve(first.verticesCount());
    for (std::size_t i = 0; i < first.verticesCount(); ++i) uvs.push_back(first.vertexUv(i));
  } else {
    // setIndex is at least 1 in this branch, so the subtraction cannot wrap; set 1 is
    // additionalUvs[0].
    if (setIndex - 1 >= mesh.additionalUvs.size()) return std::nullopt;
    uvs = mesh.additionalUvs[setIndex - 1];
  }
  // The loop below steps through `uvs` corner by corner without a bounds check and relies on this.
  if (uvs.size() != first.verticesCount()) return std::nullopt;

  TextureInfo info;
  info.path = path;
  // Points that no face uses keep (0, 0).
  info.pointUvs.assign(first.pointsCount(), glm::vec2(0.0f));
  // Runs on across faces. A point shared by several corners keeps the UV of the last one: with
  // faces (0, 1, 2) and (2, 1, 3), point 2 ends with uvs[3] and point 1 with uvs[4].
  std::size_t corner = 0;
  for (std::size_t f = 0; f < first.facesCount(); ++f)
    for (const std::uint32_t point : first.face(f)) info.pointUvs[point] = uvs[corner++];
  // Moved only now, because the loop above still reads `uvs`.
  info.uvs = std::move(uvs);
  return info;
}

// Options of a modifier model from a file when the file system reports
// anything under its name, identity options otherwise.
model::HModelOptions loadOptions(const std::string& path, const model::MWModel& model) {
  if (std::filesystem::status(path).type() == std::filesystem::file_type::not_found)
    return model::HModelOptions(model.argsCount());
  model::HModelOptions options = model::readHModelOptions(path);
  // Every argument needs an activation; activations beyond the model's
  // arguments are kept and unused. A regularization term must name
  // arguments the model has.
  if (options.activations.size() < model.argsCount())
    throw HModelException("invalid model options file: " + std::to_string(options.activations.size()) +
                          " activations for a model of " + std::to_string(model.argsCount()) +
                          " arguments");
  for (const model::RegularizationDescription& term : options.regularizations)
    if (term.firstArg >= model.argsCount() || term.secondArg >= model.argsCount())
      throw HModelException("invalid model options file: a regularization term names argument " +
                            std::to_string(std::max(term.firstArg, term.secondArg)) + " of a model of " +
                            std::to_string(model.argsCount()) + " arguments");
  return options;
}

ModsData loadMods(const std::string& dir, const std::string& prefix, std::int32_t number) {
  // Prefix "mw" and number 100 give mw_mods100.dat, with mw_mods100_options.dat and
  // mw_mods100_tracking_options.dat beside it.
  const std::string base = dir + "/" + prefix + "_mods" + std::to_string(number);
  // Loaded first, since loadOptions checks both option files against the model's argument count.
  model::MWModel model(base + ".dat");
  model::HModelOptions trackingOptions = loadOptions(base + "_tracking_options.dat", model);
  model::HModelOptions options = loadOptions(base + "_options.dat", model);
  // Both option sets have the same type, so swapping them would still compile; the plain options
  // go before the tracking ones.
  return ModsData(model, options, trackingOptions);
}

}  // namespace

// In each initializer the outer name is the member and the inner one the parameter, so the move
// empties the parameter.
FaceModelVersion::FaceModelVersion(std::int32_t id, std::int32_t meshNumber,
                                   std::int32_t textureNumber, std::string textureUvSetName,
                                   std::int32_t mwModsNumber, std::int32_t mnModsNumber)
    : id(id),
      meshNumber(meshNumber),
      textureNumber(textureNumber),
      textureUvSetName(std::move(textureUvSetName)),
      mwModsNumber(mwModsNumber),
      mnModsNumber(mnModsNumber) {}

// Equality and ordering both look at the id alone, so they agree, as a map key needs. Two versions
// with one id but different file numbers count as the same.
bool operator==(const FaceModelVersion& a, const FaceModelVersion& b) { return a.id == b.id; }
bool operator!=(const FaceModelVersion& a, const FaceModelVersion& b) { return a.id != b.id; }
bool operator<(const FaceModelVersion& a, const FaceModelVersion& b) { return a.id < b.id; }

// Order matters: the last entry is the latest version, and the search by points count prefers
// later entries. A new version goes at the end, and ALL_FACE_VERSIONS_COUNT must grow with it.
const FaceModelVersion ALL_FACE_VERSIONS[ALL_FACE_VERSIONS_COUNT] = {
    FaceModelVersion(1, 102, 100, "", 100, 101),
    FaceModelVersion(2, 102, 100, "", 100, 102),
    FaceModelVersion(3, 103, 100, "legacy", 101, 102),
    FaceModelVersion(4, 103, 100, "legacy", 102, 103),
};
// Must stay below the table: objects in one file are initialized in order, and this copies an
// element of it.
const FaceModelVersion LATEST_FACE_VERSION = ALL_FACE_VERSIONS[ALL_FACE_VERSIONS_COUNT - 1];

ModsData::ModsData(const model::MWModel& model, const model::HModelOptions& options,
                   const model::HModelOptions& trackingOptions)
    : model(model), options(options), trackingOptions(trackingOptions) {}

// The overloads differ only in integer type: a 32-bit signed argument is looked up as an id, a
// 64-bit unsigned one as a points count. Take care when changing the type of a caller's variable.
std::optional<FaceModelVersion> getFaceModelVersion(std::int32_t id) {
  for (const FaceModelVersion& version : ALL_FACE_VERSIONS)
    if (version.id == id) return version;
  return std::nullopt;
}

std::optional<FaceModelVersion> getFaceModelVersion(std::uint64_t pointsCount) {
  return detail::findVersionByPointsCount(faceVersionsInfo(), pointsCount);
}

std::uint64_t getLatestFaceVersionMeshPointsCount() {
  // The counts are in table order, so the last belongs to the latest version.
  return faceVersionsInfo().meshPointsCounts.back();
}

std::vector<std::string> getMaskNames() { return faceVersionsInfo().maskNames; }

std::string defaultModifiersPath() { return detail::faceDataPath(utils::getCurrentDataPath()); }

geo::HModelGeo loadMesh(const FaceModelVersion& version, const std::string& dir) {
  const std::string number = std::to_string(version.meshNumber);
  const std::string fbxPath = dir + "/mesh" + number + ".fbx";
  // An FBX file takes precedence; the OBJ file is read when no regular file has the FBX name.
  geo::HModelGeo mesh = std::filesystem::is_regular_file(std::filesystem::status(fbxPath))
                            ? geo::readFbx(fbxPath)
                            : geo::readObj(dir + "/mesh" + number + ".obj");
  const std::uint64_t facesCount = mesh.geo.facesCount();
  // Masks are optional: an HModelException is logged and the mesh is returned without them. Other
  // exception types still propagate.
  try {
    mesh.masks = geo::readPolygroups(dir + "/polygroups" + number + ".csv", facesCount);
  } catch (const HModelException& e) {
    // Tested for null below because building a string from a null pointer is undefined.
    const char* message = e.what();
    logging::log(logging::Severity::Warn, std::string("loading face Polygroups failed. ") +
                       (message != nullptr ? message : "(null)"));
  }
  // Comes after the mesh is read, since the names are worked out for the UV sets it holds.
  mesh.uvSetNames = geo::readUvSetNames(dir + "/uv_set_names" + number + ".csv", mesh);
  return mesh;
}

std::optional<TextureInfo> getTextureInfo(const FaceModelVersion& version, const std::string& dir,
                                          const geo::HModelGeo& mesh) {
  std::size_t setIndex = 0;
  // Versions 1 and 2 use the mesh's own UVs, set 0. Later ones look their set up by name and get
  // no texture info when the mesh lacks it.
  if (version.id > 2) {
    const auto found =
        std::find(mesh.uvSetNames.begin(), mesh.uvSetNames.end(), version.textureUvSetName);
    if (found == mesh.uvSetNames.end()) return std::nullopt;
    // Positions in uvSetNames match textureFromSet's numbering: 0 is the mesh's own set, 1 is
    // additionalUvs[0].
    setIndex = static_cast<std::size_t>(found - mesh.uvSetNames.begin());
  }
  return textureFromSet(dir + "/tex" + std::to_string(version.textureNumber) + ".ppm", mesh,
                        setIndex);
}

// The number comes from the version, not from its id: version 4 reads mw_mods102.
ModsData loadMWMods(const FaceModelVersion& version, const std::string& dir) {
  return loadMods(dir, "mw", version.mwModsNumber);
}

// Numbered separately from the "mw" data: version 4 reads mn_mods103 here.
ModsData loadMNMods(const FaceModelVersion& version, const std::string& dir) {
  return loadMods(dir, "mn", version.mnModsNumber);
}

namespace detail {

FaceVersionsInfo loadFaceVersionsInfo(const std::string& dir) {
  FaceVersionsInfo info;
  info.meshPointsCounts.assign(ALL_FACE_VERSIONS_COUNT, 0);
  // A set merges names that occur in several versions and leaves them sorted.
  std::set<std::string> names;
  for (std::size_t i = 0; i < ALL_FACE_VERSIONS_COUNT; ++i) {
    // Loaded per version even where two share a mesh number, which keeps meshPointsCounts[i]
    // aligned with ALL_FACE_VERSIONS[i].
    const geo::HModelGeo mesh = loadMesh(ALL_FACE_VERSIONS[i], dir);
    for (const geo::MeshMask& mask : mesh.masks) names.insert(mask.name);
    info.meshPointsCounts[i] = mesh.geo.pointsCount();
  }
  info.maskNames.assign(names.begin(), names.end());
  return info;
}

std::optional<FaceModelVersion> findVersionByPointsCount(const FaceVersionsInfo& info,
                                                         std::uint64_t pointsCount) {
  // Counts down so that the newest match wins: versions 3 and 4 share mesh 103, so its points
  // count gives version 4. The test comes before the decrement takes effect, so index 0 is visited
  // and the unsigned counter ends the loop properly.
  for (std::size_t i = std::min(info.meshPointsCounts.size(), ALL_FACE_VERSIONS_COUNT); i-- > 0;)
    if (info.meshPointsCounts[i] == pointsCount) return ALL_FACE_VERSIONS[i];
  return std::nullopt;
}

std::string faceDataPath(const std::string& dataPath) {
  // "data" and "data/" both give "data/face_data"; an empty path gives the relative "face_data"
  // rather than one at the root.
  if (dataPath.empty() || dataPath.back() == '/') return dataPath + "face_data";
  return dataPath + "/face_data";
}

}  // namespace detail

}  // namespace mn
