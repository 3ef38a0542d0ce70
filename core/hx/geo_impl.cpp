/*
 * Puts range checks in front of the geometry model's mesh and geometry, turning bad indices into
 * BaseException. Access by face and corner goes through cornerIdx, and for uvs and normals on
 * through attributeIdx, which picks the value by layout. The builder part collects data in an
 * rg::MeshBuilder and hands out a mesh only once it passes validation.
 */
#include "core/hx/geo_impl.h"

#include <string>
#include <utility>

#include "core/geo/geometry_error.h"
#include "core/hx/conversions.h"
#include "core/hx/exceptions.h"

namespace hx::detail {
namespace {

// Accepts 0 to count - 1, so a count of 0 refuses everything. Index 4 of 4 points gives "hx::Mesh:
// point 4 is out of range (4)".
void checkIndex(std::size_t index, std::size_t count, const char* what) {
  if (index >= count)
    throw BaseException(std::string("hx::Mesh: ") + what + " " + std::to_string(index) +
                        " is out of range (" + std::to_string(count) + ")");
}

}  // namespace

// ------------------------------------------------------------ MeshImpl

std::size_t MeshImpl::cornerIdx(std::size_t face, std::size_t corner) const {
  // The face has to be checked first, since the next line looks it up to get its corner count.
  checkIndex(face, mesh_.facesCount(), "face");
  checkIndex(corner, mesh_.face(face).size(), "corner");
  return mesh_.flatVertexIdx(face, corner);
}

// Finds which stored value belongs to a face corner. If the corner refers to point 7, a
// point-based layout gives index 7, while a vertex-based one gives the corner's own flat vertex
// index.
std::size_t MeshImpl::attributeIdx(rg::AttributeType type, std::size_t size, std::size_t face,
                                   std::size_t corner, const char* what) const {
  // Runs for every layout, so a bad face or corner is reported before a missing attribute, and
  // facePoint below gets checked arguments.
  const std::size_t vertex = cornerIdx(face, corner);
  std::size_t index = 0;
  if (type == rg::POINT_BASED)
    index = mesh_.facePoint(face, corner);
  else if (type == rg::VERTEX_BASED)
    index = vertex;
  else
    throw BaseException(std::string("hx::Mesh: the mesh has no ") + what);
  // Still needed after the corner check: the non-const facePoint hands out a writable reference,
  // so a stored point index may lie beyond the values.
  checkIndex(index, size, what);
  return index;
}

const glm::vec3& MeshImpl::point(std::size_t index) const {
  checkIndex(index, mesh_.pointsCount(), "point");
  return mesh_.point(index);
}

glm::vec3& MeshImpl::point(std::size_t index) {
  checkIndex(index, mesh_.pointsCount(), "point");
  return mesh_.point(index);
}

std::uint32_t MeshImpl::facePoint(std::size_t face, std::size_t corner) const {
  // Called only for its range checks; the result is not used.
  cornerIdx(face, corner);
  return mesh_.facePoint(face, corner);
}

std::uint32_t& MeshImpl::facePoint(std::size_t face, std::size_t corner) {
  cornerIdx(face, corner);
  return mesh_.facePoint(face, corner);
}

std::size_t MeshImpl::faceSize(std::size_t face) const {
  checkIndex(face, mesh_.facesCount(), "face");
  return mesh_.face(face).size();
}

// Indexes the stored values directly, so what an index refers to depends on uvsAttribute().
const glm::vec2& MeshImpl::uv(std::size_t index) const {
  checkIndex(index, mesh_.uvsCount(), "uv");
  return mesh_.uv(index);
}

glm::vec2& MeshImpl::uv(std::size_t index) {
  checkIndex(index, mesh_.uvsCount(), "uv");
  return mesh_.uv(index);
}

const glm::vec2& MeshImpl::uv(std::size_t face, std::size_t corner) const {
  return mesh_.uv(attributeIdx(mesh_.uvsAttribute(), mesh_.uvsCount(), face, corner, "uvs"));
}

// With point-based uvs the reference is shared: writing through one corner changes the uv of every
// corner on that point.
glm::vec2& MeshImpl::uv(std::size_t face, std::size_t corner) {
  return mesh_.uv(attributeIdx(mesh_.uvsAttribute(), mesh_.uvsCount(), face, corner, "uvs"));
}

const glm::vec3& MeshImpl::normal(std::size_t index) const {
  checkIndex(index, mesh_.normalsCount(), "normal");
  return mesh_.normal(index);
}

glm::vec3& MeshImpl::normal(std::size_t index) {
  checkIndex(index, mesh_.normalsCount(), "normal");
  return mesh_.normal(index);
}

const glm::vec3& MeshImpl::normal(std::size_t face, std::size_t corner) const {
  // Layout and count must both be those of the normals, as the uvs may be laid out differently.
  return mesh_.normal(
      attributeIdx(mesh_.normalsAttribute(), mesh_.normalsCount(), face, corner, "normals"));
}

glm::vec3& MeshImpl::normal(std::size_t face, std::size_t corner) {
  return mesh_.normal(
      attributeIdx(mesh_.normalsAttribute(), mesh_.normalsCount(), face, corner, "normals"));
}

AttributeType MeshImpl::uvsAttribute() const { return convertAttributeType(mesh_.uvsAttribute()); }

AttributeType MeshImpl::normalsAttribute() const {
  return convertAttributeType(mesh_.normalsAttribute());
}

// ------------------------------------------------------------ GeoImpl

Mesh GeoImpl::mesh(std::size_t index) const {
  // Checked separately because checkIndex words its message for hx::Mesh.
  if (index >= geo_.meshesCount())
    throw BaseException("hx::Geo: mesh " + std::to_string(index) + " is out of range (" +
                        std::to_string(geo_.meshesCount()) + ")");
  return convert(geo_.mesh(index));
}

// The conversion runs first, so a moved-from mesh throws before the geometry is touched.
void GeoImpl::addMesh(const Mesh& mesh) { geo_.addMesh(convert(mesh)); }

// ------------------------------------------------------------ MeshBuilderImpl

void MeshBuilderImpl::addPoints(const std::vector<glm::vec3>& points) {
  for (const glm::vec3& point : points) builder_.addPoint(point);
}

void MeshBuilderImpl::setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs) {
  builder_.setUvsAttribute(convertAttributeType(type), uvs);
}

void MeshBuilderImpl::setNormalsAttribute(AttributeType type,
                                          const std::vector<glm::vec3>& normals) {
  builder_.setNormalsAttribute(convertAttributeType(type), normals);
}

// The mesh is built from a copy of the builder, so that a mesh refused by
// the check leaves the builder with everything added so far.
Mesh MeshBuilderImpl::mesh() {
  rg::MeshBuilder built(builder_);
  rg::Mesh result = built.mesh();
  try {
    rg::validateMesh(result);
  } catch (const rg::GeometryError& error) {
    // Rethrown as the core API's type, so that callers catching hx::BaseException see a refused
    // mesh too.
    throw BaseException(std::string("hx::MeshBuilder: ") + error.what());
  }
  // Reached only on success, so the next mesh starts from an empty builder.
  builder_ = rg::MeshBuilder();
  // The move selects the rvalue overload of convert, which avoids copying the mesh.
  return convert(std::move(result));
}

}  // namespace hx::detail
