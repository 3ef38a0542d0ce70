#include "core/rigged/skinning.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <Eigen/Core>

#include "core/geo/geo.h"
#include "core/threading/parallel_for.h"

namespace rg {
namespace detail {
namespace {

bool hasNormals(const Mesh& mesh) {
  return mesh.normalsAttribute() == POINT_BASED || mesh.normalsAttribute() == VERTEX_BASED;
}

[[noreturn]] void throwInvalid(const std::string& message) { throw InvalidRigError(message); }

// Everything the rest data indexes by except the weights' point indices:
// every weight names an existing mesh and has an offset; every present normal layout has its count;
// per-face-vertex normals only name existing points.
void checkRig(const Geo& geo, const std::vector<Bone>& bones) {
  const std::size_t meshes = geo.meshesCount();
  for (std::size_t b = 0; b < bones.size(); ++b) {
    const Bone& bone = bones[b];
    for (std::size_t j = 0; j < bone.weights.size(); ++j) {
      if (bone.weights[j].empty()) continue;
      if (j >= meshes)
        throwInvalid("bone '" + bone.name + "' has weights for mesh " + std::to_string(j) +
                     " but the geometry has " + std::to_string(meshes) + " meshes");
      if (j >= bone.offsets.size())
        throwInvalid("bone '" + bone.name + "' has weights for mesh " + std::to_string(j) +
                     " but no offset matrix for it (" + std::to_string(bone.offsets.size()) +
                     " offsets)");
      // Point indices are checked where the influences are counted.
    }
  }
  for (std::size_t j = 0; j < meshes; ++j) {
    const Mesh& mesh = geo.mesh(j);
    if (mesh.normalsAttribute() == POINT_BASED && mesh.normalsCount() != mesh.pointsCount())
      throwInvalid("mesh " + std::to_string(j) + " has " + std::to_string(mesh.normalsCount()) +
                   " per-point normals for " + std::to_string(mesh.pointsCount()) + " points");
    if (mesh.normalsAttribute() == VERTEX_BASED) {
      if (mesh.normalsCount() != mesh.verticesCount())
        throwInvalid("mesh " + std::to_string(j) + " has " + std::to_string(mesh.normalsCount()) +
                     " per-vertex normals for " + std::to_string(mesh.verticesCount()) +
                     " face vertices");
      for (std::size_t f = 0; f < mesh.facesCount(); ++f)
        for (const std::uint32_t q : mesh.face(f))
          if (q >= mesh.pointsCount())
            throwInvalid("mesh " + std::to_string(j) + " face " + std::to_string(f) +
                         " names point " + std::to_string(q) + " of " +
                         std::to_string(mesh.pointsCount()));
    }
  }
}

void scaleTranslation(glm::mat4& m, float factor) {
  m[3][0] *= factor;
  m[3][1] *= factor;
  m[3][2] *= factor;
}

// Visits the normal runs in the order the flat normals are stored:
// visit(flat point index, flat normal index), one call per present normal.
template <class Visit>
void forEachNormalOwner(const Geo& geo, Visit&& visit) {
  std::size_t c = 0;
  for (std::size_t j = 0; j < geo.meshesCount(); ++j) {
    const Mesh& mesh = geo.mesh(j);
    const std::size_t o = geo.cumulativePointsCount(j);
    if (mesh.normalsAttribute() == POINT_BASED) {
      for (std::size_t q = 0; q < mesh.pointsCount(); ++q) visit(o + q, c++);
    } else if (mesh.normalsAttribute() == VERTEX_BASED) {
      for (std::size_t f = 0; f < mesh.facesCount(); ++f)
        for (const std::uint32_t q : mesh.face(f)) visit(o + q, c++);
    }
    // NOT_PRESENTED: the mesh's list, stale or empty, is not part of the rest data.
  }
}

// The batch influences of buildUntransformed, by a counting sort of every
// bone's (point, weight) lists on the flat point; Count holds the counts and
// cursors (32-bit when the influences fit). Throws InvalidRigError for a
// weight naming a point its mesh does not have (checkRig ran before).
template <typename Count>
void buildInfluences(const Geo& geo, const std::vector<Bone>& bones, Untransformed& rest) {
  const std::size_t pointsCount = geo.pointsCount();
  std::vector<Count> cursor(pointsCount, 0);
  for (const Bone& bone : bones)
    for (std::size_t j = 0; j < bone.weights.size(); ++j) {
      if (bone.weights[j].empty()) continue;
      Count* counts = cursor.data() + geo.cumulativePointsCount(j);
      const std::size_t points = geo.mesh(j).pointsCount();
      for (const auto& pw : bone.weights[j]) {
        if (pw.first >= points)
          throwInvalid("bone '" + bone.name + "' weights point " + std::to_string(pw.first) +
                       " of mesh " + std::to_string(j) + ", which has " + std::to_string(points) +
                       " points");
        ++counts[pw.first];
      }
    }
  std::vector<std::size_t> ends(pointsCount);
  std::size_t total = 0;
  for (std::size_t i = 0; i < pointsCount; ++i) {
    const Count count = cursor[i];
    cursor[i] = static_cast<Count>(total);
    ends[i] = total += count;
  }
  std::vector<Untransformed::Influence> built(total);
  Untransformed::Influence* influences = built.data();
  for (std::size_t b = 0; b < bones.size(); ++b) {
    const Bone& bone = bones[b];
    for (std::size_t j = 0; j < bone.weights.size(); ++j) {
      if (bone.weights[j].empty()) continue;
      const auto skinIdx = static_cast<std::uint32_t>(rest.skinOffsets.size());
      rest.skinOffsets.push_back(bone.offsets[j]);
      rest.skinBones.push_back(b);
      Count* next = cursor.data() + geo.cumulativePointsCount(j);
      const auto* list = bone.weights[j].data();
      const std::size_t n = bone.weights[j].size();
      // The writes land all over the influences (bone-major in, point-major
      // out); announcing them a few dozen ahead keeps many misses in flight.
      // A point listed twice by one bone only makes a prefetch miss.
      constexpr std::size_t kAhead = 32;
      for (std::size_t k = 0; k < n; ++k) {
        if (k + kAhead < n) __builtin_prefetch(influences + next[list[k + kAhead].first], 1);
        influences[next[list[k].first]++] = {skinIdx, list[k].second};
      }
    }
  }
  rest.influences = std::move(built);
  rest.influencesEnds = std::move(ends);
  rest.builtOffsets = rest.skinOffsets;
}

bool sameBits(float a, float b) {
  std::uint32_t x;
  std::uint32_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

bool sameBits(const glm::mat4& a, const glm::mat4& b) {
  return std::memcmp(&a, &b, sizeof(glm::mat4)) == 0;
}

// One bone's weight lists bit for bit, and its offsets of every mesh it
// weights. Names and the offsets of meshes without weights do not enter
// the layout.
bool sameBoneInfluences(const Bone& x, const Bone& y) {
  if (x.weights.size() != y.weights.size()) return false;
  for (std::size_t j = 0; j < y.weights.size(); ++j) {
    const auto& wx = x.weights[j];
    const auto& wy = y.weights[j];
    if (wx.size() != wy.size()) return false;
    if (wy.empty()) continue;
    if (j >= x.offsets.size() || j >= y.offsets.size() || !sameBits(x.offsets[j], y.offsets[j]))
      return false;
    for (std::size_t k = 0; k < wy.size(); ++k)
      if (wx[k].first != wy[k].first || !sameBits(wx[k].second, wy[k].second)) return false;
  }
  return true;
}

// Influences from which a comparison or a copy of the layout goes to the
// default pool (a fraction of a millisecond on one thread).
constexpr std::size_t kParallelInfluences = 65536;

// Every bone's, on the default pool for many influences (a bone per job).
bool sameInfluences(const std::vector<Bone>& kept, const std::vector<Bone>& bones) {
  if (kept.size() != bones.size()) return false;
  std::size_t weights = 0;
  for (const Bone& bone : bones)
    for (const auto& list : bone.weights) weights += list.size();
  if (weights < kParallelInfluences || bones.size() < 2) {
    for (std::size_t b = 0; b < bones.size(); ++b)
      if (!sameBoneInfluences(kept[b], bones[b])) return false;
    return true;
  }
  std::vector<char> same(bones.size(), 0);
  cn::threading::parallelFor(bones.size(),
                             [&](std::size_t b) { same[b] = sameBoneInfluences(kept[b], bones[b]); });
  return std::all_of(same.begin(), same.end(), [](char c) { return c != 0; });
}

}  // namespace
}  // namespace detail

struct RestLayoutCache::MeshShape {
  std::size_t points = 0;
  std::size_t normals = 0;
  std::size_t vertices = 0;
  AttributeType normalsAttribute = NOT_PRESENTED;
  // Per-face-vertex normals only: each face's corner count, then all their
  // point indices (the normal runs follow them).
  std::vector<std::uint32_t> faceSizes;
  std::vector<std::uint32_t> faceVertices;

