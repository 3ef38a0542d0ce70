// Linear-blend skinning of a 20k-point mesh with 50 bones and 4 influences
// per point, float and double (argument 32 or 64), beside a plain Eigen
// linear-blend loop over the same rig.
//
// Ours, float: a bone change followed by RiggedGeo::transformed() (node-tree
// pass, skinning matrices, points and per-point normals written into the
// geometry). Ours, double: the same work through the templates the solver
// uses (calculateGlobalTransforms<double>, computeSkinMatrices<double>,
// skinPoints<double>). The peer: bone globals from parent indices, one
// skinning matrix per bone, then per point M = sum w_k S_k applied to the
// point and its normal.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <glm/gtc/matrix_transform.hpp>

#include "bench/support/ratios.h"
#include "core/geo/geo.h"
#include "core/geo/mesh_builder.h"
#include "core/math/geometry_math.h"
#include "core/rigged/rigged_geo.h"
#include "core/rigged/skinning.h"

namespace {

constexpr int kGridX = 200;
constexpr int kGridY = 100;  // 20k points
constexpr int kBones = 50;
// Must not exceed kBones: makeScene draws this many different bones for a point and redraws on a
// repeat, so a larger value would never finish.
constexpr int kInfluences = 4;

// A fixed pseudo-random sequence, the same on every machine.
struct Lcg {
  // The whole generator state; equal seeds give equal sequences.
  std::uint64_t s;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 53 bits, as many as a double's mantissa holds, and scales them by 2^-53, so
    // the result lies in [0, 1) and is never 1.
    return double(s >> 11) * 0x1.0p-53;
  }
  float in(float lo, float hi) { return lo + float(next()) * (hi - lo); }
};

// One rig in the two forms the sides need: bones with weight lists plus a node tree for RiggedGeo,
// parent indices plus per-point influences for the peer. Vectors over bones share one bone
// numbering, and pointBones and pointWeights follow the mesh's point order.
struct Scene {
  rg::Geo geo;
  std::vector<rg::Bone> bones;
  rg::GeoNode root{"root", glm::mat4(1.0f)};
  std::vector<glm::mat4> restLocals, posedLocalsA, posedLocalsB;
  // The root bone has -1; any other parent has a smaller index than its child.
  std::vector<int> parents;  // for the peer
  // Per point: bone indices and weights (the same as the bones' lists).
  std::vector<std::array<int, kInfluences>> pointBones;
  std::vector<std::array<float, kInfluences>> pointWeights;
};

