#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "core/utils/range.h"

namespace rg {

// How a mesh lays out its normals or its texture coordinates. The numbers
// are stored and exchanged with the core API's twin, which uses the same
// values; unscoped so that both rg::POINT_BASED and
// rg::AttributeType::POINT_BASED read naturally.
enum AttributeType : std::int32_t {
  POINT_BASED = 0,    // one entry per point, in point order
  VERTEX_BASED = 1,   // one entry per face vertex, in flat vertex order
  NOT_PRESENTED = 2,  // none
};

// The attribute type of a number that comes from outside (files, scripts, the
// core API). Throws GeometryError for any number other than 0, 1 or 2.
AttributeType checkedAttributeType(std::int32_t value);

class Mesh;
class MeshBuilder;

namespace detail {

// One corner of one face, as the vertex iterators yield it: pointers into the
// mesh's lists, valid while the mesh keeps its sizes. normal and uv are null
// when the mesh has no such attribute; all three are null at the end of the
// mesh's vertex list.
struct FaceVertex {
  glm::vec3* point = nullptr;
  glm::vec3* normal = nullptr;
  glm::vec2* uv = nullptr;
};

struct ConstFaceVertex {
  const glm::vec3* point = nullptr;
  const glm::vec3* normal = nullptr;
  const glm::vec2* uv = nullptr;
};

// operator-> for iterators whose dereference yields a value, not a reference.
template <class T>
struct ArrowProxy {
  T value;
  const T* operator->() const { return &value; }
};

// Random-access iterator over a run of a mesh's face vertices (usually one
// face). Dereferencing yields the FaceVertex of the current position by value,
// computed on the spot; the iterator itself is two words and allocates
// nothing. FV is FaceVertex with MeshT = Mesh, or ConstFaceVertex with
// MeshT = const Mesh.
template <class FV, class MeshT>
class FaceVerticesIt {
 public:
  using VerticesIt =
      std::conditional_t<std::is_const_v<MeshT>, std::vector<std::uint32_t>::const_iterator,
                         std::vector<std::uint32_t>::iterator>;
  using iterator_category = std::random_access_iterator_tag;
  using value_type = FV;
  using difference_type = std::ptrdiff_t;
  using reference = FV;
  using pointer = ArrowProxy<FV>;

  FaceVerticesIt() = default;
  FaceVerticesIt(VerticesIt position, MeshT* mesh) : pos_(position), mesh_(mesh) {}

  FV operator*() const { return mesh_->faceVertex(pos_); }
  pointer operator->() const { return pointer{**this}; }
  FV operator[](difference_type n) const { return mesh_->faceVertex(pos_ + n); }

  // Position in the mesh's vertex list; *position() is the mesh-local point
  // index of this face vertex.
  VerticesIt position() const { return pos_; }
  MeshT* mesh() const { return mesh_; }

  FaceVerticesIt& operator++() {
    ++pos_;
    return *this;
  }
  FaceVerticesIt operator++(int) {
    FaceVerticesIt old = *this;
    ++pos_;
    return old;
  }
  FaceVerticesIt& operator--() {
    --pos_;
    return *this;
  }
  FaceVerticesIt operator--(int) {
    FaceVerticesIt old = *this;
    --pos_;
    return old;
  }
  FaceVerticesIt& operator+=(difference_type n) {
    pos_ += n;
    return *this;
  }
  FaceVerticesIt& operator-=(difference_type n) {
    pos_ -= n;
    return *this;
  }
  friend FaceVerticesIt operator+(FaceVerticesIt it, difference_type n) { return it += n; }
  friend FaceVerticesIt operator+(difference_type n, FaceVerticesIt it) { return it += n; }
  friend FaceVerticesIt operator-(FaceVerticesIt it, difference_type n) { return it -= n; }
  friend difference_type operator-(const FaceVerticesIt& a, const FaceVerticesIt& b) {
    return a.pos_ - b.pos_;
  }
  friend bool operator==(const FaceVerticesIt& a, const FaceVerticesIt& b) {
    return a.pos_ == b.pos_;
  }
  friend bool operator!=(const FaceVerticesIt& a, const FaceVerticesIt& b) {
    return a.pos_ != b.pos_;
  }
  friend bool operator<(const FaceVerticesIt& a, const FaceVerticesIt& b) {
    return a.pos_ < b.pos_;
  }
  friend bool operator>(const FaceVerticesIt& a, const FaceVerticesIt& b) { return b < a; }
  friend bool operator<=(const FaceVerticesIt& a, const FaceVerticesIt& b) { return !(b < a); }
  friend bool operator>=(const FaceVerticesIt& a, const FaceVerticesIt& b) { return !(a < b); }

