/*
 * Builds a mesh in flat form: one list of point indices for all faces, plus the offset at which
 * each face starts in it. A builder begins empty or with selected parts of a source mesh, and
 * appending calls then extend the lists at their ends. The offset of a new face comes from the
 * current length of the index list, so starts and indices must grow together. Normals and uvs
 * bypass this path and are replaced whole, and mesh() finally moves the result out.
 */
#include "core/geo/mesh_builder.h"

#include <utility>

namespace rg {
namespace {

// Step 3/4 of copying from a source: the list is taken when the source's
// layout has its flag set, otherwise the attribute stays NOT_PRESENTED.
template <class T>
void moveAttribute(std::vector<T>& from, AttributeType fromType, std::uint64_t flags,
                   std::uint64_t pointBasedFlag, std::uint64_t vertexBasedFlag, std::vector<T>& to,
                   AttributeType& toType) {
  // The flag has to match the layout actually stored: VERTEX_BASED normals with flags 0x4 give 0x4
  // & 0x10 = 0 and are left behind, while 0x14 takes either layout.
  if (((flags & pointBasedFlag) && fromType == POINT_BASED) ||
      ((flags & vertexBasedFlag) && fromType == VERTEX_BASED)) {
    to = std::move(from);
    // A moved-from vector has unspecified contents, so clearing it is what guarantees the source
    // list ends up empty.
    from.clear();
    toType = fromType;
  }
}

template <class T>
void copyAttribute(const std::vector<T>& from, AttributeType fromType, std::uint64_t flags,
                   std::uint64_t pointBasedFlag, std::uint64_t vertexBasedFlag, std::vector<T>& to,
                   AttributeType& toType) {
  if (((flags & pointBasedFlag) && fromType == POINT_BASED) ||
      ((flags & vertexBasedFlag) && fromType == VERTEX_BASED)) {
    to = from;
    toType = fromType;
  }
}

}  // namespace

MeshBuilder::MeshBuilder(const Mesh& source, std::uint64_t flags) {
  if (flags & COPY_POINTS) mesh_.points_ = source.points_;
  if (flags & COPY_FACES) {
    // The points were handled above, so room is needed only for the face lists, which addFaces
    // would otherwise regrow as it appends face by face.
    reserve(0, source.facesCount(), source.verticesCount());
    addFaces(source.faces());
  }
  copyAttribute(source.normals_, source.normalsAttribute_, flags, COPY_POINT_BASED_NORMALS,
                COPY_VERTEX_BASED_NORMALS, mesh_.normals_, mesh_.normalsAttribute_);
  copyAttribute(source.uvs_, source.uvsAttribute_, flags, COPY_POINT_BASED_UVS,
                COPY_VERTEX_BASED_UVS, mesh_.uvs_, mesh_.uvsAttribute_);
}

MeshBuilder::MeshBuilder(Mesh&& source, std::uint64_t flags) {
  if (flags & COPY_POINTS) {
    mesh_.points_ = std::move(source.points_);
    source.points_.clear();
  }
  if (flags & COPY_FACES) {
    // The starts are offsets into vertices_, so both lists move together; they need no shifting
    // because mesh_ has no faces yet.
    mesh_.faceStarts_ = std::move(source.faceStarts_);
    mesh_.vertices_ = std::move(source.vertices_);
    source.faceStarts_.clear();
    source.vertices_.clear();
  }
  moveAttribute(source.normals_, source.normalsAttribute_, flags, COPY_POINT_BASED_NORMALS,
                COPY_VERTEX_BASED_NORMALS, mesh_.normals_, mesh_.normalsAttribute_);
  moveAttribute(source.uvs_, source.uvsAttribute_, flags, COPY_POINT_BASED_UVS,
                COPY_VERTEX_BASED_UVS, mesh_.uvs_, mesh_.uvsAttribute_);
}

MeshBuilder& MeshBuilder::addPoint(const glm::vec3& point) {
  mesh_.points_.push_back(point);
  return *this;
}

MeshBuilder& MeshBuilder::addPoints(std::vector<glm::vec3>&& points) {
  // Swapping hands the caller the builder's empty list; otherwise the points are copied and the
  // caller's vector keeps its contents.
  if (mesh_.points_.empty())
    mesh_.points_.swap(points);
  else
    mesh_.points_.insert(mesh_.points_.end(), points.begin(), points.end());
  return *this;
}

MeshBuilder& MeshBuilder::addFacesOf(const Mesh& source, std::size_t first, std::size_t last) {
  // An empty range must return before the lookup below, since first may equal the face count and
  // then has no start entry.
  if (first >= last) return *this;
  const std::size_t begin = source.faceStarts_[first];
  // The last face has no following start, so the end of the index list closes it. With starts {0,
  // 3, 7} and 10 indices, faces [1, 3) cover indices 3 up to 10.
  const std::size_t end =
      last < source.faceStarts_.size() ? source.faceStarts_[last] : source.vertices_.size();
  return addFlatFaces(source.vertices_.data() + begin, end - begin,
                      source.faceStarts_.data() + first, last - first, begin);
}

MeshBuilder& MeshBuilder::addFlatFaces(const std::uint32_t* vertices, std::size_t vertexCount,
                                       const std::size_t* starts, std::size_t faceCount) {
  return addFlatFaces(vertices, vertexCount, starts, faceCount, 0);
}

MeshBuilder& MeshBuilder::addFlatFaces(const std::uint32_t* vertices, std::size_t vertexCount,
                                       const std::size_t* starts, std::size_t faceCount,
                                       std::size_t startsBase) {
  // Must be read before the insert below, because the new faces begin where the existing indices
  // end.
  const std::size_t shift = mesh_.vertices_.size();
  const std::size_t facesBefore = mesh_.faceStarts_.size();
  mesh_.faceStarts_.resize(facesBefore + faceCount);
  std::size_t* out = mesh_.faceStarts_.data() + facesBefore;
  // Rebases each start from the source block to this mesh: with startsBase 3 and 20 indices
  // already here, starts 3 and 7 become 20 and 24.
  for (std::size_t f = 0; f < faceCount; ++f) out[f] = starts[f] - startsBase + shift;
  mesh_.vertices_.insert(mesh_.vertices_.end(), vertices, vertices + vertexCount);
  return *this;
}

MeshBuilder& MeshBuilder::addFace(std::initializer_list<std::uint32_t> pointIdxs) {
  // The explicit template argument selects the template in the header; a plain addFace(pointIdxs)
  // would pick this overload again and recurse without end.
  return addFace<std::initializer_list<std::uint32_t>>(pointIdxs);
}

MeshBuilder& MeshBuilder::setNormalsAttribute(AttributeType type,
                                              const std::vector<glm::vec3>& normals) {
  if (type != NOT_PRESENTED) mesh_.normals_ = normals;
  mesh_.normalsAttribute_ = type;
  return *this;
}

MeshBuilder& MeshBuilder::setNormalsAttribute(AttributeType type,
                                              std::vector<glm::vec3>&& normals) {
  // With NOT_PRESENTED the move is skipped, so the caller's vector keeps its contents.
  if (type != NOT_PRESENTED) mesh_.normals_ = std::move(normals);
  mesh_.normalsAttribute_ = type;
  return *this;
}

MeshBuilder& MeshBuilder::setUvsAttribute(AttributeType type, const std::vector<glm::vec2>& uvs) {
  if (type != NOT_PRESENTED) mesh_.uvs_ = uvs;
  mesh_.uvsAttribute_ = type;
  return *this;
}

MeshBuilder& MeshBuilder::setUvsAttribute(AttributeType type, std::vector<glm::vec2>&& uvs) {
  if (type != NOT_PRESENTED) mesh_.uvs_ = std::move(uvs);
  mesh_.uvsAttribute_ = type;
  return *this;
}

MeshBuilder& MeshBuilder::reserve(std::size_t points, std::size_t faces, std::size_t faceVertices) {
  // The arguments are additional amounts, while vector::reserve takes a total, hence the current
  // sizes are added.
  mesh_.points_.reserve(mesh_.points_.size() + points);
  mesh_.faceStarts_.reserve(mesh_.faceStarts_.size() + faces);
  mesh_.vertices_.reserve(mesh_.vertices_.size() + faceVertices);
  return *this;
}

Mesh MeshBuilder::mesh() {
  // Nothing here resets mesh_ explicitly; the state the builder is left in comes from Mesh's move
  // constructor.
  Mesh built(std::move(mesh_));
  return built;
}

}  // namespace rg