Scene makeScene() {
  Scene s;
  Lcg rng{12345};
  rg::MeshBuilder builder;
  std::vector<glm::vec3> normals;
  for (int y = 0; y < kGridY; ++y)
    for (int x = 0; x < kGridX; ++x) {
      builder.addPoint(glm::vec3(x * 0.05f, y * 0.05f, 0.1f * std::sin(x * 0.1f)));
      normals.push_back(glm::normalize(glm::vec3(rng.in(-0.2f, 0.2f), rng.in(-0.2f, 0.2f), 1.0f)));
    }
  // Both loops stop one short of the edge because a quad reaches one column and one row further.
  // The first quad is 0, 1, 201, 200; the last starts at 98 * 200 + 198 = 19798 and its far corner
  // is 19999, the last point.
  for (int y = 0; y + 1 < kGridY; ++y)
    for (int x = 0; x + 1 < kGridX; ++x) {
      const auto i = static_cast<std::uint32_t>(y * kGridX + x);
      builder.addFace({i, i + 1, i + kGridX + 1, i + kGridX});
    }
  builder.setNormalsAttribute(rg::POINT_BASED, normals);
  s.geo.addMesh(builder.mesh());

  // A binary tree of bones, parent (b - 1) / 2, each a short step from its
  // parent; offsets are the inverse rest globals.
  s.parents.resize(kBones);
  std::vector<glm::mat4> restGlobals(kBones);
  std::vector<rg::GeoNode> nodes;
  for (int b = 0; b < kBones; ++b) {
    // Bones 1 and 2 hang from 0, bone 49 from 24. A parent always comes before its children, so
    // its rest global is ready when the child needs it; EigenRig::skinAll relies on the same
    // order.
    s.parents[b] = b == 0 ? -1 : (b - 1) / 2;
    const glm::mat4 local = math::toMat4(glm::vec3(rng.in(-0.2f, 0.2f), rng.in(-0.2f, 0.2f), 0.0f),
                                         glm::vec3(rng.in(0.2f, 0.6f), rng.in(-0.3f, 0.3f), 0.0f));
    s.restLocals.push_back(local);
    restGlobals[b] = b == 0 ? local : restGlobals[s.parents[b]] * local;
    // The extra rotation is multiplied on the right with no translation, so the bone turns about
    // its own joint and the joint keeps its place relative to the parent. Poses A and B differ
    // only in these angles.
    s.posedLocalsA.push_back(
        local *
        math::toMat4(glm::vec3(rng.in(-0.3f, 0.3f), rng.in(-0.3f, 0.3f), rng.in(-0.3f, 0.3f)),
                     glm::vec3(0.0f)));
    s.posedLocalsB.push_back(
        local *
        math::toMat4(glm::vec3(rng.in(-0.3f, 0.3f), rng.in(-0.3f, 0.3f), rng.in(-0.3f, 0.3f)),
                     glm::vec3(0.0f)));
    rg::Bone bone;
    bone.name = "bone" + std::to_string(b);
    // With this inverse, global * offset is the identity in the rest pose, so an unposed rig
    // leaves the points where they are. There is one offset and one weight list because the scene
    // has a single mesh.
    bone.offsets = {glm::inverse(restGlobals[b])};
    bone.weights.resize(1);
    s.bones.push_back(bone);
    nodes.emplace_back(bone.name, glm::mat4(1.0f));
  }
  // Runs from the last bone down so that a node already has its whole subtree when it is attached:
  // 49 goes under 24 before 24 goes under 11. Going upwards would attach nodes that are still
  // without children.
  for (int b = kBones - 1; b > 0; --b) nodes[s.parents[b]].addChild(nodes[b]);
  s.root.addChild(nodes[0]);

  const int points = kGridX * kGridY;
  s.pointBones.resize(points);
  s.pointWeights.resize(points);
  for (int p = 0; p < points; ++p) {
    std::array<int, kInfluences> chosen{};
    std::array<float, kInfluences> w{};
    float sum = 0.0f;
    for (int k = 0; k < kInfluences; ++k) {
      int b;
      // Redraws until the bone is not among the k already chosen, so no bone gets two weights for
      // one point. For k = 0 the searched range is empty and the first draw is taken.
      do {
        b = static_cast<int>(rng.next() * kBones);
      } while (std::find(chosen.begin(), chosen.begin() + k, b) != chosen.begin() + k);
      chosen[k] = b;
      w[k] = rng.in(0.1f, 1.0f);
      sum += w[k];
    }
    for (int k = 0; k < kInfluences; ++k) {
      // Makes the weights sum to 1 up to rounding, for example 0.2, 0.4, 0.6, 0.8 become 0.1, 0.2,
      // 0.3, 0.4. The draws start at 0.1, so the sum cannot be zero. The division must come before
      // the weight is stored, as both sides receive this value.
      w[k] /= sum;
      s.bones[chosen[k]].weights[0].push_back({std::size_t(p), w[k]});
    }
    s.pointBones[p] = chosen;
    s.pointWeights[p] = w;
  }
  return s;
}

const Scene& scene() {
  // Built on the first call and then shared unchanged by all benchmarks. Callers fetch it before
  // their timing loop, so building it is not timed.
  static const Scene s = makeScene();
  return s;
}

// ---------------------------------------------------------------------------
// The peer: a plain Eigen linear-blend loop.

template <typename T>
struct EigenRig {
  using Mat4 = Eigen::Matrix<T, 4, 4>;
  using Vec3 = Eigen::Matrix<T, 3, 1>;
  std::vector<int> parents;
  // Eigen's allocator gives the matrices the alignment its vectorised code expects.
  std::vector<Mat4, Eigen::aligned_allocator<Mat4>> offsets;
  std::vector<Vec3> points, normals;
  std::vector<std::array<int, kInfluences>> bones;
  std::vector<std::array<T, kInfluences>> weights;

  // Outputs and intermediate matrices stay in the rig between calls, so the resizes in skinAll
  // allocate on the first call only and later calls measure the arithmetic.
  std::vector<Mat4, Eigen::aligned_allocator<Mat4>> globals, skin;
  std::vector<Vec3> outPoints, outNormals;