 private:
  VerticesIt pos_{};
  MeshT* mesh_ = nullptr;
};

// Random-access iterator over a mesh's faces. Dereferencing yields the view
// of the current face by value: a face view (the face's mesh-local point
// indices) or a face-vertices view (its FaceVertex values), as View says.
// Two words; allocates nothing.
template <class View, class MeshT>
class FacesIt {
 public:
  using StartsIt = std::vector<std::size_t>::const_iterator;
  using iterator_category = std::random_access_iterator_tag;
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  using reference = View;
  using pointer = ArrowProxy<View>;

  FacesIt() = default;
  FacesIt(StartsIt position, MeshT* mesh) : pos_(position), mesh_(mesh) {}

  View operator*() const { return mesh_->template getFaceView<View>(pos_); }
  pointer operator->() const { return pointer{**this}; }
  View operator[](difference_type n) const { return mesh_->template getFaceView<View>(pos_ + n); }

  // Position in the mesh's list of face starts, and the face's index.
  StartsIt position() const { return pos_; }
  std::size_t faceIdx() const { return mesh_->faceIdx(pos_); }
  MeshT* mesh() const { return mesh_; }

  FacesIt& operator++() {
    ++pos_;
    return *this;
  }
  FacesIt operator++(int) {
    FacesIt old = *this;
    ++pos_;
    return old;
  }
  FacesIt& operator--() {
    --pos_;
    return *this;
  }
  FacesIt operator--(int) {
    FacesIt old = *this;
    --pos_;
    return old;
  }
  FacesIt& operator+=(difference_type n) {
    pos_ += n;
    return *this;
  }
  FacesIt& operator-=(difference_type n) {
    pos_ -= n;
    return *this;
  }
  friend FacesIt operator+(FacesIt it, difference_type n) { return it += n; }
  friend FacesIt operator+(difference_type n, FacesIt it) { return it += n; }
  friend FacesIt operator-(FacesIt it, difference_type n) { return it -= n; }
  friend difference_type operator-(const FacesIt& a, const FacesIt& b) { return a.pos_ - b.pos_; }
  friend bool operator==(const FacesIt& a, const FacesIt& b) { return a.pos_ == b.pos_; }
  friend bool operator!=(const FacesIt& a, const FacesIt& b) { return a.pos_ != b.pos_; }
  friend bool operator<(const FacesIt& a, const FacesIt& b) { return a.pos_ < b.pos_; }
  friend bool operator>(const FacesIt& a, const FacesIt& b) { return b < a; }
  friend bool operator<=(const FacesIt& a, const FacesIt& b) { return !(b < a); }
  friend bool operator>=(const FacesIt& a, const FacesIt& b) { return !(a < b); }

