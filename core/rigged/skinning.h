#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/rigged/bone.h"
#include "core/rigged/geo_node.h"
#include "core/utils/base_exception.h"

// Linear-blend skinning, apart from the class that owns the state (RiggedGeo).
//
// Conventions: GLM column-major matrices, products read right to left (A * B
// applied to a point applies B first), points move as M * (p, 1), directions
// as M * (n, 0). A point p of mesh j influenced by bones k with weights w_k
// moves to  sum_k  G_k * (w_k * O_kj) * (p, 1)  where G_k is the bone's
// global transform and O_kj its offset for mesh j. The templates serve float
// (RiggedGeo) and double (the rigged-geometry solver) on the same rest data.

namespace rg {

class Geo;
class RestLayoutCache;

// A rig whose bones or meshes break its invariants: a weight naming a mesh or
// point that does not exist, a missing offset matrix, normals whose count
// does not match their layout, a face naming a missing point.
class InvalidRigError : public utils::BaseException {
 public:
  using utils::BaseException::BaseException;
};

namespace detail {

// An array that copies of a rest pose share instead of copying it: read
// only, and replaced whole (assignment from a vector) rather than changed.
// Empty by default. Compares by value.
template <typename T>
class SharedArray {
 public:
  using value_type = T;
  using const_iterator = const T*;
  using iterator = const T*;

  SharedArray() = default;
  // Implicit: a vector is taken over as the shared storage (not copied).
  SharedArray(std::vector<T> values)  // NOLINT(google-explicit-constructor)
      : values_(values.empty() ? nullptr
                               : std::make_shared<const std::vector<T>>(std::move(values))) {}

  const std::vector<T>& vector() const { return values_ ? *values_ : none(); }
  std::size_t size() const { return values_ ? values_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T* data() const { return vector().data(); }
  const T& operator[](std::size_t i) const { return (*values_)[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  // Whether both hold the very same storage (a copy of one another).
  bool sharesWith(const SharedArray& other) const {
    return values_ != nullptr && values_ == other.values_;
  }

  friend bool operator==(const SharedArray& a, const SharedArray& b) {
    return a.vector() == b.vector();
  }
  friend bool operator!=(const SharedArray& a, const SharedArray& b) { return !(a == b); }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> nothing;
    return nothing;
  }
  std::shared_ptr<const std::vector<T>> values_;
};

// Rest-pose data prepared once from a geometry and its bones. All "flat"
// indices count over the meshes in order.
struct Untransformed {
  // One influence of one bone on one point.
  struct BoneAffection {
    float weight;
    std::size_t boneIdx;
    glm::mat4 weightedOffset;  // weight * offsets[mesh], every element scaled
  };

  // A compact influence for the batch skinning: `skinIdx` names an entry of
  // `skinOffsets`.
  struct Influence {
    std::uint32_t skinIdx;
    float weight;
  };

  // The influence layout and normal runs below depend only on the bones
  // and the meshes' shapes: copies of a rest pose (rigs read from posed
  // copies of one rig, through a RestLayoutCache) share them (SharedArray).
  std::vector<glm::vec3> points;                       // rest position of every flat point
  std::vector<glm::vec3> normals;                      // every present normal, flat
  SharedArray<std::size_t> normalsEnds;    // per point: end of its run in normalIndices
  SharedArray<std::size_t> normalIndices;  // indices into normals, grouped by point
  // Every point's influences as BoneAffections: affections()[i] lists point
  // i's (empty for a point without influences), ordered by bone index and
  // then by the order of the bone's weight lists, as the batch influences
  // below, from which they are made on access (no storage of their own).
  class PointAffections;
  class Affections;
  Affections affections() const;
  // Influence k of the batch layout as a BoneAffection: its weight, its
  // bone and the weight times the offset as it was when the rest data was
  // built, then scaled by every applyScale since, in order.
  BoneAffection affection(std::size_t k) const;

  // The same influences laid out for the batch skinning: point i's influences
  // are influences[influencesEnds[i - 1] .. influencesEnds[i]) (from 0 for
  // point 0); skinOffsets holds each (bone, mesh) offset matrix that some
  // influence uses, unweighted, and skinBones the bone of each.
  SharedArray<Influence> influences;
  SharedArray<std::size_t> influencesEnds;
  std::vector<glm::mat4> skinOffsets;
  std::vector<std::size_t> skinBones;

  // The offsets as the rest data was built (skinOffsets before any scale)
  // and the factors applied since: the affections' weighted offsets.
  std::vector<glm::mat4> builtOffsets;
  std::vector<float> scales;

  // Multiplies every rest point and the translation (rows 0-2 of column 3) of
  // every offset by `factor`. Normals, weights and bone indices stay.
  void applyScale(float factor);
};

class Untransformed::PointAffections {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BoneAffection;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = BoneAffection;
    iterator(const Untransformed* rest, std::size_t k) : rest_(rest), k_(k) {}
    BoneAffection operator*() const { return rest_->affection(k_); }
    iterator& operator++() {
      ++k_;
      return *this;
    }
    bool operator==(const iterator& o) const { return k_ == o.k_; }
    bool operator!=(const iterator& o) const { return k_ != o.k_; }

   private:
    const Untransformed* rest_;
    std::size_t k_;
  };

  PointAffections(const Untransformed* rest, std::size_t first, std::size_t last)
      : rest_(rest), first_(first), last_(last) {}
  std::size_t size() const { return last_ - first_; }
  bool empty() const { return first_ == last_; }
  BoneAffection operator[](std::size_t k) const { return rest_->affection(first_ + k); }
  iterator begin() const { return {rest_, first_}; }
  iterator end() const { return {rest_, last_}; }

 private:
  const Untransformed* rest_;
  std::size_t first_;
  std::size_t last_;
};

class Untransformed::Affections {
 public:
  explicit Affections(const Untransformed* rest) : rest_(rest) {}
  std::size_t size() const { return rest_->influencesEnds.size(); }  // the points count
  bool empty() const { return rest_->influencesEnds.empty(); }
  PointAffections operator[](std::size_t point) const {
    const auto& ends = rest_->influencesEnds;
    return {rest_, point == 0 ? 0 : ends[point - 1], ends[point]};
  }