  // Needs one local matrix per bone, with parents numbered before their children.
  void skinAll(const std::vector<Mat4, Eigen::aligned_allocator<Mat4>>& locals) {
    const std::size_t n = parents.size();
    globals.resize(n);
    skin.resize(n);
    for (std::size_t b = 0; b < n; ++b) {
      // The Mat4 conversion evaluates the product and gives both branches of the conditional the
      // same type; an unevaluated Eigen product and a matrix would not.
      globals[b] = parents[b] < 0 ? locals[b] : Mat4(globals[parents[b]] * locals[b]);
      skin[b] = globals[b] * offsets[b];
    }
    outPoints.resize(points.size());
    outNormals.resize(normals.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const auto& bs = bones[i];
      const auto& ws = weights[i];
      // Blends the matrices first and transforms once, rather than transforming the point by each
      // bone. The first influence initialises the sum, so no zero matrix is needed.
      Mat4 m = ws[0] * skin[bs[0]];
      for (int k = 1; k < kInfluences; ++k) m += ws[k] * skin[bs[k]];
      // homogeneous() appends a 1. The bone matrices are affine and the weights sum to 1, so the
      // fourth component stays 1 up to rounding and is dropped without a division.
      outPoints[i] = (m * points[i].homogeneous()).template head<3>();
      // Only the linear part applies, so translations do not move normals. The result is not
      // rescaled to unit length.
      outNormals[i] = m.template topLeftCorner<3, 3>() * normals[i];
    }
  }
};

template <typename T>
Eigen::Matrix<T, 4, 4> toEigen(const glm::mat4& m) {
  Eigen::Matrix<T, 4, 4> e;
  // glm indexes column first and Eigen row first; swapping the two would transpose the matrix and
  // move the translation into the bottom row.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) e(r, c) = T(m[c][r]);
  return e;
}

template <typename T>
EigenRig<T> makeEigenRig(const Scene& s) {
  EigenRig<T> rig;
  rig.parents = s.parents;
  for (const auto& bone : s.bones) rig.offsets.push_back(toEigen<T>(bone.offsets[0]));
  const rg::Mesh& mesh = s.geo.mesh(0);
  for (std::size_t i = 0; i < mesh.pointsCount(); ++i) {
    const glm::vec3& p = mesh.point(i);
    // Reading a normal by point index works because makeScene stores the normals as POINT_BASED.
    const glm::vec3& n = mesh.normal(i);
    rig.points.emplace_back(T(p.x), T(p.y), T(p.z));
    rig.normals.emplace_back(T(n.x), T(n.y), T(n.z));
  }
  rig.bones = s.pointBones;
  for (const auto& w : s.pointWeights) {
    std::array<T, kInfluences> wt{};
    for (int k = 0; k < kInfluences; ++k) wt[k] = T(w[k]);
    rig.weights.push_back(wt);
  }
  return rig;
}

template <typename T>
std::vector<Eigen::Matrix<T, 4, 4>, Eigen::aligned_allocator<Eigen::Matrix<T, 4, 4>>> eigenLocals(
    const std::vector<glm::mat4>& locals) {
  std::vector<Eigen::Matrix<T, 4, 4>, Eigen::aligned_allocator<Eigen::Matrix<T, 4, 4>>> out;
  for (const auto& m : locals) out.push_back(toEigen<T>(m));
  return out;
}

template <typename T>
void runPeer(benchmark::State& state) {
  const Scene& s = scene();
  EigenRig<T> rig = makeEigenRig<T>(s);
  const auto a = eigenLocals<T>(s.posedLocalsA);
  const auto b = eigenLocals<T>(s.posedLocalsB);
  bool flip = false;
  // Alternates two poses, as our side does, so that each pass has new input; the conversion to
  // Eigen types above is not timed.
  for (auto _ : state) {
    rig.skinAll(flip ? b : a);
    flip = !flip;
    benchmark::DoNotOptimize(rig.outPoints.data());
    benchmark::ClobberMemory();
  }
}

// ---------------------------------------------------------------------------
// Ours.

// Largest coordinate difference between our pose-A points and the peer's.
template <typename Points>
double maxDiffToPeer(const Points& ours) {
  const Scene& s = scene();
  // The reference is computed in double even when our points are float, so the difference shows
  // our rounding. The caller must pass points of pose A.
  EigenRig<double> peer = makeEigenRig<double>(s);
  peer.skinAll(eigenLocals<double>(s.posedLocalsA));
  double worst = 0.0;
  for (std::size_t i = 0; i < peer.outPoints.size(); ++i)
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(double(ours(i)[c]) - peer.outPoints[i](c)));
  return worst;
}

// Our posed points must match the peer's double-precision blend within
// the precision of the type they are computed in.
constexpr double kFloatBound = 1e-4;
constexpr double kDoubleBound = 1e-9;

void checkDiff(benchmark::State& state, double diff, double bound) {
  char what[120];
  std::snprintf(what, sizeof what, "max coordinate difference to the peer %.3g (bound %.0e)", diff,
                bound);
  // A NaN difference compares false here and so does not count as a pass.
  bench::recordCheck("BM_RiggedSkinning", bench::argsOf(state, 1), diff <= bound, what);
}

