/*
 * Gives a posed face mesh the default texture's UV layout when the sizes agree.
 */
#include "facetool/replaced_uv_cached_geometry.h"

#include <algorithm>

namespace facetool {

rg::Mesh texturedMesh(const rg::Mesh& modelMesh, const mn::TextureInfo& texture,
                      const rg::Mesh& posed) {
  if (modelMesh.uvsCount() != texture.uvs.size() ||
      modelMesh.pointsCount() != posed.pointsCount() ||
      texture.pointUvs.size() != posed.pointsCount())
    return posed;
  // Work on a copy, since the model mesh is shared; the checks above make the copied list fill its
  // UVs exactly.
  rg::Mesh textured = modelMesh;
  std::copy(texture.uvs.begin(), texture.uvs.end(), textured.uvBegin());
  return geo_processing::replaceUvs(textured, posed, texture.pointUvs);
}

}  // namespace facetool
