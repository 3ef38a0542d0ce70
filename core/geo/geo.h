#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "core/geo/mesh.h"
#include "core/utils/range.h"

namespace rg {

class Geo;

namespace detail {

// Policies of FlatMeshIterator: which range of one mesh the walk covers.
struct MeshToPointsIt {
  template <class MeshT>
  static auto begin(MeshT& mesh) {
    return mesh.pBegin();
  }
  template <class MeshT>
  static auto end(MeshT& mesh) {
    return mesh.pEnd();
  }
};

// The normals list as stored, whatever its layout.
struct MeshToNormalsIt {
  template <class MeshT>
  static auto begin(MeshT& mesh) {
    return mesh.nBegin();
  }
  template <class MeshT>
  static auto end(MeshT& mesh) {
    return mesh.nEnd();
  }
};

// Faces as face views (mesh-local point indices).
struct MeshToFacesIt {
  template <class MeshT>
  static auto begin(MeshT& mesh) {
    return mesh.fBegin();
  }
  template <class MeshT>
  static auto end(MeshT& mesh) {
    return mesh.fEnd();
  }
};

// Faces as face-vertices views.
struct MeshToFacesVerticesIt {
  template <class MeshT>
  static auto begin(MeshT& mesh) {
    return mesh.fvBegin();
  }
  template <class MeshT>
  static auto end(MeshT& mesh) {
    return mesh.fvEnd();
  }
};

// Forward iterator over one kind of element of all meshes of a Geo, mesh
// after mesh; meshes whose range is empty are skipped, so flat position i is
// the element with flat index i. GeoT is Geo or const Geo. Holds the current
// mesh, the end of the mesh list and the inner iterator with its end; valid
// while the geometry keeps its meshes. The end position stands past the
// whole mesh list (the sentinel mesh included).
template <class Policy, class GeoT>
class FlatMeshIterator {
  static constexpr bool kConst = std::is_const_v<GeoT>;
  using MeshT = std::conditional_t<kConst, const Mesh, Mesh>;
  using Inner = decltype(Policy::begin(std::declval<MeshT&>()));

 public:
  using MeshIt =
      std::conditional_t<kConst, std::vector<Mesh>::const_iterator, std::vector<Mesh>::iterator>;
  using iterator_category = std::forward_iterator_tag;
  using value_type = typename std::iterator_traits<Inner>::value_type;
  using difference_type = std::ptrdiff_t;
  using reference = typename std::iterator_traits<Inner>::reference;
  using pointer = typename std::iterator_traits<Inner>::pointer;

  FlatMeshIterator() = default;
  // The first element of the first mesh from `mesh` on whose range is not
  // empty; the end position when there is none.
  FlatMeshIterator(MeshIt mesh, MeshIt meshesEnd) : mesh_(mesh), meshesEnd_(meshesEnd) { settle(); }

  reference operator*() const {
    assert(mesh_ != meshesEnd_);
    return *inner_;
  }
  pointer operator->() const {
    assert(mesh_ != meshesEnd_);
    return inner_.operator->();
  }

  FlatMeshIterator& operator++() {
    assert(mesh_ != meshesEnd_);
    if (++inner_ == innerEnd_) {
      ++mesh_;
      settle();
    }
    return *this;
  }
  FlatMeshIterator operator++(int) {
    FlatMeshIterator old = *this;
    ++*this;
    return old;
  }

  // Moves n elements on, one step per mesh; n must not exceed the elements
  // left.
  FlatMeshIterator& operator+=(std::size_t n) {
    while (n > 0) {
      assert(mesh_ != meshesEnd_);
      const auto left = static_cast<std::size_t>(innerEnd_ - inner_);
      if (n < left) {
        inner_ += static_cast<std::ptrdiff_t>(n);
        return *this;
      }
      n -= left;
      ++mesh_;
      settle();
    }
    return *this;
  }
  friend FlatMeshIterator operator+(FlatMeshIterator it, std::size_t n) { return it += n; }

