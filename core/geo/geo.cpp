/*
 * Keeps the mesh list, its trailing empty sentinel and the two cumulative count lists in step.
 * Assignment and moves swap whole states. Adding a mesh reserves count storage, inserts before the
 * sentinel and then extends the counts. The *At accessors check an index first and then hand it to
 * the unchecked lookups.
 */
#include "core/geo/geo.h"

#include <string>

#include "core/geo/geometry_error.h"

namespace rg {

Geo::Geo() : meshes_(1), cumulativePointsCounts_{0}, cumulativeFacesCounts_{0} {}

// Delegating to Geo() first gives the swap a valid state to hand over. Three empty vectors in the
// source would break meshesCount(), which subtracts 1, and the totals, which call back().
Geo::Geo(Geo&& other) : Geo() { swap(*this, other); }

Geo& Geo::operator=(const Geo& other) {
  Geo copy(other);
  swap(*this, copy);
  return *this;
}

Geo& Geo::operator=(Geo&& other) noexcept {
  swap(*this, other);
  return *this;
}

void Geo::assignReusingStorage(const Geo& other) {
  if (this == &other) return;
  // Sizes include the sentinel. Going from three meshes to two leaves three slots, and slot 2,
  // once a real mesh, takes over the other side's empty sentinel.
  meshes_.resize(other.meshes_.size());
  for (std::size_t i = 0; i < meshes_.size(); ++i) meshes_[i].assignReusingStorage(other.meshes_[i]);
  cumulativePointsCounts_ = other.cumulativePointsCounts_;
  cumulativeFacesCounts_ = other.cumulativeFacesCounts_;
}

Mesh& Geo::meshAt(std::size_t i) {
  // Checked against meshesCount(), so the sentinel that mesh(i) would return is refused: with two
  // meshes, index 2 throws.
  detail::checkIndex(i, meshesCount(), "mesh index", "meshes in the geometry");
  return meshes_[i];
}

const Mesh& Geo::meshAt(std::size_t i) const {
  detail::checkIndex(i, meshesCount(), "mesh index", "meshes in the geometry");
  return meshes_[i];
}

void Geo::checkPointIdx(std::size_t flatPointIdx) const {
  detail::checkIndex(flatPointIdx, pointsCount(), "flat point index", "points in the geometry");
}

void Geo::checkFaceIdx(std::size_t flatFaceIdx) const {
  detail::checkIndex(flatFaceIdx, facesCount(), "flat face index", "faces in the geometry");
}

glm::vec3& Geo::pointAt(std::size_t flatPointIdx) {
  checkPointIdx(flatPointIdx);
  // With cumulative counts {0, 3, 5}, flat index 4 resolves to mesh 1, local point 1.
  return point(flatPointIdx);
}

const glm::vec3& Geo::pointAt(std::size_t flatPointIdx) const {
  checkPointIdx(flatPointIdx);
  return point(flatPointIdx);
}

Mesh::FaceView Geo::faceAt(std::size_t flatFaceIdx) {
  checkFaceIdx(flatFaceIdx);
  return face(flatFaceIdx);
}

Mesh::ConstFaceView Geo::faceAt(std::size_t flatFaceIdx) const {
  checkFaceIdx(flatFaceIdx);
  return face(flatFaceIdx);
}

Mesh::FaceVerticesView Geo::faceVerticesAt(std::size_t flatFaceIdx) {
  checkFaceIdx(flatFaceIdx);
  return faceVertices(flatFaceIdx);
}

Mesh::ConstFaceVerticesView Geo::faceVerticesAt(std::size_t flatFaceIdx) const {
  checkFaceIdx(flatFaceIdx);
  return faceVertices(flatFaceIdx);
}

void Geo::reserveForOneMore() {
  cumulativePointsCounts_.reserve(cumulativePointsCounts_.size() + 1);
  cumulativeFacesCounts_.reserve(cumulativeFacesCounts_.size() + 1);
}

void Geo::addMesh(const Mesh& mesh) {
  // The copy and the reservations come first so that a failed allocation
  // leaves the geometry untouched; the insertion itself only moves.
  Mesh copy(mesh);
  addMesh(std::move(copy));
}

void Geo::addMesh(Mesh&& mesh) {
  // With room for both new counts secured up front, the push_backs in onMeshAdded() cannot fail
  // after the mesh is in.
  reserveForOneMore();
  meshes_.insert(meshes_.end() - 1, std::move(mesh));
  onMeshAdded();
}

void Geo::onMeshAdded() {
  assert(meshes_.size() >= 2);
  // The last slot is the sentinel, so the new mesh is second to last. Counts {0, 3} plus a mesh of
  // 2 points become {0, 3, 5}.
  const Mesh& added = meshes_[meshes_.size() - 2];
  cumulativePointsCounts_.push_back(cumulativePointsCounts_.back() + added.pointsCount());
  cumulativeFacesCounts_.push_back(cumulativeFacesCounts_.back() + added.facesCount());
}

void Geo::applyScale(float s) {
  if (s == 1.0f) return;
  for (glm::vec3& p : points()) p *= s;
}

bool operator==(const Geo& a, const Geo& b) {
  // Needed before std::equal, which takes no end for b and would read past its meshes if a had
  // more.
  if (a.meshesCount() != b.meshesCount()) return false;
  return std::equal(a.mBegin(), a.mEnd(), b.mBegin());
}

void validateGeo(const Geo& geo) {
  for (std::size_t i = 0; i < geo.meshesCount(); ++i) {
    try {
      validateMesh(geo.mesh(i));
    } catch (const GeometryError& e) {
      // Prefixes the mesh index, so a failure in the second mesh starts with "mesh 1: ". Later
      // meshes are not looked at.
      throw GeometryError("mesh " + std::to_string(i) + ": " + e.what());
    }
  }
}

}  // namespace rg
