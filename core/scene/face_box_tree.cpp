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

// FNV-1a steps over 32-bit words on four lanes taken in turn (the lanes'
// multiplications overlap), mixed into one value at the end.
class Fingerprint {
 public:
  void add(std::uint64_t word) {
    std::uint64_t& lane = lanes_[next_++ & 3u];
    lane = (lane ^ word) * 1099511628211ull;
  }
  std::uint64_t value() const {
    std::uint64_t v = 1469598103934665603ull;
    for (const std::uint64_t lane : lanes_) v = (v ^ lane) * 1099511628211ull;
    return v;
  }

 private:
  std::uint64_t lanes_[4] = {1469598103934665603ull, 2, 3, 4};
  std::uint32_t next_ = 0;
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
  // The faces held, with their boxes' centres, and the box of the centres.
  std::vector<glm::vec3> centres;
  glm::vec3 all0(INFINITY), all1(-INFINITY);
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    std::size_t face = geo.cumulativeFacesCount(m);
    for (std::size_t f = 0; f < mesh.facesCount(); ++f, ++face) {
      glm::vec3 lo, hi;
      if (!faceBox(geo, face, lo, hi)) continue;
      faces_.push_back(static_cast<std::uint32_t>(face));
      centres.push_back(0.5f * (lo + hi));
      all0 = glm::min(all0, centres.back());
      all1 = glm::max(all1, centres.back());
    }
  }
  if (faces_.empty()) return;
  // Morton codes (high 32 bits) and positions in faces_ (low), sorted by
  // code in four byte-wide passes.
  const glm::vec3 toSteps = 1023.0f / glm::max(all1 - all0, glm::vec3(1e-30f));
  std::vector<std::uint64_t> keys(faces_.size()), sorted(faces_.size());
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    const glm::vec3 s = glm::clamp((centres[i] - all0) * toSteps, glm::vec3(0.0f), glm::vec3(1023.0f));
    const std::uint32_t code = spread(std::uint32_t(s.x)) | (spread(std::uint32_t(s.y)) << 1) |
                               (spread(std::uint32_t(s.z)) << 2);
    keys[i] = (std::uint64_t{code} << 32) | i;
  }
  centres = {};
  for (int shift = 32; shift < 64; shift += 8) {
    std::size_t counts[257] = {};
    for (const std::uint64_t k : keys) ++counts[((k >> shift) & 0xFFu) + 1];
    for (int d = 0; d < 256; ++d) counts[d + 1] += counts[d];
    for (const std::uint64_t k : keys) sorted[counts[(k >> shift) & 0xFFu]++] = k;
    keys.swap(sorted);
  }
  sorted = {};
  std::vector<std::uint32_t> ordered(faces_.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ordered[i] = faces_[keys[i] & 0xFFFFFFFFu];
  keys = {};
  faces_.swap(ordered);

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
  f.add(geo.meshesCount());
  for (std::size_t m = 0; m < geo.meshesCount(); ++m) {
    const rg::Mesh& mesh = geo.mesh(m);
    f.add(mesh.pointsCount());
    f.add(mesh.facesCount());
    for (auto p = mesh.pBegin(); p != mesh.pEnd(); ++p) {
      std::uint32_t bits[3];
      std::memcpy(bits, &*p, sizeof bits);
      for (const std::uint32_t b : bits) f.add(b);
    }
    for (const auto face : mesh.faces()) {
      f.add(face.size());
      for (const std::uint32_t c : face) f.add(c);
    }
  }
  return f.value();
}

}  // namespace cn::scene
