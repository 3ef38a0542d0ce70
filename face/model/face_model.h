#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "face/model/face_model_version.h"

namespace mn {

// A handle on the face model of one version: mesh with masks and UV sets,
// default texture, and the face-building ("mw") and face-tracking ("mn")
// modifier data. All handles of one version and directory share one cached,
// read-only copy of the data; a handle that changes its scale or UV set
// works on a private copy, so other handles see no change.
//
// instance() is thread-safe. A handle itself has no lock: changeScale and
// selectUv must not run while another thread uses the same handle (or a
// copy sharing its private data). References returned by the accessors stay
// valid until the handle replaces its data (changeScale, selectUv) or dies.
class FaceModel {
 public:
  // One loaded version.
  struct FaceModelData {
    // Loads mesh, default texture, "mw" and "mn" modifier data from the
    // directory; loader errors propagate. Throws mn::HModelException when a
    // modifier model does not deform exactly the mesh's points.
    FaceModelData(const FaceModelVersion& version, const std::string& path);

    // Scales the mesh points and both modifier models.
    void applyScale(float scale);

    FaceModelVersion version;
    geo::HModelGeo mesh;
    std::optional<TextureInfo> defaultTextureInfo;
    ModsData faceMods;
    ModsData emotionsMods;
  };

  // A handle on the cached data of (version, path), loading it when no
  // handle holds it. Versions are keyed by id; paths by their exact text.
  // Loader errors propagate and leave the cache as it was.
  static FaceModel instance(const FaceModelVersion& version, const std::string& path);

  explicit FaceModel(std::shared_ptr<const FaceModelData> data);

  const FaceModelVersion& version() const;
  const geo::HModelGeo& mesh() const;
  const geo::HModelGeo& geo() const;
  const std::vector<geo::MeshMask>& masks() const;
  std::uint64_t uvsCount() const;
  std::vector<std::string> uvSetNames() const;
  const std::optional<TextureInfo>& defaultTextureInfo() const;
  const ModsData& faceMods() const;
  const ModsData& emotionsMods() const;

  float currentScale() const;
  std::uint64_t currentSelectedUv() const;

  // Scales the data in use: a private copy of the shared data scaled by
  // `scale` (the selected UV set is put in place again), or the shared data
  // itself for 1.0 (when UV set 0 is selected; otherwise a private copy
  // carrying the selected set). A non-finite scale throws
  // mn::HModelException and leaves the handle unchanged.
  void changeScale(float scale);
  // Puts UV set `index` (0: the mesh's own UVs, i: additionalUvs[i − 1])
  // into the first mesh of a private copy. Throws rg::GeometryError for an
  // index at or beyond uvsCount(); the handle is then unchanged.
  void selectUv(std::uint64_t index);

 private:
  using CacheKey = std::pair<FaceModelVersion, std::string>;

  // Copy of the shared data at the current scale with the selected UV set.
  std::shared_ptr<const FaceModelData> makePrivateData() const;

  std::shared_ptr<const FaceModelData> m_sharedData;
  std::shared_ptr<const FaceModelData> m_data;
  float m_scale = 1.0f;
  std::uint64_t m_selectedUv = 0;

  static std::map<CacheKey, std::weak_ptr<const FaceModelData>> m_faceModelDataCache;
  static std::mutex m_faceModelDataCacheMutex;
};

}  // namespace mn
