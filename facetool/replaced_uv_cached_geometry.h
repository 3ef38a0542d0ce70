#pragma once

#include "core/geo/geo.h"
#include "core/scene/framing.h"
#include "facetool/face_geo_base.h"
#include "ndk/Hash.h"
#include "rig/transform_rigged_geo.h"

namespace facetool {

// `posed` with the UVs of the default texture: the model mesh's copy with
// the texture's per-corner list goes through geo_processing::replaceUvs
// (per corner when the faces are the model's, else the per-point list).
// Lists whose sizes differ from the model mesh's UV count or the posed
// mesh's point count give `posed` unchanged: a longer list would be written
// past the mesh's UVs.
rg::Mesh texturedMesh(const rg::Mesh& modelMesh, const mn::TextureInfo& texture,
                      const rg::Mesh& posed);

}  // namespace facetool

// The posed face of a face node in the UV layout of the face model's
// default texture, for drawing that texture in the viewer; rebuilt only when
// the posed geometry's hash changes. NodeT provides
// `rrg::TransformRiggedGeo& transformRiggedGeo()` and
// `mn::sr::FaceGeoBase& faceGeo()`. Callers use it while the node shows the
// default texture and the posed geometry has exactly one mesh. Host thread
// only.
template <typename NodeT>
class ReplacedUvCachedGeometry {
 public:
  explicit ReplacedUvCachedGeometry(NodeT& node) : m_node(node) {}

  // Mesh 0 of the posed face with the texture's UVs (per face corner when
  // the posed faces are the model's, else per point). Texture UV lists whose
  // sizes differ from the model mesh's UV count or the posed mesh's point
  // count, or a model without a default texture, give the plain posed mesh.
  const rg::Geo& replacedUvGeomteryAt(double frame) {
    rrg::TransformRiggedGeo& transform = m_node.transformRiggedGeo();
    const DD::Image::Hash hash = transform.singleGeometryHashAt(frame);
    if (hash == m_lastHash) return m_geometry;
    const mn::FaceModel& model = m_node.faceGeo().faceModel();
    const rg::Geo& posed = transform.transformedGeoAt(frame);
    rg::Geo result;
    if (posed.meshesCount() > 0) {
      const auto& info = model.defaultTextureInfo();
      const rg::Geo& modelGeo = model.mesh().geo;
      if (info && modelGeo.meshesCount() > 0)
        result.addMesh(facetool::texturedMesh(modelGeo.mesh(0), *info, posed.mesh(0)));
      else
        result.addMesh(posed.mesh(0));
    }
    m_geometry = std::move(result);
    m_lastHash = hash;
    return m_geometry;
  }

 private:
  NodeT& m_node;
  DD::Image::Hash m_lastHash;
  rg::Geo m_geometry;
};