  explicit MeshShape(const Mesh& mesh)
      : points(mesh.pointsCount()),
        normals(mesh.normalsCount()),
        vertices(mesh.verticesCount()),
        normalsAttribute(mesh.normalsAttribute()) {
    if (normalsAttribute != VERTEX_BASED) return;
    faceSizes.reserve(mesh.facesCount());
    faceVertices.reserve(mesh.verticesCount());
    for (std::size_t f = 0; f < mesh.facesCount(); ++f) {
      const auto face = mesh.face(f);
      faceSizes.push_back(static_cast<std::uint32_t>(face.size()));
      faceVertices.insert(faceVertices.end(), face.begin(), face.end());
    }
  }

  bool matches(const Mesh& mesh) const {
    if (mesh.pointsCount() != points || mesh.normalsCount() != normals ||
        mesh.normalsAttribute() != normalsAttribute)
      return false;
    // Faces matter only through per-face-vertex normals: a face split that
    // differs from pose to pose changes nothing else here.
    if (normalsAttribute != VERTEX_BASED) return true;
    if (mesh.verticesCount() != vertices || mesh.facesCount() != faceSizes.size()) return false;
    const std::uint32_t* next = faceVertices.data();
    for (std::size_t f = 0; f < faceSizes.size(); ++f) {
      const auto face = mesh.face(f);
      if (face.size() != faceSizes[f]) return false;
      for (const std::uint32_t q : face)
        if (q != *next++) return false;
    }
    return true;
  }
};

RestLayoutCache::RestLayoutCache() = default;
RestLayoutCache::~RestLayoutCache() = default;

void RestLayoutCache::promiseSameBones(std::uint64_t generation) {
  promised_ = true;
  promisedGeneration_ = generation;
}

void RestLayoutCache::clear() {
  valid_ = false;
  promised_ = false;
  ++generation_;
  bones_.clear();
  meshes_.clear();
  layout_ = detail::Untransformed();
}

namespace detail {
namespace {

bool layoutMatches(const std::vector<RestLayoutCache::MeshShape>& meshes, const Geo& geo) {
  if (meshes.size() != geo.meshesCount()) return false;
  for (std::size_t j = 0; j < meshes.size(); ++j)
    if (!meshes[j].matches(geo.mesh(j))) return false;
  return true;
}

// The layout of `from` into `to`: the large lists are shared (never
// changed in place), the per-offset ones (one entry per bone and mesh,
// changed by applyScale) copied.
void copyLayout(const Untransformed& from, Untransformed& to) {
  to.influences = from.influences;
  to.influencesEnds = from.influencesEnds;
  to.normalsEnds = from.normalsEnds;
  to.normalIndices = from.normalIndices;
  to.skinOffsets = from.skinOffsets;
  to.skinBones = from.skinBones;
  to.builtOffsets = from.builtOffsets;
  to.scales = from.scales;
}

}  // namespace

void Untransformed::applyScale(float factor) {
  for (auto& p : points) p *= factor;
  for (auto& m : skinOffsets) scaleTranslation(m, factor);
  if (!influences.empty()) scales.push_back(factor);
}

Untransformed::BoneAffection Untransformed::affection(std::size_t k) const {
  const Influence& in = influences[k];
  // The same operations, in the same order, as on a stored weighted offset
  // scaled in place by each applyScale.
  glm::mat4 weighted = in.weight * builtOffsets[in.skinIdx];
  for (const float factor : scales) scaleTranslation(weighted, factor);
  return {in.weight, skinBones[in.skinIdx], weighted};
}

void swap(Untransformed& a, Untransformed& b) noexcept {
  using std::swap;
  swap(a.points, b.points);
  swap(a.normals, b.normals);
  swap(a.normalsEnds, b.normalsEnds);
  swap(a.normalIndices, b.normalIndices);
  swap(a.influences, b.influences);
  swap(a.influencesEnds, b.influencesEnds);
  swap(a.skinOffsets, b.skinOffsets);
  swap(a.skinBones, b.skinBones);
  swap(a.builtOffsets, b.builtOffsets);
  swap(a.scales, b.scales);
}

void refreshRestPoints(Untransformed& rest, const Geo& geo) {
  rest.points.clear();
  rest.normals.clear();
  rest.points.reserve(geo.pointsCount());
  std::size_t normalsCount = 0;
  for (std::size_t j = 0; j < geo.meshesCount(); ++j)
    if (hasNormals(geo.mesh(j))) normalsCount += geo.mesh(j).normalsCount();
  rest.normals.reserve(normalsCount);
  for (std::size_t j = 0; j < geo.meshesCount(); ++j) {
    const Mesh& mesh = geo.mesh(j);
    rest.points.insert(rest.points.end(), mesh.pBegin(), mesh.pEnd());
    if (hasNormals(mesh)) rest.normals.insert(rest.normals.end(), mesh.nBegin(), mesh.nEnd());
  }
}

Untransformed buildUntransformed(const Geo& geo, const std::vector<Bone>& bones,
                                 RestLayoutCache* cache) {
  Untransformed rest;
  if (bones.empty()) return rest;
  // A promise holds for the build right after the one it names; bones the
  // caller knows to be those of that build passed its comparison (or were
  // stored by it), so they would pass it again.
  bool promised = false;
  if (cache) {
    promised = cache->promised_ && cache->promisedGeneration_ == cache->generation_;
    cache->promised_ = false;
    ++cache->generation_;
  }
  if (cache && cache->valid_ && layoutMatches(cache->meshes_, geo) &&
      (promised || sameInfluences(cache->bones_, bones))) {
    // The inputs the stored layout was built from, bit for bit: it passed
    // the checks then and is what the build below would make again.
    copyLayout(cache->layout_, rest);
    refreshRestPoints(rest, geo);
    ++cache->reuses_;
    return rest;
  }
  checkRig(geo, bones);

  const std::size_t pointsCount = geo.pointsCount();
  refreshRestPoints(rest, geo);

  // Influences, by bone index and then in the order of the bone's lists; the
  // batch layout gets one unweighted offset per (bone, mesh) pair in use.
  // Counts and cursors are 32-bit while the influences fit (half the cache
  // footprint of the random increments and writes, which dominate).
  std::size_t weightsCount = 0;
  for (const Bone& bone : bones)
    for (const auto& list : bone.weights) weightsCount += list.size();
  if (weightsCount < std::numeric_limits<std::uint32_t>::max())
    buildInfluences<std::uint32_t>(geo, bones, rest);
  else
    buildInfluences<std::size_t>(geo, bones, rest);

  // Normal runs: first their lengths, then the indices in flat point order.
  std::vector<std::size_t> cursor(pointsCount);
  std::vector<std::size_t> runLengths(pointsCount, 0);
  forEachNormalOwner(geo, [&](std::size_t point, std::size_t) { ++runLengths[point]; });
  std::vector<std::size_t> normalsEnds(pointsCount);
  std::size_t total = 0;
  for (std::size_t i = 0; i < pointsCount; ++i) normalsEnds[i] = total += runLengths[i];
  std::vector<std::size_t> normalIndices(total);
  for (std::size_t i = 0; i < pointsCount; ++i) cursor[i] = normalsEnds[i] - runLengths[i];
  forEachNormalOwner(geo, [&](std::size_t point, std::size_t normal) {
    normalIndices[cursor[point]++] = normal;
  });
  rest.normalsEnds = std::move(normalsEnds);
  rest.normalIndices = std::move(normalIndices);
  if (cache) {
    cache->valid_ = false;  // stays so should a copy below fail
    std::vector<RestLayoutCache::MeshShape> meshes;
    meshes.reserve(geo.meshesCount());
    for (std::size_t j = 0; j < geo.meshesCount(); ++j) meshes.emplace_back(geo.mesh(j));
    cache->meshes_.swap(meshes);
    cache->bones_ = bones;
    copyLayout(rest, cache->layout_);
    cache->valid_ = true;
    ++cache->builds_;
  }
  return rest;
}

template <typename T>
void computeSkinMatrices(const Untransformed& rest, const std::vector<Mat4<T>>& globals,
                         std::vector<SkinMatrix<T>>& out) {
  out.resize(rest.skinOffsets.size());
  for (std::size_t u = 0; u < rest.skinOffsets.size(); ++u) {
    const Mat4<T> s = globals[rest.skinBones[u]] * Mat4<T>(rest.skinOffsets[u]);
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 3; ++r) out[u].m[c * 4 + r] = s[c][r];
      out[u].m[c * 4 + 3] = T(0);
    }
  }
}

namespace {

// Calls f with `layout` as a compile-time constant
// (std::integral_constant<NormalsLayout, ...>), so each layout gets its own
// loop.
template <typename F>
void withNormalsLayout(NormalsLayout layout, F&& f) {
  switch (layout) {
    case NormalsLayout::None:
      f(std::integral_constant<NormalsLayout, NormalsLayout::None>{});
      break;
    case NormalsLayout::PerPoint:
      f(std::integral_constant<NormalsLayout, NormalsLayout::PerPoint>{});
      break;
    case NormalsLayout::Runs:
      f(std::integral_constant<NormalsLayout, NormalsLayout::Runs>{});
      break;
  }
}

// The flat arrays of a rest pose and its skin matrices, as the skinning
// loops walk them: points in order, each with its influences (ending at
// influencesEnds[i]) and, by layout, one normal or a run of corner normals
// (ending at normalsEnds[i]).
template <typename T>
struct SkinWalk {
  using Mat = Eigen::Matrix<T, 4, 4>;
  using Skin = Eigen::Map<const Mat, Eigen::Aligned16>;

