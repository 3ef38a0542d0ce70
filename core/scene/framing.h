#pragma once

#include <cfloat>
#include <cstddef>
#include <utility>
#include <vector>

#include <glm/common.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/geo/geo.h"
#include "core/geo/mesh.h"
#include "core/geo/surface_point.h"

namespace geo_processing {
namespace scene {

// The global transformation that puts a box (minimum, maximum corner; in
// the geometry's space) in front of the camera so that it fills the view:
// the box is centred on the camera's axis with its front face (largest z)
// at the camera depth d where its lower x edge projects onto pixel column 0
// or its lower y edge onto pixel row 0, whichever is farther; the result is
// inverseView * translation, so it keeps the camera's orientation. For a
// perspective projection to pixels: d = -P[0][0] * lo'.x / P[2][0] (and
// the y twin) with lo' the box's lower corner after centring. A term whose
// divisor is 0 or whose value is not a finite depth in front of the camera
// is not used; with neither usable the front face goes one box diagonal
// (at least 1) in front of the camera.
glm::mat4 calcCenteringMat(std::pair<glm::vec3, glm::vec3> bbox, const glm::mat4& projection,
                           const glm::mat4& inverseView);

// Axis-aligned bounding box (minimum, maximum) of the points in [begin,
// end). An empty range gives (FLT_MAX, FLT_MAX, FLT_MAX) and its negation.
template <class PointIt>
std::pair<glm::vec3, glm::vec3> calculateBbox(PointIt begin, PointIt end) {
  std::pair<glm::vec3, glm::vec3> box(glm::vec3(FLT_MAX), glm::vec3(-FLT_MAX));
  for (; begin != end; ++begin) {
    const glm::vec3& p = *begin;
    box.first = glm::min(box.first, p);
    box.second = glm::max(box.second, p);
  }
  return box;
}

}  // namespace scene

// The target mesh (points, faces, normals) with the donor's texture
// coordinates when they fit: the donor's per-point uvs as they are, or its
// per-face-vertex uvs when both meshes have the same faces (same corner
// point indices in the same order). Otherwise, also for a donor without
// uvs, `fallback` becomes the per-point uvs.
rg::Mesh replaceUvs(const rg::Mesh& donor, const rg::Mesh& target,
                    const std::vector<glm::vec2>& fallback);

// A point inside the first triangle of face flatFaceIdx: its first three
// corners with weights 0.3, 0.4, 0.3. Precondition: the face exists and has
// at least three corners.
rg::SurfacePoint onFaceSurfacePoint(const rg::Geo& geo, std::size_t flatFaceIdx);

}  // namespace geo_processing
