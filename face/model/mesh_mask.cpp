/*
 * Holds one flag per face, combines such flag lists and filters a geometry by them. The binary
 * operators copy the left operand and run the compound ones on the copy, so the result takes its
 * name and length from the left. Filtering rebuilds the mesh: all points are added again in their
 * order, which lets the kept faces reuse their point indices without renumbering, while per-corner
 * values are gathered in step with those faces.
 */
#include "face/model/mesh_mask.h"

#include <algorithm>

#include "core/geo/geo.h"
#include "core/geo/geometry_error.h"
#include "core/geo/mesh_builder.h"

namespace mn::geo {

MeshMask::MeshMask(std::uint64_t facesCount) : MeshMask("unnamed", facesCount) {}

MeshMask::MeshMask(const std::string& name, std::uint64_t facesCount)
    : name(name), faceFlags(facesCount, false) {}

MeshMask::MeshMask(const std::string& name, std::uint64_t facesCount,
                   const std::vector<std::uint64_t>& faceNumbers)
    : MeshMask(name, facesCount) {
  for (const std::uint64_t face : faceNumbers) {
    // Checked before the write, since indexing the flags is unchecked. A number listed twice just
    // sets its flag again.
    if (face >= facesCount)
      throw rg::GeometryError("mesh mask face number " + std::to_string(face) +
                              " is not below the face count " + std::to_string(facesCount));
    faceFlags[face] = true;
  }
}

MeshMask::MeshMask(const std::string& name, const std::vector<bool>& flags)
    : name(name), faceFlags(flags) {}

MeshMask& MeshMask::operator&=(const MeshMask& other) {
  const std::size_t common = std::min(faceFlags.size(), other.faceFlags.size());
  for (std::size_t i = 0; i < common; ++i) faceFlags[i] = faceFlags[i] && other.faceFlags[i];
  // With 5 flags on the left and 3 on the right, flags 3 and 4 are cleared here.
  for (std::size_t i = common; i < faceFlags.size(); ++i) faceFlags[i] = false;
  return *this;
}

MeshMask& MeshMask::operator|=(const MeshMask& other) {
  // The left length never grows: with 3 flags on the left and 5 on the right, the right's last two
  // are ignored.
  const std::size_t common = std::min(faceFlags.size(), other.faceFlags.size());
  for (std::size_t i = 0; i < common; ++i) faceFlags[i] = faceFlags[i] || other.faceFlags[i];
  return *this;
}

MeshMask operator&(const MeshMask& a, const MeshMask& b) {
  MeshMask result(a);
  result &= b;
  return result;
}

MeshMask operator|(const MeshMask& a, const MeshMask& b) {
  MeshMask result(a);
  result |= b;
  return result;
}

void MeshMask::apply(rg::Geo& geo) const {
  // This test looks at the flags alone, not at the mesh's face count. On a mesh of 5 faces the
  // flags {true, true} keep all 5, while {true, false} keep just face 0.
  if (std::all_of(faceFlags.begin(), faceFlags.end(), [](bool flag) { return flag; })) return;

  const rg::Mesh& mesh = geo.mesh(0);
  const rg::AttributeType normalsType = mesh.normalsAttribute();
  const rg::AttributeType uvsType = mesh.uvsAttribute();

  rg::MeshBuilder builder;
  for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) builder.addPoint(*it);

  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  // Per-point values are copied whole because no point is dropped; per-corner ones are collected
  // in the face loop instead.
  if (normalsType == rg::AttributeType::POINT_BASED)
    normals.assign(mesh.nBegin(), mesh.nEnd());
  if (uvsType == rg::AttributeType::POINT_BASED) uvs.assign(mesh.uvBegin(), mesh.uvEnd());

  const std::size_t facesCount = mesh.facesCount();
  for (std::size_t f = 0; f < facesCount; ++f) {
    // The length test has to come first, as it guards the flag lookup for faces beyond the mask.
    if (f >= faceFlags.size() || !faceFlags[f]) continue;
    const auto face = mesh.face(f);
    const std::vector<std::uint32_t> indices(face.begin(), face.end());
    builder.addFace(indices);
    for (std::size_t k = 0; k < indices.size(); ++k) {
      // Values are appended in the order the faces are added, so they line up with the new
      // corners: a kept triangle and quad give 7 entries.
      if (normalsType == rg::AttributeType::VERTEX_BASED) normals.push_back(mesh.normal(f, k));
      if (uvsType == rg::AttributeType::VERTEX_BASED) uvs.push_back(mesh.uv(f, k));
    }
  }
  builder.setNormalsAttribute(normalsType, normals);
  builder.setUvsAttribute(uvsType, uvs);

  rg::Geo result;
  result.addMesh(builder.mesh());
  // Replaced last, because the loops above still read from the old geometry; an exception before
  // this point leaves it as it was.
  geo = std::move(result);
}

}  // namespace mn::geo
