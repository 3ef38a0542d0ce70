#include "core/rigged/rigged_geo.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "core/geo/mesh_builder.h"
#include "core/geo/surface_point.h"
#include "core/math/finite.h"
#include "core/math/geometry_math.h"
#include "core/threading/parallel_for_with_caller.h"

namespace rg {
namespace {

bool hasNormals(const Mesh& mesh) {
  return mesh.normalsAttribute() == POINT_BASED || mesh.normalsAttribute() == VERTEX_BASED;
}

void scaleTranslation(glm::mat4& m, float factor) {
  m[3][0] *= factor;
  m[3][1] *= factor;
  m[3][2] *= factor;
}

void scaleNodeTree(GeoNode& node, float factor) {
  scaleTranslation(node.transform(), factor);
  for (std::size_t c = 0; c < node.childrenCount(); ++c) scaleNodeTree(node.child(c), factor);
}

// A mesh whose normals or uvs are NOT_PRESENTED may still carry the list it
// had before (the builder keeps it); walks over all normals or uvs of the
// geometry would count it and shift every later mesh. Rebuilding the mesh
// from its present parts drops such lists; points and faces stay, so the
// cumulative counts stay valid.
Geo withoutStaleAttributes(Geo geo) {
  for (std::size_t j = 0; j < geo.meshesCount(); ++j) {
    Mesh& mesh = geo.mesh(j);
    if ((mesh.normalsAttribute() == NOT_PRESENTED && mesh.normalsCount() != 0) ||
        (mesh.uvsAttribute() == NOT_PRESENTED && mesh.uvsCount() != 0))
      mesh = MeshBuilder(mesh, MeshBuilder::COPY_ALL).mesh();
  }
  return geo;
}

bool sameMatrix(const glm::mat4& a, const glm::mat4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!(a[c][r] == b[c][r])) return false;
  return true;
}

glm::mat4 invertOrIdentity(const glm::mat4& m) {
  const float det = glm::determinant(m);
  if (!(det != 0.0f) || !std::isfinite(det)) return glm::mat4(1.0f);
  const glm::mat4 inv = glm::inverse(m);
  return math::allFinite(inv) ? inv : glm::mat4(1.0f);
}

bool isBone(const GeoNode& node, const std::map<std::string, std::size_t>& boneIndices) {
  return boneIndices.count(node.name()) != 0;
}

// fn(begin, end) over consecutive chunks of [first, last), on the default
// pool when the range holds more than one chunk of at least minChunk (the
// calling thread takes the first chunk). Chunks write disjoint results, so
// the outcome does not depend on the thread count.
template <class Fn>
void forChunks(std::size_t first, std::size_t last, std::size_t minChunk, const Fn& fn) {
  const std::size_t n = last - first;
  const std::size_t chunks = std::min<std::size_t>(cn::threading::CONCURRENCY_LEVEL,
                                                   n / std::max<std::size_t>(minChunk, 1));
  if (chunks <= 1) {
    fn(first, last);
    return;
  }
  cn::threading::parallelForWithCaller(
      chunks, [&](std::size_t c) { fn(first + n * c / chunks, first + n * (c + 1) / chunks); });
}

// Points per chunk of the inverse skinning of a rebuild (some hundred
// microseconds each). The forward skinning of a pose change stays on the
// calling thread: it takes about a millisecond for 100k points, less than
// waking pool workers costs when other work keeps the cores busy.
constexpr std::size_t kUnskinChunk = 16384;

// The list of a rig without bones, shared by all of them.
const SharedBones& noBones() {
  static const SharedBones empty = std::make_shared<const std::vector<Bone>>();
  return empty;
}

SharedBones orNoBones(SharedBones bones) { return bones ? std::move(bones) : noBones(); }

}  // namespace

RiggedGeo::RiggedGeo() : bones_(noBones()) {}

RiggedGeo::RiggedGeo(Geo geo, std::vector<Bone> bones, GeoNode nodesTree,
                     std::vector<glm::mat4> localTransforms, bool geoIsTransformed,
                     RestLayoutCache* layoutCache)
    : RiggedGeo(Shared{}, std::move(geo),
                std::make_shared<const std::vector<Bone>>(std::move(bones)), std::move(nodesTree),
                std::move(localTransforms), geoIsTransformed, layoutCache) {}

RiggedGeo RiggedGeo::sharingBones(Geo geo, SharedBones bones, GeoNode nodesTree,
                                  std::vector<glm::mat4> localTransforms, bool geoIsTransformed,
                                  RestLayoutCache* layoutCache) {
  return RiggedGeo(Shared{}, std::move(geo), std::move(bones), std::move(nodesTree),
                   std::move(localTransforms), geoIsTransformed, layoutCache);
}