  SkinWalk(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin)
      : influences(rest.influences.data()),
        influencesEnds(rest.influencesEnds.data()),
        normalsEnds(rest.normalsEnds.data()),
        normalIndices(rest.normalIndices.data()),
        points(rest.points.data()),
        normals(rest.normals.data()),
        matrices(skin.data()) {}

  // Where the influences (k) and the normal runs (n) of point `first` start.
  template <NormalsLayout Layout>
  void start(std::size_t first, std::size_t& k, std::size_t& n) const {
    k = first == 0 ? 0 : influencesEnds[first - 1];
    n = 0;
    if (Layout == NormalsLayout::Runs && first != 0) n = normalsEnds[first - 1];
  }

  // m = sum_k w_k * S_k over the influences [k, kEnd), k < kEnd, on whole
  // columns (row 3 stays zero); k ends at kEnd. Influences are added in
  // pairs: two independent products per step keep the accumulation chain
  // short.
  Mat blend(std::size_t& k, std::size_t kEnd) const {
    const auto weight = [this](std::size_t j) { return static_cast<T>(influences[j].weight); };
    const auto matrix = [this](std::size_t j) { return Skin(matrices[influences[j].skinIdx].m); };
    Mat m = weight(k) * matrix(k);
    for (++k; k + 1 < kEnd; k += 2)
      m.noalias() += weight(k) * matrix(k) + weight(k + 1) * matrix(k + 1);
    if (k < kEnd) {
      m.noalias() += weight(k) * matrix(k);
      ++k;
    }
    return m;
  }

