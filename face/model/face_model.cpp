/*
 * Hands out handles on cached model data and gives a handle a copy of its own once its scale or UV
 * set departs from the default. m_sharedData stays as loaded and is the source of each new copy,
 * while m_data is what mesh, texture and modifier accessors return. changeScale and selectUv
 * rebuild m_data through makePrivateData, which reads m_scale and m_selectedUv, so these are set
 * before the call and put back if it throws.
 */
#include "face/model/face_model.h"

#include <algorithm>
#include <cmath>

#include "core/geo/geometry_error.h"
#include "face/model/hmodel_exception.h"

namespace mn {
namespace {

void requireModelFitsMesh(const model::MWModel& model, const geo::HModelGeo& mesh,
                          const char* prefix) {
  if (model.verticesCount() != mesh.geo.pointsCount())
    throw HModelException(std::string("invalid model file: the ") + prefix + " model deforms " +
                          std::to_string(model.verticesCount()) + " points, the mesh has " +
                          std::to_string(mesh.geo.pointsCount()));
}

// Overwrites the UVs of the first mesh of `target` with UV set `index` of
// `source` (same topology).
void putUvSet(geo::HModelGeo& target, const geo::HModelGeo& source, std::uint64_t index) {
  const rg::Mesh& sourceMesh = source.geo.mesh(0);
  const glm::vec2* first = nullptr;
  std::size_t count = 0;
  if (index == 0) {
    // An empty mesh gets a null pointer because dereferencing its begin iterator would be
    // undefined.
    first = sourceMesh.uvsCount() ? &*sourceMesh.uvBegin() : nullptr;
    count = sourceMesh.uvsCount();
  } else {
    // Additional sets are numbered from 1: index 1 reads additionalUvs[0].
    const std::vector<glm::vec2>& set = source.additionalUvs[index - 1];
    first = set.data();
    count = set.size();
  }
  rg::Mesh& mesh = target.geo.mesh(0);
  // The copy below writes into existing storage, so the counts must be equal. Throwing here,
  // before any write, leaves `target` unchanged.
  if (mesh.uvsCount() != count)
    throw rg::GeometryError("UV set " + std::to_string(index) + " has " + std::to_string(count) +
                            " values, the mesh holds " + std::to_string(mesh.uvsCount()));
  if (count > 0) std::copy(first, first + count, mesh.uvBegin());
}

}  // namespace

// Weak pointers let the data go when its last handle dies; the next request for that key loads it
// again.
std::map<FaceModel::CacheKey, std::weak_ptr<const FaceModel::FaceModelData>>
    FaceModel::m_faceModelDataCache;
std::mutex FaceModel::m_faceModelDataCacheMutex;

// Members are initialized in declaration order, and getTextureInfo reads `mesh`, so `mesh` must
// stay declared before defaultTextureInfo.
FaceModel::FaceModelData::FaceModelData(const FaceModelVersion& version, const std::string& path)
    : version(version),
      mesh(loadMesh(version, path)),
      defaultTextureInfo(getTextureInfo(version, path, mesh)),
      faceMods(loadMWMods(version, path)),
      emotionsMods(loadMNMods(version, path)) {
  requireModelFitsMesh(faceMods.model, mesh, "face-building");
  requireModelFitsMesh(emotionsMods.model, mesh, "face-tracking");
}

// Mesh and both modifier models must be scaled together, or deformations would no longer match the
// mesh size.
void FaceModel::FaceModelData::applyScale(float scale) {
  if (scale == 1.0f) return;
  mesh.geo.applyScale(scale);
  faceMods.model.applyScale(scale);
  emotionsMods.model.applyScale(scale);
}

FaceModel FaceModel::instance(const FaceModelVersion& version, const std::string& path) {
  // Held during loading too, so two threads asking for the same version load it once; requests for
  // other versions wait meanwhile.
  std::lock_guard<std::mutex> lock(m_faceModelDataCacheMutex);
  const CacheKey key(version, path);
  auto found = m_faceModelDataCache.find(key);
  if (found != m_faceModelDataCache.end())
    if (std::shared_ptr<const FaceModelData> data = found->second.lock()) return FaceModel(data);
  auto data = std::make_shared<const FaceModelData>(version, path);
  // Reached only after a successful load. Assignment replaces an expired entry, which emplace
  // would leave in place.
  m_faceModelDataCache[key] = data;
  return FaceModel(data);
}

FaceModel::FaceModel(std::shared_ptr<const FaceModelData> data)
    : m_sharedData(data), m_data(std::move(data)) {}

const FaceModelVersion& FaceModel::version() const { return m_data->version; }
const geo::HModelGeo& FaceModel::mesh() const { return m_data->mesh; }
const geo::HModelGeo& FaceModel::geo() const { return m_data->mesh; }
const std::vector<geo::MeshMask>& FaceModel::masks() const { return m_data->mesh.masks; }
std::uint64_t FaceModel::uvsCount() const { return 1 + m_sharedData->mesh.additionalUvs.size(); }
std::vector<std::string> FaceModel::uvSetNames() const { return m_sharedData->mesh.uvSetNames; }
const std::optional<TextureInfo>& FaceModel::defaultTextureInfo() const {
  return m_data->defaultTextureInfo;
}
const ModsData& FaceModel::faceMods() const { return m_data->faceMods; }
const ModsData& FaceModel::emotionsMods() const { return m_data->emotionsMods; }
float FaceModel::currentScale() const { return m_scale; }
std::uint64_t FaceModel::currentSelectedUv() const { return m_selectedUv; }

std::shared_ptr<const FaceModel::FaceModelData> FaceModel::makePrivateData() const {
  auto copy = std::make_shared<FaceModelData>(*m_sharedData);
  // Applied to a fresh copy of the unscaled data, so scales do not build up: 3 followed by 2 gives
  // twice the loaded size, not six times.
  copy->applyScale(m_scale);
  if (m_selectedUv != 0) putUvSet(copy->mesh, m_sharedData->mesh, m_selectedUv);
  return copy;
}

void FaceModel::changeScale(float scale) {
  // Must come before the comparison and the assignment: a NaN stored in m_scale would equal
  // nothing, not even itself.
  if (!std::isfinite(scale))
    throw HModelException("face model scale must be finite, got " + std::to_string(scale));
  if (scale == m_scale) return;
  const float previous = m_scale;
  m_scale = scale;
  try {
    m_data = (scale == 1.0f && m_selectedUv == 0) ? m_sharedData : makePrivateData();
  } catch (...) {
    m_scale = previous;
    throw;
  }
}

void FaceModel::selectUv(std::uint64_t index) {
  if (index >= uvsCount())
    throw rg::GeometryError("UV set " + std::to_string(index) + " does not exist; the mesh has " +
                            std::to_string(uvsCount()));
  if (index == m_selectedUv) return;
  // There are three ways on: return to the shared data, overwrite the UVs of a private copy no
  // other handle holds, or build a new copy. A use count of one is what permits the overwrite, as
  // copied handles share their private data. Casting away const is allowed there because
  // makePrivateData creates the object non-const.
  if (m_scale == 1.0f && index == 0) {
    m_data = m_sharedData;
  } else if (m_data != m_sharedData && m_data.use_count() == 1) {
    // Our own private copy: only its UVs change.
    putUvSet(std::const_pointer_cast<FaceModelData>(m_data)->mesh, m_sharedData->mesh, index);
  } else {
    const std::uint64_t previous = m_selectedUv;
    m_selectedUv = index;
    try {
      m_data = makePrivateData();
    } catch (...) {
      m_selectedUv = previous;
      throw;
    }
  }
  // Needed for the first two branches. If putUvSet throws, this line is not reached and the old
  // selection stands.
  m_selectedUv = index;
}

}  // namespace mn
