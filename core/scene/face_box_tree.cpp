#include "core/scene/face_box_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include <glm/common.hpp>
#include <glm/vec4.hpp>

#include <xxhash.h>

#include "core/geo/geo.h"

namespace cn::scene {
namespace {

bool finite(const glm::vec3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The box of a face's corners (mesh-local indices into points[0,
// pointCount)); false for a face no window can show.
template <class PointIt>
bool cornersBox(rg::Mesh::ConstFaceView corners, PointIt points, std::size_t pointCount,
                glm::vec3& lo, glm::vec3& hi) {
  if (corners.size() < 3) return false;
  lo = glm::vec3(INFINITY);
  hi = glm::vec3(-INFINITY);
  for (const std::uint32_t c : corners) {
    if (c >= pointCount || !finite(points[c])) return false;
    lo = glm::min(lo, points[c]);
    hi = glm::max(hi, points[c]);
  }
  return true;
}

bool faceBox(const rg::Geo& geo, std::size_t face, glm::vec3& lo, glm::vec3& hi) {
  const std::size_t m = geo.meshIdxOfFace(face);
  const rg::Mesh& mesh = geo.mesh(m);
  return cornersBox(mesh.face(face - geo.cumulativeFacesCount(m)), mesh.pBegin(),
                    mesh.pointsCount(), lo, hi);
}

// Bits 0, 3, 6, ... of the result: those of v (10 bits).
std::uint32_t spread(std::uint32_t v) {
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

// A Morton step in [0, 1023]; 0 for NaN (a box spanning beyond the
// floats).
std::uint32_t step(float v) {
  if (v >= 1023.0f) return 1023u;
  return v > 0.0f ? static_cast<std::uint32_t>(v) : 0u;
}

}  // namespace

FaceBoxTree::FaceBoxTree(const rg::Geo& geo) : fingerprint_(fingerprintOf(geo)) {
  // The box of the finite points, then each held face's Morton code (its
  // box's centre; high 32 bits, 30 used) and flat index (low), mesh by
  // mesh, sorted by code in three passes of 10 bits.
  glm::vec3 all0(INFINITY), all1(-INFINITY);
  for (std::size_t m = 0; m < geo.meshesCount(); ++m)
    for (const glm::vec3& p : geo.mesh(m).points())
      if (finite(p)) {
        all0 = glm::min(all0, p);
        all1 = glm::max(all1, p);
      }
  if (!(all0.x <= all1.x)) return;
  const glm::vec3 toSteps = 1023.0f / glm::max(all1 - all0, glm::vec3(1e-30f));
  std::vector<std::uint64_t> keys;
  keys.reserve(geo.facesCount());
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    const auto points = mesh.pBegin();
    std::size_t f = geo.cumulativeFacesCount(m);
    for (const auto face : mesh.faces()) {
      glm::vec3 lo, hi;
      const std::size_t id = f++;
      if (!cornersBox(face, points, mesh.pointsCount(), lo, hi)) continue;
      const glm::vec3 s = (0.5f * lo + 0.5f * hi - all0) * toSteps;
      const std::uint32_t code =
          spread(step(s.x)) | (spread(step(s.y)) << 1) | (spread(step(s.z)) << 2);
      keys.push_back((std::uint64_t{code} << 32) | id);
    }
  }
  if (keys.empty()) return;
  const std::size_t held = keys.size();
  std::vector<std::uint64_t> sorted(held);
  for (int shift = 32; shift < 62; shift += 10) {
    std::vector<std::uint32_t> counts(1025, 0);
    for (const std::uint64_t k : keys) ++counts[((k >> shift) & 0x3FFu) + 1];
    for (int d = 0; d < 1024; ++d) counts[d + 1] += counts[d];
    for (const std::uint64_t k : keys) sorted[counts[(k >> shift) & 0x3FFu]++] = k;
    keys.swap(sorted);
  }
  sorted = {};
  faces_.reserve(held);
  for (const std::uint64_t k : keys) faces_.push_back(static_cast<std::uint32_t>(k & 0xFFFFFFFFu));
  keys = {};

  // The leaves' boxes from their faces' corners, then each level's from
  // the one below.
  std::vector<Box> leaves((faces_.size() + kLeafFaces - 1) / kLeafFaces,
                          Box{glm::vec3(INFINITY), glm::vec3(-INFINITY)});
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    glm::vec3 lo, hi;
    faceBox(geo, faces_[i], lo, hi);
    Box& leaf = leaves[i / kLeafFaces];
    leaf.lo = glm::min(leaf.lo, lo);
    leaf.hi = glm::max(leaf.hi, hi);
  }
  levels_.push_back(std::move(leaves));
  while (levels_.back().size() > 1) {
    const std::vector<Box>& below = levels_.back();
    std::vector<Box> level((below.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); ++i) {
      level[i] = below[2 * i];
      if (2 * i + 1 < below.size()) {
        level[i].lo = glm::min(level[i].lo, below[2 * i + 1].lo);
        level[i].hi = glm::max(level[i].hi, below[2 * i + 1].hi);
      }
    }
    levels_.push_back(std::move(level));
  }
}

void FaceBoxTree::facesNear(const glm::mat4& modelView, const glm::mat4& projection,
                            const glm::vec2& lo, const glm::vec2& hi,
                            std::vector<std::uint32_t>& out) const {
  const std::size_t firstOut = out.size();
  if (levels_.empty()) return;
  // Whether the box may hold a face listed for the window. Every map here
  // is linear in the box's point p (x y z 1): the camera depth z(p) (row
  // 2 of modelView), the projection's w(p) and x(p), y(p) before the
  // division (rows 3, 0, 1 of toClip). Over a box wholly in front of the
  // camera (z < 0) and of the w = 0 plane, the projected x reaches down to
  // hi.x when x(p) - hi.x w(p) <= 0 somewhere in the box, and up to lo.x
  // when x(p) - lo.x w(p) >= 0 somewhere; a linear map's least and
  // greatest value over a box lie at its centre less and plus the box's
  // half size times the map's absolute coefficients. The window is widened
  // by a hundredth of a pixel and 1e-4 of its coordinates for the floats'
  // rounding (about 1e-7 of the coordinates). Boxes reaching behind the
  // camera are kept.
  const glm::mat4 toClip = projection * modelView;
  const auto row = [](const glm::mat4& m, int r) { return glm::vec4(m[0][r], m[1][r], m[2][r], m[3][r]); };
  const glm::vec2 slack = glm::vec2(0.01f) + 1e-4f * glm::max(glm::abs(lo), glm::abs(hi));
  const glm::vec2 wideLo = lo - slack, wideHi = hi + slack;
  const glm::vec4 depth = row(modelView, 2), w = row(toClip, 3);
  const glm::vec4 planes[4] = {row(toClip, 0) - wideLo.x * w, row(toClip, 0) - wideHi.x * w,
                               row(toClip, 1) - wideLo.y * w, row(toClip, 1) - wideHi.y * w};
  const auto range = [](const glm::vec4& plane, const glm::vec3& centre, const glm::vec3& half,
                        float& least, float& greatest) {
    const float mid = plane.x * centre.x + plane.y * centre.y + plane.z * centre.z + plane.w;
    const float spread = std::fabs(plane.x) * half.x + std::fabs(plane.y) * half.y +
                         std::fabs(plane.z) * half.z;
    least = mid - spread;
    greatest = mid + spread;
  };
  const auto mayMeet = [&](const Box& box) {
    const glm::vec3 centre = 0.5f * box.lo + 0.5f * box.hi;
    const glm::vec3 half = 0.5f * box.hi - 0.5f * box.lo;
    float least, greatest;
    range(depth, centre, half, least, greatest);
    if (!(greatest < 0.0f)) return true;
    range(w, centre, half, least, greatest);
    if (!(least > 0.0f)) return true;
    range(planes[0], centre, half, least, greatest);
    if (greatest < 0.0f) return false;
    range(planes[1], centre, half, least, greatest);
    if (least > 0.0f) return false;
    range(planes[2], centre, half, least, greatest);
    if (greatest < 0.0f) return false;
    range(planes[3], centre, half, least, greatest);
    return !(least > 0.0f);
  };
  // (level, node) pairs; at most two a level wait.
  std::pair<std::uint32_t, std::uint32_t> stack[128];
  int top = 0;
  stack[top++] = {static_cast<std::uint32_t>(levels_.size() - 1), 0};
  while (top > 0) {
    const auto [level, node] = stack[--top];
    if (!mayMeet(levels_[level][node])) continue;
    if (level == 0) {
      const std::size_t first = std::size_t(node) * kLeafFaces;
      const std::size_t last = std::min(first + kLeafFaces, faces_.size());
      out.insert(out.end(), faces_.begin() + first, faces_.begin() + last);
      continue;
    }
    const std::size_t below = levels_[level - 1].size();
    if (2 * std::size_t(node) + 1 < below) stack[top++] = {level - 1, 2 * node + 1};
    stack[top++] = {level - 1, 2 * node};
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(firstOut), out.end());
}

bool FaceBoxTree::builtFrom(const rg::Geo& geo) const { return fingerprintOf(geo) == fingerprint_; }

std::uint64_t FaceBoxTree::fingerprintOf(const rg::Geo& geo) {
  // XXH3 over the counts and each mesh's point, corner and face start
  // lists as stored: memory speed, a few milliseconds for a million faces.
  const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                       &XXH3_freeState);
  if (!state || XXH3_64bits_reset(state.get()) == XXH_ERROR) throw std::bad_alloc();
  const auto add = [&](const void* data, std::size_t bytes) {
    if (bytes > 0) XXH3_64bits_update(state.get(), data, bytes);
  };
  const auto addCount = [&](std::size_t n) {
    const std::uint64_t v = n;
    add(&v, sizeof v);
  };
  addCount(geo.meshesCount());
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    addCount(mesh.pointsCount());
    addCount(mesh.facesCount());
    addCount(mesh.verticesCount());
    if (mesh.pointsCount() > 0) add(&*mesh.pBegin(), mesh.pointsCount() * sizeof(glm::vec3));
    // The corner list ends where the view past the last face begins.
    if (mesh.verticesCount() > 0)
      add(&*(mesh.face(mesh.facesCount()).begin() - std::ptrdiff_t(mesh.verticesCount())),
          mesh.verticesCount() * sizeof(std::uint32_t));
    // Face f's corners run from its start to the next face's.
    if (mesh.facesCount() > 0)
      add(&*mesh.fBegin().position(), mesh.facesCount() * sizeof(std::size_t));
  }
  return XXH3_64bits_digest(state.get());
}

}  // namespace cn::scene