  friend bool operator==(const FlatMeshIterator& a, const FlatMeshIterator& b) {
    return a.mesh_ == b.mesh_ && (a.mesh_ == a.meshesEnd_ || a.inner_ == b.inner_);
  }
  friend bool operator!=(const FlatMeshIterator& a, const FlatMeshIterator& b) { return !(a == b); }

  // The mesh the iterator stands in (the end of the mesh list at the end),
  // and the position within it.
  MeshIt meshPosition() const { return mesh_; }
  Inner inner() const { return inner_; }

 private:
  void settle() {
    for (; mesh_ != meshesEnd_; ++mesh_) {
      inner_ = Policy::begin(*mesh_);
      innerEnd_ = Policy::end(*mesh_);
      if (inner_ != innerEnd_) return;
    }
  }

  MeshIt mesh_{};
  MeshIt meshesEnd_{};
  Inner inner_{};
  Inner innerEnd_{};
};

}  // namespace detail

// A geometry of several meshes, addressed mesh by mesh or by flat point and
// face indices that count over all meshes in mesh order. The mesh list ends
// with an empty sentinel mesh that is never counted, compared or changed;
// cumulative point and face counts (meshesCount() + 1 entries, first 0, last
// the total) turn flat indices into (mesh, local index) pairs.
//
// The accessors check no index (debug builds assert); flat indices are
// preconditions. Indices from outside (files, scripts, the core API) go
// through the *At accessors or validateGeo(), which throw GeometryError.
// Values may change through mesh(i) and point(i), counts may not: the
// cumulative counts would go stale. Move construction leaves the source a
// default geometry; move assignment exchanges the contents. No hidden state:
// concurrent reads are safe.
class Geo {
 public:
  using MeshesIt = std::vector<Mesh>::iterator;
  using ConstMeshesIt = std::vector<Mesh>::const_iterator;
  using PointsIterator = detail::FlatMeshIterator<detail::MeshToPointsIt, Geo>;
  using ConstPointsIterator = detail::FlatMeshIterator<detail::MeshToPointsIt, const Geo>;
  using NormalsIterator = detail::FlatMeshIterator<detail::MeshToNormalsIt, Geo>;
  using ConstNormalsIterator = detail::FlatMeshIterator<detail::MeshToNormalsIt, const Geo>;
  using FacesIterator = detail::FlatMeshIterator<detail::MeshToFacesIt, Geo>;
  using ConstFacesIterator = detail::FlatMeshIterator<detail::MeshToFacesIt, const Geo>;
  using FacesVerticesIterator = detail::FlatMeshIterator<detail::MeshToFacesVerticesIt, Geo>;
  using ConstFacesVerticesIterator =
      detail::FlatMeshIterator<detail::MeshToFacesVerticesIt, const Geo>;

  // Only the sentinel mesh; counts {0} and {0}.
  Geo();
  Geo(const Geo& other) = default;
  // Leaves other a default geometry. Not noexcept: the source's fresh
  // sentinel needs a small allocation, made before anything is taken, so a
  // failure leaves both sides as they were. Reserve vectors of Geo.
  Geo(Geo&& other);
  Geo& operator=(const Geo& other);
  Geo& operator=(Geo&& other) noexcept;
  ~Geo() = default;
  // The same values as operator=, copied into this geometry's own meshes
  // and lists (Mesh::assignReusingStorage): no allocation when no size
  // grows. Only the basic guarantee.
  void assignReusingStorage(const Geo& other);

  std::size_t meshesCount() const { return meshes_.size() - 1; }
  std::size_t pointsCount() const { return cumulativePointsCounts_.back(); }
  std::size_t facesCount() const { return cumulativeFacesCounts_.back(); }
  // True without faces, even when there are points.
  bool empty() const { return facesCount() == 0; }

  // The meshes; mEnd() stands at the sentinel mesh.
  MeshesIt mBegin() { return meshes_.begin(); }
  MeshesIt mEnd() { return meshes_.end() - 1; }
  ConstMeshesIt mBegin() const { return meshes_.cbegin(); }
  ConstMeshesIt mEnd() const { return meshes_.cend() - 1; }