  // Writes the normals of point i, each mapped from its input normal by f:
  // the one at normalsBase + (i - first), or the run of corner normals
  // (n advances along it), stored at their index less normalsBase.
  template <NormalsLayout Layout, typename F>
  void mapNormals(std::size_t i, std::size_t first, std::size_t normalsBase, std::size_t& n,
                  Vec3<T>* normalsOut, F&& f) const {
    if constexpr (Layout == NormalsLayout::PerPoint) {
      normalsOut[i - first] = f(normals[normalsBase + (i - first)]);
    } else if constexpr (Layout == NormalsLayout::Runs) {
      for (const std::size_t nEnd = normalsEnds[i]; n < nEnd; ++n) {
        const std::size_t idx = normalIndices[n];
        normalsOut[idx - normalsBase] = f(normals[idx]);
      }
    }
  }

  const Untransformed::Influence* influences;
  const std::size_t* influencesEnds;
  const std::size_t* normalsEnds;
  const std::size_t* normalIndices;
  const glm::vec3* points;
  const glm::vec3* normals;
  const SkinMatrix<T>* matrices;
};

template <typename T, NormalsLayout Layout>
void skinPointsImpl(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin,
                    std::size_t first, std::size_t last, Vec3<T>* pointsOut, Vec3<T>* normalsOut,
                    std::size_t normalsBase) {
  using Mat = typename SkinWalk<T>::Mat;
  using Vec = Eigen::Matrix<T, 4, 1>;
  const SkinWalk<T> walk(rest, skin);
  std::size_t k = 0;
  std::size_t n = 0;
  walk.template start<Layout>(first, k, n);
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t kEnd = walk.influencesEnds[i];
    const glm::vec3& p = walk.points[i];
    if (k == kEnd) {  // no influence: the blend is the identity
      pointsOut[i - first] = Vec3<T>(p);
      walk.template mapNormals<Layout>(i, first, normalsBase, n, normalsOut,
                                       [](const glm::vec3& v) { return Vec3<T>(v); });
      continue;
    }
    const Mat m = walk.blend(k, kEnd);
    Vec r = m.col(0) * T(p.x) + m.col(1) * T(p.y) + m.col(2) * T(p.z) + m.col(3);
    pointsOut[i - first] = Vec3<T>(r(0), r(1), r(2));
    const auto skinNormal = [&m, &r](const glm::vec3& v) {
      r = m.col(0) * T(v.x) + m.col(1) * T(v.y) + m.col(2) * T(v.z);
      return Vec3<T>(r(0), r(1), r(2));
    };
    walk.template mapNormals<Layout>(i, first, normalsBase, n, normalsOut, skinNormal);
  }
}

// Four float lanes (GCC/Clang vector extension: SSE on x86-64) and the
// lane masks their comparisons give (all bits set where true).
using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));
constexpr int kLanes = 4;