 private:
  const Untransformed* rest_;
};

inline Untransformed::Affections Untransformed::affections() const { return Affections(this); }

void swap(Untransformed& a, Untransformed& b) noexcept;

// Documented below.
Untransformed buildUntransformed(const Geo& geo, const std::vector<Bone>& bones,
                                 RestLayoutCache* cache = nullptr);

}  // namespace detail

// The influence layout and normal runs of the last rest data built through
// it, kept with everything they were derived from: every bone's weight
// lists (point indices and weights) and its offsets for the meshes it
// weights, the mesh count, each mesh's point count, normal layout and
// normal count, and the faces of meshes with per-face-vertex normals.
// A build given the cache whose inputs equal those bit for bit (a posed
// copy of the same rig: only points, normals, bone names and local
// transforms differ) shares the stored layout (its large lists are
// SharedArrays; the per-offset lists are copied) instead of counting and
// scattering the influences again, so its rest data is identical to a
// fresh build's. Any other input builds afresh and replaces the stored
// layout (rest data built before keeps the lists it shares). Comparing
// costs a read of the weights; the first build also copies them.
//
// Threads: one cache serves one caller at a time (a node keeps its own).
class RestLayoutCache {
 public:
  RestLayoutCache();
  ~RestLayoutCache();
  RestLayoutCache(const RestLayoutCache&) = delete;
  RestLayoutCache& operator=(const RestLayoutCache&) = delete;

  // Builds that reused the stored layout, and builds that made it afresh.
  std::size_t reuses() const { return reuses_; }
  std::size_t builds() const { return builds_; }
  // Forgets the stored layout (the next build is a fresh one).
  void clear();

  // Counts the builds given this cache that had bones (reusing, fresh or
  // failed) and the calls of clear(): a caller notes it after a build, to
  // know later whether another build came in between.
  std::uint64_t generation() const { return generation_; }
  // The caller's word that the bones of the next build are bit for bit
  // those of the build after which generation() was `generation` (it read
  // them from the same bytes, say). While generation() still has that
  // value, the next build takes the stored layout without comparing the
  // bones; the meshes are compared as always. Any next build uses the
  // promise up. A false promise gives a wrong rest pose: only make it on
  // evidence.
  void promiseSameBones(std::uint64_t generation);

  struct MeshShape;  // what the layout takes from one mesh