  // Mesh i (i == meshesCount() is the sentinel mesh).
  Mesh& mesh(std::size_t i) {
    assert(i < meshes_.size());
    return meshes_[i];
  }
  const Mesh& mesh(std::size_t i) const {
    assert(i < meshes_.size());
    return meshes_[i];
  }

  // Entry i (0 to meshesCount()) of the cumulative lists.
  std::size_t cumulativePointsCount(std::size_t i) const {
    assert(i < cumulativePointsCounts_.size());
    return cumulativePointsCounts_[i];
  }
  std::size_t cumulativeFacesCount(std::size_t i) const {
    assert(i < cumulativeFacesCounts_.size());
    return cumulativeFacesCounts_[i];
  }
  std::size_t flatPointIdx(std::size_t mesh, std::size_t point) const {
    return cumulativePointsCount(mesh) + point;
  }
  std::size_t flatFaceIdx(std::size_t mesh, std::size_t face) const {
    return cumulativeFacesCount(mesh) + face;
  }

  // The mesh that holds a flat point / face index (below the total), found
  // by binary search over the cumulative counts; meshes without points
  // (faces) are never the answer.
  std::size_t meshIdxOfPoint(std::size_t flatPointIdx) const {
    assert(flatPointIdx < pointsCount());
    return meshIdxOf(cumulativePointsCounts_, flatPointIdx);
  }
  std::size_t meshIdxOfFace(std::size_t flatFaceIdx) const {
    assert(flatFaceIdx < facesCount());
    return meshIdxOf(cumulativeFacesCounts_, flatFaceIdx);
  }

  // Flat lookups; a face's point indices are local to its mesh.
  glm::vec3& point(std::size_t flatPointIdx) {
    const std::size_t m = meshIdxOfPoint(flatPointIdx);
    return meshes_[m].point(flatPointIdx - cumulativePointsCounts_[m]);
  }
  const glm::vec3& point(std::size_t flatPointIdx) const {
    const std::size_t m = meshIdxOfPoint(flatPointIdx);
    return meshes_[m].point(flatPointIdx - cumulativePointsCounts_[m]);
  }
  Mesh::FaceView face(std::size_t flatFaceIdx) {
    const std::size_t m = meshIdxOfFace(flatFaceIdx);
    return meshes_[m].face(flatFaceIdx - cumulativeFacesCounts_[m]);
  }
  Mesh::ConstFaceView face(std::size_t flatFaceIdx) const {
    const std::size_t m = meshIdxOfFace(flatFaceIdx);
    return meshes_[m].face(flatFaceIdx - cumulativeFacesCounts_[m]);
  }
  Mesh::FaceVerticesView faceVertices(std::size_t flatFaceIdx) {
    const std::size_t m = meshIdxOfFace(flatFaceIdx);
    return meshes_[m].faceVertices(flatFaceIdx - cumulativeFacesCounts_[m]);
  }
  Mesh::ConstFaceVerticesView faceVertices(std::size_t flatFaceIdx) const {
    const std::size_t m = meshIdxOfFace(flatFaceIdx);
    return meshes_[m].faceVertices(flatFaceIdx - cumulativeFacesCounts_[m]);
  }

  // Checked twins for indices from outside: throw GeometryError naming the
  // index and the count when it is out of range.
  Mesh& meshAt(std::size_t i);
  const Mesh& meshAt(std::size_t i) const;
  glm::vec3& pointAt(std::size_t flatPointIdx);
  const glm::vec3& pointAt(std::size_t flatPointIdx) const;
  Mesh::FaceView faceAt(std::size_t flatFaceIdx);
  Mesh::ConstFaceView faceAt(std::size_t flatFaceIdx) const;
  Mesh::FaceVerticesView faceVerticesAt(std::size_t flatFaceIdx);
  Mesh::ConstFaceVerticesView faceVerticesAt(std::size_t flatFaceIdx) const;
  void checkPointIdx(std::size_t flatPointIdx) const;
  void checkFaceIdx(std::size_t flatFaceIdx) const;