RiggedGeo::RiggedGeo(Shared, Geo geo, SharedBones bones, GeoNode nodesTree,
                     std::vector<glm::mat4> localTransforms, bool geoIsTransformed,
                     RestLayoutCache* layoutCache)
    : transformed_(withoutStaleAttributes(std::move(geo))),
      boneTransforms_(bones ? bones->size() : 0),
      changed_(bones && !bones->empty()),
      untransformed_(detail::buildUntransformed(transformed_, bones ? *bones : *noBones(),
                                                layoutCache)),
      localTransforms_(std::move(localTransforms)),
      bones_(orNoBones(std::move(bones))),
      nodesTree_(std::move(nodesTree)) {
  const std::vector<Bone>& list = *bones_;
  for (std::size_t i = 0; i < list.size(); ++i) boneIndices_.emplace(list[i].name, i);
  bonesForest_ = buildBonesForest(boneIndices_, nodesTree_);
  localTransforms_.resize(list.size(), glm::mat4(1.0f));
  if (!list.empty() && geoIsTransformed) {
    // Only the points and normals move into the rest data: the influences
    // stay as built.
    skinGeo(/*inverse=*/true, &untransformed_);
  }
}

RiggedGeo::RiggedGeo(const RiggedGeo& other) = default;

RiggedGeo::RiggedGeo(RiggedGeo&& other) : RiggedGeo() { swap(other); }

RiggedGeo& RiggedGeo::operator=(const RiggedGeo& other) {
  RiggedGeo copy(other);
  swap(copy);
  return *this;
}

RiggedGeo& RiggedGeo::operator=(RiggedGeo&& other) noexcept {
  swap(other);
  return *this;
}

RiggedGeo::~RiggedGeo() = default;

void RiggedGeo::swap(RiggedGeo& other) noexcept {
  using std::swap;
  swap(transformed_, other.transformed_);
  swap(boneTransforms_.globals, other.boneTransforms_.globals);
  swap(boneTransforms_.globalParents, other.boneTransforms_.globalParents);
  swap(changed_, other.changed_);
  detail::swap(untransformed_, other.untransformed_);
  swap(localTransforms_, other.localTransforms_);
  swap(bones_, other.bones_);
  swap(boneIndices_, other.boneIndices_);
  nodesTree_.swap(other.nodesTree_);
  swap(bonesForest_, other.bonesForest_);
}

const Geo& RiggedGeo::transformed() const {
  recalculateTransformsIfRequired();
  return transformed_;
}

const glm::mat4& RiggedGeo::globalTransform(std::size_t boneIdx) const {
  recalculateTransformsIfRequired();
  return boneTransforms_.globals[boneIdx];
}

const glm::mat4& RiggedGeo::globalParentTransform(std::size_t boneIdx) const {
  recalculateTransformsIfRequired();
  return boneTransforms_.globalParents[boneIdx];
}

std::size_t RiggedGeo::pointBoneAffectionsCount(std::size_t flatPointIdx) const {
  if (bones_->empty()) return 0;
  return untransformed_.affections()[flatPointIdx].size();
}

PointBoneAffection RiggedGeo::pointBoneAffection(std::size_t flatPointIdx, std::size_t k) const {
  const std::size_t first = flatPointIdx == 0 ? 0 : untransformed_.influencesEnds[flatPointIdx - 1];
  const detail::Untransformed::Influence& in = untransformed_.influences[first + k];
  return PointBoneAffection(in.weight, untransformed_.skinBones[in.skinIdx]);
}

template <typename T>
detail::Vec3<T> RiggedGeo::transformedPoint(std::size_t flatPointIdx,
                                            const std::vector<detail::Mat4<T>>& globals) const {
  if (bones_->empty()) return detail::Vec3<T>(transformed_.point(flatPointIdx));
  const detail::Mat4<T> m =
      detail::getPointTransform<T>(globals, untransformed_.affections()[flatPointIdx]);
  const glm::vec<4, T, glm::defaultp> v =
      m * glm::vec<4, T, glm::defaultp>(detail::Vec3<T>(untransformed_.points[flatPointIdx]), T(1));
  return detail::Vec3<T>(math::roundToFloat(v.x), math::roundToFloat(v.y), math::roundToFloat(v.z));
}

template detail::Vec3<float> RiggedGeo::transformedPoint<float>(
    std::size_t, const std::vector<detail::Mat4<float>>&) const;
template detail::Vec3<double> RiggedGeo::transformedPoint<double>(
    std::size_t, const std::vector<detail::Mat4<double>>&) const;

