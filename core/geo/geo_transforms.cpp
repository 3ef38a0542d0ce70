/*
 * Derives geometries by leaving out faces or applying a matrix. Face removal rebuilds each mesh
 * through MeshBuilder and adds it to a new Geo, which counts it afresh. Transforms overwrite
 * points and normals in place, so counts and indices stay valid.
 */
#include "core/geo/geo_transforms.h"

#include <utility>

#include <glm/vec4.hpp>

#include "core/geo/face_id_set.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"

namespace rg {
namespace {

// Exactly the identity: 1 on the diagonal, 0 elsewhere, compared with ==
// (so a NaN element fails).
bool isExactIdentity(const glm::mat4& M) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(M[c][r] == (c == r ? 1.0f : 0.0f))) return false;
  return true;
}

}  // namespace

Geo removeIgnorableFaces(const Geo& geo, const FaceIdSet& ignored) {
  // This shortcut affects the result too: vertex-based attributes survive here but not in the
  // rebuild below.
  if (ignored.empty()) return geo;

  Geo result;
  for (std::size_t i = 0; i < geo.meshesCount(); ++i) {
    const Mesh& mesh = geo.mesh(i);
    MeshBuilder builder(mesh, MeshBuilder::COPY_POINTS | MeshBuilder::COPY_POINT_BASED_ATTRIBUTES);
    builder.reserve(0, mesh.facesCount(), mesh.verticesCount());
    // The set holds flat indices, the iterator local ones. With cumulative face counts {0, 4, 6},
    // face 1 of mesh 1 is flat face 5.
    const std::size_t firstFlatFace = geo.cumulativeFacesCount(i);
    for (auto face = mesh.fBegin(); face != mesh.fEnd(); ++face) {
      if (!ignored.contains(firstFlatFace + face.faceIdx())) builder.addFace(*face);
    }
    result.addMesh(builder.mesh());
  }
  return result;
}

void transformInPlace(Mesh& mesh, const glm::mat4& M) {
  if (math::detail::noProjectionTransformation(M)) {
    for (auto p = mesh.pBegin(); p != mesh.pEnd(); ++p) *p = glm::vec3(M * glm::vec4(*p, 1.0f));
  } else {
    for (auto p = mesh.pBegin(); p != mesh.pEnd(); ++p) {
      // A product of (2, 4, 6, 2) gives the point (1, 2, 3).
      const glm::vec4 v = M * glm::vec4(*p, 1.0f);
      *p = glm::vec3(v.x / v.w, v.y / v.w, v.z / v.w);
    }
  }
  // The 0 as fourth component keeps the translation out of normals.
  for (auto n = mesh.nBegin(); n != mesh.nEnd(); ++n) *n = glm::vec3(M * glm::vec4(*n, 0.0f));
}

void transformInPlace(Geo& geo, const glm::mat4& M) {
  if (isExactIdentity(M)) return;
  for (auto mesh = geo.mBegin(); mesh != geo.mEnd(); ++mesh) transformInPlace(*mesh, M);
}

Geo transform(const Geo& geo, const glm::mat4& M) {
  Geo result(geo);
  transformInPlace(result, M);
  return result;
}

}  // namespace rg