// Lanes A, B, C, D of the eight lanes of x then y.
template <int A, int B, int C, int D>
Lanes shuffle(Lanes x, Lanes y) {
#if defined(__clang__)
  return __builtin_shufflevector(x, y, A, B, C, D);
#else
  return __builtin_shuffle(x, y, LaneMask{A, B, C, D});
#endif
}

// Lanes holding finite values: x - x is 0 exactly then, NaN otherwise.
LaneMask finiteLanes(Lanes x) { return (x - x) == Lanes{0, 0, 0, 0}; }

// The inverse skinning of points [first, first + count), count <= kLanes,
// one point per lane. Each point's blend comes from SkinWalk::blend as in
// the forward direction; the 3x3 inverse by cofactors and the rest point
// then run on all lanes at once, with every lane computing exactly the
// scalar expressions (the same operations in the same order: bit for bit
// the point-by-point result). Lanes without influences, or whose inverse
// fails (det zero or non-finite, a non-finite entry or point), keep the
// posed point and normals.
template <NormalsLayout Layout>
void unskinLanes(const SkinWalk<float>& walk, std::size_t first, std::size_t count,
                 std::size_t outFirst, std::size_t& k, std::size_t& n, glm::vec3* pointsOut,
                 glm::vec3* normalsOut, std::size_t normalsBase) {
  using Mat = SkinWalk<float>::Mat;
  // The lanes' blends, column-major as Eigen stores them (whole columns
  // written and read, so loads see the stores directly). A lane without
  // influences (or past `count`) holds the identity: its values stay
  // finite and are never used.
  alignas(16) float blends[kLanes][16];
  alignas(16) float posed[3][kLanes] = {};
  LaneMask blended{0, 0, 0, 0};
  for (std::size_t l = 0; l < kLanes; ++l) {
    Eigen::Map<Mat, Eigen::Aligned16> m(blends[l]);
    const std::size_t i = first + l;
    const std::size_t kEnd = l < count ? walk.influencesEnds[i] : k;
    if (l < count) {
      const glm::vec3& p = walk.points[i];
      posed[0][l] = p.x;
      posed[1][l] = p.y;
      posed[2][l] = p.z;
    }
    if (k == kEnd) {
      m.setIdentity();
      continue;
    }
    m = walk.blend(k, kEnd);
    blended[l] = -1;
  }
  // Column c of every lane's blend, transposed: row r of the result holds
  // element (r, c) of lanes 0 to 3.
  const auto column = [&blends](int c, Lanes (&rows)[4]) {
    for (int l = 0; l < kLanes; ++l) std::memcpy(&rows[l], blends[l] + 4 * c, sizeof(Lanes));
    const Lanes lo01 = shuffle<0, 4, 1, 5>(rows[0], rows[1]);
    const Lanes lo23 = shuffle<0, 4, 1, 5>(rows[2], rows[3]);
    const Lanes hi01 = shuffle<2, 6, 3, 7>(rows[0], rows[1]);
    const Lanes hi23 = shuffle<2, 6, 3, 7>(rows[2], rows[3]);
    rows[0] = shuffle<0, 1, 4, 5>(lo01, lo23);
    rows[1] = shuffle<2, 3, 6, 7>(lo01, lo23);
    rows[2] = shuffle<0, 1, 4, 5>(hi01, hi23);
    rows[3] = shuffle<2, 3, 6, 7>(hi01, hi23);
  };
  Lanes c0[4], c1[4], c2[4], c3[4];
  column(0, c0);
  column(1, c1);
  column(2, c2);
  column(3, c3);
  const Lanes a00 = c0[0], a10 = c0[1], a20 = c0[2];
  const Lanes a01 = c1[0], a11 = c1[1], a21 = c1[2];
  const Lanes a02 = c2[0], a12 = c2[1], a22 = c2[2];
  const Lanes t0 = c3[0], t1 = c3[1], t2 = c3[2];
  Lanes px, py, pz;
  std::memcpy(&px, posed[0], sizeof(Lanes));
  std::memcpy(&py, posed[1], sizeof(Lanes));
  std::memcpy(&pz, posed[2], sizeof(Lanes));
  // Cofactors of A: inv = adj(A) / det(A); r[row][col] of the inverse.
  const Lanes c00 = a11 * a22 - a12 * a21;
  const Lanes c01 = a12 * a20 - a10 * a22;
  const Lanes c02 = a10 * a21 - a11 * a20;
  const Lanes det = a00 * c00 + a01 * c01 + a02 * c02;
  const Lanes zero{0, 0, 0, 0};
  const LaneMask detUsable = (det != zero) & finiteLanes(det);
  // Lanes whose det is not usable divide by 1 instead (never used).
  const Lanes s = Lanes{1, 1, 1, 1} / (detUsable ? det : Lanes{1, 1, 1, 1});
  Lanes r[3][3];
  r[0][0] = c00 * s;
  r[0][1] = (a02 * a21 - a01 * a22) * s;
  r[0][2] = (a01 * a12 - a02 * a11) * s;
  r[1][0] = c01 * s;
  r[1][1] = (a00 * a22 - a02 * a20) * s;
  r[1][2] = (a02 * a10 - a00 * a12) * s;
  r[2][0] = c02 * s;
  r[2][1] = (a01 * a20 - a00 * a21) * s;
  r[2][2] = (a00 * a11 - a01 * a10) * s;
  const Lanes tx = px - t0, ty = py - t1, tz = pz - t2;
  const Lanes qx = r[0][0] * tx + r[0][1] * ty + r[0][2] * tz;
  const Lanes qy = r[1][0] * tx + r[1][1] * ty + r[1][2] * tz;
  const Lanes qz = r[2][0] * tx + r[2][1] * ty + r[2][2] * tz;
  LaneMask usable = blended & detUsable & finiteLanes(qx) & finiteLanes(qy) & finiteLanes(qz);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) usable &= finiteLanes(r[a][b]);

  for (std::size_t l = 0; l < count; ++l) {
    const std::size_t i = first + l;
    const bool invertible = usable[l] != 0;
    pointsOut[i - outFirst] =
        invertible ? glm::vec3(qx[l], qy[l], qz[l]) : glm::vec3(px[l], py[l], pz[l]);
    const float r00 = r[0][0][l], r01 = r[0][1][l], r02 = r[0][2][l];
    const float r10 = r[1][0][l], r11 = r[1][1][l], r12 = r[1][2][l];
    const float r20 = r[2][0][l], r21 = r[2][1][l], r22 = r[2][2][l];
    const auto unskinNormal = [&](const glm::vec3& v) {
      if (!invertible) return v;
      return glm::vec3(r00 * v.x + r01 * v.y + r02 * v.z, r10 * v.x + r11 * v.y + r12 * v.z,
                       r20 * v.x + r21 * v.y + r22 * v.z);
    };
    walk.template mapNormals<Layout>(i, outFirst, normalsBase, n, normalsOut, unskinNormal);
  }
}