bool RiggedGeo::setLocalTransform(std::size_t boneIdx, const glm::mat4& localTransform) {
  if (sameMatrix(localTransforms_[boneIdx], localTransform)) return false;
  localTransforms_[boneIdx] = localTransform;
  changed_ = true;
  return true;
}

void RiggedGeo::recalculateTransformsIfRequired() const {
  if (!changed_) return;
  doReacalculateGeo(/*inverse=*/false);
  changed_ = false;
}

void RiggedGeo::recalculateGlobalTransforms() const {
  boneTransforms_ =
      detail::calculateGlobalTransforms<float>(nodesTree_, localTransforms_, boneIndices_);
}

void RiggedGeo::doReacalculateGeo(bool inverse) const { skinGeo(inverse, nullptr); }

void RiggedGeo::skinGeo(bool inverse, detail::Untransformed* restOut) const {
  recalculateGlobalTransforms();
  if (bones_->empty()) {
    if (restOut) detail::refreshRestPoints(*restOut, transformed_);
    return;
  }
  const detail::Untransformed& rest = untransformed_;

  const bool batch = !inverse || detail::skinningIsAffine<float>(rest, boneTransforms_.globals);
  if (batch) {
    // Affine blends (every rig read from a file): the batch layout, and in
    // the inverse direction the closed-form inverse of each point's blend.
    std::vector<detail::SkinMatrix<float>> skin;
    detail::computeSkinMatrices<float>(rest, boneTransforms_.globals, skin);
    std::size_t normalsBase = 0;
    for (std::size_t j = 0; j < transformed_.meshesCount(); ++j) {
      Mesh& mesh = transformed_.mesh(j);
      const std::size_t first = transformed_.cumulativePointsCount(j);
      const std::size_t count = mesh.pointsCount();
      const bool normals = hasNormals(mesh) && mesh.normalsCount() != 0;
      if (count != 0) {
        const detail::NormalsLayout layout = !normals ? detail::NormalsLayout::None
                                             : mesh.normalsAttribute() == POINT_BASED
                                                 ? detail::NormalsLayout::PerPoint
                                                 : detail::NormalsLayout::Runs;
        glm::vec3* points = &mesh.point(0);
        glm::vec3* meshNormals = normals ? &mesh.normal(0) : nullptr;
        const bool perPoint = layout == detail::NormalsLayout::PerPoint;
        const std::size_t chunk = inverse ? kUnskinChunk : count;
        forChunks(first, first + count, chunk, [&](std::size_t begin, std::size_t end) {
          // Per-point normals are addressed from the chunk's first point,
          // runs by their flat index.
          const std::size_t shift = begin - first;
          glm::vec3* normalsOut = meshNormals && perPoint ? meshNormals + shift : meshNormals;
          const std::size_t base = perPoint ? normalsBase + shift : normalsBase;
          if (inverse)
            detail::unskinPoints<float>(rest, skin, begin, end, points + shift, normalsOut, base,
                                        layout);
          else
            detail::skinPoints<float>(rest, skin, begin, end, points + shift, normalsOut, base,
                                      layout);
          if (!restOut) return;
          // The chunk's own points and the normals they own (each normal has
          // one owner), read above and no more by any chunk: now the rest.
          std::copy(points + shift, points + shift + (end - begin), &restOut->points[begin]);
          if (!meshNormals) return;
          if (perPoint) {
            std::copy(normalsOut, normalsOut + (end - begin), &restOut->normals[base]);
            return;
          }
          for (std::size_t n = begin == 0 ? 0 : rest.normalsEnds[begin - 1];
               n < rest.normalsEnds[end - 1]; ++n) {
            const std::size_t idx = rest.normalIndices[n];
            restOut->normals[idx] = meshNormals[idx - normalsBase];
          }
        });
      }
      if (normals) normalsBase += mesh.normalsCount();
    }
    return;
  }

  // Projective blends: back into the rest pose through the general 4x4
  // inverse of every point's blend matrix. A blend that cannot be inverted
  // (all weights 0, a degenerate offset) has no rest position to offer; the
  // point keeps the given one instead of becoming NaN.
  std::size_t normalsBase = 0;
  for (std::size_t j = 0; j < transformed_.meshesCount(); ++j) {
    Mesh& mesh = transformed_.mesh(j);
    const std::size_t first = transformed_.cumulativePointsCount(j);
    const bool normals = hasNormals(mesh);
    for (std::size_t q = 0; q < mesh.pointsCount(); ++q) {
      const std::size_t i = first + q;
      const glm::mat4 m = invertOrIdentity(
          detail::getPointTransform<float>(boneTransforms_.globals, rest.affections()[i]));
      mesh.point(q) = glm::vec3(m * glm::vec4(rest.points[i], 1.0f));
      for (std::size_t n = i == 0 ? 0 : rest.normalsEnds[i - 1]; n < rest.normalsEnds[i]; ++n) {
        const std::size_t idx = rest.normalIndices[n];
        mesh.normal(idx - normalsBase) = glm::vec3(m * glm::vec4(rest.normals[idx], 0.0f));
      }
    }
    if (normals) normalsBase += mesh.normalsCount();
  }
  if (restOut) detail::refreshRestPoints(*restOut, transformed_);
}