  // Flat walks over all meshes.
  PointsIterator pBegin() { return {meshes_.begin(), meshes_.end()}; }
  PointsIterator pEnd() { return {meshes_.end(), meshes_.end()}; }
  ConstPointsIterator pBegin() const { return {meshes_.cbegin(), meshes_.cend()}; }
  ConstPointsIterator pEnd() const { return {meshes_.cend(), meshes_.cend()}; }
  NormalsIterator nBegin() { return {meshes_.begin(), meshes_.end()}; }
  NormalsIterator nEnd() { return {meshes_.end(), meshes_.end()}; }
  ConstNormalsIterator nBegin() const { return {meshes_.cbegin(), meshes_.cend()}; }
  ConstNormalsIterator nEnd() const { return {meshes_.cend(), meshes_.cend()}; }
  FacesIterator fBegin() { return {meshes_.begin(), meshes_.end()}; }
  FacesIterator fEnd() { return {meshes_.end(), meshes_.end()}; }
  ConstFacesIterator fBegin() const { return {meshes_.cbegin(), meshes_.cend()}; }
  ConstFacesIterator fEnd() const { return {meshes_.cend(), meshes_.cend()}; }
  FacesVerticesIterator fvBegin() { return {meshes_.begin(), meshes_.end()}; }
  FacesVerticesIterator fvEnd() { return {meshes_.end(), meshes_.end()}; }
  ConstFacesVerticesIterator fvBegin() const { return {meshes_.cbegin(), meshes_.cend()}; }
  ConstFacesVerticesIterator fvEnd() const { return {meshes_.cend(), meshes_.cend()}; }

  // The same walks as ranges, for range-for.
  utils::Range<PointsIterator> points() { return {pBegin(), pEnd()}; }
  utils::Range<ConstPointsIterator> points() const { return {pBegin(), pEnd()}; }
  utils::Range<NormalsIterator> normals() { return {nBegin(), nEnd()}; }
  utils::Range<ConstNormalsIterator> normals() const { return {nBegin(), nEnd()}; }
  utils::Range<FacesIterator> faces() { return {fBegin(), fEnd()}; }
  utils::Range<ConstFacesIterator> faces() const { return {fBegin(), fEnd()}; }
  utils::Range<FacesVerticesIterator> facesVertices() { return {fvBegin(), fvEnd()}; }
  utils::Range<ConstFacesVerticesIterator> facesVertices() const { return {fvBegin(), fvEnd()}; }

  // Inserts the mesh in front of the sentinel mesh and appends its counts.
  // On allocation failure the geometry is left as it was.
  void addMesh(const Mesh& mesh);
  void addMesh(Mesh&& mesh);
  // Appends the cumulative counts of the mesh just in front of the sentinel.
  // addMesh calls it; call it only after inserting a mesh that way.
  void onMeshAdded();

  // Multiplies every point by s; nothing is visited when s == 1.
  void applyScale(float s);

  friend void swap(Geo& a, Geo& b) noexcept;
  friend bool operator==(const Geo& a, const Geo& b);

 private:
  static std::size_t meshIdxOf(const std::vector<std::size_t>& cumulative, std::size_t flatIdx) {
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), flatIdx);
    return static_cast<std::size_t>(it - cumulative.begin()) - 1;
  }
  void reserveForOneMore();

  std::vector<Mesh> meshes_;
  std::vector<std::size_t> cumulativePointsCounts_;
  std::vector<std::size_t> cumulativeFacesCounts_;
};

// Same number of meshes and each mesh equal (exactly, see Mesh); the
// sentinel meshes and the cumulative counts are not compared.
bool operator==(const Geo& a, const Geo& b);
inline bool operator!=(const Geo& a, const Geo& b) { return !(a == b); }

// validateMesh() for every mesh; the message names the mesh. For geometry
// made from outside data.
void validateGeo(const Geo& geo);

inline void swap(Geo& a, Geo& b) noexcept {
  using std::swap;
  swap(a.meshes_, b.meshes_);
  swap(a.cumulativePointsCounts_, b.cumulativePointsCounts_);
  swap(a.cumulativeFacesCounts_, b.cumulativeFacesCounts_);
}

}  // namespace rg