 private:
  friend detail::Untransformed detail::buildUntransformed(const Geo&, const std::vector<Bone>&,
                                                          RestLayoutCache*);
  std::vector<Bone> bones_;
  std::vector<MeshShape> meshes_;
  detail::Untransformed layout_;  // points and normals left empty
  bool valid_ = false;
  bool promised_ = false;
  std::uint64_t promisedGeneration_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t reuses_ = 0;
  std::size_t builds_ = 0;
};

namespace detail {

// Prepares the rest data. Without bones the result is empty. Influences are
// ordered by bone index, then by the order of the bone's weight lists. The
// normals of a mesh whose normals are NOT_PRESENTED are ignored even when
// its list is not empty. Throws InvalidRigError (see above); the arguments
// are not changed.
// With a cache, the layout is taken from it when the inputs match the ones
// it holds (RestLayoutCache), else built and stored in it; the result is the
// same either way.
Untransformed buildUntransformed(const Geo& geo, const std::vector<Bone>& bones,
                                 RestLayoutCache* cache);
// Replaces the rest points and the present normals of `rest` by those of
// `geo`, in flat order. Everything else (influences, normal runs) stays: it
// depends only on the bones, the faces and the normal layouts, so `geo` must
// have those of the geometry `rest` was built from (a re-posed copy of it).
void refreshRestPoints(Untransformed& rest, const Geo& geo);

template <typename T>
using Mat4 = glm::mat<4, 4, T, glm::defaultp>;
template <typename T>
using Vec3 = glm::vec<3, T, glm::defaultp>;

// Per-bone results of one pass over the node tree.
template <typename T>
struct BoneTransforms {
  explicit BoneTransforms(std::size_t bonesCount)
      : globals(bonesCount, Mat4<T>(T(1))), globalParents(bonesCount, Mat4<T>(T(1))) {}

