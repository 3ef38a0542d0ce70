/*
 * Places a bounding box in front of a camera, rebuilds a mesh with other texture coordinates, and
 * picks a point inside a face. The three functions share no state and return new values, leaving
 * their inputs unchanged.
 */
#include "core/scene/framing.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "core/geo/mesh_builder.h"

namespace geo_processing {
namespace scene {
namespace {

// The camera depth of one framing term, or false when the projection gives
// none (divisor 0, e.g. a projection to normalised device coordinates, or
// a value that is not a finite depth in front of the camera).
bool framingDepth(float scale, float lowerEdge, float divisor, float& depth) {
  if (divisor == 0.0f) return false;
  // Solves scale * lowerEdge + divisor * d = 0, putting the lower edge at projected coordinate 0:
  // 1000, -1 and -500 give d = -2.
  const float d = -scale * lowerEdge / divisor;
  if (!std::isfinite(d) || !(d < 0.0f)) return false;
  depth = d;
  return true;
}

}  // namespace

glm::mat4 calcCenteringMat(std::pair<glm::vec3, glm::vec3> bbox, const glm::mat4& projection,
                           const glm::mat4& inverseView) {
  const glm::vec3& lo = bbox.first;
  const glm::vec3& hi = bbox.second;
  const glm::vec3 c = (lo + hi) * 0.5f;
  const glm::vec3 loCentred = lo - glm::vec3(c.x, c.y, hi.z);

  float dx = 0.0f;
  float dy = 0.0f;
  const bool hasX = framingDepth(projection[0][0], loCentred.x, projection[2][0], dx);
  const bool hasY = framingDepth(projection[1][1], loCentred.y, projection[2][1], dy);
  float d;
  if (hasX && hasY) {
    // Both depths are negative, so the smaller is the farther one: of -2 and -3, -3 is taken.
    d = dx <= dy ? dx : dy;
  } else if (hasX) {
    d = dx;
  } else if (hasY) {
    d = dy;
  } else {
    const float diagonal = glm::length(hi - lo);
    // Backs off by the box's diagonal, but at least 1; a non-finite diagonal also gives -1.
    d = std::isfinite(diagonal) && diagonal > 1.0f ? -diagonal : -1.0f;
  }
  // The box's hi.z side lands at depth d and the rest lies farther away; inverseView then leads
  // out of camera space.
  const glm::mat4 t = glm::translate(glm::mat4(1.0f), glm::vec3(-c.x, -c.y, d - hi.z));
  return inverseView * t;
}

}  // namespace scene

rg::Mesh replaceUvs(const rg::Mesh& donor, const rg::Mesh& target,
                    const std::vector<glm::vec2>& fallback) {
  rg::MeshBuilder builder(target, rg::MeshBuilder::COPY_GEOMETRY | rg::MeshBuilder::COPY_NORMALS);
  // Point-based coordinates are taken without comparing faces, so the donor's points must
  // correspond to the target's.
  if (donor.uvsAttribute() == rg::POINT_BASED) {
    builder.setUvsAttribute(rg::POINT_BASED,
                            std::vector<glm::vec2>(donor.uvBegin(), donor.uvEnd()));
    return builder.mesh();
  }
  bool sameFaces =
      donor.uvsAttribute() == rg::VERTEX_BASED && donor.facesCount() == target.facesCount();
  for (std::size_t f = 0; sameFaces && f < donor.facesCount(); ++f) {
    const auto a = donor.face(f);
    const auto b = target.face(f);
    // Corner coordinates follow face order, so one differing index rules them out. Sizes are
    // compared first because std::equal reads as many elements of b as a has.
    sameFaces = a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  if (sameFaces) {
    builder.setUvsAttribute(rg::VERTEX_BASED,
                            std::vector<glm::vec2>(donor.uvBegin(), donor.uvEnd()));
  } else {
    builder.setUvsAttribute(rg::POINT_BASED, fallback);
  }
  return builder.mesh();
}

// The face needs at least three corners; the weights sum to 1 and are all positive, keeping the
// point off the edges of the first three corners' triangle.
rg::SurfacePoint onFaceSurfacePoint(const rg::Geo& geo, std::size_t flatFaceIdx) {
  const std::size_t m = geo.meshIdxOfFace(flatFaceIdx);
  const std::size_t offset = geo.cumulativePointsCount(m);
  const auto face = geo.mesh(m).face(flatFaceIdx - geo.cumulativeFacesCount(m));
  rg::SurfacePoint sp;
  sp.barycentric = glm::vec3(0.3f, 0.4f, 0.3f);
  sp.pointIdxs = {offset + face[0], offset + face[1], offset + face[2]};
  return sp;
}

}  // namespace geo_processing