void runOursFloat(benchmark::State& state) {
  const Scene& s = scene();
  rg::RiggedGeo rigged(s.geo, s.bones, s.root, s.restLocals, false);
  // Starts from pose B because the first timed pass sets pose A: every bone then really changes,
  // and the first evaluation is done before timing.
  for (int b = 0; b < kBones; ++b) rigged.setLocalTransform(b, s.posedLocalsB[b]);
  rigged.transformed();
  bool flip = false;
  for (auto _ : state) {
    // Every bone changes, as in a solver step or a new frame.
    const auto& locals = flip ? s.posedLocalsB : s.posedLocalsA;
    for (int b = 0; b < kBones; ++b) rigged.setLocalTransform(b, locals[b]);
    flip = !flip;
    benchmark::DoNotOptimize(&rigged.transformed());
    benchmark::ClobberMemory();
  }
  // Whether the loop ended on A or B depends on the iteration count, so pose A is set again before
  // comparing with the peer's pose A.
  for (int b = 0; b < kBones; ++b) rigged.setLocalTransform(b, s.posedLocalsA[b]);
  const rg::Geo& posed = rigged.transformed();
  state.counters["maxDiff"] = maxDiffToPeer([&posed](std::size_t i) { return posed.point(i); });
  checkDiff(state, state.counters["maxDiff"], kFloatBound);
}

void runOursDouble(benchmark::State& state) {
  const Scene& s = scene();
  const rg::RiggedGeo rigged(s.geo, s.bones, s.root, s.restLocals, false);
  // Refers to data inside rigged, which supplies the rest data, tree and bone indices here; the
  // pose is passed in separately.
  const rg::detail::Untransformed& rest = rigged.untransformed();
  const std::vector<glm::dmat4> a(s.posedLocalsA.begin(), s.posedLocalsA.end());
  const std::vector<glm::dmat4> b(s.posedLocalsB.begin(), s.posedLocalsB.end());
  // These buffers outlive skinAll and are reused by each pass.
  std::vector<rg::detail::SkinMatrix<double>> skin;
  std::vector<glm::dvec3> points(rest.points.size()), normals(rest.normals.size());
  bool flip = false;
  auto skinAll = [&](const std::vector<glm::dmat4>& locals) {
    const rg::detail::BoneTransforms<double> bt = rg::detail::calculateGlobalTransforms<double>(
        rigged.getNodesTree(), locals, rigged.boneIndices());
    rg::detail::computeSkinMatrices<double>(rest, bt.globals, skin);
    rg::detail::skinPoints<double>(rest, skin, 0, points.size(), points.data(), normals.data(), 0,
                                   rg::detail::NormalsLayout::PerPoint);
  };
  for (auto _ : state) {
    skinAll(flip ? b : a);
    flip = !flip;
    benchmark::DoNotOptimize(points.data());
    benchmark::ClobberMemory();
  }
  // Leaves pose A in points, the pose the reference uses, whatever the loop ended on.
  skinAll(a);
  state.counters["maxDiff"] = maxDiffToPeer([&points](std::size_t i) { return points[i]; });
  checkDiff(state, state.counters["maxDiff"], kDoubleBound);
}

void BM_RiggedSkinning(benchmark::State& state) {
  if (state.range(0) == 32)
    runOursFloat(state);
  else
    runOursDouble(state);
}

void BM_EigenLinearBlend(benchmark::State& state) {
  if (state.range(0) == 32)
    runPeer<float>(state);
  else
    runPeer<double>(state);
}

// For reference, not a pair: the per-point path of the rigged solver
// (transformedPoint<double>, a 4x4 product per influence) over all points.
void BM_TransformedPointDouble(benchmark::State& state) {
  const Scene& s = scene();
  const rg::RiggedGeo rigged(s.geo, s.bones, s.root, s.restLocals, false);
  const std::vector<glm::dmat4> locals(s.posedLocalsA.begin(), s.posedLocalsA.end());
  // Computed once before the loop, so the time covers only the points, whereas runOursDouble also
  // times the tree pass and the skin matrices.
  const auto bt = rg::detail::calculateGlobalTransforms<double>(rigged.getNodesTree(), locals,
                                                                rigged.boneIndices());
  std::vector<glm::dvec3> points(rigged.untransformed().points.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < points.size(); ++i)
      points[i] = rigged.transformedPoint<double>(i, bt.globals);
    benchmark::DoNotOptimize(points.data());
    benchmark::ClobberMemory();
  }
  state.counters["maxDiff"] = maxDiffToPeer([&points](std::size_t i) { return points[i]; });
}

// Both sides register the same arguments, so each precision has its counterpart.
BENCHMARK(BM_RiggedSkinning)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EigenLinearBlend)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransformedPointDouble)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, "BM_RiggedSkinning", "BM_EigenLinearBlend");
}