template <typename T, NormalsLayout Layout>
void unskinPointsImpl(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin,
                      std::size_t first, std::size_t last, Vec3<T>* pointsOut,
                      Vec3<T>* normalsOut, std::size_t normalsBase) {
  static_assert(std::is_same_v<T, float>, "the lanes are single precision");
  const SkinWalk<T> walk(rest, skin);  // points and normals here are posed
  std::size_t k = 0;
  std::size_t n = 0;
  walk.template start<Layout>(first, k, n);
  for (std::size_t i = first; i < last; i += kLanes) {
    const std::size_t count = std::min<std::size_t>(kLanes, last - i);
    unskinLanes<Layout>(walk, i, count, first, k, n, pointsOut, normalsOut, normalsBase);
  }
}

}  // namespace

template <typename T>
bool skinningIsAffine(const Untransformed& rest, const std::vector<Mat4<T>>& globals) {
  const auto affine = [](const auto& m) {
    return m[0][3] == 0 && m[1][3] == 0 && m[2][3] == 0 && m[3][3] == 1;
  };
  for (std::size_t u = 0; u < rest.skinOffsets.size(); ++u)
    if (!affine(rest.skinOffsets[u]) || !affine(globals[rest.skinBones[u]])) return false;
  return true;
}

template <typename T>
void unskinPoints(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin,
                  std::size_t first, std::size_t last, Vec3<T>* pointsOut, Vec3<T>* normalsOut,
                  std::size_t normalsBase, NormalsLayout layout) {
  withNormalsLayout(layout, [&](auto constantLayout) {
    constexpr NormalsLayout kLayout = decltype(constantLayout)::value;
    unskinPointsImpl<T, kLayout>(rest, skin, first, last, pointsOut, normalsOut, normalsBase);
  });
}