 private:
  StartsIt pos_{};
  MeshT* mesh_ = nullptr;
};

}  // namespace detail

// One polygon mesh: points, faces as one flat list of point indices with a
// start offset per face, and optional normals and texture coordinates laid
// out per point or per face vertex (AttributeType).
//
// Face f occupies the vertex list from faceStarts[f] up to faceStarts[f + 1]
// (the last face up to the end). A face may have any number of corners,
// also fewer than three. Makers (MeshBuilder) keep the invariants: every
// vertex entry is below pointsCount(), a POINT_BASED attribute has one entry
// per point, a VERTEX_BASED one per face vertex. The mesh itself checks none
// of them, and no accessor checks its index (debug builds assert): indices
// are preconditions. Data from outside goes through validateMesh() first.
//
// Value semantics: copies are deep; a move leaves the source empty with both
// attributes NOT_PRESENTED; move assignment exchanges the two contents.
// Changing values (positions, normals, uvs, point indices) through the
// mutable accessors is fine; the counts only change by building a new mesh.
// No hidden state: concurrent reads are safe.
class Mesh {
 public:
  using PointsIt = std::vector<glm::vec3>::iterator;
  using ConstPointsIt = std::vector<glm::vec3>::const_iterator;
  using NormalsIt = std::vector<glm::vec3>::iterator;
  using ConstNormalsIt = std::vector<glm::vec3>::const_iterator;
  using UvsIt = std::vector<glm::vec2>::iterator;
  using ConstUvsIt = std::vector<glm::vec2>::const_iterator;
  using VerticesIt = std::vector<std::uint32_t>::iterator;
  using ConstVerticesIt = std::vector<std::uint32_t>::const_iterator;
  using FaceStartsIt = std::vector<std::size_t>::const_iterator;

  // A face as its mesh-local point indices.
  using FaceView = utils::Range<VerticesIt>;
  using ConstFaceView = utils::Range<ConstVerticesIt>;
  // A face as its FaceVertex values.
  using FaceVerticesView = utils::Range<detail::FaceVerticesIt<detail::FaceVertex, Mesh>>;
  using ConstFaceVerticesView =
      utils::Range<detail::FaceVerticesIt<detail::ConstFaceVertex, const Mesh>>;

  using FacesIterator = detail::FacesIt<FaceView, Mesh>;
  using ConstFacesIterator = detail::FacesIt<ConstFaceView, const Mesh>;
  using FacesVerticesIterator = detail::FacesIt<FaceVerticesView, Mesh>;
  using ConstFacesVerticesIterator = detail::FacesIt<ConstFaceVerticesView, const Mesh>;

  Mesh() = default;
  Mesh(const Mesh& other) = default;
  Mesh(Mesh&& other) noexcept;
  Mesh& operator=(const Mesh& other);
  Mesh& operator=(Mesh&& other) noexcept;
  ~Mesh() = default;
  // The same values as operator=, copied into this mesh's own lists, which
  // keep their storage where it is large enough: no allocation when the
  // sizes do not grow (a new pose of the same mesh, every frame). Only the
  // basic guarantee: a failed allocation leaves a valid, unspecified mesh.
  void assignReusingStorage(const Mesh& other);

  std::size_t pointsCount() const { return points_.size(); }
  std::size_t verticesCount() const { return vertices_.size(); }
  std::size_t facesCount() const { return faceStarts_.size(); }
  std::size_t normalsCount() const { return normals_.size(); }
  std::size_t uvsCount() const { return uvs_.size(); }

  AttributeType normalsAttribute() const { return normalsAttribute_; }
  AttributeType uvsAttribute() const { return uvsAttribute_; }

  // Elements as stored, no layout applied.
  glm::vec3& point(std::size_t i) {
    assert(i < points_.size());
    return points_[i];
  }
  const glm::vec3& point(std::size_t i) const {
    assert(i < points_.size());
    return points_[i];
  }
  glm::vec3& normal(std::size_t i) {
    assert(i < normals_.size());
    return normals_[i];
  }
  const glm::vec3& normal(std::size_t i) const {
    assert(i < normals_.size());
    return normals_[i];
  }
  glm::vec2& uv(std::size_t i) {
    assert(i < uvs_.size());
    return uvs_[i];
  }
  const glm::vec2& uv(std::size_t i) const {
    assert(i < uvs_.size());
    return uvs_[i];
  }

  PointsIt pBegin() { return points_.begin(); }
  PointsIt pEnd() { return points_.end(); }
  ConstPointsIt pBegin() const { return points_.begin(); }
  ConstPointsIt pEnd() const { return points_.end(); }
  NormalsIt nBegin() { return normals_.begin(); }
  NormalsIt nEnd() { return normals_.end(); }
  ConstNormalsIt nBegin() const { return normals_.begin(); }
  ConstNormalsIt nEnd() const { return normals_.end(); }
  UvsIt uvBegin() { return uvs_.begin(); }
  UvsIt uvEnd() { return uvs_.end(); }
  ConstUvsIt uvBegin() const { return uvs_.begin(); }
  ConstUvsIt uvEnd() const { return uvs_.end(); }