void RiggedGeo::applyScale(float factor, ScaledBonesCache* scaledBones) {
  if (factor == 1.0f) return;
  // The scaled bones first: the only step here that allocates.
  if (!bones_->empty()) {
    // The cache holds the list it scaled, so no other list can have its
    // address while the cache names it. A NaN factor never matches.
    if (scaledBones && scaledBones->from_ == bones_ && scaledBones->factor_ == factor) {
      bones_ = scaledBones->to_;
      ++scaledBones->reuses_;
    } else {
      auto scaled = std::make_shared<std::vector<Bone>>(*bones_);
      for (auto& bone : *scaled)
        for (auto& m : bone.offsets) scaleTranslation(m, factor);
      SharedBones from = std::move(bones_);
      bones_ = std::move(scaled);
      if (scaledBones) {
        scaledBones->from_ = std::move(from);
        scaledBones->to_ = bones_;
        scaledBones->factor_ = factor;
        ++scaledBones->scales_;
      }
    }
  }
  transformed_.applyScale(factor);
  untransformed_.applyScale(factor);
  for (auto& m : localTransforms_) scaleTranslation(m, factor);
  scaleNodeTree(nodesTree_, factor);
  // The cached global transforms still carry the old translations; the next
  // query recomputes them (and the skinning, which gives the scaled points).
  if (!bones_->empty()) changed_ = true;
}

void RiggedGeo::optimizeNodesTree() {
  detail::collapseNonBoneNodes(nodesTree_, boneIndices_);
  detail::removeNonBoneLeaves(nodesTree_, boneIndices_);
}

std::vector<bool> getAffectedBones(const std::vector<SurfacePoint>& surfacePoints,
                                   const RiggedGeo& riggedGeo) {
  std::vector<bool> marks(riggedGeo.bonesCount(), false);
  if (marks.empty()) return marks;
  const std::size_t points = riggedGeo.untransformed().points.size();
  for (const SurfacePoint& sp : surfacePoints) {
    for (const std::size_t idx : sp.pointIdxs) {
      if (idx >= points) continue;  // not a point of this geometry: moves nothing
      const std::size_t n = riggedGeo.pointBoneAffectionsCount(idx);
      for (std::size_t k = 0; k < n; ++k)
        marks[riggedGeo.pointBoneAffection(idx, k).boneIdx] = true;
    }
  }
  for (const BonesTree& root : riggedGeo.bonesForest()) getAffectedBonesRec(root, marks);
  return marks;
}

bool getAffectedBonesRec(const BonesTree& tree, std::vector<bool>& marks) {
  const std::size_t b = tree.boneIdx();
  for (std::size_t c = 0; c < tree.childrenCount(); ++c)
    if (getAffectedBonesRec(tree.child(c), marks)) marks[b] = true;
  return marks[b];
}

namespace detail {

void collapseNonBoneNodes(GeoNode& node, const std::map<std::string, std::size_t>& boneIndices) {
  // Fold single non-bone children into the node for as long as the chain
  // lasts; the folded child is discarded, so its children are taken over
  // rather than copied.
  while (node.children_.size() == 1 && !isBone(node, boneIndices) &&
         !isBone(*node.children_.front(), boneIndices)) {
    const boost::shared_ptr<GeoNode> child = node.children_.front();
    std::vector<boost::shared_ptr<GeoNode>> grandchildren;
    grandchildren.swap(child->children_);
    node.transform_ = node.transform_ * child->transform_;
    node.children_.swap(grandchildren);  // `child` is released with the old list
  }
  for (auto& child : node.children_) collapseNonBoneNodes(*child, boneIndices);
}

void removeNonBoneLeaves(GeoNode& node, const std::map<std::string, std::size_t>& boneIndices) {
  std::vector<boost::shared_ptr<GeoNode>> kept;
  kept.reserve(node.children_.size());
  for (auto& child : node.children_) {
    // Decided before the child's own pass: only leaves of the tree as it was.
    if (child->childrenCount() == 0 && !isBone(*child, boneIndices)) continue;
    removeNonBoneLeaves(*child, boneIndices);
    kept.push_back(child);
  }
  node.children_.swap(kept);
}

}  // namespace detail
}  // namespace rg
