#include "adjust/edges/occluders.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace edges {

namespace {
constexpr int kMaxCells = 65;
}

void Occluders::build(const std::vector<std::vector<std::uint32_t>>& faces,
                      const std::vector<glm::dvec3>& camera, const std::vector<glm::dvec2>& image,
                      const glm::dvec3& forward, bool grid) {
  forward_ = forward;
  faces_.clear();
  corners_.clear();
  const std::size_t n = std::min(camera.size(), image.size());
  for (const auto& polygon : faces) {
    if (polygon.size() < 3) continue;
    Face face;
    face.first = static_cast<std::uint32_t>(corners_.size());
    face.lo = glm::dvec2(HUGE_VAL);
    face.hi = glm::dvec2(-HUGE_VAL);
    bool ok = true;
    for (const std::uint32_t i : polygon) {
      if (i >= n || !(glm::dot(camera[i], forward) > 0.0) || !std::isfinite(image[i].x) ||
          !std::isfinite(image[i].y)) {
        ok = false;
        break;
      }
      face.lo = glm::min(face.lo, image[i]);
      face.hi = glm::max(face.hi, image[i]);
      corners_.push_back(image[i]);
    }
    if (!ok) {
      corners_.resize(face.first);
      continue;
    }
    const glm::dvec3& o = camera[polygon[0]];
    for (std::size_t k = 1; k + 1 < polygon.size(); ++k)
      face.normal += glm::cross(camera[polygon[k]] - o, camera[polygon[k + 1]] - o);
    face.offset = glm::dot(face.normal, o);
    face.count = static_cast<std::uint32_t>(polygon.size());
    // Convex when every corner turns the same way (straight corners allowed).
    const glm::dvec2* c = corners_.data() + face.first;
    bool left = false, right = false;
    for (std::uint32_t i = 0; i < face.count; ++i) {
      const glm::dvec2 u = c[(i + 1) % face.count] - c[i];
      const glm::dvec2 v = c[(i + 2) % face.count] - c[(i + 1) % face.count];
      const double cross = u.x * v.y - u.y * v.x;
      left = left || cross > 0.0;
      right = right || cross < 0.0;
    }
    face.turn = left == right ? 0.0 : (left ? 1.0 : -1.0);
    faces_.push_back(face);
  }
  cols_ = rows_ = 0;
  cellStart_.clear();
  cellFaces_.clear();
  if (faces_.empty()) return;
  lo_ = faces_[0].lo;
  hi_ = faces_[0].hi;
  for (const Face& f : faces_) {
    lo_ = glm::min(lo_, f.lo);
    hi_ = glm::max(hi_, f.hi);
  }
  if (!grid) {  // one cell holding every face
    cols_ = rows_ = 1;
    cellStart_ = {0u, static_cast<std::uint32_t>(faces_.size())};
    cellFaces_.resize(faces_.size());
    for (std::uint32_t i = 0; i < faces_.size(); ++i) cellFaces_[i] = i;
    cell_ = HUGE_VAL;
    return;
  }
  cell_ = std::max({kCellSize, (hi_.x - lo_.x) / (kMaxCells - 1), (hi_.y - lo_.y) / (kMaxCells - 1)});
  cols_ = std::min(kMaxCells, int((hi_.x - lo_.x) / cell_) + 1);
  rows_ = std::min(kMaxCells, int((hi_.y - lo_.y) / cell_) + 1);
  // Two passes: counts per cell, then the faces in place.
  cellStart_.assign(std::size_t(cols_) * std::size_t(rows_) + 1, 0u);
  for (const Face& f : faces_)
    for (int r = cellRow(f.lo.y); r <= cellRow(f.hi.y); ++r)
      for (int c = cellCol(f.lo.x); c <= cellCol(f.hi.x); ++c)
        ++cellStart_[std::size_t(r) * std::size_t(cols_) + std::size_t(c) + 1];
  for (std::size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
  cellFaces_.resize(cellStart_.back());
  for (std::uint32_t i = 0; i < faces_.size(); ++i) {
    const Face& f = faces_[i];
    for (int r = cellRow(f.lo.y); r <= cellRow(f.hi.y); ++r)
      for (int c = cellCol(f.lo.x); c <= cellCol(f.hi.x); ++c)
        cellFaces_[cellStart_[std::size_t(r) * std::size_t(cols_) + std::size_t(c)]++] = i;
  }
  // The fill moved each start to the next cell's; shift them back.
  for (std::size_t c = cellStart_.size() - 1; c > 0; --c) cellStart_[c] = cellStart_[c - 1];
  cellStart_[0] = 0;
}

int Occluders::cellCol(double x) const { return std::clamp(int((x - lo_.x) / cell_), 0, cols_ - 1); }
int Occluders::cellRow(double y) const { return std::clamp(int((y - lo_.y) / cell_), 0, rows_ - 1); }

bool Occluders::inside(const Face& face, const glm::dvec2& p) const {
  // Crossing number: a ray from p towards +x crosses the border an odd
  // number of times from inside.
  const glm::dvec2* c = corners_.data() + face.first;
  bool in = false;
  for (std::uint32_t i = 0, j = face.count - 1; i < face.count; j = i++) {
    if ((c[i].y > p.y) != (c[j].y > p.y) &&
        p.x < c[j].x + (c[i].x - c[j].x) * (p.y - c[j].y) / (c[i].y - c[j].y))
      in = !in;
  }
  if (!in) return false;
  // Not within kBorder of a side: a ray grazing an edge of the model (a
  // contour seen edge-on, a corner) would be decided by rounding.
  for (std::uint32_t i = 0, j = face.count - 1; i < face.count; j = i++) {
    const glm::dvec2 d = c[i] - c[j];
    const double length2 = glm::dot(d, d);
    const double t = length2 > 0.0 ? std::clamp(glm::dot(p - c[j], d) / length2, 0.0, 1.0) : 0.0;
    const glm::dvec2 e = p - (c[j] + t * d);
    if (glm::dot(e, e) < kBorder * kBorder) return false;
  }
  return true;
}

inline bool Occluders::hidesBy(const Face& f, const glm::dvec3& x, const glm::dvec2& p) const {
  if (p.x < f.lo.x || p.y < f.lo.y || p.x > f.hi.x || p.y > f.hi.y) return false;
  // The ray t x meets the face's plane at t = offset / (normal . x).
  const double denom = glm::dot(f.normal, x);
  if (!(std::fabs(denom) > 0.0)) return false;
  const double t = f.offset / denom;
  if (!(t > 0.0 && t < 1.0 - kMargin)) return false;
  return inside(f, p);
}

bool Occluders::hides(const glm::dvec3& x, const glm::dvec2& p) const {
  if (faces_.empty() || !(glm::dot(x, forward_) > 0.0)) return false;
  if (!(p.x >= lo_.x && p.y >= lo_.y && p.x <= hi_.x && p.y <= hi_.y)) return false;
  const std::size_t cell = std::size_t(cellRow(p.y)) * std::size_t(cols_) + std::size_t(cellCol(p.x));
  for (std::uint32_t k = cellStart_[cell]; k < cellStart_[cell + 1]; ++k)
    if (hidesBy(faces_[cellFaces_[k]], x, p)) return true;
  return false;
}

bool Occluders::outsideOfASide(const Face& f, const glm::dvec2& pa, const glm::dvec2& pb) const {
  // Inside a convex outline the distance to its border is the least
  // distance to its sides' lines; both ends within kBorder of one side's
  // line, or beyond it, put the whole stretch there.
  const glm::dvec2* c = corners_.data() + f.first;
  for (std::uint32_t i = 0, j = f.count - 1; i < f.count; j = i++) {
    const glm::dvec2 d = c[i] - c[j];
    const double length = std::sqrt(glm::dot(d, d));
    if (!(length > 0.0)) continue;
    // Signed distance, positive on the inner side.
    const auto inward = [&](const glm::dvec2& p) {
      const glm::dvec2 q = p - c[j];
      return f.turn * (d.x * q.y - d.y * q.x) / length;
    };
    if (inward(pa) < kBorder && inward(pb) < kBorder) return true;
  }
  return false;
}

void Occluders::candidates(const glm::dvec3& a, const glm::dvec3& b, const glm::dvec2& pa,
                           const glm::dvec2& pb, std::vector<std::uint32_t>& out) const {
  out.clear();
  const glm::dvec2 lo = glm::min(pa, pb), hi = glm::max(pa, pb);
  // Along the segment normal . x / offset is linear, and a point is hidden
  // only where it exceeds 1 / (1 - kMargin): at an end, if anywhere.
  const double limit = 1.0 / (1.0 - kMargin);
  for (std::uint32_t i = 0; i < faces_.size(); ++i) {
    const Face& f = faces_[i];
    if (f.hi.x < lo.x || f.hi.y < lo.y || f.lo.x > hi.x || f.lo.y > hi.y) continue;
    if (!(std::fabs(f.offset) > 0.0)) continue;  // a plane through the camera hides nothing
    const double ra = glm::dot(f.normal, a) / f.offset, rb = glm::dot(f.normal, b) / f.offset;
    if (!(ra > limit || rb > limit)) continue;
    if (f.turn != 0.0 && outsideOfASide(f, pa, pb)) continue;
    out.push_back(i);
  }
}

bool Occluders::hidesAmong(const std::vector<std::uint32_t>& faces, const glm::dvec3& x,
                           const glm::dvec2& p) const {
  if (!(glm::dot(x, forward_) > 0.0)) return false;
  for (const std::uint32_t i : faces)
    if (hidesBy(faces_[i], x, p)) return true;
  return false;
}

}  // namespace edges
