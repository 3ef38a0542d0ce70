#include "core/scene/face_box_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/common.hpp>
#include <glm/vec4.hpp>

#include "core/geo/geo.h"

namespace cn::scene {
namespace {

bool finite(const glm::vec3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The box of a face's corners; false for a face no window can show.
bool faceBox(const rg::Geo& geo, std::size_t face, glm::vec3& lo, glm::vec3& hi) {
  const std::size_t m = geo.meshIdxOfFace(face);
  const rg::Mesh& mesh = geo.mesh(m);
  const auto corners = mesh.face(face - geo.cumulativeFacesCount(m));
  if (corners.size() < 3) return false;
  const auto points = mesh.pBegin();
  const std::size_t pointCount = mesh.pointsCount();
  lo = glm::vec3(INFINITY);
  hi = glm::vec3(-INFINITY);
  for (const std::uint32_t c : corners) {
    if (c >= pointCount || !finite(points[c])) return false;
    lo = glm::min(lo, points[c]);
    hi = glm::max(hi, points[c]);
  }
  return true;
}

// FNV-1a steps over 32-bit words, four lanes side by side (their
// multiplications overlap), fed a block of words at a time and mixed into
// one value at the end.
class Fingerprint {
 public:
  static constexpr std::size_t kBlock = 1024;  // words, a multiple of 4

  void add(std::uint32_t word) {
    block_[filled_++] = word;
    if (filled_ == kBlock) flush();
  }
  std::uint64_t value() {
    flush();
    std::uint64_t v = 1469598103934665603ull;
    for (const std::uint64_t lane : lanes_) v = (v ^ lane) * kPrime;
    return v;
  }

 private:
  static constexpr std::uint64_t kPrime = 1099511628211ull;

  void flush() {
    // Padded at the end only: the counts hashed first fix the length.
    while (filled_ % 4 != 0) block_[filled_++] = 0x9E3779B9u;
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    for (std::size_t i = 0; i < filled_; i += 4) {
      a = (a ^ block_[i]) * kPrime;
      b = (b ^ block_[i + 1]) * kPrime;
      c = (c ^ block_[i + 2]) * kPrime;
      d = (d ^ block_[i + 3]) * kPrime;
    }
    lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
    filled_ = 0;
  }

  std::uint64_t lanes_[4] = {1469598103934665603ull, 2, 3, 4};
  std::uint32_t block_[kBlock];
  std::size_t filled_ = 0;
};

// Bits 0, 3, 6, ... of the result: those of v (10 bits).
std::uint32_t spread(std::uint32_t v) {
  v = (v | (v << 16)) & 0x030000FFu;
  v = (v | (v << 8)) & 0x0300F00Fu;
  v = (v | (v << 4)) & 0x030C30C3u;
  v = (v | (v << 2)) & 0x09249249u;
  return v;
}

}  // namespace

FaceBoxTree::FaceBoxTree(const rg::Geo& geo) : fingerprint_(fingerprintOf(geo)) {
  // The box of the held faces' boxes' centres, then each held face's
  // Morton code (high 32 bits) and flat index (low), sorted by code in four
  // byte-wide passes.
  glm::vec3 all0(INFINITY), all1(-INFINITY);
  std::size_t held = 0;
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    glm::vec3 lo, hi;
    if (!faceBox(geo, f, lo, hi)) continue;
    ++held;
    all0 = glm::min(all0, 0.5f * (lo + hi));
    all1 = glm::max(all1, 0.5f * (lo + hi));
  }
  if (held == 0) return;
  const glm::vec3 toSteps = 1023.0f / glm::max(all1 - all0, glm::vec3(1e-30f));
  std::vector<std::uint64_t> keys, sorted(held);
  keys.reserve(held);
  for (std::size_t f = 0; f < geo.facesCount(); ++f) {
    glm::vec3 lo, hi;
    if (!faceBox(geo, f, lo, hi)) continue;
    const glm::vec3 s =
        glm::clamp((0.5f * (lo + hi) - all0) * toSteps, glm::vec3(0.0f), glm::vec3(1023.0f));
    const std::uint32_t code = spread(std::uint32_t(s.x)) | (spread(std::uint32_t(s.y)) << 1) |
                               (spread(std::uint32_t(s.z)) << 2);
    keys.push_back((std::uint64_t{code} << 32) | f);
  }
  for (int shift = 32; shift < 64; shift += 8) {
    std::size_t counts[257] = {};
    for (const std::uint64_t k : keys) ++counts[((k >> shift) & 0xFFu) + 1];
    for (int d = 0; d < 256; ++d) counts[d + 1] += counts[d];
    for (const std::uint64_t k : keys) sorted[counts[(k >> shift) & 0xFFu]++] = k;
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
  // Whether the box may hold a face listed for the window. A box wholly
  // in front of the camera (and of the projection's w = 0 plane) projects
  // inside the bounds of its projected corners; a face in it lies there
  // too, give or take the floats' rounding (about 1e-7 of the
  // coordinates), which a hundredth of a pixel and 1e-4 of the coordinates
  // cover. The corners are the box's first one
  // plus its edges, each mapped once.
  const glm::mat4 toClip = projection * modelView;
  const auto mayMeet = [&](const Box& box) {
    const glm::vec4 base = toClip * glm::vec4(box.lo, 1.0f);
    const glm::vec4 baseCam = modelView * glm::vec4(box.lo, 1.0f);
    const glm::vec3 size = box.hi - box.lo;
    const glm::vec4 ex = toClip[0] * size.x, ey = toClip[1] * size.y, ez = toClip[2] * size.z;
    const float cx = modelView[0][2] * size.x, cy = modelView[1][2] * size.y,
                cz = modelView[2][2] * size.z;
    glm::vec2 pLo(INFINITY), pHi(-INFINITY);
    for (int k = 0; k < 8; ++k) {
      glm::vec4 v = base;
      float z = baseCam.z;
      if (k & 1) v += ex, z += cx;
      if (k & 2) v += ey, z += cy;
      if (k & 4) v += ez, z += cz;
      if (!(z < 0.0f) || !(v.w > 0.0f)) return true;
      const glm::vec2 q(v.x / v.w, v.y / v.w);
      if (!(std::isfinite(q.x) && std::isfinite(q.y))) return true;
      pLo = glm::min(pLo, q);
      pHi = glm::max(pHi, q);
    }
    const glm::vec2 slack = glm::vec2(0.01f) + 1e-4f * glm::max(glm::abs(pLo), glm::abs(pHi));
    return pLo.x <= hi.x + slack.x && pHi.x >= lo.x - slack.x && pLo.y <= hi.y + slack.y &&
           pHi.y >= lo.y - slack.y;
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
  Fingerprint f;
  f.add(static_cast<std::uint32_t>(geo.meshesCount()));
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    f.add(static_cast<std::uint32_t>(mesh.pointsCount()));
    f.add(static_cast<std::uint32_t>(mesh.facesCount()));
    for (auto p = mesh.pBegin(); p != mesh.pEnd(); ++p) {
      std::uint32_t bits[3];
      std::memcpy(bits, &*p, sizeof bits);
      f.add(bits[0]);
      f.add(bits[1]);
      f.add(bits[2]);
    }
    for (const auto face : mesh.faces()) {
      f.add(static_cast<std::uint32_t>(face.size()));
      for (const std::uint32_t c : face) f.add(c);
    }
  }
  return f.value();
}

}  // namespace cn::scene