  // The point index of corner k of face f.
  std::uint32_t& facePoint(std::size_t f, std::size_t k) { return vertices_[flatVertexIdx(f, k)]; }
  std::uint32_t facePoint(std::size_t f, std::size_t k) const {
    return vertices_[flatVertexIdx(f, k)];
  }

  // Position of corner k of face f (or of an iterator) in the vertex list.
  std::size_t flatVertexIdx(std::size_t f, std::size_t k) const {
    assert(f < faceStarts_.size());
    const std::size_t i = faceStarts_[f] + k;
    assert(i < vertices_.size());
    return i;
  }
  std::size_t flatVertexIdx(ConstVerticesIt it) const {
    return static_cast<std::size_t>(it - vertices_.cbegin());
  }
  // Index of the face at a position in the list of face starts.
  std::size_t faceIdx(FaceStartsIt it) const {
    return static_cast<std::size_t>(it - faceStarts_.cbegin());
  }

  // The normal / uv of the face vertex at flat vertex index i, layout
  // applied. Precondition: the attribute is POINT_BASED or VERTEX_BASED.
  glm::vec3& vertexNormal(std::size_t i) { return normals_[attributeIdx(normalsAttribute_, i)]; }
  const glm::vec3& vertexNormal(std::size_t i) const {
    return normals_[attributeIdx(normalsAttribute_, i)];
  }
  glm::vec2& vertexUv(std::size_t i) { return uvs_[attributeIdx(uvsAttribute_, i)]; }
  const glm::vec2& vertexUv(std::size_t i) const { return uvs_[attributeIdx(uvsAttribute_, i)]; }
  glm::vec3& normal(std::size_t f, std::size_t k) { return vertexNormal(flatVertexIdx(f, k)); }
  const glm::vec3& normal(std::size_t f, std::size_t k) const {
    return vertexNormal(flatVertexIdx(f, k));
  }
  glm::vec2& uv(std::size_t f, std::size_t k) { return vertexUv(flatVertexIdx(f, k)); }
  const glm::vec2& uv(std::size_t f, std::size_t k) const { return vertexUv(flatVertexIdx(f, k)); }

  // The face vertex at a position in the vertex list; all pointers null at
  // the end of the list.
  detail::FaceVertex faceVertex(ConstVerticesIt it);
  detail::ConstFaceVertex faceVertex(ConstVerticesIt it) const;

  // The face at a position in the list of face starts; the end position
  // gives the empty view at the end of the vertex list. The template form
  // yields whichever of the views View names.
  FaceView getFaceView(FaceStartsIt it);
  ConstFaceView getFaceView(FaceStartsIt it) const;
  template <class View>
  View getFaceView(FaceStartsIt it);
  template <class View>
  View getFaceView(FaceStartsIt it) const;
  FaceVerticesView getFaceVerticesView(FaceStartsIt it);
  ConstFaceVerticesView getFaceVerticesView(FaceStartsIt it) const;

  // Face f; f == facesCount() gives the empty view at the end.
  FaceView face(std::size_t f) { return getFaceView(faceStartAt(f)); }
  ConstFaceView face(std::size_t f) const { return getFaceView(faceStartAt(f)); }
  FaceVerticesView faceVertices(std::size_t f) { return getFaceVerticesView(faceStartAt(f)); }
  ConstFaceVerticesView faceVertices(std::size_t f) const {
    return getFaceVerticesView(faceStartAt(f));
  }