template bool skinningIsAffine<float>(const Untransformed&, const std::vector<Mat4<float>>&);
template void unskinPoints<float>(const Untransformed&, const std::vector<SkinMatrix<float>>&,
                                  std::size_t, std::size_t, Vec3<float>*, Vec3<float>*,
                                  std::size_t, NormalsLayout);

template <typename T>
void skinPoints(const Untransformed& rest, const std::vector<SkinMatrix<T>>& skin,
                std::size_t first, std::size_t last, Vec3<T>* pointsOut, Vec3<T>* normalsOut,
                std::size_t normalsBase, NormalsLayout layout) {
  withNormalsLayout(layout, [&](auto constantLayout) {
    constexpr NormalsLayout kLayout = decltype(constantLayout)::value;
    skinPointsImpl<T, kLayout>(rest, skin, first, last, pointsOut, normalsOut, normalsBase);
  });
}

template void computeSkinMatrices<float>(const Untransformed&, const std::vector<Mat4<float>>&,
                                         std::vector<SkinMatrix<float>>&);
template void computeSkinMatrices<double>(const Untransformed&, const std::vector<Mat4<double>>&,
                                          std::vector<SkinMatrix<double>>&);
template void skinPoints<float>(const Untransformed&, const std::vector<SkinMatrix<float>>&,
                                std::size_t, std::size_t, Vec3<float>*, Vec3<float>*, std::size_t,
                                NormalsLayout);
template void skinPoints<double>(const Untransformed&, const std::vector<SkinMatrix<double>>&,
                                 std::size_t, std::size_t, Vec3<double>*, Vec3<double>*,
                                 std::size_t, NormalsLayout);

// The templates defined in the header, compiled once for both precisions.
template struct BoneTransforms<float>;
template struct BoneTransforms<double>;
template void processNode<float>(const GeoNode&, BoneTransforms<float>&, Mat4<float>,
                                 const std::vector<Mat4<float>>&,
                                 const std::map<std::string, std::size_t>&);
template void processNode<double>(const GeoNode&, BoneTransforms<double>&, Mat4<double>,
                                  const std::vector<Mat4<double>>&,
                                  const std::map<std::string, std::size_t>&);
template BoneTransforms<float> calculateGlobalTransforms<float>(
    const GeoNode&, const std::vector<Mat4<float>>&, const std::map<std::string, std::size_t>&);
template BoneTransforms<double> calculateGlobalTransforms<double>(
    const GeoNode&, const std::vector<Mat4<double>>&, const std::map<std::string, std::size_t>&);

}  // namespace detail
}  // namespace rg