  std::vector<Mat4<T>> globals;        // worldFromBone = globalParents[b] * local[b]
  std::vector<Mat4<T>> globalParents;  // the accumulated transform above bone b
};

// Walks `node` and its subtree depth first with `parent` the accumulated
// transform above it. A bone node b (its name in boneIndices, b below the
// local-transform count) records globalParents[b] = parent and
// globals[b] = parent * locals[b]: the bone's local transform replaces the
// node's own transform. Other nodes contribute parent * node.transform().
template <typename T>
void processNode(const GeoNode& node, BoneTransforms<T>& out, Mat4<T> parent,
                 const std::vector<Mat4<T>>& locals,
                 const std::map<std::string, std::size_t>& boneIndices) {
  const auto it = boneIndices.find(node.name());
  Mat4<T> current;
  if (it != boneIndices.end() && it->second < locals.size()) {
    const std::size_t b = it->second;
    out.globalParents[b] = parent;
    current = parent * locals[b];
    out.globals[b] = current;
  } else {
    current = parent * Mat4<T>(node.transform());
  }
  for (std::size_t c = 0; c < node.childrenCount(); ++c)
    processNode(node.child(c), out, current, locals, boneIndices);
}

// Every bone's global and global parent transform for the given local
// transforms (one per bone). Bones no node carries keep the identity; when
// several nodes carry one bone's name, the last in depth-first order wins.
template <typename T>
BoneTransforms<T> calculateGlobalTransforms(const GeoNode& root, const std::vector<Mat4<T>>& locals,
                                            const std::map<std::string, std::size_t>& boneIndices) {
  BoneTransforms<T> out(locals.size());
  processNode(root, out, Mat4<T>(T(1)), locals, boneIndices);
  return out;
}

// The blend matrix of one point: sum_k globals[b_k] * weightedOffset_k (the
// offset widened to T), then element [3][3] set to 1; the identity for a point
// without influences. Weights are not normalised: weights summing to s scale
// the rest pose by s about the origin.
// `List` is any range of Untransformed::BoneAffection (a point's
// Untransformed::affections()[i], or a vector).
template <typename T, typename List>
Mat4<T> getPointTransform(const std::vector<Mat4<T>>& globals, const List& affections) {
  if (affections.empty()) return Mat4<T>(T(1));
  Mat4<T> m(T(0));
  for (const auto& a : affections) m += globals[a.boneIdx] * Mat4<T>(a.weightedOffset);
  m[3][3] = T(1);
  return m;
}

template <typename T>
Mat4<T> getPointTransform(const std::vector<Mat4<T>>& globals,
                          const std::vector<Untransformed::BoneAffection>& affections) {
  return getPointTransform<T, std::vector<Untransformed::BoneAffection>>(globals, affections);
}

// A skinning matrix G_b * O_bj, column-major (element c * 4 + r is column c,
// row r), with row 3 kept at zero: x, y, z of M * (p, 1) never read it, and
// whole aligned columns let the blend run on vector registers.
template <typename T>
struct alignas(16) SkinMatrix {
  T m[16];
};

// The skinning matrices of one pose: one per entry of rest.skinOffsets.
template <typename T>
void computeSkinMatrices(const Untransformed& rest, const std::vector<Mat4<T>>& globals,
                         std::vector<SkinMatrix<T>>& out);

// How the normals of a range of points are laid out for skinPoints.
enum class NormalsLayout {
  None,      // the points own no normals; normalsOut is not touched
  PerPoint,  // point i owns exactly normal normalsBase + (i - first) (a per-point mesh)
  Runs,      // any layout: the points' runs in normalIndices
};

// Batch linear-blend skinning of the flat points [first, last) with the
// matrices of computeSkinMatrices: pointsOut[i - first] receives point i, and
// every normal n the points own is written to normalsOut[n - normalsBase].
// PerPoint must only be given for a range whose runs are that simple (one
// mesh with per-point normals, normalsBase its first flat normal); it only
// saves the index lookups.
// Mathematically the blend of getPointTransform, computed as
// sum_k w_k * (G_k * O_k) instead of sum_k G_k * (w_k * O_k): one 4x4 scale
// and add per influence on vector registers instead of a 4x4 product. Results
// agree up to rounding; in double up to the single-precision rounding of the
// weighted offsets that getPointTransform<double> widens. Points without
// influences keep their rest position and normals.
template <typename T>
void skinPoints(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin,
                std::size_t first, std::size_t last, Vec3<T>* pointsOut, Vec3<T>* normalsOut,
                std::size_t normalsBase, NormalsLayout layout = NormalsLayout::Runs);

// True when every skinning matrix of rest under `globals` is affine: the
// bones' global transforms and the offsets in use all have the bottom row
// (0, 0, 0, 1), exactly. Then every blend matrix is affine too and
// unskinPoints may invert it in closed form.
template <typename T>
bool skinningIsAffine(const Untransformed& rest, const std::vector<Mat4<T>>& globals);

// The inverse of skinPoints over the same layout: point i of [first, last)
// is taken from rest.points[i] as a posed position and moved back through
// the inverse of its blend matrix sum_k w_k * S_k into pointsOut[i - first];
// every normal n it owns is taken from rest.normals[n] as a posed direction
// and written to normalsOut[n - normalsBase]. The blend is affine
// (skinningIsAffine), so its inverse is (A^-1, -A^-1 t) with A^-1 from the
// adjugate of the 3x3 part A. A point without influences, or whose A has a
// zero or non-finite determinant or a non-finite inverse, keeps its given
// position and normals. No allocation.
template <typename T>
void unskinPoints(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin,
                  std::size_t first, std::size_t last, Vec3<T>* pointsOut, Vec3<T>* normalsOut,
                  std::size_t normalsBase, NormalsLayout layout = NormalsLayout::Runs);

extern template bool skinningIsAffine<float>(const Untransformed&, const std::vector<Mat4<float>>&);
extern template void unskinPoints<float>(const Untransformed&,
                                         const std::vector<SkinMatrix<float>>&, std::size_t,
                                         std::size_t, Vec3<float>*, Vec3<float>*, std::size_t,
                                         NormalsLayout);
extern template void computeSkinMatrices<float>(const Untransformed&,
                                                const std::vector<Mat4<float>>&,
                                                std::vector<SkinMatrix<float>>&);
extern template void computeSkinMatrices<double>(const Untransformed&,
                                                 const std::vector<Mat4<double>>&,
                                                 std::vector<SkinMatrix<double>>&);
extern template void skinPoints<float>(const Untransformed&, const std::vector<SkinMatrix<float>>&,
                                       std::size_t, std::size_t, Vec3<float>*, Vec3<float>*,
                                       std::size_t, NormalsLayout);
extern template void skinPoints<double>(const Untransformed&,
                                        const std::vector<SkinMatrix<double>>&, std::size_t,
                                        std::size_t, Vec3<double>*, Vec3<double>*, std::size_t,
                                        NormalsLayout);

}  // namespace detail
}  // namespace rg