  FacesIterator fBegin() { return FacesIterator(faceStarts_.cbegin(), this); }
  FacesIterator fEnd() { return FacesIterator(faceStarts_.cend(), this); }
  ConstFacesIterator fBegin() const { return cfBegin(); }
  ConstFacesIterator fEnd() const { return cfEnd(); }
  ConstFacesIterator cfBegin() const { return ConstFacesIterator(faceStarts_.cbegin(), this); }
  ConstFacesIterator cfEnd() const { return ConstFacesIterator(faceStarts_.cend(), this); }
  FacesVerticesIterator fvBegin() { return FacesVerticesIterator(faceStarts_.cbegin(), this); }
  FacesVerticesIterator fvEnd() { return FacesVerticesIterator(faceStarts_.cend(), this); }
  ConstFacesVerticesIterator fvBegin() const {
    return ConstFacesVerticesIterator(faceStarts_.cbegin(), this);
  }
  ConstFacesVerticesIterator fvEnd() const {
    return ConstFacesVerticesIterator(faceStarts_.cend(), this);
  }

  // The same walks as ranges, for range-for.
  utils::Range<PointsIt> points() { return {pBegin(), pEnd()}; }
  utils::Range<ConstPointsIt> points() const { return {pBegin(), pEnd()}; }
  utils::Range<FacesIterator> faces() { return {fBegin(), fEnd()}; }
  utils::Range<ConstFacesIterator> faces() const { return {fBegin(), fEnd()}; }
  utils::Range<FacesVerticesIterator> facesVertices() { return {fvBegin(), fvEnd()}; }
  utils::Range<ConstFacesVerticesIterator> facesVertices() const { return {fvBegin(), fvEnd()}; }

  friend void swap(Mesh& a, Mesh& b) noexcept;
  friend bool operator==(const Mesh& a, const Mesh& b);
  friend void validateMesh(const Mesh& mesh);

 private:
  friend class MeshBuilder;

  FaceStartsIt faceStartAt(std::size_t f) const {
    assert(f <= faceStarts_.size());
    return faceStarts_.cbegin() + static_cast<std::ptrdiff_t>(f);
  }
  // [first, last) of the face at it in the vertex list.
  std::pair<std::size_t, std::size_t> faceBounds(FaceStartsIt it) const {
    const std::size_t count = vertices_.size();
    if (it == faceStarts_.cend()) return {count, count};
    const FaceStartsIt next = it + 1;
    const std::size_t last = next == faceStarts_.cend() ? count : *next;
    assert(*it <= last && last <= count);
    return {*it, last};
  }
  std::size_t attributeIdx(AttributeType type, std::size_t flatVertexIdx) const {
    assert(type == POINT_BASED || type == VERTEX_BASED);
    assert(flatVertexIdx < vertices_.size());
    return type == POINT_BASED ? vertices_[flatVertexIdx] : flatVertexIdx;
  }
  template <class T>
  T* attributePtr(std::vector<T>& list, AttributeType type, std::size_t i) const {
    if (type == NOT_PRESENTED) return nullptr;
    const std::size_t a = attributeIdx(type, i);
    assert(a < list.size());
    return list.data() + a;
  }

