#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "face/model/mesh_mask.h"
#include "facetool/face_geo_base.h"
#include "ndk/Hash.h"

namespace DD::Image {
class Knob;
}  // namespace DD::Image

namespace cn {
class Undo;
}  // namespace cn

namespace rg {
class Geo;
}  // namespace rg

namespace mn::sr {
class ModelArgsStorageKnob;
}  // namespace mn::sr

// The face geometry of the face-model node: the face model deformed by one
// unanimated vector of identity arguments (kept in the script by
// "ModelArgsStorageKnob", whose stored version picks the model version),
// with one show/hide switch per face-model mask ("geo_<mask>") and the
// choice of UV set ("selected_uv_set"). geometryHash() is computed from the
// knob values alone. Host thread only.
class FaceGeo : public mn::sr::FaceGeoBase {
 public:
  static const char* const MASKS_KNOBS_PREFIX;   // "geo_"
  static const char* const ARGS_MISMATCH_ERROR;  // the node error of geometry()

  // Throws mn::HModelException (after the error dialog) when the face data
  // of the latest version or the list of mask names cannot be read.
  explicit FaceGeo(boost::shared_ptr<mn::sr::FaceGeoBaseI> adapter);
  ~FaceGeo() override;

  void processModelKnobs(DD::Image::Knob_Closure& f) override;
  // The version of the stored arguments (the latest before the knobs exist
  // or for an id the version table lacks).
  mn::FaceModelVersion currentFaceVersion() override;
  std::size_t currentSelectedUv() const override;
  const mn::model::MWModel& mods() override;
  const rg::Geo& modelGeometry() override;
  void onModelUpdated(const mn::FaceModel& model) override;

  // The model's geometry deformed by the stored arguments, masked. Stored
  // arguments whose count differs from the model's give the node error
  // "input geometry version doesn't match emotions stored" and the
  // undeformed (masked) geometry.
  rg::Geo geometry();
  // 1254, then the version id, UV set, scale, every mask switch, the
  // argument count and every argument. Touches no geometry.
  DD::Image::Hash geometryHash();
  // Empty before the knobs exist.
  std::vector<double> modelArgs() const;
  void setModelArgs(const std::vector<double>& args, cn::Undo& undo) const;
  // Keeps the faces of the masks switched on (nothing changes for a model
  // without masks).
  void applyMasks(rg::Geo& geo);

  mn::sr::ModelArgsStorageKnob* argsKnob() const { return m_argsKnob; }

 private:
  // The union of the switched-on masks of the model, for a geometry of
  // `facesCount` faces; rebuilt when the model's data, the face count or a
  // switch changes (the held handle keeps the masks it was built from).
  struct MaskCache {
    std::optional<mn::FaceModel> model;
    std::size_t facesCount = 0;
    std::deque<bool> switches;
    mn::geo::MeshMask combined{0};
    bool allMarked = true;
  };
  void applyMasks(const mn::FaceModel& model, rg::Geo& geo);
  // The number of mask names of all versions (the error dialog, then
  // mn::HModelException, when they can't be read).
  static std::size_t maskCount();

  mn::sr::ModelArgsStorageKnob* m_argsKnob = nullptr;
  std::deque<bool> m_masks;
  std::vector<DD::Image::Knob*> m_maskKnobs;
  DD::Image::Knob* m_uvKnob = nullptr;
  int m_selectedUv = 0;
  MaskCache m_maskCache;
};