  std::vector<glm::vec3> points_;
  std::vector<std::uint32_t> vertices_;
  std::vector<std::size_t> faceStarts_;
  std::vector<glm::vec3> normals_;
  AttributeType normalsAttribute_ = NOT_PRESENTED;
  std::vector<glm::vec2> uvs_;
  AttributeType uvsAttribute_ = NOT_PRESENTED;
};

// Exact comparison: points, then faces, then normals (attribute and list),
// then uvs; floats compare with ==, so -0 equals 0 and NaN equals nothing.
bool operator==(const Mesh& a, const Mesh& b);
inline bool operator!=(const Mesh& a, const Mesh& b) { return !(a == b); }

// Checks a mesh built from outside data against the invariants the rest of
// the system relies on: face starts begin at 0, never decrease and stay
// within the vertex list; every vertex names an existing point; attribute
// lists have one entry per point or per face vertex; attribute types are
// known; point coordinates are finite. Throws GeometryError naming the first
// violation. Linear in the mesh size.
void validateMesh(const Mesh& mesh);

// ---------------------------------------------------------------------------
// Inline definitions.

inline detail::FaceVertex Mesh::faceVertex(ConstVerticesIt it) {
  const std::size_t i = flatVertexIdx(it);
  if (i == vertices_.size()) return {};
  assert(i < vertices_.size() && vertices_[i] < points_.size());
  return {points_.data() + vertices_[i], attributePtr(normals_, normalsAttribute_, i),
          attributePtr(uvs_, uvsAttribute_, i)};
}

inline detail::ConstFaceVertex Mesh::faceVertex(ConstVerticesIt it) const {
  const detail::FaceVertex fv = const_cast<Mesh*>(this)->faceVertex(it);
  return {fv.point, fv.normal, fv.uv};
}

inline Mesh::FaceView Mesh::getFaceView(FaceStartsIt it) {
  const auto [first, last] = faceBounds(it);
  const auto begin = vertices_.begin();
  return {begin + static_cast<std::ptrdiff_t>(first), begin + static_cast<std::ptrdiff_t>(last)};
}

inline Mesh::ConstFaceView Mesh::getFaceView(FaceStartsIt it) const {
  const auto [first, last] = faceBounds(it);
  const auto begin = vertices_.cbegin();
  return {begin + static_cast<std::ptrdiff_t>(first), begin + static_cast<std::ptrdiff_t>(last)};
}

inline Mesh::FaceVerticesView Mesh::getFaceVerticesView(FaceStartsIt it) {
  const FaceView view = getFaceView(it);
  using It = FaceVerticesView::iterator;
  return {It(view.begin(), this), It(view.end(), this)};
}

inline Mesh::ConstFaceVerticesView Mesh::getFaceVerticesView(FaceStartsIt it) const {
  const ConstFaceView view = getFaceView(it);
  using It = ConstFaceVerticesView::iterator;
  return {It(view.begin(), this), It(view.end(), this)};
}

template <class View>
View Mesh::getFaceView(FaceStartsIt it) {
  if constexpr (std::is_same_v<View, FaceView>) {
    return getFaceView(it);
  } else {
    static_assert(std::is_same_v<View, FaceVerticesView>, "a face view or a face-vertices view");
    return getFaceVerticesView(it);
  }
}

template <class View>
View Mesh::getFaceView(FaceStartsIt it) const {
  if constexpr (std::is_same_v<View, ConstFaceView>) {
    return getFaceView(it);
  } else {
    static_assert(std::is_same_v<View, ConstFaceVerticesView>,
                  "a face view or a face-vertices view");
    return getFaceVerticesView(it);
  }
}

inline Mesh::Mesh(Mesh&& other) noexcept
    : points_(std::move(other.points_)),
      vertices_(std::move(other.vertices_)),
      faceStarts_(std::move(other.faceStarts_)),
      normals_(std::move(other.normals_)),
      normalsAttribute_(other.normalsAttribute_),
      uvs_(std::move(other.uvs_)),
      uvsAttribute_(other.uvsAttribute_) {
  other.normalsAttribute_ = NOT_PRESENTED;
  other.uvsAttribute_ = NOT_PRESENTED;
}

inline Mesh& Mesh::operator=(const Mesh& other) {
  Mesh copy(other);
  swap(*this, copy);
  return *this;
}

inline Mesh& Mesh::operator=(Mesh&& other) noexcept {
  swap(*this, other);
  return *this;
}

inline void Mesh::assignReusingStorage(const Mesh& other) {
  if (this == &other) return;
  points_ = other.points_;
  vertices_ = other.vertices_;
  faceStarts_ = other.faceStarts_;
  normals_ = other.normals_;
  normalsAttribute_ = other.normalsAttribute_;
  uvs_ = other.uvs_;
  uvsAttribute_ = other.uvsAttribute_;
}

inline void swap(Mesh& a, Mesh& b) noexcept {
  using std::swap;
  swap(a.points_, b.points_);
  swap(a.vertices_, b.vertices_);
  swap(a.faceStarts_, b.faceStarts_);
  swap(a.normals_, b.normals_);
  swap(a.normalsAttribute_, b.normalsAttribute_);
  swap(a.uvs_, b.uvs_);
  swap(a.uvsAttribute_, b.uvsAttribute_);
}

}  // namespace rg
